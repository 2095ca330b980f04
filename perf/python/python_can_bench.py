#!/usr/bin/python3
"""The python-can interface `zmapi` against python-can 4.1's socketcand
client on the same simulated flood, in the same run (one sandbox, one
simulator, timing off, the device log off).

  1. throttled flood (a traffic generator on bus A at --fps): frames/s that
     ZmapiBus.recv() and the socketcand client's recv() take in --seconds;
  2. unthrottled flood: the ceiling of ZmapiBus.recv() against a bare loop of
     ZM_ReadMultipleCanMessage calls (ctypes, same process, batches of 256),
     i.e. the interface's overhead as a ratio;
  3. send() without confirmation (timeout=0): frames/s for --frames frames,
     ZmapiBus against the socketcand client (a silent generator acknowledges);
  4. an idle recv() for --idle seconds (ended by one injected frame): the
     process's CPU time against the wall time, in the main thread (which
     returns to Python every 50 ms for Ctrl+C) and in another thread;
  5. recv(t) on an idle bus: how long after t it returns (t = 1, 10, 100, 1000 ms);
  6. Ctrl+C: SIGINT to a child blocked in recv() / recv(5.0), at random
     moments: time to its KeyboardInterrupt (CLOCK_MONOTONIC in both);
  7. two 10 ms device tasks, one given new data 50 times: their gaps at a
     receiving port's hardware timestamps, and how long modify_data takes.

Usage: perf/python/python_can_bench.py [--build DIR] [--fps N] [--seconds S] [--frames N] [--flood N]
       [--parts throttled,flood,send,idle,timeout,interrupt,tasks]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

ap = argparse.ArgumentParser()
ap.add_argument("--build", default=str(ROOT / "build"))
ap.add_argument("--fps", type=int, default=20000)
ap.add_argument("--seconds", type=float, default=3.0)
ap.add_argument("--frames", type=int, default=200000)
ap.add_argument("--flood", type=int, default=300_000, help="frames/s of each flood generator (at most 1e6)")
ap.add_argument("--generators", type=int, default=1, help="generators of the flood")
ap.add_argument("--idle", type=float, default=10.0, help="seconds of the idle recv() part")
ap.add_argument("--parts", default="throttled,flood,send,idle,timeout,interrupt,tasks")
args = ap.parse_args()
os.environ["ZM_BUILD_DIR"] = os.path.abspath(args.build)

from sandbox import Sandbox  # noqa: E402
from simbench import SimBench  # noqa: E402

PORT = 29543
CONFIG = textwrap.dedent(f"""\
    socketcand: {{port: {PORT}}}
    devices:
      - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 3.1.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
      - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
    """)

COMMON = textwrap.dedent("""\
    import json, sys, time, ctypes
    import can
    from zmapi.can_interface import ZmapiBus
    SECONDS = float(sys.argv[1])
    def drain_rate(recv):
        # What piled up since the open is taken first (half a second), then
        # the window counts frames per second in the steady state.
        while recv(2.0) is None:
            pass
        warm = time.perf_counter() + 0.5
        while time.perf_counter() < warm:
            recv(1.0)
        n, start = 0, time.perf_counter()
        end = start + SECONDS
        while time.perf_counter() < end:
            if recv(1.0) is not None:
                n += 1
        return n / (time.perf_counter() - start)
    """)

RECV_ZMAPI = COMMON + textwrap.dedent("""\
    bus = ZmapiBus("10356/0")
    print(json.dumps({"rate": drain_rate(bus.recv)}))
    bus.shutdown()
    """)

RECV_SOCKETCAND = COMMON + textwrap.dedent(f"""\
    # The 4.1 client expects its "< ok >" before any frame: on a flooded bus
    # a frame can come first, so it may take a few tries to join.
    for attempt in range(10):
        try:
            bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port={PORT})
            break
        except can.CanError:
            time.sleep(0.2)
    print(json.dumps({{"rate": drain_rate(bus.recv)}}))
    bus.shutdown()
    """)

# The ceiling: one process, one open channel, a flood the reader cannot
# keep up with. Rounds alternate between a bare loop of
# ZM_ReadMultipleCanMessage calls (ctypes, batches of 256) and
# ZmapiBus.recv(0); each round lets the library's receive queue fill, then
# drains it, timing only reads that returned frames. Both touch every frame
# the same way: identifier and payload bytes.
CEILING = COMMON + textwrap.dedent("""\
    from zmapi import _layout as L
    from zmapi._lib import library
    lib = library()
    bus = ZmapiBus("10356/0")
    handle = bus._channel.handle
    msgs = (L.CanMessage * 256)()
    chans = (ctypes.c_int32 * 256)()
    stamps = (ctypes.c_uint32 * 256)()
    count = ctypes.c_int32()
    clock = time.perf_counter
    def bare(limit):
        got, busy = 0, 0.0
        while busy < limit:
            t = clock()
            count.value = 256
            lib.ZM_ReadMultipleCanMessage(handle, msgs, ctypes.byref(count), 0, chans, stamps)
            n = count.value
            if not n:
                break
            for i in range(n):
                m = msgs[i]
                ident, data = m.id, bytes(m.payload[:8])
            busy += clock() - t
            got += n
        return got, busy
    def ours(limit):
        got, busy = 0, 0.0
        recv = bus.recv
        while busy < limit:
            t = clock()
            m = recv(0)
            if m is None:
                break
            ident, data = m.arbitration_id, bytes(m.data)
            busy += clock() - t
            got += 1
        return got, busy
    totals = {"bare": [0, 0.0], "ours": [0, 0.0]}
    for r in range(int(SECONDS * 4)):
        for name, fn in (("bare", bare), ("ours", ours)) if r % 2 else (("ours", ours), ("bare", bare)):
            time.sleep(0.3)              # the queue fills
            got, busy = fn(0.25)
            totals[name][0] += got
            totals[name][1] += busy
    bus.shutdown()
    print(json.dumps({"bare": totals["bare"][0] / totals["bare"][1], "rate": totals["ours"][0] / totals["ours"][1],
                      "frames": [totals["bare"][0], totals["ours"][0]]}))
    """)

SEND_ZMAPI = textwrap.dedent("""\
    import json, sys, time
    import can
    from zmapi.can_interface import ZmapiBus
    N = int(sys.argv[1])
    bus = ZmapiBus("10356/0")
    msg = can.Message(arbitration_id=0x123, data=bytes(range(8)), is_extended_id=False)
    full = 0
    start = time.perf_counter()
    for i in range(N):
        while True:
            try:
                bus.send(msg, timeout=0)
                break
            except can.CanOperationError:
                full += 1   # queue full: the library's queue is the limit, try again
    took = time.perf_counter() - start
    bus.shutdown()
    print(json.dumps({"rate": N / took, "retries": full}))
    """)

SEND_SOCKETCAND = textwrap.dedent(f"""\
    import json, sys, time
    import can
    from zmapi.can_interface import ZmapiBus
    N = int(sys.argv[1])
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port={PORT})
    msg = can.Message(arbitration_id=0x123, data=bytes(range(8)), is_extended_id=False)
    start = time.perf_counter()
    for i in range(N):
        bus.send(msg)
    took = time.perf_counter() - start
    bus.shutdown()
    print(json.dumps({{"rate": N / took}}))
    """)


# An idle recv() (no timeout) until the bench injects one frame after IDLE
# seconds: the process's CPU time over the wall time of the call.
IDLE = textwrap.dedent("""\
    import json, sys, threading, time
    from zmapi.can_interface import ZmapiBus
    bus = ZmapiBus("10356/0")
    result = {}
    def idle():
        w, c = time.monotonic(), time.process_time()
        m = bus.recv()
        result.update(wall=time.monotonic() - w, cpu=time.process_time() - c, got=m is not None)
    if sys.argv[1] == "main":
        print("ready", flush=True)
        idle()
    else:
        t = threading.Thread(target=idle)
        t.start()
        print("ready", flush=True)
        t.join()
    bus.shutdown()
    print(json.dumps(result))
    """)

# recv(t) on a bus with no traffic: how late it returns.
TIMEOUTS = textwrap.dedent("""\
    import json, sys, time
    from zmapi.can_interface import ZmapiBus
    bus = ZmapiBus("10356/0")
    out = {}
    for t, n in ((0.001, 200), (0.01, 100), (0.1, 30), (1.0, 5)):
        late = []
        for _ in range(n):
            s = time.monotonic()
            assert bus.recv(t) is None
            late.append((time.monotonic() - s - t) * 1000)
        late.sort()
        out[str(t)] = {"median_ms": late[len(late) // 2], "max_ms": late[-1], "min_ms": late[0]}
    bus.shutdown()
    print(json.dumps(out))
    """)

# Blocked in recv() or recv(5.0) until SIGINT: the moment of its KeyboardInterrupt.
INTERRUPTED = textwrap.dedent("""\
    import json, os, sys, time
    from zmapi.can_interface import ZmapiBus
    bus = ZmapiBus("10356/0")
    print("ready", os.getpid(), flush=True)
    try:
        if sys.argv[1] == "none":
            bus.recv()
        else:
            while True:
                bus.recv(5.0)
    except KeyboardInterrupt:
        print(json.dumps({"at": time.monotonic()}), flush=True)
    """)


# Two 10 ms device tasks; one gets new data 50 times at irregular moments.
# Gaps of both at a receiving port's hardware timestamps.
TASKS = textwrap.dedent("""\
    import json, random, sys, time
    import can
    from zmapi.can_interface import ZmapiBus, HardwareCyclicTask
    rx = ZmapiBus("10357/0")
    tx = ZmapiBus("10356/0")
    mod = tx.send_periodic(can.Message(arbitration_id=0x321, data=b"\\x00", is_extended_id=False), 0.010)
    other = tx.send_periodic(can.Message(arbitration_id=0x322, data=b"\\xAA", is_extended_id=False), 0.010)
    assert isinstance(mod, HardwareCyclicTask) and isinstance(other, HardwareCyclicTask)
    frames = {0x321: [], 0x322: []}
    took = []
    def collect(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            m = rx.recv(0.05)
            if m is not None and m.arbitration_id in frames:
                frames[m.arbitration_id].append(m.timestamp)
    collect(0.1)
    for i in range(1, 51):
        t = time.monotonic()
        mod.modify_data(can.Message(arbitration_id=0x321, data=bytes([i]), is_extended_id=False))
        took.append(time.monotonic() - t)
        collect(random.uniform(0.02, 0.06))
    collect(0.1)
    mod.stop(); other.stop()
    out = {}
    for k, ts in frames.items():
        gaps = [(b - a) * 1000 for a, b in zip(ts, ts[1:])]
        out[hex(k)] = [len(ts), min(gaps), max(gaps)]
    out["modify_ms"] = [1000 * min(took), 1000 * sorted(took)[len(took) // 2], 1000 * max(took)]
    rx.shutdown(); tx.shutdown()
    print(json.dumps(out))
    """)


def main() -> None:
    import random
    import signal
    import time
    from conftest import build_path
    lib = build_path("zmapi", "libzmapi.so.1")
    root = Path(tempfile.mkdtemp(prefix="zm-python-bench-"))
    sb = Sandbox(root / "sandbox")
    parts = set(args.parts.split(","))
    try:
        bench = SimBench(sb, None, CONFIG)
        for dev in ("a", "b"):
            bench.ctl("logging", dev, "off")
        env = dict(bench.env, PYTHONPATH=str(ROOT / "python"), ZMAPI_LIBRARY=str(lib))

        def py(code, *argv, timeout=300):
            r = sb.run(["/usr/bin/python3", "-c", code, *map(str, argv)], env=env, timeout=timeout)
            if r.returncode != 0:
                raise SystemExit(r.stdout + r.stderr)
            return json.loads(r.stdout.splitlines()[-1])

        def child(code, *argv):
            p = sb.popen(["/usr/bin/python3", "-c", code, *map(str, argv)], env=env)
            line = p.stdout.readline()
            if not line.startswith("ready"):
                raise SystemExit(line + p.stderr.read())
            return p, line.split()

        def traffic(fps):
            return bench.ctl("traffic", "add", "A", "500", fps, "classic", "ids=0x100-0x1FF").strip()

        if "idle" in parts:
            print(f"idle recv() for {args.idle:g} s (no timeout), ended by one frame:")
            for where in ("main", "thread"):
                p, _ = child(IDLE, where)
                time.sleep(args.idle)
                bench.ctl("inject", "a", "0", "can", "0x123", "01")
                out, err = p.communicate(timeout=60)
                r = json.loads(out.splitlines()[-1])
                print(f"  {where + ' thread':12s} wall {r['wall']:.2f} s, CPU {r['cpu'] * 1000:.1f} ms = "
                      f"{100 * r['cpu'] / r['wall']:.3f} % (got the frame: {r['got']})")

        if "timeout" in parts:
            r = py(TIMEOUTS)
            print("recv(t) on an idle bus, returned after t by (ms): median / max (min)")
            for t, v in r.items():
                print(f"  t = {float(t) * 1000:6g} ms: {v['median_ms']:.2f} / {v['max_ms']:.2f} "
                      f"({v['min_ms']:.2f})")

        if "interrupt" in parts:
            print("SIGINT to a process blocked in recv(): KeyboardInterrupt after (ms), 10 runs each")
            for mode in ("none", "5"):
                lat = []
                for _ in range(10):
                    p, words = child(INTERRUPTED, mode)
                    time.sleep(0.5 + random.uniform(0, 0.2))
                    sent = time.monotonic()
                    os.kill(int(words[1]), signal.SIGINT)
                    out, err = p.communicate(timeout=30)
                    lat.append((json.loads(out.splitlines()[-1])["at"] - sent) * 1000)
                lat.sort()
                name = "recv()" if mode == "none" else "recv(5.0) loop"
                print(f"  {name:16s} median {lat[len(lat) // 2]:.1f}, max {lat[-1]:.1f}, min {lat[0]:.1f}")

        if "tasks" in parts:
            r = py(TASKS)
            print("two 10 ms device tasks, one modified 50 times: frames, smallest / largest gap (ms) at the receiver")
            for k in ("0x321", "0x322"):
                n, lo, hi = r[k]
                print(f"  {k} {'modified' if k == '0x321' else 'untouched'}: {n} frames, {lo:.3f} / {hi:.3f}")
            print("  modify_data took (ms) min / median / max: " + " / ".join(f"{x:.1f}" for x in r["modify_ms"]))

        if "throttled" in parts:
            gen = traffic(args.fps)
            ours = py(RECV_ZMAPI, args.seconds)["rate"]
            peer = py(RECV_SOCKETCAND, args.seconds)["rate"]
            bench.ctl("traffic", "remove", gen)
            print(f"throttled flood {args.fps} frames/s offered, {args.seconds:g} s window:")
            print(f"  ZmapiBus.recv()        {ours:12,.0f} frames/s")
            print(f"  socketcand recv()      {peer:12,.0f} frames/s")
            print(f"  ratio                  {ours / peer:12.2f}")

        if "flood" in parts:
            gens = [traffic(args.flood) for _ in range(args.generators)]
            ceiling = py(CEILING, args.seconds)
            print(f"flood ({args.generators} generator(s) at {args.flood} frames/s each), frames per second of "
                  f"busy reading ({ceiling['frames'][0]:,} / {ceiling['frames'][1]:,} frames):")
            print(f"  bare ZM_ReadMultipleCanMessage loop {ceiling['bare']:12,.0f} frames/s")
            print(f"  ZmapiBus.recv()                     {ceiling['rate']:12,.0f} frames/s")
            print(f"  ZmapiBus / bare                     {ceiling['rate'] / ceiling['bare']:12.2f}", flush=True)
            try:
                # python-can 4.1's client may never join a flooded bus (its
                # handshake expects "< ok >" before any frame).
                peer_max = py(RECV_SOCKETCAND, args.seconds, timeout=90)["rate"]
                print(f"  socketcand recv()                   {peer_max:12,.0f} frames/s")
                print(f"  ZmapiBus / socketcand               {ceiling['rate'] / peer_max:12.2f}")
            except subprocess.TimeoutExpired:
                print("  socketcand recv()                   did not join the flooded bus in 90 s")
            for gen in gens:
                bench.ctl("traffic", "remove", gen)

        if "send" in parts:
            gen = bench.ctl("traffic", "add", "A", "500", "0", "classic").strip()   # acknowledges only
            ours = py(SEND_ZMAPI, args.frames)
            peer = py(SEND_SOCKETCAND, args.frames)["rate"]
            bench.ctl("traffic", "remove", gen)
            print(f"send() without confirmation (timeout=0), {args.frames} frames:")
            print(f"  ZmapiBus.send()        {ours['rate']:12,.0f} frames/s ({ours['retries']} queue-full retries)")
            print(f"  socketcand send()      {peer:12,.0f} frames/s")
            print(f"  ratio                  {ours['rate'] / peer:12.2f}")
    finally:
        sb.close()


if __name__ == "__main__":
    main()
