#!/usr/bin/python3
"""The signal stream (GET /api/v1/signals/stream) on a full daemon, each part
in its own sandbox:

  keepup   one signal of a message sent back to back (`message send
           --count=N --cycle=0`) by a second simulated port on a 1 Mbit/s
           classic bus with the simulator's bus timing on (~7 k frames/s):
           signal events the stream delivered against frames sent, gap
           events (must be 0), and the rate the client saw
  latency  a python-can peer on the simulator's socketcand sends FRAMES
           frames at 100 frames/s carrying its send time (a 64-bit signal);
           p50/p99 until an SSE client of the signal stream has each sample,
           and the same for an SSE client of the message stream reading the
           same frames: the ratio of the p99s

Usage: perf/web/signal_sse_bench.py [keepup|latency ...]   (build/ first)
N (default 10000) frames for keepup; FRAMES (default 500) for latency.
SENDER=traffic: keepup's frames come from the simulator's traffic generator
on the bus instead of the second port (the bus then runs at its full rate).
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
from sandbox import Sandbox  # noqa: E402

ZMCLI = Path(os.environ.get("ZM_WEB_BENCH_ZMCLI", ROOT / "build" / "cli" / "zmcli"))

CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "20001", uid: 5A4D00000011, firmware: 2.6.0.0, ports: [{bus: A}, {bus: A}]}
    """)

# One message whose only signal is the sender's monotonic clock in ns.
DBC = textwrap.dedent("""\
    VERSION ""

    BU_: Peer

    BO_ 256 Probe: 8 Peer
     SG_ SentNs : 0|64@1+ (1,0) [0|0] "ns" Peer
    """)

CLIENT = r"""
import json, socket, struct, sys, time
kind, path, n, idle = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
s = socket.create_connection(("127.0.0.1", 8080), timeout=30)
s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n".encode())
s.settimeout(idle)
buf, lat, events, gaps, first, last, ids = b"", [], 0, 0, None, None, []
print("ready", flush=True)
try:
    while events < n:
        b = s.recv(262144)
        if not b:
            break
        now = time.perf_counter_ns()
        buf += b
        while b"\n\n" in buf:
            block, buf = buf.split(b"\n\n", 1)
            if b"event: gap" in block:
                gaps += 1
            elif b"event: signal" in block or b"event: message" in block:
                ev = json.loads(block.split(b"data: ", 1)[1])
                if kind == "signal":
                    sent = ev["raw"]
                    ids.append(ev["sequence"])
                else:
                    if len(ev.get("data", "")) != 16 or ev.get("direction") != "rx":
                        continue
                    sent = struct.unpack("<Q", bytes.fromhex(ev["data"]))[0]
                events += 1
                first = first or now
                last = now
                lat.append(now - sent)
except socket.timeout:
    pass
contiguous = all(b - a == 1 for a, b in zip(ids, ids[1:]))
print(json.dumps({"events": events, "gaps": gaps, "contiguous": contiguous,
                  "seconds": (last - first) / 1e9 if first and last and last > first else 0, "lat": lat}))
"""

SEND = r"""
import can, struct, sys, time
n = int(sys.argv[1])
bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
start = time.perf_counter()
for i in range(n):
    target = start + i / 100.0
    while time.perf_counter() < target:
        time.sleep(0.0005)
    bus.send(can.Message(arbitration_id=0x100, data=struct.pack("<Q", time.perf_counter_ns()), is_extended_id=False))
time.sleep(0.5)
bus.shutdown()
"""


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * q))] / 1e6 if v else float("nan")


class Run:
    def __init__(self):
        import test_web_signals
        self.sb = Sandbox(Path(tempfile.mkdtemp(prefix="zm-signal-bench-")) / "sb")
        self.b = test_web_signals.Bench(self.sb, ZMCLI, CONFIG)
        (self.sb.root / "probe.dbc").write_text(DBC)

    def plan(self, channel):
        out = self.b.py(f'out["p"] = plan({channel!r}, "probe.dbc", "Probe")')["p"]
        assert out[0] == 201, out
        return out[1]["plan_id"]

    def client(self, kind, path, n, idle):
        p = self.sb.popen(["/usr/bin/python3", "-c", CLIENT, kind, path, str(n), str(idle)], env=self.b.env)
        line = p.stdout.readline()
        assert line.strip() == "ready", line + p.stderr.read()
        return p

    def close(self):
        self.b.run("daemon", "stop")
        self.sb.close()


