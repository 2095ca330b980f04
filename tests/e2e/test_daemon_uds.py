"""The daemon's UDS session and its commands (uds config, request, present,
unlock, dtc) against the simulator's scripted ECU nodes on the daemon's
channels, through the CLI and raw IPC: the session and its refusals,
identifiers that persist, the response-pending rule, the TesterPresent job
beside multi-frame transfers, a series longer than the client's usual wait,
the daemon answering other commands while an exchange waits, and a capture
beside the exchanges that sees every frame."""
from __future__ import annotations

import json
import os
import textwrap
import time

import pytest

from isotp_client import Frame
from simbench import SimBench

# Bus A: node "ecu" (slot 0, 10356/0). Bus B: node "ecu2" with the same
# identifiers and its own VIN (slot 1, 10356/1), so an answer names its node.
CONFIG = textwrap.dedent("""\
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
    uds_nodes:
      - name: ecu
        bus: A
        request_id: 0x7E0
        response_id: 0x7E8
        vin: VINONBUSA00000001
        dtcs:
          - {code: 0x001234, status: 0x09, snapshot: "0102", extended: "0304"}
          - {code: 0x00C001, status: 0x24}
      - {name: ecu2, bus: B, request_id: 0x7E0, response_id: 0x7E8, vin: VINONBUSB00000002}
    """)

EP = ["--channel=10356/0", "--request-id=0x7E0", "--response-id=0x7E8"]
VIN_A = "62F190" + b"VINONBUSA00000001".hex().upper()
VIN_B = "62F190" + b"VINONBUSB00000002".hex().upper()

# One raw IPC request; prints the reply and the seconds it took.
IPC = textwrap.dedent("""\
    import socket, sys, time
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", 4502), timeout=60)
    s.sendall(sys.argv[1].encode() + b"\\n")
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    sys.stdout.write(out.decode())
    sys.stderr.write("%.3f" % (time.monotonic() - t0))
    """)


class Bench(SimBench):
    def __init__(self, sandbox, zmcli):
        super().__init__(sandbox, zmcli, CONFIG)
        r = self.run("daemon", "start")
        assert r.returncode == 0, r.stdout + r.stderr
        for ch in ("10356/0", "10356/1"):
            r = self.run("channel", "open", f"--channel={ch}")
            assert r.returncode == 0, r.stdout + r.stderr

    def said(self, *words, rc=None):
        r = self.run(*words)
        if rc is not None:
            assert r.returncode == rc, (words, r.stdout, r.stderr)
        return r.stdout + r.stderr

    def json(self, *words, rc=0):
        r = self.run("--format=json", *words)
        assert r.returncode == rc, (words, r.stdout, r.stderr)
        return json.loads(r.stdout)

    def ipc(self, text):
        r = self.sandbox.run(["/usr/bin/python3", "-c", IPC, text], timeout=90)
        assert r.returncode == 0, r.stderr
        return r.stdout, float(r.stderr.strip().splitlines()[-1])

    def configure(self, *extra):
        r = self.run("uds", "config", "set", *EP, *extra)
        assert r.returncode == 0, r.stdout + r.stderr

    def node_rx(self, node="ecu") -> list[str]:
        return [json.loads(x)["data"].upper() for x in self.ctl("uds", "log", node).splitlines()
                if json.loads(x)["dir"] == "rx"]

    def node(self, node="ecu") -> dict:
        return json.loads(self.ctl("uds", "status", node))

    def close(self):
        self.run("daemon", "stop")


def bench_frames(bench) -> list[Frame]:
    """CAN frames of device a in the simulator's log, in order."""
    frames = []
    for line in bench.ctl("log", "a").splitlines():
        e = json.loads(line)
        if e["kind"] in ("out", "in") and "record" in e["data"]:
            rec = bytes.fromhex(e["data"]["record"])
            if rec[0] & 0x7 == 2:
                frames.append(Frame(e["t"], e["kind"], rec))
    return frames


@pytest.fixture
def bench(sandbox, zmcli):
    b = Bench(sandbox, zmcli)
    yield b
    b.close()


# ---- the session ----------------------------------------------------------------------------

