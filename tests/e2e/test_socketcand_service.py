"""The daemon's socketcand service against real clients: Debian's python-can
(its socketcand interface), scapy's ISO-TP over it, small raw TCP clients for
BCM mode and for the boundaries. The simulator's own socketcand endpoint is
off: every client here goes through the daemon."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import textwrap
import time

import pytest

from simbench import SimBench

PORT = 29536
# 10356's two classic CAN ports share bus A (so frames are acknowledged);
# 10358 is an FD-capable pair on bus C.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0,
         ports: [{bus: A, cap: 0x0002}, {bus: A, cap: 0x0002}]}
      - {name: c, pid: 0x5021, serial: "10358", uid: 5A4D00000003, firmware: 2.6.0.0,
         ports: [{bus: C, cap: 0x0006}, {bus: C, cap: 0x0006}]}
    """)


@pytest.fixture
def bench(sandbox, zmcli):
    b = SimBench(sandbox, zmcli, CONFIG)
    r = b.run("daemon", "start", "--channel=10356/0,10356/1")
    assert r.returncode == 0, r.stderr
    yield b
    b.run("daemon", "stop")


def start(bench, *words):
    r = bench.run("socketcand", "start", *words)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def status(bench):
    r = bench.run("socketcand", "status", "--format=json")
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def py(bench, script, timeout=60):
    """A python-can script in the sandbox; fails the test when it fails."""
    r = bench.sandbox.run(["/usr/bin/python3", "-c", textwrap.dedent(script)], timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


OTHER = {"10356/0": "10356/1", "10356/1": "10356/0", "10358/0": "10358/1", "10358/1": "10358/0"}


class Capture:
    """`message recv --format=jsonl` through the daemon on one channel. The
    daemon does not announce when its cursor is open: a primer frame (0x7AA,
    no data) goes from the other port of the bus until the capture shows it.
    primers says how many went out."""

    def __init__(self, bench, channel, count):
        import select
        self.p = bench.popen("message", "recv", f"--channel={channel}", f"--count={count + 1}", "--format=jsonl")
        self.primers = 0
        while True:
            r = bench.run("message", "send", f"--channel={OTHER[channel]}", "--id=0x7AA", "--dlc=0")
            assert r.returncode == 0, r.stdout + r.stderr
            self.primers += 1
            ready, _, _ = select.select([self.p.stdout], [], [], 0.5)
            if ready:
                assert '"0x7AA"' in self.p.stdout.readline()
                break
            assert self.primers < 40, "the capture never started"

    def messages(self, timeout=60):
        out, err = self.p.communicate(timeout=timeout)
        assert self.p.returncode == 0, err
        return [m for m in map(json.loads, out.splitlines()) if "id" in m]


def py_popen(bench, script):
    return bench.sandbox.popen(["/usr/bin/python3", "-c", textwrap.dedent(script)])


class Raw:
    """A raw socketcand client inside the sandbox: a helper process relays
    lines the test writes to the socket, and what the socket sends back as
    hex lines."""

    RELAY = textwrap.dedent("""\
        import socket, sys, threading, os
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
        s.settimeout(None)
        def pump():
            while True:
                try:
                    b = s.recv(65536)
                except OSError:
                    b = b""
                os.write(1, (b.hex() if b else "EOF").encode() + b"\\n")
                if not b:
                    return
        threading.Thread(target=pump, daemon=True).start()
        while True:
            line = sys.stdin.readline()
            if not line or line.strip() == "QUIT":
                break
            try:
                s.sendall(bytes.fromhex(line.strip()))
            except OSError:
                pass
        s.close()
        """)

    def __init__(self, bench, port=PORT):
        self.p = bench.sandbox.popen(["/usr/bin/python3", "-u", "-c", self.RELAY, str(port)], stdin=-1,
                                     bufsize=0, text=False)
        self.buf = ""
        self.lines = b""
        self.eof = False

    def send(self, text):
        self.send_bytes(text.encode())

    def send_bytes(self, data):
        self.p.stdin.write(data.hex().encode() + b"\n")

    def _read(self, timeout):
        import os
        import select
        r, _, _ = select.select([self.p.stdout], [], [], max(0, timeout))
        if not r:
            return
        chunk = os.read(self.p.stdout.fileno(), 1 << 20)
        if not chunk:
            self.eof = True
        self.lines += chunk
        *done, self.lines = self.lines.split(b"\n")
        for line in done:
            if line == b"EOF":
                self.eof = True
            elif line:
                self.buf += bytes.fromhex(line.decode()).decode()

    def expect(self, text, timeout=10):
        """Reads until text has appeared; returns everything read so far."""
        end = time.monotonic() + timeout
        while text not in self.buf and not self.eof and time.monotonic() < end:
            self._read(end - time.monotonic())
        assert text in self.buf, f"no {text!r} in {self.buf[-500:]!r}"
        return self.buf

    def expect_closed(self, timeout=15):
        end = time.monotonic() + timeout
        while not self.eof and time.monotonic() < end:
            self._read(end - time.monotonic())
        assert self.eof, f"still open; read {self.buf[-300:]!r}"

    def close(self):
        try:
            self.p.stdin.write(b"QUIT\n")
        except BrokenPipeError:
            pass
        self.p.wait(timeout=10)


# ---- python-can ----------------------------------------------------------------

def test_python_can_sends_to_the_bus_and_receives_from_it(bench):
    start(bench, "--channel=10356/0")
    recv = Capture(bench, "10356/1", 1)
    py(bench, f"""
        import can
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port={PORT}, channel="zm10356p0")
        bus.send(can.Message(arbitration_id=0x1A5, is_extended_id=False, data=bytes.fromhex("C0FFEE")))
        bus.shutdown()
        """)
    got = recv.messages()
    assert [(m["id"], m["data"]) for m in got] == [("0x1A5", "C0FFEE")], got

    # The other way: frames sent by `message send`, from the other port of
    # the bus and on the exported channel itself, both reach the client.
    client = py_popen(bench, f"""
        import can, sys
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port={PORT}, channel="zm10356p0")
        print("open", flush=True)
        seen = []
        while len(seen) < 2:
            m = bus.recv(20)
            assert m is not None, seen
            seen.append(f"{{m.arbitration_id:X}}:{{m.data.hex()}}")
        print(" ".join(sorted(seen)), flush=True)
        bus.shutdown()
        """)
    assert client.stdout.readline().strip() == "open"
    time.sleep(0.1)
    for channel, ident, data in (("10356/1", "0x321", "11 22"), ("10356/0", "0x18DAF110", "AA")):
        r = bench.run("message", "send", f"--channel={channel}", f"--id={ident}", f"--data={data}")
        assert r.returncode == 0, r.stdout + r.stderr
    out, err = client.communicate(timeout=30)
    assert client.returncode == 0, err
    assert out.split() == ["18DAF110:aa", "321:1122"]

    st = status(bench)
    assert st["buses"] == [{"name": "zm10356p0", "channel": "10356/0"}]


def test_a_refused_send_is_an_error_message_not_a_silent_drop(bench):
    start(bench, "--channel=10356/0")
    raw = Raw(bench)
    raw.expect("< hi >")
    raw.send("< open zm10356p0 >")
    raw.expect("< ok >")
    # Well formed, but the port is classic CAN only: the frame does not go
    # out, and the client hears so.
    raw.send("< fdsend 123 01 12 00 11 22 33 44 55 66 77 88 99 AA BB >")
    raw.expect("< error send failed")
    assert status(bench)["connections"][0]["frames_in"] == 0
    raw.send("< send 123 2 01 >")  # two bytes promised, one given
    raw.expect("malformed send")
    raw.send("< open nosuchbus >")
    raw.expect("a bus is open already")
    raw.close()


def test_burst_reaches_every_client_and_the_daemons_reader(bench):
    """Two python-can clients and a `message recv` share the channel: each
    gets every frame of a burst sent back to back on the other port."""
    count = 20000
    start(bench, "--channel=10356/0")
    reader = textwrap.dedent(f"""
        import can
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port={PORT}, channel="zm10356p0")
        print("open", flush=True)
        n = 0
        while n < {count}:
            m = bus.recv(20)
            if m is None:
                break
            n += m.arbitration_id == 0x100 and m.data == bytes.fromhex("0102030405060708")
        print(n, flush=True)
        bus.shutdown()
        """)
    clients = [py_popen(bench, reader) for _ in range(2)]
    for c in clients:
        assert c.stdout.readline().strip() == "open"
    recv = Capture(bench, "10356/0", count)
    r = bench.run("message", "send", "--channel=10356/1", "--id=0x100", "--data=01 02 03 04 05 06 07 08",
                  f"--count={count}", "--cycle=0", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert len(recv.messages()) == count
    for c in clients:
        out, err = c.communicate(timeout=60)
        assert c.returncode == 0, err
        assert int(out) == count


# ---- BCM mode: cyclic sends are the channel's transmit tasks ---------------------

def recv_frames(bench, seconds, channel="10356/1"):
    r = bench.run("message", "recv", f"--channel={channel}", f"--duration={seconds}", "--format=json", timeout=60)
    assert r.returncode in (0, 1), r.stdout + r.stderr
    return json.loads(r.stdout)["messages"] if r.stdout.startswith("{") else []


def tasks(bench):
    r = bench.run("txtask", "list", "--channel=10356/0", "--format=json")
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)["tasks"]


def test_bcm_cyclic_send_is_a_hardware_task_that_ends_with_its_client(bench):
    start(bench, "--channel=10356/0")
    raw = Raw(bench)
    raw.expect("< hi >")
    raw.send("< open zm10356p0 >")
    raw.expect("< ok >")
    raw.send("< add 0 100000 2A1 2 01 02 >")
    deadline = time.monotonic() + 10
    while not tasks(bench) and time.monotonic() < deadline:
        time.sleep(0.1)
    listed = tasks(bench)
    assert len(listed) == 1, listed
    assert listed[0]["cycle"] == 100 and int(str(listed[0]["id"]), 0) == 0x2A1, listed

    frames = [m for m in recv_frames(bench, 2) if m["id"] == "0x2A1"]
    assert frames and all(m["data"] == "0102" for m in frames), frames
    # At its period: about ten a second (generous bounds; speed is perf's).
    assert 10 <= len(frames) <= 30, len(frames)
    gaps = [(b["ts"] - a["ts"]) % 2**32 for a, b in zip(frames, frames[1:])]
    assert 50_000 <= sum(gaps) / len(gaps) <= 200_000, gaps

    raw.send("< update 2A1 3 0A 0B 0C >")
    time.sleep(0.5)
    assert {m["data"] for m in recv_frames(bench, 1) if m["id"] == "0x2A1"} == {"0A0B0C"}
    assert [t["cycle"] for t in tasks(bench)] == [100]

    raw.send("< delete 2A1 >")
    raw.send("< add 0 50000 12345678 1 FF >")
    time.sleep(0.5)
    listed = tasks(bench)
    assert [(int(str(t["id"]), 0), t["cycle"]) for t in listed] == [(0x12345678, 50)], listed
    raw.send("< delete 7FF >")
    raw.expect("no such task")
    raw.send("< add 0 0 123 0 >")
    raw.expect("period must be")

    st = status(bench)
    [conn] = st["connections"]
    assert conn["mode"] == "bcm" and conn["tasks"] == 1 and conn["bus"] == "zm10356p0"

    # The client goes: its task goes with it, and the bus falls silent.
    raw.close()
    deadline = time.monotonic() + 10
    while tasks(bench) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert tasks(bench) == []
    assert recv_frames(bench, 1) == []


# ---- scapy's ISO-TP over python-can over the service -------------------------------

def test_scapy_isotp_talks_to_the_daemons_ecu_sim(bench, tmp_path):
    from conftest import SOURCE_DIR
    start(bench, "--channel=10356/0")
    rules = tmp_path / "rules.txt"
    long_answer = bytes(range(100)).hex().upper()
    rules.write_text(f"22F190 62F19001\n1003 {long_answer}\n")
    sim = bench.popen("isotp", "ecu-sim", "--channel=10356/1", "--reqid=0x7E0", "--respid=0x7E8",
                      f"--responses={rules}")
    assert sim.stdout.readline() == "READY\n", sim.stderr.read()
    peer = bench.sandbox.popen(["/usr/bin/python3", str(SOURCE_DIR / "tests" / "e2e" / "isotp_peer.py"),
                                f"--port={PORT}", "--bus=zm10356p0", "--tx=0x7E0", "--rx=0x7E8"], stdin=-1)
    assert peer.stdout.readline().strip() == "joined", peer.stderr.read()

    def request(data):
        peer.stdin.write(json.dumps({"op": "request", "data": data, "timeout": 10}) + "\n")
        peer.stdin.flush()
        return json.loads(peer.stdout.readline())["data"]

    assert request("22f190") == "62f19001"
    # A multi-frame answer: flow control from scapy goes out through the service.
    assert request("1003") == long_answer.lower()
    peer.stdin.close()
    peer.wait(timeout=20)
    sim.send_signal(2)
    sim.communicate(timeout=30)


# ---- who is served -----------------------------------------------------------------

def test_a_non_loopback_bind_needs_an_allow_list(bench):
    r = bench.run("socketcand", "start", "--bind=0.0.0.0")
    assert r.returncode == 1
    assert "needs --allow" in r.stdout + r.stderr
    assert status(bench)["state"] == "stopped"
    assert bench.run("socketcand", "start", "--bind=10.9.9.9", "--allow=bogus").returncode == 1

    # An address of this host other than loopback: a peer from it is served
    # only when the allow list names it.
    assert bench.sandbox.run(["ip", "addr", "add", "10.9.9.9/32", "dev", "lo"]).returncode == 0
    client = textwrap.dedent(f"""
        import socket
        s = socket.socket()
        s.bind(("10.9.9.9", 0))
        s.connect(("10.9.9.9", {PORT}))
        s.settimeout(10)
        print(s.recv(100).decode().strip())
        """)
    start(bench, "--bind=10.9.9.9", "--allow=10.9.9.8")
    assert py(bench, client).strip() == "< error not allowed >"
    assert status(bench)["refused_peers"] == 1
    bench.run("socketcand", "stop")
    start(bench, "--bind=10.9.9.9", "--allow=10.9.9.8,10.9.9.9")
    assert py(bench, client).strip() == "< hi >"


# ---- boundaries ----------------------------------------------------------------------

ABUSE = textwrap.dedent(f"""
    import json, socket, sys, time
    def client():
        s = socket.create_connection(("127.0.0.1", {PORT}), timeout=20)
        assert s.recv(100) == b"< hi >"
        return s
    def closed(s, timeout=20):
        # True once the service has closed the connection (what it sent before is read and dropped).
        s.settimeout(timeout)
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
    out = {{}}
    s = client()
    s.sendall(b"x" * 10000)                       # garbage, no message at all
    out["garbage"] = closed(s)
    s = client()
    s.sendall(b"< open zm10356p0 >< send 123 1 ")  # unterminated
    out["unterminated"] = closed(s)
    s = client()
    sent = 0
    try:
        chunk = b"<" + b"A" * (1 << 20)
        for _ in range(10):                        # a 10 MB line
            s.sendall(chunk)
            sent += len(chunk)
            chunk = b"A" * (1 << 20)
    except (BrokenPipeError, ConnectionResetError):
        pass
    out["huge_closed"] = closed(s)
    out["huge_sent"] = sent
    s = client()                                   # never opens a bus
    out["silent"] = closed(s)
    print(json.dumps(out), flush=True)
    """)


def test_garbage_unterminated_huge_and_silent_clients_are_closed(bench):
    start(bench, "--channel=10356/0")
    t0 = time.monotonic()
    p = py_popen(bench, ABUSE)
    # The daemon answers its other commands meanwhile.
    answered = 0
    while p.poll() is None and time.monotonic() - t0 < 60:
        assert bench.run("daemon", "status", timeout=10).returncode == 0
        answered += 1
        time.sleep(0.2)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    got = json.loads(out)
    assert got["garbage"] and got["unterminated"] and got["huge_closed"] and got["silent"], got
    # Closed long before the 10 MB were taken in (socket buffers aside).
    assert got["huge_sent"] < 10 << 20, got
    assert answered > 0
    st = status(bench)
    assert st["closed_oversize"] >= 2 and st["closed_idle"] >= 2, st
    assert st["connections"] == []


def test_a_client_that_never_reads_is_bounded_and_stalls_no_one(sandbox, zmcli):
    """Bursts go to the channel until the client that never reads has lost
    frames: its queue stays within the bound, every frame is either queued
    for it or counted as dropped, and the daemon's own reader and commands
    carry on."""
    bench = SimBench(sandbox, zmcli, CONFIG)
    assert bench.run("daemon", "start", "--channel=10356/0,10356/1", "--nbitrate=1000").returncode == 0
    try:
        start(bench, "--channel=10356/0")
        stalled = py_popen(bench, f"""
            import socket, time
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", {PORT}))
            s.recv(6)
            s.sendall(b"< open zm10356p0 >")
            time.sleep(0.2)
            s.recv(6)
            s.sendall(b"< rawmode >")
            print("open", flush=True)
            time.sleep(600)                            # and never read again
            """)
        assert stalled.stdout.readline().strip() == "open"
        time.sleep(0.2)
        chunk, sent = 20000, 0
        slow = None
        while sent < 200000:
            recv = Capture(bench, "10356/0", chunk)
            r = bench.run("message", "send", "--channel=10356/1", "--id=0x7FF", "--dlc=0", f"--count={chunk}",
                          "--cycle=0", "--timeout=2000", timeout=180)
            assert r.returncode == 0, r.stdout + r.stderr
            sent += chunk + recv.primers
            assert len(recv.messages()) == chunk
            time.sleep(0.3)
            st = status(bench)
            [slow] = st["connections"]
            if slow["drops"] > 0:
                break
        assert slow["drops"] > 0, slow
        assert slow["queued_bytes"] <= st["queue_bytes"], slow
        assert slow["frames_out"] + slow["drops"] == sent, slow
        stalled.kill()
    finally:
        bench.run("daemon", "stop")


def test_a_client_that_reads_late_gets_an_intact_stream(bench):
    """A client stalls while a flood fills its queue past the bound, then
    reads in small pieces: the queue goes out through many partial writes,
    and what arrives is whole messages in bus order (the generator's counter
    only rises), exactly as many as the service counts as written; frames
    sent once the queue has drained all arrive."""
    start(bench, "--channel=10356/0")
    client = bench.sandbox.popen(["/usr/bin/python3", "-c", textwrap.dedent(f"""
        import json, socket, sys, time
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", {PORT}))
        buf = b""
        for cmd in (None, b"< open zm10356p0 >", b"< rawmode >"):
            if cmd:
                s.sendall(cmd)
            while b">" not in buf:
                buf += s.recv(4096)
            buf = buf.partition(b">")[2]
        print("open", flush=True)
        sys.stdin.readline()                      # stalled until told
        counters, tail, bad = [], 0, []
        end = time.monotonic() + 60
        while tail < 50 and time.monotonic() < end:
            s.settimeout(max(0.1, end - time.monotonic()))
            b = s.recv(1000)
            if not b:
                break
            buf += b
            *done, buf = buf.split(b">")
            for m in done:
                w = m.split()
                if len(w) == 5 and w[:2] == [b"<", b"frame"] and w[2] == b"600" and w[4] == b"01":
                    tail += 1
                elif len(w) == 5 and w[:2] == [b"<", b"frame"] and len(w[4]) == 16:
                    counters.append(int.from_bytes(bytes.fromhex(w[4].decode()), "little"))
                else:
                    bad.append(m.decode(errors="replace"))
        print(json.dumps({{"counters": counters, "tail": tail, "bad": bad[:5], "rest": buf.decode()}}), flush=True)
        sys.stdin.readline()                      # connected until told
        """)], stdin=subprocess.PIPE)
    try:
        assert client.stdout.readline().strip() == "open"
        time.sleep(0.2)
        bench.ctl("timing", "off")
        bench.ctl("traffic", "add", "A", "500", "20000", "classic")
        end = time.monotonic() + 30
        while True:
            [late] = status(bench)["connections"]
            if late["drops"] > 0 or time.monotonic() > end:
                break
            time.sleep(0.2)
        bench.ctl("traffic", "remove", "all")
        st = status(bench)
        [late] = st["connections"]
        assert late["drops"] > 0 and late["queued_bytes"] <= st["queue_bytes"], late
        client.stdin.write("read\n")
        client.stdin.flush()
        end = time.monotonic() + 60
        while status(bench)["connections"][0]["queued_bytes"] > 0:
            assert time.monotonic() < end, "the queue never drained"
            time.sleep(0.1)
        r = bench.run("message", "send", "--channel=10356/1", "--id=0x600", "--data=01", "--count=50", "--cycle=0")
        assert r.returncode == 0, r.stdout + r.stderr
        got = json.loads(client.stdout.readline())
        [late] = status(bench)["connections"]
        c = got["counters"]
        assert got["bad"] == [] and got["rest"].strip() == "", got["bad"]
        assert got["tail"] == 50
        assert len(c) > 1000 and all(a < b for a, b in zip(c, c[1:]))
        assert late["frames_out"] == len(c) + 50 and late["drops"] > 0, late
    finally:
        if client.poll() is None:
            client.kill()


def test_at_most_sixteen_connections(bench):
    start(bench, "--channel=10356/0")
    out = py(bench, f"""
        import socket
        held = [socket.create_connection(("127.0.0.1", {PORT}), timeout=10) for _ in range(16)]
        print([s.recv(100).decode() for s in held].count("< hi >"))
        extra = socket.create_connection(("127.0.0.1", {PORT}), timeout=10)
        print(extra.recv(100).decode().strip())
        """)
    assert out.splitlines() == ["16", "< error too many connections >"]
    assert status(bench)["refused_over_limit"] == 1


# ---- CAN FD ---------------------------------------------------------------------------

def test_fd_frames_reach_only_clients_that_ask_for_them(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, CONFIG)
    assert bench.run("daemon", "start", "--channel=10358/0,10358/1").returncode == 0
    try:
        start(bench, "--channel=10358/0", "--name=fd0")
        classic, fd = Raw(bench), Raw(bench)
        for c, mode in ((classic, "< rawmode >"), (fd, "< rawmode fd >")):
            c.expect("< hi >")
            c.send("< open fd0 >")
            c.expect("< ok >")
            c.send(mode)
            c.expect("< ok >", timeout=10)
        time.sleep(0.2)
        for words in (["--id=0x123", "--data=" + " ".join(["AB"] * 12), "--flags=fdf+brs"],
                      ["--id=0x124", "--data=01"]):
            r = bench.run("message", "send", "--channel=10358/1", *words)
            assert r.returncode == 0, r.stdout + r.stderr
        fd.expect("< frame 124 ")
        assert "< fdframe 123 01 " in fd.buf and " " + "AB" * 12 + " >" in fd.buf, fd.buf
        classic.expect("< frame 124 ")
        assert "fdframe" not in classic.buf
        conns = {c["fd"]: c for c in status(bench)["connections"]}
        assert conns[False]["fd_skipped"] == 1 and conns[True]["fd_skipped"] == 0, conns

        # An FD frame from a client reaches the bus.
        recv = Capture(bench, "10358/1", 1)
        fd.send("< fdsend 1ABCDEF0 01 12 00 11 22 33 44 55 66 77 88 99 AA BB >")
        [m] = recv.messages()
        assert (m["id"], m["fdf"], m["brs"], m["data"]) == ("0x1ABCDEF0", 1, 1, "00112233445566778899AABB"), m
        classic.close()
        fd.close()
    finally:
        bench.run("daemon", "stop")


# ---- the service's life in the daemon -----------------------------------------------------

def test_daemon_status_lists_it_and_stop_and_restart_end_it(bench):
    start(bench, "--channel=10356/0", "--name=body")
    st = json.loads(bench.run("daemon", "status", "--format=json").stdout)
    assert st["socketcand"] == {"state": "running", "bind": "127.0.0.1", "port": PORT, "connections": 0,
                                "names": ["body"]}
    raw = Raw(bench)
    raw.expect("< hi >")
    raw.send("< open body >")
    raw.expect("< ok >")
    raw.send("< add 0 20000 333 1 01 >")
    deadline = time.monotonic() + 10
    while not tasks(bench) and time.monotonic() < deadline:
        time.sleep(0.1)
    r = bench.run("daemon", "restart", "--format=json")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "socketcand" in json.loads(r.stdout)["ended_jobs"]
    raw.expect_closed()
    assert status(bench)["state"] == "stopped"
    deadline = time.monotonic() + 10
    while tasks(bench) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert tasks(bench) == []

    start(bench, "--channel=10356/0", "--name=body")
    raw = Raw(bench)
    raw.expect("< hi >")
    r = bench.run("daemon", "stop")
    assert r.returncode == 0, r.stdout + r.stderr
    raw.expect_closed()
    assert "socketcand" not in bench.daemon_log() or "stopped" in bench.daemon_log()


# ---- another local user ---------------------------------------------------------------

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.mark.skipif(os.geteuid() != 0 or not all(shutil.which(t) for t in ("unshare", "nsenter", "setpriv")),
                    reason="a client of a second real uid needs root, unshare, nsenter and setpriv")
def test_a_client_of_another_user_is_refused(tmp_path, zmcli):
    """The sandbox's user namespace maps one uid: this test makes a network
    namespace of its own, without a user namespace, so that a second real
    uid exists."""
    from simbench import FAKEUSB_DIR, ZMSIM
    env = dict(os.environ)
    for var in ("ZMCLI_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "ZMAPI_TRACE"):
        env.pop(var, None)
    for name, var in (("tmp", "TMPDIR"), ("home", "HOME"), ("state", "ZMCLI_STATE_DIR"), ("config", "ZMCLI_CONFIG_HOME")):
        (tmp_path / name).mkdir(mode=0o700)
        env[var] = str(tmp_path / name)
    (tmp_path / "sim.yaml").write_text(CONFIG)
    env.update(LD_LIBRARY_PATH=str(FAKEUSB_DIR), ZMSIM_SOCKET=str(tmp_path / "tmp" / "zmsim.sock"))
    holder = subprocess.Popen(["unshare", "-n", "--", "sh", "-c", "ip link set lo up && echo ready && exec sleep infinity"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def inside(argv, **kw):
        return subprocess.run(["nsenter", "-t", str(holder.pid), "-n", "--", *map(str, argv)], env=env,
                              capture_output=True, text=True, timeout=60, **kw)

    client = textwrap.dedent(f"""
        import socket
        s = socket.create_connection(("127.0.0.1", {PORT}), timeout=10)
        print(s.recv(100).decode().strip())
        print(s.recv(100) == b"")
        """)
    sim = None
    try:
        assert holder.stdout.readline().strip() == b"ready"
        sim = subprocess.Popen(["nsenter", "-t", str(holder.pid), "-n", "--", str(ZMSIM),
                                f"--config={tmp_path / 'sim.yaml'}", f"--socket={env['ZMSIM_SOCKET']}"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert sim.stdout.readline().startswith("zmsim ready")
        assert inside([zmcli, "daemon", "start", "--channel=10356/0,10356/1"]).returncode == 0
        r = inside([zmcli, "socketcand", "start", "--channel=10356/0"])
        assert r.returncode == 0, r.stdout + r.stderr

        other = inside([*NOBODY, "/usr/bin/python3", "-c", client])
        assert other.stdout.splitlines() == ["< error not allowed >", "True"], other
        own = inside(["/usr/bin/python3", "-c", client.replace('print(s.recv(100) == b"")', "")])
        assert own.stdout.strip() == "< hi >", own
        st = json.loads(inside([zmcli, "socketcand", "status", "--format=json"]).stdout)
        assert st["refused_peers"] == 1, st
        log = (tmp_path / "tmp" / "zmcli-0" / "zmcli_daemon_4502.log").read_text()
        assert "socketcand refused 127.0.0.1:" in log and "(another user)" in log
    finally:
        inside([zmcli, "daemon", "stop"])
        if sim:
            sim.kill()
            sim.wait()
        holder.kill()
        holder.wait()


def test_the_beacon_announces_the_endpoint_on_the_bound_interface(bench):
    listener = py_popen(bench, """
        import socket
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 42000))
        print("bound", flush=True)
        s.settimeout(20)
        print(s.recv(4096).decode(), flush=True)
        """)
    assert listener.stdout.readline().strip() == "bound"
    start(bench, "--channel=10356/0", "--name=body", "--beacon")
    out, err = listener.communicate(timeout=30)
    assert listener.returncode == 0, err
    assert out.startswith("<CANBeacon ") and f"<URL>can://127.0.0.1:{PORT}</URL>" in out, out
    assert '<Bus name="body"/>' in out
    assert status(bench)["beacon"] is True

    # On another interface: its broadcast address, from its own address.
    bench.run("socketcand", "stop")
    for argv in (["ip", "link", "add", "zmb0", "type", "veth", "peer", "name", "zmb1"],
                 ["ip", "addr", "add", "192.168.77.1/24", "brd", "+", "dev", "zmb0"],
                 ["ip", "link", "set", "zmb1", "up"], ["ip", "link", "set", "zmb0", "up"]):
        r = bench.sandbox.run(argv)
        assert r.returncode == 0, (argv, r.stderr)
    listener = py_popen(bench, """
        import socket
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("192.168.77.255", 42000))
        print("bound", flush=True)
        s.settimeout(20)
        data, peer = s.recvfrom(4096)
        print(peer[0], data.decode(), flush=True)
        """)
    assert listener.stdout.readline().strip() == "bound"
    start(bench, "--channel=10356/0", "--bind=192.168.77.1", "--allow=192.168.77.2", "--beacon")
    out, err = listener.communicate(timeout=30)
    assert listener.returncode == 0, err
    assert out.startswith("192.168.77.1 <CANBeacon ") and f"<URL>can://192.168.77.1:{PORT}</URL>" in out, out


def test_a_channel_the_bench_binds_is_exported_under_its_logical_name(bench):
    r = bench.run("bench", "init", "--network=body", "--bus=can", "--nbitrate=500", "--channel=10356/1")
    assert r.returncode == 0, r.stdout + r.stderr
    start(bench, "--channel=10356/0,body")
    assert [b["name"] for b in status(bench)["buses"]] == ["zm10356p0", "body"]
    bench.run("socketcand", "stop")
    start(bench)  # every open channel
    assert {b["name"]: b["channel"] for b in status(bench)["buses"]} == {"zm10356p0": "10356/0", "body": "10356/1"}


def test_start_refuses_what_it_cannot_serve(bench):
    cases = [
        (["--port=70000"], "ERROR: invalid socketcand --port; use 1..65535 (0: any free port)"),
        (["--bind=localhost"], "ERROR: invalid socketcand --bind=<IPv4>: localhost"),
        (["--name=x"], "ERROR: socketcand --name gives 1 name(s) for 2 channel(s)"),
        (["--channel=10356/0", "--name=bad/name"], "ERROR: invalid socketcand --name 'bad/name'"),
        (["--channel=10356/0,10356/0"], "ERROR: socketcand exports zm10356p0 twice"),
        (["--channel=10356/0,10356/1", "--name=a,a"], "ERROR: socketcand exports a twice"),
        (["--channel=10358/0"], "ERROR: channel 10358/0 is not open in the daemon"),
    ]
    for words, text in cases:
        r = bench.run("socketcand", "start", *words)
        assert (r.returncode, (r.stdout + r.stderr).startswith(text)) == (1, True), (words, r.stdout, r.stderr)
    assert status(bench)["state"] == "stopped"
    # The port taken by someone else: the error names it, nothing runs.
    holder = py_popen(bench, f"""
        import socket, time
        s = socket.socket()
        s.bind(("127.0.0.1", {PORT}))
        s.listen()
        print("held", flush=True)
        time.sleep(60)
        """)
    assert holder.stdout.readline().strip() == "held"
    r = bench.run("socketcand", "start")
    assert r.returncode == 1 and f"socketcand cannot listen on 127.0.0.1:{PORT}" in r.stdout + r.stderr, r
    holder.kill()
    assert status(bench)["state"] == "stopped"
    r = bench.run("socketcand", "stop")
    assert (r.returncode, r.stdout) == (0, "OK: socketcand is not running\n")
