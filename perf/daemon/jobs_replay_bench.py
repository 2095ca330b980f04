#!/usr/bin/python3
"""The daemon's replay job onto the simulator with bus timing on, against
python-can's can.player on the same file (over the simulator's socketcand
endpoint), received by a python-can socketcand peer on the same bus.

Run inside a sandbox (the daemon takes its fixed port):
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/daemon/jobs_replay_bench.py [build-dir] [seconds] [frames]

1. Speed 1, 500 kbit/s, a 1 kHz file of SECONDS seconds: deviation of each
   inter-frame gap at the receiver from the file's gap (receiver stamps);
   p50/p99/max.
2. High speed, 1000 kbit/s: FRAMES classic 8-byte frames recorded 10 us
   apart (faster than the bus), replayed at --speed=100; achieved frames/s at
   the receiver against the bus-time maximum of the simulator's frame length
   (133 bits with stuffing = 134 us per frame at 1 Mbit/s).
"""
import json
import logging
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import can

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
frames = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")
FRAME_US_1M = 134


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_asc(path, n, period):
    with open(path, "w") as f:
        f.write("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\n"
                "no internal events logged\nBegin Triggerblock Mon Jan 6 09:30:00.000 am 2025\n")
        for i in range(n):
            data = " ".join(f"{(i + k) & 0xFF:02X}" for k in range(8))
            f.write(f"{i * period:.6f} 1  {0x100 + (i & 0x3FF):X} Rx d 8 {data}\n")
        f.write("End TriggerBlock\n")


tmp = tempfile.mkdtemp(prefix="zm-jobs-replay-bench-")
sock = os.path.join(tmp, "zmsim.sock")
port = free_port()
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write(f"""timing: true
socketcand: {{host: 127.0.0.1, port: {port}}}
devices:
  - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
""")
env = dict(os.environ, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")


def ctl(*words):
    return subprocess.run([zmsim, "ctl", f"--socket={sock}", *words], check=True, capture_output=True, text=True,
                          timeout=30).stdout


def cli(*words, check=True):
    r = subprocess.run([zmcli, *words], env=env, capture_output=True, text=True, timeout=600)
    if check and r.returncode != 0:
        raise SystemExit(f"{words}: {r.stdout}{r.stderr}")
    return r.stdout


def receive(rx, n, limit):
    stamps = []
    deadline = time.monotonic() + limit
    while len(stamps) < n and time.monotonic() < deadline:
        m = rx.recv(timeout=1.0)
        if m is not None:
            stamps.append(m.timestamp)
    return stamps


def daemon_replay(path, speed):
    cli("replay", "start", "--channel=0", f"--file={path}", f"--speed={speed}")
    while json.loads(cli("--format=json", "replay", "status"))["host"]["active"]:
        time.sleep(0.1)
    return json.loads(cli("--format=json", "replay", "status"))["host"]


def player(path):
    subprocess.run([sys.executable, "-m", "can.player", "-i", "socketcand", "-c", "A", "--host=127.0.0.1",
                    f"--port={port}", path], env=env, capture_output=True, timeout=600, check=True)


def run_with_receiver(rx, n, limit, fn):
    while rx.recv(timeout=0.2) is not None:
        pass
    out = {}
    th = threading.Thread(target=lambda: out.setdefault("stamps", receive(rx, n, limit)))
    th.start()
    t0 = time.perf_counter()
    result = fn()
    th.join()
    return out["stamps"], result, time.perf_counter() - t0


logging.getLogger("can").setLevel(logging.ERROR)
try:
    cli("daemon", "start")
    cli("channel", "open", "--channel=10356/0", "--nbitrate=500")
    rx = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="A")
    n = int(seconds * 1000)
    khz = os.path.join(tmp, "khz.asc")
    write_asc(khz, n, 0.001)
    print(f"speed 1, bus timing on, 500 kbit/s: 1 kHz file, {n} classic frames; |received gap - recorded gap|")
    print("| Tool | Received | gap error p50 | p99 | max | span error |")
    print("|---|---|---|---|---|---|")
    for name, fn in (("daemon replay job", lambda: daemon_replay(khz, 1)), ("can.player", lambda: player(khz))):
        stamps, _, _ = run_with_receiver(rx, n, seconds + 30, fn)
        gaps = sorted(abs((b - a) - 0.001) for a, b in zip(stamps, stamps[1:]))
        q = statistics.quantiles(gaps, n=100)
        span = (stamps[-1] - stamps[0]) - (len(stamps) - 1) * 0.001
        print(f"| {name} | {len(stamps)} of {n} | {q[49] * 1e3:.3f} ms | {q[98] * 1e3:.3f} ms | "
              f"{gaps[-1] * 1e3:.3f} ms | {span * 1e3:+.3f} ms |")

    cli("channel", "close", "--channel=10356/0")
    cli("channel", "open", "--channel=10356/0", "--nbitrate=1000")
    fast = os.path.join(tmp, "fast.asc")
    write_asc(fast, frames, 0.00001)
    stamps, st, wall = run_with_receiver(rx, frames, 120, lambda: daemon_replay(fast, 100))
    rate = (len(stamps) - 1) / (stamps[-1] - stamps[0])
    bus_max = 1e6 / FRAME_US_1M
    print(f"\nhigh speed (--speed=100), 1000 kbit/s: {frames} classic 8-byte frames recorded 10 us apart")
    print(f"received {len(stamps)} of {frames} (job: sent {st['sent']}, errors {st['errors']}), "
          f"{rate:,.0f} frames/s at the receiver = {rate / bus_max * 100:.1f} % of the bus-time maximum "
          f"{bus_max:,.0f} frames/s")
    rx.shutdown()
finally:
    subprocess.run([zmcli, "daemon", "stop"], env=env, capture_output=True, timeout=60)
    sim.terminate()
    sim.wait()
