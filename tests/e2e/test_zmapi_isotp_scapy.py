"""ZM_WriteIsotp and ZM_ReadIsotp against an independent ISO-TP node: scapy's
ISOTPSoftSocket on the simulated bus over socketcand (python-can). A small
ctypes driver holds the library; the library segments in software here
(device segmentation switched off), so the frames on the bus are its own."""
from __future__ import annotations

import json
import struct
import subprocess
import sys
import textwrap

import pytest

from conftest import build_path
from simbench import SimBench

LIBZMAPI = build_path("zmapi", "libzmapi.so")
PORT = 29541

CONFIG = textwrap.dedent(f"""\
    socketcand: {{port: {PORT}}}
    devices:
      - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
    """)

LENGTHS = [1, 7, 8, 62, 63, 4095]

# The library's side: commands on stdin, one JSON answer per line.
#   cfg <json>            the ISO-TP record (see make_config)
#   write <hex> <timeout> -> {"status": s}
#   read <cap> <timeout>  -> {"status": s, "length": n, "data": hex}
DRIVER = textwrap.dedent("""\
    import ctypes, json, sys
    class Info(ctypes.Structure):
        _pack_ = 1
        _fields_ = [("name", ctypes.c_char * 64), ("sn", ctypes.c_char * 16), ("uid", ctypes.c_char * 12),
                    ("version", ctypes.c_uint32), ("vid", ctypes.c_uint16), ("pid", ctypes.c_uint16),
                    ("port", ctypes.c_uint16), ("cap", ctypes.c_uint16), ("ipv4", ctypes.c_uint32)]
    lib = ctypes.CDLL(sys.argv[1])
    assert lib.ZM_Init() == 0
    infos = (Info * 32)()
    n = ctypes.c_int32(32)
    assert lib.ZM_Enumerate(infos, ctypes.byref(n)) == 0
    e = next(infos[i] for i in range(n.value) if infos[i].sn.startswith(b"10356") and infos[i].port == 0)
    h = ctypes.c_void_p()
    assert lib.ZM_OpenEx(ctypes.byref(h), ctypes.byref(e), 0, 0xFFFF, None, None, 0) == 0
    PROGRESS = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_uint32 * 2), ctypes.c_void_p)
    calls = []
    cb = PROGRESS(lambda ctx, user: calls.append(list(ctx.contents)))
    cfg = (ctypes.c_uint8 * 224)()
    print("ready", flush=True)
    for line in sys.stdin:
        op, *args = line.split()
        if op == "cfg":
            ctypes.memmove(cfg, bytes.fromhex(args[0]), 224)
            lib.ZM_SetIsotpProgressCallback(cfg, cb, None)
            print("{}", flush=True)
        elif op == "write":
            data = bytes.fromhex(args[0])
            calls.clear()
            st = lib.ZM_WriteIsotp(h, data, len(data), int(args[1]), cfg)
            print(json.dumps({"status": st, "progress": calls}), flush=True)
        elif op == "read":
            buf = (ctypes.c_uint8 * (int(args[0]) + 16))()
            length = ctypes.c_uint32(int(args[0]))
            calls.clear()
            st = lib.ZM_ReadIsotp(h, buf, ctypes.byref(length), int(args[1]), cfg)
            print(json.dumps({"status": st, "length": length.value, "data": bytes(buf[:length.value]).hex(),
                              "beyond": bytes(buf[int(args[0]):]).hex(), "progress": calls}), flush=True)
    lib.ZM_Close(h)
    lib.ZM_UnInit()
    """)

# scapy's ISO-TP node, as in isotp_peer.py plus extended addressing.
PEER = textwrap.dedent("""\
    import argparse, json, sys
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int)
    p.add_argument("--tx", type=lambda s: int(s, 0), default=0x7E8)
    p.add_argument("--rx", type=lambda s: int(s, 0), default=0x7E0)
    p.add_argument("--bs", type=int, default=0)
    p.add_argument("--stmin", type=lambda s: int(s, 0), default=0)
    p.add_argument("--padding", action="store_true")
    p.add_argument("--ext", type=lambda s: int(s, 0), default=None)
    a = p.parse_args()
    from scapy.config import conf
    conf.contribs["CANSocket"] = {"use-python-can": True}
    from scapy.contrib.cansocket_python_can import PythonCANSocket
    from scapy.contrib.isotp import ISOTPSoftSocket
    can_sock = PythonCANSocket(interface="socketcand", channel="A", host="127.0.0.1", port=a.port)
    with ISOTPSoftSocket(can_sock, tx_id=a.tx, rx_id=a.rx, bs=a.bs, stmin=a.stmin, padding=a.padding,
                         ext_address=a.ext, rx_ext_address=a.ext) as sock:
        print("joined", flush=True)
        for line in sys.stdin:
            cmd = json.loads(line)
            if cmd["op"] == "send":
                sock.send(bytes.fromhex(cmd["data"]))
                print(json.dumps({"queued": True}), flush=True)
                continue
            got = sock.sniff(count=1, timeout=cmd.get("timeout", 10))
            print(json.dumps({"data": bytes(got[0].data).hex() if got else None}), flush=True)
    can_sock.close()
    """)


