"""Device segmentation: ZM_WriteIsotp hands the whole message to the simulated
analyzer, which sends the first frame, waits for the receiver's flow control
and paces the consecutive frames itself. Checked against software
segmentation (the same bytes on the bus), scapy's ISOTPSoftSocket as the
receiver, scapy's message builder for CAN FD frames, the control requests of
each firmware generation and the device's ISO-TP statistics. Also functional
requests."""
from __future__ import annotations

import json
import re
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import build_path
from isotp_client import Frame, Peer, payload
from simbench import SimBench
from test_zmapi_isotp_scapy import PEER as EXT_PEER, template

LIBZMAPI = build_path("zmapi", "libzmapi.so")
DRIVER = Path(__file__).with_name("isotp_driver.py")
PORT = 29547

CONFIG = textwrap.dedent(f"""\
    socketcand: {{port: {PORT}}}
    devices:
      - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: F}}]}}
      - {{name: f, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{{bus: F}}, {{bus: G}}]}}
      - {{name: g1, pid: 0x5021, serial: "20001", uid: 5A4D00000011, firmware: 1.3.4.8, ports: [{{bus: A}}]}}
      - {{name: g2, pid: 0x5021, serial: "20002", uid: 5A4D00000012, firmware: 2.4.11.255, ports: [{{bus: A}}]}}
      - {{name: g3, pid: 0x5021, serial: "20003", uid: 5A4D00000013, firmware: 2.4.12.5, ports: [{{bus: A}}]}}
      - {{name: g4, pid: 0x5012, serial: "20004", uid: 5A4D00000014, firmware: 2.6.0.0, ports: [{{bus: A}}]}}
    """)

ST_OK, ST_QXMTFULL, ST_BUSTIMEOUT = 0, 0x80, 0x80000


def make_config(*, mode=0, stmin=0, bs=0, padding=False, pad=0xCC, ext=0, timeout_b=1000, tx=0x7E0, rx=0x7E8,
                device=True, escape=False, functional=False, dlc=8, fd=False) -> bytes:
    head = struct.pack("<BBHHHHHHBBBBBBBBBBII", 1, mode, 0, timeout_b, 0, 0, timeout_b, 0, stmin, bs, 0,
                       0 if device else 1, ext, 1 if padding else 0, pad, 1 if escape else 0,
                       1 if functional else 0, 0, 0, 0)
    flags = 0xC0 if fd else 0  # FDF and BRS
    return head + template(tx, dlc | flags) + template(rx, dlc | flags)


class Lib:
    """The ctypes driver process (isotp_driver.py)."""

    def __init__(self, bench, env=None):
        self.proc = bench.sandbox.popen([sys.executable, str(DRIVER), str(LIBZMAPI)], env=env or bench.env,
                                        stdin=subprocess.PIPE)
        line = self.proc.stdout.readline()
        assert line.strip() == "ready", line + self.proc.stderr.read()

    def __call__(self, op, **kw) -> dict:
        self.proc.stdin.write(json.dumps({"op": op, **kw}) + "\n")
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
    def __init__(self, sandbox, **kw):
        super().__init__(sandbox, None, CONFIG, **kw)
        self.closers = []

    def lib(self, env=None) -> Lib:
        lib = Lib(self, env)
        self.closers.append(lib)
        return lib

    def scapy(self, *args) -> Peer:
        p = Peer(self, *args, port=PORT)
        self.closers.append(p)
        return p

    def ext_scapy(self, address: int) -> Peer:
        """scapy with extended addressing (the peer of test_zmapi_isotp_scapy)."""
        p = Peer.__new__(Peer)
        p.proc = self.sandbox.popen([sys.executable, "-c", EXT_PEER, f"--port={PORT}", f"--ext={address:#x}"],
                                    env=self.env, stdin=subprocess.PIPE)
        assert p.proc.stdout.readline().strip() == "joined", p.proc.stderr.read()
        self.closers.append(p)
        return p

    def frames(self, device, kind="event", port=0, ident=0x7E0) -> list[Frame]:
        out = []
        for e in self.log(device, kind):
            d = e["data"]
            if "record" in d and d.get("port") == port:
                f = Frame(e["t"], e["kind"], bytes.fromhex(d["record"]))
                if bytes.fromhex(d["record"])[0] & 7 == 2 and f.id == ident:
                    out.append(f)
        return out

    def isotp_records(self, device) -> list[tuple]:
        """The 0xC6 requests: ("stmin", µs) or ("record", byte 16)."""
        out = []
        for r in self.ctrl_requests(device, 0xC6):
            data = bytes.fromhex(r.get("data", ""))
            if len(data) == 4:
                out.append(("stmin", struct.unpack("<I", data)[0]))
            elif len(data) == 224:
                out.append(("record", data[16]))
        return out

    def close(self):
        for c in reversed(self.closers):
            c.close()


