#!/usr/bin/python3
"""ISO-TP bus efficiency of `isotp send`: 4095 bytes on a 500 kbit/s classic
bus with the simulator's bus timing on; standalone, or with --daemon answered
by the daemon (a broker-mode link on the slot it holds open).

The receiver is scapy's ISOTPSoftSocket joined over socketcand (BS 0, STmin
0; then BS 8). Efficiency = the bus-time floor (the simulator's frame times
summed over every frame of the transfer, flow controls included) divided by
the time the transfer took on the bus (start of the first frame to the end
of the last consecutive frame, from the simulator's log of a listening port).
The peer figure: a second scapy socket sending the same payload to the same
receiver. Its frames come in through socketcand, which takes no simulated
bus time, so its figure is its own sending rate against the same floor.

Usage: perf/diag/isotp_efficiency_bench.py [--daemon] [build-dir] [runs]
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
daemon = "--daemon" in sys.argv[1:]
args = [a for a in sys.argv[1:] if a != "--daemon"]
build = os.path.abspath(args[0] if args else os.path.join(source, "build"))
runs = int(args[1]) if len(args) > 1 else 5
sys.path.insert(0, os.path.join(source, "tests", "e2e"))
from sandbox import Sandbox  # noqa: E402

ZMSIM = os.path.join(build, "sim", "zmsim")
ZMCLI = os.path.join(build, "cli", "zmcli")
PEER = os.path.join(source, "tests", "e2e", "isotp_peer.py")
PORT = 29536
LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]


def frame_us(dlc: int, extended: bool, rate_kbit: int = 500) -> int:
    """The simulator's time for one classic frame (sim/model.cpp)."""
    bits = (67 if extended else 47) + 8 * LENGTHS[dlc]
    bits += bits // 5
    return bits * 1000 // rate_kbit + 1


