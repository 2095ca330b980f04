#!/usr/bin/python3
"""message recv under a flood, and channel enumerate's whole-process time.

A socketcand peer floods bus A of the simulator with N classic frames as fast
as the text protocol carries them. In the same run three receivers take the
flood: `zmcli message recv --format=jsonl` into a file (device a), the same
with `--format=csv` (device b), and python-can 4.1's socketcand client. Each
reports the frames it got and its rate from the first to the last frame;
the zmcli figures are also given as a ratio to python-can's.

Then `zmcli channel enumerate` with two simulated devices is timed as a whole
process (mean of repeated runs) next to /bin/true.

Usage: perf/bus/recv_flood_bench.py [build-dir] [frames]
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


tmp = tempfile.mkdtemp(prefix="zm-bus-bench-")
sock = os.path.join(tmp, "zmsim.sock")
port = free_port()
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write(f"""socketcand: {{host: 127.0.0.1, port: {port}}}
devices:
  - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
  - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: C}}]}}
""")
env = dict(os.environ, TMPDIR=tmp, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")


def start_recv(channel, fmt, path):
    out = open(path, "w")
    p = subprocess.Popen([zmcli, "message", "recv", f"--channel={channel}", f"--count={frames}", "--duration=120",
                          f"--format={fmt}", "--verbose"], stdout=out, stderr=subprocess.PIPE, text=True, env=env)
    while not p.stderr.readline().startswith("Receiving on"):
        pass
    return p


def rate_of(stamps):
    if len(stamps) < 2 or stamps[-1] <= stamps[0]:
        return 0.0
    return (len(stamps) - 1) / (stamps[-1] - stamps[0])


try:
    jsonl_path, csv_path = os.path.join(tmp, "recv.jsonl"), os.path.join(tmp, "recv.csv")
    p_jsonl = start_recv("10356/0", "jsonl", jsonl_path)
    p_csv = start_recv("10357/0", "csv", csv_path)

    import logging

    import can
    logging.getLogger("can").setLevel(logging.ERROR)  # its parser logs every partial read
    peer = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="A")
    peer_stamps = []

    def peer_reader():
        deadline = time.monotonic() + 120
        while len(peer_stamps) < frames and time.monotonic() < deadline:
            m = peer.recv(timeout=1.0)
            if m is not None:
                peer_stamps.append(time.monotonic())

    reader = threading.Thread(target=peer_reader)
    reader.start()

    flood = socket.create_connection(("127.0.0.1", port))
    flood.recv(64)
    flood.sendall(b"< open A >")
    flood.recv(64)
    flood.sendall(b"< rawmode >")
    flood.recv(64)
    payload = b"".join(b"< send %X 8 %s >" % (0x100 + i % 0x600, b" ".join(b"%02X" % ((i >> s) & 0xFF)
                                                                            for s in (0, 8, 16, 24, 0, 8, 16, 24)))
                       for i in range(frames))
    t0 = time.monotonic()
    flood.sendall(payload)
    p_jsonl.wait(timeout=180)
    p_csv.wait(timeout=180)
    reader.join()
    wall = time.monotonic() - t0
    flood.close()
    peer.shutdown()

    def zm_stats(path, fmt):
        with open(path) as f:
            lines = f.read().splitlines()
        if fmt == "csv":
            lines = lines[1:]
            stamps = [float(x.split(",", 1)[0]) for x in lines]
        else:
            stamps = [json.loads(x)["timestamp"] for x in lines]
        return len(lines), rate_of(stamps)

    n_jsonl, r_jsonl = zm_stats(jsonl_path, "jsonl")
    n_csv, r_csv = zm_stats(csv_path, "csv")
    r_peer = rate_of(peer_stamps)
    print(f"flood of {frames} classic frames over socketcand, all receivers in one run ({wall:.2f} s wall)")
    print(f"{'receiver':<34} {'frames':>8} {'lost':>6} {'records/s':>11} {'vs python-can':>14}")
    for name, n, r in (("zmcli message recv --format=jsonl", n_jsonl, r_jsonl),
                       ("zmcli message recv --format=csv", n_csv, r_csv),
                       ("python-can socketcand client", len(peer_stamps), r_peer)):
        ratio = f"{r / r_peer:13.2f}x" if r_peer else "-"
        print(f"{name:<34} {n:8d} {frames - n:6d} {r:11.0f} {ratio:>14}")

    # Interleaved so that both commands see the same machine load.
    runs = 50
    cmds = {"/bin/true": ["/bin/true"], "zmcli channel enumerate": [zmcli, "channel", "enumerate"]}
    spent = dict.fromkeys(cmds, 0.0)
    for _ in range(runs):
        for name, argv in cmds.items():
            t = time.monotonic()
            subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, check=True)
            spent[name] += time.monotonic() - t
    base = spent["/bin/true"] / runs
    for name in cmds:
        mean = spent[name] / runs
        print(f"{name:<34} mean {mean * 1e3:8.2f} ms over {runs} runs ({mean / base:.1f}x /bin/true)")
finally:
    sim.terminate()
    sim.wait()
