#!/usr/bin/python3
"""End-to-end benches of the Web service on the simulated analyzer, each in
its own sandbox (network namespace) like the e2e tests:

  history   four ports at RATE frames/s each (timing off): events the
            history took against frames the broker received (ratio 1.0 =
            every frame kept)
  latency   a python-can peer on the simulator's socketcand sends 1 k
            frames/s carrying its send time; p50/p99 until a python3-
            websockets client (and, as the peer figure, an SSE client) has
            each event. Each receiver is its own process, and two more
            show where a delay arises: a socketcand peer on the same bus
            (the simulator alone) and a python-can `zmapi` bus on a second
            device's port (simulator, bulk IN transfer, library)
  http      wrk, 31 connections: /api/v1/health (lighttpd serving a small
            file beside it), and a 64 KiB static file against lighttpd
            serving it, keep-alive off; ROUNDS rounds (default 1) of
            SECONDS each, every round all four in turn, and the medians
  load      wrk -t2 --latency on /api/v1/health at 8, 64 and 256
            connections (req/s at 64 and 256 against 8, p50 and p99 of
            each); then 8 connections and 200 IPC `daemon status` round
            trips with 256 idle sockets held open on the Web port (reopened
            when the request timeout closes them) against none: p99 ratios

Usage: perf/web/web_bench.py [history|latency|http|load ...]   (build/ first)
ZM_WEB_BENCH_ZMCLI=<path> benches another zmcli binary (e.g. an older build).
"""
from __future__ import annotations

import json
import os
import shutil
import statistics
import subprocess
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

ZMCLI = Path(os.environ.get("ZM_WEB_BENCH_ZMCLI", ROOT / "build" / "cli" / "zmcli"))


def sandbox_process(sb, match):
    """The pid of the process in the sandbox's network namespace that
    match(cmdline bytes, comm) accepts."""
    ns = os.readlink(f"/proc/{sb.pid}/ns/net")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/ns/net") != ns:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if match(cmd, comm):
            return int(entry)
    raise RuntimeError("process not found in the sandbox")


def cpu_seconds(pid):
    """User plus system time of a process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
              - {name: b, pid: 0x5021, serial: "20002", uid: 5A4D00000012, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
            """)
        b = test_web.Bench(sb, ZMCLI, config)
        try:
            b.ok("web", "start")
            b.ok("channel", "open", "--channel=20001/0")
            # LATENCY_IDLE_CHANNEL=1: a second, idle channel open as well (the
            # history then follows two rows).
            if os.environ.get("LATENCY_IDLE_CHANNEL"):
                b.ok("channel", "open", "--channel=20001/1")
            n = int(os.environ.get("FRAMES", "2000"))
            results["latency"] = latency_stages(b, n)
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
            # Processor time per request (user + system of the serving
            # process) is the figure least moved by other load.
            daemon_pid = sandbox_process(sb, lambda cmd, comm: b"__daemon__" in cmd)
            lighttpd_pid = sandbox_process(sb, lambda cmd, comm: comm == "lighttpd")

            def wrk(url, pid):
                c0 = cpu_seconds(pid)
                r = sb.run(["wrk", "-t2", "-c31", f"-d{seconds}s", "--latency", url], timeout=120)
                c1 = cpu_seconds(pid)
                rps = p99 = total = None
                for line in r.stdout.splitlines():
                    w = line.split()
                    if line.startswith("Requests/sec:"):
                        rps = float(w[1])
                    elif w and w[0] == "99%":
                        v = w[1]
                        p99 = float(v[:-2]) if v.endswith("ms") else float(v[:-2]) / 1000 if v.endswith("us") \
                            else float(v[:-1]) * 1000
                    elif "requests in" in line:
                        total = int(w[0])
                errors = [l.strip() for l in r.stdout.splitlines() if "Non-2xx" in l or "Socket errors" in l]
                return {"req_per_s": rps, "p99_ms": p99, "errors": errors,
                        "cpu_us_per_request": 1e6 * (c1 - c0) / total if total else None}

            rounds = []
            for _ in range(int(os.environ.get("ROUNDS", "1"))):
                health = wrk("http://127.0.0.1:8080/api/v1/health", daemon_pid)
                # A peer for the health figures on the same machine state: a
                # 30-byte file from lighttpd (keep-alive off).
                small = wrk("http://127.0.0.1:8090/index.html", lighttpd_pid)
                ours = wrk("http://127.0.0.1:8080/blob.bin", daemon_pid)
                peer = wrk("http://127.0.0.1:8090/blob.bin", lighttpd_pid)
                rounds.append({"health": health, "lighttpd_small": small, "static_64k": ours,
                               "lighttpd_static_64k": peer,
                               "static_ratio": (ours["req_per_s"] or 0) / (peer["req_per_s"] or 1),
                               "static_cpu_ratio": (peer["cpu_us_per_request"] or 0) / (ours["cpu_us_per_request"] or 1),
                               "load": os.getloadavg()[0]})

            def median(values):
                v = [x for x in values if x is not None]
                return statistics.median(v) if v else None
            results["http"] = {
                "rounds": rounds,
                "median": {"health_req_per_s": median(r["health"]["req_per_s"] for r in rounds),
                           "health_p99_ms": median(r["health"]["p99_ms"] for r in rounds),
                           "lighttpd_small_p99_ms": median(r["lighttpd_small"]["p99_ms"] for r in rounds),
                           "static_ratio": median(r["static_ratio"] for r in rounds),
                           "static_cpu_ratio": median(r["static_cpu_ratio"] for r in rounds)}}
            lighttpd.terminate()
        finally:
            b.run("daemon", "stop")
            sb.close()
    if "load" in which:
        results["load"] = load_bench()
    print(json.dumps(results, indent=1))