CONFIG_REFUSALS = [
    (["get"], "ERROR: UDS session is not configured; run 'uds config set' first"),
    (["set"], "ERROR: uds config set requires --channel, --request-id, and --response-id"),
    (["set", "--channel=10356/0", "--request-id=0x7E0"],
     "ERROR: uds config set requires --channel, --request-id, and --response-id"),
    (["set", "--channel=99999/3", "--request-id=0x7E0", "--response-id=0x7E8"],
     "ERROR: uds config set could not resolve --channel to an open daemon channel"),
    (["set", *EP[:2], "--response-id=0x7E0"], "ERROR: UDS request/response IDs must be distinct valid CAN IDs"),
    (["set", *EP[:2], "--response-id=0x20000000"], "ERROR: UDS request/response IDs must be distinct valid CAN IDs"),
    (["set", *EP[:2], "--response-id=nonsense"], "ERROR: UDS request/response IDs must be distinct valid CAN IDs"),
    (["set", *EP, "--padding=0x100"], "ERROR: --padding must be a byte value"),
    (["set", *EP, "--padding=12z"], "ERROR: --padding must be a byte value"),
]


def test_config_refusals_then_set_and_get_in_both_forms(bench):
    for words, message in CONFIG_REFUSALS:
        out = bench.said("uds", "config", *words, rc=1)
        assert message in out, (words, out)
    # Nothing of a refused set was kept.
    assert "not configured" in bench.said("uds", "config", "get", rc=1)
    assert bench.said("uds", "config", "set", "--channel=10356/1", "--request-id=0x18DA10F1",
                      "--response-id=0x18DAF110", "--flags=fdf", "--padding=0x55", rc=0) == \
        "OK: UDS config set channel=1 request-id=0x18DA10F1 response-id=0x18DAF110 fd=1\n"
    assert bench.said("uds", "config", "get", rc=0) == (
        "OK: UDS config channel=1 request-id=0x18DA10F1 response-id=0x18DAF110 fd=on padding=on "
        "padding-value=0x55\n")
    out, _ = bench.ipc("uds config get --format=json")
    assert json.loads(out) == {"status": "ok", "configured": True, "channel": 1, "reqid": "0x18DA10F1",
                               "respid": "0x18DAF110", "fd": True, "padding": True, "padding_value": "0x55"}
    # Without --padding= the padding is off and the value back to 0xCC.
    out, _ = bench.ipc("uds config set --channel=10356/0 --request-id=0x7E0 --response-id=0x7E8")
    assert out == "OK: UDS config set channel=0 request-id=0x7E0 response-id=0x7E8 fd=0\n"
    assert bench.json("uds", "config", "get") == {"status": "ok", "configured": True, "channel": 0, "reqid": "0x7E0",
                                                  "respid": "0x7E8", "fd": False, "padding": False,
                                                  "padding_value": "0xCC"}


def test_request_identifiers_persist_and_channel_is_per_command(bench):
    assert "ERROR: uds not configured; run 'uds config set' first" in bench.said("uds", "request", "22", "F190",
                                                                              rc=1)
    for words in (["--request-id=0x7ZZ"], ["--response-id=-5"], ["--request-id=0x7E0", "--response-id=0x7E0"]):
        out = bench.said("uds", "request", *words, "22", "F190", rc=1)
        assert "ERROR: UDS request/response IDs must be distinct valid CAN IDs" in out, (words, out)
    # The identifiers of one request configure the session: slot 0, bus A.
    doc = bench.json("uds", "request", "--request-id=0x7E0", "--response-id=0x7E8", "22", "F1", "90")
    assert (doc["state"], doc["response"]) == ("positive_response", VIN_A)
    assert bench.json("uds", "config", "get")["reqid"] == "0x7E0"
    # Kept for the next one; --channel takes this request alone to bus B.
    assert bench.json("uds", "request", "22F190")["response"] == VIN_A
    assert bench.json("uds", "request", "--channel=10356/1", "22F190")["response"] == VIN_B
    assert bench.json("uds", "request", "22F190")["response"] == VIN_A
    assert bench.node_rx("ecu2") == ["22F190"]
    # Raw IPC, in text, with the session's slot.
    out, _ = bench.ipc("uds request 22 F1 90")
    assert out.startswith("TX (3 bytes): 22 F1 90 \nRX (20 bytes): 62 F1 90 "), out
    # A selector that names no slot of the daemon, and the session's slot
    # once closed (the session stays).
    assert bench.said("uds", "request", "--channel=10356/7", "22F190", rc=1) == (
        "ERROR: channel 10356/7 is not open in the daemon; open it there with 'zmcli channel open "
        "--channel=10356/7' (or stop the daemon to run standalone)\n")
    assert bench.run("channel", "close", "--channel=10356/0").returncode == 0
    assert bench.said("uds", "request", "22F190", rc=1) == "ERROR: channel 0 not open\n"
    assert bench.json("uds", "config", "get")["reqid"] == "0x7E0"


