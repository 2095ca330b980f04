#!/usr/bin/python3
"""The read routes of the Web service on a full daemon, in its own sandbox:
GET /api/v1/channels with 32 open slots and GET /api/v1/metrics (32 broker
rows attached) against GET /api/v1/health, all three with the same wrk
(-t THREADS -c CONNS, --latency) in the same round, the order rotating from
round to round so that none always meets the machine as another left it.

For each run: req/s, p50/p99, the daemon's processor time per request
(user + system; the figure least moved by other load on a shared machine),
the body size, and /proc/loadavg before and after. Per round the ratios
channels/health and metrics/health (req/s), and their medians.

ROUNDS (default 3), SECONDS per wrk run (default 5), THREADS (2), CONNS (8).
PROFILE=<route> (e.g. channels) afterwards runs the same wrk on that route
once under `perf record` and once under `strace -c -f` of the daemon and
keeps both reports in PROFILE_DIR (default a new directory under /tmp).
Usage: perf/web/get_bench.py   (build/ first)
"""
from __future__ import annotations

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
os.environ.setdefault("ZM_BUILD_DIR", str(ROOT / "build"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "perf" / "web"))
from sandbox import Sandbox  # noqa: E402
from simbench import SimBench  # noqa: E402
from web_bench import cpu_seconds, sandbox_process, wrk_figures  # noqa: E402

ZMCLI = Path(os.environ.get("ZM_WEB_BENCH_ZMCLI", ROOT / "build" / "cli" / "zmcli"))
# Four eight-port analyzers: 32 channels, every slot of the daemon.
DEVICES = [("20001", "5A4D00000101"), ("20002", "5A4D00000102"), ("20003", "5A4D00000103"),
           ("20004", "5A4D00000104")]
CONFIG = "socketcand: {port: 0}\ndevices:\n" + "".join(
    f"  - {{name: d{i}, pid: 0x5081, serial: \"{sn}\", uid: {uid}, firmware: 2.6.0.0}}\n"
    for i, (sn, uid) in enumerate(DEVICES))
ROUTES = ("health", "channels", "metrics")

# One GET from inside the sandbox: status and body length, and what the body
# says about the 32 channels.
PROBE = textwrap.dedent(r"""
    import http.client, json, sys
    out = {}
    for name in sys.argv[1:]:
        c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
        c.request("GET", "/api/v1/" + name)
        r = c.getresponse()
        body = r.read()
        doc = json.loads(body)
        out[name] = {"status": r.status, "bytes": len(body),
                     "channels": len(doc.get("channels", [])), "brokers": len(doc.get("brokers", []))}
    print(json.dumps(out))
    """)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def profile(sb, b, pid, route, threads, conns, seconds):
    """Where the daemon's time goes on one route: a perf profile (samples
    by symbol) and the system call counts, each over one wrk run."""
    d = Path(os.environ.get("PROFILE_DIR") or tempfile.mkdtemp(prefix="zm-get-profile-"))
    d.mkdir(parents=True, exist_ok=True)
    url = f"http://127.0.0.1:8080/api/v1/{route}"
    wrk = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", url]
    data = d / f"{route}.perf.data"
    rec = subprocess.Popen(["perf", "record", "-q", "-o", str(data), "-p", str(pid)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sb.run(wrk, timeout=120, env=b.env)
    rec.send_signal(signal.SIGINT)
    rec.wait(timeout=60)
    with open(d / f"{route}.perf.txt", "w") as f:
        subprocess.run(["perf", "report", "-i", str(data), "--no-children", "--stdio",
                        "--percent-limit", "0.5"], stdout=f, stderr=subprocess.DEVNULL, timeout=300)
    st = subprocess.Popen(["strace", "-c", "-f", "-o", str(d / f"{route}.strace.txt"), "-p", str(pid)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r = sb.run(wrk, timeout=120, env=b.env)
    st.send_signal(signal.SIGINT)
    st.wait(timeout=60)
    total = next((int(line.split()[0]) for line in r.stdout.splitlines() if "requests in" in line), 0)
    return {"dir": str(d), "requests_under_strace": total}


def main():
    rounds = int(os.environ.get("ROUNDS", "3"))
    seconds = os.environ.get("SECONDS", "5")
    threads = os.environ.get("THREADS", "2")
    conns = os.environ.get("CONNS", "8")
    sb = Sandbox(Path(tempfile.mkdtemp(prefix="zm-get-bench-")) / "sb")
    b = SimBench(sb, ZMCLI, CONFIG)
    out = {"wrk": f"-t{threads} -c{conns} -d{seconds}s --latency", "rounds": []}
    try:
        def ok(*words):
            r = b.run(*words)
            if r.returncode != 0:
                raise SystemExit(" ".join(words) + ": " + r.stdout + r.stderr)

        ok("web", "start")
        for sn, _ in DEVICES:
            for port in range(8):
                ok("channel", "open", f"--channel={sn}/{port}")
        r = sb.run(["/usr/bin/python3", "-c", PROBE, *ROUTES], timeout=60, env=b.env)
        if r.returncode != 0:
            raise SystemExit(r.stdout + r.stderr)
        probe = json.loads(r.stdout)
        # The figures mean nothing unless the routes answer what they are
        # meant to: 200, every channel listed, every broker row reported.
        if any(p["status"] != 200 for p in probe.values()) or probe["channels"]["channels"] != 32 \
                or probe["metrics"]["brokers"] != 32:
            raise SystemExit("unexpected answers: " + json.dumps(probe))
        out["bodies"] = {k: v["bytes"] for k, v in probe.items()}

        daemon_pid = sandbox_process(sb, lambda cmd, comm: b"__daemon__" in cmd)

        def wrk(route):
            before = loadavg()
            c0 = cpu_seconds(daemon_pid)
            r = sb.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--latency",
                        f"http://127.0.0.1:8080/api/v1/{route}"], timeout=120, env=b.env)
            c1 = cpu_seconds(daemon_pid)
            fig = wrk_figures(r.stdout)
            if fig["errors"] or fig["req_per_s"] is None:
                raise SystemExit(r.stdout + r.stderr)
            total = next((int(line.split()[0]) for line in r.stdout.splitlines() if "requests in" in line), 0)
            fig["cpu_us_per_request"] = 1e6 * (c1 - c0) / total if total else None
            fig["loadavg_before"], fig["loadavg_after"] = before, loadavg()
            del fig["errors"]
            return fig

        for i in range(rounds):
            order = ROUTES[i % 3:] + ROUTES[:i % 3]
            figs = {route: wrk(route) for route in order}
            health = figs["health"]["req_per_s"]
            out["rounds"].append({"order": list(order), **figs,
                                  "channels_to_health": figs["channels"]["req_per_s"] / health,
                                  "metrics_to_health": figs["metrics"]["req_per_s"] / health})
        if os.environ.get("PROFILE"):
            out["profile"] = profile(sb, b, daemon_pid, os.environ["PROFILE"], threads, conns, seconds)
        med = out["median"] = {}
        for route in ROUTES:
            for k in ("req_per_s", "p50_ms", "p99_ms", "cpu_us_per_request"):
                med[f"{route}_{k}"] = statistics.median(r[route][k] for r in out["rounds"])
        for k in ("channels_to_health", "metrics_to_health"):
            med[k] = statistics.median(r[k] for r in out["rounds"])
    finally:
        b.run("daemon", "stop")
        sb.close()
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
