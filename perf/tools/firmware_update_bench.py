#!/usr/bin/python3
"""A whole `zmcli device update --file --force` on the simulated analyzer
(loader_delay_ms 300) against its bound: the simulator's delays plus one
polling interval of each wait (250 ms for the boot volume, 500 ms for the
re-enumeration) plus 100 ms, i.e. 1150 ms.

    perf/tools/firmware_update_bench.py [build dir] [runs]
"""
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

# Own network namespace: no daemon outside can take the command.
if os.environ.get("ZM_FW_BENCH_NS") != "1":
    os.environ["ZM_FW_BENCH_NS"] = "1"
    os.execvp("unshare", ["unshare", "-rn", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")
LOADER_DELAY_MS = 300
BOUND_MS = LOADER_DELAY_MS + 250 + 500 + 100


def image(version, nblocks=3584):
    out = bytearray()
    for k in range(nblocks):
        payload = bytearray(((k + i) & 0x7F) | 0x10 for i in range(256))
        if k == 1:
            payload[0:32] = bytes(version) + b"\xff" * 12 + b"\0" * 16
        out += struct.pack("<8I", 0x0A324655, 0x9E5D5157, 0x2000, 0x80020000 + 256 * k, 256, k, nblocks,
                           0x0A4D5048) + payload + bytes(220) + struct.pack("<I", 0x0AB16F30)
    return bytes(out)


tmp = tempfile.mkdtemp(prefix="zm-fw-bench-")
boot = os.path.join(tmp, "boot")
os.makedirs(os.path.join(boot, "by-label"))
sock = os.path.join(tmp, "zmsim.sock")
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write("socketcand: {port: 0}\ndevices:\n  - {name: g3, pid: 0x5021, serial: \"10356\", uid: 5A4D00000001, "
            f"firmware: 3.1.0.0, loader_delay_ms: {LOADER_DELAY_MS}}}\n")
env = dict(os.environ, TMPDIR=tmp, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"),
           ZMSIM_BOOT_DIR=boot, ZMCLI_DISK_LABEL_DIR=os.path.join(boot, "by-label"),
           ZMCLI_MOUNTINFO=os.path.join(boot, "mountinfo"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
try:
    assert sim.stdout.readline().startswith("zmsim ready")
    subprocess.run([zmsim, "ctl", f"--socket={sock}", "logging", "g3", "off"], check=True, capture_output=True)
    walls = []
    for i in range(runs):
        path = os.path.join(tmp, f"fw{i}.uf2")
        with open(path, "wb") as f:
            f.write(image((3, 2, i % 256, 1)))
        t0 = time.perf_counter()
        r = subprocess.run([zmcli, "device", "update", "10356", f"--file={path}", "--force", "--format=json"],
                           capture_output=True, text=True, env=env)
        walls.append((time.perf_counter() - t0) * 1000)
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)["current_version"] == f"3.2.{i % 256}.1"
    med = statistics.median(walls)
    print(f"device update --file --force, 1.75 MiB image, {runs} runs: min {min(walls):.0f} ms, median {med:.0f} ms, "
          f"max {max(walls):.0f} ms; bound {BOUND_MS} ms; median ratio {med / BOUND_MS:.2f} (target <= 1.0)")
finally:
    sim.terminate()
    sim.wait(timeout=10)
    shutil.rmtree(tmp, ignore_errors=True)
