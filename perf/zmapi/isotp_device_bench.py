#!/usr/bin/python3
"""ZM_WriteIsotp and ZM_ReadIsotp of 4095 bytes against the bus-time floor,
with the simulator's bus timing on (classic CAN at 500 kbit/s).

Write: the library on port a/0, scapy's ISOTPSoftSocket as the receiver over
socketcand (BS 0 STmin 0, then BS 8); device segmentation (the simulated
analyzer sends the first frame, waits for the flow control and paces the
consecutive frames itself) against software segmentation (the library waits
for each flow control and queues each block). Peer figure: a second scapy
socket sending the same payload to the same receiver.

The same writes go to ZM_ReadIsotp on b/0 as a fast receiver (its flow
controls come within a USB round trip; scapy's take tens of ms).

Read: ZM_ReadIsotp on a/0 while device b/0 sends with device segmentation,
i.e. a sender pacing at bus speed; the reader's flow control is in the
window.

Figures come from a third analyzer port listening on the bus (its log holds
every frame's end in bus time). Floor = the simulator's frame times summed
over every frame of the transfer, flow controls included; window = start of
the first frame to the end of the last consecutive frame; the figure is
window / floor (1.00 = the bus never idle).

Usage: perf/zmapi/isotp_device_bench.py [build-dir] [runs]
(BENCH_DEBUG=1 prints the simulator's drop log and the receiver's stderr when a write fails.)
"""
from __future__ import annotations

import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.abspath(os.path.join(here, "..", ".."))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(source, "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
sys.path.insert(0, os.path.join(source, "tests", "e2e"))
from sandbox import Sandbox  # noqa: E402

ZMSIM = os.path.join(build, "sim", "zmsim")
LIBZMAPI = os.path.join(build, "zmapi", "libzmapi.so")
DRIVER = os.path.join(source, "tests", "e2e", "isotp_driver.py")
PEER = os.path.join(source, "tests", "e2e", "isotp_peer.py")
PORT = 29538
LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]


def frame_us(dlc: int, rate_kbit: int = 500) -> int:
    """The simulator's time for one classic standard frame (sim/model.cpp)."""
    bits = 47 + 8 * LENGTHS[dlc]
    bits += bits // 5
    return bits * 1000 // rate_kbit + 1


def template(ident: int) -> bytes:
    rec = bytearray(96)
    rec[0] = 2
    struct.pack_into("<HIII", rec, 2, 16, 0, ident, 8)
    return bytes(rec)


def config(*, mode=0, device=True, bs=0) -> bytes:
    # timeout B 5 s: scapy answers late on a loaded machine
    head = struct.pack("<BBHHHHHHBBBBBBBBBBII", 1, mode, 0, 5000, 0, 0, 5000, 0, 0, bs, 0, 0 if device else 1,
                       0, 0, 0, 0, 0, 0, 0, 0)
    return head + template(0x7E0) + template(0x7E8)