def test_pending_rule_29_then_positive_and_the_30th_is_the_answer(bench):
    bench.configure()
    bench.ctl("uds", "script", "ecu", "22F190", "pending=29", "gap=5")
    doc = bench.json("uds", "request", "22F190")
    assert (doc["state"], doc["response"]) == ("positive_response", VIN_A)
    bench.ctl("uds", "script-clear", "ecu")
    bench.ctl("uds", "script", "ecu", "22F190", "pending=30", "gap=5")
    doc = bench.json("uds", "request", "22F190", rc=1)
    assert (doc["state"], doc["response"], doc["nrc"]) == ("negative_response", "7F2278", "0x78")
    log = bench.daemon_log()
    assert "[ISOTP-DIAG] UDS write 3 bytes: status=0x0" in log
    assert "resplen=3 ch=0 pending=29\n" in log and "pending=30" not in log
    # The same rule for dtc and unlock.
    bench.ctl("uds", "script-clear", "ecu")
    bench.ctl("uds", "script", "ecu", "1902", "pending=3", "gap=5")
    bench.ctl("uds", "script", "ecu", "2701", "pending=3", "gap=5", "answer=670112345678")
    assert "DTC count: 2" in bench.said("uds", "dtc", rc=0)
    assert bench.said("uds", "unlock", rc=0).startswith("Seed received (6 bytes): 12 34 56 78 \n")


def test_daemon_answers_while_a_request_waits_on_pending_answers(bench):
    bench.configure()
    bench.ctl("uds", "script", "ecu", "22F191", "pending=100", "gap=1000")
    p = bench.popen("uds", "request", "22F191")
    time.sleep(2.0)
    out, took = bench.ipc("daemon status")
    assert out.startswith("OK: daemon running, 2 channel(s) open"), out
    assert took < 1.0, took
    # The client going away ends the wait: the next exchange gets the lock.
    p.kill()
    p.wait(timeout=10)
    bench.ctl("uds", "script-clear", "ecu")
    t0 = time.monotonic()
    assert bench.json("uds", "request", "22F190")["response"] == VIN_A
    assert time.monotonic() - t0 < 10


# ---- TesterPresent ------------------------------------------------------------------------

def test_present_send_refusals_dry_run_and_a_short_series(bench):
    cases = [
        (["send"], "ERROR: TesterPresent requires --request-id and --response-id or prior 'uds config set'"),
        (["send", "--channel=7", "--request-id=0x7E0", "--response-id=0x7E8"],
         "ERROR: TesterPresent requires an open --channel or configured UDS channel"),
        (["send", *EP, "--count=0"], "ERROR: --count must be 1..100000"),
        (["send", *EP, "--count=3x"], "ERROR: --count must be 1..100000"),
        (["send", *EP, "--interval=60001"], "ERROR: --interval must be 1..60000 ms"),
        (["send", *EP, "--timeout=0"], "ERROR: --timeout must be 1..60000 ms"),
        (["send", "--channel=10356/0", "--request-id=zz", "--response-id=0x7E8"],
         "ERROR: UDS request/response IDs must be distinct valid CAN IDs"),
        (["bogus"], "ERROR: uds present requires send|start|stop|status"),
    ]
    for words, message in cases:
        out = bench.said("uds", "present", *words, rc=1)
        assert message in out, (words, out)
    assert bench.said("uds", "present", "send", *EP, "--dry-run", "--suppress-positive-response", rc=0) == \
        "DRY-RUN: TesterPresent send 3E 80, count=1, interval=2000ms, timeout=1000ms\n"
    before = bench.node()["tester_present"]
    t0 = time.monotonic()
    assert bench.said("uds", "present", "send", *EP, "--count=3", "--interval=300", rc=0) == \
        "OK: TesterPresent sent 3/3, responses=3 (3E 00, interval=300ms)\n"
    assert time.monotonic() - t0 >= 0.6  # two pauses
    assert bench.node()["tester_present"] == before + 3


def test_present_send_series_outlasts_the_usual_client_wait(bench):
    bench.configure()
    t0 = time.monotonic()
    r = bench.run("uds", "present", "send", "--count=4", "--interval=10100", timeout=90)
    took = time.monotonic() - t0
    assert (r.returncode, r.stdout) == (0, "OK: TesterPresent sent 4/4, responses=4 (3E 00, interval=10100ms)\n"), \
        r.stderr
    assert took > 30, took
    assert bench.node()["tester_present"] == 4