class Peer:
    def __init__(self, sb, env, *args):
        self.p = sb.popen([sys.executable, PEER, f"--port={PORT}", *args], env=env, stdin=subprocess.PIPE)
        assert self.p.stdout.readline().strip() == "joined", self.p.stderr.read()

    def cmd(self, **obj):
        self.p.stdin.write(json.dumps(obj) + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def main():
    sb = Sandbox(tempfile.mkdtemp(prefix="zm-isotp-bench-"))
    try:
        tmp = sb.dirs["TMPDIR"]
        sock = os.path.join(tmp, "zmsim.sock")
        with open(os.path.join(tmp, "sim.yaml"), "w") as f:
            f.write(f"""timing: true
socketcand: {{port: {PORT}}}
devices:
  - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
  - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: C}}]}}
""")
        env = sb.env(ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
        sim = sb.popen([ZMSIM, f"--config={tmp}/sim.yaml", f"--socket={sock}"], env=env)
        assert sim.stdout.readline().startswith("zmsim ready")

        def ctl(*words):
            return subprocess.run([ZMSIM, "ctl", f"--socket={sock}", *words], capture_output=True, text=True,
                                  check=True).stdout

        # Device b listens on the bus so that its log shows every frame with
        # its bus time: a standalone capture, or a port the daemon holds open
        # beside the sending one.
        listener = None
        if daemon:
            for words in (["daemon", "start"], ["channel", "open", "--channel=10356/0"],
                          ["channel", "open", "--channel=10357/0"]):
                r = sb.run([ZMCLI, *words], env=env)
                assert r.returncode == 0, r.stdout + r.stderr
        else:
            listener = sb.popen([ZMCLI, "message", "recv", "--channel=10357/0", "--duration=3600",
                                 "--format=jsonl"], env=env, stdout=subprocess.DEVNULL)
            while True:
                reqs = [json.loads(x)["data"]["request"] for x in ctl("log", "b", "ctrl").splitlines()]
                if 0xC8 in reqs and 0xC0 in reqs[reqs.index(0xC8):]:
                    break
        status = json.loads(ctl("status", "b", "0"))

        payload = bytes((i * 7 + 3) & 0xFF for i in range(4095))

        def bus_figure():
            """(efficiency, window µs, floor µs, frames) of the transfer in b's log."""
            frames = []
            for line in ctl("log", "b", "in").splitlines():
                e = json.loads(line)
                rec = bytes.fromhex(e["data"]["record"])
                ident = int.from_bytes(rec[8:12], "little") & 0x7FF
                ctrl = int.from_bytes(rec[12:16], "little")
                if ident in (0x7E0, 0x7E8):
                    frames.append((e["t"], ident, ctrl & 0xF, rec[16] >> 4))
            first = next(f for f in frames if f[1] == 0x7E0 and f[3] == 1)
            last = [f for f in frames if f[1] == 0x7E0][-1]
            start = first[0] - frame_us(first[2], False)
            floor = sum(frame_us(f[2], False) for f in frames)
            window = last[0] - start
            # Flow-control turnaround: the receiver's answer to the block's
            # last frame, and our next frame after it (its own frame time off).
            answer, react = [], []
            for prev, fc, nxt in zip(frames, frames[1:], frames[2:]):
                if fc[1] == 0x7E8 and prev[1] == 0x7E0 and prev[3] == 2 and nxt[1] == 0x7E0:
                    answer.append(fc[0] - prev[0])
                    react.append(nxt[0] - frame_us(nxt[2], False) - fc[0])
            turn = (statistics.median(answer), statistics.median(react)) if answer else None
            return floor / window, window, floor, len(frames), turn

        peer_misses = {}

        def measure(name, transfer, receiver):
            """runs figures; a transfer the scapy receiver did not complete
            (it falls behind on a loaded machine) is counted and repeated."""
            figures, misses = [], 0
            while len(figures) < runs and misses < 3 * runs:
                ctl("log-clear", "b")
                transfer()
                if receiver.cmd(op="recv", timeout=30)["data"] == payload.hex():
                    figures.append(bus_figure())
                else:
                    misses += 1
            peer_misses[name] = misses
            return figures

        def ours(bs):
            receiver = Peer(sb, env, f"--bs={bs}", "--stmin=0")

            def transfer():
                r = sb.run([ZMCLI, "isotp", "send", "--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8",
                            "--data=" + payload.hex(" ")], env=env)
                sent = r.returncode == 0 and (not daemon or r.stdout.startswith("OK: isotp sent 4095 bytes"))
                assert sent, r.stdout + r.stderr

            figures = measure(f"ours BS {bs}", transfer, receiver)
            receiver.close()
            return figures

        def scapy_sender():
            receiver = Peer(sb, env, "--bs=0", "--stmin=0")
            sender = Peer(sb, env, "--tx=0x7E0", "--rx=0x7E8")
            figures = measure("scapy sender, BS 0", lambda: sender.cmd(op="send", data=payload.hex()), receiver)
            sender.close()
            receiver.close()
            return figures

        results = {"ours BS 0": ours(0), "ours BS 8": ours(8), "scapy sender, BS 0": scapy_sender()}
        if listener is not None:
            listener.kill()
        else:
            sb.run([ZMCLI, "daemon", "stop"], env=env)
        print(f"{'daemon' if daemon else 'standalone'} isotp send: 4095 bytes, classic CAN at {status.get('nbitrate', status)} kbit/s, simulator timing on, "
              f"median of {runs} runs")
        base = statistics.median(f[0] for f in results["ours BS 0"])
        for name, figs in results.items():
            eff = statistics.median(f[0] for f in figs)
            window = statistics.median(f[1] for f in figs)
            print(f"  {name:20s} efficiency {eff:.3f}  bus window {window / 1000:.1f} ms  floor "
                  f"{figs[0][2] / 1000:.1f} ms  frames {figs[0][3]}  ours BS 0 / this {base / eff:.2f}")
            if peer_misses[name]:
                print(f"  {'':20s} transfers the scapy receiver did not complete (repeated): {peer_misses[name]}")
            if figs[0][4]:
                print(f"  {'':20s} flow control turnaround (median µs): receiver answers "
                      f"{figs[0][4][0]:.0f}, sender resumes {figs[0][4][1]:.0f}")
    finally:
        sb.close()


if __name__ == "__main__":
    main()
