#!/usr/bin/python3
"""`zmcli replay start` against python-can's `python3 -m can.player` on the same
ASC file, onto the simulator (python-can over its socketcand endpoint).

Run inside a sandbox (zmcli looks for a daemon on its fixed port first):
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/logging/replay_logging_bench.py [build-dir] [frames] [seconds]

1. Back to back (bus timing off, --ignore-timestamp / --ignore-timestamps):
   frames/s of the whole process, and every frame must reach the receiving
   port b/0 (held open by a `zmcli message recv`; its rx_frames counter in
   `zmsim ctl status`).
2. Timing on (1 kHz file of SECONDS seconds, 500 kbit/s bus): deviation of
   each frame's arrival from its schedule, relative to the first frame;
   p50/p99/max, measured twice in the same run: at the socketcand receiver
   (its host stamps: the bus plus the simulator's socketcand delivery and
   python-can) and at the simulated port b/0 (the receiving device's own
   stamps read through the library by `zmcli message recv`: the bus alone).
"""
import logging
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import json

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_asc(path, n, period):
    """Classic standard frames on channel 1, one every `period` seconds."""
    with open(path, "w") as f:
        f.write("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\n"
                "no internal events logged\nBegin Triggerblock Mon Jan 6 09:30:00.000 am 2025\n")
        for i in range(n):
            n_bytes = 1 + i % 8
            data = " ".join(f"{(i + k) & 0xFF:02X}" for k in range(n_bytes))
            f.write(f"{i * period:.6f} 1  {0x100 + (i & 0x3FF):X} Rx d {n_bytes} {data}\n")
        f.write("End TriggerBlock\n")


tmp = tempfile.mkdtemp(prefix="zm-replay-bench-")
sock = os.path.join(tmp, "zmsim.sock")
port = free_port()
# a/0 plays, b/0 receives (its counter), both on bus A: the family-5 CAN FD
# device, whose library pacing sends 256-byte bulk blocks. c/0 -> d/0 on bus C
# is the same run on a 4-channel firmware-3.1 device (512-byte blocks), for
# comparison; e/0 -> f/0 on bus D the same on a high-speed device (12,000-byte
# blocks); can.player plays onto bus A.
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write(f"""timing: false
socketcand: {{host: 127.0.0.1, port: {port}}}
devices:
  - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
  - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
  - {{name: c, pid: 0x0042, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0, ports: [{{bus: C, cap: 0x0006}}]}}
  - {{name: d, pid: 0x0042, serial: "10359", uid: 5A4D00000004, firmware: 3.1.0.0, ports: [{{bus: C, cap: 0x0006}}]}}
  - {{name: e, pid: 0x5023, serial: "10360", uid: 5A4D00000005, firmware: 2.6.0.0, ports: [{{bus: D}}, {{bus: B}}]}}
  - {{name: f, pid: 0x5023, serial: "10361", uid: 5A4D00000006, firmware: 2.6.0.0, ports: [{{bus: D}}, {{bus: B}}]}}
""")
env = dict(os.environ, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")


def ctl(*words):
    return subprocess.run([zmsim, "ctl", f"--socket={sock}", *words], check=True, capture_output=True, text=True,
                          timeout=30).stdout


def counters(dev):
    s = json.loads(ctl("status", dev, "0"))
    return s["rx_frames"], s["tx_frames"]


def run(argv):
    t = time.perf_counter()
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=1800)
    wall = time.perf_counter() - t
    if r.returncode != 0:
        raise SystemExit(f"{argv} failed ({r.returncode}): {r.stdout}{r.stderr}")
    return wall


OURS = [zmcli, "replay", "start", "--channel=10356/0"]
PEER = [sys.executable, "-m", "can.player", "-i", "socketcand", "-c", "A", "--host=127.0.0.1", f"--port={port}"]


