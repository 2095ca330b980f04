#!/usr/bin/python3
"""Daemon `uds request` through the CLI against `zmcli daemon status`.

Run inside a sandbox (the daemon binds its fixed port):
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/diag/daemon_uds_request_bench.py [build-dir] [runs]

Bus timing off; the simulator's ECU node answers 22 F1 8C (its name, a
short DID), so request and answer are one frame each. Each run
is one zmcli process, as a user starts it; the two commands alternate so
both see the same load. Prints p50 and p99 of each and their ratios (the
aim: at most 2x daemon status).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 300
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")

tmp = tempfile.mkdtemp(prefix="zm-uds-daemon-bench-")
sock = os.path.join(tmp, "zmsim.sock")
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write("""timing: false
devices:
  - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
uds_nodes:
  - {name: ecu, bus: A, request_id: 0x7E0, response_id: 0x7E8}
""")
env = dict(os.environ, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")


def zm(*words):
    t = time.perf_counter()
    r = subprocess.run([zmcli, *words], env=env, capture_output=True, text=True, timeout=120)
    took = time.perf_counter() - t
    if r.returncode != 0:
        raise SystemExit(f"zmcli {' '.join(words)}: {r.stdout}{r.stderr}")
    return took, r.stdout


def p99(v):
    v = sorted(v)
    return v[min(len(v) - 1, len(v) * 99 // 100)]


try:
    zm("daemon", "start")
    zm("channel", "open", "--channel=10356/0")
    zm("uds", "config", "set", "--channel=10356/0", "--request-id=0x7E0", "--response-id=0x7E8")
    subprocess.run([zmsim, "ctl", f"--socket={sock}", "logging", "a", "off"], check=True, capture_output=True)
    _, out = zm("uds", "request", "22", "F1", "8C")
    assert out.startswith("TX (3 bytes): 22 F1 8C \nRX (6 bytes): 62 F1 8C "), out  # one frame each way
    cases = {"daemon status": ["daemon", "status"], "uds request": ["uds", "request", "22", "F1", "8C"]}
    times = {k: [] for k in cases}
    for _ in range(10):
        for words in cases.values():
            zm(*words)
    for _ in range(runs):
        for k, words in cases.items():
            times[k].append(zm(*words)[0])
    base50, base99 = statistics.median(times["daemon status"]), p99(times["daemon status"])
    print(f"runs: {runs} each, bus timing off, one zmcli process per command")
    for k, v in times.items():
        m, q = statistics.median(v), p99(v)
        print(f"{k:14s} p50 {m * 1000:7.2f} ms  p99 {q * 1000:7.2f} ms  ratio p50 {m / base50:4.2f}  "
              f"p99 {q / base99:4.2f}")
finally:
    subprocess.run([zmcli, "daemon", "stop"], env=env, capture_output=True, timeout=60)
    sim.terminate()
    sim.wait(timeout=10)