def wrk_figures(stdout):
    """req/s, p50 and p99 (ms) and error lines of a `wrk --latency` run."""
    def ms(v):
        return float(v[:-2]) if v.endswith("ms") else float(v[:-2]) / 1000 if v.endswith("us") \
            else float(v[:-1]) * 1000
    out = {"req_per_s": None, "p50_ms": None, "p99_ms": None}
    for line in stdout.splitlines():
        w = line.split()
        if line.startswith("Requests/sec:"):
            out["req_per_s"] = float(w[1])
        elif w and w[0] == "50%":
            out["p50_ms"] = ms(w[1])
        elif w and w[0] == "99%":
            out["p99_ms"] = ms(w[1])
    out["errors"] = [l.strip() for l in stdout.splitlines() if "Non-2xx" in l or "Socket errors" in l]
    return out


# Holds COUNT idle connections to the Web port, reopening each one the
# server closes (the request timeout), until stdin closes.
IDLE_HOLDER = r"""
import selectors, socket, sys, threading
COUNT = int(sys.argv[1])
sel = selectors.DefaultSelector()
def open_one():
    s = socket.create_connection(("127.0.0.1", 8080))
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
for _ in range(COUNT):
    open_one()
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
print("ready", flush=True)
while not done.is_set():
    for key, _ in sel.select(0.2):
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            open_one()
"""

# IPC round trips of `daemon status`: p50 and p99 in ms.
IPC_STATUS = r"""
import json, socket, time
lat = []
for _ in range(200):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", 4502))
    s.sendall(b"daemon status\n")
    while s.recv(65536):
        pass
    s.close()
    lat.append((time.perf_counter() - t0) * 1000)
lat.sort()
print(json.dumps({"p50_ms": lat[100], "p99_ms": lat[198]}))
"""


