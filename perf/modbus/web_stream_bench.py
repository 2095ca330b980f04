#!/usr/bin/python3
"""How soon a poll job's stored sample reaches a client of the Modbus value
stream (GET /api/v1/modbus/values/{job}/stream), against the message SSE's
frame-to-event latency measured in the same run, in one sandbox (network
namespace) like the e2e tests.

A pymodbus server is polled every INTERVAL ms (default 20) by a job on the
daemon; each sample carries the wall-clock millisecond it was stored
(timestamp_ms), and the receiver takes its own wall clock when the event has
arrived (so the sample figures carry up to 1 ms of rounding). Meanwhile a
python-can peer on the simulator's socketcand sends RATE frames/s (default
200) carrying their send time (monotonic ns), read back by a message SSE
client. Both receivers are python3 http.client-level socket readers, each
its own process. Prints p50 and p99 of both and the ratio of the p99s.

Usage: perf/modbus/web_stream_bench.py   (build/ first)
       SECONDS=10 INTERVAL=20 RATE=200 perf/modbus/web_stream_bench.py
"""
from __future__ import annotations

import json
import os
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

import web_api  # noqa: E402

ZMCLI = Path(os.environ.get("ZM_WEB_BENCH_ZMCLI", ROOT / "build" / "cli" / "zmcli"))
PEERS = ROOT / "tests" / "modbus" / "peers"

CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "20001", uid: 5A4D00000011, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
    """)

HEAD = web_api.PRELUDE + textwrap.dedent(r'''
    import struct
    SECONDS = float(sys.argv[1])
    lat = []
    def sse_open(path):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode())
        head = read_head(s)
        assert head.startswith(b"HTTP/1.1 200"), head
        return s, head.partition(b"\r\n\r\n")[2]
    ''')

# Each receiver prints "ready", reads for SECONDS (plus a second), then
# prints its latencies (ms) as JSON once told (a line on stdin).
MODBUS = r'''
s, buf = sse_open("/api/v1/modbus/values/bench/stream")
print("ready", flush=True)
end = time.time() + SECONDS + 1
s.settimeout(1)
first = True
while time.time() < end:
    try:
        b = s.recv(65536)
    except socket.timeout:
        continue
    if not b:
        break
    buf += b
    now_ms = time.time_ns() / 1e6
    while b"\n\n" in buf:
        block, buf = buf.split(b"\n\n", 1)
        if b"event: modbus" in block:
            doc = json.loads(block.split(b"data: ", 1)[1])
            # The first event replays what was stored before the client came.
            if not first:
                lat += [now_ms - x["timestamp_ms"] for x in doc["samples"]]
            first = False
'''

MESSAGES = r'''
s, buf = sse_open("/api/v1/messages/stream?from=now")
print("ready", flush=True)
end = time.time() + SECONDS + 1
s.settimeout(1)
while time.time() < end:
    try:
        b = s.recv(65536)
    except socket.timeout:
        continue
    if not b:
        break
    buf += b
    now = time.perf_counter_ns()
    while b"\n\n" in buf:
        block, buf = buf.split(b"\n\n", 1)
        if b"event: message" in block:
            ev = json.loads(block.split(b"data: ", 1)[1])
            if len(ev["data"]) == 16:
                lat.append((now - struct.unpack(">Q", bytes.fromhex(ev["data"]))[0]) / 1e6)
'''

TAIL = "\nsys.stdin.readline()\nprint(json.dumps(lat), flush=True)\n"

SEND = r'''
import can
RATE = float(sys.argv[2])
bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
start = time.perf_counter()
i = 0
while time.perf_counter() - start < SECONDS:
    target = start + i / RATE
    while time.perf_counter() < target:
        time.sleep(0.0002)
    bus.send(can.Message(arbitration_id=0x100, data=struct.pack(">Q", time.perf_counter_ns()), is_extended_id=False))
    i += 1
bus.shutdown()
'''


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * q))]


def main():
    seconds = float(os.environ.get("SECONDS", "10"))
    interval = int(os.environ.get("INTERVAL", "20"))
    rate = float(os.environ.get("RATE", "200"))
    sb = Sandbox(Path(tempfile.mkdtemp(prefix="zm-modbus-web-bench-")) / "sb")
    b = web_api.WebBench(sb, ZMCLI, CONFIG)
    try:
        b.ok("web", "start")
        b.ok("channel", "open", "--channel=20001/0")
        port_file = sb.root / "pm.port"
        sb.popen(["/usr/bin/python3", PEERS / "pymodbus_server.py", "socket", port_file])
        end = time.time() + 30
        while not (port_file.exists() and port_file.read_text().strip()) and time.time() < end:
            time.sleep(0.05)
        port = int(port_file.read_text())
        yaml = ROOT / "examples" / "meter.yaml"
        b.ok("--format=json", "modbus", "poll", "start", "--job=bench", f"--interval={interval}", f"--database={yaml}",
             "--resource=Voltage", "--transport=tcp", "--host=127.0.0.1", f"--tcp-port={port}", "--unit-id=1")
        procs = {}
        for name, code in (("modbus", MODBUS), ("messages", MESSAGES)):
            procs[name] = sb.popen(["/usr/bin/python3", "-c", HEAD + code + TAIL, str(seconds)], env=b.env,
                                   stdin=subprocess.PIPE)
            line = procs[name].stdout.readline()
            if line.strip() != "ready":
                raise SystemExit(f"{name}: {line}{procs[name].stderr.read()}")
        r = sb.run(["/usr/bin/python3", "-c", HEAD + SEND, str(seconds), str(rate)], env=b.env,
                   timeout=seconds + 120)
        if r.returncode != 0:
            raise SystemExit(r.stdout + r.stderr)
        lat = {}
        for name, p in procs.items():
            got, err = p.communicate("go\n", timeout=seconds + 60)
            lat[name] = json.loads(got.strip().splitlines()[-1]) if got.strip() else []
            if not lat[name]:
                raise SystemExit(f"{name}: nothing received\n{err}")
        out = {"seconds": seconds, "poll_interval_ms": interval, "frame_rate": rate}
        for name in ("modbus", "messages"):
            out[name] = {"n": len(lat[name]), "p50_ms": round(pct(lat[name], 0.5), 3),
                         "p99_ms": round(pct(lat[name], 0.99), 3)}
        out["modbus_to_messages_p99_ratio"] = round(out["modbus"]["p99_ms"] / out["messages"]["p99_ms"], 3)
        print(json.dumps(out, indent=1))
    finally:
        b.run("daemon", "stop")
        sb.close()


if __name__ == "__main__":
    main()
