#!/usr/bin/python3
"""Bus efficiency of `uds request` fetching a 4,093-byte answer from the
simulator's UDS ECU node, bus timing on, the node at 500 kbit/s and at
1 Mbit/s (the standalone command opens its port at its default 500 kbit/s,
so our flow controls take 500 kbit/s frame times in both cases).

Efficiency = the bus-time floor (the simulator's frame times of every frame
of the answer, the tester's flow controls included) divided by the bus time
the answer took (start of the node's first frame to the end of its last
consecutive frame, from the log of a listening port). Our link asks for
BS 8, so each block waits for our flow control.

The peer: scapy's UDS client (ISOTPSoftSocket over python-can's socketcand
client, BS 0) fetching the same answer in the same run. Its flow control
enters through socketcand, which takes no simulated bus time.

Usage: perf/diag/uds_answer_bench.py [build-dir] [runs]
"""
from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.abspath(os.path.join(here, "..", ".."))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(source, "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
sys.path.insert(0, os.path.join(source, "tests", "e2e"))
from sandbox import Sandbox  # noqa: E402

ZMSIM = os.path.join(build, "sim", "zmsim")
ZMCLI = os.path.join(build, "cli", "zmcli")
PEER = os.path.join(source, "tests", "e2e", "isotp_peer.py")
PORT = 29536
LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]
ANSWER = 4093


def frame_us(dlc: int, rate_kbit: int) -> int:
    """The simulator's time for one classic 11-bit frame (sim/model.cpp)."""
    bits = 47 + 8 * LENGTHS[dlc]
    bits += bits // 5
    return bits * 1000 // rate_kbit + 1


def main():
    sb = Sandbox(tempfile.mkdtemp(prefix="zm-uds-bench-"))
    try:
        tmp = sb.dirs["TMPDIR"]
        sock = os.path.join(tmp, "zmsim.sock")
        with open(os.path.join(tmp, "sim.yaml"), "w") as f:
            f.write(f"""timing: true
socketcand: {{port: {PORT}}}
devices:
  - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
  - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: C}}]}}
uds_nodes:
  - {{name: ecu, bus: A, request_id: 0x7E0, response_id: 0x7E8}}
""")
        env = sb.env(ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
        sim = sb.popen([ZMSIM, f"--config={tmp}/sim.yaml", f"--socket={sock}"], env=env)
        assert sim.stdout.readline().startswith("zmsim ready")

        def ctl(*words):
            return subprocess.run([ZMSIM, "ctl", f"--socket={sock}", *words], capture_output=True, text=True,
                                  check=True).stdout

        ctl("uds", "script", "ecu", "22F1", f"size={ANSWER}")
        listener = sb.popen([ZMCLI, "message", "recv", "--channel=10357/0", "--duration=3600", "--format=jsonl"],
                            env=env, stdout=subprocess.DEVNULL)
        while True:
            reqs = [json.loads(x)["data"]["request"] for x in ctl("log", "b", "ctrl").splitlines()]
            if 0xC8 in reqs and 0xC0 in reqs[reqs.index(0xC8):]:
                break
            time.sleep(0.02)

        def bus_figure(rate):
            frames = []
            for line in ctl("log", "b", "in").splitlines():
                e = json.loads(line)
                rec = bytes.fromhex(e["data"]["record"])
                ident = int.from_bytes(rec[8:12], "little") & 0x7FF
                ctrl = int.from_bytes(rec[12:16], "little")
                if ident in (0x7E0, 0x7E8):
                    frames.append((e["t"], ident, ctrl & 0xF, rec[16] >> 4))
            rate_of = {0x7E8: rate, 0x7E0: 500}
            first = next(i for i, f in enumerate(frames) if f[1] == 0x7E8 and f[3] == 1)
            last = max(i for i, f in enumerate(frames) if f[1] == 0x7E8)
            part = frames[first:last + 1]
            start = part[0][0] - frame_us(part[0][2], rate)
            window = part[-1][0] - start
            floor = sum(frame_us(f[2], rate_of[f[1]]) for f in part)
            # our flow control: time from a block's last frame to the next node frame after our FC
            turn = [nxt[0] - frame_us(nxt[2], rate) - prev[0]
                    for prev, fc, nxt in zip(part, part[1:], part[2:]) if fc[1] == 0x7E0 and prev[1] == 0x7E8]
            return floor / window, window, floor, len(part), statistics.median(turn) if turn else 0

        results = {}
        for rate in (500, 1000):
            ctl("uds", "set", "ecu", f"nbitrate={rate}")
            ours, walls = [], []
            for _ in range(runs):
                ctl("log-clear", "b")
                t0 = time.monotonic()
                r = sb.run([ZMCLI, "uds", "request", "22", "F1", "90", "--channel=10356/0", "--request-id=0x7E0",
                            "--response-id=0x7E8", "--format=json"], env=env)
                walls.append(time.monotonic() - t0)
                assert r.returncode == 0 and json.loads(r.stdout)["resp_bytes"] == ANSWER, r.stdout + r.stderr
                ours.append(bus_figure(rate))
            peer = sb.popen([sys.executable, PEER, f"--port={PORT}", "--tx=0x7E0", "--rx=0x7E8", "--padding"],
                            env=env, stdin=subprocess.PIPE)
            assert peer.stdout.readline().strip() == "joined", peer.stderr.read()
            theirs, misses = [], 0
            while len(theirs) < runs and misses < 3 * runs:
                ctl("log-clear", "b")
                peer.stdin.write(json.dumps({"op": "request", "data": "22f190", "timeout": 5}) + "\n")
                peer.stdin.flush()
                got = json.loads(peer.stdout.readline())["data"]
                if got is not None and len(got) == 2 * ANSWER:
                    theirs.append(bus_figure(rate))
                else:
                    misses += 1
            peer.stdin.close()
            try:
                peer.wait(timeout=10)
            except subprocess.TimeoutExpired:
                peer.kill()
            results[rate] = (ours, theirs, walls, misses)
        listener.kill()

        print(f"uds request, {ANSWER}-byte answer from the ECU node, simulator timing on, median of {runs} runs")
        for rate, (ours, theirs, walls, misses) in results.items():
            eff = statistics.median(f[0] for f in ours)
            win = statistics.median(f[1] for f in ours)
            turn = statistics.median(f[4] for f in ours)
            print(f"  node at {rate} kbit/s: ours efficiency {eff:.3f}  bus window {win / 1000:.1f} ms  floor "
                  f"{ours[0][2] / 1000:.1f} ms  frames {ours[0][3]}  our FC turnaround {turn:.0f} us  "
                  f"whole process {statistics.median(walls) * 1000:.0f} ms")
            if theirs:
                teff = statistics.median(f[0] for f in theirs)
                twin = statistics.median(f[1] for f in theirs)
                print(f"  {'':21s}scapy UDS client efficiency {teff:.3f}  bus window {twin / 1000:.1f} ms  "
                      f"ratio scapy window / ours {twin / win:.2f}" + (f"  (incomplete, repeated: {misses})" if misses else ""))
            else:
                print(f"  {'':21s}scapy UDS client completed no transfer ({misses} attempts)")
    finally:
        sb.close()


if __name__ == "__main__":
    main()