def payload(n: int, seed: int = 0) -> bytes:
    return bytes((seed + i * 7) & 0xFF for i in range(n))


def template(ident: int, dlc: int = 8) -> bytes:
    rec = bytearray(96)
    rec[0] = 2
    rec[1] = 0xF0
    struct.pack_into("<HIII", rec, 2, 16, 0, ident, dlc)
    return bytes(rec)


def make_config(*, mode=0, stmin=0, bs=0, padding=False, pad=0xCC, ext=0, timeout_b=0, tx=0x7E0, rx=0x7E8,
                functional=False) -> bytes:
    head = struct.pack("<BBHHHHHHBBBBBBBBBBII", 1, mode, 0, timeout_b, 0, 0, timeout_b, 0, stmin, bs, 0,
                       1,  # software segmentation: the frames are the library's own
                       ext, 1 if padding else 0, pad, 0, 1 if functional else 0, 0, 0, 0)
    assert len(head) == 32
    return head + template(tx) + template(rx)


class Node:
    def __init__(self, sandbox, env, argv, first):
        self.proc = sandbox.popen(argv, env=env, stdin=subprocess.PIPE)
        line = self.proc.stdout.readline()
        assert line.strip() == first, line + self.proc.stderr.read()

    def ask(self, text: str) -> dict:
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, self.proc.stderr.read()
        return json.loads(line)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Bench(SimBench):
    def __init__(self, sandbox):
        super().__init__(sandbox, None, CONFIG)
        self.nodes = []
        self.lib = self.node(["/usr/bin/python3", "-c", DRIVER, str(LIBZMAPI)], "ready")

    def node(self, argv, first):
        n = Node(self.sandbox, self.env, argv, first)
        self.nodes.append(n)
        return n

    def scapy(self, *args):
        return self.node(["/usr/bin/python3", "-c", PEER, f"--port={PORT}", *map(str, args)], "joined")

    def configure(self, **kw):
        self.lib.ask("cfg " + make_config(**kw).hex())

    def frames(self, kind="event"):
        """Data bytes of the CAN frames of device a of one log kind."""
        out = []
        for e in self.log("a"):
            if e["kind"] == kind and "record" in e["data"]:
                rec = bytes.fromhex(e["data"]["record"])
                if rec[0] & 7 == 2:
                    dlc = rec[12] & 0xF
                    out.append(rec[16:16 + [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64][dlc]])
        return out

    def close(self):
        for n in reversed(self.nodes):
            n.close()


@pytest.fixture
def bench(sandbox):
    b = Bench(sandbox)
    yield b
    b.close()


ST_OK, ST_QOVERRUN, ST_ILLCLIENT, ST_BUSTIMEOUT = 0, 0x40, 0x1C00, 0x80000


@pytest.mark.parametrize("padding", [False, True], ids=["no-padding", "padding"])
def test_write_and_read_reach_scapy_over_the_lengths(bench, padding):
    peer = bench.scapy("--padding" if padding else "--stmin=0")
    bench.configure(padding=padding, pad=0x55)
    for n in LENGTHS:
        data = payload(n, n)
        assert bench.lib.ask(f"write {data.hex()} 5000")["status"] == ST_OK, n
        assert peer.ask(json.dumps({"op": "recv", "timeout": 10}))["data"] == data.hex(), n
        peer.ask(json.dumps({"op": "send", "data": payload(n, 3 * n).hex()}))
        r = bench.lib.ask("read 4095 10000")
        assert (r["status"], r["length"], r["data"]) == (ST_OK, n, payload(n, 3 * n).hex()), n
    sent = bench.frames("out")
    # 7 bytes: one single frame; 8 bytes: a first frame; padding fills to 8 bytes with 0x55.
    sf7 = next(f for f in sent if f[0] == 0x07)
    assert sf7[1:8] == payload(7, 7)
    assert any(f[:2] == b"\x10\x08" for f in sent)
    sf1 = next(f for f in sent if f[0] == 0x01)
    assert sf1 == (bytes([1, 1]) + b"\x55" * 6 if padding else bytes([1, 1]))
    # our flow controls carry the record's block size and STmin
    assert any(f[:3] == b"\x30\x00\x00" for f in sent)


