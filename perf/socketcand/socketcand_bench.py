#!/usr/bin/python3
"""End-to-end benches of the daemon's socketcand service on the simulated
analyzer, in a sandbox (network namespace) like the e2e tests. The daemon
holds 20001/0 on bus A and exports it on 127.0.0.1:29600; the simulator's own
socketcand endpoint (29536) serves bus A directly; the Web service runs.

  flood     the simulator's traffic generator puts RATE frames/s (default
            20000) on bus A for SECONDS (6) in five windows: nobody (the
            daemon's baseline), python-can's socketcand client on the
            daemon's service, the same client on the simulator's endpoint
            (the peer figure: rate ratio >= 1.0 asked), a WebSocket stream
            client, and both socketcand clients at once (the ratio least
            moved by the rest of the machine). Daemon CPU per forwarded
            frame (above the baseline) of the socketcand client against the
            WebSocket client's (ratio <= 2 asked)
  latency   a python-can peer on the simulator's endpoint sends 1 k frames/s
            carrying its send time; p50/p99 until a plain-socket socketcand
            client of the daemon's service has each frame, against the same
            for a WebSocket stream client (p99 ratio <= 1.5 asked)

Usage: perf/socketcand/socketcand_bench.py [flood|latency ...]   (build/ first)
"""
from __future__ import annotations

import json
import os
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
os.environ.setdefault("ZM_BUILD_DIR", str(ROOT / "build"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "perf" / "web"))
from sandbox import Sandbox  # noqa: E402
import web_bench  # noqa: E402

ZMCLI = Path(os.environ.get("ZM_BENCH_ZMCLI", ROOT / "build" / "cli" / "zmcli"))
SERVICE = 29600
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "20001", uid: 5A4D00000011, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x5021, serial: "20002", uid: 5A4D00000012, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
    """)

# Counts frames until the stream has been quiet for 2 s; prints frames, rate,
# and what they cost the client: its CPU per frame and frames per recv() call
# (python-can reads 1024 bytes at most a call, select() before each).
PYCAN_COUNT = r"""
import can, json, resource, sys, time
bus = can.Bus(interface="socketcand", host="127.0.0.1", port=int(sys.argv[1]), channel=sys.argv[2])
class Counted:
    def __init__(self, sock):
        self.sock, self.calls = sock, 0
    def fileno(self):
        return self.sock.fileno()
    def recv(self, n):
        self.calls += 1
        return self.sock.recv(n)
    def close(self):
        self.sock.close()
sock = Counted(bus._SocketCanDaemonBus__socket)
bus._SocketCanDaemonBus__socket = sock
print("ready", flush=True)
n, first, last, calls0, cpu0 = 0, None, None, 0, 0.0
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
while True:
    m = bus.recv(2)
    now = time.monotonic()
    if m is None:
        if first is not None:
            break
        continue
    if first is None:
        first, calls0, cpu0 = now, sock.calls - 1, cpu()
    n += 1
    last = now
print(json.dumps({"frames": n, "rate": (n - 1) / (last - first) if n > 1 else 0,
                  "client_cpu_us_per_frame": (cpu() - cpu0) * 1e6 / max(n, 1),
                  "frames_per_recv": n / max(sock.calls - calls0, 1)}), flush=True)
"""

WS_COUNT = r"""
import base64, json, os, socket, time
s = socket.create_connection(("127.0.0.1", 8080), timeout=30)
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
s.settimeout(2)
n, first, last = 0, None, None
while True:
    try:
        b = s.recv(1 << 20)
    except socket.timeout:
        if first is not None:
            break
        continue
    if not b:
        break
    buf += b
    now = time.monotonic()
    while len(buf) >= 2:
        op, ln, at = buf[0] & 0x0F, buf[1] & 0x7F, 2
        if ln == 126:
            if len(buf) < 4:
                break
            ln, at = int.from_bytes(buf[2:4], "big"), 4
        elif ln == 127:
            if len(buf) < 10:
                break
            ln, at = int.from_bytes(buf[2:10], "big"), 10
        if len(buf) < at + ln:
            break
        m, buf = buf[at:at + ln], buf[at + ln:]
        if op == 2:
            if first is None:
                first = now
            n += 1
            last = now
