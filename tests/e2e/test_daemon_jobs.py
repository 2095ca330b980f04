"""The daemon's host jobs on simulated channels: logging of two devices'
traffic to ASC and BLF (read back by python-can), LIN lines, duration,
gaps, files left complete by daemon stop and SIGTERM, write failures; replay
of python-can's own files onto a simulated bus with their timing, loops, long
gaps, stop, and the slot going away under the job."""
from __future__ import annotations

import json
import os
import re
import signal
import textwrap
import threading
import time

import pytest

from simbench import SimBench

# Device a's microsecond clock wraps WRAP_AFTER seconds after the simulator
# starts; b's clock is thousands of seconds away from it. Both have port 0 on
# bus A, where the python-can peer sends. b's port 2 is a LIN master on L
# with c's port 0 as the slave.
WRAP_AFTER = 6.0
CLOCK_START = (1 << 32) - int(WRAP_AFTER * 1e6)
CONFIG = textwrap.dedent(f"""\
    socketcand: {{port: 29536}}
    devices:
      - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, clock_start: {CLOCK_START},
         ports: [{{bus: A}}, {{bus: B}}]}}
      - {{name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{{bus: A, cap: 6}}, {{bus: B, cap: 2}}, {{bus: L, cap: 1}}, {{bus: M, cap: 1}}]}}
      - {{name: c, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0,
         ports: [{{bus: L, cap: 1}}, {{bus: M, cap: 1}}]}}
    """)

# python-can on bus A: sends COUNT frames GAP seconds apart (ids 0x100 + i,
# one data byte i).
PEER_SEND = textwrap.dedent("""\
    import can, sys, time
    count, gap = int(sys.argv[1]), float(sys.argv[2])
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=PORT)
    for i in range(count):
        bus.send(can.Message(arbitration_id=0x100 + i, data=[i & 0xFF], is_extended_id=False))
        time.sleep(gap)
    bus.shutdown()
    """)

# python-can on bus A: prints "joined", then the frames it receives (until
# `want` or `quiet` seconds without one) as JSON.
PEER_RECV = textwrap.dedent("""\
    import can, json, sys
    want, quiet = int(sys.argv[1]), float(sys.argv[2])
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=PORT)
    print("joined", flush=True)
    got = []
    while len(got) < want:
        m = bus.recv(quiet)
        if m is None:
            break
        got.append({"id": m.arbitration_id, "data": bytes(m.data).hex(), "t": m.timestamp})
    print(json.dumps(got), flush=True)
    bus.shutdown()
    """)

READ_LOG = textwrap.dedent("""\
    import can, json, sys
    path = sys.argv[1]
    reader = can.BLFReader(path) if path.endswith(".blf") else can.ASCReader(path)
    msgs = [{"ch": m.channel, "id": m.arbitration_id, "rx": m.is_rx, "data": bytes(m.data).hex(), "t": m.timestamp}
            for m in reader]
    if len(sys.argv) > 2:
        print(json.dumps({"start": getattr(reader, "start_timestamp", None), "msgs": msgs}))
    else:
        print(json.dumps(msgs))
    """)

WRITE_LOG = textwrap.dedent("""\
    import can, json, sys
    path, frames = sys.argv[1], json.load(open(sys.argv[2]))
    # Stored containers: the replay input takes no compressed ones.
    w = can.BLFWriter(path, compression_level=0) if path.endswith(".blf") else can.ASCWriter(path)
    base = 1700000000.0
    for f in frames:
        w.on_message_received(can.Message(timestamp=base + f["t"], arbitration_id=f["id"],
                                          data=bytes.fromhex(f["data"]), is_extended_id=f["id"] > 0x7FF,
                                          channel=0))
    w.stop()
    """)


