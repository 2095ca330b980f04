#!/usr/bin/python3
"""The python-can interface `zmapi` against python-can 4.1's socketcand
client on the same simulated flood, in the same run (one sandbox, one
simulator, timing off, the device log off).

  1. throttled flood (a traffic generator on bus A at --fps): frames/s that
     ZmapiBus.recv() and the socketcand client's recv() take in --seconds;
  2. unthrottled flood: the ceiling of ZmapiBus.recv() against a bare loop of
     ZM_ReadMultipleCanMessage calls (ctypes, same process, batches of 256),
     i.e. the interface's overhead as a ratio;
  3. send() without confirmation: frames/s for --frames frames, ZmapiBus
     against the socketcand client (a silent generator acknowledges).

Usage: perf/python/python_can_bench.py [--build DIR] [--fps N] [--seconds S] [--frames N] [--flood N]
"""
from __future__ import annotations

import argparse
import json
import os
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
ap.add_argument("--flood", type=int, default=1_000_000, help="frames/s of each unthrottled generator (at most 1e6)")
ap.add_argument("--generators", type=int, default=3, help="generators of the unthrottled flood")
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

# The ceiling: the same process takes the unthrottled flood first through a
# bare ZM_ReadMultipleCanMessage loop, then through ZmapiBus.recv().
CEILING = COMMON + textwrap.dedent("""\
    import zmapi
    from zmapi import _layout as L
    from zmapi._lib import library
    lib = library()
    ch = zmapi.Channel("10356/0")
    msgs = (L.CanMessage * 256)()
    chans = (ctypes.c_int32 * 256)()
    stamps = (ctypes.c_uint32 * 256)()
    count = ctypes.c_int32()
    def bare_batches(seconds):
        got = 0
        while True:
            count.value = 256
            lib.ZM_ReadMultipleCanMessage(ch.handle, msgs, ctypes.byref(count), 0, chans, stamps)
            if count.value:
                break
            ch.wait(2000)
        got, start = count.value, time.perf_counter()
        end = start + seconds
        while time.perf_counter() < end:
            count.value = 256
            lib.ZM_ReadMultipleCanMessage(ch.handle, msgs, ctypes.byref(count), 0, chans, stamps)
            if count.value:
                # Touch every frame as a reader would: identifier and payload bytes.
                for i in range(count.value):
                    m = msgs[i]
                    ident, data = m.id, bytes(m.payload[:8])
                got += count.value
            else:
                ch.wait(1000)
        return got / (time.perf_counter() - start)
    bare = bare_batches(SECONDS)
    ch.close()
    bus = ZmapiBus("10356/0")
    ours = drain_rate(bus.recv)
    bus.shutdown()
    print(json.dumps({"bare": bare, "rate": ours}))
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
                bus.send(msg)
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


def main() -> None:
    from conftest import build_path
    lib = build_path("zmapi", "libzmapi.so.1")
    root = Path(tempfile.mkdtemp(prefix="zm-python-bench-"))
    sb = Sandbox(root / "sandbox")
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

        def traffic(fps):
            return bench.ctl("traffic", "add", "A", "500", fps, "classic", "ids=0x100-0x1FF").strip()

        gen = traffic(args.fps)
        ours = py(RECV_ZMAPI, args.seconds)["rate"]
        peer = py(RECV_SOCKETCAND, args.seconds)["rate"]
        bench.ctl("traffic", "remove", gen)
        print(f"throttled flood {args.fps} frames/s offered, {args.seconds:g} s window:")
        print(f"  ZmapiBus.recv()        {ours:12,.0f} frames/s")
        print(f"  socketcand recv()      {peer:12,.0f} frames/s")
        print(f"  ratio                  {ours / peer:12.2f}")

        gens = [traffic(args.flood) for _ in range(args.generators)]
        ceiling = py(CEILING, args.seconds)
        peer_max = py(RECV_SOCKETCAND, args.seconds)["rate"]
        for gen in gens:
            bench.ctl("traffic", "remove", gen)
        print(f"unthrottled flood ({args.generators} generators asked for {args.flood} frames/s each):")
        print(f"  bare ZM_ReadMultipleCanMessage loop {ceiling['bare']:12,.0f} frames/s")
        print(f"  ZmapiBus.recv()                     {ceiling['rate']:12,.0f} frames/s")
        print(f"  socketcand recv()                   {peer_max:12,.0f} frames/s")
        print(f"  ZmapiBus / bare                     {ceiling['rate'] / ceiling['bare']:12.2f}")
        print(f"  ZmapiBus / socketcand               {ceiling['rate'] / peer_max:12.2f}")

        gen = bench.ctl("traffic", "add", "A", "500", "0", "classic").strip()   # acknowledges only
        ours = py(SEND_ZMAPI, args.frames)
        peer = py(SEND_SOCKETCAND, args.frames)["rate"]
        bench.ctl("traffic", "remove", gen)
        print(f"send() without confirmation, {args.frames} frames:")
        print(f"  ZmapiBus.send()        {ours['rate']:12,.0f} frames/s ({ours['retries']} queue-full retries)")
        print(f"  socketcand send()      {peer:12,.0f} frames/s")
        print(f"  ratio                  {ours['rate'] / peer:12.2f}")
    finally:
        sb.close()


if __name__ == "__main__":
    main()