def back_to_back():
    asc = os.path.join(tmp, "b2b.asc")
    write_asc(asc, frames, 0.001)
    for dev in ("a", "b", "c", "d", "e", "f"):
        ctl("logging", dev, "off")
    print(f"back to back: {frames} classic frames, bus timing off")
    print("| Tool | Device | Wall | frames/s | Arrived | Ratio |")
    print("|---|---|---|---|---|---|")
    # receiving nodes hold b/0 and d/0 open so the simulator counts what reaches them
    recvs = [subprocess.Popen([zmcli, "message", "recv", f"--channel={sn}/0", "--duration=3600", "--format=jsonl"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
             for sn in ("10357", "10359", "10361")]
    time.sleep(1.5)
    rows = []
    ours = [f"--file={asc}", "--ignore-timestamp"]
    for name, device, receiver, argv in (
            ("zmcli replay start --ignore-timestamp", "0x5021 fw 2.6 (256-byte blocks)", "b", OURS + ours),
            ("zmcli replay start --ignore-timestamp", "0x0042 fw 3.1 (512-byte blocks)", "d",
             [zmcli, "replay", "start", "--channel=10358/0"] + ours),
            ("zmcli replay start --ignore-timestamp", "0x5023 fw 2.6 high-speed (12,000-byte blocks)", "f",
             [zmcli, "replay", "start", "--channel=10360/0"] + ours),
            ("can.player --ignore-timestamps", "socketcand, bus A", "b", PEER + ["--ignore-timestamps", asc])):
        before = counters(receiver)[0]
        wall = run(argv)
        time.sleep(0.5)  # the simulator delivers what is still queued
        arrived = counters(receiver)[0] - before
        rows.append((name, device, wall, arrived))
    for recv in recvs:
        recv.send_signal(2)
        recv.wait(timeout=30)
    ours = rows[0][2]
    for name, device, wall, arrived in rows:
        print(f"| {name} | {device} | {wall:.2f} s | {frames / wall:,.0f} | {arrived:,} of {frames:,} | "
              f"{wall / ours:.1f} |")
    print("(ratio = that tool's wall time / zmcli's)")


def timed():
    import can
    n = int(seconds * 1000)
    asc = os.path.join(tmp, "khz.asc")
    write_asc(asc, n, 0.001)
    ctl("timing", "on")
    rx = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="A")
    print(f"\ntiming on: 1 kHz file, {n} classic frames ({seconds:g} s), 500 kbit/s; deviation of each arrival "
          "from the first frame's arrival + recorded offset (socketcand receiver's host stamps; b/0's device stamps)")
    print("| Tool | Measured at | Received | p50 | p99 | max | end drift |")
    print("|---|---|---|---|---|---|---|")

    def row(name, where, stamps):
        if len(stamps) < 2:
            print(f"| {name} | {where} | {len(stamps)} | - | - | - | - |")
            return
        dev = sorted(abs((t - stamps[0]) - i * 0.001) for i, t in enumerate(stamps))
        drift = (stamps[-1] - stamps[0]) - (len(stamps) - 1) * 0.001
        q = statistics.quantiles(dev, n=100)
        print(f"| {name} | {where} | {len(stamps)} of {n} | {q[49] * 1e3:.3f} ms | {q[98] * 1e3:.3f} ms | "
              f"{dev[-1] * 1e3:.3f} ms | {drift * 1e3:+.3f} ms |")

    try:
        for name, argv in (("zmcli replay start", OURS + [f"--file={asc}"]), ("can.player", PEER + [asc])):
            while rx.recv(timeout=0.2) is not None:
                pass
            stamps = []

            def reader():
                deadline = time.monotonic() + seconds + 30
                while len(stamps) < n and time.monotonic() < deadline:
                    m = rx.recv(timeout=0.5)
                    if m is not None:
                        stamps.append(m.timestamp)

            node = subprocess.Popen([zmcli, "message", "recv", "--channel=10357/0", "--duration=3600",
                                     "--format=jsonl", "--verbose"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=env)
            while True:
                line = node.stderr.readline()
                if not line:
                    raise SystemExit("message recv did not start: " + node.stderr.read())
                if line.startswith("Receiving on"):
                    break
            lines = []  # read as they come: a full pipe would hold the receiver up
            pump = threading.Thread(target=lambda: lines.extend(node.stdout))
            pump.start()
            th = threading.Thread(target=reader)
            th.start()
            run(argv)
            th.join()
            time.sleep(0.5)
            node.send_signal(2)
            node.wait(timeout=60)
            pump.join()
            node.stderr.close()
            device = [json.loads(x).get("timestamp") for x in lines if x.startswith("{")]
            row(name, "socketcand peer", stamps)
            row(name, "port b/0 (device stamps)", [t for t in device if t is not None])
    finally:
        rx.shutdown()
        ctl("timing", "off")


logging.getLogger("can").setLevel(logging.ERROR)
try:
    back_to_back()
    if seconds > 0:
        timed()
finally:
    sim.terminate()
    sim.wait()
