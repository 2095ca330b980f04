"""Whole `zmcli modbus read` processes, same run, same peers, in a sandbox:

1. standalone over TCP against the libmodbus peer, next to a one-shot
   libmodbus C client reading the same registers (target: at most 2x);
2. forwarded to a daemon that keeps the connection open, next to standalone,
   both against the pymodbus peer (p50 and p99; target: at most 1.2x).

Rounds alternate between the two sides of each pair (the machine is shared).
Usage: /usr/bin/python3 perf/modbus/commands_bench.py [build dir] [runs]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from sandbox import Sandbox  # noqa: E402

BUILD = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else ROOT / "build"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
ZMCLI = BUILD / "cli" / "zmcli"
ONESHOT = BUILD / "perf" / "modbus" / "perf_modbus_oneshot"
LIBMODBUS_PEER = BUILD / "tests" / "modbus" / "modbus_libmodbus_peer"
PYMODBUS_PEER = ROOT / "tests" / "modbus" / "peers" / "pymodbus_server.py"


def wait_file(path, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        if path.exists() and path.stat().st_size > 0:
            return int(path.read_text())
        time.sleep(0.05)
    raise SystemExit(f"{path} did not appear")


def timed(sb, argv):
    """Wall time of one process inside the namespace (nsenter adds the same to both sides)."""
    t0 = time.perf_counter()
    r = subprocess.run(sb.wrap(argv), env=sb.base_env, capture_output=True, cwd=sb.root)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit(f"{argv} failed: {r.stdout} {r.stderr}")
    return dt


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        sb = Sandbox(Path(tmp) / "sb")
        try:
            port_file = Path(tmp) / "lm.port"
            sb.popen([LIBMODBUS_PEER, "tcp", port_file])
            lm = wait_file(port_file)
            read = ["--format=json", "modbus", "read", "--transport=tcp", "--host=127.0.0.1",
                    f"--tcp-port={lm}", "--unit-id=1", "--table=holding-registers", "--address=0", "--count=10"]
            ours, peer = [], []
            for _ in range(RUNS):
                ours.append(timed(sb, [ZMCLI, *read]))
                peer.append(timed(sb, [ONESHOT, "127.0.0.1", str(lm), "1", "0", "10"]))
            o, p = statistics.median(ours), statistics.median(peer)
            print(f"standalone zmcli modbus read (TCP, libmodbus peer): median {o * 1e3:.2f} ms; "
                  f"one-shot libmodbus client {p * 1e3:.2f} ms; ratio {o / p:.2f} (target <= 2)")

            port_file = Path(tmp) / "pm.port"
            sb.popen(["/usr/bin/python3", PYMODBUS_PEER, "socket", port_file])
            pm = wait_file(port_file)
            read = ["--format=json", "modbus", "read", "--transport=tcp", "--host=127.0.0.1",
                    f"--tcp-port={pm}", "--unit-id=1", "--table=holding-registers", "--address=0", "--count=10"]
            standalone, daemon = [], []
            stop = [ZMCLI, "daemon", "stop"]
            for _ in range(max(4, RUNS // 50)):
                # one round without and one with the daemon
                for _ in range(50):
                    standalone.append(timed(sb, [ZMCLI, *read]))
                r = subprocess.run(sb.wrap([ZMCLI, "daemon", "start"]), env=sb.base_env, capture_output=True)
                if r.returncode != 0:
                    raise SystemExit(r.stdout + r.stderr)
                timed(sb, [ZMCLI, *read])  # opens the kept connection
                for _ in range(50):
                    daemon.append(timed(sb, [ZMCLI, *read]))
                subprocess.run(sb.wrap(stop), env=sb.base_env, capture_output=True)
            s50, s99 = pct(standalone, 50), pct(standalone, 99)
            d50, d99 = pct(daemon, 50), pct(daemon, 99)
            print(f"zmcli modbus read through the daemon (pymodbus peer, {len(daemon)} runs): "
                  f"p50 {d50 * 1e3:.2f} ms, p99 {d99 * 1e3:.2f} ms; standalone p50 {s50 * 1e3:.2f} ms, "
                  f"p99 {s99 * 1e3:.2f} ms; ratio p50 {d50 / s50:.2f}, p99 {d99 / s99:.2f} (target <= 1.2)")
        finally:
            sb.close()


main()
