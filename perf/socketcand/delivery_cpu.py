#!/usr/bin/python3
"""The daemon's CPU by thread while one python-can socketcand client takes a
flood from the service: perf stat's task-clock per thread over SECONDS (4)
of a steady flood of RATE frames/s (20000; above what the client reads, e.g.
60000, its queue stays full and frames are dropped and counted). Each zmcli
binary named runs in turn, ROUNDS (3) times, alternating, so a busy machine
weighs on all of them alike.

Usage: perf/socketcand/delivery_cpu.py [ZMCLI ...]   (default build/cli/zmcli; needs perf)
"""
from __future__ import annotations

import importlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def one(binary: str, rate: str, seconds: float):
    os.environ["ZM_BENCH_ZMCLI"] = binary
    import socketcand_bench as bench
    bench = importlib.reload(bench)
    sb, b, daemon = bench.setup()
    try:
        b.ctl("timing", "off")
        b.ctl("logging", "a", "off")
        b.ctl("logging", "b", "off")
        p = sb.popen(["/usr/bin/python3", "-c", bench.PYCAN_COUNT, str(bench.SERVICE), "zm20001p0"], env=b.env)
        if p.stdout.readline().strip() != "ready":
            raise SystemExit(p.stderr.read())
        time.sleep(0.3)
        b.ctl("traffic", "add", "A", "500", rate, "classic")
        time.sleep(1)
        r = subprocess.run(["perf", "stat", "--per-thread", "-e", "task-clock", "-x,", "-p", str(daemon), "--",
                            "sleep", str(seconds)], capture_output=True, text=True)
        b.ctl("traffic", "remove", "all")
        time.sleep(0.5)
        conn = json.loads(b.run("socketcand", "status", "--format=json").stdout)["connections"][0]
        o, _ = p.communicate(timeout=120)
        threads = {}
        for line in r.stderr.splitlines():
            f = line.split(",")
            if len(f) > 3 and f[3] == "task-clock" and f[1][:1].isdigit():
                threads[f[0]] = float(f[1])
        return threads, json.loads(o.strip().splitlines()[-1]), conn
    finally:
        b.run("daemon", "stop")
        sb.close()


def main():
    binaries = sys.argv[1:] or [str(HERE.parents[1] / "build" / "cli" / "zmcli")]
    rate = os.environ.get("RATE", "20000")
    seconds = float(os.environ.get("SECONDS", "4"))
    for _ in range(int(os.environ.get("ROUNDS", "3"))):
        for binary in binaries:
            load = os.getloadavg()[0]
            threads, client, conn = one(binary, rate, seconds)
            top = sorted(threads.items(), key=lambda kv: -kv[1])[:6]
            print(json.dumps({"zmcli": binary, "rate": int(rate), "load": round(load, 1),
                              "daemon_ms": round(sum(threads.values())),
                              "threads_ms": {k: round(v) for k, v in top},
                              "client": {k: round(v, 2) for k, v in client.items()},
                              "frames_out": conn["frames_out"], "drops": conn["drops"]}), flush=True)


if __name__ == "__main__":
    main()
