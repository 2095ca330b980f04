"""message send and message recv as separate processes on simulated buses:
CAN and CAN FD across two devices, LIN master transfers against a scripted
slave, bus-off recovery, Ctrl+C, and the option errors a user can reach."""
from __future__ import annotations

import csv
import io
import json
import os
import signal
import subprocess
import textwrap
import time

import pytest

from simbench import SimBench

# a: CAN FD on buses A/B; b: CAN FD on A/B plus two LIN ports; c: a second
# LIN node (the slave) on L. Each device has one claimer at a time, so the
# sender and the receiver are always on different devices.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 6}, {bus: L, cap: 1}, {bus: M, cap: 1}]}
      - {name: c, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0,
         ports: [{bus: L, cap: 1}, {bus: M, cap: 1}]}
    """)


@pytest.fixture
def bench(sandbox, zmcli):
    return SimBench(sandbox, zmcli, CONFIG)


def send_ok(bench, *words):
    r = bench.run("message", "send", *words)
    assert r.returncode == 0, r.stderr
    return r


def finish(p, timeout=30):
    out, err = p.communicate(timeout=timeout)
    return p.returncode, out, err


FD_LENGTHS = [12, 16, 20, 24, 32, 48, 64]


def test_can_and_fd_frames_cross_devices_jsonl(bench):
    total = 4 + len(FD_LENGTHS)
    p = bench.recv("--channel=10357/0", f"--count={total}", "--duration=20", "--format=jsonl")
    send_ok(bench, "--channel=10356/0", "--message=0x123", "--data=11 22 33")
    send_ok(bench, "--channel=10356/0", "--id=0x1ABCDE", "--data=01:02")
    send_ok(bench, "--channel=10356/0", "--id=0x7FF", "--type=remote", "--dlc=4")
    send_ok(bench, "--channel=10356/0", "--id=5", "--flags=ide", "--data=AA")
    for n in FD_LENGTHS:
        send_ok(bench, "--channel=10356/0", "--id=0x200", "--data=" + "".join(f"{i:02X}" for i in range(n)))
    rc, out, err = finish(p)
    assert rc == 0, err
    recs = [json.loads(x) for x in out.splitlines()]
    assert len(recs) == total
    assert recs[0]["timestamp"] == 0.0
    assert all(r["status"] == "ok" and r["direction"] == "rx" and r["channel"] == 0 for r in recs)
    assert [(r["id"], r["dlc"], r["flags"], r["data"]) for r in recs[:4]] == [
        ("0x123", 3, "", "112233"), ("0x1ABCDE", 2, "ide+", "0102"), ("0x7FF", 4, "rtr+", ""), ("0x5", 1, "ide+", "AA")]
    for n, code, r in zip(FD_LENGTHS, range(9, 16), recs[4:]):
        assert (r["dlc"], r["flags"]) == (code, "fdf+brs+")
        assert r["data"] == "".join(f"{i:02X}" for i in range(n)) + "00" * ({12: 0, 16: 0}.get(n, 0))
    times = [r["timestamp"] for r in recs]
    assert times == sorted(times)


def test_csv_json_and_text_outputs_of_a_capture(bench):
    p = bench.recv("--channel=10357/0", "--count=2", "--duration=20", "--format=csv")
    send_ok(bench, "--channel=10356/0", "--id=0x100", "--data=0102030405060708090A0B0C")
    send_ok(bench, "--channel=10356/0", "--id=0x101", "--type=remote")
    rc, out, err = finish(p)
    assert rc == 0, err
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ["timestamp", "channel", "direction", "id", "dlc", "data", "flags"]
    assert rows[1][1:] == ["0", "RX", "0x100", "9", "01 02 03 04 05 06 07 08 09 0A 0B 0C", "12"]
    assert rows[2][1:] == ["0", "RX", "0x101", "0", "", "2"]

    p = bench.recv("--channel=10357/0", "--count=1", "--duration=20", "--format=json")
    send_ok(bench, "--channel=10356/0", "--id=0x1FFFFFFF", "--data=FF")
    rc, out, err = finish(p)
    assert rc == 0, err
    doc = json.loads(out)
    assert (doc["status"], doc["received"], doc["errors"], doc["channels"]) == ("ok", 1, 0, 1)
    assert doc["messages"][0]["id"] == "0x1FFFFFFF" and doc["messages"][0]["flags"] == "ide+"

    # Two channels in one capture: each text line names its capture position.
    p = bench.recv("--channel=10357/0,10357/1", "--count=2", "--duration=20")
    send_ok(bench, "--channel=10356/1", "--id=0x22", "--data=02")
    send_ok(bench, "--channel=10356/0", "--id=0x11", "--data=01")
    banner = bench.recv_banner
    rc, out, err = finish(p)
    assert rc == 0, err
    assert banner.startswith("Multi-channel recv: 2 channel(s)\n  ch1 = SN10357/port0\n  ch2 = SN10357/port1\n")
    lines = sorted(out.splitlines())
    assert lines[0].startswith("ch1 ") and lines[0].endswith(" CH0 RX 0x00000011 [1] 01  ")
    assert lines[1].startswith("ch2 ") and lines[1].endswith(" CH1 RX 0x00000022 [1] 02  ")


def test_recv_filters_and_count_cycle(bench):
    p = bench.recv("--channel=10357/0", "--id=0x100", "--mask=0x700", "--duration=3", "--format=jsonl")
    for ident in ("0x0FF", "0x100", "0x1FF", "0x200", "0x180"):
        send_ok(bench, "--channel=10356/0", f"--id={ident}", "--data=01")
    rc, out, _ = finish(p)
    assert rc == 0
    assert [json.loads(x)["id"] for x in out.splitlines()] == ["0x100", "0x1FF", "0x180"]

    p = bench.recv("--channel=10357/0", "--id=0x100", "--duration=3", "--format=jsonl")
    for ident in ("0x100", "0x101", "0x500"):
        send_ok(bench, "--channel=10356/0", f"--id={ident}", "--data=01")
    rc, out, _ = finish(p)
    assert [json.loads(x)["id"] for x in out.splitlines()] == ["0x100"]

    p = bench.recv("--channel=10357/0", "--count=5", "--duration=20", "--format=jsonl")
    start = time.monotonic()
    r = send_ok(bench, "--channel=10356/0", "--id=0x300", "--data=01", "--count=5", "--cycle=100")
    elapsed = time.monotonic() - start
    assert r.stdout == "Sent 5 message(s) on channel 10356, ID=0x300\n"
    assert elapsed >= 0.4  # four pauses between five frames
    rc, out, _ = finish(p)
    stamps = [json.loads(x)["timestamp"] for x in out.splitlines()]
    assert len(stamps) == 5 and stamps[-1] >= 0.35


def test_send_outputs_and_verbose_timestamps(bench):
    # Nobody acknowledges: no transmit event comes back within the timeout.
    r = bench.run("message", "send", "--channel=10356/0", "--message=100", "--data=01", "--timeout=50",
                  "--format=json")
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"status": "error", "sent": 0, "errors": 1, "channel": 10356, "id": "0x64"}
    assert "NOTE: --message=100 parsed as decimal (100). Use 0x prefix for hex.\n" in r.stderr
    assert "Send failed (1/1): " in r.stderr

    p = bench.recv("--channel=10357/0", "--duration=2")
    r = bench.run("message", "send", "--channel=10356/0", "--message=1A0", "--data=01 02", "--timeout=200",
                  "--verbose", "--format=json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"status": "ok", "sent": 1, "errors": 0, "channel": 10356, "id": "0x1A0"}
    assert r.stderr.startswith("TX CH10356 ID=0x1A0 DLC=2 [01 02 ] ts=")
    finish(p)


def test_no_traffic_outputs(bench):
    r = bench.run("message", "recv", "--channel=10357/0", "--duration=1", "--format=json")
    assert r.returncode == 1
    assert json.loads(r.stdout) == {
        "messages": [], "received": 0, "errors": 0, "channels": 1, "status": "error",
        "message": "No messages received",
        "error": {"code": "no_messages_received", "message": "No messages received", "details": {},
                  "retryable": True}}
    r = bench.run("message", "recv", "--channel=10357/0", "--duration=1", "--count=4")
    assert r.returncode == 1 and r.stdout == "No messages received (count=4 not reached in 1s)\n"


def test_ctrl_c_ends_capture_with_summary(bench):
    p = bench.recv("--channel=10357/0", "--count=3")
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    rc, out, err = finish(p, timeout=10)
    assert rc == 1
    assert out == "No messages received (count=3 not reached in infinites)\n"

    p = bench.recv("--channel=10357/0", "--format=json")
    send_ok(bench, "--channel=10356/0", "--id=0x42", "--data=42")
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    rc, out, err = finish(p, timeout=10)
    assert rc == 0 and json.loads(out)["received"] == 1
    assert "Received 1 message(s), 0 error(s) on 1 channel(s)" not in out


def test_bus_off_during_a_series_is_recovered(bench):
    # The only other node on bus A runs at 250 kbit/s and destroys every
    # frame: 32 failed attempts take the sender to bus-off.
    p = bench.recv("--channel=10357/0", "--bitrate=250", "--duration=30")
    bench.ctl("log-clear", "a")
    r = bench.run("message", "send", "--channel=10356/0", "--id=0x100", "--data=01", "--count=34", "--timeout=20")
    p.send_signal(signal.SIGINT)
    finish(p)
    assert r.returncode == 1
    assert "Send failed (32/34): " in r.stderr
    assert "Bus off after send 32/34; recovering the channel\n" in r.stderr
    assert "Bus off after send 31/34" not in r.stderr
    assert r.stderr.endswith("Sent 0/34 message(s), 34 error(s)\n")
    events = [json.loads(x)["data"] for x in bench.ctl("log", "a", "event").splitlines()]
    offs = [e["busoff"] for e in events if "busoff" in e]
    assert offs[:2] == [True, False]  # went bus-off, then came back
    modes = [json.loads(x)["data"]["value"] for x in bench.ctl("log", "a", "ctrl").splitlines()
             if json.loads(x)["data"]["request"] == 0xC0]
    assert 2 in modes and modes[modes.index(2) + 1] == 0  # loopback for the recovery frames, then normal again


def lin_send(bench, *words):
    return bench.run("message", "send", "--channel=10357/2", *words)


def test_lin_master_against_scripted_slave(bench):
    slave = bench.recv("--channel=10358/0", "--mode=slave", "--duration=30", "--format=jsonl")
    bench.ctl("lin-prime", "c", "0", "0x20", "01020304", "enhanced")
    bench.ctl("lin-prime", "c", "0", "0x21", "0102", "dlc=8")
    bench.ctl("lin-prime", "c", "0", "0x22", "0102030405060708", "checksum-error")

    r = lin_send(bench, "--id=0x20", "--type=master-read", "--dlc=4", "--format=json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert {k: doc[k] for k in ("status", "operation", "channel", "id", "sent", "completed", "received", "errors",
                                "checksum_type")} == {
        "status": "ok", "operation": "master-read", "channel": "10357/2", "id": "0x20", "sent": 1, "completed": 1,
        "received": 1, "errors": 0, "checksum_type": "enhanced"}
    res = doc["results"][0]
    assert (res["outcome"], res["data"], res["checksum"], res["errors"]) == ("ok", "01020304", "0xD5", 0)

    r = lin_send(bench, "--id=0x20", "--type=master-read")  # 8 requested, 4 answered
    assert r.returncode == 1
    assert r.stderr == ("LIN master-read failed on 10357/2: sent=1 completed=0 received=0 unexpected_responses=0 "
                        "errors=1\n")

    outcomes = {}
    for ident in ("0x20", "0x21", "0x22", "0x23"):
        r = lin_send(bench, f"--id={ident}", "--type=master-read", "--format=json")
        outcomes[ident] = [x["outcome"] for x in json.loads(r.stdout)["results"]]
    assert outcomes == {"0x20": ["protocol-error"], "0x21": ["protocol-error"], "0x22": ["protocol-error"],
                        "0x23": ["no-response"]}

    r = lin_send(bench, "--id=0x23", "--type=sync-break", "--count=2", "--format=jsonl")
    assert r.returncode == 0, r.stderr
    lines = [json.loads(x) for x in r.stdout.splitlines()]
    assert lines[-1] == {"status": "ok", "event": "summary", "bus": "lin", "operation": "sync-break", "sent": 2,
                         "completed": 2, "received": 0, "errors": 0}
    assert [x["dlc"] for x in lines[:-1]] == [0, 0]
    r = lin_send(bench, "--id=0x20", "--type=sync-break", "--format=json")
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert (doc["unexpected_responses"], doc["results"][0]["outcome"]) == (1, "unexpected-response")

    r = lin_send(bench, "--id=0x20", "--type=master-read", "--dlc=4", "--format=csv")
    rows = list(csv.reader(io.StringIO(r.stdout)))
    assert rows[0] == "timestamp,channel,bus,direction,id,dlc,data,checksum_type,checksum,errors,header_only".split(",")
    assert rows[1][1:9] == ["2", "LIN", "RX", "0x20", "4", "01 02 03 04", "enhanced", "0xD5"][0:8]

    # Master writes: the checksum model follows the identifier unless given.
    for ident, extra in (("0x3C", []), ("0x3D", []), ("0x10", []), ("0x11", ["--checksum=classic"])):
        r = lin_send(bench, f"--id={ident}", "--data=01 02 03 04", *extra)
        assert r.returncode == 0, r.stderr
    r = lin_send(bench, "--id=0x12", "--data=01", "--count=2")
    assert r.stdout == "LIN master-write completed on 10357/2: id=0x12 sent=2 checksum=enhanced\n"
    slave.send_signal(signal.SIGINT)
    _, out, _ = finish(slave)
    seen = {json.loads(x)["id"]: json.loads(x) for x in out.splitlines()}
    assert (seen["0x3C"]["checksum_type"], seen["0x3C"]["checksum"]) == ("classic", "0xF5")
    assert (seen["0x3D"]["checksum_type"], seen["0x3D"]["checksum"]) == ("classic", "0xF5")
    assert (seen["0x10"]["checksum_type"], seen["0x10"]["checksum"]) == ("enhanced", "0xA5")  # pid 0x50
    assert (seen["0x11"]["checksum_type"], seen["0x11"]["checksum"]) == ("classic", "0xF5")
    assert seen["0x10"]["data"] == "01020304"


def test_mixed_bus_capture_and_skipped_selectors(bench):
    r = bench.run("message", "recv", "--channel=10357/0,10357/2", "--duration=1")
    assert r.returncode == 1
    assert r.stderr.strip() == ("ERROR: standalone message recv does not mix CAN and LIN channels; "
                                "use the daemon or separate captures")
    # Both channels were closed: another process can open them at once.
    assert bench.run("message", "recv", "--channel=10357/0", "--duration=1").stderr == ""
    r = bench.run("message", "recv", "--channel=10359/0,10357/0", "--duration=1")
    assert r.stderr.startswith("WARN: channel spec not found, skipping\n")


@pytest.mark.parametrize("words,message", [
    ([], "--channel is required"),
    (["--channel=10356/0"], "--message or --id is required"),
    (["--channel=10356/0", "--id=1", "master-read"], "LIN operations use --type=master-write|master-read|sync-break"),
    (["--channel=10356/0", "--id=1", "--data=zz"], "Failed to parse data hex bytes: zz (invalid byte 'zz')"),
    (["--channel=10356/0", "--id=1x"], "Invalid message ID: 1x"),
    (["--channel=10356/0", "--id=-5"], "Invalid message ID: -5"),
    (["--channel=10356/0", "--id=0x20000000"], "Invalid message ID: 0x20000000"),
    (["--channel=10359/0", "--id=1"], "No matching channel found for 10359/0"),
    (["--channel=10356/9", "--id=1"], "No matching channel found for 10356/9"),
    (["--channel=10356/0", "--id=1", "--type=request"], "CAN --type must be data or remote"),
    (["--channel=10356/0", "--id=1", "--type=remote", "--data=01"], "CAN remote frames cannot include --data"),
    (["--channel=10356/0", "--id=1", "--pullup=1k"], "LIN-only options require a LIN channel"),
    (["--channel=10356/0", "--id=1", "--bitrate=fast"], "Failed to open channel 10356/0"),
    (["--channel=10356/0", "--id=1", "--dlc=16"], "CAN --dlc must be in range 0..15"),
    (["--channel=10356/0", "--message=NoSuchMsg", "--signal=S=1", "--database=/nonexistent.dbc"],
     "Failed to encode signals for message: NoSuchMsg: database resource or file was not found"),
    (["--channel=10357/2", "--id=1", "--type=remote"], "LIN --type must be master-write, master-read, or sync-break"),
    (["--channel=10357/2", "--id=0x40"], "LIN ID must be in range 0x00..0x3F"),
    (["--channel=10357/2", "--id=0x40", "--count=0"], "LIN ID must be in range 0x00..0x3F"),
    (["--channel=10357/2", "--id=1", "--data=010203040506070809"], "LIN payload/DLC must be in range 0..8 bytes"),
    (["--channel=10357/2", "--id=1", "--dlc=9"], "LIN payload/DLC must be in range 0..8 bytes"),
    (["--channel=10357/2", "--id=1", "--type=master-read", "--data=01"],
     "master-read and sync-break cannot be combined with --data"),
    (["--channel=10357/2", "--id=1", "--type=sync-break", "--dlc=2"],
     "sync-break is header-only; omit --dlc or use --dlc=0"),
    (["--channel=10357/2", "--id=1", "--count=100001"], "--count must be in range 1..100000"),
    (["--channel=10357/2", "--id=1", "--timeout=60001"],
     "LIN --cycle must be non-negative and --timeout must be 0..60000 ms"),
    (["--channel=10357/2", "--id=1", "--cycle=-1"],
     "LIN --cycle must be non-negative and --timeout must be 0..60000 ms"),
    (["--channel=10357/2", "--id=1", "--pullup=2k"], "invalid LIN electrical/protocol option"),
    (["--channel=10357/2", "--id=1", "--lin-version=3.0"], "invalid LIN electrical/protocol option"),
    (["--channel=10357/2", "--id=1", "--bitrate=25000"], "Failed to open LIN channel 10357/2 as master"),
])
def test_send_errors(bench, words, message):
    r = bench.run("message", "send", *words)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.splitlines()[-1] == f"ERROR: {message}"


@pytest.mark.parametrize("words,message", [
    ([], "--channel is required"),
    (["--channel=10356/0,bad/x"], "Invalid channel specification: 10356/0,bad/x"),
    (["--channel=10359/0"], "No channels could be opened"),
    (["--channel=10356/0", "--bitrate=16384"],
     "invalid CAN --bitrate; use forms such as 500/2000, 500K/2M, or 500000/2000000"),
    (["--channel=10356/0", "--id=0x20000000"], "Invalid --id filter: 0x20000000 (expected a CAN identifier up to 0x1FFFFFFF)"),
])
def test_recv_errors(bench, words, message):
    r = bench.run("message", "recv", *words, "--duration=1")
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == f"ERROR: {message}"


def test_lin_recv_bad_configuration_is_skipped(bench):
    r = bench.run("message", "recv", "--channel=10357/2", "--pullup=5k", "--duration=1")
    assert r.returncode == 1
    assert r.stderr == "WARN: invalid LIN receive configuration, skipping\nERROR: No channels could be opened\n"


DBC = """VERSION ""

