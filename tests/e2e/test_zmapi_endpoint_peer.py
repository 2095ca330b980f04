"""The library's built-in UDP endpoint serves only its own user (and root).

A standalone process holds an analyzer channel and a virtual channel, so the
endpoint exists; its owner's own remote channel to the endpoint keeps working.
The two-uid test runs a client as uid 65534 in the holder's network
namespace, which needs real root (the sandbox's user namespace maps a single
uid); it is skipped without it."""
from __future__ import annotations

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import build_path
from sandbox import HOLDER as NAMESPACE_HOLDER, Sandbox
from simbench import SimBench

LIBZMAPI = build_path("zmapi", "libzmapi.so")

CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
    """)

# Holds 10356/0 and Virtual Channel 2, then opens a remote channel to its own
# endpoint. Commands on stdin: "remote-get", "remote-set N D", "quit".
HOLDER = textwrap.dedent("""\
    import ctypes, json, sys
    class Info(ctypes.Structure):
        _pack_ = 1
        _fields_ = [("name", ctypes.c_char * 64), ("sn", ctypes.c_char * 16), ("uid", ctypes.c_char * 12),
                    ("version", ctypes.c_uint32), ("vid", ctypes.c_uint16), ("pid", ctypes.c_uint16),
                    ("port", ctypes.c_uint16), ("cap", ctypes.c_uint16), ("ipv4", ctypes.c_uint32)]
    lib = ctypes.CDLL(sys.argv[1])
    lib.ZM_OpenRemote.restype = ctypes.c_void_p
    assert lib.ZM_Init() == 0
    infos = (Info * 32)()
    n = ctypes.c_int32(32)
    assert lib.ZM_Enumerate(infos, ctypes.byref(n)) == 0
    def open_(e):
        h = ctypes.c_void_p()
        st = lib.ZM_OpenEx(ctypes.byref(h), ctypes.byref(e), 0, 0xFFFF, None, None, 0)
        assert st == 0, (e.name, st)
        return h
    usb = open_(next(infos[i] for i in range(n.value) if infos[i].sn.startswith(b"10356") and infos[i].port == 0))
    virt = open_(next(infos[i] for i in range(n.value) if infos[i].name == b"Virtual Channel 2"))
    remote = (Info * 8)()
    m = ctypes.c_int32(8)
    assert lib.ZM_EnumerateRemote(remote, ctypes.byref(m), b"127.0.0.1", 300) == 0
    names = [remote[i].name.decode() for i in range(m.value)]
    handle = lib.ZM_OpenRemote(b"127.0.0.1", ctypes.byref(remote[0])) if m.value else None
    print(json.dumps({"listed": names, "remote_open": bool(handle)}), flush=True)
    for line in sys.stdin:
        words = line.split()
        if words[0] == "quit":
            break
        rate = (ctypes.c_uint32 * 3)()
        if words[0] == "remote-set":
            rate[0], rate[1] = int(words[1]), int(words[2])
            print(json.dumps({"status": lib.ZM_SetBitrate(ctypes.c_void_p(handle), rate)}), flush=True)
        elif words[0] == "remote-get":
            st = lib.ZM_GetBitrate(ctypes.c_void_p(handle), rate)
            print(json.dumps({"status": st, "nbitrate": rate[0], "dbitrate": rate[1]}), flush=True)
        elif words[0] == "virtual-read":
            data = (ctypes.c_uint8 * 96)()
            print(json.dumps({"status": lib.ZM_Read(virt, data)}), flush=True)
    lib.ZM_UnInit()
    """)

# A client of the endpoint: sends the control datagrams named on its command
# line from one socket and reports, per datagram, whether anything answered.
CLIENT = textwrap.dedent("""\
    import json, socket, struct, sys
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.7)
    out = []
    for spec in sys.argv[1:]:
        kind, hexdata = spec.split(":")
        s.sendto(bytes.fromhex(hexdata), ("127.0.0.1", 3502 if kind == "ctrl" else 2502))
        if kind != "ctrl":
            out.append(None)
            continue
        try:
            data, _ = s.recvfrom(2048)
            out.append(data.hex())
        except socket.timeout:
            out.append(None)
    print(json.dumps(out))
    """)

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def ctrl(cmd, index, value, logical=0, data=b"", read=False):
    """A control datagram for the endpoint's logical channel."""
    b0 = 0x0F | ((logical // 16) & 7) << 5
    b1 = 0xF0 | (logical % 16)
    head = struct.pack("<BBHIHBBHH", b0, b1, 8 + len(data), 0, len(data), cmd, 0x80 if read else 0, index, value)
    return "ctrl:" + (head + data).hex()


CHANNEL_LIST = "ctrl:" + struct.pack("<BBHIHBBHH", 0xEF, 0xFF, 8, 0, 0, 0xF7, 0x80, 0xFFFF, 0).hex()
REBOOT = ctrl(0xFE, 0, 0xAA55)
GET_BITRATE = ctrl(0xD2, 0, 0, data=bytes(12), read=True)
# Transmit task 0 on logical channel 0: one classic frame 0x321, sent once.
TASK = bytearray(128)
struct.pack_into("<BBHHH", TASK, 0, 1, 0, 0, 0xFFFF, 1)
TX_TASK = ctrl(0xC9, 0, 0, data=bytes(TASK))
# One CAN record (8 data bytes) for the record's IO socket, addressed to slot 1:
# Virtual Channel 2 of the holder.
FRAME = "io:" + (struct.pack("<BBHI", 0x02, 0x1F, 16, 0) + struct.pack("<II", 0x123, 8) + bytes(8)).hex()


class RootNamespace(Sandbox):
    """The sandbox's directories and environment in a network namespace of
    its own, without the user namespace: uids stay real, so a second user
    can be a client. Needs real root."""

    def __init__(self, root):
        self.root = Path(root)
        self.dirs = {}
        for name, var in (("tmp", "TMPDIR"), ("home", "HOME"), ("state", "ZMCLI_STATE_DIR"),
                          ("config", "ZMCLI_CONFIG_HOME")):
            (self.root / name).mkdir(mode=0o700)
            self.dirs[var] = str(self.root / name)
        self.base_env = dict(os.environ)
        for var in ("ZMCLI_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "ZMAPI_TRACE",
                    "ZMAPI_ENDPOINT_PEERS"):
            self.base_env.pop(var, None)
        self.base_env.update(self.dirs)
        self._holder = subprocess.Popen(["unshare", "-n", "--", "sh", "-c", NAMESPACE_HOLDER],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self._children = []
        if self._holder.stdout.readline().strip() != b"ready":
            self.close()
            raise RuntimeError("could not create the network namespace (unshare -n)")

    def wrap(self, argv):
        return ["nsenter", "-t", str(self.pid), "-n", "--", *map(str, argv)]


class Holder:
    """zmsim and the standalone holder in the sandbox's network namespace."""

    def __init__(self, sandbox):
        self.enter = sandbox.wrap([])
        self.trace_path = os.path.join(sandbox.dirs["TMPDIR"], "trace.txt")
        self.sim = SimBench(sandbox, None, CONFIG, env={"ZMAPI_TRACE": self.trace_path})
        self.env = self.sim.env
        self.proc = subprocess.Popen([*self.enter, "/usr/bin/python3", "-c", HOLDER, str(LIBZMAPI)], env=self.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line, self.proc.stderr.read()
        self.started = json.loads(line)

    def ask(self, words):
        self.proc.stdin.write(words + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def ctl(self, *words):
        return self.sim.ctl(*words)

    def requests(self):
        entries = [json.loads(l)["data"] for l in self.ctl("log", "a", "ctrl").splitlines() if l.startswith("{")]
        return [(e["request"], e["value"]) for e in entries]

    def generation(self):
        devices = [json.loads(l) for l in self.ctl("devices").splitlines() if l.startswith("{")]
        return devices[0]

    def client(self, *specs, as_user=()):
        r = subprocess.run([*self.enter, *as_user, "/usr/bin/python3", "-c", CLIENT, *specs], capture_output=True,
                           text=True, timeout=60, env=self.env, cwd="/")
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
        self.sim.stop()


def test_the_owners_own_remote_channel_reaches_its_endpoint(sandbox):
    h = Holder(sandbox)
    try:
        assert h.started == {"listed": ["Virtual Channel 2 CH1 [127.0.0.1]"], "remote_open": True}
        # Through the remote channel the endpoint configures the USB channel.
        assert h.ask("remote-set 250 1000") == {"status": 0}
        assert json.loads(h.ctl("status", "a", "0").splitlines()[-1])["nbitrate"] == 250
        assert h.ask("remote-get") == {"status": 0, "nbitrate": 250, "dbitrate": 1000}
        # Another process of the same user is served too.
        listed = h.client(CHANNEL_LIST)[0]
        assert listed is not None and bytes.fromhex(listed)[10] == 0xF7
    finally:
        h.close()


@pytest.mark.skipif(
    os.geteuid() != 0 or not all(shutil.which(t) for t in ("unshare", "nsenter", "setpriv")),
    reason="running a client as a second real uid needs root, unshare, nsenter and setpriv")
def test_a_client_of_another_user_is_refused_with_nothing_executed(tmp_path):
    ns = RootNamespace(tmp_path)
    h = None
    try:
        h = Holder(ns)
        assert h.started["remote_open"]

        # The owner (root here) lists the channels and reads a setting: the
        # endpoint is there and executes for its own user.
        own = h.client(CHANNEL_LIST, GET_BITRATE)
        assert own[0] is not None and own[1] is not None, own
        before = (h.generation(), h.requests())
        assert (0xD2, 0) in before[1]

        other = h.client(CHANNEL_LIST, REBOOT, TX_TASK, FRAME, as_user=NOBODY)
        assert other[:3] == [None, None, None], other
        after = (h.generation(), h.requests())
        assert after == before, "nothing reached the device: no reboot, no transmit task"
        assert (0xFE, 0xAA55) not in after[1] and 0xC9 not in [r for r, _ in after[1]]
        assert h.ask("virtual-read")["status"] != 0, "the injected frame did not reach the virtual channel"

        with open(h.trace_path) as f:
            refusals = [l for l in f if "Refused" in l]
        assert any("belongs to uid 65534" in l and "CTRL" in l for l in refusals), refusals
        assert any("belongs to uid 65534" in l and "IO" in l for l in refusals), refusals
        assert len([l for l in refusals if "CTRL" in l]) == 1, "one line per sender"

        # The owner's own remote channel still works afterwards.
        assert h.ask("remote-get")["status"] == 0
    finally:
        if h:
            h.close()
        ns.close()