def test_present_send_ends_when_its_client_hangs_up(bench):
    bench.configure()
    p = bench.popen("uds", "present", "send", "--count=1000", "--interval=100")
    end = time.monotonic() + 10
    while bench.node()["tester_present"] < 3:
        assert time.monotonic() < end
        time.sleep(0.05)
    p.kill()
    p.wait(timeout=10)
    time.sleep(0.5)
    counted = bench.node()["tester_present"]
    time.sleep(1.0)
    assert bench.node()["tester_present"] == counted
    assert "uds present send ended after" in bench.daemon_log() and "client hung up" in bench.daemon_log()


def test_present_job_runs_beside_multi_frame_requests_and_stops(bench):
    bench.configure()
    doc = bench.json("uds", "present", "start", "--interval=5")
    assert doc == {"status": "ok", "state": "running", "active": True, "channel": 0, "request": "3E00",
                   "suppress_positive_response": False, "interval_ms": 5, "timeout_ms": 1000}
    assert "already running" in bench.said("uds", "present", "start", rc=1)
    bench.ctl("log-clear", "a")
    # 2E F1 90 and 300 bytes: a first frame and 43 consecutive frames each.
    data = "2EF190" + "A5" * 300
    for _ in range(5):
        r = bench.run("uds", "request", f"--data={data}")
        assert "RX (3 bytes): 7F 2E " in r.stdout or "RX (3 bytes): 6E F1 90" in r.stdout, r.stdout + r.stderr
    status = bench.json("uds", "present", "status")
    assert status["state"] == "running" and status["sent"] > 0, status
    # On the bus, nothing but consecutive frames between a request's first
    # frame and its last consecutive frame.
    ours = [f for f in bench_frames(bench) if f.kind == "out" and f.id == 0x7E0]
    in_transfer, transfers = False, 0
    for f in ours:
        if f.pci == 1:
            assert not in_transfer
            in_transfer, left = True, ((f.data[0] & 0xF) << 8 | f.data[1]) - 6
        elif in_transfer:
            assert f.pci == 2, f.data.hex()  # a TesterPresent inside the transfer
            left -= 7
            if left <= 0:
                in_transfer, transfers = False, transfers + 1
    assert transfers == 5 and any(f.data[:3] == bytes([2, 0x3E, 0]) for f in ours)
    # The node's own view is the strict one: every request arrived whole,
    # TesterPresents counted beside them.
    rx = bench.node_rx()
    assert rx.count("2EF190" + "A5" * 300) == 5
    assert all(x in ("3E00", "2EF190" + "A5" * 300) for x in rx), set(rx)
    stop = bench.json("uds", "present", "stop")
    assert stop["state"] in ("stopping", "stopped") and stop["active"] is False
    end = time.monotonic() + 10
    while bench.json("uds", "present", "status")["state"] != "stopped":
        assert time.monotonic() < end
        time.sleep(0.1)
    counted = bench.node()["tester_present"]
    final = bench.json("uds", "present", "status")
    assert counted == final["sent"] and final["responses"] == final["sent"] and final["failures"] == 0, final
    time.sleep(0.3)
    assert bench.node()["tester_present"] == counted


def test_daemon_stop_ends_a_running_tester_present(bench):
    bench.configure()
    bench.json("uds", "present", "start", "--interval=10")
    time.sleep(0.5)
    t0 = time.monotonic()
    r = bench.run("daemon", "stop")
    assert r.returncode == 0, r.stdout + r.stderr
    assert time.monotonic() - t0 < 10
    assert "daemon: stopped, pidfile removed" in bench.daemon_log()
    assert not os.path.exists(os.path.join(bench.sandbox.dirs["TMPDIR"], "zmcli-0", "zmcli_daemon_4502.pid"))


# ---- unlock and dtc ---------------------------------------------------------------------

UNLOCK_LEVELS = [
    # --level, request the node sees, send-key sub-function named
    (None, "2701", "02"),
    ("0x11", "2711", "12"),
    ("2", "2703", "04"),
    ("0x7D", "277D", "7E"),
]


