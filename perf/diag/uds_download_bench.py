#!/usr/bin/python3
"""Bus efficiency of standalone `uds download`: a 256 KiB binary image into
the simulator's UDS node on a classic bus with bus timing on, the node's
flow control BS 0 STmin 0 and BS 8 STmin 1 ms.

eta = bus-time floor / measured. The floor sums the simulator's time of
every frame of the transfer (requests, answers, flow controls) plus the
STmin gap the node asks for before each consecutive frame that follows
another (frames counted from the node's message log: 8-byte padded classic
frames, flow controls by the node's block size); measured is the bus window
from the start of the first RequestDownload frame to the end of the
RequestTransferExit answer, from the node's time stamps. (A listening
port's frame log of 256 KiB outgrows the control socket's 1 MiB reply.)

Standalone UDS commands open their channel at 500 kbit/s (they take no bit
rate option). For 1 Mbit/s the same command runs with a bench-only preload
(build/perf/diag/libperf_bitrate_shim.so, ZM_BENCH_NBITRATE) that opens the
channel at that nominal rate, and the node is set to it.

Each case runs twice, alternately: on an analyzer that keeps the separation
time itself (product id 0x5021: the sender queues its consecutive frames) and
on one that cannot (0x5011, one channel: the sender paces every frame on the
host, from the previous frame's departure).

Usage: perf/diag/uds_download_bench.py [build-dir] [runs] [rates, e.g. 500,1000]
"""
from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.abspath(os.path.join(here, "..", ".."))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(source, "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
rates = [int(x) for x in (sys.argv[3] if len(sys.argv) > 3 else "500,1000").split(",")]
sys.path.insert(0, os.path.join(source, "tests", "e2e"))
from sandbox import Sandbox  # noqa: E402

ZMSIM = os.path.join(build, "sim", "zmsim")
ZMCLI = os.path.join(build, "cli", "zmcli")
SHIM = os.path.join(build, "perf", "diag", "libperf_bitrate_shim.so")
LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]
IMAGE = 256 * 1024


def frame_us(dlc: int, rate_kbit: int) -> int:
    """The simulator's time for one classic 11-bit frame (sim/model.cpp)."""
    bits = 47 + 8 * LENGTHS[dlc]
    bits += bits // 5
    return bits * 1000 // rate_kbit + 1


def main():
    sb = Sandbox(tempfile.mkdtemp(prefix="zm-uds-download-bench-"))
    try:
        tmp = sb.dirs["TMPDIR"]
        sock = os.path.join(tmp, "zmsim.sock")
        with open(os.path.join(tmp, "sim.yaml"), "w") as f:
            f.write("""timing: true
devices:
  - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
  - {name: h, pid: 0x5011, serial: "10358", uid: 5A4D00000003, firmware: 2.6.0.0, ports: [{bus: A}]}
uds_nodes:
  - {name: ecu, bus: A, request_id: 0x7E0, response_id: 0x7E8, nbitrate: 500}
""")
        env = sb.env(ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
        sim = sb.popen([ZMSIM, f"--config={tmp}/sim.yaml", f"--socket={sock}"], env=env)
        assert sim.stdout.readline().startswith("zmsim ready")

        def ctl(*words):
            r = subprocess.run([ZMSIM, "ctl", f"--socket={sock}", *words], capture_output=True, text=True)
            assert r.returncode == 0, (words, r.stderr[-2000:])
            return r.stdout

        image = os.path.join(tmp, "image.bin")
        with open(image, "wb") as f:
            f.write(bytes((i * 7 + 3) & 0xFF for i in range(IMAGE)))

        def figure(bs, stmin_us, rate):
            """From the node's message log: every message's frames (8-byte
            classic frames, flow controls by the node's BS), the window from
            the first frame of RequestDownload to the end of the exit answer."""
            msgs = [json.loads(x) for x in ctl("uds", "log", "ecu").splitlines()]
            frame = frame_us(8, rate)
            frames = gaps = 0
            for m in msgs:
                n = len(m["data"]) // 2
                if n <= 7:
                    frames += 1
                    continue
                cfs = -(-(n - 6) // 7)
                fcs = 1 + ((cfs - 1) // bs if bs else 0)
                frames += 1 + cfs + fcs
                if m["dir"] == "rx":
                    gaps += cfs - fcs
            first = msgs[0]
            assert first["dir"] == "rx" and first["data"].upper().startswith("34")
            assert msgs[-1]["data"].upper() == "77"
            # The request's three frames end at its log time; the last answer's
            # one frame starts at its own.
            window = msgs[-1]["t"] + frame - (first["t"] - 3 * frame)
            floor = frames * frame + gaps * stmin_us
            return floor / window, window, floor, frames

        print(f"standalone uds download: {IMAGE} bytes, classic CAN, simulator timing on, {runs} run(s) each")
        for rate in rates:
            run_env = dict(env)
            if rate != 500:
                assert os.path.exists(SHIM), f"{SHIM} missing: build the perf_bitrate_shim target"
                run_env.update(LD_PRELOAD=SHIM, ZM_BENCH_NBITRATE=str(rate))
            ctl("uds", "set", "ecu", f"nbitrate={rate}")
            for bs, stmin in ((0, 0), (8, 1)):
                ctl("uds", "set", "ecu", f"bs={bs}", f"stmin={stmin}")
                figs = {"device": [], "host": []}
                for _ in range(runs):
                    for pacing, dev, serial in (("device", "a", "10356"), ("host", "h", "10358")):
                        ctl("uds", "log-clear", "ecu")
                        ctl("uds", "image-clear", "ecu")
                        r = sb.run([ZMCLI, "uds", "download", f"--file={image}", f"--channel={serial}/0",
                                    "--request-id=0x7E0", "--response-id=0x7E8", "--format=json"], env=run_env,
                                   timeout=600)
                        assert r.returncode == 0, r.stdout + r.stderr
                        seg = json.loads(ctl("uds", "image", "ecu").splitlines()[0])
                        assert seg["size"] == IMAGE
                        port = json.loads(ctl("status", dev, "0"))
                        assert port["nbitrate"] == rate, port
                        figs[pacing].append(figure(bs, stmin * 1000, rate))
                for pacing, f in figs.items():
                    eta = statistics.median(x[0] for x in f)
                    print(f"  {rate} kbit/s, node BS {bs} STmin {stmin} ms, {pacing} pacing: eta {eta:.3f}  "
                          f"bus window {statistics.median(x[1] for x in f) / 1000:.1f} ms  "
                          f"floor {f[0][2] / 1000:.1f} ms  frames {f[0][3]}  (runs: "
                          f"{' '.join(f'{x[0]:.3f}' for x in f)})", flush=True)
    finally:
        sb.close()


if __name__ == "__main__":
    main()
