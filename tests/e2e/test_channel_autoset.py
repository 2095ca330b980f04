"""channel autoset as a separate zmcli process against generated buses in the
simulator (traffic generators with their own acknowledging peer; no
socketcand peer, which would adapt to any bit rate)."""
from __future__ import annotations

import csv
import io
import json
import os
import textwrap
import time

import pytest

from conftest import build_path

ZMSIM = build_path("sim", "zmsim")
FAKEUSB_DIR = build_path("sim", "fakeusb")

# 10356/0 sits on bus X with the generators; the second analyzer's serial
# needs quoting in JSON and CSV.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: fd, pid: 0x5021, serial: "10356", uid: 5A4D0000000A, firmware: 2.6.0.0, ports: [{bus: X}, {bus: Y}]}
      - {name: odd, pid: 0x5021, serial: "7,\\"Q", uid: 5A4D0000000B, firmware: 2.6.0.0, ports: [{bus: X}, {bus: Z}]}
    """)


class Bench:
    def __init__(self, sandbox, zmcli, config=CONFIG):
        self.sandbox, self.zmcli = sandbox, zmcli
        tmp = sandbox.dirs["TMPDIR"]
        self.socket = os.path.join(tmp, "zmsim.sock")
        self.env = sandbox.env(LD_LIBRARY_PATH=str(FAKEUSB_DIR), ZMSIM_SOCKET=self.socket)
        path = os.path.join(tmp, "sim.yaml")
        with open(path, "w") as f:
            f.write(config)
        self.proc = sandbox.popen([ZMSIM, f"--socket={self.socket}", f"--config={path}"])
        line = self.proc.stdout.readline()
        assert line.startswith("zmsim ready"), line + self.proc.stderr.read()

    def run(self, *words, timeout=120):
        return self.sandbox.run([self.zmcli, *words], env=self.env, timeout=timeout)

    def ctl(self, *words):
        r = self.sandbox.run([ZMSIM, "ctl", f"--socket={self.socket}", *words], env=self.env, timeout=30)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout.splitlines()

    def autoset(self, *words):
        return self.run("channel", "autoset", "--channel=10356/0", *words)


@pytest.fixture
def bench(sandbox, zmcli):
    return Bench(sandbox, zmcli)


REQUIRED = "--channel is required (use SN/port from 'zmcli channel enumerate')"
TIMEOUT = "--timeout must be an integer from 1 to 60000 milliseconds"
PROBE_ID = "--probe-id must be a valid 11-bit or 29-bit CAN ID"
PROBE_DATA = "--probe-data must contain 1 to 64 hexadecimal bytes"
ACTIVE_ONLY = "--probe-timeout, --probe-id, and --probe-data require --mode=active"

OPTION_ERRORS = [
    ([], REQUIRED),
    (["--mode=active"], REQUIRED),
    (["--channel=10356/0/7"], "Invalid channel specification: 10356/0/7"),
    (["--channel=10356/0", "--timeout=0"], TIMEOUT),
    (["--channel=10356/0", "--timeout=60001"], TIMEOUT),
    (["--channel=10356/0", "--timeout=100ms"], TIMEOUT),
    (["--channel=10356/0", "--timeout=+5"], TIMEOUT),
    (["--channel=10356/0", "--mode=loud"], "--mode must be passive, listen, or active"),
    (["--channel=10356/0", "--confirmations=2"], "--confirmations must be an integer from 3 to 255"),
    (["--channel=10356/0", "--confirmations=256"], "--confirmations must be an integer from 3 to 255"),
    (["--channel=10356/0", "--mode=active", "--observation=100"], "--observation is only valid in passive mode"),
    (["--channel=10356/0", "--observation=0"], "--observation must be an integer from 1 to 65535 milliseconds"),
    (["--channel=10356/0", "--observation=65536"], "--observation must be an integer from 1 to 65535 milliseconds"),
    (["--channel=10356/1", "--mode=passive", "--probe-id=0x100"], ACTIVE_ONLY),
    (["--channel=10356/0", "--mode=listen", "--probe-data=01"], ACTIVE_ONLY),
    (["--channel=10356/0", "--probe-timeout=5"], ACTIVE_ONLY),
    (["--channel=10356/0", "--mode=active", "--probe-timeout=0"],
     "--probe-timeout must be an integer from 1 to 65535 milliseconds"),
    (["--channel=10356/0", "--mode=active", "--probe-id=0x20000000"], PROBE_ID),
    (["--channel=10356/0", "--mode=active", "--probe-id=-1"], PROBE_ID),
    (["--channel=10356/0", "--mode=active", "--probe-id=12g"], PROBE_ID),
    (["--channel=10356/0", "--mode=active", "--probe-id=0x"], PROBE_ID),
    (["--channel=10356/0", "--mode=active", "--probe-data=zz"], PROBE_DATA),
    (["--channel=10356/0", "--mode=active", "--probe-data="], PROBE_DATA),
    # more than 64 bytes is refused, never cut to 64
    (["--channel=10356/0", "--mode=active", "--probe-data=" + " ".join(["5A"] * 65)], PROBE_DATA),
    (["--channel=10356/0", "--mode=active", "--probe-data=" + "AB" * 65], PROBE_DATA),
]


def test_option_errors_fail_before_touching_hardware(bench):
    bench.ctl("log-clear", "fd")
    for words, message in OPTION_ERRORS:
        r = bench.run("channel", "autoset", *words)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"ERROR: {message}\n"), words
    r = bench.run("channel", "autoset", "--channel=10356/0", "--timeout=0", "--format=json")
    assert r.returncode == 1
    assert json.loads(r.stdout)["message"] == TIMEOUT
    # Not even enumerated.
    assert bench.ctl("log", "fd", "ctrl") == []


# A bus analyzer with a LIN port beside the CAN ones, and the library's
# virtual channels (after the USB ones in the enumeration).
LIN_CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: mix4, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: X, cap: 6}, {bus: C, cap: 6}, {bus: D, cap: 2}, {bus: L, cap: 1}]}
    """)

