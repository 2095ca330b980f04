#!/usr/bin/python3
"""POST /api/v1/messages on the simulated analyzer, in its own sandbox:

  latency  one connection at a time: wrk -t1 -c1 (post_messages.lua) p50
           (wrk times from the request's first byte, connect excluded),
           and the same POST from a Python raw-socket client (connect
           included) against the same send (one classic frame, 8 bytes) as
           a raw structured IPC request to the daemon from the same client,
           one connection each as zmcli sends them; p50 of 500 each
  rate     wrk -t2 -c8: requests per second without and with a fresh
           Idempotency-Key on every request (ratio keyed / plain), and
           the daemon's processor time per request (user + system), the
           figure least moved by other load on a shared machine

ROUNDS rounds (default 3) alternate the parts; SECONDS per wrk run
(default 5). Usage: perf/web/post_bench.py   (build/ first)
"""
from __future__ import annotations

import json
import os
import statistics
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

ZMCLI = ROOT / "build" / "cli" / "zmcli"
LUA = Path(__file__).resolve().parent / "post_messages.lua"
CONFIG = textwrap.dedent("""\
    devices:
      - {name: a, pid: 0x5021, serial: "20001", uid: 5A4D00000011, firmware: 2.6.0.0, ports: [{bus: A}, {bus: A}]}
    """)

IPC_SEND = r"""
import json, socket, sys, time
n = int(sys.argv[1])
port = int(sys.argv[2])
body = b'{"channel":"20001/0","id":"0x123","data":"0102030405060708"}'
post = (b"POST /api/v1/messages HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
        b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
ipc = json.dumps({"protocol": "zmcli-ipc", "version": 1, "request_id": "1-1", "format": "text", "project": "",
                  "argv": ["message", "send", "--channel=20001/0", "--id=0x123", "--data=0102030405060708"]},
                 separators=(",", ":")).encode() + b"\n"
req, ok = (post, b"HTTP/1.1 200") if port == 8080 else (ipc, b"OK: sent 1")
lat = []
for i in range(n):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    lat.append((time.perf_counter() - t0) * 1000)
    if not out.startswith(ok):
        raise SystemExit(out.decode(errors="replace"))
lat.sort()
print(json.dumps({"p50_ms": lat[n // 2], "p99_ms": lat[int(n * 0.99) - 1]}))
"""


def main():
    rounds = int(os.environ.get("ROUNDS", "3"))
    seconds = os.environ.get("SECONDS", "5")
    sb = Sandbox(Path(tempfile.mkdtemp(prefix="zm-post-bench-")) / "sb")
    b = SimBench(sb, ZMCLI, CONFIG)
    out = {"rounds": []}
    try:
        def ok(*words):
            r = b.run(*words)
            if r.returncode != 0:
                raise SystemExit(r.stdout + r.stderr)
        ok("web", "start")
        ok("channel", "open", "--channel=20001/0")
        ok("channel", "open", "--channel=20001/1")
        # The simulator's frame log would grow with every frame.
        b.ctl("logging", "a", "off")

        daemon_pid = sandbox_process(sb, lambda cmd, comm: b"__daemon__" in cmd)

        def wrk(threads, conns, keyed):
            env = dict(b.env, ZM_CHANNEL="20001/0", ZM_KEYED="1" if keyed else "0")
            c0 = cpu_seconds(daemon_pid)
            r = sb.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--latency", "-s", str(LUA),
                        "http://127.0.0.1:8080/"], timeout=120, env=env)
            c1 = cpu_seconds(daemon_pid)
            fig = wrk_figures(r.stdout)
            if fig["errors"]:
                raise SystemExit(r.stdout)
            total = next((int(line.split()[0]) for line in r.stdout.splitlines() if "requests in" in line), 0)
            fig["cpu_us_per_request"] = 1e6 * (c1 - c0) / total if total else None
            return fig

        for i in range(rounds):
            http = wrk(1, 1, False)
            py = {}
            for name, port in (("post", "8080"), ("ipc", "4502")):
                r = sb.run(["/usr/bin/python3", "-c", IPC_SEND, "500", port], timeout=120, env=b.env)
                if r.returncode != 0:
                    raise SystemExit(r.stdout + r.stderr)
                py[name] = json.loads(r.stdout)
            ipc = py["ipc"]
            # Alternating which goes first: neither always meets the
            # machine as the other left it.
            if i % 2:
                keyed = wrk(2, 8, True)
                plain = wrk(2, 8, False)
            else:
                plain = wrk(2, 8, False)
                keyed = wrk(2, 8, True)
            out["rounds"].append({
                "wrk_post_p50_ms": http["p50_ms"], "post_p50_ms": py["post"]["p50_ms"], "ipc_p50_ms": ipc["p50_ms"],
                "post_to_ipc_p50": py["post"]["p50_ms"] / ipc["p50_ms"],
                "plain_req_per_s": plain["req_per_s"], "keyed_req_per_s": keyed["req_per_s"],
                "keyed_to_plain": keyed["req_per_s"] / plain["req_per_s"],
                "plain_cpu_us": plain["cpu_us_per_request"], "keyed_cpu_us": keyed["cpu_us_per_request"],
                "plain_to_keyed_cpu": plain["cpu_us_per_request"] / keyed["cpu_us_per_request"],
                "load": os.getloadavg()[0]})
        for k in ("wrk_post_p50_ms", "post_p50_ms", "ipc_p50_ms", "post_to_ipc_p50", "plain_req_per_s", "keyed_req_per_s",
                  "keyed_to_plain", "plain_cpu_us", "keyed_cpu_us", "plain_to_keyed_cpu"):
            out.setdefault("median", {})[k] = statistics.median(r[k] for r in out["rounds"])
    finally:
        b.run("daemon", "stop")
        sb.close()
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
