#!/usr/bin/python3
"""Load and validate a maximal bench profile (16 networks, 32 nodes, 16
connections, 64 polls) against Python's json module parsing the same two
files in-process (read and json.loads, nothing else), same run.

  /usr/bin/python3 perf/bench/profile_bench.py [build-dir] [iterations]

Ratio = ours / json's time per iteration (below 1: ours is faster).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000

proj = tempfile.mkdtemp(prefix="zm-bench-profile-")
dot = os.path.join(proj, ".zmcli")
os.mkdir(dot)
open(os.path.join(proj, "body.dbc"), "w").close()
networks, connections = {}, {}
for i in range(16):
    name = f"net{i:02d}"
    networks[name] = {"bus": "can", "mode": "normal", "nbitrate_kbps": 500, "dbitrate_kbps": 2000, "bitrate_bps": 0,
                      "data_bits": 0, "stop_bits": 0, "tcp_port": 0, "parity": "", "databases": ["body.dbc"]}
    connections[name] = {"channel": f"{10356 + i}/0", "termination": "120", "pullup": "", "power": "",
                         "analyzer_model": "analyzer", "firmware": "2.6.0.0", "provider": "", "serial_port": "",
                         "host": ""}
nodes = {f"node{i:02d}": {"network": f"net{i % 16:02d}",
                          "uds": {"request_id": f"0x{0x700 + i:X}", "response_id": f"0x{0x780 + i:X}",
                                  "addressing": "normal-11bit", "padding": "0xCC"}} for i in range(32)}
polls = [{"name": f"poll{i:02d}", "network": f"net{i % 16:02d}", "source_name": f"Signal{i}", "interval_ms": 100,
          "on_change": i % 2} for i in range(64)]
target = {"schema_version": 1, "target": {"name": "bench", "variant": "v1", "kind": "target"},
          "default_network": "net00", "default_node": "node00", "networks": networks, "nodes": nodes, "polls": polls}
local = {"schema_version": 1, "connections": connections, "validated": {"method": "perf"},
         "local_paths": {"security_algorithm": ""}}
paths = [os.path.join(dot, "target.json"), os.path.join(dot, "bench.local.json")]
for path, doc in zip(paths, (target, local)):
    with open(path, "w") as f:
        f.write(json.dumps(doc, indent=2) + "\n")
size = sum(os.path.getsize(p) for p in paths)


def python_ns():
    t = time.perf_counter_ns()
    for _ in range(n):
        for p in paths:
            with open(p, "rb") as f:
                json.loads(f.read())
    return (time.perf_counter_ns() - t) / n


def ours_ns():
    r = subprocess.run([os.path.join(build, "perf", "bench", "perf_bench_profile"), proj, str(n)],
                       capture_output=True, text=True, check=True)
    fields = dict(w.split("=") for w in r.stdout.split())
    assert fields["networks"] == "16" and fields["nodes"] == "32" and fields["polls"] == "64", r.stdout
    return float(fields["ns"])


try:
    rounds = [(ours_ns(), python_ns()) for _ in range(5)]
finally:
    shutil.rmtree(proj)
ours = sorted(r[0] for r in rounds)[2]
peer = sorted(r[1] for r in rounds)[2]
print(f"two files, {size} bytes; median of 5 rounds x {n} iterations")
print(f"ours (load + validate with database check): {ours / 1000:.1f} us")
print(f"python json (read + loads only):            {peer / 1000:.1f} us")
print(f"ratio ours/python: {ours / peer:.2f}")
