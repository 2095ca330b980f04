"""Whole-process `zmcli dbc decode --database=<name>` with 1,000 registered
resources against the same with one, same run, alternating (wall and CPU
time of the child):
    /usr/bin/python3 perf/db/registry_bench.py [runs]"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ZMCLI = Path(os.environ.get("ZM_BUILD_DIR", ROOT / "build")) / "cli" / "zmcli"
DBC = ROOT / "examples" / "body.dbc"


def state(tmp, count):
    d = Path(tmp) / f"state{count}"
    d.mkdir()
    rows = [{"name": f"r{i}", "type": "dbc", "path": f"/data/r{i}.dbc", "source_hash": "a" * 64,
             "loaded_at": 1700000000} for i in range(count - 1)]
    rows.append({"name": "veh", "type": "dbc", "path": str(DBC), "source_hash": "", "loaded_at": 1700000000})
    lines = ",\n".join("    " + json.dumps(r, separators=(",", ":")) for r in rows)
    (d / "databases.json").write_text('{\n  "version": 1,\n  "resources": [\n' + lines + "\n  ]\n}\n")
    return d


def run_once(argv, env):
    """Wall seconds and CPU seconds (user + system) of one child."""
    t = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - t
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{argv} failed with {child.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    argv = [str(ZMCLI), "dbc", "decode", "--database=veh", "--message=0x100", "--data=B0 04 5A 14 01 00 00 00"]
    with tempfile.TemporaryDirectory() as tmp:
        dirs = {1: state(tmp, 1), 1000: state(tmp, 1000)}
        size = (dirs[1000] / "databases.json").stat().st_size
        wall = {1: [], 1000: []}
        cpu = {1: 0.0, 1000: 0.0}
        for i in range(runs):
            for n in (1, 1000) if i % 2 == 0 else (1000, 1):
                env = dict(os.environ, ZMCLI_STATE_DIR=str(dirs[n]))
                w, c = run_once(argv, env)
                wall[n].append(w)
                cpu[n] += c
    # Medians of wall time and means of CPU time: neighbours on a shared
    # machine stretch single runs, not the work done.
    one, many = statistics.median(wall[1]) * 1e3, statistics.median(wall[1000]) * 1e3
    c1, c1000 = cpu[1] / runs * 1e3, cpu[1000] / runs * 1e3
    print(f"dbc decode --database=<name>, {runs} runs each, alternating")
    print(f"  wall (median): 1 resource {one:.2f} ms, 1000 resources {many:.2f} ms, ratio {many / one:.3f}")
    print(f"  CPU (mean):    1 resource {c1:.2f} ms, 1000 resources {c1000:.2f} ms, ratio {c1000 / c1:.3f}")
    print(f"  registry file of 1000 resources: {size} bytes")


main()
