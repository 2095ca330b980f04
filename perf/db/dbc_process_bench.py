#!/usr/bin/python3
"""`zmcli dbc decode` as a whole process on the largest DBC fixture (start-up
and parse included), against a one-line Python program that loads the same
file with canmatrix and decodes the same frame.

    perf/db/dbc_process_bench.py [path/to/zmcli] [runs]

Prints the median wall time of each and the ratio.
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ZMCLI = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "cli" / "zmcli"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 15
FIXTURES = Path(os.environ.get("ZM_FIXTURES", ROOT.parent / "shared" / "fixtures"))
DBC = FIXTURES / "dbc" / "FORD_CADS_64.dbc"
MESSAGE = "MRR_Detection_004"
DATA = bytes(range(1, 65))

OURS = [str(ZMCLI), "dbc", "decode", f"--dbc={DBC}", f"--message={MESSAGE}", f"--data={DATA.hex(' ')}",
        "--format=json"]
PEER = ["/usr/bin/python3", "-c",
        "import sys,canmatrix.formats as f; print(f.loadp_flat(sys.argv[1]).frame_by_name(sys.argv[2])"
        ".decode(bytes.fromhex(sys.argv[3])))", str(DBC), MESSAGE, DATA.hex()]


def median_seconds(argv):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        r = subprocess.run(argv, capture_output=True, text=True)
        times.append(time.perf_counter() - start)
        if r.returncode != 0:
            sys.exit(f"failed: {' '.join(argv[:3])}: {r.stdout}{r.stderr}")
    return statistics.median(times)


def main():
    if not ZMCLI.exists():
        sys.exit(f"zmcli not found at {ZMCLI}")
    ours = median_seconds(OURS)
    peer = median_seconds(PEER)
    size_kb = DBC.stat().st_size / 1024
    print(f"zmcli dbc decode, {DBC.name} ({size_kb:.0f} KB), median of {RUNS}: {ours * 1e3:.1f} ms")
    print(f"python3 + canmatrix load and decode, same file and frame:     {peer * 1e3:.1f} ms")
    print(f"ratio (canmatrix / zmcli): {peer / ours:.1f}x")


if __name__ == "__main__":
    main()
