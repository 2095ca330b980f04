"""message send, message recv and isotp forwarded to a running daemon on
simulated channels: the frames as a python-can peer and the daemon's own
capture see them, the refusals (the same words as the standalone command),
series that run beside other clients and end with their client, captures
with filters, gaps, channel changes and hang-ups."""
from __future__ import annotations

import json
import signal
import textwrap
import time

import pytest

from conftest import build_path
from simbench import SimBench

# a and b share buses A and B (the daemon holds both, so one slot's frames
# are acknowledged and received by the other); b has a LIN master port on L
# and c the LIN slave there.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 2}, {bus: L, cap: 1}, {bus: M, cap: 1}]}
      - {name: c, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0,
         ports: [{bus: L, cap: 1}, {bus: M, cap: 1}]}
    """)

PEER = textwrap.dedent("""\
    import can, json, sys
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
    print("joined", flush=True)
    want = int(sys.argv[1])
    got = []
    while len(got) < want:
        m = bus.recv(20)
        if m is None:
            break
        got.append({"id": m.arbitration_id, "ext": m.is_extended_id, "rtr": m.is_remote_frame,
                    "dlc": m.dlc, "data": bytes(m.data).hex().upper()})
    print(json.dumps(got), flush=True)
    bus.shutdown()
    """)


class Bench(SimBench):
    def ok(self, *words):
        r = self.run(*words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def capture(self, *words):
        """A forwarded capture in its own client; returns once the daemon
        has its cursor (the capture counts in the broker's consumers)."""
        p = self.popen("message", "recv", *words)
        time.sleep(0.5)
        return p


@pytest.fixture
def bench(sandbox, zmcli):
    b = Bench(sandbox, zmcli, CONFIG)
    assert b.run("daemon", "start").returncode == 0
    b.ok("channel", "open", "--channel=10356/0")  # slot 0, bus A
    b.ok("channel", "open", "--channel=10357/0")  # slot 1, bus A
    yield b
    b.run("daemon", "stop")


def finish(p, timeout=40):
    out, err = p.communicate(timeout=timeout)
    return p.returncode, out, err


def hexbytes(n):
    return "".join(f"{i:02X}" for i in range(n))


def test_forwarded_send_reaches_the_daemon_capture_and_a_python_can_peer(bench):
    peer = bench.sandbox.popen(["/usr/bin/python3", "-c", PEER, "4"], env=bench.env)
    assert peer.stdout.readline().strip() == "joined"
    fd = [12, 16, 20, 24, 32, 48, 64]
    cap = bench.capture("--channel=10357/0", f"--count={5 + len(fd)}", "--duration=20", "--format=jsonl")
    assert bench.ok("message", "send", "--channel=10356/0", "--id=0x123", "--data=11 22 33") == \
        "OK: sent 1 message(s)\n"
    bench.ok("message", "send", "--channel=10356/0", "--id=0x1ABCDE", "--data=01:02")
    bench.ok("message", "send", "--channel=10356/0", "--id=0x7FF", "--type=remote", "--dlc=4")
    bench.ok("message", "send", "--channel=10356/0")  # defaults: 0x123, eight zero bytes
    for n in fd:
        bench.ok("message", "send", "--channel=10356/0", "--id=0x200", "--data=" + hexbytes(n))
    bench.ok("message", "send", "--channel=10356/0", "--id=0x201", "--data=" + hexbytes(12), "--flags=ide+fdf")
    rc, out, err = finish(cap)
    assert rc == 0, err
    recs = [json.loads(x) for x in out.splitlines()]
    assert all(r["channel"] == 1 for r in recs)
    assert [(r["id"], r["dlc"], r["ide"], r["rtr"], r["fdf"], r["brs"], r["data"]) for r in recs[:4]] == [
        ("0x123", 3, 0, 0, 0, 0, "112233"), ("0x1ABCDE", 2, 1, 0, 0, 0, "0102"), ("0x7FF", 4, 0, 1, 0, 0, ""),
        ("0x123", 8, 0, 0, 0, 0, "00" * 8)]
    for n, code, r in zip(fd, range(9, 16), recs[4:]):
        assert (r["dlc"], r["fdf"], r["brs"], r["data"]) == (code, 1, 1, hexbytes(n)), n
    # Flags given: FD without bit-rate switch, extended identifier.
    assert (recs[-1]["id"], recs[-1]["dlc"], recs[-1]["ide"], recs[-1]["fdf"], recs[-1]["brs"]) == \
        ("0x201", 9, 1, 1, 0)
    peer_out = peer.stdout.readline()
    peer.wait(timeout=30)
    got = json.loads(peer_out)
    # python-can's socketcand client carries identifiers, lengths and bytes
    # (its frame format has no room for the remote flag).
    assert [(g["id"], g["dlc"], g["data"]) for g in got] == [
        (0x123, 3, "112233"), (0x1ABCDE, 2, "0102"), (0x7FF, got[2]["dlc"], got[2]["data"]), (0x123, 8, "00" * 8)]


def test_dbc_signals_are_encoded_by_the_daemon(bench):
    dbc = str(build_path("..").resolve() / "examples" / "body.dbc")
    cap = bench.capture("--channel=10357/0", "--count=1", "--duration=20", "--format=jsonl")
    bench.ok("message", "send", "--channel=10356/0", "--message=EngineData", f"--database={dbc}",
             "--signal=EngineSpeed=1000", "--signal=CoolantTemp=50")
    rc, out, err = finish(cap)
    assert rc == 0, err
    rec = json.loads(out)
    # 1000 rpm / 0.25 = 4000 = 0x0FA0 little-endian; 50 degC + 40 = 0x5A.
    assert (rec["id"], rec["dlc"], rec["data"][:6]) == ("0x100", 8, "A00F5A")
    r = bench.run("message", "send", "--channel=10356/0", "--message=EngineData", f"--database={dbc}",
                  "--signal=NoSuchSignal=1")
    assert r.returncode == 1 and r.stdout.startswith("ERROR: Failed to encode signals for message: EngineData: ")


# (arguments, message) refused before anything is sent: the same words in
# the daemon as in the standalone command.
SEND_ERRORS = [
    (["--id=0x123", "--data=01 0G"], "ERROR: Failed to parse data hex bytes: 01 0G (invalid byte '0G')"),
    (["--id=0x123", "--data=" + "00" * 65], "ERROR: --data has 65 bytes; a frame carries at most 64"),
    (["--id=0xZZ"], "ERROR: Invalid message ID: 0xZZ"),
    (["--id=0x20000000"], "ERROR: Invalid message ID: 0x20000000"),
    (["--id=0x123", "--flags=ide+xyz"], "ERROR: unknown --flags word 'xyz' (ide, rtr, brs, fdf, esi joined by +)"),
    (["--id=0x123", "--type=Remote"], "ERROR: CAN --type must be data or remote"),
    (["--id=0x123", "--type=remote", "--data=01"], "ERROR: CAN remote frames cannot include --data"),
    (["--id=0x123", "--flags=rtr+fdf"], "ERROR: CAN remote frames cannot be CAN FD frames"),
    (["--id=0x123", "--flags=brs", "--data=01"],
     "ERROR: CAN --flags=brs needs fdf (bit-rate switch exists only in CAN FD frames)"),
    (["--id=0x123", "--dlc=2", "--data=01 02 03"], "ERROR: --dlc=2 carries 2 byte(s) but --data has 3"),
    (["--id=0x123", "--dlc=16"], "ERROR: CAN --dlc must be in range 0..15"),
    (["--id=0x123", "--timeout=60001"], "ERROR: --timeout must be in range 0..60000 ms"),
    (["--id=0x123", "--cycle=-1"], "ERROR: --cycle must be in range 0..60000 ms"),
    (["--id=0x123", "--count=3x"], "ERROR: Invalid --count value: 3x"),
    (["--id=0x123", "--signal=novalue"], "ERROR: Invalid --signal assignment: novalue (expected name=value or name:value)"),
]


def test_send_refusals_match_the_standalone_command(bench):
    daemon = {}
    for words, message in SEND_ERRORS:
        r = bench.run("message", "send", "--channel=10356/0", *words)
        assert r.returncode == 1, words
        daemon[tuple(words)] = r.stdout.strip()
        assert r.stdout.strip() == message, words
    # The daemon's own refusals.
    for words, message in [
        (["--channel=10356/1"], "ERROR: channel 10356/1 is not open in the daemon; open it there with 'zmcli channel open --channel=10356/1' (or stop the daemon to run standalone)"),  # as written
    ]:
        r = bench.run("message", "send", *words)
        assert (r.returncode, r.stdout.strip()) == (1, message), words
    # Nothing of the above reached the bus.
    assert "0x123" not in bench.ctl("log", "a", "out")
    bench.ok("daemon", "stop")
    for words, message in SEND_ERRORS:
        r = bench.run("message", "send", "--channel=10356/0", *words)
        assert (r.returncode, r.stderr.strip()) == (1, message), words


def test_count_cycle_and_a_write_failure_mid_series(bench):
    start = time.monotonic()
    assert bench.ok("message", "send", "--channel=10356/0", "--id=0x300", "--count=5", "--cycle=100") == \
        "OK: sent 5 message(s)\n"
    assert time.monotonic() - start >= 0.4  # four pauses
    doc = json.loads(bench.ok("--format=json", "message", "send", "--channel=10356/0", "--id=0x301", "--count=0"))
    assert doc == {"status": "ok", "sent": 0, "errors": 0, "channel": 0, "id": "0x301"}
    for fmt in ("text", "json"):
        p = bench.popen(f"--format={fmt}", "message", "send", "--channel=10356/0", "--id=0x302", "--count=20",
                        "--cycle=100", "--timeout=2000")
        time.sleep(0.6)
        bench.ctl("out-error", "a", "1", "io")
        rc, out, err = finish(p)
        assert rc == 1
        if fmt == "text":
            head, _, tail = out.strip().partition(": ")
            assert head == "ERROR" and tail.startswith("send failed (") and "/20): " in tail, out
            failed = int(tail[len("send failed ("):tail.index("/")])
            assert 2 <= failed <= 19
        else:
            doc = json.loads(out)
            assert (doc["status"], doc["channel"], doc["id"]) == ("error", 0, "0x302")
            assert 1 <= doc["sent"] <= 18 and doc["error"]


def test_a_series_blocks_no_other_client_and_ends_with_its_client(bench):
    series = bench.popen("message", "send", "--channel=10356/0", "--id=0x310", "--count=50", "--cycle=200",
                         "--timeout=2000")
    time.sleep(0.5)
    for words in (("daemon", "status"), ("message", "send", "--channel=10356/0", "--id=0x311"),
                  ("message", "send", "--channel=10357/0", "--id=0x312")):
        start = time.monotonic()
        bench.ok(*words)
        assert time.monotonic() - start < 1.0, words
    assert series.poll() is None
    rc, out, err = finish(series)
    assert (rc, out) == (0, "OK: sent 50 message(s)\n"), err

    # A client that hangs up stops its series: the daemon logs it and the
    # frames stop.
    series = bench.popen("message", "send", "--channel=10356/0", "--id=0x320", "--count=100", "--cycle=100",
                         "--timeout=2000")
    time.sleep(0.6)
    series.kill()
    series.wait()
    deadline = time.monotonic() + 5
    while "stopped after" not in bench.daemon_log() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "client hung up" in bench.daemon_log()
    sent = bench.ctl("log", "a", "out").count("800")  # 0x320 in the SID layout is 0x320
    time.sleep(0.5)
    assert bench.ctl("log", "a", "out").count("800") == sent


def test_recv_formats_filters_and_the_empty_capture(bench):
    cap_text = bench.capture("--channel=10357/0", "--count=2", "--duration=20")
    cap_json = bench.capture("--channel=10357/0", "--count=2", "--duration=20", "--format=json")
    bench.ok("message", "send", "--channel=10356/0", "--id=0x100", "--data=0102")
    bench.ok("message", "send", "--channel=10356/0", "--id=0x1FFFFFFF", "--data=FF")
    rc, out, _ = finish(cap_text)
    assert rc == 0
    assert out == "RX CH1 ID=0x100 DLC=2 [01 02 ]\nRX CH1 ID=0x1FFFFFFF DLC=1 [FF ]\n"
    rc, out, _ = finish(cap_json)
    doc = json.loads(out)
    assert (doc["status"], doc["received"], doc["channels"], doc["gaps"], doc["dropped"]) == ("ok", 2, 1, 0, 0)
    assert [(m["ch"], m["id"], m["data"]) for m in doc["messages"]] == [(1, "0x100", "0102"), (1, "0x1FFFFFFF", "FF")]

    cap = bench.capture("--channel=10357/0", "--id=0x100", "--mask=0x700", "--duration=3", "--format=jsonl")
    for ident in ("0x0FF", "0x100", "0x1FF", "0x200", "0x180"):
        bench.ok("message", "send", "--channel=10356/0", f"--id={ident}", "--data=01")
    rc, out, _ = finish(cap)
    assert [json.loads(x)["id"] for x in out.splitlines()] == ["0x100", "0x1FF", "0x180"]

    for words, message in [
        (["--id=0xZZ"], "ERROR: Invalid --id filter: 0xZZ (expected a CAN identifier up to 0x1FFFFFFF)"),
        (["--id=0x100", "--mask=seven"], "ERROR: Invalid --mask value: seven"),
    ]:
        r = bench.run("message", "recv", "--channel=10357/0", "--duration=1", *words)
        assert (r.returncode, r.stdout.strip()) == (1, message)

    # Nothing received fails, as the standalone capture does.
    r = bench.run("message", "recv", "--channel=10357/0", "--duration=1")
    assert (r.returncode, r.stdout) == (1, "No messages received (duration=1s, count=0, channels=1)\n")
    r = bench.run("--format=jsonl", "message", "recv", "--channel=10357/0", "--duration=1")
    assert json.loads(r.stdout) == {"status": "error", "event": "summary", "message": "No messages received",
                                    "received": 0}
    r = bench.run("--format=json", "message", "recv", "--channel=10357/0", "--duration=1")
    assert json.loads(r.stdout)["error"]["code"] == "no_messages_received"


def test_recv_slot_named_twice_is_read_once_and_implicit_open(bench):
    cap = bench.capture("--channel=10357/0,1,10357/0", "--count=3", "--duration=3", "--format=jsonl")
    bench.ok("message", "send", "--channel=10356/0", "--id=0x100", "--data=01")
    rc, out, _ = finish(cap)
    assert [json.loads(x)["id"] for x in out.splitlines()] == ["0x100"]

    # 10356/1 (bus B) is not open yet: the capture opens it for itself and
    # closes it when it ends (nothing stays live on bus B on its behalf).
    cap = bench.capture("--channel=10356/1", "--count=1", "--duration=10", "--format=jsonl")
    slots = [c["channel"] for c in json.loads(bench.ok("--format=json", "daemon", "status"))["channels"]]
    assert "10356/1" in slots
    bench.ok("channel", "open", "--channel=10357/1")
    bench.ok("message", "send", "--channel=10357/1", "--id=0x55", "--data=05")
    rc, out, _ = finish(cap)
    assert rc == 0 and json.loads(out)["id"] == "0x055"
    slots = [c["channel"] for c in json.loads(bench.ok("--format=json", "daemon", "status"))["channels"]]
    assert "10356/1" not in slots and "10357/1" in slots


def test_sixteen_receivers_each_get_every_frame_and_a_seventeenth_is_refused(bench):
    caps = [bench.popen("--format=jsonl", "message", "recv", "--channel=10357/0", "--count=20", "--duration=30")
            for _ in range(16)]
    time.sleep(1.5)
    r = bench.run("message", "recv", "--channel=10357/0", "--duration=1")
    assert r.returncode == 1 and "concurrent receive limit reached" in (r.stdout + r.stderr)
    bench.ok("message", "send", "--channel=10356/0", "--id=0x42", "--data=01", "--count=20", "--cycle=5")
    for p in caps:
        rc, out, err = finish(p)
        assert rc == 0, err
        assert len(out.splitlines()) == 20


def test_closing_the_channel_mid_capture_and_a_hang_up(bench):
    cap = bench.capture("--channel=10357/0", "--duration=20")
    bench.ok("channel", "close", "--channel=10357/0")
    rc, out, _ = finish(cap)
    assert (rc, out) == (1, "ERROR: RX stream changed while receiving\n")

    bench.ok("channel", "open", "--channel=10357/0")
    cap = bench.capture("--channel=10357/0", "--count=1000")
    cap.kill()
    cap.wait()
    deadline = time.monotonic() + 5
    while "message recv ended" not in bench.daemon_log() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "message recv ended after 0 frame(s): client hung up" in bench.daemon_log()


def test_daemon_stop_with_a_capture_in_flight_delivers_its_reply(bench):
    cap = bench.capture("--channel=10357/0", "--duration=30")
    bench.ok("daemon", "stop")
    rc, out, err = finish(cap, timeout=10)
    assert out == "No messages received (duration=30s, count=0, channels=1)\n", (out, err)


def test_lin_through_the_daemon_against_a_primed_slave(bench):
    # The slave is a standalone capture holding device c: started while no
    # daemon runs (a running one would take the capture itself).
    bench.ok("daemon", "stop")
    slave = bench.sandbox.popen([bench.zmcli, "message", "recv", "--channel=10358/0", "--mode=slave",
                                 "--duration=30", "--format=jsonl", "--verbose"], env=bench.env)
    while not slave.stderr.readline().startswith("Receiving on"):
        pass
    bench.ok("daemon", "start")
    bench.ctl("lin-prime", "c", "0", "0x20", "01020304", "enhanced")
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")
    doc = json.loads(bench.ok("--format=json", "message", "send", "--channel=10357/2", "--id=0x20",
                              "--type=master-read", "--dlc=4"))
    assert {k: doc[k] for k in ("status", "bus", "operation", "id", "sent", "completed", "received", "errors")} == \
        {"status": "ok", "bus": "lin", "operation": "master-read", "id": "0x20", "sent": 1, "completed": 1,
         "received": 1, "errors": 0}
    assert (doc["results"][0]["outcome"], doc["results"][0]["data"]) == ("ok", "01020304")
    r = bench.run("message", "send", "--channel=10357/2", "--id=0x23", "--type=master-read", "--timeout=200")
    assert r.returncode == 1 and r.stdout.startswith("ERROR: LIN master-read channel=")
    assert "\nno-response LIN 0x23 [8] " in r.stdout
    out = bench.ok("message", "send", "--channel=10357/2", "--id=0x23", "--type=sync-break", "--count=2")
    assert out.startswith("OK: LIN sync-break channel=") and "sent=2 completed=2" in out
    out = bench.ok("message", "send", "--channel=10357/2", "--id=0x12", "--data=01 02", "--count=2")
    assert out.startswith("OK: LIN master-write channel=") and "sent=2 completed=2" in out
    for words, message in [
        (["--id=0x40"], "ERROR: LIN --id must be in range 0x00..0x3F"),
        (["--id=0x20", "--type=master-read", "--data=01"],
         "ERROR: master-read and sync-break cannot be combined with --data"),
        (["--id=0x20", "--type=sync-break", "--dlc=2"], "ERROR: sync-break is header-only; omit --dlc or use --dlc=0"),
        (["--id=0x20", "--count=100001"], "ERROR: invalid LIN count, DLC, or payload length"),
        (["--id=0x20", "--type=bogus"], "ERROR: LIN --type must be master-write, master-read, or sync-break"),
    ]:
        r = bench.run("message", "send", "--channel=10357/2", *words)
        assert (r.returncode, r.stdout.strip()) == (1, message), words
    slave.send_signal(signal.SIGINT)
    finish(slave)


@pytest.mark.parametrize("option", ["--reqid", "--respid"])
@pytest.mark.parametrize("text", ["0x7G0", "seven", "0x20000000", "-1", ""])
def test_isotp_identifier_texts_are_refused(bench, option, text):
    r = bench.run("isotp", "send", "--channel=10356/0", f"{option}={text}", "--data=01")
    assert r.returncode == 1
    assert r.stdout.strip() == \
        f"ERROR: Invalid {option} '{text}': expected a CAN identifier 0x0-0x1FFFFFFF (0x prefix for hex)"