def load_bench():
    import test_web
    sb = Sandbox(Path(tempfile.mkdtemp(prefix="zm-web-bench-")) / "sb")
    b = test_web.Bench(sb, ZMCLI, None)
    seconds = os.environ.get("SECONDS", "5")
    try:
        b.ok("web", "start")
        url = "http://127.0.0.1:8080/api/v1/health"
        out = {"connections": {}}
        for c in (8, 64, 256):
            r = sb.run(["wrk", "-t2", f"-c{c}", f"-d{seconds}s", "--latency", url], timeout=120)
            out["connections"][str(c)] = wrk_figures(r.stdout)
        base = out["connections"]["8"]["req_per_s"] or 1
        out["ratio_64_to_8"] = (out["connections"]["64"]["req_per_s"] or 0) / base
        out["ratio_256_to_8"] = (out["connections"]["256"]["req_per_s"] or 0) / base

        # Processor time per request of the daemon: the figure least moved
        # by the other load on a shared machine.
        daemon_pid = sandbox_process(sb, lambda cmd, comm: b"__daemon__" in cmd)

        def under_load():
            c0 = cpu_seconds(daemon_pid)
            r = sb.run(["wrk", "-t2", "-c8", f"-d{seconds}s", "--latency", url], timeout=120)
            c1 = cpu_seconds(daemon_pid)
            health = wrk_figures(r.stdout)
            total = next((int(l.split()[0]) for l in r.stdout.splitlines() if "requests in" in l), 0)
            health["cpu_us_per_request"] = 1e6 * (c1 - c0) / total if total else None
            ipc = sb.run(["/usr/bin/python3", "-c", IPC_STATUS], timeout=120)
            if ipc.returncode != 0:
                raise SystemExit(ipc.stdout + ipc.stderr)
            return {"health": health, "daemon_status": json.loads(ipc.stdout)}
        out["no_idle"] = under_load()
        holder = sb.popen(["/usr/bin/python3", "-c", IDLE_HOLDER, "256"], stdin=subprocess.PIPE)
        if holder.stdout.readline().strip() != "ready":
            raise SystemExit(holder.stderr.read())
        time.sleep(0.5)
        out["idle_256"] = under_load()
        holder.stdin.close()
        holder.wait(timeout=30)
        out["health_p99_ratio_idle"] = out["idle_256"]["health"]["p99_ms"] / out["no_idle"]["health"]["p99_ms"]
        out["daemon_status_p99_ratio_idle"] = (out["idle_256"]["daemon_status"]["p99_ms"] /
                                               out["no_idle"]["daemon_status"]["p99_ms"])
        out["health_cpu_ratio_idle"] = (out["idle_256"]["health"]["cpu_us_per_request"] /
                                        out["no_idle"]["health"]["cpu_us_per_request"])
        out["load"] = os.getloadavg()[0]
        return out
    finally:
        b.run("daemon", "stop")
        sb.close()


# Receivers, one process each; every one prints "ready" once it listens,
# then, once told (a line on stdin: a receiver done early and exiting would
# compete for the processor with the others), the latencies (ns) of the N
# frames it saw, as JSON.
STAGES = {
    "ws": r"""
async def run():
    async with websockets.connect("ws://127.0.0.1:8080/api/v1/messages/ws?from=now",
                                  subprotocols=["zmcli.frames.v1"], ping_interval=None) as ws:
        print("ready", flush=True)
        while len(lat) < N:
            m = await asyncio.wait_for(ws.recv(), 20)
            if isinstance(m, bytes) and m[10] == 8:
                lat.append(time.perf_counter_ns() - struct.unpack(">Q", m[32:40])[0])
import websockets
asyncio.run(run())
""",
    "sse": r"""
s = sse_open("/api/v1/messages/stream?from=now")
s.settimeout(20)
print("ready", flush=True)
buf = b""
while len(lat) < N:
    b = s.recv(65536)
    if not b:
        break
    buf += b
    while b"\n\n" in buf:
        block, buf = buf.split(b"\n\n", 1)
        if b"event: message" in block:
            ev = json.loads(block.split(b"data: ", 1)[1])
            if len(ev["data"]) == 16:
                lat.append(time.perf_counter_ns() - struct.unpack(">Q", bytes.fromhex(ev["data"]))[0])
""",
    # The same WebSocket stream read by a plain socket (no asyncio): tells
    # the service's delay from the python3-websockets client's own.
    "ws_plain": r"""
import base64, os
s = socket.create_connection(("127.0.0.1", 8080), timeout=20)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /api/v1/messages/ws?from=now HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: zmcli.frames.v1\r\n\r\n" % key).encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
head, _, buf = buf.partition(b"\r\n\r\n")
assert head.startswith(b"HTTP/1.1 101"), head
print("ready", flush=True)
while len(lat) < N:
    b = s.recv(65536)
    if not b:
        break
    buf += b
    now = time.perf_counter_ns()
    while len(buf) >= 2:
        op, n, at = buf[0] & 0x0F, buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                break
            n, at = int.from_bytes(buf[2:4], "big"), 4
        if len(buf) < at + n:
            break
        m, buf = buf[at:at + n], buf[at + n:]
        if op == 2 and m[10] == 8:
            lat.append(now - struct.unpack(">Q", m[32:40])[0])
""",
    # The simulator alone: the frame from one socketcand peer to another
    # (a plain socket: python-can 4.1's socketcand client, as a receiver in
    # its own process, held back about half of the frames for a second).
    "bus": r"""
s = socket.create_connection(("127.0.0.1", 29536), timeout=20)
buf = b""
for cmd in (None, b"< open A >", b"< rawmode >"):
    if cmd:
        s.sendall(cmd)
    while b">" not in buf:
        buf += s.recv(4096)
    buf = buf.partition(b">")[2]
print("ready", flush=True)
while len(lat) < N:
    b = s.recv(65536)
    if not b:
        break
    buf += b
    now = time.perf_counter_ns()
    while b">" in buf:
        msg, _, buf = buf.partition(b">")
        w = msg.split()
        if len(w) >= 5 and w[1] == b"frame" and len(w[4]) == 16:
            lat.append(now - int(w[4], 16))
""",
    # Simulator, bulk IN transfer and library: another device's port on the bus.
    "library": r"""
import can
from zmapi.can_interface import ZmapiBus
bus = ZmapiBus(channel="20002/0", bitrate=500000)
print("ready", flush=True)
while len(lat) < N:
    m = bus.recv(20)
    if m is None:
        break
    if len(m.data) == 8 and not m.is_error_frame:
        lat.append(time.perf_counter_ns() - struct.unpack(">Q", bytes(m.data))[0])
# Closed at exit, after the results: not while the others still receive.
""",
}