@pytest.fixture
def bench(sandbox):
    b = Bench(sandbox)
    yield b
    b.close()


def on_bus(frames: list[Frame]) -> list[tuple]:
    return [(f.id, f.dlc, f.fd, f.brs, f.data) for f in frames]


@pytest.mark.parametrize("variant", ["plain", "padding", "extended"])
def test_device_and_software_segmentation_put_the_same_frames_on_the_bus(bench, variant):
    """scapy receives every length from both; the transmit events (what went
    on the bus) are identical frame for frame. Above 4095 bytes (escape form)
    the library keeps the transfer in software."""
    kw = {"padding": {"padding": True, "pad": 0x55}, "extended": {"mode": 2, "ext": 0x42}}.get(variant, {})
    if variant == "extended":
        peer = bench.ext_scapy(0x42)
    else:
        peer = bench.scapy("--padding" if variant == "padding" else "--bs=0")
    lib = bench.lib()
    assert lib("open", key="a", sn="10356", port=0)["status"] == ST_OK
    # With extended addressing 4095 bytes take 683 frames, more than one
    # device batch holds (587): 3521 bytes is the most that fits.
    lengths = {"plain": [1, 7, 8, 62, 63, 4095, 5000], "padding": [1, 7, 8, 62, 63, 4095],
               "extended": [1, 6, 7, 62, 63, 3521]}[variant]
    for n in lengths:
        data = payload(n, n)
        seen = {}
        for device in (False, True):
            lib("cfg", key="a", cfg=make_config(device=device, escape=n > 4095, **kw).hex())
            bench.ctl("log-clear", "a")
            assert lib("write", key="a", data=data.hex(), timeout=10000)["status"] == ST_OK, (n, device)
            assert peer.cmd(op="recv", timeout=10)["data"] == data.hex(), (n, device)
            seen[device] = on_bus(bench.frames("a"))
            records = [r for r in bench.isotp_records("a") if r[0] == "record"]
            # only a segmented message of at most 4095 bytes goes to the device
            to_device = device and len(seen[device]) > 1 and n <= 4095
            assert records == ([("record", 1), ("record", 0)] if to_device else []), (n, device)
        assert seen[True] == seen[False], n
        assert len(seen[True]) >= 1
    if variant == "extended":
        assert all(f[4][0] == 0x42 for f in seen[True])
        lib("cfg", key="a", cfg=make_config(**kw).hex())
        assert lib("write", key="a", data=payload(3522).hex(), timeout=10000)["status"] == ST_QXMTFULL


