#!/usr/bin/python3
"""Bus efficiency of `uds request` fetching a 4,093-byte answer from the
simulator's UDS ECU node, bus timing on, the node at 500 kbit/s and at
1 Mbit/s (the standalone command opens its port at its default 500 kbit/s,
so our flow controls take 500 kbit/s frame times in both cases).

Efficiency = the bus-time floor (the simulator's frame times of every frame
of the answer, the tester's flow controls included) divided by the bus time
the answer took (start of the node's first frame to the end of its last
consecutive frame, from the log of a listening port). Our link asks for
BS 8, so each block waits for our flow control: its turnaround is split into
the host's part (end of the block's last frame to the start of our flow
control on the bus) and the flow control's own bus time.

The peer: scapy's ISOTPSoftSocket over python-can's socketcand client
fetching the same answer in the same run, once with BS 8 (the flow-control
parameters of our link) and once with BS 0. Its frames enter through
socketcand, which puts them on the bus without bus time: its flow controls
cost it nothing on the bus where ours cost a frame each.

Per configuration: the bus window, the request-to-answer time (start of the
request frame to the end of the answer's last frame) and the whole process
(ours: `zmcli uds request` from spawn to exit, answer printed; the peer:
perf/diag/scapy_uds_request.py, a whole scapy script doing the same with
scapy's UDS layer, in the same run).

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
SCAPY_SCRIPT = os.path.join(here, "scapy_uds_request.py")
PORT = 29536
LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]
ANSWER = 4093
RATES = [int(r) for r in os.environ.get("ZM_UDS_BENCH_RATES", "500,1000").split(",")]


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

        # The answer repeats the identifier, so scapy's UDS layer pairs it with its request.
        ctl("uds", "script", "ecu", "22F190", f"size={ANSWER}")
        listener = sb.popen([ZMCLI, "message", "recv", "--channel=10357/0", "--duration=3600", "--format=jsonl"],
                            env=env, stdout=subprocess.DEVNULL)
        while True:
            reqs = [json.loads(x)["data"]["request"] for x in ctl("log", "b", "ctrl").splitlines()]
            if 0xC8 in reqs and 0xC0 in reqs[reqs.index(0xC8):]:
                break
            time.sleep(0.02)

        def frames_of_log():
            frames = []
            for line in ctl("log", "b", "in").splitlines():
                e = json.loads(line)
                rec = bytes.fromhex(e["data"]["record"])
                ident = int.from_bytes(rec[8:12], "little") & 0x7FF
                ctrl = int.from_bytes(rec[12:16], "little")
                if ident in (0x7E0, 0x7E8):
                    frames.append((e["t"], ident, ctrl & 0xF, rec[16] >> 4, rec[16:19]))
            return frames

        def bus_figure(rate, fc_bus_time):
            """fc_bus_time: the tester's flow controls take bus time (ours) or not (socketcand)."""
            frames = frames_of_log()
            fc_us = frame_us(8, 500) if fc_bus_time else 0
            rate_of = {0x7E8: rate, 0x7E0: 500}
            first = next(i for i, f in enumerate(frames) if f[1] == 0x7E8 and f[3] == 1)
            last = max(i for i, f in enumerate(frames) if f[1] == 0x7E8)
            req = max(i for i, f in enumerate(frames[:first]) if f[1] == 0x7E0 and f[4][:2] == b"\x03\x22")
            part = frames[first:last + 1]
            start = part[0][0] - frame_us(part[0][2], rate)
            window = part[-1][0] - start
            floor = sum(frame_us(f[2], rate_of[f[1]]) if f[1] == 0x7E8 else fc_us for f in part)
            req_start = frames[req][0] - (frame_us(frames[req][2], 500) if fc_bus_time else 0)
            # per block: the host's reaction (end of the block's last frame to the start of the flow
            # control) and the whole turnaround (to the start of the node's next frame)
            host, turn = [], []
            for prev, fc, nxt in zip(part, part[1:], part[2:]):
                if fc[1] == 0x7E0 and prev[1] == 0x7E8:
                    host.append(fc[0] - fc_us - prev[0])
                    turn.append(nxt[0] - frame_us(nxt[2], rate) - prev[0])
            med = (lambda v: statistics.median(v) if v else 0)
            return {"eff": floor / window, "window": window, "floor": floor, "frames": len(part),
                    "r2a": part[-1][0] - req_start, "host": med(host), "turn": med(turn), "blocks": len(turn)}

        def scapy_fetch(peer):
            ctl("log-clear", "b")
            peer.stdin.write(json.dumps({"op": "request", "data": "22f190", "timeout": 5}) + "\n")
            peer.stdin.flush()
            got = json.loads(peer.stdout.readline())["data"]
            return got is not None and len(got) == 2 * ANSWER

        results = {}
        scapy_failure = ""
        for rate in RATES:
            ctl("uds", "set", "ecu", f"nbitrate={rate}")
            ours, walls, scapy_walls = [], [], []
            for _ in range(runs):
                ctl("log-clear", "b")
                t0 = time.monotonic()
                r = sb.run([ZMCLI, "uds", "request", "22", "F1", "90", "--channel=10356/0", "--request-id=0x7E0",
                            "--response-id=0x7E8", "--format=json"], env=env)
                walls.append(time.monotonic() - t0)
                assert r.returncode == 0 and json.loads(r.stdout)["resp_bytes"] == ANSWER, r.stdout + r.stderr
                ours.append(bus_figure(rate, True))
                # the peer's whole script, alternated with ours
                t0 = time.monotonic()
                r = sb.run([sys.executable, SCAPY_SCRIPT, str(PORT), "A", "8"], env=env)
                if r.returncode == 0 and len(r.stdout.strip()) == 2 * ANSWER:
                    scapy_walls.append(time.monotonic() - t0)
                else:
                    scapy_failure = (r.stderr.strip().splitlines() or [f"exit {r.returncode}"])[-1]
            peers = {}
            for bs in (8, 0):
                peer = sb.popen([sys.executable, PEER, f"--port={PORT}", "--tx=0x7E0", "--rx=0x7E8", "--padding",
                                 f"--bs={bs}"], env=env, stdin=subprocess.PIPE)
                assert peer.stdout.readline().strip() == "joined", peer.stderr.read()
                theirs, misses = [], 0
                while len(theirs) < runs and misses < 3 * runs:
                    if scapy_fetch(peer):
                        theirs.append(bus_figure(rate, False))
                    else:
                        misses += 1
                peer.stdin.close()
                try:
                    peer.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    peer.kill()
                peers[bs] = (theirs, misses)
            results[rate] = (ours, walls, scapy_walls, peers)
        listener.kill()

        def med(rows, key):
            return statistics.median(r[key] for r in rows)

        print(f"uds request, {ANSWER}-byte answer from the ECU node, simulator timing on, median of {runs} runs")
        for rate, (ours, walls, scapy_walls, peers) in results.items():
            print(f"  node at {rate} kbit/s (floor with our flow controls {ours[0]['floor'] / 1000:.1f} ms, "
                  f"{ours[0]['frames']} frames, {ours[0]['blocks']} flow controls after the first)")
            print(f"    ours  BS 8: efficiency {med(ours, 'eff'):.3f}  bus window {med(ours, 'window') / 1000:.1f} ms  "
                  f"request-to-answer {med(ours, 'r2a') / 1000:.1f} ms  per block: host {med(ours, 'host'):.0f} us + "
                  f"flow control on the bus {frame_us(8, 500)} us = turnaround {med(ours, 'turn'):.0f} us")
            for bs, (theirs, misses) in peers.items():
                if not theirs:
                    print(f"    scapy BS {bs}: no complete transfer ({misses} attempts)")
                    continue
                print(f"    scapy BS {bs} ({len(theirs)}/{runs} transfers): bus window {med(theirs, 'window') / 1000:.1f} ms  request-to-answer "
                      f"{med(theirs, 'r2a') / 1000:.1f} ms  per block: host {med(theirs, 'host'):.0f} us  "
                      f"window ours / scapy {med(ours, 'window') / med(theirs, 'window'):.2f}  request-to-answer "
                      f"ours / scapy {med(ours, 'r2a') / med(theirs, 'r2a'):.2f}"
                      + (f"  (repeated after no answer: {misses})" if misses else ""))
            ow = statistics.median(walls) * 1000
            if scapy_walls:
                sw = statistics.median(scapy_walls) * 1000
                print(f"    whole process: ours {ow:.0f} ms, scapy script (BS 8) {sw:.0f} ms "
                      f"({len(scapy_walls)}/{runs} complete), ours / scapy {ow / sw:.2f}")
            else:
                print(f"    whole process: ours {ow:.0f} ms, scapy script completed no run ({scapy_failure})")
    finally:
        sb.close()


if __name__ == "__main__":
    main()
