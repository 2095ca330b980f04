#!/usr/bin/python3
"""Host logging of four buses: standalone `zmcli logging start` against
python-can 4.1's `can.logger -i zmapi` (one process per channel, the
interface of python/), on the same simulated traffic, one after the other
in one sandbox (the ports are claimed by one process at a time).

Each bus carries one traffic generator (classic 8-byte frames, its own
acknowledging node); each run records ASC while the generators run for
--seconds, and counts the frame lines of the files against the frames the
simulator delivered to the recording ports (their receive counters).

  1. full load: the simulator's bus timing on, generators asking more than
     a 500 kbit/s bus carries, --full seconds;
  2. a ladder of rates with timing off (frames/s per bus): the frames kept.

Usage: perf/python/logging_bench.py [--build DIR] [--full S] [--seconds S] [--rates 5000,20000,...]
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

ap = argparse.ArgumentParser()
ap.add_argument("--build", default=str(ROOT / "build"))
ap.add_argument("--full", type=float, default=60.0)
ap.add_argument("--seconds", type=float, default=10.0)
ap.add_argument("--rates", default="5000,20000,50000,100000")
args = ap.parse_args()
os.environ["ZM_BUILD_DIR"] = os.path.abspath(args.build)

from sandbox import Sandbox  # noqa: E402
from simbench import SimBench  # noqa: E402
from conftest import build_path  # noqa: E402

# One channel per device: python-can's logger takes one channel per process,
# and a device is claimed by one process at a time.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 3.1.0.0, ports: [{bus: A}, {bus: X}]}
      - {name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0, ports: [{bus: B}, {bus: X}]}
      - {name: c, pid: 0x5021, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0, ports: [{bus: C}, {bus: X}]}
      - {name: d, pid: 0x5021, serial: "10359", uid: 5A4D00000004, firmware: 3.1.0.0, ports: [{bus: D}, {bus: X}]}
    """)
CHANNELS = ["10356/0", "10357/0", "10358/0", "10359/0"]
DEVICES = ["a", "b", "c", "d"]
BUSES = ["A", "B", "C", "D"]


def frame_lines(path: Path) -> int:
    n = 0
    with open(path, errors="replace") as f:
        for line in f:
            if " Rx " in line or " Rx\t" in line:
                n += 1
    return n


def main() -> None:
    lib = build_path("zmapi", "libzmapi.so.1")
    zmcli = build_path("cli", "zmcli")
    root = Path(tempfile.mkdtemp(prefix="zm-logging-bench-"))
    sb = Sandbox(root / "sandbox")
    out_dir = Path(sb.dirs["TMPDIR"])
    try:
        bench = SimBench(sb, zmcli, CONFIG)
        for dev in DEVICES:
            bench.ctl("logging", dev, "off")
        env = dict(bench.env, PYTHONPATH=str(ROOT / "python"), ZMAPI_LIBRARY=str(lib))
        # python-can finds the interface through the package's entry point: install it offline.
        # pip builds in the source tree: build from a copy, not the checkout.
        src, target = root / "pysrc", root / "pyinstall"
        shutil.copytree(ROOT / "python", src, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        r = sb.run(["/usr/bin/python3", "-m", "pip", "install", "-q", "--no-deps", "--no-build-isolation",
                    "--no-index", "--target", str(target), str(src)], timeout=300)
        if r.returncode != 0:
            raise SystemExit(r.stderr)
        env["PYTHONPATH"] = str(target)

        def run(tool: str, fps: int, seconds: float, tag: str) -> tuple[int, int]:
            if tool == "zmcli":
                path = out_dir / f"zmcli-{tag}.asc"
                procs = [sb.popen([zmcli, "logging", "start", "--channel=" + ",".join(CHANNELS), f"--output={path}",
                                   f"--duration={int(seconds + 4)}"], env=env)]
                files = [path]
            else:
                files = [out_dir / f"pycan-{tag}-{i}.asc" for i in range(4)]
                procs = [sb.popen(["/usr/bin/python3", "-m", "can.logger", "-i", "zmapi", "-c", ch, "-b", "500000",
                                   "-f", str(f)], env=env) for ch, f in zip(CHANNELS, files)]
            time.sleep(2.0)   # every channel open and receiving

            def received() -> int:
                return sum(json.loads(bench.ctl("status", d, "0"))["rx_frames"] for d in DEVICES)

            before = received()
            for bus in BUSES:
                bench.ctl("traffic", "add", bus, "500", fps, "classic")
            time.sleep(seconds)
            bench.ctl("traffic", "remove", "all")
            time.sleep(1.0)
            sent = received() - before
            for p in procs:
                if tool == "zmcli":
                    p.wait(timeout=60)
                else:
                    p.send_signal(signal.SIGINT)
            for p in procs:
                p.communicate(timeout=120)
            kept = sum(frame_lines(f) for f in files if f.exists())
            for f in files:
                if f.exists():
                    f.unlink()
            return kept, sent

        bench.ctl("timing", "on")
        print(f"four buses at full load (timing on, generators asking 20,000 frames/s each), {args.full:g} s:")
        results = {}
        for tool in ("zmcli", "python-can"):
            kept, sent = run(tool, 20000, args.full, "full")
            results[tool] = kept
            print(f"  {tool:10s} kept {kept:10,} of {sent:10,} frames ({100 * kept / max(sent, 1):.3f} %)", flush=True)
        print(f"  zmcli / python-can frames kept: {results['zmcli'] / max(results['python-can'], 1):.2f}")
        bench.ctl("timing", "off")
        print(f"rates with timing off, {args.seconds:g} s each, frames/s per bus (4 buses): kept / sent")
        for fps in map(int, args.rates.split(",")):
            row = []
            for tool in ("zmcli", "python-can"):
                kept, sent = run(tool, fps, args.seconds, f"{fps}")
                row.append(f"{tool} {kept:,} / {sent:,} ({100 * kept / max(sent, 1):.2f} %)")
            print(f"  {fps:7,}: " + ";  ".join(row), flush=True)
    finally:
        sb.close()


if __name__ == "__main__":
    main()