NOT_CAN = [
    # selector as written, what it is
    ("10357/3", "10357/3 is a LIN channel"),
    ("5A4D00000002/3", "5A4D00000002/3 is a LIN channel"),
    ("3", "3 is a LIN channel"),   # legacy enumeration index
    ("Virtual Channel 1", "Virtual Channel 1 is a virtual channel"),
    ("5", "5 is a virtual channel"),
]


@pytest.mark.parametrize("mode", ["passive", "active"])
def test_lin_and_virtual_channels_are_refused_at_once(sandbox, zmcli, mode):
    """Autoset looks for CAN bit timing: a LIN port or a virtual channel is
    refused before anything is opened, named as the user wrote it."""
    b = Bench(sandbox, zmcli, LIN_CONFIG)
    listed = b.run("channel", "enumerate", "--format=csv").stdout.splitlines()
    assert listed[4].startswith("3,") and "<LIN>" in listed[4] and listed[5].startswith("0,Virtual Channel 1,"), listed
    b.ctl("log-clear", "mix4")
    for selector, what in NOT_CAN:
        t0 = time.monotonic()
        r = b.run("channel", "autoset", f"--channel={selector}", f"--mode={mode}", "--timeout=60000")
        elapsed = time.monotonic() - t0
        reason = "detects CAN bit timing" if "LIN" in what else "needs a physical CAN bus"
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"ERROR: channel autoset {reason}; {what}\n"), selector
        # generous: a probe run over the candidate list takes seconds
        assert elapsed < 10, (selector, elapsed)
    # Nothing was opened: no mode, bit-rate or termination request reached the device.
    assert [c for c in b.ctl("log", "mix4", "ctrl") if any(f'"request":{q},' in c for q in (192, 194, 195))] == []


def test_daemon_refusal_comes_before_enumerating(bench):
    assert bench.run("daemon", "start").returncode == 0
    try:
        for selector in ("10356/0", "99999/0"):
            r = bench.run("channel", "autoset", f"--channel={selector}")
            assert (r.returncode, r.stderr) == (
                1, "ERROR: channel autoset requires exclusive hardware access; stop the daemon first\n"), r.stderr
    finally:
        bench.run("daemon", "stop")


