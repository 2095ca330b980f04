"""message send and message recv under careless and hostile use: nothing
impossible reaches the bus, frames that did not reach it are counted, a
full queue is waited out, signals end both commands in order, and a capture
reports a device that went away (and resumes when it is back)."""
from __future__ import annotations

import json
import signal
import textwrap
import time

import pytest

import test_bus_message as base
from simbench import SimBench

# a: CAN FD sender; b: CAN FD receiver on A, a LIN port, and a classic-only
# port on bus A.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 6}, {bus: L, cap: 1}, {bus: A, cap: 2}]}
    """)


@pytest.fixture
def bench(sandbox, zmcli):
    return SimBench(sandbox, zmcli, CONFIG)


def out_records(bench, dev):
    return [json.loads(x) for x in bench.ctl("log", dev, "out").splitlines()]


def port_mode(bench, dev, port):
    return json.loads(bench.ctl("status", dev, str(port)))["mode"]


HEX65 = " ".join(["AB"] * 65)


@pytest.mark.parametrize("words,message", [
    (["--data=01 zz 02"], "Failed to parse data hex bytes: 01 zz 02 (invalid byte 'zz')"),
    (["--data=123"], "Failed to parse data hex bytes: 123 (invalid byte '123')"),
    (["--data=" + HEX65], "--data has 65 bytes; a frame carries at most 64"),
    (["--data=01 02 03 04", "--dlc=2"], "--dlc=2 carries 2 byte(s) but --data has 4"),
    (["--timeout=-1"], "--timeout must be in range 0..60000 ms"),
    (["--timeout=99999999999"], "--timeout must be in range 0..60000 ms"),
    (["--cycle=99999999999", "--count=2"], "--cycle must be in range 0..60000 ms"),
    (["--cycle=-5", "--count=2"], "--cycle must be in range 0..60000 ms"),
    (["--flags=fdf+rtr"], "CAN remote frames cannot be CAN FD frames"),
    (["--type=remote", "--flags=fdf"], "CAN remote frames cannot be CAN FD frames"),
    (["--flags=rtr", "--data=01"], "CAN remote frames cannot include --data"),
    (["--flags=ide+bogus"], "unknown --flags word 'bogus' (ide, rtr, brs, fdf, esi joined by +)"),
    (["--flags=brs", "--data=01"], "CAN --flags=brs needs fdf (bit-rate switch exists only in CAN FD frames)"),
    (["--channel=10357/3", "--flags=fdf", "--data=01"],
     "channel 10357/3 is classic CAN only: CAN FD frames (fdf, brs or more than 8 data bytes) cannot be sent on it"),
    (["--channel=10357/3", "--data=" + "00" * 12],
     "channel 10357/3 is classic CAN only: CAN FD frames (fdf, brs or more than 8 data bytes) cannot be sent on it"),
    (["--channel=10357/2", "--cycle=60001", "--count=2"],
     "LIN --cycle must be non-negative and --timeout must be 0..60000 ms"),
])
def test_impossible_frames_are_refused_before_anything_is_sent(bench, words, message):
    channel = [] if any(w.startswith("--channel=") for w in words) else ["--channel=10356/0"]
    bench.ctl("log-clear", "a")
    bench.ctl("log-clear", "b")
    started = time.monotonic()
    r = bench.run("message", "send", *channel, "--id=0x10", *words, timeout=30)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.splitlines()[-1] == f"ERROR: {message}"
    assert time.monotonic() - started < 20  # refused, not a wait of the given length
    assert out_records(bench, "a") == [] and out_records(bench, "b") == []


def test_recv_decode_with_an_unreadable_database_fails_before_capturing(bench):
    bench.ctl("log-clear", "b")
    r = bench.run("message", "recv", "--channel=10357/0", "--duration=1", "--decode", "--dbc=/nonexistent.dbc")
    assert r.returncode == 1
    assert r.stderr.startswith("ERROR: --decode: cannot use DBC /nonexistent.dbc: ")
    assert "WARN" not in r.stderr
    # Nothing was opened: the channel's mode was never touched.
    assert [x for x in bench.ctl("log", "b", "ctrl").splitlines() if '"request":192' in x] == []


def test_frames_that_never_reached_the_bus_are_errors(bench):
    """At the default timeout the command does not wait for each frame, but
    it learns what became of them before it closes the channel."""
    # Nobody on bus B acknowledges.
    r = bench.run("message", "send", "--channel=10356/1", "--id=0x10", "--data=01", "--count=5")
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == "Sent 0/5 message(s), 5 error(s)"
    # Every bulk OUT transfer fails: nothing reaches the device at all.
    p = bench.recv("--channel=10357/0", "--duration=10", "--format=jsonl")
    bench.ctl("out-error", "a", "1000", "timeout")
    r = bench.run("message", "send", "--channel=10356/0", "--id=0x10", "--data=01", "--count=5", "--format=json")
    bench.ctl("out-error", "a", "0", "timeout")
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"status": "error", "sent": 0, "errors": 5, "channel": 10356, "id": "0x10"}
    # With a receiver and a working device the same command succeeds.
    r = bench.run("message", "send", "--channel=10356/0", "--id=0x10", "--data=01", "--count=5")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "Sent 5 message(s) on channel 10356, ID=0x10\n"
    p.send_signal(signal.SIGINT)
    _, out, _ = base.finish(p)
    assert len(out.splitlines()) == 5


def test_a_full_transmit_queue_is_waited_out(bench):
    frames = 20000  # 64-byte FD frames: more than the host queue holds
    # The receiving port acknowledges; the devices count what crossed the bus
    # (the capturing process may not keep up with the flood, which is not
    # what this is about).
    p = bench.recv("--channel=10357/0", "--duration=60", "--format=csv")
    before = json.loads(bench.ctl("status", "b", "0"))["rx_frames"]
    payload = " ".join(f"{i:02X}" for i in range(64))
    r = bench.run("message", "send", "--channel=10356/0", "--id=0x55", f"--data={payload}", f"--count={frames}",
                  timeout=120)
    assert r.returncode == 0, r.stderr[-500:]
    assert r.stdout == f"Sent {frames} message(s) on channel 10356, ID=0x55\n"
    assert "Transmit queue full" not in r.stderr
    assert json.loads(bench.ctl("status", "a", "0"))["tx_frames"] == frames
    assert json.loads(bench.ctl("status", "b", "0"))["rx_frames"] - before == frames
    p.send_signal(signal.SIGINT)
    base.finish(p)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_signals_end_send_and_recv_in_order(bench, sig):
    p = bench.recv("--channel=10357/0", "--format=jsonl")
    s = bench.popen("message", "send", "--channel=10356/0", "--id=0x77", "--data=01", "--count=1000",
                    "--cycle=20")
    deadline = time.monotonic() + 20
    while port_mode(bench, "a", 0) != 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    s.send_signal(sig)
    rc, out, err = base.finish(s)
    assert rc == 1
    last = err.splitlines()[-1]
    assert last.startswith("Sent ") and last.endswith("/1000 message(s), 0 error(s), interrupted"), err
    sent = int(last.split()[1].split("/")[0])
    assert 0 < sent < 1000
    assert port_mode(bench, "a", 0) == 4  # closed: off the bus, not acknowledging
    p.send_signal(sig)
    rc, out, err = base.finish(p)
    assert rc == 0, err
    assert len(out.splitlines()) == sent  # every frame the summary counts was on the bus
    assert port_mode(bench, "b", 0) == 4


@pytest.mark.parametrize("fmt", ["text", "json"])
def test_capture_reports_a_lost_device_and_resumes(bench, fmt):
    p = bench.recv("--channel=10357/0", "--duration=8", f"--format={fmt}")
    base.send_ok(bench, "--channel=10356/0", "--id=0x11", "--data=01")
    bench.ctl("unplug", "b")
    time.sleep(1.5)
    bench.ctl("plug", "b")
    # Resumed once the capture reopened the channel (mode normal again).
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        st = json.loads(bench.ctl("status", "b", "0"))
        if st["mode"] == 0:
            break
        time.sleep(0.1)
    base.send_ok(bench, "--channel=10356/0", "--id=0x22", "--data=02")
    rc, out, err = base.finish(p)
    assert rc == 1
    assert "WARN: device of channel 10357/0 lost during capture; waiting for it to return" in err
    assert "WARN: device of channel 10357/0 is back; capture resumed" in err
    if fmt == "json":
        doc = json.loads(out)
        assert [m["id"] for m in doc["messages"]] == ["0x11", "0x22"]
        assert doc["status"] == "error" and doc["error"]["code"] == "device_lost"
        assert doc["message"] == "device lost during capture: 10357/0 (capture resumed)"
    else:
        assert [line.split()[3] for line in out.splitlines()] == ["0x00000011", "0x00000022"]
        assert err.splitlines()[-1] == "ERROR: device lost during capture: 10357/0 (capture resumed)"


def test_capture_whose_device_never_returns_fails(bench):
    p = bench.recv("--channel=10357/0", "--duration=3", "--format=jsonl")
    bench.ctl("unplug", "b")
    rc, out, err = base.finish(p)
    assert rc == 1
    lines = [json.loads(x) for x in out.splitlines()]
    assert lines[0] == {"status": "ok", "event": "warning",
                        "message": "device of channel 10357/0 lost during capture; waiting for it to return"}
    assert lines[-1]["status"] == "error" and lines[-1]["error"]["code"] == "device_lost"
    assert lines[-1]["message"] == "device lost during capture: 10357/0 (not back before the capture ended)"


def lin_status(bench):
    return json.loads(bench.ctl("status", "b", "2"))


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_signals_end_a_lin_series_in_order(bench, sig):
    """A master-write series between frames, and a master-read waiting for a
    response that does not come (the device holds its IN data back): both end
    at once with their summary, the channel closed (LIN mode 0, supply off)."""
    before = lin_status(bench)["tx_frames"]
    s = bench.popen("message", "send", "--channel=10357/2", "--id=0x10", "--data=01 02", "--count=1000",
                    "--cycle=20")
    deadline = time.monotonic() + 20
    while lin_status(bench)["mode"] != 8 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    s.send_signal(sig)
    rc, out, err = base.finish(s)
    assert rc == 1, err
    last = err.splitlines()[-1]
    assert last.startswith("LIN master-write failed on 10357/2: sent=") and last.endswith(
        " received=0 unexpected_responses=0 errors=0, interrupted"), err
    sent = int(last.split("sent=")[1].split()[0])
    assert 0 < sent < 1000
    st = lin_status(bench)
    assert (st["mode"], st["lin_voltage"]) == (0, 0)
    assert st["tx_frames"] - before == sent  # every frame the summary counts was on the bus

    bench.ctl("hold", "b", "on")
    s = bench.popen("message", "send", "--channel=10357/2", "--id=0x20", "--type=master-read",
                    "--timeout=60000", "--count=3", "--format=json")
    deadline = time.monotonic() + 20
    while lin_status(bench)["mode"] != 8 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    started = time.monotonic()
    s.send_signal(sig)
    rc, out, err = base.finish(s)
    bench.ctl("hold", "b", "off")
    assert time.monotonic() - started < 20  # not the 60 s response wait
    assert rc == 1, err
    doc = json.loads(out)
    assert {k: doc[k] for k in ("status", "sent", "completed", "errors", "interrupted")} == {
        "status": "error", "sent": 1, "completed": 0, "errors": 0, "interrupted": True}
    assert [r["outcome"] for r in doc["results"]] == ["none"]
    assert lin_status(bench)["mode"] == 0