NS_ :

BS_:

BU_: ECU

BO_ 256 Speedo: 8 ECU
 SG_ Speed : 0|16@1+ (0.1,0) [0|6553.5] "km/h" ECU
 SG_ Gear : 16|4@1+ (1,0) [0|15] "" ECU
"""


def test_dbc_signals_encode_on_send_and_decode_on_recv(bench):
    dbc = os.path.join(bench.sandbox.dirs["TMPDIR"], "car.dbc")
    with open(dbc, "w") as f:
        f.write(DBC)
    p = bench.recv("--channel=10357/0", "--count=2", "--duration=20", "--decode", f"--dbc={dbc}", "--format=jsonl")
    send_ok(bench, "--channel=10356/0", "--message=Speedo", "--signal=Speed=12.3", "--signal=Gear=3",
            f"--database={dbc}")
    send_ok(bench, "--channel=10356/0", "--message=256", "--signal=Speed=1", f"--database={dbc}")  # by number
    rc, out, err = finish(p)
    assert rc == 0, err
    first, second = [json.loads(x) for x in out.splitlines()]
    assert (first["id"], first["dlc"], first["data"]) == ("0x100", 8, "7B00030000000000")
    assert second["data"] == "0A00000000000000"
    decoded = json.dumps(first["decoded"])
    assert "Speed" in decoded and "12.3" in decoded and "Gear" in decoded
    r = bench.run("message", "send", "--channel=10357/2", "--message=Speedo", "--signal=Speed=1", f"--database={dbc}")
    assert r.returncode == 1
    assert r.stderr.strip() == "ERROR: DBC signal encoding is currently available only on CAN channels"


def test_json_capture_is_bounded_to_ten_mebibytes(sandbox, zmcli):
    """100,000 records do not fit a 10 MiB json document: none of it is
    printed, the error document says why, and the process exits 1."""
    bench = SimBench(sandbox, zmcli, CONFIG.replace("port: 0", "host: 127.0.0.1, port: 29536"))
    frames = 100000
    p = bench.popen("message", "recv", "--channel=10357/0", f"--count={frames}", "--duration=60",
                    "--format=json", "--verbose")
    assert p.stderr.readline().startswith("Receiving on")
    flood = (b"< send 123 8 01 02 03 04 05 06 07 08 >" * frames)
    script = ("import socket,sys\n"
              "s=socket.create_connection(('127.0.0.1',29536));s.recv(64)\n"
              "s.sendall(b'< open A >');s.recv(64);s.sendall(b'< rawmode >');s.recv(64)\n"
              "s.sendall(sys.stdin.buffer.read())\n")
    sender = subprocess.run(sandbox.wrap(["/usr/bin/python3", "-c", script]), input=flood, env=bench.env,
                            timeout=60)
    assert sender.returncode == 0
    out, err = p.communicate(timeout=90)
    assert p.returncode == 1
    doc = json.loads(out)  # only the error document, none of the capture
    assert doc["status"] == "error" and doc["error"]["code"] == "response_too_large"
    assert doc["message"] == "Receive result exceeded the 10 MiB JSON limit"