SEND = r"""
import can
bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
start = time.perf_counter()
for i in range(N):
    target = start + i / 1000.0
    while time.perf_counter() < target:
        time.sleep(0.0002)
    bus.send(can.Message(arbitration_id=0x100, data=struct.pack(">Q", time.perf_counter_ns()), is_extended_id=False))
# This process's exit would compete for the processor with the last frames.
time.sleep(0.5)
bus.shutdown()
"""

# Upper bounds (ms) of the histogram buckets; the last one is open.
BUCKETS = (1, 2, 5, 10, 20, 50)


def latency_stages(b, n):
    import test_web
    from conftest import build_path
    env = dict(b.env, PYTHONPATH=str(ROOT / "python"), ZMAPI_LIBRARY=str(build_path("zmapi", "libzmapi.so.1")))
    head = test_web.PRELUDE + "import struct\nN = %d\nlat = []\n" % n
    tail = "\nsys.stdin.readline()\nprint(json.dumps(lat), flush=True)\n"
    procs = {}
    for name, code in STAGES.items():
        procs[name] = b.sandbox.popen(["/usr/bin/python3", "-c", head + code + tail], env=env,
                                      stdin=subprocess.PIPE)
        line = procs[name].stdout.readline()
        if line.strip() != "ready":
            raise SystemExit(f"{name}: {line}{procs[name].stderr.read()}")
    time.sleep(0.5)
    r = b.sandbox.run(["/usr/bin/python3", "-c", head + SEND], env=env, timeout=300)
    if r.returncode != 0:
        raise SystemExit(r.stdout + r.stderr)
    out = {"frames": n, "stages": {}}
    for name, p in procs.items():
        got, err = p.communicate("go\n", timeout=60)
        lat = sorted(json.loads(got.strip().splitlines()[-1])) if got.strip() else []
        if not lat:
            raise SystemExit(f"{name}: nothing received\n{err}")

        def pct(q):
            return lat[min(len(lat) - 1, int(len(lat) * q))] / 1e6
        hist, lo = {}, 0
        for hi in BUCKETS + (None,):
            key = f"<{hi}" if lo == 0 else (f"{lo}-{hi}" if hi else f">={lo}")
            hist[key] = sum(1 for v in lat if v >= lo * 1e6 and (hi is None or v < hi * 1e6))
            lo = hi
        out["stages"][name] = {"n": len(lat), "p50_ms": pct(0.5), "p99_ms": pct(0.99), "max_ms": lat[-1] / 1e6,
                               "histogram_ms": hist}
    st = out["stages"]
    out["ws"] = {k: st["ws"][k] for k in ("n", "p50_ms", "p99_ms")}
    out["sse"] = {k: st["sse"][k] for k in ("n", "p50_ms", "p99_ms")}
    out["ws_sse_p99_ratio"] = st["ws"]["p99_ms"] / st["sse"]["p99_ms"]
    return out


if __name__ == "__main__":
    main()