class Bench(SimBench):
    def ok(self, *words, cwd=None):
        r = self.sandbox.run([self.zmcli, *words], env=self.env, timeout=60, cwd=cwd or self.cwd)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def run(self, *words, timeout=60, cwd=None):
        return self.sandbox.run([self.zmcli, *words], env=self.env, timeout=timeout, cwd=cwd or self.cwd)

    def status(self, job):
        return json.loads(self.ok("--format=json", job, "status"))["host"]

    def wait_inactive(self, job, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            st = self.status(job)
            if not st["active"]:
                return st
            time.sleep(0.1)
        raise AssertionError(f"{job} still active: {st}")

    def script(self, text, *args, timeout=90):
        return self.sandbox.popen(["/usr/bin/python3", "-c", text.replace("PORT", str(self.socketcand_port)),
                                   *map(str, args)], env=self.env)

    def read_log(self, path, with_start=False):
        r = self.sandbox.run(["/usr/bin/python3", "-c", READ_LOG, str(path), *(["start"] if with_start else [])],
                             env=self.env, timeout=60)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def write_log(self, path, frames):
        listing = str(path) + ".json"
        with open(listing, "w") as f:
            json.dump(frames, f)
        r = self.sandbox.run(["/usr/bin/python3", "-c", WRITE_LOG, str(path), listing], env=self.env, timeout=60)
        assert r.returncode == 0, r.stderr

    def daemon_pid(self):
        m = re.search(r"pid=(\d+)", self.ok("daemon", "status"))
        return int(m.group(1))


@pytest.fixture
def bench(sandbox, zmcli):
    # The daemon runs in its own directory; clients elsewhere.
    ddir = os.path.join(sandbox.root, "daemon-cwd")
    os.makedirs(ddir, exist_ok=True)
    b = Bench(sandbox, zmcli, CONFIG, cwd=ddir)
    b.sim_started = time.monotonic()
    b.ok("daemon", "start")
    b.client_dir = os.path.join(sandbox.root, "client")
    os.makedirs(b.client_dir, exist_ok=True)
    yield b
    b.run("daemon", "stop")


def finish(p, timeout=60):
    out, err = p.communicate(timeout=timeout)
    assert p.returncode == 0, err
    return out


# ---- logging ----------------------------------------------------------------

@pytest.mark.parametrize("name", ["two.asc", "two.blf"])
def test_logging_two_devices_one_time_base_across_the_wrap(bench, name):
    bench.ok("channel", "open", "--channel=10356/0")  # slot 0: device a, bus A
    bench.ok("channel", "open", "--channel=10357/0")  # slot 1: device b, bus A
    # A relative path names the client's directory, not the daemon's.
    out = bench.ok("--format=json", "logging", "start", "--channel=10356/0,10357/0", f"--output={name}",
                   cwd=bench.client_dir)
    doc = json.loads(out)
    path = os.path.join(bench.client_dir, name)
    assert doc["file"] == path and doc["channels"] == 3 and doc["format"] == name[-3:]
    started, wall_started = time.monotonic(), time.time()
    # 40 frames 0.25 s apart, with device a's clock wrapping in between.
    finish(bench.script(PEER_SEND, 40, 0.25))
    for i, wait in enumerate(["--timeout=0", "--timeout=500", "--timeout=500"]):
        # With or without a wait for the transmit event, the event reaches the receive path.
        bench.ok("message", "send", "--channel=10356/0", f"--id=0x{0x300 + i:X}", "--data=AA BB", wait)
    ended = time.monotonic()
    time.sleep(0.5)  # the last records reach the broker
    assert started - bench.sim_started < WRAP_AFTER < ended - bench.sim_started, "the capture must span the wrap"
    bench.ok("logging", "stop")
    st = bench.status("logging")
    assert st["messages"] == 2 * 43 and st["errors"] == 0 and st["gaps"] == 0, st
    assert not os.path.exists(os.path.join(bench.cwd, name))

    doc = bench.read_log(path, with_start=True)
    msgs = doc["msgs"]
    assert len(msgs) == 2 * 43, msgs
    if name.endswith(".blf"):
        # The file's start time is on the clock of its object times: the
        # host's, here (no PTP trailers), within a second of the first frame.
        assert abs(doc["start"] - msgs[0]["t"]) < 1.0 and abs(doc["start"] - wall_started) < 30, doc["start"]
    times = [m["t"] for m in msgs]
    assert times == sorted(times), "times must never go back"
    by_frame = {}
    for m in msgs:
        by_frame.setdefault((m["id"], m["data"]), []).append(m)
    # Each peer frame was received by both devices at once: the same frame
    # on logical channels 1 and 2, received, at (nearly) the same time.
    for i in range(40):
        pair = by_frame[(0x100 + i, f"{i:02x}")]
        assert sorted((m["ch"], m["rx"]) for m in pair) == [(0, True), (1, True)], pair
        assert abs(pair[0]["t"] - pair[1]["t"]) < 0.1, pair
    # The daemon's own frames: sent on channel 1 (Tx), received on channel 2.
    for i in range(3):
        pair = by_frame[(0x300 + i, "aabb")]
        assert sorted((m["ch"], m["rx"]) for m in pair) == [(0, False), (1, True)], pair
    # Channel 1's peer frames keep their spacing across the wrap.
    ch1 = [m["t"] for m in msgs if m["ch"] == 0 and m["id"] < 0x300]
    gaps = [b - a for a, b in zip(ch1, ch1[1:])]
    assert all(0.05 < g < 1.5 for g in gaps), gaps
    assert 0.25 * 39 * 0.8 < ch1[-1] - ch1[0] < 0.25 * 39 * 2.5


def lin_line(ch, ident, data, checksum, model="classic", bitrate=19200):
    """A received LIN line of the ASC log after its time, written out by hand."""
    head = "Li" if ch == 1 else f"L{ch}"
    body = f" {head} {ident:02X} Rx {len(data)}" + "".join(f" {b:02X}" for b in data)
    body += (f" checksum = {checksum:02X} header time = 0, full time = 0 SOF = 0.000000 BR = {bitrate} break = 0 0"
             " EOH = 0.000000 EOB =" + " 0.000000" * len(data) +
             f" sim = 0 EOF = 0.000000 RBR = {bitrate} HBR = {bitrate:.6f} HSO = 0 RSO = 0 CSM = {model}")
    return body


def classic_checksum(data):
    s = 0
    for b in data:
        s += b
        if s > 0xFF:
            s -= 0xFF
    return (~s) & 0xFF


def test_logging_lin_lines(bench, tmp_path):
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")  # slot 0
    bench.ok("channel", "open", "--channel=10358/0", "--mode=slave")   # slot 1
    path = os.path.join(bench.client_dir, "lin.asc")
    bench.ok("logging", "start", "--channel=10357/2,10358/0", f"--output={path}")
    bench.ctl("inject", "b", "2", "lin", "0x21", "0102")
    time.sleep(0.2)
    bench.ctl("inject", "c", "0", "lin", "0x05", "A0B1C2")
    time.sleep(0.3)
    bench.ok("logging", "stop")
    lines = open(path).read().splitlines()
    frames = [l for l in lines if re.match(r"^\d+\.\d{6} L", l)]
    assert len(frames) == 2, lines
    t = [float(l.split()[0]) for l in frames]
    assert t[0] == 0.0 and 0.1 < t[1] < 2.0
    assert frames[0].split(" ", 1)[1] == lin_line(1, 0x21, [1, 2], classic_checksum([1, 2])).lstrip(), frames
    assert frames[1].split(" ", 1)[1] == \
        lin_line(2, 0x05, [0xA0, 0xB1, 0xC2], classic_checksum([0xA0, 0xB1, 0xC2])).lstrip(), frames
    assert "//   ch1 = SN10357/port2" in lines and "//   ch2 = SN10358/port0" in lines
    assert lines[-1] == "End TriggerBlock"


def test_logging_duration_stops_by_itself(bench):
    bench.ok("channel", "open", "--channel=10356/0")
    path = os.path.join(bench.client_dir, "d.asc")
    bench.ok("logging", "start", "--channel=10356/0", f"--output={path}", "--duration=2")
    finish(bench.script(PEER_SEND, 5, 0.05))
    st = bench.wait_inactive("logging", timeout=10)
    assert st["messages"] == 5 and st["duration_seconds"] == 2 and st["elapsed_seconds"] == 0, st
    assert open(path).read().endswith("End TriggerBlock\n")
    assert "Daemon: logging stopped, 5 messages written to " + path in bench.daemon_log()


def test_logging_flood_beyond_the_ring_counts_gaps(bench):
    bench.ok("channel", "open", "--channel=10356/0")
    fifo = os.path.join(bench.client_dir, "slow.asc")
    os.mkfifo(fifo)
    bench.ok("logging", "start", "--channel=10356/0", f"--output={fifo}")
    reader = open(fifo, "rb")  # the thread opens its end: the header goes through
    # Nobody reads on: the writer blocks on the full pipe while a flood
    # overruns the 8192-record ring.
    gen = bench.ctl("traffic", "add", "A", "500", "20000", "classic").strip()
    time.sleep(2.0)
    bench.ctl("traffic", "remove", "all")
    drained = []

    def drain():
        while True:
            b = reader.read(65536)
            if not b:
                return
            drained.append(b)

    t = threading.Thread(target=drain)
    t.start()
    bench.ok("logging", "stop")
    t.join(10)
    reader.close()
    st = bench.status("logging")
    assert gen and st["gaps"] >= 1 and st["dropped"] > 0, st
    text = b"".join(drained).decode()
    assert text.endswith("End TriggerBlock\n")
    assert st["messages"] == len([l for l in text.splitlines() if re.match(r"^\d+\.\d{6} ", l)])


def stop_daemon(bench, how):
    if how == "stop":
        return bench.popen("daemon", "stop")
    os.kill(bench.daemon_pid(), signal.SIGTERM)
    return None


def wait_daemon_gone(bench):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and bench.run("daemon", "status").returncode == 0:
        time.sleep(0.1)


@pytest.mark.parametrize("how", ["stop", "sigterm"])
def test_logging_file_complete_when_the_daemon_goes(bench, how):
    bench.ok("channel", "open", "--channel=10356/0")
    bench.ok("channel", "open", "--channel=10357/0")
    path = os.path.join(bench.client_dir, "t.blf")
    bench.ok("logging", "start", "--channel=10356/0,10357/0", f"--output={path}")
    finish(bench.script(PEER_SEND, 30, 0.0))
    time.sleep(0.3)
    p = stop_daemon(bench, how)
    if p:
        finish(p)
    wait_daemon_gone(bench)
    assert len(bench.read_log(path)) == 60
    assert "Daemon: logging stopped, 60 messages written to " in bench.daemon_log()


@pytest.mark.parametrize("how", ["stop", "sigterm"])
def test_logging_daemon_waits_for_a_blocked_writer(bench, how):
    """The writer is stuck on a full pipe when the daemon is told to go: it
    gets its bounded time to finish the file before the slots and the
    process go."""
    bench.ok("channel", "open", "--channel=10356/0")
    fifo = os.path.join(bench.client_dir, "slow.asc")
    os.mkfifo(fifo)
    bench.ok("logging", "start", "--channel=10356/0", f"--output={fifo}")
    reader = open(fifo, "rb")
    finish(bench.script(PEER_SEND, 3000, 0.0))
    time.sleep(0.5)
    p = stop_daemon(bench, how)
    time.sleep(0.5)
    text = b""
    while chunk := reader.read(65536):
        text += chunk
    reader.close()
    if p:
        finish(p)
    wait_daemon_gone(bench)
    text = text.decode()
    assert text.endswith("End TriggerBlock\n"), text[-300:]
    frames = len([l for l in text.splitlines() if re.match(r"^\d+\.\d{6} ", l)])
    assert f"Daemon: logging stopped, {frames} messages written to {fifo}" in bench.daemon_log()


def test_logging_write_failure_is_reported(bench):
    bench.ok("channel", "open", "--channel=10356/0")
    bench.ok("logging", "start", "--channel=10356/0", "--output=/dev/full", "--format=asc")
    st = bench.wait_inactive("logging")
    assert st["last_error"] == "write_failed" and st["errors"] >= 1, st
    assert "ERROR: Daemon logging failed to write /dev/full" in bench.daemon_log()


@pytest.mark.parametrize("words,error", [
    (("--channel=10356/0", "--hardware"), "ERROR: offline logging is generation-2.5-only"),
    (("--channel=10356/1", "--output=x.asc"),
     "ERROR: channel 10356/1 is not open in the daemon; open it there with 'zmcli channel open --channel=10356/1'"),
    (("--channel=10356/0,10357/3", "--output=x.asc"), "ERROR: channel 10357/3 is not open in the daemon"),
    (("--channel=10356/0", "--format=csv"), "ERROR: --format must be asc or blf"),
    (("--output=x.asc",), "ERROR: --channel is required"),
    # A duration that is no whole number of seconds from 1 up would record
    # until someone remembers to stop it.
    (("--channel=10356/0", "--output=x.asc", "--duration=abc"), "ERROR: Invalid --duration value: abc"),
    (("--channel=10356/0", "--output=x.asc", "--duration=0"), "ERROR: Invalid --duration value: 0"),
    (("--channel=10356/0", "--output=x.asc", "--duration=-1"), "ERROR: Invalid --duration value: -1"),
    (("--channel=10356/0", "--output=x.asc", "--duration=1.5"), "ERROR: Invalid --duration value: 1.5"),
])
def test_logging_start_refusals(bench, words, error):
    bench.ok("channel", "open", "--channel=10356/0")
    r = bench.run("logging", "start", *words)
    assert r.returncode == 1 and (r.stdout + r.stderr).startswith(error), (r.stdout, r.stderr)
    assert not bench.status("logging")["active"]


def test_logging_restart_never_runs_two_threads(bench):
    bench.ok("channel", "open", "--channel=10356/0")
    paths = []
    for i in range(5):
        p = os.path.join(bench.client_dir, f"r{i}.asc")
        paths.append(p)
        bench.ok("logging", "start", "--channel=10356/0", f"--output={p}")
        r = bench.run("logging", "start", "--channel=10356/0", f"--output={p}.x")
        assert "ERROR: logging already active" in r.stdout + r.stderr
        bench.ok("logging", "stop")
    for p in paths:
        assert open(p).read().endswith("End TriggerBlock\n")
    assert bench.daemon_log().count("Daemon: logging stopped, ") == 5


# ---- replay -----------------------------------------------------------------

def frames_at(times, base_id=0x10):
    return [{"t": t, "id": base_id + i, "data": f"{i & 0xFF:02x}aa"} for i, t in enumerate(times)]


def start_peer(bench, want, quiet=3.0):
    p = bench.script(PEER_RECV, want, quiet)
    assert p.stdout.readline().strip() == "joined"
    return p


def peer_frames(p, timeout=90):
    return json.loads(finish(p, timeout).splitlines()[-1])


@pytest.mark.parametrize("name,speed", [("r.asc", 1), ("r.blf", 1), ("r.asc", 2), ("r.blf", 2)])
def test_replay_python_can_files_in_order_with_their_timing(bench, name, speed):
    times = [0.0, 0.1, 0.3, 0.35, 0.6, 1.0, 1.05, 1.5]
    frames = frames_at(times)
    bench.write_log(os.path.join(bench.client_dir, name), frames)
    bench.ok("channel", "open", "--channel=10356/0")
    peer = start_peer(bench, len(frames))
    # The file is named relative to the client.
    out = bench.ok("replay", "start", "--channel=0", f"--file={name}", f"--speed={speed}", cwd=bench.client_dir)
    assert out.startswith("OK: replay started on channel 0 (file=" + os.path.join(bench.client_dir, name))
    got = peer_frames(peer)
    assert [(g["id"], g["data"]) for g in got] == [(f["id"], f["data"]) for f in frames]
    want_gaps = [(b - a) / speed for a, b in zip(times, times[1:])]
    got_gaps = [b["t"] - a["t"] for a, b in zip(got, got[1:])]
    for w, g in zip(want_gaps, got_gaps):
        assert abs(g - w) < 0.03 + 0.2 * w, (want_gaps, got_gaps)
    st = bench.wait_inactive("replay")
    assert st["sent"] == len(frames) and st["errors"] == 0, st


def test_replay_loop_until_stopped(bench):
    path = os.path.join(bench.client_dir, "loop.asc")
    bench.write_log(path, frames_at([0.0, 0.02, 0.04]))
    bench.ok("channel", "open", "--channel=10356/0")
    peer = start_peer(bench, 9)
    bench.ok("replay", "start", "--channel=0", f"--file={path}", "--loop")
    got = peer_frames(peer)
    assert [g["id"] for g in got] == [0x10, 0x11, 0x12] * 3
    assert bench.status("replay")["active"]
    bench.ok("replay", "stop")
    st = bench.status("replay")
    assert not st["active"] and st["sent"] >= 9 and st["loop"], st


def test_replay_does_not_wait_for_two_minute_gaps(bench):
    path = os.path.join(bench.client_dir, "gaps.blf")
    bench.write_log(path, frames_at([0.0, 120.0, 240.0]))
    bench.ok("channel", "open", "--channel=10356/0")
    peer = start_peer(bench, 3)
    t0 = time.monotonic()
    bench.ok("replay", "start", "--channel=0", f"--file={path}")
    got = peer_frames(peer)
    assert [g["id"] for g in got] == [0x10, 0x11, 0x12]
    assert time.monotonic() - t0 < 20
    assert bench.wait_inactive("replay")["sent"] == 3


def test_replay_stop_wakes_a_long_wait(bench):
    path = os.path.join(bench.client_dir, "wait.asc")
    bench.write_log(path, frames_at([0.0, 30.0]))
    bench.ok("channel", "open", "--channel=10356/0")
    peer = start_peer(bench, 2, quiet=4.0)
    bench.ok("replay", "start", "--channel=0", f"--file={path}")
    time.sleep(0.5)
    t0 = time.monotonic()
    assert bench.ok("replay", "stop") == "OK: replay stopped\n"
    assert time.monotonic() - t0 < 5
    st = bench.status("replay")
    assert not st["active"] and st["sent"] == 1, st
    assert [g["id"] for g in peer_frames(peer)] == [0x10]
    # A new job starts at once on the same record.
    bench.ok("replay", "start", "--channel=0", f"--file={path}")
    bench.ok("replay", "stop")


def test_replay_stop_sends_nothing_after_its_reply(bench):
    path = os.path.join(bench.client_dir, "dense.asc")
    bench.write_log(path, frames_at([i * 0.002 for i in range(3000)], base_id=0x100))
    bench.ok("channel", "open", "--channel=10356/0")
    peer = start_peer(bench, 3000, quiet=1.5)
    bench.ok("replay", "start", "--channel=0", f"--file={path}")
    time.sleep(1.0)
    bench.ok("replay", "stop")
    sent = bench.status("replay")["sent"]
    got = peer_frames(peer)
    assert 0 < sent < 3000
    assert len(got) == sent, (len(got), sent)


def test_replay_can_events_on_a_lin_slot_are_errors(bench):
    path = os.path.join(bench.client_dir, "can.asc")
    bench.write_log(path, frames_at([0.0, 0.01, 0.02, 0.03]))
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")
    bench.ok("replay", "start", "--channel=0", f"--file={path}")
    st = bench.wait_inactive("replay")
    assert st["sent"] == 0 and st["errors"] == 4 and st["last_error"] == "send_failed", st


@pytest.mark.parametrize("action", [("channel", "close", "--channel=10356/0"), ("daemon", "restart")])
def test_replay_ends_before_its_slot_goes(bench, action):
    path = os.path.join(bench.client_dir, "long.asc")
    bench.write_log(path, frames_at([i * 0.002 for i in range(5000)], base_id=0x100))
    bench.ok("channel", "open", "--channel=10356/0")
    bench.ok("replay", "start", "--channel=0", f"--file={path}")
    time.sleep(0.5)
    bench.ctl("log-clear", "a")
    bench.ok(*action)
    st = bench.status("replay")
    assert not st["active"] and 0 < st["sent"] < 5000, st
    # No frame went out after the slot was switched off or closed.
    entries = bench.log("a")
    outs = [e["t"] for e in entries if e["kind"] == "out"]
    first_ctrl = min(e["t"] for e in entries if e["kind"] == "ctrl")
    assert all(t <= first_ctrl for t in outs), (outs[-3:], first_ctrl)
    assert "Daemon: replay stopped, " in bench.daemon_log()
    bench.ok("daemon", "status")


@pytest.mark.parametrize("words,error", [
    (("--channel=5", "--file=x.asc"), "ERROR: channel 5 is not open in the daemon"),
    (("--channel=0",), "ERROR: --file is required"),
])
def test_replay_start_refusals(bench, words, error):
    bench.ok("channel", "open", "--channel=10356/0")
    r = bench.run("replay", "start", *words)
    assert r.returncode == 1 and error in r.stdout + r.stderr, (r.stdout, r.stderr)


def test_reset_defaults_ends_the_jobs_and_they_start_again(bench):
    bench.ok("channel", "open", "--channel=10356/0")
    log = os.path.join(bench.client_dir, "reset.asc")
    replay = os.path.join(bench.client_dir, "reset-replay.asc")
    bench.write_log(replay, frames_at([0.0, 30.0]))
    bench.ok("logging", "start", "--channel=10356/0", f"--output={log}")
    bench.ok("replay", "start", "--channel=0", f"--file={replay}")
    time.sleep(0.3)
    bench.ok("channel", "reset-defaults", "--channel=10356/0")
    assert not bench.status("logging")["active"] and not bench.status("replay")["active"]
    assert open(log).read().endswith("End TriggerBlock\n")
    # Started again at once, each on its job record's only thread.
    bench.ok("logging", "start", "--channel=10356/0", f"--output={log}")
    bench.ok("replay", "start", "--channel=0", f"--file={replay}")
    bench.ok("logging", "stop")
    bench.ok("replay", "stop")
    text = bench.daemon_log()
    assert text.count("Daemon: logging stopped, ") == 2 and text.count("Daemon: replay stopped, ") == 2


def test_replay_lin_events_onto_a_lin_master(bench):
    """LIN lines of an ASC file go out from a master slot; the slave slot's
    log has them back, with their identifiers, data and checksums."""
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")  # slot 0
    bench.ok("channel", "open", "--channel=10358/0", "--mode=slave")   # slot 1
    frames = [(0x21, [1, 2]), (0x05, [0xA0, 0xB1, 0xC2]), (0x21, [3, 4])]
    src = os.path.join(bench.client_dir, "lin-in.asc")
    with open(src, "w") as f:
        f.write("date Sun Dec 13 9:00:00 am 2026\nbase hex  timestamps absolute\nBegin Triggerblock\n")
        for i, (ident, data) in enumerate(frames):
            f.write(f"{i * 0.1:.6f}" + lin_line(1, ident, data, classic_checksum(data)) + "\n")
        f.write("End TriggerBlock\n")
    out = os.path.join(bench.client_dir, "lin-out.asc")
    bench.ok("logging", "start", "--channel=10358/0", f"--output={out}")
    bench.ok("replay", "start", "--channel=0", f"--file={src}")
    st = bench.wait_inactive("replay")
    assert st["sent"] == 3 and st["errors"] == 0, st
    time.sleep(0.3)
    bench.ok("logging", "stop")
    got = [l.split(" ", 1)[1] for l in open(out).read().splitlines() if re.match(r"^\d+\.\d{6} Li ", l)]
    assert got == [lin_line(1, ident, data, classic_checksum(data)).lstrip() for ident, data in frames], got


# ---- what the jobs outlive, and what their start refuses ----------------------

def daemon_doc(bench):
    return json.loads(bench.ok("--format=json", "daemon", "status"))


def poll(what, timeout=20.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        got = what()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(step)


@pytest.mark.parametrize("name", ["k.asc", "k.blf"])
def test_daemon_killed_a_quiet_second_after_a_burst_loses_no_frame(bench, name):
    bench.ok("channel", "open", "--channel=10356/0")
    bench.ok("channel", "open", "--channel=10357/0")
    path = os.path.join(bench.client_dir, name)
    bench.ok("logging", "start", "--channel=10357/0", f"--output={path}")
    n = 2950  # a multiple of no batch or flush step
    bench.ok("message", "send", "--channel=10356/0", "--id=0x321", f"--count={n}", "--data=AA BB")
    assert poll(lambda: bench.status("logging")["messages"] == n), bench.status("logging")
    time.sleep(1.0)  # the traffic has stopped: the file has it all now
    os.kill(bench.daemon_pid(), signal.SIGKILL)
    wait_daemon_gone(bench)
    msgs = bench.read_log(path)
    assert len(msgs) == n, len(msgs)
    assert {(m["id"], m["data"], m["rx"]) for m in msgs} == {(0x321, "aabb", True)}


def test_logging_goes_on_across_unplug_and_plug(bench):
    bench.ok("channel", "open", "--channel=10357/0")  # device b
    path = os.path.join(bench.client_dir, "replug.asc")
    gen = bench.ctl("traffic", "add", "A", "500", "100", "classic").strip()
    bench.ok("logging", "start", "--channel=10357/0", f"--output={path}")
    assert poll(lambda: bench.status("logging")["messages"] >= 50)
    bench.ctl("unplug", "b")
    assert poll(lambda: [c["state"] for c in daemon_doc(bench)["channels"]] == ["lost"])
    st = poll(lambda: (lambda s: s if s["last_error"] == "channel_lost" else None)(bench.status("logging")))
    assert st and st["active"] and st["gaps"] == 1, st
    at_loss = st["messages"]
    time.sleep(1.5)
    bench.ctl("plug", "b")
    assert poll(lambda: [c["state"] for c in daemon_doc(bench)["channels"]] == ["active"])
    assert poll(lambda: bench.status("logging")["messages"] >= at_loss + 50)
    bench.ctl("traffic", "remove", gen)
    st = bench.status("logging")
    assert st["active"] and st["gaps"] == 1 and st["errors"] == 1 and st["last_error"] == "channel_lost", st
    text = bench.ok("logging", "status")
    assert text.startswith("[host] active channels=0x0001 file=" + path) and "last_error=channel_lost" in text, text
    bench.ok("logging", "stop")
    st = bench.status("logging")
    msgs = bench.read_log(path)
    # One file, readable to its end, frames from before and after the gap.
    assert len(msgs) == st["messages"] and len(msgs) > at_loss + 50, (len(msgs), st)
    assert open(path).read().endswith("End TriggerBlock\n")
    times = [m["t"] for m in msgs]
    assert times == sorted(times)
    gaps = [b - a for a, b in zip(times, times[1:])]
    away = max(range(len(gaps)), key=gaps.__getitem__)
    assert gaps[away] >= 1.0 and 0 < away + 1 < len(msgs), (gaps[away], away)
    assert "Daemon: logging resumed on slot 0" in bench.daemon_log()


def test_restart_names_the_jobs_it_ends(bench):
    bench.ok("channel", "open", "--channel=10356/0")
    log = os.path.join(bench.client_dir, "before-restart.asc")
    replay = os.path.join(bench.client_dir, "long-replay.asc")
    bench.write_log(replay, frames_at([0.0, 30.0]))
    bench.ok("logging", "start", "--channel=10356/0", f"--output={log}")
    bench.ok("replay", "start", "--channel=0", f"--file={replay}")
    out = bench.ok("daemon", "restart")
    assert out == "OK: restarted; ended: host logging to before-restart.asc, host replay of long-replay.asc\n", out
    assert not bench.status("logging")["active"] and not bench.status("replay")["active"]
    assert open(log).read().endswith("End TriggerBlock\n")
    bench.ok("logging", "start", "--channel=10356/0", f"--output={log}")
    assert json.loads(bench.ok("--format=json", "daemon", "restart")) == \
        {"status": "ok", "state": "restarted", "ended_jobs": ["host logging to before-restart.asc"]}
    # Nothing running, nothing named.
    assert json.loads(bench.ok("--format=json", "daemon", "restart")) == {"status": "ok", "state": "restarted"}


@pytest.fixture
def ro_bench(bench):
    """The bench's daemon, started again in a mount namespace of its own
    where ro/ is a read-only file system holding one file (no mode bits stop
    the sandbox's root from writing)."""
    bench.ok("daemon", "stop")
    ro = os.path.join(bench.client_dir, "ro")
    os.makedirs(ro)
    script = 'mount -t tmpfs tmpfs "$1" && touch "$1/ro.asc" && mount -o remount,ro "$1" && exec "$2" daemon start'
    r = bench.sandbox.run(["unshare", "-m", "sh", "-c", script, "sh", ro, str(bench.zmcli)], env=bench.env,
                          cwd=bench.cwd, timeout=60)
    assert r.returncode == 0, r.stderr
    bench.ro = ro
    return bench


def test_start_commands_check_their_files_before_answering(ro_bench):
    bench = ro_bench
    bench.ok("channel", "open", "--channel=10356/0")
    d = bench.client_dir
    rng = __import__("random").Random(7)
    for name in ("random.asc", "random.blf"):
        with open(os.path.join(d, name), "wb") as f:
            f.write(bytes(rng.randrange(256) for _ in range(4096)))
    open(os.path.join(d, "empty.asc"), "w").close()
    cases = [
        (("logging", "--output=/nonexistent/x.blf"),
         "ERROR: Cannot write --output /nonexistent/x.blf: No such file or directory"),
        (("logging", f"--output={d}", "--format=asc"), f"ERROR: Cannot write --output {d}: Is a directory"),
        (("logging", f"--output={bench.ro}/ro.asc"), f"ERROR: Cannot write --output {bench.ro}/ro.asc: Read-only"),
        (("logging", f"--output={bench.ro}/new.blf"), f"ERROR: Cannot write --output {bench.ro}/new.blf: Read-only"),
        (("logging", "--output="), "ERROR: --output is required"),
        (("logging", "--output=x.mf4"), "ERROR: --output must end in .asc or .blf (or give --format=asc|blf): "),
        (("logging", "--output=x.txt"), "ERROR: --output must end in .asc or .blf (or give --format=asc|blf): "),
        (("replay", "--file=/nonexistent.asc"),
         "ERROR: cannot replay --file /nonexistent.asc: No such file or directory"),
        (("replay", "--file=random.asc"), f"ERROR: cannot replay --file {d}/random.asc: not an ASC log"),
        (("replay", "--file=random.blf"), f"ERROR: cannot replay --file {d}/random.blf: not a BLF log"),
        (("replay", "--file=empty.asc"), f"ERROR: cannot replay --file {d}/empty.asc: empty file"),
        (("replay", f"--file={d}"), f"ERROR: cannot replay --file {d}: Is a directory"),
    ]
    for (job, *words), error in cases:
        # Relative names are the client's: sent as absolute paths.
        r = bench.run(job, "start", "--channel=10356/0" if job == "logging" else "--channel=0", *words, cwd=d)
        assert r.returncode == 1 and (r.stdout + r.stderr).startswith(error), (words, r.stdout, r.stderr)
        assert not bench.status(job)["active"], words
    assert sorted(os.listdir(d)) == ["empty.asc", "random.asc", "random.blf", "ro"]
    assert os.listdir(bench.ro) == []  # the client's view: the daemon's mount is its own
    # What can be used is: relative names resolved in the client's directory.
    bench.write_log(os.path.join(d, "in.asc"), frames_at([0.0, 0.01]))
    bench.ok("channel", "open", "--channel=10357/0")
    bench.ok("logging", "start", "--channel=10357/0", "--output=rel.asc", cwd=d)
    bench.ok("replay", "start", "--channel=0", "--file=in.asc", cwd=d)
    assert bench.wait_inactive("replay")["sent"] == 2
    bench.ok("logging", "stop")
    assert len(bench.read_log(os.path.join(d, "rel.asc"))) == 2
    assert not os.path.exists(os.path.join(bench.cwd, "rel.asc"))