def test_fd_frames_match_between_modes_and_scapy_reassembles_them(bench):
    """64-byte FD frames with BRS from a simulated port to another one that
    reads with ZM_ReadIsotp (socketcand carries classic frames only). Device
    and software segmentation give the same frames; scapy's ISO-TP message
    builder reassembles the payload from them."""
    from scapy.contrib.isotp import ISOTPMessageBuilder
    from scapy.layers.can import CANFD

    lib = bench.lib()
    assert lib("open", key="w", sn="10356", port=1)["status"] == ST_OK
    assert lib("open", key="r", sn="10357", port=0)["status"] == ST_OK
    lib("cfg", key="r", cfg=make_config(mode=1, dlc=15, fd=True, bs=4).hex())
    # Without the escape form 8 and 62 bytes go as a first frame alone.
    for n, escape in [(8, False), (62, False), (8, True), (62, True), (63, True), (64, False), (400, True),
                      (4095, False)]:
        data = payload(n, 5)
        seen = {}
        for device in (False, True):
            lib("cfg", key="w", cfg=make_config(dlc=15, fd=True, device=device, escape=escape).hex())
            bench.ctl("log-clear", "a")
            r = lib("xfer", writer="w", reader="r", data=data.hex(), timeout=10000)
            assert (r["write"], r["read"]["status"], r["read"]["data"]) == (ST_OK, ST_OK, data.hex()), (n, device)
            seen[device] = bench.frames("a", port=1)
            assert all(f.fd and f.brs for f in seen[device])
            assert all(f.dlc == 15 for f in seen[device][:-1])
            assert [f.pci for f in seen[device][:1]] == [0 if escape and n <= 62 else 1]
        assert on_bus(seen[True]) == on_bus(seen[False]), n
        if len(seen[True]) == 1:
            f = seen[True][0]
            # the escape single frame (scapy 2.5 does not decode it); a first
            # frame alone is no ISO 15765-2 message (scapy ignores it), our
            # reader takes it
            if f.pci == 0:
                assert (f.data[:2], f.data[2:2 + n]) == (bytes([0, n]), data)
            continue
        # sequence numbers 1, 2, ... modulo 16 and the payload in order
        assert [f.data[0] for f in seen[True][1:]] == [0x20 | (i % 16) for i in range(1, len(seen[True]))]
        size = int.from_bytes(seen[True][0].data[:2], "big") & 0xFFF
        assert size == n and (seen[True][0].data[2:] + b"".join(f.data[1:] for f in seen[True][1:]))[:n] == data
        if n <= 400:
            # scapy 2.5's message builder loses longer FD messages (more
            # than 16 consecutive frames of 63 bytes), spec-conforming or not
            builder = ISOTPMessageBuilder()
            for f in seen[True]:
                builder.feed(CANFD(identifier=0x7E0, data=f.data))
            msg = builder.pop()
            assert msg is not None and bytes(msg.data) == data, n
        # the receiver's block size 4: a flow control after every fourth consecutive frame
        fcs = bench.frames("a", kind="in", port=1, ident=0x7E8)
        assert len(fcs) == (1 + (len(seen[True]) - 2) // 4 if len(seen[True]) > 1 else 0), n


@pytest.mark.parametrize("device,pid_bits,fw,sequence,paced_by", [
    # no ISO-TP control at all: the host paces the consecutive frames
    ("g1", True, "1.3.4.8", [], "host"),
    # STmin handed over at open (0) and for the transfer (3 ms); the device paces
    ("g2", True, "2.4.11.255", [("stmin", 0), ("stmin", 3000)], "device"),
    # device segmentation: the record on, then off
    ("g3", True, "2.4.12.5", [("stmin", 0), ("record", 1), ("record", 0)], "device"),
    # a product id without bits 5-7: no STmin word, device segmentation
    ("g4", False, "2.6.0.0", [("record", 1), ("record", 0)], "device"),
], ids=["1.3.4.8", "2.4.11.255", "2.4.12.5", "2.6-pid-0x5012"])
def test_each_firmware_generation_gets_its_request_sequence(bench, device, pid_bits, fw, sequence, paced_by):
    """From the simulator's request log: the 0xC6 requests per firmware
    generation from open to the end of a 40-byte transfer to scapy (BS 2,
    STmin 3 ms); whoever paces, consecutive frames within a block keep
    3 ms between them on the bus."""
    peer = bench.scapy("--bs=2", "--stmin=3")
    lib = bench.lib()
    serial = {"g1": "20001", "g2": "20002", "g3": "20003", "g4": "20004"}[device]
    assert lib("open", key="c", sn=serial, port=0)["status"] == ST_OK
    lib("cfg", key="c", cfg=make_config().hex())
    data = payload(40)
    assert lib("write", key="c", data=data.hex(), timeout=10000)["status"] == ST_OK
    assert peer.cmd(op="recv", timeout=10)["data"] == data.hex()
    assert bench.isotp_records(device) == sequence
    cfs = [f for f in bench.frames(device) if f.pci == 2]
    assert len(cfs) == 5
    for a, b in zip(cfs[0::2], cfs[1::2]):   # pairs within a block of 2
        assert b.t - a.t >= 3000, (a.t, b.t)


def counters(trace: str) -> dict[str, int]:
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"ISOTP COUNTER\[ZM_STAT_ISOTP_(\w+)\]: (-?\d+)", trace)}


