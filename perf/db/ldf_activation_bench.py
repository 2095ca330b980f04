#!/usr/bin/python3
"""Activation of a 64-entry LDF schedule through a running daemon onto a
simulated LIN master, against the daemon's plainest round trip.

Run inside a sandbox (the daemon binds its fixed port):
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/db/ldf_activation_bench.py [build-dir] [runs]

Activation is one `zmcli ldf schedule activate` process making 66 daemon
requests (clear, 64 adds, activate). Each add on a running schedule reloads
the whole table, so the device sees a table write per add: the simulator's
control log of the master is counted per activation. The peer is 66
in-process `daemon status` round trips (perf_daemon_traffic_ipc, same run)
plus one whole `zmcli daemon status` process for the start-up both pay.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import json

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")
ipc_bench = os.path.join(build, "perf", "daemon", "perf_daemon_traffic_ipc")

tmp = tempfile.mkdtemp(prefix="zm-ldf-activation-bench-")
sock = os.path.join(tmp, "zmsim.sock")
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write("""devices:
  - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0, ports: [{bus: L, cap: 1}, {bus: A}]}
  - {name: c, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0, ports: [{bus: L, cap: 1}, {bus: A}]}
""")
ldf = os.path.join(tmp, "long.ldf")
with open(ldf, "w") as f:
    f.write("""LIN_description_file;
LIN_protocol_version = "2.1";
LIN_language_version = "2.1";
LIN_speed = 19.2 kbps;
Nodes { Master: M, 5 ms, 0.1 ms; Slaves: S; }
Signals { Lamp: 8, 0x5A, M, S; Temp: 16, 0, S, M; }
Frames { Command: 0x10, M, 1 { Lamp, 0; } Status: 0x21, S, 2 { Temp, 0; } }
Schedule_tables { Long { %s } }
""" % " ".join(("Command" if i % 2 == 0 else "Status") + " delay 5 ms;" for i in range(64)))

env = dict(os.environ, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")
MASTER = "--channel=10357/0"


def zm(*words):
    r = subprocess.run([zmcli, *words], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (words, r.stdout, r.stderr)
    return r.stdout


def ctl(*words):
    return subprocess.run([zmsim, "ctl", f"--socket={sock}", *words], capture_output=True, text=True,
                          check=True).stdout


def timed(*words):
    t0 = time.perf_counter()
    zm(*words)
    return (time.perf_counter() - t0) * 1000.0


try:
    zm("daemon", "start")
    zm("channel", "open", MASTER, "--mode=master")
    zm("channel", "open", "--channel=10358/0", "--mode=slave")
    zm("channel", "open", "--channel=10357/1")
    zm("channel", "open", "--channel=10358/1")
    activate = ("ldf", "schedule", "activate", "Long", MASTER, f"--ldf={ldf}")
    zm(*activate)  # warm: the schedule runs, so every later activation starts with a clear of a running table

    act_ms, status_ms = [], []
    counts = None
    for i in range(runs):
        ctl("log-clear", "b")
        act_ms.append(timed(*activate))
        status_ms.append(timed("daemon", "status"))
        if counts is None:
            ctrl = [json.loads(x)["data"] for x in ctl("log", "b", "ctrl").splitlines() if x.startswith("{")]
            c9 = [d for d in ctrl if d["request"] == 0xC9 and d["dir"] == "out"]
            counts = (len(ctrl), len(c9), sum(1 for d in c9 if d["value"] == 0))
    shown = json.loads(zm("lin", "schedule", "show", MASTER, "--format=json"))
    assert shown["active"] and len(shown["entries"]) == 64

    out = subprocess.run([ipc_bench, "10357/1", "2000"], env=env, capture_output=True, text=True, check=True).stdout
    status_us = float(out.split("daemon_status_json p50_us=")[1].split()[0])

    act = statistics.median(act_ms)
    proc = statistics.median(status_ms)
    peer = proc + 65 * status_us / 1000.0
    print(f"activation_64 p50_ms={act:.1f} runs={runs}")
    print(f"device requests per activation: control={counts[0]} task_records_written={counts[1]} "
          f"table_writes={counts[2]}")
    print(f"peer: daemon status process p50_ms={proc:.1f}; in-process round trip p50_us={status_us:.1f}; "
          f"one process + 65 round trips = {peer:.1f} ms")
    print(f"ratio activation / peer = {act / peer:.2f}")
finally:
    subprocess.run([zmcli, "daemon", "stop"], env=env, capture_output=True, timeout=60)
    sim.terminate()
    sim.wait(timeout=10)