def test_unlock_requests_the_seed_only_and_names_the_key_sub_function(bench):
    bench.configure()
    for level, seen, key_sub in UNLOCK_LEVELS:
        bench.ctl("uds", "script-clear", "ecu")
        bench.ctl("uds", "log-clear", "ecu")
        bench.ctl("uds", "script", "ecu", seen, f"answer=67{seen[2:]}A1B2C3")
        out = bench.said("uds", "unlock", *([f"--level={level}"] if level else []), rc=0)
        assert out == (f"Seed received (5 bytes): A1 B2 C3 \n"
                       f"NOTE: Send key with: uds request --channel=0 27 {key_sub} <KEY_BYTES>\n"), (level, out)
        assert bench.node_rx() == [seen], level
    for level in ("0x7E", "0", "0x11zz", "abc"):
        out = bench.said("uds", "unlock", f"--level={level}", rc=1)
        assert f"ERROR: --level {level} out of range (expected e.g. 0x11)" in out, out
    bench.ctl("uds", "script-clear", "ecu")
    bench.ctl("uds", "script", "ecu", "2701", "nrc=37")
    out = bench.said("uds", "unlock", rc=1)
    assert out == ("ERROR: SecurityAccess seed response failed: unexpected response\n"
                   "Negative response: service=0x27, NRC=0x37\n"), out


DTC_CASES = [
    # words, request the node sees, reply text
    ([], "1902FF", "DTC response (11 bytes): 59 02 FF 00 12 34 09 00 C0 01 24 \nDTC count: 2\n"
                   "  DTC 1: 0x001234 status=0x09\n  DTC 2: 0x00C001 status=0x24\n"),
    (["count", "--mask=0x08"], "190108", None),
    (["snapshot", "--dtc=001234", "--record=1"], "1904001234" + "01", None),
    (["clear"], "14FFFFFF", "DTC clear response (1 bytes): 54 \nDTC clear: success (0x54)\n"),
]

DTC_REFUSALS = [
    (["count", "--dtc=001234"], "ERROR: --dtc and --record are valid only for DTC snapshot and extended"),
    (["clear", "--mask=1"], "ERROR: --mask is valid only for DTC active and count"),
    (["active", "--group=FFFFFF"], "ERROR: --group is valid only for DTC clear"),
    (["--sub=2"], "ERROR: --sub has been removed; use a named action or positional hex alias"),
    (["nonsense"], "ERROR: unknown DTC action 'nonsense'"),
    (["--mask=0x100"], "ERROR: --mask must be a byte"),
    (["snapshot", "--dtc=1000000", "--record=1"], "ERROR: --dtc must be a 24-bit hexadecimal value"),
]


def test_dtc_forms_and_refusals(bench):
    bench.configure()
    for words, seen, text in DTC_CASES:
        bench.ctl("uds", "log-clear", "ecu")
        out = bench.said("uds", "dtc", *words, rc=0)
        assert bench.node_rx() == [seen], (words, bench.node_rx())
        if text is not None:
            assert out == text, (words, out)
        else:
            assert out.startswith("DTC response ("), out
    count = bench.said("uds", "dtc", "count", rc=0)
    assert "DTC format: 0x01\nDTC count: 0\n" in count, count  # cleared above
    for words, message in DTC_REFUSALS:
        out = bench.said("uds", "dtc", *words, rc=1)
        assert message in out, (words, out)
    log = bench.daemon_log()
    assert "[ISOTP-DIAG] DTC write: 19 02 FF status=0x0" in log
    assert "[ISOTP-DIAG] DTC-clear write: status=0x0" in log


def test_a_capture_beside_the_exchanges_gets_every_frame(bench):
    bench.configure()
    cap = bench.popen("--format=jsonl", "message", "recv", "--channel=10356/0", "--duration=6")
    time.sleep(1.0)
    bench.ctl("log-clear", "a")
    r = bench.run("uds", "request", "--data=2EF190" + "5A" * 40)
    assert r.returncode in (0, 1) and "RX (" in r.stdout, r.stdout + r.stderr
    assert bench.run("uds", "present", "send").returncode == 0
    assert bench.run("uds", "dtc").returncode == 0
    out, err = cap.communicate(timeout=40)
    seen = [(f["id"], f["data"].replace(" ", "").upper()) for f in map(json.loads, out.splitlines())
            if isinstance(f, dict) and "id" in f]
    # Every frame the node sent (flow control, answers, TesterPresent's,
    # the DTC list in two frames) reached the capture, in order, beside the
    # links that read them too; what it shows of ours went out.
    theirs = [d for i, d in seen if i == "0x7E8"]
    frames = bench_frames(bench)
    assert theirs == [f.data.hex().upper() for f in frames if f.kind == "in" and f.id == 0x7E8], (out, err)
    assert len(theirs) == 1 + 1 + 1 + 2, theirs
    sent = [f.data.hex().upper() for f in frames if f.kind == "out" and f.id == 0x7E0]
    assert all(d in sent for i, d in seen if i == "0x7E0"), (seen, sent)