def test_statistics_after_a_device_transfer(bench, tmp_path):
    """At log level 3 the library traces statistics 161-170 after a device
    transfer on firmware newer than 2.4.12.5: the device's counts of frames
    and flow controls, and its frame delays."""
    trace = tmp_path / "trace.txt"
    lib = bench.lib(env={**bench.env, "ZMAPI_TRACE": str(trace)})
    lib("loglevel", level=3)
    assert lib("open", key="a", sn="10356", port=0)["status"] == ST_OK
    assert lib("open", key="old", sn="20003", port=0)["status"] == ST_OK
    peer = bench.scapy("--bs=8")
    lib("cfg", key="a", cfg=make_config().hex())
    lib("cfg", key="old", cfg=make_config().hex())
    data = payload(4095)
    assert lib("write", key="a", data=data.hex(), timeout=20000)["status"] == ST_OK
    assert peer.cmd(op="recv", timeout=20)["data"] == data.hex()
    got = counters(trace.read_text())
    # 4095 bytes: a first frame with 6, then 585 consecutive frames; 74 blocks of 8
    assert {k: got[k] for k in ("SF_TX", "FF_TX", "CF_TX", "FC00_RX", "FC01_RX", "FC02_RX", "P2TIMEOUT")} == {
        "SF_TX": 0, "FF_TX": 1, "CF_TX": 585, "FC00_RX": 74, "FC01_RX": 0, "FC02_RX": 0, "P2TIMEOUT": 0}
    assert 0 < got["FF2CF_DELAY"] and 0 < got["MIN_CF2CF_DELAY"] <= got["MAX_CF2CF_DELAY"]
    # 2.4.12.5 segments on the device but has no statistics to trace
    before = trace.read_text().count("ISOTP COUNTER")
    assert lib("write", key="old", data=data.hex(), timeout=20000)["status"] == ST_OK
    assert peer.cmd(op="recv", timeout=20)["data"] == data.hex()
    text = trace.read_text()
    assert text.count("ISOTP COUNTER") == before and text.count("Hardware ISOTP enabled.") == 2


def test_overflow_and_silence_end_a_device_transfer(bench, tmp_path):
    """An overflow flow control and a receiver that never answers: the device
    sends the first frame only and drops the rest; the write fails and the
    statistics say why. With timeout B unset the device waits 5 ms."""
    trace = tmp_path / "trace.txt"
    lib = bench.lib(env={**bench.env, "ZMAPI_TRACE": str(trace)})
    lib("loglevel", level=3)
    assert lib("open", key="a", sn="10356", port=0)["status"] == ST_OK
    overflow = bench.scapy("--mode=overflow")
    lib("cfg", key="a", cfg=make_config().hex())
    bench.ctl("log-clear", "a")
    assert lib("write", key="a", data=payload(100).hex(), timeout=1500)["status"] != ST_OK
    got = counters(trace.read_text())
    assert (got["FF_TX"], got["CF_TX"], got["FC02_RX"]) == (1, 0, 1)
    assert [f.pci for f in bench.frames("a")] == [1]
    overflow.close()

    mute = bench.scapy("--mode=mute")
    lib("cfg", key="a", cfg=make_config(timeout_b=0).hex())
    bench.ctl("log-clear", "a")
    assert lib("write", key="a", data=payload(100).hex(), timeout=1500)["status"] == ST_BUSTIMEOUT
    got = counters(trace.read_text()[-2000:])
    assert (got["FF_TX"], got["CF_TX"], got["P2TIMEOUT"]) == (1, 0, 1)
    forms = [bytes.fromhex(r["data"]) for r in bench.ctrl_requests("a", 0xC6) if len(r.get("data", "")) == 448]
    assert [(struct.unpack_from("<H", f, 4)[0], struct.unpack_from("<H", f, 10)[0]) for f in forms] == [(5, 5)] * 2
    assert [f.pci for f in bench.frames("a")] == [1]
    assert any(e["data"].get("reason") == "isotp flow control timeout" for e in bench.log("a", "drop"))
    mute.close()