print(json.dumps({"frames": n, "rate": (n - 1) / (last - first) if n > 1 else 0}), flush=True)
"""

# The latency receiver on the daemon's service, a plain socket like the
# web bench's "bus" stage.
CAND_STAGE = r"""
s = socket.create_connection(("127.0.0.1", %d), timeout=20)
buf = b""
for cmd in (None, b"< open zm20001p0 >", b"< rawmode >"):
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
""" % SERVICE


def setup():
    sb = Sandbox(Path(tempfile.mkdtemp(prefix="zm-cand-bench-")) / "sb")
    import test_web
    b = test_web.Bench(sb, ZMCLI, CONFIG)
    b.ok("daemon", "start", "--channel=20001/0")
    b.ok("socketcand", "start", "--channel=20001/0", f"--port={SERVICE}")
    b.ok("web", "start")
    daemon = web_bench.sandbox_process(sb, lambda cmd, comm: b"__daemon__" in cmd)
    return sb, b, daemon


def flood():
    rate = int(os.environ.get("RATE", "20000"))
    seconds = float(os.environ.get("SECONDS", "6"))
    sb, b, daemon = setup()
    try:
        b.ctl("timing", "off")
        b.ctl("logging", "a", "off")
        b.ctl("logging", "b", "off")
        out = {"rate": rate, "seconds": seconds, "windows": {}}
        on_daemon = ["/usr/bin/python3", "-c", PYCAN_COUNT, str(SERVICE), "zm20001p0"]
        on_simulator = ["/usr/bin/python3", "-c", PYCAN_COUNT, "29536", "A"]
        receivers = {
            "baseline": [],
            "socketcand_daemon": [on_daemon],
            "socketcand_simulator": [on_simulator],
            "websocket": [["/usr/bin/python3", "-c", WS_COUNT]],
            # Both clients in one window: whatever else the machine runs
            # takes from both alike.
            "together": [on_daemon, on_simulator],
        }
        for name, argvs in receivers.items():
            ps = []
            for argv in argvs:
                p = sb.popen(argv, env=b.env)
                line = p.stdout.readline()
                if line.strip() != "ready":
                    raise SystemExit(f"{name}: {line}{p.stderr.read()}")
                ps.append(p)
            time.sleep(0.3)
            cpu0 = web_bench.cpu_seconds(daemon)
            b.ctl("traffic", "add", "A", "500", str(rate), "classic")
            time.sleep(seconds)
            b.ctl("traffic", "remove", "all")
            time.sleep(0.5)
            cpu = web_bench.cpu_seconds(daemon) - cpu0
            each = []
            for p in ps:
                o, e = p.communicate(timeout=60)
                each.append(json.loads(o.strip().splitlines()[-1]) if o.strip() else {"frames": 0, "rate": 0})
            got = {"frames": 0, "rate": 0}
            if len(each) == 1:
                got = each[0]
            elif each:
                got = {"daemon": each[0], "simulator": each[1]}
            got["daemon_cpu_s"] = cpu
            out["windows"][name] = got
            time.sleep(0.5)
        w = out["windows"]
        base = w["baseline"]["daemon_cpu_s"]
        for name in ("socketcand_daemon", "websocket"):
            w[name]["cpu_us_per_frame_above_baseline"] = (w[name]["daemon_cpu_s"] - base) * 1e6 / max(w[name]["frames"], 1)
            w[name]["cpu_us_per_frame"] = w[name]["daemon_cpu_s"] * 1e6 / max(w[name]["frames"], 1)
        out["rate_ratio_daemon_vs_simulator"] = w["socketcand_daemon"]["rate"] / max(w["socketcand_simulator"]["rate"], 1e-9)
        t = w["together"]
        out["rate_ratio_together"] = t["daemon"]["rate"] / max(t["simulator"]["rate"], 1e-9)
        # What the same client spends per frame on either stream: the rate
        # follows it once the client, not the flood, sets the pace.
        out["client_cpu_ratio_daemon_vs_simulator"] = (w["socketcand_daemon"].get("client_cpu_us_per_frame", 0) /
                                                       max(w["socketcand_simulator"].get("client_cpu_us_per_frame", 0),
                                                           1e-9))
        # Above the baseline is what each client costs; the whole includes
        # the receive path both share (and is steadier on a busy machine).
        out["cpu_ratio_socketcand_vs_websocket_above_baseline"] = (
            w["socketcand_daemon"]["cpu_us_per_frame_above_baseline"] /
            max(w["websocket"]["cpu_us_per_frame_above_baseline"], 1e-9))
        out["cpu_ratio_socketcand_vs_websocket_whole"] = (w["socketcand_daemon"]["cpu_us_per_frame"] /
                                                          w["websocket"]["cpu_us_per_frame"])
        out["load"] = os.getloadavg()[0]
        return out
    finally:
        b.run("daemon", "stop")
        sb.close()


def latency():
    n = int(os.environ.get("FRAMES", "3000"))
    sb, b, _ = setup()
    saved = dict(web_bench.STAGES)
    try:
        web_bench.STAGES.clear()
        # The Web bench's harness reports its ws and sse stages as well.
        web_bench.STAGES.update({"ws": saved["ws"], "sse": saved["sse"], "ws_plain": saved["ws_plain"],
                                 "socketcand": CAND_STAGE})
        out = web_bench.latency_stages(b, n)
        st = out["stages"]
        return {"frames": n, "socketcand": {k: st["socketcand"][k] for k in ("n", "p50_ms", "p99_ms")},
                "websocket": {k: st["ws_plain"][k] for k in ("n", "p50_ms", "p99_ms")},
                "p99_ratio_socketcand_vs_websocket": st["socketcand"]["p99_ms"] / st["ws_plain"]["p99_ms"],
                "load": os.getloadavg()[0]}
    finally:
        web_bench.STAGES.clear()
        web_bench.STAGES.update(saved)
        b.run("daemon", "stop")
        sb.close()


def main():
    which = sys.argv[1:] or ["flood", "latency"]
    results = {}
    if "flood" in which:
        results["flood"] = flood()
        print(json.dumps({"flood": results["flood"]}, indent=2), flush=True)
    if "latency" in which:
        results["latency"] = latency()
        print(json.dumps({"latency": results["latency"]}, indent=2), flush=True)


if __name__ == "__main__":
    main()