def test_passive_progress_and_results_in_every_format(bench):
    bench.ctl("traffic", "add", "X", "250", "400", "classic")
    r = bench.autoset("--observation=80", "--format=jsonl")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = [json.loads(x) for x in r.stdout.splitlines()]
    probes, result = lines[:-1], lines[-1]
    assert [(p["nbitrate_kbps"], p["dbitrate_kbps"]) for p in probes] == [
        (500, 2000), (500, 1000), (500, 4000), (500, 5000), (500, 8000), (250, 1000), (250, 500), (250, 2000)]
    assert all(p["event"] == "autoset_probe" and p["mode"] == "passive" and p["evidence_type"] == "rx_message"
               and p["terminal_resistor"] == "120" for p in probes)
    assert [p["confirmations"] >= 3 for p in probes] == [False] * 5 + [True] * 3
    assert result == {"event": "autoset_result", "status": "ok", "channel": "10356/0", "sn": "10356", "port": 0,
                      "nbitrate_kbps": 250, "dbitrate_kbps": 2000, "nsamplepos": 80, "dsamplepos": 80,
                      "terminal_resistor": "120", "mode": "passive", "evidence_type": "rx_message",
                      "candidates_tested": 8, "max_confirmations": result["max_confirmations"],
                      "max_observed_messages": result["max_confirmations"]}
    assert result["max_confirmations"] == max(p["confirmations"] for p in probes)

    r = bench.autoset("--observation=80", "--format=csv")
    rows = list(csv.reader(io.StringIO(r.stdout)))
    assert rows[0] == ["channel", "sn", "port", "nbitrate_kbps", "dbitrate_kbps", "nsamplepos", "dsamplepos",
                       "terminal_resistor", "mode", "evidence_type", "candidates_tested", "max_confirmations"]
    assert rows[1][:11] == ["10356/0", "10356", "0", "250", "2000", "80", "80", "120", "passive", "rx_message", "8"]

    r = bench.autoset("--observation=80", "--verbose")
    out = r.stdout.splitlines()
    assert out[0] == "Detected CAN bus on 10356/0 using passive AutoSet: nominal=250 kbit/s, data=2000 kbit/s, resistor=120 ohm"
    assert out[1].startswith("Tested 8 candidate(s); maximum evidence was ") and out[1].endswith(" RX confirmation(s).")
    assert r.stderr.splitlines()[0] == "Probe 500/2000 kbit/s, resistor 120 ohm: 0 RX confirmation(s)"
    assert len(r.stderr.splitlines()) == 8


def test_serial_is_escaped_in_json_and_csv(bench):
    bench.ctl("traffic", "add", "X", "500/2000", "400", "brs")
    r = bench.run("channel", "autoset", "--channel=5A4D0000000B/0", "--observation=80", "--format=json")
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert (doc["channel"], doc["sn"], doc["candidates_tested"]) == ('7,"Q/0', '7,"Q', 1)
    r = bench.run("channel", "autoset", "--channel=5A4D0000000B/0", "--observation=80", "--format=csv")
    rows = list(csv.reader(io.StringIO(r.stdout)))
    assert rows[1][:5] == ['7,"Q/0', '7,"Q', "0", "500", "2000"]
    # An empty bus fails in JSON with the same escaping.
    bench.ctl("traffic", "remove", "all")
    r = bench.run("channel", "autoset", "--channel=5A4D0000000B/0", "--timeout=1", "--format=json")
    assert r.returncode == 1 and json.loads(r.stdout)["channel"] == '7,"Q/0'


def test_failures_and_the_soft_deadline(bench):
    # Empty bus, deadline already gone: the first candidate without evidence aborts.
    r = bench.autoset("--timeout=1", "--format=json")
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"event": "autoset_result", "status": "error", "channel": "10356/0",
                                    "error": "Not initialized", "reason": "timeout", "mode": "passive",
                                    "evidence_type": "rx_message", "candidates_tested": 1, "max_confirmations": 0}
    r = bench.autoset("--timeout=1")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "ERROR: Autoset failed on 10356/0: Not initialized (timeout)\n"

    # FD frames without BRS reach every 500 kbit/s candidate with evidence:
    # past the deadline each goes on, and verification finishes the search.
    bench.ctl("traffic", "add", "X", "500/2000", "400", "fd")
    r = bench.autoset("--timeout=1", "--observation=80", "--format=json")
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert (doc["nbitrate_kbps"], doc["dbitrate_kbps"], doc["candidates_tested"]) == (500, 2000, 5)

    # A lone active node: every rate tried, nothing acknowledged.
    bench.ctl("traffic", "remove", "all")
    r = bench.autoset("--mode=active", "--probe-timeout=20", "--format=jsonl")
    assert r.returncode == 1
    lines = [json.loads(x) for x in r.stdout.splitlines()]
    assert {p["nbitrate_kbps"] for p in lines[:-1]} == {500, 250, 125, 100, 1000, 200, 50, 25, 20, 13, 10, 5, 2, 1}
    assert lines[-1]["reason"] == "no_acknowledged_candidate" and lines[-1]["candidates_tested"] == 19
    assert r.stderr == "NOTE: active AutoSet transmits CAN probe frames and may affect a live network.\n"
    r = bench.autoset("--mode=active", "--probe-timeout=20")
    assert r.stderr.endswith("ERROR: Autoset failed on 10356/0: Not initialized "
                             "(no probe received enough acknowledgements)\n")
    r = bench.autoset("--observation=20", "--timeout=60000")
    assert r.stderr == "ERROR: Autoset failed on 10356/0: Not initialized (no valid active CAN traffic detected)\n"