def test_functional_requests_are_read_when_asked(bench):
    """Single frames to 0x7DF reach ZM_ReadIsotp with byte 22 set, and only
    then; a first frame to 0x7DF never starts a transfer."""
    functional = bench.scapy("--tx=0x7DF", "--rx=0x7E8")
    physical = bench.scapy("--tx=0x7E0", "--rx=0x7E8")
    lib = bench.lib()
    assert lib("open", key="a", sn="10356", port=0)["status"] == ST_OK
    lib("cfg", key="a", cfg=make_config(mode=1, tx=0x7E0, rx=0x7E8, functional=True).hex())
    functional.cmd(op="send", data="3e00")
    assert lib("read", key="a", cap=64, timeout=5000) == {"status": ST_OK, "length": 2, "data": "3e00"}
    # a functional first frame is ignored; the physical message after it is read
    functional.cmd(op="send", data=payload(20).hex())
    physical.cmd(op="send", data="1001")
    assert lib("read", key="a", cap=64, timeout=5000) == {"status": ST_OK, "length": 2, "data": "1001"}
    lib("cfg", key="a", cfg=make_config(mode=1, tx=0x7E0, rx=0x7E8).hex())
    functional.cmd(op="send", data="3e00")
    assert lib("read", key="a", cap=64, timeout=800)["status"] == ST_BUSTIMEOUT


def test_flow_controls_left_from_a_device_transfer_release_nothing(bench):
    """A device transfer leaves the receiver's flow controls in the channel's
    queue (the device consumed them, the host never read them). A software
    transfer after it must wait for flow controls of its own: to a peer that
    never answers it fails with ZM_ERROR_BUSTIMEOUT."""
    lib = bench.lib()
    assert lib("open", key="a", sn="10356", port=0)["status"] == ST_OK
    peer = bench.scapy("--bs=2")
    lib("cfg", key="a", cfg=make_config().hex())
    data = payload(100)
    assert lib("write", key="a", data=data.hex(), timeout=10000)["status"] == ST_OK
    assert peer.cmd(op="recv", timeout=10)["data"] == data.hex()
    peer.close()
    bench.scapy("--mode=mute")
    lib("cfg", key="a", cfg=make_config(device=False, timeout_b=300).hex())
    bench.ctl("log-clear", "a")
    assert lib("write", key="a", data=data.hex(), timeout=2000)["status"] == ST_BUSTIMEOUT
    assert [f.pci for f in bench.frames("a")] == [1]


@pytest.mark.parametrize("device", [True, False], ids=["device", "software"])
def test_one_scapy_receiver_takes_transfer_after_transfer_at_bus_speed(bench, device):
    """With bus timing on the peer's socketcand client gets the frames one
    read at a time (what the benchmark runs); the same receiver must answer
    every first frame, message after message, long after its first few."""
    bench.ctl("timing", "on")
    peer = bench.scapy("--bs=0")
    lib = bench.lib()
    assert lib("open", key="a", sn="10356", port=0)["status"] == ST_OK
    lib("cfg", key="a", cfg=make_config(device=device).hex())
    for i in range(6):
        data = payload(4095, i)
        assert lib("write", key="a", data=data.hex(), timeout=10000)["status"] == ST_OK, i
        assert peer.cmd(op="recv", timeout=10)["data"] == data.hex(), i
