#!/usr/bin/python3
"""`zmcli convert` against python-can's `python3 -m can.logconvert` on the same
files, ASC->BLF and BLF->ASC, frames/s and peak RSS of each process.

Run inside a sandbox (zmcli looks for a daemon on its fixed port first):
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/logging/convert_bench.py [build-dir] [frames]

The input is an ASC file of classic, extended and FD frames on two channels,
1 kHz apart; the BLF input is zmcli's conversion of it, so both tools read
the same BLF (convert_compressed_bench.py measures python-can's compressed
BLF).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
zmcli = os.path.join(build, "cli", "zmcli")


def write_asc(path, n):
    with open(path, "w") as f:
        f.write("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\n"
                "no internal events logged\nBegin Triggerblock Mon Jan 6 09:30:00.000 am 2025\n")
        for i in range(n):
            t = i / 1000.0
            ch = 1 + (i & 1)
            kind = i % 4
            if kind == 3:
                data = " ".join(f"{(i + k) & 0xFF:02X}" for k in range(16))
                f.write(f"{t:.6f} CANFD {ch} Rx {0x400 + (i & 0xFF):x} 1 0 a 16 {data} 0 0 0 0 0 0 0 0\n")
            else:
                n_bytes = 1 + i % 8
                data = " ".join(f"{(i + k) & 0xFF:02X}" for k in range(n_bytes))
                ident = f"{0x18FF0000 + (i & 0xFF):X}x" if kind == 2 else f"{0x100 + (i & 0x3FF):X}"
                f.write(f"{t:.6f} {ch}  {ident} Rx d {n_bytes} {data}\n")
        f.write("End TriggerBlock\n")


def run(argv):
    """Wall seconds and peak RSS (KiB) of one whole process."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    err = p.stderr.read().decode()
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise SystemExit(f"{argv} failed ({p.returncode}): {err}")
    return wall, usage.ru_maxrss


def main():
    d = tempfile.mkdtemp(prefix="convert-bench-")
    asc = os.path.join(d, "in.asc")
    write_asc(asc, frames)
    blf = os.path.join(d, "in.blf")
    run([zmcli, "convert", f"--input={asc}", f"--output={blf}"])
    print(f"input: {frames} frames, ASC {os.path.getsize(asc) >> 10} KiB, BLF {os.path.getsize(blf) >> 10} KiB")
    print("| Direction | zmcli | rss | can.logconvert | rss | ratio |")
    print("|---|---|---|---|---|---|")
    for name, src, ext in (("ASC->BLF", asc, "blf"), ("BLF->ASC", blf, "asc")):
        ours = run([zmcli, "convert", f"--input={src}", f"--output={os.path.join(d, 'ours.' + ext)}"])
        peer = run([sys.executable, "-m", "can.logconvert", src, os.path.join(d, "peer." + ext)])
        print(f"| {name} | {frames / ours[0]:,.0f} frames/s | {ours[1] // 1024} MiB | {frames / peer[0]:,.0f} frames/s "
              f"| {peer[1] // 1024} MiB | {peer[0] / ours[0]:.1f} |")
    shutil.rmtree(d)


if __name__ == "__main__":
    main()