class Proc:
    """A helper process driven by JSON lines. Its stderr goes to a file, never a pipe nobody reads: the
    scapy peers log python-can's warnings there, and once such a pipe is full the peer stops for good (no
    more flow controls: every later write times out)."""
    count = 0

    def __init__(self, sb, env, argv, first):
        Proc.count += 1
        self.err = os.path.join(sb.dirs["TMPDIR"], f"proc{Proc.count}.err")
        with open(self.err, "w") as err:
            self.p = sb.popen(argv, env=env, stdin=subprocess.PIPE, stderr=err)
        line = self.p.stdout.readline()
        assert line.strip() == first, line + self.stderr()

    def stderr(self, tail=2000):
        with open(self.err, errors="replace") as f:
            return f.read()[-tail:]

    def cmd(self, **obj):
        self.p.stdin.write(json.dumps(obj) + "\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        assert line, self.stderr()
        return json.loads(line)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def main():
    sb = Sandbox(tempfile.mkdtemp(prefix="zm-isotp-device-bench-"))
    try:
        tmp = sb.dirs["TMPDIR"]
        sock = os.path.join(tmp, "zmsim.sock")
        with open(os.path.join(tmp, "sim.yaml"), "w") as f:
            f.write(f"""timing: true
socketcand: {{port: {PORT}}}
devices:
  - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
  - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: C}}]}}
  - {{name: c, pid: 0x5021, serial: "10358", uid: 5A4D00000003, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: D}}]}}
""")
        env = sb.env(ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
        with open(os.path.join(tmp, "zmsim.err"), "w") as err:
            sim = sb.popen([ZMSIM, f"--config={tmp}/sim.yaml", f"--socket={sock}"], env=env, stderr=err)
        assert sim.stdout.readline().startswith("zmsim ready")

        def ctl(*words):
            return subprocess.run([ZMSIM, "ctl", f"--socket={sock}", *words], capture_output=True, text=True,
                                  check=True).stdout

        lib = Proc(sb, env, [sys.executable, DRIVER, LIBZMAPI], "ready")
        for key, sn in (("a", "10356"), ("b", "10357"), ("c", "10358")):
            assert lib.cmd(op="open", key=key, sn=sn, port=0)["status"] == 0
        payload = bytes((i * 7 + 3) & 0xFF for i in range(4095))

        def bus_figure():
            """(window / floor, window µs, floor µs, frames) from the listener c."""
            frames = []
            for line in ctl("log", "c", "in").splitlines():
                e = json.loads(line)
                rec = bytes.fromhex(e["data"]["record"])
                ident = int.from_bytes(rec[8:12], "little") & 0x7FF
                if ident in (0x7E0, 0x7E8):
                    frames.append((e["t"], ident, int.from_bytes(rec[12:16], "little") & 0xF, rec[16] >> 4))
            first = next(f for f in frames if f[1] == 0x7E0 and f[3] == 1)
            last = [f for f in frames if f[1] == 0x7E0][-1]
            start = first[0] - frame_us(first[2])
            floor = sum(frame_us(f[2]) for f in frames)
            return (last[0] - start) / floor, last[0] - start, floor, len(frames)

        def measure(transfer, check):
            figures, misses = [], 0
            while len(figures) < runs and misses < 3 * runs:
                ctl("log-clear", "c")
                transfer()
                if check():
                    figures.append(bus_figure())
                else:
                    misses += 1
            return figures, misses

        results = {}

        def write_case(name, device, bs):
            receiver = Proc(sb, env, [sys.executable, PEER, f"--port={PORT}", f"--bs={bs}", "--stmin=0"], "joined")
            lib.cmd(op="cfg", key="a", cfg=config(device=device).hex())

            status = {}

            def transfer():
                status["w"] = lib.cmd(op="write", key="a", data=payload.hex(), timeout=30000)["status"]

            def check():
                ok = receiver.cmd(op="recv", timeout=30)["data"] == payload.hex()
                if status["w"] != 0:
                    print(f"  ({name}: write status {status['w']:#x})", file=sys.stderr)
                    if os.environ.get("BENCH_DEBUG"):
                        print(ctl("log", "a", "drop")[-600:], ctl("log", "a", "in")[-400:], file=sys.stderr)
                        print("  receiver's stderr:", receiver.stderr(600), file=sys.stderr)
                return ok and status["w"] == 0

            results[name] = measure(transfer, check)
            receiver.close()

        write_case("write, device segmentation, BS 0", True, 0)
        write_case("write, software segmentation, BS 0", False, 0)
        write_case("write, device segmentation, BS 8", True, 8)
        write_case("write, software segmentation, BS 8", False, 8)

        receiver = Proc(sb, env, [sys.executable, PEER, f"--port={PORT}", "--bs=0", "--stmin=0"], "joined")
        sender = Proc(sb, env, [sys.executable, PEER, f"--port={PORT}", "--tx=0x7E0", "--rx=0x7E8"], "joined")
        results["write, scapy sender, BS 0 (peer)"] = measure(
            lambda: sender.cmd(op="send", data=payload.hex()),
            lambda: receiver.cmd(op="recv", timeout=30)["data"] == payload.hex())
        sender.close()
        receiver.close()

        # The same writes to a fast receiver: ZM_ReadIsotp on b/0 (no scapy on
        # the bus now), whose flow controls come within a USB round trip.
        def lib_write_case(name, device, bs):
            lib.cmd(op="cfg", key="a", cfg=config(device=device).hex())
            lib.cmd(op="cfg", key="b", cfg=config(mode=1, bs=bs).hex())
            got = {}

            def transfer():
                lib.cmd(op="clear", key="b")   # what the bus carried before is no part of this message
                got["r"] = lib.cmd(op="xfer", writer="a", reader="b", data=payload.hex(), timeout=30000)

            results[name] = measure(
                transfer, lambda: got["r"]["write"] == 0 and got["r"]["read"]["data"] == payload.hex())

        lib_write_case("write, device segmentation, BS 0, lib rx", True, 0)
        lib_write_case("write, software segmentation, BS 0, lib rx", False, 0)
        lib_write_case("write, device segmentation, BS 8, lib rx", True, 8)
        lib_write_case("write, software segmentation, BS 8, lib rx", False, 8)

        # Read: b sends with device segmentation, a reads.
        lib.cmd(op="cfg", key="b", cfg=config(device=True).hex())
        lib.cmd(op="cfg", key="a", cfg=config(mode=1).hex())
        got = {}

        def read_transfer():
            lib.cmd(op="clear", key="a")
            got["r"] = lib.cmd(op="xfer", writer="b", reader="a", data=payload.hex(), timeout=30000)

        results["read, device-paced sender, BS 0"] = measure(
            read_transfer, lambda: got["r"]["write"] == 0 and got["r"]["read"]["data"] == payload.hex())

        lib.close()
        print(f"ISO-TP 4095 bytes, classic CAN 500 kbit/s, simulator timing on, median of {runs} runs")
        base = statistics.median(f[0] for f in results["write, device segmentation, BS 0"][0])
        for name, (figs, misses) in results.items():
            ratio = statistics.median(f[0] for f in figs)
            window = statistics.median(f[1] for f in figs)
            print(f"  {name:44s} window/floor {ratio:.3f}  window {window / 1000:.1f} ms  floor "
                  f"{figs[0][2] / 1000:.1f} ms  frames {figs[0][3]}  this / device BS 0 {ratio / base:.2f}"
                  + (f"  (repeated after the receiver missed: {misses})" if misses else ""))
    finally:
        sb.close()


if __name__ == "__main__":
    main()
