#!/usr/bin/python3
"""`zmcli checksum` of a 1 GiB binary as a whole process: its peak resident
memory and its time against the in-memory figure of the same run (the CRC
alone over the file already held in memory, from perf_tools --in-memory).
zmcli is started by perf_tools --measure, whose own small image bounds the
peak from above.

    perf/tools/checksum_stream_bench.py [build dir] [runs]

The file is written once to $TMPDIR, read once to warm the page cache and
removed at the end.
"""
import os
import sys
import tempfile
import time
from pathlib import Path
import subprocess

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
ZMCLI = BUILD / "cli" / "zmcli"
PERF = BUILD / "perf" / "tools" / "perf_tools"
SIZE = 1 << 30


def run_measured(argv):
    """Wall seconds, peak RSS in KiB and stdout of one child."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"failed: {' '.join(map(str, argv))}: {out.decode()}{err.decode()}")
    return elapsed, usage.ru_maxrss, out.decode()


def main():
    for path in (ZMCLI, PERF):
        if not path.exists():
            sys.exit(f"not built: {path}")
    with tempfile.TemporaryDirectory(prefix="zm-checksum-bench-") as tmp:
        image = Path(tmp) / "image.bin"
        block = os.urandom(1 << 20)
        with open(image, "wb") as f:
            for _ in range(SIZE // len(block)):
                f.write(block)
        with open(image, "rb") as f:
            while f.read(1 << 24):
                pass

        times, peak, crc = [], 0, None
        for _ in range(RUNS):
            # perf_tools launches zmcli and reports its wall time and peak RSS.
            _, _, out = run_measured([PERF, "--measure", ZMCLI, "checksum", f"--file={image}"])
            crc, tag, elapsed, rss = out.split()
            times.append(float(elapsed))
            peak = max(peak, int(rss))
        _, mem_rss, out = run_measured([PERF, "--in-memory", image, str(RUNS)])
        in_memory, mem_crc = out.split()
        in_memory = float(in_memory)

    best = min(times)
    gib = SIZE / (1 << 30)
    print(f"zmcli checksum, 1 GiB binary, best of {RUNS}: {best:.3f} s ({gib / best * 1024:.0f} MiB/s), "
          f"peak RSS {peak / 1024:.1f} MiB")
    print(f"in-memory CRC-32 of the same bytes (file held in memory, {mem_rss / 1024:.0f} MiB resident), "
          f"best of {RUNS}: {in_memory:.3f} s ({gib / in_memory * 1024:.0f} MiB/s)")
    print(f"ratio (zmcli whole process / in-memory CRC): {best / in_memory:.2f}; "
          f"CRC {crc} vs {mem_crc}{'' if crc == mem_crc else ' DIFFERENT'}")


if __name__ == "__main__":
    main()
