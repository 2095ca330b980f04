#!/usr/bin/python3
"""`device reset` against the simulator's reboot delay, and whole-process
`txtask add` against `channel enumerate`.

1. device reset: the simulator's reboot delay is set with `zmsim ctl delay`;
   `zmcli device reset --format=json` runs N times per delay. Its own
   elapsed_ms (from the reset request to the device seen back) minus the delay
   is the watch's overhead (one 100 ms poll plus an enumeration at most); the
   whole process's wall time minus the delay is given beside it.
2. hyperfine -N (same run): `zmcli channel enumerate`, `zmcli txtask add` (a
   prepare step removes the task again, so each run adds to the same empty
   table) and `zmcli txtask list`; each as a ratio to enumerate: the cost of
   opening and closing the channel around the table exchange.

Run it in its own namespace so no daemon outside is reached:
    tests/e2e/sandbox.sh -- /usr/bin/python3 perf/bus/table_reset_bench.py build 10
Usage: perf/bus/table_reset_bench.py [build-dir] [resets-per-delay]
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
resets = int(sys.argv[2]) if len(sys.argv) > 2 else 10
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")

tmp = tempfile.mkdtemp(prefix="zm-table-bench-")
sock = os.path.join(tmp, "zmsim.sock")
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write("""socketcand: {port: 0}
devices:
  - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
""")
env = dict(os.environ, TMPDIR=tmp, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")


def ctl(*words):
    return subprocess.run([zmsim, "ctl", f"--socket={sock}", *map(str, words)], capture_output=True, text=True,
                          check=True).stdout


def spread(values):
    return (f"min {min(values):6.1f}  median {statistics.median(values):6.1f}  max {max(values):6.1f}")


try:
    ctl("logging", "a", "off")
    # Delays off the 100 ms poll grid as well as on it: the overhead depends
    # on where the return falls between two polls.
    print(f"device reset, {resets} runs per reboot delay (ms):")
    all_over, all_wall = [], []
    for delay in (300, 350, 1005, 1050, 2010, 2050):
        ctl("delay", "a", delay, 300)
        over, wall = [], []
        for _ in range(resets):
            t0 = time.monotonic()
            r = subprocess.run([zmcli, "device", "reset", "10356", "--format=json"], capture_output=True, text=True,
                               env=env)
            w = (time.monotonic() - t0) * 1e3
            assert r.returncode == 0, r.stdout + r.stderr
            doc = json.loads(r.stdout)
            over.append(doc["elapsed_ms"] - delay)
            wall.append(w - delay)
        print(f"  delay {delay:5d}: elapsed_ms - delay {spread(over)};  wall - delay {spread(wall)}")
        all_over += over
        all_wall += wall
    print(f"  all delays: elapsed_ms - delay {spread(all_over)};  wall - delay {spread(all_wall)}; "
          f"over 150 ms: {sum(1 for v in all_over if v > 150)} of {len(all_over)}")

    export = os.path.join(tmp, "hyperfine.json")
    cmds = [f"{zmcli} channel enumerate",
            f"{zmcli} txtask add --channel=10356/0 --id=0x123 --cycle=100",
            f"{zmcli} txtask list --channel=10356/0"]
    prepare = ["/bin/true", f"{zmcli} txtask remove --channel=10356/0 --taskid=0", "/bin/true"]
    argv = ["hyperfine", "-N", "-w", "3", "-r", "40", "--export-json", export]
    for p in prepare:
        argv += ["--prepare", p]
    subprocess.run(argv + cmds, env=env, check=True, stdout=subprocess.DEVNULL)
    res = json.load(open(export))["results"]
    enum = res[0]["median"]
    print(f"channel enumerate:  median {enum * 1e3:7.2f} ms  (mean {res[0]['mean'] * 1e3:7.2f})")
    for name, r in (("txtask add", res[1]), ("txtask list", res[2])):
        print(f"{name + ':':19s} median {r['median'] * 1e3:7.2f} ms  (mean {r['mean'] * 1e3:7.2f})  "
              f"ratio {r['median'] / enum:6.2f}x enumerate")
    r = subprocess.run([zmcli, "txtask", "list", "--channel=10356/0", "--format=json"], capture_output=True, text=True,
                       env=env)
    print(f"table after the runs: {json.loads(r.stdout)['count']} task(s)")
finally:
    sim.terminate()
    sim.wait()
