#!/usr/bin/python3
"""The daemon's traffic commands as clients see them.

Run inside a sandbox (the daemon binds its fixed port):
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/daemon/traffic_bench.py [build-dir] [frames]

1. `message send` of one frame as a whole process: standalone (no daemon)
   against forwarded to the daemon, p50 of 50 runs each, same run.
2. Receive fan-out: 1, 4 and 16 concurrent forwarded `message recv
   --format=jsonl` on one slot while a simulated node floods the same bus
   beyond its capacity (simulator bus timing on, 500 kbit/s: the bus runs
   at full load); python-can 4.1's socketcand client reads the same flood.
   Every receiver must get every frame the bus carried (all receivers and
   python-can count the same); rates are taken from the frames' own
   timestamps (device time for zmcli, the socketcand stamps for python-can).
3. IPC round trips of a structured JSON `message send` with 8 slots open,
   beside `daemon status` (perf_daemon_traffic_ipc), bus timing off.
"""
import json
import logging
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 12000
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")
ipc_bench = os.path.join(build, "perf", "daemon", "perf_daemon_traffic_ipc")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


tmp = tempfile.mkdtemp(prefix="zm-traffic-bench-")
sock = os.path.join(tmp, "zmsim.sock")
port = free_port()
# a/0 receives; the six ports of b, c and d flood bus A; eight daemon slots in all.
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write(f"""timing: false
socketcand: {{host: 127.0.0.1, port: {port}}}
devices:
  - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
  - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: A}}]}}
  - {{name: c, pid: 0x5021, serial: "10358", uid: 5A4D00000003, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: A}}]}}
  - {{name: d, pid: 0x5021, serial: "10359", uid: 5A4D00000004, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: A}}]}}
""")
env = dict(os.environ, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")
SLOTS = ["10356/0", "10356/1", "10357/0", "10357/1", "10358/0", "10358/1", "10359/0", "10359/1"]


def zm(*words, check=True):
    r = subprocess.run([zmcli, *words], env=env, capture_output=True, text=True, timeout=120)
    if check and r.returncode != 0:
        raise SystemExit(f"zmcli {' '.join(words)}: {r.stdout}{r.stderr}")
    return r


def ctl(*words):
    return subprocess.run([zmsim, "ctl", f"--socket={sock}", *words], check=True, capture_output=True, text=True,
                          timeout=30).stdout


def timed_runs(words, runs=50):
    spent = []
    for _ in range(runs):
        t = time.monotonic()
        zm(*words)
        spent.append(time.monotonic() - t)
    return statistics.median(spent)


logging.getLogger("can").setLevel(logging.ERROR)
import can  # noqa: E402

peer = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="A")  # also acknowledges
try:
    # 1. whole processes
    send = ["message", "send", "--channel=10356/0", "--id=0x123", "--data=01 02 03 04"]
    standalone = timed_runs(send)
    zm("daemon", "start")
    for ch in SLOTS:
        zm("channel", "open", f"--channel={ch}")
    forwarded = timed_runs(send)
    version = timed_runs(["--version"])  # the floor of any whole process
    print(f"message send, whole process, p50 of 50: standalone {standalone * 1e3:.2f} ms, "
          f"forwarded {forwarded * 1e3:.2f} ms, forwarded {standalone / forwarded:.1f}x faster (target >= 5x); "
          f"zmcli --version {version * 1e3:.2f} ms; above that floor: standalone {(standalone - version) * 1e3:.2f} "
          f"ms, forwarded {(forwarded - version) * 1e3:.2f} ms, "
          f"{(standalone - version) / max(forwarded - version, 1e-6):.1f}x")

    # 3. IPC round trips (before the flood, bus timing off)
    r = subprocess.run([ipc_bench, "10356/0", "3000"], env=env, capture_output=True, text=True, timeout=300)
    print(r.stdout.strip() or r.stderr.strip())

    # 2. receive fan-out at full bus load
    ctl("timing", "on")
    while peer.recv(timeout=0.2) is not None:
        pass
    flood_s = max(2.0, frames / 4000.0)  # about 4,000 frames/s fit a 500 kbit/s bus
    print(f"fan-out: a node floods bus A at 6,000 frames/s for {flood_s:.1f} s (500 kbit/s, bus timing on)")
    print(f"{'receivers':>9} {'min got':>8} {'max got':>8} {'gaps':>5} {'load':>6} {'frames/s (min)':>15} "
          f"{'python-can got':>15} {'python-can f/s':>15} {'ratio':>6}")
    for k in (1, 4, 16):
        outs = [os.path.join(tmp, f"recv{k}-{i}.jsonl") for i in range(k)]
        procs = [subprocess.Popen([zmcli, "message", "recv", "--channel=10356/0", f"--duration={int(flood_s) + 4}",
                                   "--format=jsonl"], stdout=open(o, "w"),
                                  stderr=subprocess.DEVNULL, env=env) for o in outs]
        stamps = []

        def peer_reader():
            deadline = time.monotonic() + flood_s + 6
            while time.monotonic() < deadline:
                m = peer.recv(timeout=0.5)
                if m is not None and 0x500 <= m.arbitration_id <= 0x5FF:
                    stamps.append(m.timestamp)

        reader = threading.Thread(target=peer_reader)
        reader.start()
        time.sleep(1.5)  # every capture has its cursor
        ctl("traffic", "add", "A", "500", "6000", "classic", "ids=0x500-0x5FF")
        time.sleep(flood_s)
        ctl("traffic", "remove", "all")
        for p in procs:
            p.wait(timeout=180)
        reader.join()
        got, gaps, rates, loads = [], 0, [], []
        for o in outs:
            ts, n = [], 0
            with open(o) as f:
                for line in f:
                    d = json.loads(line)
                    if d.get("event") == "gap":
                        gaps += 1
                    elif "id" in d:
                        n += 1
                        ts.append(d["ts"])
            got.append(n)
            if len(ts) > 1:
                span = (ts[-1] - ts[0]) % (1 << 32)
                rates.append((len(ts) - 1) / (span / 1e6))
                step = min(((b - a) % (1 << 32)) for a, b in zip(ts, ts[1:]) if b != a)
                loads.append((len(ts) - 1) * step / span)
        peer_rate = (len(stamps) - 1) / (stamps[-1] - stamps[0]) if len(stamps) > 1 else 0.0
        zrate = min(rates) if rates else 0.0
        print(f"{k:9d} {min(got):8d} {max(got):8d} {gaps:5d} {min(loads) if loads else 0:6.3f} {zrate:15.0f} "
              f"{len(stamps):15d} {peer_rate:15.0f} {zrate / peer_rate if peer_rate else 0:6.2f}")
    ctl("timing", "off")
finally:
    zm("daemon", "stop", check=False)
    peer.shutdown()
    sim.terminate()
    sim.wait()
