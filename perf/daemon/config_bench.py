#!/usr/bin/python3
"""IPC round trips of the daemon's configuration reads.

Run inside a sandbox (the daemon binds its fixed port):
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/daemon/config_bench.py [build-dir] [runs]

Raw structured requests (one connection each, as zmcli sends them) of
`can config get` (slot record only) and `channel status` (one 0xD1 read of
the device), interleaved with `daemon status` (no device request) so all
three see the same load; p50 and p99 of each and their ratios to
`daemon status`. A `can config get` that costs more than `daemon status`
would mean the handler touches the device; `channel status` shows what one
control request through the simulator adds.
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 500
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")
DAEMON_PORT = 4502

tmp = tempfile.mkdtemp(prefix="zm-config-bench-")
sock = os.path.join(tmp, "zmsim.sock")
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write("""timing: false
devices:
  - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
""")
env = dict(os.environ, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")


def zm(*words):
    r = subprocess.run([zmcli, *words], env=env, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"zmcli {' '.join(words)}: {r.stdout}{r.stderr}")
    return r


def ipc(argv):
    req = json.dumps({"protocol": "zmcli-ipc", "version": 1, "request_id": "1-1", "format": "text", "project": "",
                      "argv": argv}, separators=(",", ":")).encode() + b"\n"
    t = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", DAEMON_PORT), timeout=30)
    s.sendall(req)
    s.shutdown(socket.SHUT_WR)
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    return time.perf_counter() - t, out.decode()


def p99(v):
    v = sorted(v)
    return v[min(len(v) - 1, len(v) * 99 // 100)]


try:
    zm("daemon", "start")
    zm("channel", "open", "--channel=10356/0")
    ctl = [zmsim, "ctl", f"--socket={sock}", "logging", "a", "off"]
    subprocess.run(ctl, check=True, capture_output=True)  # the request log is not what is measured
    cases = {
        "daemon status": ["daemon", "status"],
        "can config get": ["can", "config", "get", "--channel=10356/0"],
        "channel status": ["channel", "status", "--channel=10356/0"],
    }
    for argv in cases.values():  # warm up, and check each answers
        _, reply = ipc(argv)
        assert not reply.startswith("ERROR"), reply
    times = {name: [] for name in cases}
    for _ in range(runs):
        for name, argv in cases.items():
            times[name].append(ipc(argv)[0])
    base = statistics.median(times["daemon status"])
    print(f"IPC round trips, {runs} each, interleaved (p50 / p99 in µs, ratio of p50 to daemon status):")
    for name, v in times.items():
        m = statistics.median(v)
        print(f"  {name:15s} p50 {m * 1e6:7.1f}  p99 {p99(v) * 1e6:7.1f}  ratio {m / base:.2f}")
finally:
    subprocess.run([zmcli, "daemon", "stop"], env=env, capture_output=True, timeout=60)
    sim.terminate()
    sim.wait(timeout=10)
