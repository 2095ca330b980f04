"""isotp send and isotp recv answered by the daemon (over a broker-mode link
on the slot it holds open) against an independent ISO-TP node: scapy's
ISOTPSoftSocket joining the simulated bus over socketcand (through
python-can). Payload lengths across the frame forms, padding, the peer's
block size and STmin, and our block size 8 as scapy sees it."""
from __future__ import annotations

import json
import os
import subprocess
import textwrap
import time

import pytest

from conftest import build_path
from isotp_client import Frame, Peer, payload

ZMSIM = build_path("sim", "zmsim")
FAKEUSB_DIR = build_path("sim", "fakeusb")
PORT = 29536

CONFIG = textwrap.dedent(f"""\
    socketcand: {{port: {PORT}}}
    devices:
      - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
    """)

LENGTHS = [1, 6, 7, 8, 13, 62, 63, 255, 4095]


def cf_count(n: int) -> int:
    return 0 if n <= 7 else -(-(n - 6) // 7)


class Bench:
    """The simulator, a daemon holding 10356/0 open, and scapy peers."""

    def __init__(self, sandbox, zmcli):
        self.sandbox, self.zmcli = sandbox, zmcli
        tmp = sandbox.dirs["TMPDIR"]
        self.socket = os.path.join(tmp, "zmsim.sock")
        path = os.path.join(tmp, "sim.yaml")
        with open(path, "w") as f:
            f.write(CONFIG)
        self.env = sandbox.env(LD_LIBRARY_PATH=str(FAKEUSB_DIR), ZMSIM_SOCKET=self.socket)
        self.proc = sandbox.popen([ZMSIM, f"--config={path}", f"--socket={self.socket}"])
        line = self.proc.stdout.readline()
        assert line.startswith("zmsim ready"), line + self.proc.stderr.read()
        self.peers: list[Peer] = []
        r = self.run("daemon", "start")
        assert r.returncode == 0, r.stdout + r.stderr
        r = self.run("channel", "open", "--channel=10356/0")
        assert r.returncode == 0, r.stdout + r.stderr

    def run(self, *words, timeout=60):
        return self.sandbox.run([self.zmcli, *words], env=self.env, timeout=timeout)

    def start(self, *words):
        return self.sandbox.popen([self.zmcli, *words], env=self.env)

    def ctl(self, *words) -> str:
        r = subprocess.run([str(ZMSIM), "ctl", f"--socket={self.socket}", *words], capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def peer(self, *args) -> Peer:
        p = Peer(self, *args, port=PORT)
        self.peers.append(p)
        return p

    def log(self) -> list[Frame]:
        """CAN frames of device a: 'out' (ours, as written), 'event' (ours, on
        the bus), 'in' (received), in log order."""
        frames = []
        for line in self.ctl("log", "a").splitlines():
            e = json.loads(line)
            if e["kind"] in ("out", "event", "in") and "record" in e["data"]:
                rec = bytes.fromhex(e["data"]["record"])
                if rec[0] & 0x7 == 2:
                    frames.append(Frame(e["t"], e["kind"], rec))
        return frames

    def close(self):
        for p in self.peers:
            p.close()
        self.run("daemon", "stop")


@pytest.fixture
def bench(sandbox, zmcli):
    b = Bench(sandbox, zmcli)
    yield b
    b.close()


def send(bench, data: bytes, *extra):
    return bench.run("isotp", "send", "--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8",
                     "--data=" + data.hex(" "), *extra)


def recv_from_scapy(bench, peer, data: bytes, *extra):
    p = bench.start("isotp", "recv", "--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8", "--timeout=10000",
                    *extra)
    # The daemon's link reads from now: give the forwarded request time to
    # open its cursor before scapy sends.
    time.sleep(1.0)
    assert peer.cmd(op="send", data=data.hex()) == {"queued": True}
    out, err = p.communicate(timeout=60)
    return p.returncode, out, err


@pytest.mark.parametrize("padding", [None, "0x55"], ids=["default-padding", "padding-0x55"])
def test_daemon_send_reaches_scapy_over_the_lengths(bench, padding):
    peer = bench.peer()
    extra = [f"--padding={padding}"] if padding else []
    fill = bytes([int(padding, 0) if padding else 0xCC])
    for n in LENGTHS:
        bench.ctl("log-clear", "a")
        data = payload(n, n)
        r = send(bench, data, *extra)
        assert (r.returncode, r.stdout) == (0, f"OK: isotp sent {n} bytes transport=software "
                                               "flow_control_visible=true\n"), (n, r.stderr)
        assert peer.cmd(op="recv", timeout=10) == {"data": data.hex()}, n
        # The daemon always pads: every frame is 8 bytes, the unused tail
        # holds the padding byte.
        ours = [f for f in bench.log() if f.kind == "out" and f.id == 0x7E0]
        cfs = cf_count(n)
        assert len(ours) == 1 + cfs, n
        last_used = (n + 1) if n <= 7 else ((n - 6) - 7 * (cfs - 1) + 1)
        for i, f in enumerate(ours):
            used = last_used if i == len(ours) - 1 else 8
            assert f.dlc == 8 and f.data[used:] == fill * (8 - used), (n, i)


@pytest.mark.parametrize("bs,stmin,gap_us", [(2, 5, 5000), (1, 0, 0), (0, 0xF5, 500), (3, 0xF9, 900)])
def test_daemon_send_keeps_scapys_block_size_and_stmin(bench, bs, stmin, gap_us):
    peer = bench.peer(f"--bs={bs}", f"--stmin={stmin}")
    bench.ctl("log-clear", "a")
    data = payload(200, 3)
    r = send(bench, data)
    assert r.returncode == 0, r.stdout + r.stderr
    assert peer.cmd(op="recv", timeout=10) == {"data": data.hex()}
    seq = [f for f in bench.log() if (f.kind == "event" and f.id == 0x7E0) or (f.kind == "in" and f.id == 0x7E8)]
    assert seq[0].pci == 1 and seq[1].pci == 3
    run, times = 0, []
    for f in seq[2:]:
        if f.pci == 3:
            assert bs and run == bs, "flow control before the block was complete"
            run, times = 0, []
            continue
        assert f.pci == 2
        run += 1
        assert not bs or run <= bs, "more consecutive frames than the block size"
        if times:
            assert f.t - times[-1] >= gap_us, (f.t - times[-1], gap_us)
        times.append(f.t)
    assert sum(1 for f in seq if f.pci == 2) == cf_count(200)


@pytest.mark.parametrize("padding", [False, True], ids=["no-padding", "scapy-padding"])
def test_daemon_recv_takes_scapys_payloads_over_the_lengths(bench, padding):
    peer = bench.peer(*(["--padding"] if padding else []))
    for n in LENGTHS:
        data = payload(n, 2 * n)
        rc, out, err = recv_from_scapy(bench, peer, data)
        assert (rc, out) == (0, f"OK: isotp received {n} bytes: {data.hex().upper()}\n"), (n, err)


def test_our_block_size_8_is_kept_by_scapy(bench):
    peer = bench.peer()
    bench.ctl("log-clear", "a")
    data = payload(4095, 1)
    rc, out, err = recv_from_scapy(bench, peer, data)
    assert (rc, out) == (0, f"OK: isotp received 4095 bytes: {data.hex().upper()}\n"), err
    seq = [f for f in bench.log() if (f.kind == "event" and f.id == 0x7E0) or (f.kind == "in" and f.id == 0x7E8)]
    assert seq[0].pci == 1
    blocks, run = [], 0
    for f in seq[1:]:
        if f.kind == "event":
            assert f.data[:3] == b"\x30\x08\x00"
            if run:
                blocks.append(run)
            run = 0
        else:
            run += 1
    blocks.append(run)
    assert blocks == [8] * 73 + [1]  # 585 consecutive frames