def test_channel_held_by_another_process_is_in_use(bench):
    bench.ctl("traffic", "add", "X", "500/2000", "400", "brs")
    holder = bench.sandbox.popen([bench.zmcli, "message", "recv", "--channel=10356/1", "--duration=30"],
                                 env=bench.env)
    try:
        deadline = time.monotonic() + 20
        while json.loads(bench.ctl("status", "fd", "1")[0])["mode"] == 4:
            assert time.monotonic() < deadline, "the holder never opened its channel"
            time.sleep(0.05)
        r = bench.autoset("--observation=80", "--format=json")
        assert r.returncode == 1
        doc = json.loads(r.stdout)
        assert (doc["error"], doc["reason"], doc["candidates_tested"]) == ("Hardware in use", "channel_in_use", 0)
        r = bench.autoset("--mode=active")
        assert "Hardware in use (channel in use" in r.stderr and "no probe" not in r.stderr
    finally:
        holder.kill()
        holder.wait()


def out_records(bench):
    """(identifier word, ctrl word, payload bytes) of every frame 10356 wrote."""
    frames = []
    for line in bench.ctl("log", "fd", "out"):
        rec = bytes.fromhex(json.loads(line)["data"]["record"])
        ident, ctrl = int.from_bytes(rec[8:12], "little"), int.from_bytes(rec[12:16], "little")
        frames.append((ident, ctrl, rec[16:]))
    return frames


def test_probe_id_and_data_forms_on_the_bus(bench):
    # A classic-only node at 500: the FD probes are destroyed, the classic one acknowledged.
    bench.ctl("traffic", "add", "X", "500", "50", "classic")
    cases = [
        # words, identifier word, extended, classic DLC, FD DLC, decimal note
        (["--probe-id=100", "--probe-data=01:02:03"], 0x64, False, 3, 3, True),
        (["--probe-id=7ff", "--probe-data=01 02,03-04"], 0x7FF, False, 4, 4, False),
        (["--probe-id=2048", "--probe-data=" + " ".join(["aa"] * 13)], 2048, True, 8, 10, False),
        (["--probe-id=0x6A5"], 0x6A5, False, 8, 8, False),
    ]
    for words, ident, ext, classic_dlc, fd_dlc, note in cases:
        bench.ctl("log-clear", "fd")
        r = bench.autoset("--mode=active", "--probe-timeout=20", "--format=json", *words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        assert json.loads(r.stdout)["nbitrate_kbps"] == 500
        assert ("read as decimal" in r.stderr) == note, r.stderr
        frames = out_records(bench)
        assert frames, words
        for ident_word, ctrl, payload in frames:
            # Extended identifiers keep bits 18-28 in 0-10 and bits 0-17 in 11-28.
            assert ident_word == ((ident & 0x3FFFF) << 11 | ident >> 18 if ext else ident), (words, hex(ident_word))
            assert bool(ctrl & 0x10) == ext and not ctrl & 0x20, (words, hex(ctrl))   # IDE as asked, RTR clear
            fd = bool(ctrl & 0x80)
            assert bool(ctrl & 0x40) == fd, (words, hex(ctrl))                        # FD probes switch rate
            assert ctrl & 0xF == (fd_dlc if fd else classic_dlc), (words, hex(ctrl))
        dlcs = {ctrl & 0xF for _, ctrl, _ in frames}
        assert dlcs == {classic_dlc, fd_dlc}, (words, dlcs)
        if words[-1] == "--probe-data=01:02:03":
            assert all(p[:3] == b"\x01\x02\x03" for _, _, p in frames)
