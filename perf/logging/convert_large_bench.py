#!/usr/bin/python3
"""Peak RSS and frames/s of `zmcli convert` on a large input, both ways.

Run inside a sandbox (zmcli looks for a daemon on its fixed port first):
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/logging/convert_large_bench.py [build-dir] [size-MiB]

Writes an ASC file of about SIZE MiB (default 1024) of classic, extended and
FD frames on two channels into $TMPDIR, converts it to BLF and that BLF back
to ASC under /usr/bin/time -v, prints wall time, frames/s and the maximum
resident set size of each run, and deletes the files. The free space of
$TMPDIR is checked first: the three files need about 2.7 times SIZE.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
zmcli = os.path.join(build, "cli", "zmcli")


def write_asc(path, limit):
    """Frames until the file reaches `limit` bytes; returns the frame count."""
    n = 0
    written = 0
    with open(path, "w") as f:
        head = ("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\n"
                "no internal events logged\nBegin Triggerblock Mon Jan 6 09:30:00.000 am 2025\n")
        f.write(head)
        written += len(head)
        # Line bodies repeat every 1024 frames; only the time changes.
        bodies = []
        for i in range(1024):
            ch = 1 + (i & 1)
            if i % 4 == 3:
                data = " ".join(f"{(i + k) & 0xFF:02X}" for k in range(16))
                bodies.append(f" CANFD {ch} Rx {0x400 + (i & 0xFF):x} 1 0 a 16 {data} 0 0 0 0 0 0 0 0\n")
            else:
                n_bytes = 1 + i % 8
                data = " ".join(f"{(i + k) & 0xFF:02X}" for k in range(n_bytes))
                ident = f"{0x18FF0000 + (i & 0xFF):X}x" if i % 4 == 2 else f"{0x100 + (i & 0x3FF):X}"
                bodies.append(f" {ch}  {ident} Rx d {n_bytes} {data}\n")
        while written < limit:
            chunk = "".join(f"{(n + k) / 1000.0:.6f}{bodies[k & 1023]}" for k in range(65536))
            f.write(chunk)
            written += len(chunk)
            n += 65536
        f.write("End TriggerBlock\n")
    return n


def timed(argv):
    """Wall seconds and maximum RSS (KiB) of one process, from /usr/bin/time -v."""
    start = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-v", *argv], capture_output=True, text=True)
    wall = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit(f"{argv} failed ({r.returncode}): {r.stdout}{r.stderr}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    return wall, rss


def main():
    d = tempfile.mkdtemp(prefix="convert-large-")
    try:
        need = int(size_mib * 2.7) << 20
        free = shutil.disk_usage(d).free
        mib = size_mib
        if free < need:
            mib = int(free / 2.7) >> 20
            print(f"only {free >> 20} MiB free in {d}: input cut to {mib} MiB")
        asc = os.path.join(d, "in.asc")
        blf = os.path.join(d, "out.blf")
        back = os.path.join(d, "back.asc")
        n = write_asc(asc, mib << 20)
        print(f"input: {os.path.getsize(asc) >> 20} MiB ASC, {n:,} frames")
        print("| Direction | Output | Wall | frames/s | Peak RSS |")
        print("|---|---|---|---|---|")
        for name, src, dst in (("ASC->BLF", asc, blf), ("BLF->ASC", blf, back)):
            wall, rss = timed([zmcli, "convert", f"--input={src}", f"--output={dst}"])
            print(f"| {name} | {os.path.getsize(dst) >> 20} MiB | {wall:.1f} s | {n / wall:,.0f} | "
                  f"{rss / 1024:.1f} MiB |")
            if name == "ASC->BLF":
                os.remove(asc)
    finally:
        shutil.rmtree(d, ignore_errors=True)


main()
