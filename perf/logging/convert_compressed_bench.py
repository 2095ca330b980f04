#!/usr/bin/python3
"""`zmcli convert` of python-can's zlib-compressed BLF against the same log
stored uncompressed, and against `python3 -m can.logconvert` on the
compressed file; BLF->ASC, frames/s and peak RSS of each whole process.

Run inside a sandbox (zmcli looks for a daemon on its fixed port first):
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/logging/convert_compressed_bench.py [build-dir] [frames] [runs]

The ASC input is convert_bench.py's frame mix (1,000,000 frames are about
52 MiB). python-can writes it to BLF twice with the same writer: at its
default (zlib containers of 128 KiB) and with compression level 0 (stored
containers). Each conversion runs `runs` times (default 3); the median wall
time counts.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from convert_bench import run, write_asc  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
zmcli = os.path.join(build, "cli", "zmcli")

PC_WRITE = """
import sys, can
reader = can.ASCReader(sys.argv[1])
writer = can.BLFWriter(sys.argv[2], compression_level=int(sys.argv[3]))
for m in reader:
    writer.on_message_received(m)
writer.stop()
"""


def median_run(argv):
    results = [run(argv) for _ in range(runs)]
    return statistics.median(r[0] for r in results), max(r[1] for r in results)


def main():
    d = tempfile.mkdtemp(prefix="convert-zlib-bench-")
    try:
        asc = os.path.join(d, "in.asc")
        write_asc(asc, frames)
        packed = os.path.join(d, "pc.blf")
        stored = os.path.join(d, "pc-stored.blf")
        subprocess.run([sys.executable, "-c", PC_WRITE, asc, packed, "-1"], check=True)
        subprocess.run([sys.executable, "-c", PC_WRITE, asc, stored, "0"], check=True)
        print(f"input: {frames:,} frames; ASC {os.path.getsize(asc) >> 20} MiB, python-can BLF zlib "
              f"{os.path.getsize(packed) >> 20} MiB, stored {os.path.getsize(stored) >> 20} MiB; median of {runs}")
        out = os.path.join(d, "out.asc")
        z_wall, z_rss = median_run([zmcli, "convert", f"--input={packed}", f"--output={out}"])
        s_wall, s_rss = median_run([zmcli, "convert", f"--input={stored}", f"--output={out}"])
        p_wall, p_rss = median_run([sys.executable, "-m", "can.logconvert", packed, os.path.join(d, "peer.asc")])
        print("| BLF->ASC | Wall | frames/s | Peak RSS |")
        print("|---|---|---|---|")
        for name, wall, rss in (("zmcli, zlib containers", z_wall, z_rss), ("zmcli, stored containers", s_wall, s_rss),
                                ("can.logconvert, zlib containers", p_wall, p_rss)):
            print(f"| {name} | {wall:.2f} s | {frames / wall:,.0f} | {rss / 1024:.1f} MiB |")
        print(f"zlib / stored (zmcli) wall ratio: {z_wall / s_wall:.2f}")
        print(f"can.logconvert / zmcli on the zlib file: {p_wall / z_wall:.1f}")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
