"""Standalone logging, replay and convert commands against the simulated
analyzer: files are read back with python-can, frames are checked at the
receiving port."""
from __future__ import annotations

import json
import os
import signal
import time

import can
import pytest

from conftest import SOURCE_DIR
from simbench import SimBench

CONFIG = """
socketcand: {host: 127.0.0.1, port: 0}
devices:
  - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
  - {name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
  - {name: g3, pid: 0x5021, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0, ports: [{bus: X}, {bus: Y}]}
"""

BODY = SOURCE_DIR / "examples" / "body.asc"


@pytest.fixture
def bench(sandbox, zmcli):
    return SimBench(sandbox, zmcli, CONFIG)


def frames(path):
    with can.LogReader(str(path)) as reader:
        return [(m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_fd, bytes(m.data), m.channel)
                for m in reader if not m.is_error_frame]


def start_logger(bench, *words):
    p = bench.popen("logging", "start", "--verbose", *words)
    line = p.stderr.readline()
    assert line.startswith("Software logging started"), line + p.stderr.read()
    return p


@pytest.mark.parametrize("fmt", ["asc", "blf"])
def test_replayed_file_is_logged_frame_for_frame(bench, sandbox, fmt):
    out = sandbox.root / f"trace.{fmt}"
    logger = start_logger(bench, "--channel=10357/0,10357/1", f"--output={out}", f"--format={fmt}")
    r = bench.run("replay", "start", "--channel=10356/0,10356/1", f"--file={BODY}")
    assert (r.returncode, r.stdout) == (0, f"Replayed 6 message(s) from {BODY} on 2 channel(s)\n"), r.stderr
    logger.send_signal(signal.SIGINT)
    stdout, stderr = logger.communicate(timeout=30)
    assert logger.returncode == 0, stderr
    assert stdout == "Logging stopped. 6 messages captured.\n"
    got = frames(out)
    want = frames(BODY)
    # Logical channel 1 is the first logged port; python-can numbers from 0 in BLF.
    assert [f[:5] for f in got] == [f[:5] for f in want]
    with can.LogReader(str(out)) as reader:
        times = [m.timestamp for m in reader]
    # The recorded gaps are 10, 10, 10, 70 and 10 ms. A loaded host can send
    # a frame late (the next ones then follow at once), never early, so the
    # frames keep their order and the whole replay takes at least 110 ms;
    # its precision is measured in perf/, not asserted here.
    assert times == sorted(times)
    assert 0.106 <= times[-1] - times[0] <= 5.0


def test_logging_stop_without_hardware_is_refused(bench):
    r = bench.run("logging", "stop")
    assert r.returncode == 1
    assert "Ctrl+C or --duration" in r.stderr and "stop requested" not in r.stdout


def test_write_failure_is_reported(bench, sandbox):
    # /dev/full accepts the open and fails every write.
    r = bench.run("logging", "start", "--channel=10357/0", "--output=/dev/full", "--format=asc", "--duration=1")
    assert r.returncode == 1 and "Logging stopped" not in r.stdout
    assert "/dev/full" in r.stderr


@pytest.mark.parametrize("words,message", [
    (["--map-channel=65:10356/1"], "Invalid ASC channel in --map-channel: 65"),
    (["--map-channel=1"], "Invalid --map-channel (expected N:spec): 1"),
])
def test_replay_map_errors(bench, words, message):
    r = bench.run("replay", "start", "--channel=10356/0", f"--file={BODY}", *words)
    assert r.returncode == 1 and message in r.stderr


def test_replay_strict_map_counts_unmapped_frames(bench, sandbox):
    two = sandbox.root / "two.asc"
    two.write_text("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\nBegin Triggerblock\n"
                   "0.000000 1  100 Rx d 1 01\n0.001000 2  200 Rx d 1 02\n0.002000 3  300 Rx d 1 03\n"
                   "End TriggerBlock\n")
    r = bench.run("replay", "start", "--channel=10356/0", f"--file={two}", "--map-channel=1:10356/1", "--map-strict",
                  "--format=json")
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"status": "error", "sent": 1, "errors": 2, "channels": 1, "file": str(two)}
    # Without a map, recorded channels beyond the opened ones are skipped silently.
    r = bench.run("replay", "start", "--channel=10356/0,10356/1", f"--file={two}", "--format=json")
    assert (r.returncode, json.loads(r.stdout)["sent"], json.loads(r.stdout)["errors"]) == (0, 2, 0)


