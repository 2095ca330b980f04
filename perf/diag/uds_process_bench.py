#!/usr/bin/python3
"""Whole-process figures of the UDS commands, ratios to a peer in the same run.

1. `uds request 22 F1 90 --dry-run` with endpoint options (the service
   database auto-loaded from res/uds.xml) against `zmcli --version`: median
   wall time and peak RSS (getrusage of the child).
2. `uds load` of a database at full capacity (64 services x 32 functions x
   16 requests x 8 arguments): MB/s, and the time for a file twice as large
   (the same tree with every element padded by ignored text) over the time
   for the plain one. Neither file has <description> elements: a search for
   a missing element that ran to the end of the file would make the load
   quadratic.

Usage: perf/diag/uds_process_bench.py [build-dir] [runs]
"""
from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.abspath(os.path.join(here, "..", ".."))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(source, "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
ZMCLI = os.path.join(build, "cli", "zmcli")
ENV = dict(os.environ, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"),
           ZMSIM_SOCKET="/nonexistent/zmsim.sock")


def run(argv):
    """(wall seconds, peak RSS kB) of one child."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    assert p.returncode == 0, (argv, p.stderr.read())
    return wall, usage.ru_maxrss


def figures(argv, n):
    walls, rss = zip(*(run(argv) for _ in range(n)))
    return statistics.median(walls), max(rss)


def database(path, pad):
    arg = "<arg><name>a{}</name><value>0102</value>" + pad + "</arg>"
    req = "<request><name>r{}</name>" + pad + "<args>" + "".join(arg.format(i) for i in range(8)) + "</args></request>"
    fn = "<function><name>f{}</name>" + pad + "<requests>" + "".join(req.format(i) for i in range(16)) + \
         "</requests></function>"
    with open(path, "w") as f:
        f.write("<uds><services>")
        for s in range(64):
            f.write(f'<service id="0x{s:02X}"><name>s{s}</name>{pad}<functions>')
            f.write("".join(fn.format(i) for i in range(32)))
            f.write("</functions></service>")
        f.write("</services></uds>")
    return os.path.getsize(path)


def main():
    version = figures([ZMCLI, "--version"], runs)
    dry = figures([ZMCLI, "uds", "request", "22", "F1", "90", "--channel=10356/0", "--request-id=0x7E0",
                   "--response-id=0x7E8", "--dry-run"], runs)
    print(f"uds request --dry-run (database auto-loaded): {dry[0] * 1000:.2f} ms, peak RSS {dry[1] / 1024:.1f} MB")
    print(f"zmcli --version:                              {version[0] * 1000:.2f} ms, peak RSS {version[1] / 1024:.1f} MB")
    print(f"  time ratio {dry[0] / version[0]:.2f}, RSS difference {(dry[1] - version[1]) / 1024:.1f} MB")

    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "full.xml")
        double = os.path.join(tmp, "double.xml")
        size1 = database(plain, "")
        # padding of ignored text that doubles the file
        size2 = database(double, "<x>" + " " * 40 + "</x>")
        scale = size1 / (size2 - size1) if size2 > size1 else 1
        size2 = database(double, "<x>" + " " * max(1, int(40 * scale)) + "</x>")
        n = max(3, runs // 4)
        t1 = figures([ZMCLI, "uds", "load", f"--file={plain}"], n)
        t2 = figures([ZMCLI, "uds", "load", f"--file={double}"], n)
        print(f"uds load, full capacity ({size1 / 1e6:.1f} MB): {t1[0] * 1000:.1f} ms = {size1 / 1e6 / t1[0]:.0f} MB/s, "
              f"peak RSS {t1[1] / 1024:.1f} MB")
        print(f"uds load, twice the file ({size2 / 1e6:.1f} MB): {t2[0] * 1000:.1f} ms = {size2 / 1e6 / t2[0]:.0f} MB/s; "
              f"time ratio {t2[0] / t1[0]:.2f} for size ratio {size2 / size1:.2f}")


if __name__ == "__main__":
    main()
