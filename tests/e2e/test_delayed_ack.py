"""Frames are not held by TCP's delayed acknowledgement on their way from an
injecting peer to a client: the simulator's socketcand server acknowledges
at once and sends without Nagle, and the daemon's WebSocket stream sends
without Nagle. Held, the second of two frames a few milliseconds apart
waits for the peer's delayed ACK, ~40 ms; each case takes the median over
fresh tries of the worst delay, so a stall of the shared machine does not
decide it."""
from __future__ import annotations

import json
import sys
import textwrap

import pytest

from simbench import SimBench

CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "20001", uid: 5A4D00000011, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
    """)

# Under the ~40 ms a delayed ACK holds a frame (37-53 ms measured), over a
# loaded machine's usual delivery time.
BOUND_MS = 30

# Raw socketcand peers inside the sandbox: a sender (Nagle on or off) and a
# receiver; the sender stamps each frame with its send time.
CAND = textwrap.dedent(r'''
    import json, socket, statistics, sys, time
    NODELAY, TRIES, FRAMES, GAP = json.loads(sys.argv[1])
    def peer(nodelay):
        s = socket.create_connection(("127.0.0.1", 29536), timeout=5)
        if nodelay:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        def expect(word):
            nonlocal buf
            while b">" not in buf:
                buf += s.recv(4096)
            msg, _, buf = buf.partition(b">")
            assert word in msg, msg
        expect(b"hi")
        s.sendall(b"< open A >")
        expect(b"ok")
        s.sendall(b"< rawmode >")
        expect(b"ok")
        return s
    worst = []
    for _ in range(TRIES):
        rx, tx = peer(True), peer(NODELAY)
        rx.settimeout(5)
        buf, got = b"", []
        for i in range(FRAMES):
            t = time.perf_counter_ns()
            tx.sendall(b"< send 123 8 %s >" % " ".join("%02X" % b for b in t.to_bytes(8, "big")).encode())
            # The next frame leaves while this one may still be unacknowledged.
            time.sleep(GAP)
        while len(got) < FRAMES:
            buf += rx.recv(4096)
            while b">" in buf:
                msg, _, buf = buf.partition(b">")
                w = msg.split()
                # "< frame 123 secs.usecs 0011223344556677 "
                if len(w) >= 5 and w[1] == b"frame" and w[2] == b"123":
                    got.append(time.perf_counter_ns() - int(w[4], 16))
        worst.append(max(got) / 1e6)
        rx.close(); tx.close()
    print(json.dumps({"worst_ms": worst, "median_ms": statistics.median(worst)}))
''')


@pytest.mark.parametrize("nodelay", [False, True], ids=["sender-keeps-nagle", "sender-nodelay"])
def test_socketcand_frames_are_not_held_for_an_ack(sandbox, nodelay):
    # Nagle on: the sender's second frame waits for the simulator's ACK of
    # the first. Nagle off: only the simulator's send to the receiver could
    # wait for the receiver's ACK.
    SimBench(sandbox, None, CONFIG)
    r = sandbox.run([sys.executable, "-c", CAND, json.dumps([nodelay, 7, 6, 0.003])], timeout=120)
    assert r.returncode == 0, r.stderr
    res = json.loads(r.stdout)
    assert len(res["worst_ms"]) == 7
    assert res["median_ms"] < BOUND_MS, res


# A WebSocket client that talks back (pings here; pongs to the server's
# pings alike) delays its ACKs; frames injected a few ms apart must still
# arrive one by one. (An SSE client only reads and never delays them.)
STREAMS = textwrap.dedent(r'''
    import asyncio, json, socket, statistics, struct, sys, time, websockets
    TRIES, FRAMES, GAP = 7, 6, 0.003
    def sender():
        s = socket.create_connection(("127.0.0.1", 29536), timeout=5)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for cmd in (b"< open A >", b"< rawmode >"):
            s.sendall(cmd)
        time.sleep(0.2)
        s.recv(4096)
        return s
    def send(tx):
        t = time.perf_counter_ns()
        tx.sendall(b"< send 123 8 %s >" % " ".join("%02X" % b for b in t.to_bytes(8, "big")).encode())
    async def ws_try(tx):
        async with websockets.connect("ws://127.0.0.1:8080/api/v1/messages/ws?from=now",
                                      subprotocols=["zmcli.frames.v1"], ping_interval=None) as ws:
            await asyncio.sleep(0.1)
            got = []
            for i in range(FRAMES):
                send(tx)
                m = await asyncio.wait_for(ws.recv(), 10)
                got.append(time.perf_counter_ns() - struct.unpack(">Q", m[32:40])[0])
                # Talk back at once, as a client answering a ping does.
                await ws.ping()
                await asyncio.sleep(GAP)
            return max(got[1:]) / 1e6
    tx = sender()
    ws = [asyncio.run(ws_try(tx)) for _ in range(TRIES)]
    print(json.dumps({"worst_ms": ws, "median_ms": statistics.median(ws)}))
''')


def test_websocket_stream_is_not_held_for_an_ack(sandbox, zmcli):
    b = SimBench(sandbox, zmcli, CONFIG)
    try:
        for words in (("web", "start"), ("channel", "open", "--channel=20001/0")):
            r = b.run(*words)
            assert r.returncode == 0, (words, r.stdout, r.stderr)
        r = sandbox.run(["/usr/bin/python3", "-c", STREAMS], env=b.env, timeout=120)
        assert r.returncode == 0, r.stderr
        res = json.loads(r.stdout)
        assert len(res["worst_ms"]) == 7
        assert res["median_ms"] < BOUND_MS, res
    finally:
        b.run("daemon", "stop")
