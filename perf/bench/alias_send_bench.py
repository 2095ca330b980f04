#!/usr/bin/python3
"""Whole-process `zmcli message send --channel=<alias>` against
`--channel=<SN>/<port>` to the simulator, interleaved, same run.

Run inside a sandbox:
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/bench/alias_send_bench.py [build-dir] [runs]

The alias form reads the project's two bench files before the library
starts; the ratio shows what that costs a whole command.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")

tmp = tempfile.mkdtemp(prefix="zm-alias-bench-")
sock = os.path.join(tmp, "zmsim.sock")
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write("""timing: false
devices:
  - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
  - {name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
""")
proj = os.path.join(tmp, "project")
os.makedirs(os.path.join(proj, ".zmcli"))
with open(os.path.join(proj, ".zmcli", "target.json"), "w") as f:
    json.dump({"networks": {"body": {"bus": "can", "nbitrate_kbps": 500}}}, f)
with open(os.path.join(proj, ".zmcli", "bench.local.json"), "w") as f:
    json.dump({"connections": {"body": {"channel": "10356/0"}}}, f)
env = dict(os.environ, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")
# The other device on bus A acknowledges the frames.
rx = subprocess.Popen([zmcli, "message", "recv", "--verbose", "--channel=10357/0", "--duration=3600"], env=env,
                      cwd=proj, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
while True:
    line = rx.stderr.readline()
    if not line:
        raise SystemExit("receiver ended before it was ready")
    if line.startswith("Receiving on"):
        break


def once(selector):
    t = time.perf_counter()
    r = subprocess.run([zmcli, "message", "send", f"--channel={selector}", "--id=0x123", "--data=11 22"], env=env,
                       cwd=proj, capture_output=True, text=True)
    dt = time.perf_counter() - t
    if r.returncode != 0:
        raise SystemExit(f"send {selector}: {r.stdout}{r.stderr}")
    return dt


try:
    for sel in ("body", "10356/0"):
        for _ in range(10):
            once(sel)
    alias, plain = [], []
    for _ in range(runs):
        alias.append(once("body"))
        plain.append(once("10356/0"))
finally:
    rx.kill()
    sim.kill()
ma, mp = statistics.median(alias), statistics.median(plain)
print(f"{runs} interleaved runs each")
print(f"--channel=body    median {ma * 1000:.2f} ms")
print(f"--channel=10356/0 median {mp * 1000:.2f} ms")
print(f"ratio alias/plain: {ma / mp:.3f}")