def test_status_is_listen_only_and_escapes_serials(bench):
    r = bench.run("logging", "status", "--format=json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    # One entry per analyzer: the library's virtual channels are no device.
    assert [d["sn"] for d in doc["devices"]] == ["10356", "10357", "10358"]
    by_sn = {d["sn"]: d for d in doc["devices"]}
    assert by_sn["10356"]["supports_offline"] is True and by_sn["10358"]["supports_offline"] is False
    r = bench.run("replay", "status", "--format=json")
    assert [(d["sn"], d["supports_replay"]) for d in json.loads(r.stdout)["devices"]] == \
        [("10356", True), ("10357", True), ("10358", False)]
    r = bench.run("logging", "status")
    assert [x.split("]")[0] for x in r.stdout.splitlines() if x.startswith("[dev")] == \
        ["[dev 10356", "[dev 10357", "[dev 10358"]


def test_offline_paths_longer_than_29_characters_are_refused(bench):
    long = "x" * 26 + ".blf"
    r = bench.run("offline", "replay", "start", "--channel=10356/0", f"--file={long}")
    assert r.returncode == 1 and "29" in r.stderr
    assert [e for e in bench.ctrl_requests("a") if e["request"] == 0xCC] == []
    r = bench.run("offline", "replay", "start", "--channel=10356/0", f"--file={long[1:]}", "--format=json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["file"] == long[1:]


def test_generation3_refused_before_any_set(bench):
    r = bench.run("offline", "logging", "start", "--channel=10358/0", "--output=t.blf", "--duration=1")
    assert r.returncode == 1 and "generation-3" in r.stderr
    assert [e for e in bench.ctrl_requests("g3") if e["request"] in (0xCB, 0xCC)] == []


def test_config_items(bench):
    r = bench.run("offline", "config", "save", "--channel=10356/1", "--items=bitrate,tres", "--format=json")
    assert json.loads(r.stdout) == {"status": "ok", "operation": "save", "channel": 1, "items": "bitrate,tres"}
    r = bench.run("offline", "config", "clear", "--channel=10356/1", "--items=bogus")
    assert r.stdout == "offline config clear: channel 1 items=[]\n"


# convert ---------------------------------------------------------------------

def test_convert_round_trip_is_exact(bench, sandbox):
    blf, asc = sandbox.root / "b.blf", sandbox.root / "b.asc"
    r = bench.run("convert", f"--input={BODY}", f"--output={blf}", "--format=json")
    assert r.returncode == 0, r.stderr
    # "Start of measurement" is a marker, not a skipped frame.
    assert json.loads(r.stdout)["frames"] == 6 and json.loads(r.stdout)["skipped"] == 0
    assert bench.run("convert", f"--input={blf}", f"--output={asc}").returncode == 0
    assert frames(blf) == frames(asc)
    assert [f[:5] for f in frames(asc)] == [f[:5] for f in frames(BODY)]
    again = sandbox.root / "c.blf"
    assert bench.run("convert", f"--input={asc}", f"--output={again}").returncode == 0
    # Times relative to each file's start: the recorded gaps survive both ways.
    with can.BLFReader(str(blf)) as a, can.BLFReader(str(again)) as b:
        ta = [(round(m.timestamp - a.start_timestamp, 6), m.arbitration_id) for m in a]
        tb = [(round(m.timestamp - b.start_timestamp, 6), m.arbitration_id) for m in b]
    assert ta == tb and ta[0] == (0.01, 0x100)


def test_convert_failures_leave_no_file(bench, sandbox):
    blf = sandbox.root / "b.blf"
    assert bench.run("convert", f"--input={BODY}", f"--output={blf}").returncode == 0
    cut = sandbox.root / "cut.blf"
    cut.write_bytes(blf.read_bytes()[:-40])
    out = sandbox.root / "out.asc"
    r = bench.run("convert", f"--input={cut}", f"--output={out}")
    assert r.returncode == 1 and not out.exists() and os.listdir(sandbox.root).count("out.asc") == 0
    r = bench.run("convert", f"--input={blf}", f"--output={blf}")
    assert r.returncode == 1 and "input" in r.stderr
    assert frames(blf)  # untouched


# Logging FD and classic traffic from independent peers -----------------------

PEERS = """
socketcand: {host: 127.0.0.1, port: 29536}
devices:
  - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
  - {name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
  - {name: old, pid: 0x5021, serial: "10359", uid: 5A4D00000004, firmware: 2.5.0.0, ports: [{bus: C}, {bus: D}]}
"""

FD_SIZES = [12, 16, 20, 24, 32, 48, 64]  # DLC 9-15


@pytest.fixture
def peers(sandbox, zmcli):
    return SimBench(sandbox, zmcli, PEERS)


def full_frames(path):
    with can.LogReader(str(path)) as reader:
        return [(m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_fd, m.bitrate_switch,
                 m.error_state_indicator, bytes(m.data), m.channel) for m in reader if not m.is_error_frame]


@pytest.mark.parametrize("fmt", ["asc", "blf"])
def test_fd_and_python_can_frames_are_logged_as_sent(peers, sandbox, fmt):
    out = sandbox.root / f"mixed.{fmt}"
    logger = start_logger(peers, "--channel=10357/0,10357/1", f"--output={out}", f"--format={fmt}")
    want = []
    for i, n in enumerate(FD_SIZES):
        data = bytes((i + k) & 0xFF for k in range(n))
        flags = ["fd", "brs"] if i % 2 == 0 else ["fd", "esi"]
        if i == 3:
            flags.append("ext")
        peers.ctl("send", "A", hex(0x600 + i), data.hex(), *flags)
        want.append((0x600 + i, i == 3, False, True, "brs" in flags, "esi" in flags, data, 0))
    peers.ctl("send", "A", "0x1FFFFFF0", "-", "ext", "rtr")
    want.append((0x1FFFFFF0, True, True, False, False, False, b"", 0))
    # Another simulated analyzer sends an FD frame with BRS through zmcli.
    r = peers.run("message", "send", "--channel=10356/0", "--id=0x5A5", "--data=" + "A5" * 20, "--flags=fdf+brs")
    assert r.returncode == 0, r.stderr
    want.append((0x5A5, False, False, True, True, False, bytes([0xA5] * 20), 0))
    r = peers.python_can("""
import can, time
bus = can.Bus(interface="socketcand", channel="B", host="127.0.0.1", port=PORT)
for i in range(3):
    bus.send(can.Message(arbitration_id=0x300 + i, data=[i] * (i + 1), is_extended_id=False))
    time.sleep(0.05)
bus.shutdown()
""")
    assert r.returncode == 0, r.stderr
    want += [(0x300 + i, False, False, False, False, False, bytes([i] * (i + 1)), 1) for i in range(3)]
    time.sleep(0.3)
    logger.send_signal(signal.SIGINT)
    stdout, stderr = logger.communicate(timeout=30)
    assert (logger.returncode, stdout) == (0, f"Logging stopped. {len(want)} messages captured.\n"), stderr
    assert full_frames(out) == want
    with can.LogReader(str(out)) as reader:
        times = [m.timestamp for m in reader]
    assert times == sorted(times)


def test_duration_leaves_a_complete_file(peers, sandbox):
    out = sandbox.root / "timed.blf"
    logger = start_logger(peers, "--channel=10357/0", f"--output={out}", "--format=blf", "--duration=2")
    peers.ctl("send", "A", "0x123", "0102")
    stdout, stderr = logger.communicate(timeout=30)
    assert (logger.returncode, stdout) == (0, "Logging stopped. 1 messages captured.\n"), stderr
    assert [f[0] for f in full_frames(out)] == [0x123]


def test_firmware_without_ptp_gives_times_from_zero(peers, sandbox):
    out = sandbox.root / "old.asc"
    logger = start_logger(peers, "--channel=10359/0", f"--output={out}", "--format=asc")
    time.sleep(0.2)
    peers.ctl("send", "C", "0x10", "01")
    time.sleep(0.2)
    logger.send_signal(signal.SIGINT)
    assert logger.wait(timeout=30) == 0, logger.stderr.read()
    lines = [x for x in out.read_text().splitlines() if x.strip()[:1].isdigit()]
    assert len(lines) == 1, out.read_text()
    # Seconds since the recording began, not since 1970.
    assert 0.0 <= float(lines[0].split()[0]) < 60.0, lines


# Replay timing, LIN lines and looping -----------------------------------------

# Five frames 0.5 s apart: 2 s recorded.
SPACED = ("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\nBegin Triggerblock\n"
          + "".join(f"{0.5 * i:.6f} 1  {0x100 + i:X} Rx d 1 {i:02X}\n" for i in range(5))
          + "End TriggerBlock\n")


def logged_span(bench, sandbox, *replay_words):
    out = sandbox.root / "span.blf"
    logger = start_logger(bench, "--channel=10357/0", f"--output={out}", "--format=blf")
    r = bench.run("replay", "start", "--channel=10356/0", *replay_words)
    logger.send_signal(signal.SIGINT)
    _, stderr = logger.communicate(timeout=30)
    assert logger.returncode == 0, stderr
    assert r.returncode == 0, r.stderr
    with can.LogReader(str(out)) as reader:
        msgs = list(reader)
    assert [m.arbitration_id for m in msgs] == [0x100 + i for i in range(5)]
    return msgs[-1].timestamp - msgs[0].timestamp


# A late frame makes a span longer, never shorter: the lower bounds are tight,
# the upper ones only need to stay clear of the other timings.
@pytest.mark.parametrize("words,low,high", [
    (["--speed=2"], 0.95, 1.6),                             # half the recorded 2 s
    (["--msg-delay=100"], 0.38, 1.5),                       # fixed delays replace the recorded gaps
    (["--ignore-timestamp", "--msg-delay=500"], 0.0, 0.5),  # back to back wins over a delay
])
def test_replay_timing(bench, sandbox, words, low, high):
    path = sandbox.root / "spaced.asc"
    path.write_text(SPACED)
    span = logged_span(bench, sandbox, f"--file={path}", *words)
    assert low <= span <= high, span


@pytest.mark.parametrize("timing", [[], ["--ignore-timestamp"]])
def test_replay_counts_lin_lines_as_errors(bench, sandbox, timing):
    path = sandbox.root / "lin.asc"
    path.write_text("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\nBegin Triggerblock\n"
                    "0.001000 1  100 Rx d 1 01\n"
                    "0.002000 Li 1A Rx 2 01 02 checksum = 7C\n"
                    "0.003000 1  101 Rx d 1 02\n"
                    "0.004000 L1 2B Tx 1 05 checksum = 10 CSM = enhanced\n"
                    "End TriggerBlock\n")
    r = bench.run("replay", "start", "--channel=10356/0", f"--file={path}", "--verbose", *timing)
    assert (r.returncode, r.stdout) == (1, "")
    # Frames and LIN records are reported in file order.
    assert [x.split()[0] + " " + x.split()[-1] if x.startswith("LIN") else x.split()[2]
            for x in r.stderr.splitlines() if x.startswith(("TX ", "LIN"))] == \
        ["ID=0x100", "LIN 5", "ID=0x101", "LIN 7"]
    assert "Replayed 2 message(s), 2 error(s)\n" in r.stderr
    # Records are the file's lines: the LIN frames are its 5th and 7th.
    assert [x for x in r.stderr.splitlines() if "LIN replay" in x] == [
        f"LIN replay requires a daemon-opened LIN channel; skipping record {n}" for n in (5, 7)]
    r = bench.run("replay", "start", "--channel=10356/0", f"--file={path}", "--format=json", *timing)
    assert json.loads(r.stdout) == {"status": "error", "sent": 2, "errors": 2, "channels": 1, "file": str(path)}


def test_back_to_back_replay_waits_for_queue_room(bench, sandbox):
    # Far more 64-byte FD frames than the transmit queue holds, read much
    # faster than the device takes them: none may be lost to a full queue.
    n = 40000
    data = " ".join(["A5"] * 64)
    path = sandbox.root / "many.asc"
    path.write_text("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\nBegin Triggerblock\n"
                    + "".join(f"{i / 1000:.6f} CANFD 1 Rx {0x100 + (i & 0xFF):x} 1 0 f 64 {data}\n" for i in range(n))
                    + "End TriggerBlock\n")
    bench.ctl("logging", "a", "off")
    bench.ctl("logging", "b", "off")
    recv = bench.recv("--channel=10357/0", "--duration=120", "--format=jsonl")
    before = json.loads(bench.ctl("status", "b", "0"))["rx_frames"]
    r = bench.run("replay", "start", "--channel=10356/0", f"--file={path}", "--ignore-timestamp", "--format=json")
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["sent"] == n
    deadline = time.monotonic() + 30
    while json.loads(bench.ctl("status", "b", "0"))["rx_frames"] - before < n and time.monotonic() < deadline:
        time.sleep(0.1)
    assert json.loads(bench.ctl("status", "b", "0"))["rx_frames"] - before == n
    recv.kill()  # its output is not read
    recv.wait(timeout=30)


@pytest.mark.parametrize("stop", ["end of file", "sigint"])
def test_back_to_back_summary_is_what_reached_the_bus(bench, sandbox, stop):
    # With bus time on, a file played back to back outruns the 500 kbit/s bus
    # (about 3,700 of these frames a second): the host queue and the device's
    # buffer fill. Whether the file ends or Ctrl+C stops it, the count in the
    # summary is what the receiving port saw, and nothing arrives after it.
    n = 3000 if stop == "end of file" else 60000
    path = sandbox.root / "outrun.asc"
    path.write_text("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\nBegin Triggerblock\n"
                    + "".join(f"{i / 1000:.6f} 1  {0x100 + (i & 0xFF):X} Rx d 8 11 22 33 44 55 66 77 {i & 0xFF:02X}\n"
                              for i in range(n))
                    + "End TriggerBlock\n")
    bench.ctl("logging", "a", "off")
    bench.ctl("logging", "b", "off")
    bench.ctl("timing", "on")
    recv = bench.recv("--channel=10357/0", "--duration=120", "--format=jsonl")

    def arrived():
        return json.loads(bench.ctl("status", "b", "0"))["rx_frames"]

    before = arrived()
    words = ("replay", "start", "--channel=10356/0", f"--file={path}", "--ignore-timestamp", "--format=json")
    if stop == "sigint":
        p = bench.popen(*words)
        deadline = time.monotonic() + 30
        while arrived() - before < 500 and time.monotonic() < deadline:
            time.sleep(0.05)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
    else:
        r = bench.run(*words)
        assert r.returncode == 0, r.stdout + r.stderr
        out = r.stdout
    at_summary = arrived() - before
    time.sleep(1.0)
    sent = json.loads(out)["sent"]
    assert (sent, at_summary) == (arrived() - before, arrived() - before)
    assert 500 <= sent <= n and (sent < n) == (stop == "sigint")
    recv.kill()  # its output is not read
    recv.wait(timeout=30)


@pytest.mark.parametrize("words", [[], ["--loop", "--cycle-delay=30000"]], ids=["recorded gap", "cycle delay"])
def test_sigint_ends_a_long_wait(bench, sandbox, words):
    # Ctrl+C during a 30 s wait (a gap in the file, or the delay between
    # passes) ends the replay then, not when the wait is over.
    path = sandbox.root / "gap.asc"
    gap = 30.0 if not words else 0.001
    path.write_text("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\nBegin Triggerblock\n"
                    f"0.000000 1  100 Rx d 1 01\n{gap:.6f} 1  101 Rx d 1 02\nEnd TriggerBlock\n")
    p = bench.popen("replay", "start", "--channel=10356/0", f"--file={path}", "--verbose", *words)
    sent = 0
    while sent < (1 if not words else 2):
        line = p.stderr.readline()
        assert line, p.stderr.read()
        sent += line.startswith("TX ")
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    start = time.monotonic()
    stdout = p.stdout.read()
    p.stderr.read()
    assert p.wait(timeout=60) == 0
    assert time.monotonic() - start < 10, "Ctrl+C waited for the end of the wait"
    assert stdout == f"Replayed {sent} message(s) from {path} on 1 channel(s)\n"


def test_replay_loop_with_cycle_delay_until_sigint(bench, sandbox):
    out = sandbox.root / "loop.blf"
    logger = start_logger(bench, "--channel=10357/0", f"--output={out}", "--format=blf")
    p = bench.popen("replay", "start", "--channel=10356/0", f"--file={BODY}", "--loop", "--cycle-delay=400",
                    "--verbose")
    sent = 0
    while sent < 13:  # two passes and the start of a third
        line = p.stderr.readline()
        assert line, p.stderr.read()
        sent += line.startswith("TX ")
    p.send_signal(signal.SIGINT)
    # Read the rest through the same buffered streams: communicate() reads
    # the raw pipe and would miss lines readline() has already buffered.
    stderr = p.stderr.read()
    stdout = p.stdout.read()
    p.wait(timeout=30)
    sent += stderr.count("TX ")
    assert p.returncode == 0, stderr
    assert stdout == f"Replayed {sent} message(s) from {BODY} on 1 channel(s)\n"
    time.sleep(0.2)
    logger.send_signal(signal.SIGINT)
    assert logger.wait(timeout=30) == 0
    with can.LogReader(str(out)) as reader:
        msgs = list(reader)
    # Every frame reported sent arrived, pass after pass in file order.
    ids = [f[0] for f in frames(BODY)]
    assert [m.arbitration_id for m in msgs] == [ids[i % 6] for i in range(sent)]
    gaps = [b.timestamp - a.timestamp for a, b in zip(msgs, msgs[1:])]
    # Between passes the cycle delay; within one the recorded gaps (at most 70 ms).
    assert min(gaps[5], gaps[11]) >= 0.39
    assert max(gaps[:5]) < 0.39


# convert against python-can --------------------------------------------------

from conftest import FIXTURES  # noqa: E402


def relative_frames(path):
    """python-can's view of a log: times from the first frame (µs), identifier,
    flags, direction, data and channel; error frames left out."""
    with can.LogReader(str(path)) as reader:
        msgs = [m for m in reader if not m.is_error_frame]
    t0 = msgs[0].timestamp if msgs else 0.0
    return [(round(m.timestamp - t0, 6), m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_fd,
             m.bitrate_switch, m.error_state_indicator, m.is_rx, bytes(m.data), m.channel) for m in msgs]


def test_convert_asc_to_blf_matches_python_can_logconvert(bench, sandbox):
    ours, theirs = sandbox.root / "ours.blf", sandbox.root / "theirs.blf"
    r = bench.run("convert", f"--input={BODY}", f"--output={ours}")
    assert r.returncode == 0, r.stderr
    r = sandbox.run(["/usr/bin/python3", "-m", "can.logconvert", str(BODY), str(theirs)])
    assert r.returncode == 0, r.stderr
    want = relative_frames(theirs)
    assert len(want) == 6
    assert relative_frames(ours) == want


# Frames we deliberately do not carry (see test_logging_formats.py), per file;
# none left now that a remote frame without its DLC column is kept (code 0).
CONVERT_LEAVES_OUT = {}


# The BLF fixtures hold frames a device record cannot: a standard frame with
# identifier 0x4444444 and DLC code 0x33 over 8 bytes, an FD frame with 64
# valid bytes under DLC code 3, and an FD frame flagged remote.
@pytest.mark.parametrize("name", [
    "logfile.asc", "test_CanFdMessage.asc", "test_CanMessage.asc", "test_CanRemoteMessage.asc",
    "test_CanMessage.blf", "test_CanFdMessage.blf", "test_CanFdMessage64.blf", "test_CanErrorFrameExt.blf"])
def test_convert_fixture_as_python_can_reads_it(bench, sandbox, name):
    src = FIXTURES / "logs" / name
    if not src.exists():
        pytest.skip(f"fixture {src} not present")
    out = sandbox.root / ("out.blf" if name.endswith(".asc") else "out.asc")
    r = bench.run("convert", f"--input={src}", f"--output={out}", "--format=json")
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout)
    with can.LogReader(str(src)) as reader:
        msgs = list(reader)
    errors = sum(m.is_error_frame for m in msgs)
    leave_out = CONVERT_LEAVES_OUT.get(name, lambda m: False)
    kept = [m for m in msgs if not m.is_error_frame and not leave_out(m)]
    assert summary["frames"] == len(kept)
    assert summary["skipped"] >= errors
    with can.LogReader(str(out)) as reader:
        got = [m for m in reader if not m.is_error_frame]
    assert len(got) == len(kept)
    t0, g0 = (kept[0].timestamp, got[0].timestamp) if kept else (0, 0)
    for m, g in zip(kept, got):
        assert round(g.timestamp - g0, 6) == round(m.timestamp - t0, 6)
        assert g.arbitration_id == m.arbitration_id & 0x1FFFFFFF
        assert (g.is_extended_id, g.is_fd, g.bitrate_switch, g.channel, g.is_rx, g.is_remote_frame) == \
            (m.is_extended_id, m.is_fd, m.bitrate_switch, m.channel, m.is_rx, m.is_remote_frame), (m, g)
        if m.is_fd:
            assert g.error_state_indicator == m.error_state_indicator, (m, g)
        assert bytes(g.data) == bytes(m.data), (m, g)


def test_convert_blf_with_a_short_fd_object_fails_clearly(bench, sandbox):
    # Its zlib containers are read; its first CAN FD object states 64 data
    # bytes and holds 48.
    src = FIXTURES / "logs" / "issue_1905.blf"
    if not src.exists():
        pytest.skip(f"fixture {src} not present")
    out = sandbox.root / "out.asc"
    r = bench.run("convert", f"--input={src}", f"--output={out}")
    assert r.returncode == 1 and str(src) in r.stderr, r.stderr
    assert "failed after 0 frame(s): malformed or unsupported BLF data" in r.stderr, r.stderr
    assert not out.exists() and os.listdir(sandbox.root).count("out.asc") == 0


# Traffic already running when logging starts ------------------------------------

@pytest.mark.parametrize("fmt", ["asc", "blf"])
def test_frames_arriving_during_start_keep_their_times(peers, sandbox, fmt):
    # Frames reach the first channel as soon as it opens, before the device
    # clocks are synchronised: none may be stamped 0 or out of order.
    peers.ctl("traffic", "add", "A", "500/2000", "2000", "classic")
    out = sandbox.root / f"busy.{fmt}"
    r = peers.run("logging", "start", "--channel=10357/0", f"--output={out}", f"--format={fmt}", "--duration=1")
    assert r.returncode == 0, r.stderr
    with can.LogReader(str(out)) as reader:
        msgs = list(reader)
        start = getattr(reader, "start_timestamp", 0.0) if fmt == "blf" else 0.0
    assert len(msgs) > 100
    times = [m.timestamp - start for m in msgs]
    assert times == sorted(times)
    assert min(times) > 0.0, times[:5]
    assert times[-1] < 30.0


# The log format rule and a file system that fills up ----------------------------

@pytest.mark.parametrize("name,words,fmt,stdout_json", [
    ("named.blf", ["--format=asc"], "asc", False),   # a log format wins over the name
    ("named.asc", ["--format=blf"], "blf", False),
    ("named.log", ["--format=blf"], "blf", False),
    ("named.blf", [], "blf", False),                 # without it the name decides
    ("named.BLF", [], "blf", False),
    ("named.asc", [], "asc", False),
    ("named.blf", ["--format=json"], "blf", True),   # an output format is not a log format
    ("named.asc", ["--format=json"], "asc", True),
    ("named.asc", ["--format=csv"], "asc", False),
])
def test_log_format_from_format_option_else_name(bench, sandbox, name, words, fmt, stdout_json):
    out = sandbox.root / name
    r = bench.run("logging", "start", "--channel=10357/0", f"--output={out}", "--duration=1", *words)
    assert r.returncode == 0, r.stderr
    head = out.read_bytes()[:4]
    assert head == (b"LOGG" if fmt == "blf" else b"date"), head
    if stdout_json:
        assert [json.loads(x)["status"] for x in r.stdout.splitlines()] == ["ok", "ok"]
    else:
        assert r.stdout == "Logging stopped. 0 messages captured.\n"


def test_log_format_other_than_asc_or_blf_is_refused(bench, sandbox):
    r = bench.run("logging", "start", "--channel=10357/0", f"--output={sandbox.root / 'x.log'}", "--format=mf4")
    assert r.returncode == 1 and "--format must be asc or blf" in r.stderr
    assert not (sandbox.root / "x.log").exists()


@pytest.mark.parametrize("fmt", ["asc", "blf"])
def test_full_file_system_mid_capture(peers, sandbox, zmcli, fmt):
    # A 64 KiB tmpfs mounted in a mount namespace of the test's own.
    mnt = sandbox.root / "small"
    mnt.mkdir()
    out = mnt / f"fill.{fmt}"
    keep = sandbox.root / f"kept.{fmt}"
    peers.ctl("traffic", "add", "A", "500/2000", "4000", "classic")
    script = ('mount -t tmpfs -o size=64k tmpfs "$1" && shift && "$@"; rc=$?; '
              f'cp "{out}" "{keep}"; exit $rc')
    r = sandbox.run(["unshare", "-m", "sh", "-c", script, "sh", str(mnt), str(zmcli), "logging", "start",
                     "--channel=10357/0", f"--output={out}", f"--format={fmt}", "--duration=30"],
                    env=peers.env, timeout=90)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert "Logging stopped" not in r.stdout
    assert str(out) in r.stderr and "incomplete" in r.stderr, r.stderr
    assert 32 * 1024 <= keep.stat().st_size <= 64 * 1024
    # What reached the disk is a readable log of whole frames.
    with can.LogReader(str(keep)) as reader:
        msgs = list(reader)
    assert len(msgs) > 100
    bad = [m for m in msgs if len(m.data) != 8 or m.is_error_frame]
    assert not bad, (bad[:3], keep.read_bytes()[-300:])


# What the start commands refuse, before any device is touched ------------------

@pytest.mark.parametrize("name,words", [
    ("named.log", []),                 # a name of no log kind, and no log format given
    ("named.mf4", []),
    ("named.txt", ["--format=json"]),  # an output format is not a log format
])
def test_log_output_of_another_kind_is_refused(bench, sandbox, name, words):
    r = bench.run("logging", "start", "--channel=10357/0", f"--output={sandbox.root / name}", "--duration=1", *words)
    assert r.returncode == 1 and "--output must end in .asc or .blf (or give --format=asc|blf)" in r.stdout + r.stderr, r
    assert not (sandbox.root / name).exists()


@pytest.mark.parametrize("value", ["abc", "0", "-1", "1.5", ""])
def test_logging_duration_that_is_no_whole_second_is_refused(bench, sandbox, value):
    out = sandbox.root / "d.asc"
    r = bench.run("logging", "start", "--channel=10357/0", f"--output={out}", f"--duration={value}", timeout=20)
    assert r.returncode == 1 and f"Invalid --duration value: {value} (whole seconds, 1 or more" in r.stderr, r
    assert not out.exists()


def start_files(root):
    """Inputs a start command cannot use, made in root."""
    rng = __import__("random").Random(3)
    for name in ("random.asc", "random.blf"):
        (root / name).write_bytes(bytes(rng.randrange(256) for _ in range(4096)))
    (root / "empty.asc").write_text("")
    (root / "dir.asc").mkdir()


@pytest.mark.parametrize("words,error", [
    (["logging", "--output=/nonexistent/x.blf"], "Cannot write --output /nonexistent/x.blf: No such file or directory"),
    (["logging", "--output=dir.asc"], "Cannot write --output dir.asc: Is a directory"),
    (["logging", "--output=ro/new.blf"], "Cannot write --output ro/new.blf: Read-only file system"),
    (["logging", "--output=ro/old.asc"], "Cannot write --output ro/old.asc: Read-only file system"),
    (["logging", "--output="], "--output is required"),
    (["replay", "--file=/nonexistent.asc"], "Failed to open file: /nonexistent.asc (No such file or directory)"),
    (["replay", "--file=dir.asc"], "Failed to open file: dir.asc (Is a directory)"),
    (["replay", "--file=random.asc"], "Failed to open file: random.asc (not an ASC log"),
    (["replay", "--file=random.blf"], "Failed to open file: random.blf (not a BLF log"),
    (["replay", "--file=empty.asc"], "Failed to open file: empty.asc (empty file)"),
])
def test_start_commands_refuse_files_they_cannot_use(bench, sandbox, zmcli, words, error):
    start_files(sandbox.root)
    (sandbox.root / "ro").mkdir()
    (kind, *rest) = words
    channel = "--channel=10357/0" if kind == "logging" else "--channel=10356/0"
    # ro/ is a read-only file system in a mount namespace of the command's
    # own (no mode bits stop the sandbox's root from writing); relative
    # names are the working directory's.
    script = 'mount -t tmpfs tmpfs ro && touch ro/old.asc && mount -o remount,ro ro && exec "$@"'
    if kind == "logging":
        rest.append("--duration=1")  # should the refusal fail, the test still ends
    r = sandbox.run(["unshare", "-m", "sh", "-c", script, "sh", str(zmcli), kind, "start", channel, *rest],
                    env=bench.env, timeout=60, cwd=sandbox.root)
    assert r.returncode == 1 and error in r.stderr, (r.stdout, r.stderr)
    assert "Logging stopped" not in r.stdout and "Replayed" not in r.stdout + r.stderr
    # The channels were never opened: nothing touched the devices.
    assert [e for e in bench.log("a", "ctrl") + bench.log("b", "ctrl") if e["data"]["request"] == 0xC0] == []
    assert sorted(p.name for p in sandbox.root.iterdir() if p.suffix in (".asc", ".blf")) == \
        ["dir.asc", "empty.asc", "random.asc", "random.blf"]


@pytest.mark.parametrize("fmt", ["asc", "blf"])
def test_logger_killed_a_quiet_second_after_a_burst_loses_no_frame(bench, sandbox, fmt):
    out = sandbox.root / f"k.{fmt}"
    logger = start_logger(bench, "--channel=10357/0", f"--output={out}")
    n = 2950  # a multiple of no batch or flush step
    r = bench.run("message", "send", "--channel=10356/0", "--id=0x321", f"--count={n}", "--data=AA BB")
    assert r.returncode == 0, r.stderr
    time.sleep(1.0)  # the traffic has stopped: the file has it all now
    logger.kill()
    logger.wait(timeout=10)
    with can.LogReader(str(out)) as reader:
        got = [(m.arbitration_id, bytes(m.data)) for m in reader]
    assert len(got) == n and set(got) == {(0x321, b"\xaa\xbb")}, len(got)


def test_a_map_entry_uses_a_channel_the_replay_already_holds(bench, sandbox):
    out = sandbox.root / "mapped.blf"
    logger = start_logger(bench, "--channel=10357/0,10357/1", f"--output={out}")
    # Recorded channel 1 goes to 10356/1 (bus B), which --channel opened too.
    r = bench.run("replay", "start", "--channel=10356/0,10356/1", f"--file={BODY}", "--map-channel=1:10356/1",
                  "--map-channel=2:10356/1")
    assert (r.returncode, r.stdout) == (0, f"Replayed 6 message(s) from {BODY} on 2 channel(s)\n"), r.stderr
    logger.send_signal(signal.SIGINT)
    assert logger.wait(timeout=30) == 0, logger.stderr.read()
    # Every frame arrived on bus B: logical channel 2 of the log.
    assert [f[5] for f in frames(out)] == [1] * 6
