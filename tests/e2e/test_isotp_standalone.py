"""The standalone isotp commands against an independent ISO-TP node: scapy's
ISOTPSoftSocket joining the simulated bus over socketcand (through
python-can). Payload lengths across the frame forms, padding, the peer's
block size and STmin, our block size, the ECU simulator's rules, flow
control faults, and the identifier texts the commands refuse."""
from __future__ import annotations

import json
import signal
import textwrap
import time
from pathlib import Path

import pytest

from isotp_client import Frame, Peer, payload
from simbench import SimBench
PORT = 29536

# Two analyzers on bus A, so our own frames always have an acknowledging
# node only when a peer has joined (socketcand or the other device).
CONFIG = textwrap.dedent(f"""\
    socketcand: {{port: {PORT}}}
    devices:
      - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
      - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: C}}]}}
    """)

LENGTHS = [1, 6, 7, 8, 13, 62, 63, 64, 100, 255, 256, 1000, 4095]


class Bench(SimBench):
    def __init__(self, sandbox, zmcli):
        super().__init__(sandbox, zmcli, CONFIG)
        self.tmp = Path(sandbox.dirs["TMPDIR"])
        self.peers: list[Peer] = []

    def peer(self, *args) -> Peer:
        p = Peer(self, *args, port=PORT)
        self.peers.append(p)
        return p

    def frames(self, dev: str = "a") -> list:
        """CAN frames the device saw: 'out' (ours, as written), 'event' (ours,
        sent on the bus), 'in' (received from the bus), in log order."""
        frames = []
        for line in self.ctl("log", dev).splitlines():
            e = json.loads(line)
            if e["kind"] in ("out", "event", "in") and "record" in e["data"]:
                rec = bytes.fromhex(e["data"]["record"])
                if rec[0] & 0x7 == 2:
                    frames.append(Frame(e["t"], e["kind"], rec))
        return frames

    def wait_channel_open(self, dev: str = "a", timeout=20):
        """Until a standalone command has set its receive filters (the last
        step of opening its channel)."""
        end = time.time() + timeout
        while time.time() < end:
            requests = [json.loads(line)["data"]["request"] for line in self.ctl("log", dev, "ctrl").splitlines()]
            # the filter (0xC8), then the mode applied again (0xC0)
            if 0xC8 in requests and 0xC0 in requests[requests.index(0xC8):]:
                return
            time.sleep(0.02)
        raise AssertionError("the command did not open its channel")

    def close(self):
        for p in self.peers:
            p.close()


@pytest.fixture
def bench(sandbox, zmcli):
    b = Bench(sandbox, zmcli)
    yield b
    b.close()


def send(bench, data: bytes, *extra, reqid="0x7E0", respid="0x7E8"):
    return bench.run("isotp", "send", "--channel=10356/0", f"--reqid={reqid}", f"--respid={respid}",
                     "--data=" + data.hex(" "), *extra)


# ---- isotp send to scapy --------------------------------------------------------

