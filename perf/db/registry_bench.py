"""Whole-process `zmcli dbc decode --database=<name>` with 1,000 registered
resources against the same with one, same run, alternating:
    /usr/bin/python3 perf/db/registry_bench.py [runs]"""
import json
import os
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


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    argv = [str(ZMCLI), "dbc", "decode", "--database=veh", "--message=0x100", "--data=B0 04 5A 14 01 00 00 00"]
    with tempfile.TemporaryDirectory() as tmp:
        dirs = {1: state(tmp, 1), 1000: state(tmp, 1000)}
        spent = {1: 0.0, 1000: 0.0}
        for i in range(runs):
            for n in (1, 1000) if i % 2 == 0 else (1000, 1):
                env = dict(os.environ, ZMCLI_STATE_DIR=str(dirs[n]))
                t = time.perf_counter()
                subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
                spent[n] += time.perf_counter() - t
    one, many = spent[1] / runs * 1e3, spent[1000] / runs * 1e3
    print(f"dbc decode --database=<name>: 1 resource {one:.2f} ms, 1000 resources {many:.2f} ms, ratio {many / one:.3f}")


main()
