#!/usr/bin/python3
"""`zmcli ldf frame show --format=json` on lin22.ldf as a whole process
(start-up, file selection, parse and output) against `zmcli --version`, the
same program doing nothing but start, in the same run, interleaved.

    perf/db/ldf_process_bench.py [path/to/zmcli] [runs]

Prints the median wall time of each and the ratio (target: at most 1.5).
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ZMCLI = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "cli" / "zmcli"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
FIXTURES = Path(os.environ.get("ZM_FIXTURES", ROOT.parent / "shared" / "fixtures"))
LDF = FIXTURES / "ldf" / "lin22.ldf"

OURS = [str(ZMCLI), "ldf", "frame", "show", "LSM_Frm1", f"--ldf={LDF}", "--format=json"]
PEER = [str(ZMCLI), "--version"]


def once(argv):
    start = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"failed: {' '.join(argv)}: {r.stdout}{r.stderr}")
    return elapsed


def main():
    if not ZMCLI.exists():
        sys.exit(f"zmcli not found at {ZMCLI}")
    if not LDF.exists():
        sys.exit(f"fixture not found at {LDF}")
    once(OURS), once(PEER)  # warm the page cache
    ours, peer = [], []
    for _ in range(RUNS):
        ours.append(once(OURS))
        peer.append(once(PEER))
    o, p = statistics.median(ours), statistics.median(peer)
    print(f"zmcli ldf frame show --format=json, {LDF.name}, median of {RUNS}: {o * 1e3:.2f} ms")
    print(f"zmcli --version, same run, interleaved:             {p * 1e3:.2f} ms")
    print(f"ratio (ldf frame show / --version): {o / p:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