@pytest.mark.parametrize("padding", [None, "0x55"], ids=["no-padding", "padding"])
def test_send_reaches_scapy_over_the_lengths(bench, padding):
    peer = bench.peer()
    extra = [f"--padding={padding}"] if padding else []
    for n in LENGTHS:
        bench.ctl("log-clear", "a")
        data = payload(n, n)
        r = send(bench, data, "--format=json", *extra)
        assert r.returncode == 0, (n, r.stderr)
        out = json.loads(r.stdout)
        cfs = 0 if n <= 7 else -(-(n - 6) // 7)
        assert out == {"status": "ok", "channel": "10356/0", "reqid": "0x7E0", "respid": "0x7E8", "bytes": n,
                       "transport": "software", "tx_frames": 1 + cfs, "rx_frames": 1 if cfs else 0,
                       "flow_control_visible": True}
        assert peer.cmd(op="recv", timeout=10) == {"data": data.hex()}, n

        ours = [f for f in bench.frames("a") if f.kind == "out"]
        assert len(ours) == 1 + cfs
        last_used = (n + 1) if n <= 7 else ((n - 6) - 7 * (cfs - 1) + 1)
        for i, f in enumerate(ours):
            assert (f.id, f.extended, f.fd) == (0x7E0, False, False)
            used = last_used if i == len(ours) - 1 else 8
            if padding:
                assert f.dlc == 8 and f.data[used:] == b"\x55" * (8 - used), (n, i)
            else:
                assert f.dlc == used, (n, i)


def test_send_with_bus_timing_ends_only_after_the_last_frame_left(bench):
    # Frames take bus time: the command must not report success (and close
    # its channel, dropping what the device still holds) before the last
    # consecutive frame is on the bus.
    bench.ctl("timing", "on")
    peer = bench.peer()
    for n in (100, 4095):
        data = payload(n, 1)
        r = send(bench, data)
        assert r.returncode == 0, r.stderr
        assert peer.cmd(op="recv", timeout=10) == {"data": data.hex()}, n
    assert json.loads(bench.ctl("status", "a", "0"))["dropped"] == 0


def test_text_output_of_send(bench):
    bench.peer()
    r = send(bench, bytes.fromhex("22F190"), reqid="7E0")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "ISOTP sent 3 bytes on channel 10356/0 (req=0x7E0 resp=0x7E8)\n"


@pytest.mark.parametrize("bs,stmin,gap_us", [(2, 5, 5000), (1, 0, 0), (0, 0xF5, 500), (3, 0xF9, 900)])
def test_send_keeps_scapys_block_size_and_stmin(bench, bs, stmin, gap_us):
    peer = bench.peer(f"--bs={bs}", f"--stmin={stmin}")
    bench.ctl("log-clear", "a")
    data = payload(200, 3)
    r = send(bench, data, "--format=json")
    assert r.returncode == 0, r.stderr
    assert peer.cmd(op="recv", timeout=10) == {"data": data.hex()}
    cfs = -(-(200 - 6) // 7)
    assert json.loads(r.stdout)["rx_frames"] == (1 + (cfs - 1) // bs if bs else 1)

    # On the bus: our frames as sent (transmit events) and scapy's flow
    # controls, in the order the device saw them.
    seq = [f for f in bench.frames("a") if (f.kind == "event" and f.id == 0x7E0) or (f.kind == "in" and f.id == 0x7E8)]
    assert seq[0].pci == 1 and seq[1].pci == 3
    run, times = 0, []
    for f in seq[2:]:
        if f.pci == 3:
            assert bs and run == bs, "flow control before the block was complete"
            run, times = 0, []
            continue
        assert f.pci == 2
        run += 1
        assert not bs or run <= bs, "more consecutive frames than the block size"
        if times:
            assert f.t - times[-1] >= gap_us, (f.t - times[-1], gap_us)
        times.append(f.t)


# ---- scapy to isotp recv ---------------------------------------------------------

def recv_from_scapy(bench, peer, data: bytes, *extra):
    bench.ctl("log-clear", "a")
    p = bench.popen("isotp", "recv", "--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8", "--timeout=10000",
                    *extra)
    bench.wait_channel_open()
    assert peer.cmd(op="send", data=data.hex()) == {"queued": True}
    out, err = p.communicate(timeout=60)
    return p.returncode, out, err


@pytest.mark.parametrize("padding", [False, True], ids=["no-padding", "scapy-padding"])
def test_recv_takes_scapys_payloads_over_the_lengths(bench, padding):
    # scapy answers on 0x7E8 as the ECU would; we listen as the tester.
    peer = bench.peer(*(["--padding"] if padding else []))
    for n in LENGTHS:
        data = payload(n, 2 * n)
        rc, out, err = recv_from_scapy(bench, peer, data, "--format=json")
        assert rc == 0, (n, err)
        doc = json.loads(out)
        cfs = 0 if n <= 7 else -(-(n - 6) // 7)
        assert doc["data"] == data.hex().upper() and doc["bytes"] == n, n
        assert (doc["rx_frames"], doc["tx_frames"]) == (1 + cfs, (-(-cfs // 8) if cfs else 0)), n


def test_our_block_size_8_is_kept_by_scapy(bench):
    peer = bench.peer()
    data = payload(4095, 1)
    rc, out, err = recv_from_scapy(bench, peer, data, "--format=json")
    assert rc == 0, err
    assert json.loads(out)["data"] == data.hex().upper()
    seq = [f for f in bench.frames("a") if (f.kind == "event" and f.id == 0x7E0) or (f.kind == "in" and f.id == 0x7E8)]
    assert seq[0].pci == 1
    blocks, run = [], 0
    for f in seq[1:]:
        if f.kind == "event":
            assert f.data[:3] == b"\x30\x08\x00"
            if run:
                blocks.append(run)
            run = 0
        else:
            run += 1
    blocks.append(run)
    assert blocks == [8] * 73 + [1]  # 585 consecutive frames


def test_recv_text_and_csv_outputs(bench):
    peer = bench.peer()
    data = payload(20, 0x10)
    rc, out, err = recv_from_scapy(bench, peer, data)
    assert rc == 0, err
    hexes = [f"{b:02X}" for b in data]
    assert out == ("ISOTP received 20 bytes on channel 10356/0 (resp=0x7E8):\n  " + " ".join(hexes[:16]) + " \n  "
                   + " ".join(hexes[16:]) + " \n")
    rc, out, err = recv_from_scapy(bench, peer, data[:3], "--format=csv")
    assert rc == 0, err
    assert out == "bytes,data\n3," + " ".join(hexes[:3]) + "\n"


# ---- scapy as tester against ecu-sim --------------------------------------------

def ecu_sim(bench, rules: str, *extra):
    path = bench.tmp / "rules.txt"
    path.write_text(rules)
    p = bench.popen("isotp", "ecu-sim", "--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8",
                    f"--responses={path}", *extra)
    assert p.stdout.readline() == "READY\n", p.stderr.read()
    return p


LONG = payload(120, 5)  # words of a rules file are at most 255 characters
RULES = textwrap.dedent(f"""\
    # diagnostic session and identification
    \t 22F190 62F19001
      3E00 7E00
    1003 {LONG.hex()}
    *    7F2231
    """)


@pytest.mark.parametrize("rules,answers", [
    (RULES, {"22f190": "62f19001", "3e00": "7e00", "1003": LONG.hex(), "1001": "7f2231", "22f1": "7f2231"}),
    ("* 7F2231\n22F190 62F19001\n", {"22f190": "7f2231", "3e00": "7f2231"}),
    ("22F190 62F19001\nonly-one-word\n", {"22f190": "62f19001", "1001": "7f1011", "3e00": "7f3e11"}),
], ids=["exact-then-wildcard", "wildcard-first", "nrc-for-unknown"])
def test_ecu_sim_answers_scapy_by_its_rules(bench, rules, answers):
    tester = bench.peer("--tx=0x7E0", "--rx=0x7E8")
    p = ecu_sim(bench, rules)
    for request, want in answers.items():
        assert tester.cmd(op="request", data=request, timeout=10) == {"data": want}, request
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    lines = err.splitlines()
    nrules = rules.count("\n") - rules.count("#") - ("only-one-word" in rules)
    assert lines[0] == f"ECU-SIM: listening on ch10356/0 reqid=0x7E0 respid=0x7E8 ({nrules} rules, max=infinite)"
    assert lines[-1] == f"ECU-SIM: stopped after {len(answers)} exchanges"
    for request, want in answers.items():
        if want.startswith("7f") and want.endswith("11"):
            assert f"ECU-SIM: no rule for {len(request) // 2}-byte request (SID=0x{request[:2].upper()}), sent NRC" \
                in lines
        else:
            assert f"ECU-SIM: {request.upper()} -> {want.upper()}" in lines


def test_ecu_sim_stops_after_count_exchanges(bench):
    tester = bench.peer("--tx=0x7E0", "--rx=0x7E8")
    p = ecu_sim(bench, "3E00 7E00\n", "--count=3")
    time.sleep(2.5)  # an idle round (2 s) does not count as an exchange
    for request in ("3e00", "1001", "3e00"):
        assert tester.cmd(op="request", data=request, timeout=10)["data"] is not None
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0
    assert "max=3)" in err.splitlines()[0]
    assert err.splitlines()[-1] == "ECU-SIM: stopped after 3 exchanges"
    assert tester.cmd(op="request", data="3e00", timeout=2) == {"data": None}


@pytest.mark.parametrize("rules,error", [
    (None, "ERROR: Cannot open responses file: {path}\n"),
    ("# nothing but comments\n\n   \nlonely\n", "ERROR: No response rules loaded\n"),
])
def test_ecu_sim_rules_file_errors(bench, rules, error):
    path = bench.tmp / "rules.txt"
    if rules is not None:
        path.write_text(rules)
    r = bench.run("isotp", "ecu-sim", "--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8", f"--responses={path}")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error.format(path=path))


def test_fd_frames_keep_8_bytes_and_are_segmented(bench):
    # Our own pair: socketcand carries no CAN FD. The ECU on the other device.
    path = bench.tmp / "rules.txt"
    path.write_text("22F190 62F19001\n")
    p = bench.popen("isotp", "ecu-sim", "--channel=10357/0", "--reqid=0x7E0", "--respid=0x7E8", "--flags=fdf",
                    f"--responses={path}", "--count=1")
    assert p.stdout.readline() == "READY\n", p.stderr.read()
    bench.ctl("log-clear", "a")
    data = payload(20, 9)
    r = send(bench, data, "--flags=fdf")
    assert r.returncode == 0, r.stderr
    out, err = p.communicate(timeout=30)
    # Nobody is left to take the answer: its report line is the proof of receipt.
    assert "ECU-SIM: no rule for 20-byte request (SID=0x09), sent NRC" in err.splitlines()
    ours = [f for f in bench.frames("a") if f.kind == "out"]
    assert [(f.fd, f.brs, f.pci) for f in ours] == [(True, True, 1), (True, True, 2), (True, True, 2)]
    assert [f.dlc for f in ours] == [8, 8, 8]


# ---- failures --------------------------------------------------------------------

def test_flow_control_faults_and_silence(bench):
    data = payload(100).hex(" ")
    words = ["--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8"]
    # Nobody on the bus: the first frame is never acknowledged.
    r = bench.run("isotp", "send", *words, f"--data={data}", "--timeout=300")
    assert (r.returncode, r.stderr) == (1, "ERROR: ISOTP send failed: Bus timeout (I/O error)\n")
    r = bench.run("isotp", "recv", *words, "--timeout=300")
    assert (r.returncode, r.stderr) == (1, "ERROR: ISOTP recv failed: Bus timeout (timeout)\n")

    mute = bench.peer("--mode=mute")
    r = bench.run("isotp", "send", *words, f"--data={data}", "--timeout=300", "--format=json")
    assert r.returncode == 1
    err = json.loads(r.stdout)
    assert err["status"] == "error" and err["message"] == "ISOTP send failed: Bus timeout (timeout)"
    mute.close()

    over = bench.peer("--mode=overflow")
    r = bench.run("isotp", "send", *words, f"--data={data}")
    assert (r.returncode, r.stderr) == (1, "ERROR: ISOTP send failed: Invalid client (remote flow-control overflow)\n")
    first = json.loads(over.proc.stdout.readline())
    assert first["first_frame"].startswith("1064")


@pytest.mark.parametrize("option,text", [
    ("--reqid", "7E0x"), ("--reqid", "-1"), ("--reqid", "0x"), ("--reqid", "0x20000000"),
    ("--reqid", "536870912"), ("--reqid", " 0x7E0"), ("--reqid", "0x0x7E0"), ("--reqid", ""), ("--reqid", "12.5"),
    ("--reqid", "+5"), ("--reqid", "0xFFFFFFFFF"), ("--respid", "7E8g"), ("--respid", "99999999999999999999"),
])
def test_identifier_texts_that_do_not_parse_are_refused(bench, option, text):
    for command, extra in (("send", ["--data=01"]), ("recv", []), ("ecu-sim", ["--responses=none.txt"])):
        ids = {"--reqid": "0x7E0", "--respid": "0x7E8", option: text}
        r = bench.run("isotp", command, "--channel=10356/0", *[f"{k}={v}" for k, v in ids.items()], *extra)
        assert (r.returncode, r.stdout) == (1, ""), command
        assert r.stderr == (f"ERROR: Invalid {option} '{text}': expected a CAN identifier 0x0-0x1FFFFFFF "
                            "(0x prefix for hex)\n"), command
    assert bench.ctl("log", "a", "ctrl") == ""  # the channel was never opened


def test_identifier_forms_that_parse(bench):
    bench.peer("--mode=mute")
    cases = [("2047", 0x7FF, False, True), ("7E0", 0x7E0, False, False), ("0x18DA00F1", 0x18DA00F1, True, False),
             ("0X7e0", 0x7E0, False, False), ("2048", 0x800, True, False)]
    for text, ident, extended, note in cases:
        bench.ctl("log-clear", "a")
        r = bench.run("isotp", "send", "--channel=10356/0", f"--req-id={text}", "--resp-id=0x7E8", "--data=3E 00")
        assert r.returncode == 0, (text, r.stderr)
        assert ("NOTE: --reqid=2047 parsed as decimal (2047). Use 0x prefix for hex.\n" == r.stderr) == note, text
        (frame,) = [f for f in bench.frames("a") if f.kind == "out"]
        assert (frame.id, frame.extended, frame.data) == (ident, extended, b"\x02\x3e\x00"), text


@pytest.mark.parametrize("words,error", [
    ([], "--channel is required"),
    (["--channel=10356/0"], "--reqid is required"),
    (["--channel=10356/0", "--reqid=0x7E0"], "--respid is required"),
    (["--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8"], "--data is required"),
    (["--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8", "--data=zz"],
     "Failed to parse data hex bytes: zz (invalid byte 'zz')"),
    (["--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8", "--data=01", "--timeout=abc"],
     "Invalid --timeout 'abc': expected milliseconds 1-600000"),
    (["--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8", "--data=01", "--padding=0x100"],
     "Invalid --padding '0x100': expected a byte value 0-0xFF"),
    (["--channel=9/9", "--reqid=0x7E0", "--respid=0x7E8", "--data=01"], "Failed to open channel 9/9"),
])
def test_send_option_errors(bench, words, error):
    r = bench.run("isotp", "send", *words)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == "ERROR: " + error
