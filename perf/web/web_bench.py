#!/usr/bin/python3
"""End-to-end benches of the Web service on the simulated analyzer, each in
its own sandbox (network namespace) like the e2e tests:

  history   four ports at RATE frames/s each (timing off): events the
            history took against frames the broker received (ratio 1.0 =
            every frame kept)
  latency   a python-can peer on the simulator's socketcand sends 1 k
            frames/s carrying its send time; p50/p99 until a python3-
            websockets client (and, as the peer figure, an SSE client) has
            each event
  http      wrk, 31 connections: /api/v1/health, and a 64 KiB static file
            against lighttpd serving it with keep-alive off

Usage: perf/web/web_bench.py [history|latency|http ...]   (build/ first)
"""
from __future__ import annotations

import json
import os
import shutil
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
os.environ.setdefault("ZM_BUILD_DIR", str(ROOT / "build"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from sandbox import Sandbox  # noqa: E402
from simbench import SimBench  # noqa: E402

ZMCLI = ROOT / "build" / "cli" / "zmcli"


def main():
    which = sys.argv[1:] or ["history", "latency"]
    import test_web
    results = {}
    if "history" in which:
        sb = Sandbox(Path(tempfile.mkdtemp(prefix="zm-web-bench-")) / "sb")
        config = textwrap.dedent("""\
            devices:
              - {name: a, pid: 0x5021, serial: "20001", uid: 5A4D00000011, firmware: 2.6.0.0, ports: [{bus: W}, {bus: X}]}
              - {name: b, pid: 0x5021, serial: "20002", uid: 5A4D00000012, firmware: 2.6.0.0, ports: [{bus: Y}, {bus: Z}]}
            """)
        b = test_web.Bench(sb, ZMCLI, config)
        try:
            rate = int(os.environ.get("RATE", "20000"))
            seconds = float(os.environ.get("SECONDS", "3"))
            b.ok("web", "start", "--history-capacity=1000000")
            for ch in ("20001/0", "20001/1", "20002/0", "20002/1"):
                b.ok("channel", "open", f"--channel={ch}")
            b.ctl("timing", "off")
            b.ctl("logging", "a", "off")
            b.ctl("logging", "b", "off")
            for bus in "WXYZ":
                b.ctl("traffic", "add", bus, "500", str(rate), "classic")
            time.sleep(seconds)
            b.ctl("traffic", "remove", "all")
            time.sleep(1.0)
            st = json.loads(b.ok("web", "status", "--format=json"))
            chans = b.py('out["c"] = json.loads(req("GET", "/api/v1/channels")["body"])')["c"]["channels"]
            received = sum(c["broker"]["received"] for c in chans)
            overwritten = sum(c["broker"]["overwritten"] for c in chans)
            results["history"] = {"rate_per_port": rate, "seconds": seconds, "frames_received": received,
                                  "history_events": st["message_events"], "ratio": st["message_events"] / max(received, 1),
                                  "broker_overwritten": overwritten, "history_overwrites": st["message_overwrites"]}
        finally:
            b.run("daemon", "stop")
            sb.close()
    if "latency" in which:
        sb = Sandbox(Path(tempfile.mkdtemp(prefix="zm-web-bench-")) / "sb")
        config = textwrap.dedent("""\
            socketcand: {port: 29536}
            devices:
              - {name: a, pid: 0x5021, serial: "20001", uid: 5A4D00000011, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
            """)
        b = test_web.Bench(sb, ZMCLI, config)
        try:
            b.ok("web", "start")
            b.ok("channel", "open", "--channel=20001/0")
            n = int(os.environ.get("FRAMES", "2000"))
            out = b.py(LATENCY.replace("COUNT", str(n)), timeout=300)
            results["latency"] = out
        finally:
            b.run("daemon", "stop")
            sb.close()
    if "http" in which:
        sb = Sandbox(Path(tempfile.mkdtemp(prefix="zm-web-bench-")) / "sb")
        b = test_web.Bench(sb, ZMCLI, None)
        try:
            root = Path(sb.dirs["HOME"]) / "www"
            root.mkdir()
            (root / "index.html").write_text("<!doctype html><title>x</title>")
            (root / "blob.bin").write_bytes(os.urandom(65536))
            conf = Path(sb.dirs["HOME"]) / "lighttpd.conf"
            conf.write_text(f'server.document-root = "{root}"\nserver.port = 8090\nserver.bind = "127.0.0.1"\n'
                            'server.max-keep-alive-requests = 0\nserver.errorlog = "/dev/null"\n')
            lighttpd = sb.popen(["lighttpd", "-D", "-f", str(conf)])
            b.ok("web", "start", f"--web-root={root}")
            time.sleep(1.0)
            seconds = os.environ.get("SECONDS", "5")

            def wrk(url):
                r = sb.run(["wrk", "-t2", "-c31", f"-d{seconds}s", "--latency", url], timeout=120)
                rps = p99 = None
                for line in r.stdout.splitlines():
                    w = line.split()
                    if line.startswith("Requests/sec:"):
                        rps = float(w[1])
                    elif w and w[0] == "99%":
                        v = w[1]
                        p99 = float(v[:-2]) if v.endswith("ms") else float(v[:-2]) / 1000 if v.endswith("us") \
                            else float(v[:-1]) * 1000
                errors = [l.strip() for l in r.stdout.splitlines() if "Non-2xx" in l or "Socket errors" in l]
                return {"req_per_s": rps, "p99_ms": p99, "errors": errors}

            health = wrk("http://127.0.0.1:8080/api/v1/health")
            ours = wrk("http://127.0.0.1:8080/blob.bin")
            peer = wrk("http://127.0.0.1:8090/blob.bin")
            results["http"] = {"health": health, "static_64k": ours, "lighttpd_static_64k": peer,
                               "static_ratio": (ours["req_per_s"] or 0) / (peer["req_per_s"] or 1)}
            lighttpd.terminate()
        finally:
            b.run("daemon", "stop")
            sb.close()
    print(json.dumps(results, indent=1))


LATENCY = r"""
import can, threading, struct, statistics, websockets
N = COUNT
def stamps_ws(result, ready):
    async def run():
        async with websockets.connect("ws://127.0.0.1:8080/api/v1/messages/ws?from=now",
                                      subprotocols=["zmcli.frames.v1"], ping_interval=None) as ws:
            ready.set()
            lat = []
            while len(lat) < N:
                m = await asyncio.wait_for(ws.recv(), 20)
                if isinstance(m, bytes) and m[10] == 8:
                    lat.append(time.perf_counter_ns() - struct.unpack(">Q", m[32:40])[0])
            result.extend(lat)
    asyncio.run(run())
def stamps_sse(result, ready):
    s = sse_open("/api/v1/messages/stream?from=now")
    s.settimeout(20)
    ready.set()
    buf = b""
    while len(result) < N:
        b = s.recv(65536)
        if not b:
            break
        buf += b
        while b"\n\n" in buf:
            block, buf = buf.split(b"\n\n", 1)
            if b"event: message" in block:
                ev = json.loads(block.split(b"data: ", 1)[1])
                if len(ev["data"]) == 16:
                    result.append(time.perf_counter_ns() - struct.unpack(">Q", bytes.fromhex(ev["data"]))[0])
ws_lat, sse_lat = [], []
r1, r2 = threading.Event(), threading.Event()
t1 = threading.Thread(target=stamps_ws, args=(ws_lat, r1)); t1.start()
t2 = threading.Thread(target=stamps_sse, args=(sse_lat, r2)); t2.start()
r1.wait(10); r2.wait(10); time.sleep(0.5)
bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
start = time.perf_counter()
for i in range(N):
    target = start + i / 1000.0
    while time.perf_counter() < target:
        time.sleep(0.0002)
    bus.send(can.Message(arbitration_id=0x100, data=struct.pack(">Q", time.perf_counter_ns()), is_extended_id=False))
t1.join(60); t2.join(60)
bus.shutdown()
def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * p))] / 1e6
out["frames"] = N
out["ws"] = {"n": len(ws_lat), "p50_ms": pct(ws_lat, 0.5), "p99_ms": pct(ws_lat, 0.99)}
out["sse"] = {"n": len(sse_lat), "p50_ms": pct(sse_lat, 0.5), "p99_ms": pct(sse_lat, 0.99)}
out["ws_sse_p99_ratio"] = out["ws"]["p99_ms"] / out["sse"]["p99_ms"]
"""

if __name__ == "__main__":
    main()
