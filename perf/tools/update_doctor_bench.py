#!/usr/bin/python3
"""doctor and update --check against their peers, same run, interleaved:

- `zmcli doctor --format=json` vs `zmcli channel enumerate --format=json`
  with two simulated devices (target ratio <= 1.5);
- `zmcli update --check --format=json` against a loopback release server vs
  the check helper run alone with the same arguments (target <= 1.2).

    perf/tools/update_doctor_bench.py [build dir] [runs]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

# Own network namespace (loopback server on a fixed port, no outside daemon).
if os.environ.get("ZM_UPD_BENCH_NS") != "1":
    os.environ["ZM_UPD_BENCH_NS"] = "1"
    os.execvp("unshare", ["unshare", "-rn", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")
helper = os.path.join(build, "share", "zmcli", "packaging", "check-update")
PORT = 8125

tmp = tempfile.mkdtemp(prefix="zm-upd-bench-")
sock = os.path.join(tmp, "zmsim.sock")
www = os.path.join(tmp, "www")
os.makedirs(www)
with open(os.path.join(www, "latest.json"), "w") as f:
    json.dump({"version": "1.3.0", "release_notes": "Bench."}, f)
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write("socketcand: {port: 0}\ndevices:\n"
            "  - {name: a, pid: 0x5021, serial: \"20001\", uid: 5A4D00000011, firmware: 2.6.0.0}\n"
            "  - {name: b, pid: 0x5021, serial: \"20002\", uid: 5A4D00000012, firmware: 2.6.0.0}\n")
env = dict(os.environ, TMPDIR=tmp, HOME=tmp, ZMCLI_STATE_DIR=tmp, ZMCLI_CONFIG_HOME=tmp, ZMSIM_SOCKET=sock,
           LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"), ZMCLI_RELEASE_URL=f"http://127.0.0.1:{PORT}")
for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ZMCLI_HOME"):
    env.pop(var, None)
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
server = subprocess.Popen(["/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", str(PORT),
                           "--directory", www], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)


def timed(argv):
    t0 = time.perf_counter()
    r = subprocess.run(argv, env=env, capture_output=True, text=True)
    dt = (time.perf_counter() - t0) * 1000
    assert r.returncode == 0, (argv, r.stdout, r.stderr)
    return dt


def compare(name, ours, peer, target):
    a, b = [], []
    for _ in range(3):   # warm caches
        timed(ours())
        timed(peer())
    for _ in range(runs):
        a.append(timed(ours()))
        b.append(timed(peer()))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{name}: median {ma:.1f} ms vs {mb:.1f} ms, ratio {ma / mb:.2f} (target <= {target})")


try:
    assert sim.stdout.readline().startswith("zmsim ready")
    assert "Serving HTTP" in server.stdout.readline()
    subprocess.run([zmsim, "ctl", f"--socket={sock}", "logging", "a", "off"], check=True, capture_output=True)
    subprocess.run([zmsim, "ctl", f"--socket={sock}", "logging", "b", "off"], check=True, capture_output=True)
    compare("doctor vs channel enumerate (2 devices)", lambda: [zmcli, "doctor", "--format=json"],
            lambda: [zmcli, "channel", "enumerate", "--format=json"], 1.5)
    result = os.path.join(tmp, "result.json")

    def helper_alone():
        open(result, "w").close()
        return [helper, "--current-version", "1.2.1", "--result-path", result]

    compare("update --check vs check helper alone", lambda: [zmcli, "update", "--check", "--format=json"],
            helper_alone, 1.2)
finally:
    server.terminate()
    sim.terminate()
    server.wait(timeout=10)
    sim.wait(timeout=10)
