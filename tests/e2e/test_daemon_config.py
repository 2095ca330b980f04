"""The daemon's channel and bus configuration commands against the simulator:
each command's effect in the device's request log, the slot mirror that
`daemon restart` applies, steps kept when a later one fails, resets with and
without reported capacities, the bus state labels of set error counters, the
power cycle off the command lock, and bus-off recovery (automatic, switched
off, and the host's loopback burst on an old one-channel device)."""
from __future__ import annotations

import json
import textwrap
import time

import pytest

from simbench import SimBench

# a: CAN FD, firmware 2.6 (recovers with its own request), nothing reported;
# b: two CAN ports and the LIN master port 2 on bus L; c: a LIN node on L
# that listens; d: reports its filter, task and route capacities; e: a
# one-channel device of the 256-byte window with firmware below 2.6 (the host
# recovers it); f: a serial that JSON must escape.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 6}, {bus: L, cap: 1}, {bus: M, cap: 1}]}
      - {name: c, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0,
         ports: [{bus: L, cap: 1}, {bus: N, cap: 1}]}
      - {name: d, pid: 0x5021, serial: "10359", uid: 5A4D00000004, firmware: 2.6.0.0, ports: [{bus: C}, {bus: D}],
         properties: {65: 8, 66: 16, 70: 12}}
      - {name: e, pid: 0x0011, serial: "10360", uid: 5A4D00000005, firmware: 2.5.0.0, ports: [{bus: E, cap: 2}]}
      - {name: f, pid: 0x5021, serial: "Q\\"B\\\\S", uid: 5A4D00000006, firmware: 2.6.0.0, ports: [{bus: F}, {bus: G}]}
    """)

# One raw IPC request (the actions the front end never forwards).
IPC = textwrap.dedent("""\
    import socket, sys
    s = socket.create_connection(("127.0.0.1", 4502), timeout=30)
    s.sendall(sys.argv[1].encode() + b"\\n")
    out = b""
    while not out.endswith(b"\\n"):
        b = s.recv(65536)
        if not b:
            break
        out += b
    sys.stdout.write(out.decode())
    """)


class Bench(SimBench):
    def ok(self, *words):
        r = self.run(*words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def fails(self, *words):
        r = self.run(*words)
        assert r.returncode == 1, (words, r.stdout, r.stderr)
        return r.stdout + r.stderr

    def ipc(self, text):
        r = self.sandbox.run(["/usr/bin/python3", "-c", IPC, text])
        assert r.returncode == 0, r.stderr
        return r.stdout

    def sim_status(self, dev, port):
        return json.loads(self.ctl("status", dev, port))

    def requests(self, dev, port=None):
        """(request, value, index) of the control requests the host sent, in order."""
        return [(d["request"], d["value"], d["index"]) for d in self.ctrl_requests(dev)
                if port is None or d["index"] == port]

    def lin_frames(self, device="c"):
        return [bytes.fromhex(e["data"]["record"])[8] for e in self.log(device, "in")]


@pytest.fixture
def bench(sandbox, zmcli):
    b = Bench(sandbox, zmcli, CONFIG)
    yield b
    b.run("daemon", "stop")


def setters(requests):
    """The configuration requests among requests (no reads, no statistics),
    each once in the order of its first appearance (a bit-rate write makes
    the library write the mode again)."""
    out = []
    for r in requests:
        if r[0] in (0xC0, 0xC2, 0xC3, 0xC6, 0xCD, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xFA, 0xF5) and r not in out:
            out.append(r)
    return out


def test_can_config_get_and_set(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10356/0")              # slot 0
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")  # slot 1, LIN
    c = "--channel=10356/0"
    assert bench.ok("can", "config", "get", c) == \
        "OK: CAN config channel=0 mode=normal nbitrate=500 kbps dbitrate=2000 kbps termination=120\n"
    bench.ctl("log-clear", "a")
    # A nominal rate alone keeps the data rate.
    assert json.loads(bench.ok("can", "config", "set", c, "--mode=listen-only", "--nbitrate=250k",
                               "--termination=off", "--format=json")) == {
        "status": "ok", "bus": "can", "channel": 0, "mode": "listen-only", "nbitrate_kbps": 250,
        "dbitrate_kbps": 2000, "termination": "off"}
    assert setters(bench.requests("a")) == [(0xC0, 3, 0), (0xC2, 0, 0), (0xC3, 0xFFFF, 0)]
    st = bench.sim_status("a", 0)
    assert (st["mode"], st["nbitrate"], st["dbitrate"], st["termination"]) == (3, 250, 2000, 0xFFFF)
    assert bench.ok("can", "config", "get", c, "--format=json") == \
        '{"status":"ok","bus":"can","channel":0,"mode":"listen-only","nbitrate_kbps":250,"dbitrate_kbps":2000,' \
        '"termination":"off"}\n'
    assert bench.ok("can", "config", "set", c, "--dbitrate=4M", "--termination=120", "--mode=loopback") == \
        "OK: CAN config channel=0 mode=internal-loopback nbitrate=250 kbps dbitrate=4000 kbps termination=120\n"

    bench.ctl("log-clear", "a")
    for words, message in [
        ([], "ERROR: can config set requires at least one configuration option"),
        (["--mode=sleep"], "ERROR: invalid CAN mode; use normal, listen-only, loopback, internal-loopback, or "
                           "external-loopback"),
        (["--nbitrate="], "ERROR: invalid CAN bitrate"),
        (["--dbitrate=fast"], "ERROR: invalid CAN bitrate"),
        # Refused before any step: the mode given with it stays as it was.
        (["--mode=normal", "--termination=60"], "ERROR: CAN --termination must be 120 or off"),
        (["--mode=normal", "--termination=auto"], "ERROR: CAN --termination must be 120 or off"),
        (["--mode=normal", "--termination=abc"], "ERROR: CAN --termination must be 120, off or disable (got 'abc')"),
        (["--mode=normal", "--termination=1200"],
         "ERROR: CAN --termination must be 120, off or disable (got '1200')"),
    ]:
        assert bench.fails("can", "config", "set", c, *words) == message + "\n", words
    assert setters(bench.requests("a")) == []
    for words, message in [
        (["can", "config", "frob", c], "ERROR: can config requires get or set"),
        (["can", "config", "get"], "ERROR: --channel is required"),
        (["can", "config", "get", "--channel=10356/1"], "ERROR: channel 10356/1 is not open in the daemon; open it there with 'zmcli channel open --channel=10356/1' (or stop the daemon to run standalone)"),
        (["can", "config", "get", "--channel=10357/2"], "ERROR: channel 10357/2 is not a CAN channel"),
        (["lin", "config", "get", c], "ERROR: channel 10356/0 is not a LIN channel"),
    ]:
        assert bench.fails(*words) == message + "\n", words


def test_lin_config_and_power(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")  # slot 0
    m = "--channel=10357/2"
    assert bench.ok("lin", "config", "get", m) == \
        "OK: LIN config channel=0 mode=master bitrate=19200 bps pullup=1k power=on version=2.2 checksum=enhanced\n"
    bench.ctl("log-clear", "b")
    assert json.loads(bench.ok("lin", "config", "set", m, "--bitrate=9600", "--pullup=off", "--power=off",
                               "--lin-version=2.0", "--checksum=classic", "--format=json")) == {
        "status": "ok", "bus": "lin", "channel": 0, "mode": "master", "bitrate_bps": 9600, "pullup": "off",
        "power": "off", "lin_version": "2.0", "checksum": "classic"}
    assert setters(bench.requests("b")) == [(0xC2, 0, 2), (0xC0, 8, 2), (0xC3, 0xFFFF, 2), (0xCD, 0, 2),
                                            (0xC6, 0, 2)]
    proto = [d["data"] for d in bench.ctrl_requests("b", 0xC6, "out")]
    assert proto == ["2001" + "00" * 14]
    st = bench.sim_status("b", 2)
    assert (st["nbitrate"], st["termination"], st["lin_voltage"]) == (9600, 0xFFFF, 0)

    bench.ctl("log-clear", "b")
    for words, reply in [(["status"], "OK: channel 0 power off\n"), (["on"], "OK: channel 0 power on\n"),
                         (["status", "--format=json"], '{"status":"ok","channel":0,"power":"on"}\n'),
                         (["off", "--format=json"], '{"status":"ok","channel":0,"power":"off"}\n')]:
        assert bench.ok("channel", "power", words[0], m, *words[1:]) == reply
    assert setters(bench.requests("b")) == [(0xCD, 1, 2), (0xCD, 0, 2)]
    assert bench.ok("lin", "config", "get", m).endswith("power=off version=2.0 checksum=classic\n")

    bench.ctl("log-clear", "b")
    for words, message in [
        (["lin", "config", "set", m], "ERROR: lin config set requires at least one configuration option"),
        (["lin", "config", "set", m, "--mode=boss"], "ERROR: invalid LIN mode"),
        (["lin", "config", "set", m, "--bitrate=300"], "ERROR: invalid LIN bitrate; expected auto or 1000..20000 bps"),
        (["lin", "config", "set", m, "--bitrate=auto"], "ERROR: auto bitrate is only supported in LIN slave mode"),
        (["lin", "config", "set", m, "--bitrate=auto", "--mode=slave"],
         "ERROR: connected VEV LIN firmware does not yet support safe auto bitrate; use an explicit bitrate"),
        (["lin", "config", "set", m, "--pullup=auto"], "ERROR: lin config set --pullup must be 1k or off"),
        (["lin", "config", "set", m, "--pullup=2k"], "ERROR: LIN --pullup must be 1k or off"),
        (["lin", "config", "set", m, "--power=auto"], "ERROR: lin config set --power must be on or off"),
        (["lin", "config", "set", m, "--lin-version=3.0"], "ERROR: invalid LIN protocol version"),
        (["lin", "config", "set", m, "--checksum=crc"], "ERROR: invalid LIN checksum model"),
        (["lin", "config", "sit", m], "ERROR: lin config requires get or set"),
        (["channel", "power", "toggle", m], "ERROR: channel power requires status, on, off, or cycle"),
        (["channel", "power", "cycle", m, "--off-duration=0"], "ERROR: --off-duration must be 1..60000 ms"),
        (["channel", "power", "cycle", m, "--off-duration=60001"], "ERROR: --off-duration must be 1..60000 ms"),
    ]:
        assert bench.fails(*words) == message + "\n", words
    assert setters(bench.requests("b")) == []


def test_lin_mode_change_clears_tasks_and_the_schedule_first(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")      # slot 0
    bench.ok("channel", "open", "--channel=10358/0", "--mode=listen-only")  # slot 1, the listener
    m = "--channel=10357/2"
    bench.ok("lin", "schedule", "add", m, "--id=0x10", "--type=master-write", "--delay=10", "--data=01 02")
    bench.ok("lin", "schedule", "activate", m)
    bench.ctl("log-clear", "c")
    time.sleep(0.3)
    assert set(bench.lin_frames()) == {0x10}
    bench.ctl("log-clear", "b")
    assert bench.ok("lin", "config", "set", m, "--mode=slave") == \
        "OK: LIN config channel=0 mode=slave bitrate=19200 bps pullup=1k power=on version=2.2 checksum=enhanced\n"
    # The task table is emptied before the role changes.
    order = [(r, v) for r, v, _ in setters(bench.requests("b", 2))]
    assert order[-1] == (0xC0, 1) and order[:-1] and all(r == 0xC9 for r, _ in order[:-1]), order
    assert all(set(bytes.fromhex(d["data"])) <= {0} for d in bench.ctrl_requests("b", 0xC9, "out"))
    time.sleep(0.1)
    bench.ctl("log-clear", "c")
    time.sleep(0.3)
    assert bench.lin_frames() == []
    assert bench.sim_status("b", 2)["mode"] == 1
    # The same mode again changes nothing.
    bench.ctl("log-clear", "b")
    bench.ok("lin", "config", "set", m, "--mode=slave")
    assert setters(bench.requests("b")) == []
    # Back as master the schedule is still there, but no longer running.
    bench.ok("lin", "config", "set", m, "--mode=master")
    doc = json.loads(bench.ok("lin", "schedule", "list", m, "--format=json"))["schedules"][0]
    assert (doc["active"], doc["entries"]) == (False, 1), doc
    time.sleep(0.1)
    bench.ctl("log-clear", "c")
    time.sleep(0.3)
    assert bench.lin_frames() == []


def test_restart_applies_the_changed_settings(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10356/0")                    # slot 0
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")   # slot 1
    bench.ok("can", "config", "set", "--channel=10356/0", "--mode=listen-only", "--nbitrate=250",
             "--dbitrate=1000", "--termination=off")
    bench.ok("lin", "config", "set", "--channel=10357/2", "--bitrate=10400", "--pullup=off",
             "--lin-version=2.1", "--checksum=classic")
    bench.ok("channel", "power", "off", "--channel=10357/2")
    bench.ctl("log-clear", "a")
    bench.ctl("log-clear", "b")
    bench.ok("daemon", "restart")
    a = bench.sim_status("a", 0)
    assert (a["mode"], a["nbitrate"], a["dbitrate"], a["termination"]) == (3, 250, 1000, 0xFFFF)
    b = bench.sim_status("b", 2)
    assert (b["mode"], b["nbitrate"], b["termination"], b["lin_voltage"]) == (8, 10400, 0xFFFF, 0)
    # The reopen wrote them (not left over from before).
    assert (0xC0, 3, 0) in bench.requests("a") and (0xC6, 0, 2) in bench.requests("b")
    assert [d["data"][:4] for d in bench.ctrl_requests("b", 0xC6, "out")][-1] == "2101"
    assert bench.ok("lin", "config", "get", "--channel=10357/2") == \
        "OK: LIN config channel=1 mode=master bitrate=10400 bps pullup=off power=off version=2.1 checksum=classic\n"


@pytest.mark.parametrize("bus, stalled, words, error, kept, not_applied", [
    # mode applied, bit rate refused: termination never tried
    ("can", 0xC2, ["--mode=listen-only", "--nbitrate=250", "--termination=off"], "ERROR: set CAN bitrate failed: ",
     {"mode": 3}, {"nbitrate": 500, "termination": 120}),
    ("can", 0xC3, ["--mode=listen-only", "--nbitrate=250", "--termination=off"],
     "ERROR: set CAN termination failed: ", {"mode": 3, "nbitrate": 250}, {"termination": 120}),
    # LIN: bit rate applied, power refused: the protocol never written
    ("lin", 0xCD, ["--bitrate=9600", "--power=off", "--lin-version=2.0"], "ERROR: set LIN power failed: ",
     {"nbitrate": 9600}, {"lin_voltage": 1}),
    ("lin", 0xC6, ["--bitrate=9600", "--lin-version=2.0", "--mode=slave"], "ERROR: set LIN protocol failed: ",
     {"nbitrate": 9600}, {"mode": 8}),
])
def test_a_failing_step_keeps_the_earlier_ones(bench, bus, stalled, words, error, kept, not_applied):
    bench.ok("daemon", "start")
    dev, port, sel = ("a", 0, "10356/0") if bus == "can" else ("b", 2, "10357/2")
    bench.ok("channel", "open", f"--channel={sel}", *(["--mode=master"] if bus == "lin" else []))
    bench.ctl("stall", dev, hex(stalled), "on")
    out = bench.fails(bus, "config", "set", f"--channel={sel}", *words)
    bench.ctl("stall", dev, hex(stalled), "off")
    assert out.startswith(error) and out.count("\n") == 1, out
    st = bench.sim_status(dev, port)
    assert {k: st[k] for k in kept} == kept and {k: st[k] for k in not_applied} == not_applied
    # The slot holds what the device holds.
    got = bench.ok(bus, "config", "get", f"--channel={sel}", "--format=json")
    doc = json.loads(got)
    if bus == "can":
        assert doc["mode"] == "listen-only" and doc["termination"] == "120", got
        assert doc["nbitrate_kbps"] == kept.get("nbitrate", 500), got
    else:
        assert doc["bitrate_bps"] == 9600 and doc["mode"] == "master" and doc["power"] == "on", got
        assert doc["lin_version"] == "2.2", got


def test_reset_defaults_with_reported_and_unreported_capacities(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10356/0")                   # slot 0: nothing reported
    bench.ok("channel", "open", "--channel=10359/0")                   # slot 1: 8 filters, 16 tasks, 12 routes
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")  # slot 2: LIN
    bench.ok("channel", "open", "--channel=10359/1")                   # slot 3: the route's target
    bench.ok("can", "config", "set", "--channel=10356/0", "--mode=listen-only")
    bench.ok("txtask", "add", "--channel=10359/0", "--id=0x10", "--cycle=10")
    bench.ok("route", "add", "--src=10359/0", "--dst=10359/1", "--message=0x55")
    for dev in "abd":
        bench.ctl("log-clear", dev)
    assert bench.fails("channel", "reset-defaults", "--channel=10356/1,nope") == \
        "ERROR: no matching open channels\n"
    out = bench.ok("channel", "reset-defaults", "--channel=10356/0, 10359/0,10357/2,nope")
    assert out == (
        "ch0: rxfilters:ok(cap=0) txtasks:ok(cap=0) routes:ok(cap=0) logging:off replay:off mode:normal "
        "offlinecfg:cleared\n"
        "ch1: rxfilters:ok(cap=8) txtasks:ok(cap=16) routes:ok(cap=12) logging:off replay:off mode:normal "
        "offlinecfg:cleared\n"
        "ch2: rxfilters:ok(cap=0) txtasks:ok(cap=0) routes:ok(cap=0) logging:off replay:off mode:lin-unchanged "
        "offlinecfg:cleared\n"
        "OK: 3 channel(s) reset to defaults\n")

    def table(dev, code, size):
        records = [bytes.fromhex(d["data"]) for d in bench.ctrl_requests(dev, code, "out")]
        return len(records), {r for r in records if len(r) == size}

    # Unreported: 2 accepting filters, 1 task (firmware 2.x), 4 routes; reported: as many as the device holds.
    accept = bytes([1]) + bytes(31)
    assert table("a", 0xC8, 32) == (2, {accept}) and table("a", 0xC9, 128) == (1, {bytes(128)})
    assert table("a", 0xCA, 16) == (4, {bytes(16)})
    assert table("d", 0xC8, 32) == (8, {accept}) and table("d", 0xC9, 128) == (16, {bytes(128)})
    assert table("d", 0xCA, 16) == (12, {bytes(16)})
    assert table("b", 0xC9, 128) == (64, {bytes(128)})  # firmware 3: 64 tasks
    for dev, port in (("a", 0), ("d", 0), ("b", 2)):
        req = bench.requests(dev)  # logging and replay records go to index 0
        assert (0xFA, 0xFFFF, port) in req and (0xCB, 0, 0) in req and (0xCC, 0, 0) in req, (dev, req)
    assert bench.sim_status("a", 0)["mode"] == 0 and bench.sim_status("b", 2)["mode"] == 8
    # The host copies are gone: nothing listed, nothing loaded by a restart.
    assert json.loads(bench.ok("txtask", "list", "--channel=10359/0", "--format=json"))["count"] == 0
    assert "0 route" in bench.ok("route", "list", "--channel=10359/0") or \
        json.loads(bench.ok("route", "list", "--channel=10359/0", "--format=json")).get("count") == 0
    bench.ctl("log-clear", "d")
    bench.ok("daemon", "restart")
    assert bench.ctrl_requests("d", 0xC9, "out") == [] and bench.ctrl_requests("d", 0xCA, "out") == []
    assert bench.ok("can", "config", "get", "--channel=10356/0").split()[4] == "mode=normal"
    # Without --channel: every open slot.
    assert bench.ok("channel", "reset-defaults").endswith("OK: 4 channel(s) reset to defaults\n")
    for sel in ("10356/0", "10359/0", "10357/2", "10359/1"):
        bench.ok("channel", "close", f"--channel={sel}")
    assert bench.fails("channel", "reset-defaults") == "ERROR: no channels open\n"


@pytest.mark.parametrize("tec, rec, flags, label", [
    (0, 0, (0, 0, 0, 0, 0), ""),
    (5, 0, (0, 0, 0, 0, 0), " [BUS-LIGHT]"),
    (0, 3, (0, 0, 0, 0, 0), " [BUS-LIGHT]"),
    (100, 0, (0, 0, 0, 1, 0), " [BUS-HEAVY]"),
    (0, 97, (0, 0, 0, 0, 1), " [BUS-HEAVY]"),
    (130, 0, (0, 1, 0, 1, 0), " [status=0x40008]"),
    (0, 128, (0, 0, 1, 0, 1), " [status=0x40008]"),
    (256, 20, (1, 1, 0, 1, 0), " [status=0x40018]"),
])
def test_status_labels_from_set_counters(bench, tec, rec, flags, label):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10356/1")  # slot 0, port 1
    bench.ok("channel", "auto-recover", "off")       # the tick must leave a bus-off alone
    bench.ctl("counters", "a", 1, tec, rec)
    busoff, txbp, rxbp, txwarn, rxwarn = flags
    shown_tec = min(tec, 255)
    # The number 1 is no open slot: the slot on port 1 answers for it.
    assert bench.ok("channel", "status", "--channel=1") == (
        f"Channel 1: TEC={shown_tec} REC={rec} busoff={busoff} txpassive={txbp} rxpassive={rxbp} txwarn={txwarn} "
        f"rxwarn={rxwarn}{label}\n")
    doc = json.loads(bench.ok("channel", "status", "--channel=10356/1", "--format=json"))
    code = int(doc.pop("buscode"), 16)
    assert doc == {"status": "ok", "channel": 0, "busoff": busoff, "txbp": txbp, "rxbp": rxbp, "txwarn": txwarn,
                   "rxwarn": rxwarn, "tec": shown_tec, "rec": rec}
    assert (label == "") == (code == 0) and (not label.startswith(" [status=") or label == f" [status=0x{code:X}]")


def test_channel_info_status_recover_and_raw_actions(bench):
    bench.ok("daemon", "start")
    assert bench.ok("channel", "info") == "OK: no channels open\n"  # the daemon answers, not standalone
    assert json.loads(bench.ok("channel", "info", "--format=json")) == {"status": "ok", "channels": []}
    bench.ok("channel", "open", "--channel=10356/1", "--nbitrate=250", "--dbitrate=1000")  # slot 0
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")                      # slot 1
    name_a = json.loads(bench.run("channel", "enumerate", "--format=json").stdout)["devices"][1]["name"]
    assert bench.ok("channel", "info", "--channel=10356/1") == \
        f"Channel 0: {name_a} (CAN, port=1, sn=10356, fw=2.6.0.0, mode=0, bitrate=250/1000)\n"
    doc = json.loads(bench.ok("channel", "info", "--channel=10357/2", "--format=json"))
    assert {k: doc[k] for k in ("bus", "port", "sn", "firmware", "mode", "bitrate_bps", "pullup", "power",
                                "lin_version", "checksum_type")} == {
        "bus": "lin", "port": 2, "sn": "10357", "firmware": "3.1.0.0", "mode": "master", "bitrate_bps": 19200,
        "pullup": "1k", "power": "on", "lin_version": "2.2", "checksum_type": "enhanced"}
    # A closed slot number is an error; a selector that matches nothing lists every slot.
    assert bench.fails("channel", "info", "--channel=5") == "ERROR: channel 5 is not open in the daemon; open it there with 'zmcli channel open --channel=5' (or stop the daemon to run standalone)\n"
    listed = bench.ok("channel", "info", "--channel=99999/0")
    assert listed == bench.ok("channel", "info") and len(listed.splitlines()) == 2
    assert listed.splitlines()[1].endswith("(port=2, sn=10357, fw=3.1.0.0, bitrate=19200/0)")
    assert [c["bus"] for c in json.loads(bench.ok("channel", "info", "--format=json"))["channels"]] == ["can", "lin"]

    assert bench.fails("channel", "status", "--channel=10357/2") == \
        "ERROR: channel status reports CAN controller state; use channel info for LIN\n"
    assert bench.fails("channel", "status", "--channel=7") == "ERROR: channel 7 is not open in the daemon; open it there with 'zmcli channel open --channel=7' (or stop the daemon to run standalone)\n"

    bench.ctl("log-clear", "a")
    bench.ctl("busoff", "a", 1)
    bench.ok("channel", "auto-recover", "off")
    assert bench.ok("channel", "recover", "--channel=10356/1") == "OK: channel 0 recovery triggered\n"
    assert (0xF5, 0, 1) in bench.requests("a") and bench.sim_status("a", 1)["busoff"] is False
    for words, message in [
        (["channel", "recover", "--channel=10357/2"], "ERROR: channel recover is a CAN bus-off operation"),
        (["channel", "recover", "--channel=99999/0"], "ERROR: channel 99999/0 is not open in the daemon; open it there with 'zmcli channel open --channel=99999/0' (or stop the daemon to run standalone)"),
        (["channel", "recover", "--channel=9"], "ERROR: channel 9 is not open in the daemon; open it there with 'zmcli channel open --channel=9' (or stop the daemon to run standalone)"),
        (["channel", "recover"], "ERROR: --channel is required"),
    ]:
        assert bench.fails(*words) == message + "\n", words

    # Raw IPC only: the front end has no such commands.
    bench.ctl("log-clear", "a")
    assert bench.ipc("channel clear --channel=10356/1") == \
        "OK: channel 0 config cleared (filters/routes/txtasks reset)\n"
    assert setters(bench.requests("a")) == [(0xFA, 0xFFFF, 1)]
    assert bench.ipc("channel clear") == "ERROR: --channel is required\n"
    assert bench.ipc("channel config --channel=0") == \
        "ERROR: channel config was removed; use can config get/set or lin config get/set\n"


def test_channel_info_json_escapes_device_texts(bench):
    bench.ok("daemon", "start")
    devices = json.loads(bench.run("channel", "enumerate", "--format=json").stdout)["devices"]
    index = next(i for i, d in enumerate(devices) if d["sn"] == 'Q"B\\S')
    bench.ok("channel", "open", f"--channel={index}")
    for words in (["--channel=0"], []):
        out = bench.ok("channel", "info", *words, "--format=json")
        doc = json.loads(out)
        entry = doc if words else doc["channels"][0]
        assert entry["sn"] == 'Q"B\\S' and entry["name"] == devices[index]["name"], out


def test_power_cycle_runs_off_the_command_lock(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")
    bench.ctl("log-clear", "b")
    t0 = time.monotonic()
    cycle = bench.popen("channel", "power", "cycle", "--channel=10357/2", "--off-duration=10000", "--format=json")
    time.sleep(1.0)
    # Served while the output is off.
    took = []
    for _ in range(3):
        t = time.monotonic()
        assert "daemon running" in bench.ok("daemon", "status")
        took.append(time.monotonic() - t)
    assert bench.ok("lin", "config", "get", "--channel=10357/2").split()[8] == "power=off"
    assert max(took) < 1.0, took
    out, err = cycle.communicate(timeout=60)
    assert cycle.returncode == 0 and json.loads(out) == {"status": "ok", "channel": 0, "power": "on"}, (out, err)
    assert time.monotonic() - t0 >= 10.0
    # The off period in the device's own clock.
    cd = [(e["t"], e["data"]["value"]) for e in bench.log("b", "ctrl") if e["data"]["request"] == 0xCD]
    assert [v for _, v in cd] == [0, 1]
    assert 9_900_000 <= cd[1][0] - cd[0][0] < 12_000_000, cd

    # Default: 1000 ms.
    bench.ctl("log-clear", "b")
    assert bench.ok("channel", "power", "cycle", "--channel=10357/2") == "OK: channel 0 power on\n"
    cd = [e["t"] for e in bench.log("b", "ctrl") if e["data"]["request"] == 0xCD]
    assert len(cd) == 2 and 950_000 <= cd[1] - cd[0] < 3_000_000, cd


def test_power_cycle_of_a_closed_channel_says_so(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")
    cycle = bench.popen("channel", "power", "cycle", "--channel=10357/2", "--off-duration=1500")
    time.sleep(0.5)
    bench.ok("channel", "close", "--channel=10357/2")
    out, err = cycle.communicate(timeout=60)
    assert (cycle.returncode, out) == (1, "ERROR: channel 0 was closed during the power cycle\n"), (out, err)


def wait_busoff(bench, dev, port, want, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        bench.ok("daemon", "status")  # the tick runs after a command
        if bench.sim_status(dev, port)["busoff"] is want:
            return True
        time.sleep(0.2)
    return False


def test_auto_recover_off_and_on(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10356/0")
    assert bench.ok("channel", "auto-recover", "status") == "OK: auto-recover enabled\n"
    assert bench.ok("channel", "auto-recover", "off") == "OK: auto-recover disabled\n"
    assert bench.ok("channel", "auto-recover") == "OK: auto-recover disabled\n"
    bench.ctl("log-clear", "a")
    bench.ctl("busoff", "a", 0)
    assert not wait_busoff(bench, "a", 0, False, 2.5)
    assert bench.ok("channel", "status", "--channel=0").startswith("Channel 0: TEC=255 REC=0 busoff=1")
    assert (0xF5, 0, 0) not in bench.requests("a") and "BUSOFF" not in bench.daemon_log()
    assert bench.ok("channel", "auto-recover", "on") == "OK: auto-recover enabled\n"
    assert wait_busoff(bench, "a", 0, False, 5)
    assert (0xF5, 0, 0) in bench.requests("a")
    assert "Daemon: slot 0 BUSOFF recovery complete" in bench.daemon_log()


def test_host_recovery_on_an_old_one_channel_device(bench):
    # No transmit events come back while bus-off: the loopback burst has to
    # get its 128 frames through the 256-byte window without them.
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10360/0", "--nbitrate=250")
    bench.ok("channel", "auto-recover", "off")
    for _ in range(2):
        bench.ctl("busoff", "e", 0)
        bench.ctl("log-clear", "e")
        assert bench.ok("channel", "recover", "--channel=10360/0") == "OK: channel 0 recovery triggered\n"
        st = bench.sim_status("e", 0)
        assert (st["busoff"], st["mode"], st["nbitrate"]) == (False, 0, 250)
        assert len(bench.log("e", "out")) >= 128
        assert [e for e in bench.log("e", "event") if e["data"].get("busoff") is False]