def test_extended_addressing_both_ways(bench):
    peer = bench.scapy("--ext=0x42")
    bench.configure(mode=2, ext=0x42)
    for n in [5, 6, 62, 300]:
        data = payload(n, 1)
        assert bench.lib.ask(f"write {data.hex()} 5000")["status"] == ST_OK, n
        assert peer.ask(json.dumps({"op": "recv", "timeout": 10}))["data"] == data.hex(), n
        peer.ask(json.dumps({"op": "send", "data": data[::-1].hex()}))
        r = bench.lib.ask("read 4095 10000")
        assert (r["status"], r["data"]) == (ST_OK, data[::-1].hex()), n
    assert all(f[0] == 0x42 for f in bench.frames("out"))


def test_scapys_block_size_and_stmin_are_kept(bench):
    peer = bench.scapy("--bs=4", "--stmin=5")
    bench.configure()
    data = payload(100)
    assert bench.lib.ask(f"write {data.hex()} 5000")["status"] == ST_OK
    assert peer.ask(json.dumps({"op": "recv", "timeout": 10}))["data"] == data.hex()
    # 100 bytes: FF + 14 CF, so four flow controls from scapy (one per block of 4)
    fcs = [f for f in bench.frames("in") if f[0] >> 4 == 3]
    assert len(fcs) == 4 and all(f[1:3] == b"\x04\x05" for f in fcs)
    # the STmin went to the device as 5000 µs
    words = [r for r in bench.ctrl_requests("a", 0xC6) if r.get("length", len(r.get("data", "")) // 2) == 4]
    assert any(bytes.fromhex(r["data"]) == struct.pack("<I", 5000) for r in words if "data" in r), words


def test_read_beyond_capacity_sends_overflow_and_writes_nothing_past_it(bench):
    peer = bench.scapy()
    bench.configure()
    peer.ask(json.dumps({"op": "send", "data": payload(200).hex()}))
    r = bench.lib.ask("read 100 10000")
    assert (r["status"], r["length"]) == (ST_QOVERRUN, 200)
    assert r["beyond"] == "00" * 16
    assert any(f[0] == 0x32 for f in bench.frames("out"))


def test_progress_callback_reports_each_block_and_frame(bench):
    peer = bench.scapy("--bs=2")
    bench.configure()
    data = payload(27)  # FF 6 bytes, then blocks of 2 and 1 consecutive frames
    r = bench.lib.ask(f"write {data.hex()} 5000")
    assert r["status"] == ST_OK
    assert r["progress"] == [[6, 27], [20, 27], [27, 27]]
    assert peer.ask(json.dumps({"op": "recv", "timeout": 10}))["data"] == data.hex()
    peer.ask(json.dumps({"op": "send", "data": data.hex()}))
    r = bench.lib.ask("read 100 10000")
    assert r["progress"] == [[6, 27], [13, 27], [20, 27], [27, 27]]


def test_no_flow_control_times_out(bench):
    # a python-can node acknowledges but never answers
    mute = bench.node(["/usr/bin/python3", "-c", textwrap.dedent(f"""\
        import can, sys
        bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port={PORT})
        print("joined", flush=True)
        sys.stdin.read()
        bus.shutdown()
        """)], "joined")
    bench.configure(timeout_b=150)
    r = bench.lib.ask(f"write {payload(30).hex()} 2000")
    assert r["status"] == ST_BUSTIMEOUT
    mute.close()


def test_stmin_codes_map_to_gaps_and_reach_the_device(bench):
    # 0x7F and the reserved codes are 127 ms, never 0 (faster than asked)
    table = {0x00: 0, 0x01: 1000, 0x7E: 126000, 0x7F: 127000, 0x80: 127000, 0xF0: 127000, 0xF1: 100,
             0xF9: 900, 0xFA: 127000, 0xFF: 127000}
    got = bench.sandbox.run(["/usr/bin/python3", "-c", textwrap.dedent(f"""\
        import ctypes, json
        lib = ctypes.CDLL({str(LIBZMAPI)!r})
        print(json.dumps({{c: lib.ZM_IsotpStminMicroseconds(c) for c in {list(table)}}}))
        """)], env=bench.env)
    assert {int(k): v for k, v in json.loads(got.stdout).items()} == table
    # scapy asks for STmin 0, so the record's reserved code 0xFA is handed over
    peer = bench.scapy()
    bench.configure(stmin=0xFA)
    data = payload(20)
    assert bench.lib.ask(f"write {data.hex()} 5000")["status"] == ST_OK
    assert peer.ask(json.dumps({"op": "recv", "timeout": 10}))["data"] == data.hex()
    words = [bytes.fromhex(r["data"]) for r in bench.ctrl_requests("a", 0xC6) if len(r.get("data", "")) == 8]
    assert struct.pack("<I", 127000) in words, words


VIRTUAL_PAIR = textwrap.dedent("""\
    import ctypes, json, sys, threading
    class Info(ctypes.Structure):
        _pack_ = 1
        _fields_ = [("name", ctypes.c_char * 64), ("sn", ctypes.c_char * 16), ("uid", ctypes.c_char * 12),
                    ("version", ctypes.c_uint32), ("vid", ctypes.c_uint16), ("pid", ctypes.c_uint16),
                    ("port", ctypes.c_uint16), ("cap", ctypes.c_uint16), ("ipv4", ctypes.c_uint32)]
    lib = ctypes.CDLL(sys.argv[1])
    assert lib.ZM_Init() == 0
    infos = (Info * 32)()
    n = ctypes.c_int32(32)
    assert lib.ZM_Enumerate(infos, ctypes.byref(n)) == 0
    def open_(name):
        e = next(infos[i] for i in range(n.value) if infos[i].name == name)
        h = ctypes.c_void_p()
        assert lib.ZM_OpenEx(ctypes.byref(h), ctypes.byref(e), 0, 0xFFFF, None, None, 0) == 0
        return h
    tester, ecu = open_(b"Virtual Channel 1"), open_(b"Virtual Channel 2")
    tcfg = bytes.fromhex(sys.argv[2])
    ecfg = bytes([tcfg[0], 1]) + tcfg[2:]
    out = {}
    for n_ in (5, 100, 4095):
        data = bytes((i * 13) & 0xFF for i in range(n_))
        buf = (ctypes.c_uint8 * 4095)()
        length = ctypes.c_uint32(4095)
        res = {}
        t = threading.Thread(target=lambda: res.update(r=lib.ZM_ReadIsotp(ecu, buf, ctypes.byref(length), 5000, ecfg)))
        t.start()
        w = lib.ZM_WriteIsotp(tester, data, len(data), 5000, tcfg)
        t.join()
        out[n_] = [w, res["r"], length.value, bytes(buf[:length.value]) == data]
    print(json.dumps(out))
    lib.ZM_UnInit()
    """)


def test_a_virtual_channel_pair_carries_messages_both_roles(bench):
    r = bench.sandbox.run(["/usr/bin/python3", "-c", VIRTUAL_PAIR, str(LIBZMAPI), make_config(bs=8).hex()],
                          env=bench.env, timeout=60)
    assert json.loads(r.stdout) == {"5": [0, 0, 5, True], "100": [0, 0, 100, True], "4095": [0, 0, 4095, True]}


# A bare python-can node for what scapy will not do: flow controls of our
# choosing, repeated and missing consecutive frames.
#   {"op": "answer", "fcs": [hex...], "gap": s}: waits for a first frame to
#       0x7E0, then sends each flow control (0x7E8) gap seconds apart
#   {"op": "send", "frames": [hex...]}: sends each frame on 0x7E8
RAW = textwrap.dedent("""\
    import can, json, sys, time
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=int(sys.argv[1]))
    print("joined", flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["op"] == "answer":
            while True:
                m = bus.recv(10)
                if m is None or (m.arbitration_id == 0x7E0 and m.data[0] >> 4 == 1):
                    break
            for fc in cmd["fcs"]:
                time.sleep(cmd.get("gap", 0))
                bus.send(can.Message(arbitration_id=0x7E8, is_extended_id=False, data=bytes.fromhex(fc)))
        else:
            for f in cmd["frames"]:
                bus.send(can.Message(arbitration_id=0x7E8, is_extended_id=False, data=bytes.fromhex(f)))
                time.sleep(0.002)
        print(json.dumps({"done": True}), flush=True)
    bus.shutdown()
    """)


def run_write(bench, data: bytes, timeout=3000):
    bench.lib.proc.stdin.write(f"write {data.hex()} {timeout}\n")
    bench.lib.proc.stdin.flush()
    return bench.lib


def test_flow_control_wait_and_overflow(bench):
    raw = bench.node(["/usr/bin/python3", "-c", RAW, str(PORT)], "joined")
    bench.configure(timeout_b=300)
    data = payload(20)
    # WAIT twice (each within timeout B), then continue: the sender keeps waiting
    run_write(bench, data)
    raw.ask(json.dumps({"op": "answer", "fcs": ["3100000000000000", "3100000000000000", "3000000000000000"],
                        "gap": 0.2}))
    assert json.loads(bench.lib.proc.stdout.readline())["status"] == ST_OK
    # 0.6 s in all, past the 300 ms timeout B: only the WAITs restarted the timer
    run_write(bench, data)
    raw.ask(json.dumps({"op": "answer", "fcs": ["3200000000000000"]}))
    assert json.loads(bench.lib.proc.stdout.readline())["status"] == ST_ILLCLIENT
    # a reserved flow status is ignored: no continue ever comes
    run_write(bench, data)
    raw.ask(json.dumps({"op": "answer", "fcs": ["3700000000000000"]}))
    assert json.loads(bench.lib.proc.stdout.readline())["status"] == ST_BUSTIMEOUT


P26, P20, OLD = payload(26), payload(20), payload(26, 9)


@pytest.mark.parametrize("frames,status,want", [
    # 1, 2, 2, 3: the repeated frame is skipped, three kept
    (["101a" + P26[:6].hex(), "21" + P26[6:13].hex(), "22" + P26[13:20].hex(), "22" + P26[13:20].hex(),
      "23" + P26[20:].hex() + "00"], ST_OK, P26),
    # 1, 3: a lost frame ends the transfer with what was kept
    (["101a" + P26[:6].hex(), "21" + P26[6:13].hex(), "23" + P26[20:].hex()], 0x20000, P26[:13]),
    # a new first frame mid-transfer restarts it
    (["101a" + OLD[:6].hex(), "21" + OLD[6:13].hex(), "1014" + P20[:6].hex(), "21" + P20[6:13].hex(),
      "22" + P20[13:].hex()], ST_OK, P20),
    # a single frame mid-transfer restarts it and completes
    (["101a" + OLD[:6].hex(), "0401020304"], ST_OK, bytes([1, 2, 3, 4])),
], ids=["repeated", "gap", "restart-ff", "restart-sf"])
def test_reader_repeat_gap_restart(bench, frames, status, want):
    raw = bench.node(["/usr/bin/python3", "-c", RAW, str(PORT)], "joined")
    bench.configure()
    bench.lib.proc.stdin.write("read 4095 5000\n")
    bench.lib.proc.stdin.flush()
    raw.ask(json.dumps({"op": "send", "frames": frames}))
    r = json.loads(bench.lib.proc.stdout.readline())
    assert (r["status"], bytes.fromhex(r["data"])) == (status, want)


def test_device_segmentation_request_sequence(bench):
    """Firmware 2.6 gets the 224-byte record with the device switch (byte 16)
    on, an unset timeout B defaulted to 5 ms and the pointer fields zeroed,
    then the same record with the switch off; byte 17 keeps the transfer in
    software. The device waits the tester's timeout B for scapy's flow
    control, so that one is given (5 ms is too short for a Python peer)."""
    peer = bench.scapy()
    cfg = bytearray(make_config())
    cfg[17] = 0
    struct.pack_into("<H", cfg, 4, 1000)
    struct.pack_into("<II", cfg, 24, 0xDEADBEEF, 0x12345678)
    bench.lib.ask("cfg " + bytes(cfg).hex())
    data = payload(40)
    assert bench.lib.ask(f"write {data.hex()} 5000")["status"] == ST_OK
    assert peer.ask(json.dumps({"op": "recv", "timeout": 10}))["data"] == data.hex()
    forms = [bytes.fromhex(r["data"]) for r in bench.ctrl_requests("a", 0xC6) if len(r.get("data", "")) == 448]
    assert [f[16] for f in forms] == [1, 0]
    for f in forms:
        assert (struct.unpack_from("<H", f, 4)[0], struct.unpack_from("<H", f, 10)[0]) == (1000, 5)
        assert f[24:32] == bytes(8) and f[32:] == bytes(cfg[32:])
    bench.configure()  # byte 17 set
    assert bench.lib.ask(f"write {data.hex()} 5000")["status"] == ST_OK
    assert len([r for r in bench.ctrl_requests("a", 0xC6) if len(r.get("data", "")) == 448]) == 2
