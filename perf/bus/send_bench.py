#!/usr/bin/python3
"""Whole-process `message send` against `channel enumerate`, and a 100,000
frame send against python-can over the simulator's socketcand endpoint.

1. hyperfine (same run): `zmcli channel enumerate`, one-frame `message send`
   on a simulated USB channel (a receiver on the bus acknowledges) and on a
   virtual channel; each send is given as a ratio to enumerate.
2. `message send --count=N` of 8-byte frames at default options on USB
   channel 10356/0 (device b's port acknowledges): frames the sender counted,
   frames the devices counted on the bus, frames/s. Then python-can 4.1's
   socketcand client sends the same count of 8-byte frames on the same bus;
   frames/s and the ratio.

Usage: perf/bus/send_bench.py [build-dir] [frames]
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


tmp = tempfile.mkdtemp(prefix="zm-send-bench-")
sock = os.path.join(tmp, "zmsim.sock")
port = free_port()
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write(f"""socketcand: {{host: 127.0.0.1, port: {port}}}
devices:
  - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
  - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: C}}]}}
""")
env = dict(os.environ, TMPDIR=tmp, HOME=tmp, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")


def ctl(*words):
    return subprocess.run([zmsim, "ctl", f"--socket={sock}", *words], capture_output=True, text=True,
                          check=True).stdout


try:
    for dev in ("a", "b"):
        ctl("logging", dev, "off")
    # A receiver on bus A so that frames are acknowledged.
    rx = subprocess.Popen([zmcli, "message", "recv", "--channel=10357/0", "--duration=600", "--verbose"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    while not rx.stderr.readline().startswith("Receiving on"):
        pass
    virt = subprocess.run([zmcli, "channel", "enumerate"], capture_output=True, text=True, env=env).stdout
    vindex = sum(1 for line in virt.splitlines() if line.startswith("Port ") and "Virtual" not in line)
    export = os.path.join(tmp, "hyperfine.json")
    cmds = [f"{zmcli} channel enumerate",
            f"{zmcli} message send --channel=10356/0 --id=0x123 --data=01",
            f"{zmcli} message send --channel={vindex} --id=0x123 --data=01"]
    subprocess.run(["hyperfine", "-N", "-w", "5", "-r", "100", "--export-json", export, *cmds], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    res = json.load(open(export))["results"]
    enum = res[0]["mean"]
    print(f"channel enumerate:           {enum * 1e3:8.2f} ms")
    print(f"message send (USB, 1 frame): {res[1]['mean'] * 1e3:8.2f} ms  ratio {res[1]['mean'] / enum:6.2f}x")
    print(f"message send (virtual):      {res[2]['mean'] * 1e3:8.2f} ms  ratio {res[2]['mean'] / enum:6.2f}x")

    before_tx = json.loads(ctl("status", "a", "0"))["tx_frames"]
    before_rx = json.loads(ctl("status", "b", "0"))["rx_frames"]
    t0 = time.monotonic()
    r = subprocess.run([zmcli, "message", "send", "--channel=10356/0", "--id=0x123", "--data=01 02 03 04 05 06 07 08",
                        f"--count={frames}"], capture_output=True, text=True, env=env)
    zm_s = time.monotonic() - t0
    on_bus = json.loads(ctl("status", "a", "0"))["tx_frames"] - before_tx
    got = json.loads(ctl("status", "b", "0"))["rx_frames"] - before_rx
    print(f"zmcli message send --count={frames}: exit {r.returncode}, {r.stdout.strip() or r.stderr.strip()[-200:]}")
    print(f"  on the bus: sent {on_bus}, received by the other node {got}; {frames / zm_s:10.0f} frames/s "
          f"({zm_s:.2f} s whole process)")

    import logging
    import can
    logging.getLogger("can").setLevel(logging.ERROR)
    before_rx = json.loads(ctl("status", "b", "0"))["rx_frames"]
    bus = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="A")
    msg = can.Message(arbitration_id=0x123, data=bytes(range(1, 9)), is_extended_id=False)
    t0 = time.monotonic()
    for _ in range(frames):
        bus.send(msg)
    # Sent means the simulator took them: wait until the other node has them.
    deadline = time.monotonic() + 120
    while json.loads(ctl("status", "b", "0"))["rx_frames"] - before_rx < frames and time.monotonic() < deadline:
        time.sleep(0.01)
    pc_s = time.monotonic() - t0
    pc_got = json.loads(ctl("status", "b", "0"))["rx_frames"] - before_rx
    bus.shutdown()
    print(f"python-can socketcand send of {frames}: received by the other node {pc_got}; {frames / pc_s:10.0f} "
          f"frames/s ({pc_s:.2f} s)")
    print(f"zmcli / python-can frames/s: {(frames / zm_s) / (frames / pc_s):.2f}x")
    rx.terminate()
    rx.wait()
finally:
    sim.terminate()
    sim.wait()