def keepup(n):
    r = Run()
    try:
        r.b.ok("web", "start")
        r.b.ok("channel", "open", "--channel=20001/0", "--nbitrate=1000")
        r.b.ok("channel", "open", "--channel=20001/1", "--nbitrate=1000")
        r.b.ctl("timing", "on")
        pid = r.plan("20001/0")
        want = 10**9 if os.environ.get("SENDER") == "traffic" else n  # traffic: until the stream is idle
        c = r.client("signal", f"/api/v1/signals/stream?plan={pid}&signal=SentNs&from=now", want, 2.0)
        time.sleep(0.5)
        t0 = time.perf_counter()
        if os.environ.get("SENDER") == "traffic":
            # The simulator's own generator as the second node: as fast as
            # the bus carries frames, for the time N frames take at 7 k/s.
            r.b.ctl("traffic", "add", "A", "1000", "20000", "classic", "ids=256-256")
            time.sleep(n / 7000)
            r.b.ctl("traffic", "remove", "all")
            time.sleep(0.5)
            n = r.b.py('out["p"] = doc("GET", "/api/v1/signals")[1]["plans"]')["p"][0]["decoded_frames"]
        else:
            sent = r.b.run("message", "send", "--channel=20001/1", "--id=0x100", "--data=0102030405060708",
                           f"--count={n}", "--cycle=0", timeout=300)
            assert sent.returncode == 0, sent.stdout + sent.stderr
        send_s = time.perf_counter() - t0
        got = json.loads(c.communicate(timeout=120)[0].strip().splitlines()[-1])
        plans = r.b.py('out["p"] = doc("GET", "/api/v1/signals")[1]["plans"]')["p"]
        return {"frames_sent": n, "send_seconds": round(send_s, 3), "sender_frames_per_s": None if os.environ.get("SENDER") == "traffic" else round(n / send_s),
                "decoded_frames": plans[0]["decoded_frames"], "frame_gaps": plans[0]["frame_gaps"],
                "events": got["events"], "gap_events": got["gaps"], "contiguous": got["contiguous"],
                "client_samples_per_s": round(got["events"] / got["seconds"]) if got["seconds"] else None,
                "events_per_frame": got["events"] / n}
    finally:
        r.close()


def latency(frames):
    r = Run()
    try:
        r.b.ok("web", "start")
        r.b.ok("channel", "open", "--channel=20001/0")
        pid = r.plan("20001/0")
        sig = r.client("signal", f"/api/v1/signals/stream?plan={pid}&signal=SentNs&from=now", frames, 10.0)
        msg = r.client("message", "/api/v1/messages/stream?from=now", frames, 10.0)
        time.sleep(0.5)
        env = dict(r.b.env)
        s = r.sb.run(["/usr/bin/python3", "-c", SEND, str(frames)], env=env, timeout=600)
        assert s.returncode == 0, s.stderr
        out = {}
        for name, p in (("signal_sse", sig), ("message_sse", msg)):
            got = json.loads(p.communicate(timeout=120)[0].strip().splitlines()[-1])
            out[name] = {"n": got["events"], "gaps": got["gaps"], "p50_ms": pct(got["lat"], 0.5),
                         "p99_ms": pct(got["lat"], 0.99), "max_ms": pct(got["lat"], 1.0)}
        out["p99_ratio_signal_to_message"] = out["signal_sse"]["p99_ms"] / out["message_sse"]["p99_ms"]
        return out
    finally:
        r.close()


def main():
    which = sys.argv[1:] or ["keepup", "latency"]
    results = {}
    with open("/proc/loadavg") as f:
        results["loadavg_before"] = f.read().split()[:3]
    if "keepup" in which:
        results["keepup"] = keepup(int(os.environ.get("N", "10000")))
    if "latency" in which:
        results["latency"] = latency(int(os.environ.get("FRAMES", "500")))
    with open("/proc/loadavg") as f:
        results["loadavg_after"] = f.read().split()[:3]
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
