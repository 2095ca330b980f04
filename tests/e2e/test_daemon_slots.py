"""Channel slots and local control in a running daemon on simulated
channels: open, close, claim, release, claim expiry and restart; bus-off
recovery; a device that goes away (unplug, simulator restart) and comes back."""
from __future__ import annotations

import json
import os
import textwrap
import time

import pytest

from simbench import SimBench

CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
    """)


# An analyzer whose fourth port is LIN-only (bus L), beside CAN ports.
LIN_CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - name: mix4
        pid: 0x0042
        serial: "10357"
        uid: 5A4D00000002
        firmware: 3.1.0.0
        ports: [{bus: A, cap: 0x0006}, {bus: C, cap: 0x0006}, {bus: D, cap: 0x0002}, {bus: L, cap: 0x0001}]
    """)


class Bench(SimBench):
    def __init__(self, sandbox, zmcli, config=CONFIG):
        super().__init__(sandbox, zmcli, config)

    def ok(self, *words):
        r = self.run(*words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def status(self):
        return json.loads(self.ok("--format=json", "daemon", "status"))

    def send(self, bus, can_id, data):
        """A peer's frame on a simulated bus: "acked" or "unacknowledged"."""
        return self.ctl("send", bus, can_id, data).splitlines()[-1]

    def sim_status(self, port, device="a"):
        return json.loads(self.ctl("status", device, str(port)).splitlines()[-1])


@pytest.fixture
def bench(sandbox, zmcli):
    b = Bench(sandbox, zmcli)
    assert b.run("daemon", "start").returncode == 0
    yield b
    b.run("daemon", "stop")


def test_open_close_and_status(bench):
    out = bench.ok("--format=json", "channel", "open", "--channel=10356/0", "--nbitrate=250")
    doc = json.loads(out)
    assert doc == {"status": "ok", "state": "opened", "channel": "10356/0", "slot": 0, "bus": "can",
                   "nbitrate_kbps": 250, "dbitrate_kbps": 2000}
    assert bench.sim_status(0)["nbitrate"] == 250
    # The same channel again does not take a second slot.
    out = bench.ok("channel", "open", "--channel=10356/0")
    assert out == "OK: channel SN10356/port0 already open (slot 0), skipped\n"
    bench.ok("channel", "open", "--channel", "10356/1")  # option and value as two words
    st = bench.status()
    assert st["open_channels"] == 2
    # Every successful configuring command raises the generation (the
    # repeated open of slot 0 too).
    assert [(c["slot"], c["channel"], c["control_owner"], c["config_generation"]) for c in st["channels"]] == [
        (0, "10356/0", "none", 2), (1, "10356/1", "none", 1)]
    text = bench.ok("daemon", "status")
    assert "  ch2 = SN10356/port1 (slot 1, owner=none, phase=active, generation=1)" in text

    r = bench.run("channel", "open", "--channel=99999/0")
    assert r.returncode == 1 and "failed to open channel 99999/0" in r.stdout

    assert bench.ok("channel", "close", "--channel=10356/0") == "OK\n"
    assert bench.ok("--format=json", "channel", "close", "--channel=10356/0") == \
        '{"status":"ok","state":"closed","slot":-1}\n'
    assert [c["slot"] for c in bench.status()["channels"]] == [1]
    r = bench.run("channel", "open", "--channel=10356/0", "--termination=60")
    assert r.returncode == 1 and "ERROR: --termination must be 120 or off" in r.stdout


def test_claim_release_and_expiry(bench):
    bench.ok("channel", "open", "--channel=10356/0")
    bench.ok("channel", "open", "--channel=10356/1")
    out = bench.ok("--format=json", "channel", "claim", "--channel=10356/0, 10356/1", "--timeout=60000")
    assert json.loads(out) == {"status": "ok", "action": "channel_claim", "owner": "local", "timeout_ms": 60000,
                               "channels": [0, 1]}
    ch = bench.status()["channels"]
    assert [c["control_owner"] for c in ch] == ["local", "local"]
    assert 0 < ch[0]["control_expires_in_ms"] <= 60000

    for words, message in [
        (("--timeout=999",), "ERROR: --timeout must be 1000..86400000 ms"),
        (("--channel=10356/0,10356/0",), "ERROR: channel claim failed: invalid"),
        (("--channel=10356/0,",), "ERROR: invalid or excessive channel list"),
        (("--channel=10356/5",), "ERROR: channel '10356/5' is not open"),
    ]:
        args = words if any(w.startswith("--channel") for w in words) else ("--channel=10356/0", *words)
        r = bench.run("channel", "claim", *args)
        assert r.returncode == 1 and r.stdout.startswith(message), (words, r.stdout)

    assert bench.ok("channel", "release", "--channel=10356/1") == "OK: released 1 channel(s)\n"
    r = bench.run("channel", "release", "--channel=10356/1")
    assert r.returncode == 1 and r.stdout == "ERROR: channel release failed: not_owner at slot 1\n"

    # A short claim runs out; the next command's expiry pass frees the slot.
    bench.ok("channel", "claim", "--channel=10356/1", "--timeout=1000")
    time.sleep(1.3)
    ch = bench.status()["channels"]
    assert [c["control_owner"] for c in ch] == ["local", "none"]


def test_restart_reopens_channels_with_their_settings(bench):
    bench.ok("channel", "open", "--channel=10356/1", "--nbitrate=125", "--dbitrate=1000", "--mode=listen-only")
    before = bench.sim_status(1)
    assert (before["nbitrate"], before["dbitrate"]) == (125, 1000)
    bench.ctl("log-clear", "a")
    assert bench.ok("--format=json", "daemon", "restart") == '{"status":"ok","state":"restarted"}\n'
    st = bench.status()
    assert [(c["slot"], c["channel"]) for c in st["channels"]] == [(0, "10356/1")]
    # The device saw the channel configured again.
    requests = [json.loads(l)["data"]["request"] for l in bench.ctl("log", "a", "ctrl").splitlines()
                if l.startswith("{")]
    assert 0xC2 in requests, requests  # the bit rate was set again
    after = bench.sim_status(1)
    assert (after["nbitrate"], after["dbitrate"], after["mode"]) == (125, 1000, before["mode"])
    # Closing through the daemon really releases the device for others.
    bench.ok("channel", "close", "--channel=10356/1")
    bench.ok("daemon", "stop")
    r = bench.run("channel", "status", "--channel=10356/1")
    assert "in use" not in (r.stdout + r.stderr).lower(), r.stdout + r.stderr


def test_startup_channels_open_with_the_given_settings(bench):
    bench.ok("daemon", "stop")
    # The channel that does not resolve is reported (exit 1); the others serve.
    r = bench.run("daemon", "start", "--channel=10356/1,10356/0,99999/0", "--nbitrate=250000", "--termination=60")
    assert r.returncode == 1 and "did not open: 99999/0: no such channel" in r.stderr, r.stderr
    ch = bench.status()["channels"]
    assert [(c["slot"], c["channel"]) for c in ch] == [(0, "10356/1"), (1, "10356/0")]
    st = bench.sim_status(1)
    assert (st["nbitrate"], st["dbitrate"], st["termination"]) == (250, 2000, 60)
    with open(os.path.join(bench.sandbox.dirs["TMPDIR"], "zmcli-0", "zmcli_daemon_4502.log")) as f:
        assert "Daemon: startup channel 2 (99999/0) not opened: no such channel" in f.read()


def test_virtual_channels_open_claim_and_survive_restart(sandbox, zmcli):
    def run(*words):
        return sandbox.run([zmcli, *words], timeout=30)

    assert run("daemon", "start").returncode == 0
    try:
        for sel in ("0", "1"):
            r = run("channel", "open", f"--channel={sel}")
            assert r.returncode == 0, r.stdout + r.stderr
        assert run("channel", "claim", "--channel=0,1").stdout == "OK: claimed 2 channel(s) for local control\n"
        r = run("--format=json", "daemon", "restart")
        assert r.stdout == '{"status":"ok","state":"restarted"}\n', r.stdout + r.stderr
        ch = json.loads(run("--format=json", "daemon", "status").stdout)["channels"]
        assert [(c["slot"], c["port"]) for c in ch] == [(0, 0), (1, 1)]
        assert run("channel", "release", "--channel=0,1").returncode == 0
        assert run("channel", "close", "--channel=1").stdout == "OK\n"
        ch = json.loads(run("--format=json", "daemon", "status").stdout)["channels"]
        assert [c["slot"] for c in ch] == [0]
    finally:
        run("daemon", "stop")


@pytest.fixture
def lin_bench(sandbox, zmcli):
    b = Bench(sandbox, zmcli, LIN_CONFIG)
    yield b
    b.run("daemon", "stop")


def test_lin_channel_open_close_and_restart(lin_bench):
    b = lin_bench
    b.ok("daemon", "start")
    doc = json.loads(b.ok("--format=json", "channel", "open", "--channel=10357/3", "--mode=master",
                          "--bitrate=9600", "--lin-version=2.1"))
    assert doc == {"status": "ok", "state": "opened", "channel": "10357/3", "slot": 0, "bus": "lin",
                   "mode": "master", "bitrate_bps": 9600}
    st = b.sim_status(3, "mix4")
    # Master defaults: 1k pull-up and the 12 V output on.
    assert (st["mode"], st["nbitrate"], st["termination"], st["lin_voltage"]) == (8, 9600, 1000, 1)
    assert b.ok("channel", "open", "--channel=10357/3") == "OK: channel SN10357/port3 already open (slot 0), skipped\n"
    assert "Daemon: slot 0 opened LIN 10357 port 3 (mode=master, bitrate=9600 bps)" in b.daemon_log()

    # Restart reopens the LIN slot with its stored settings, not CAN ones.
    r = b.run("--format=json", "daemon", "restart")
    assert r.returncode == 0, r.stdout + r.stderr
    st = b.sim_status(3, "mix4")
    assert (st["mode"], st["nbitrate"], st["termination"], st["lin_voltage"]) == (8, 9600, 1000, 1)
    assert "Daemon: slot 0 recovered (SN=10357 port=3)" in b.daemon_log()
    assert [c["channel"] for c in b.status()["channels"]] == ["10357/3"]

    assert b.ok("channel", "close", "--channel=10357/3") == "OK\n"
    assert b.status()["open_channels"] == 0


@pytest.mark.parametrize("words, message", [
    # LIN options on a CAN-only port: the inferred bus is refused.
    (("--channel=10357/2", "--pullup=off"), "ERROR: channel does not support the inferred bus"),
    (("--channel=10356/0", "--mode=slave"), "ERROR: channel does not support the inferred bus"),
    (("--channel=10357/3", "--termination=120"), "ERROR: --termination requires a CAN channel; use --pullup for LIN"),
    # Options that parse as LIN but are invalid, and auto bit rate outside slave mode.
    (("--channel=10357/3", "--lin-version=3.0"), "ERROR: failed to open channel 10357/3"),
    (("--channel=10357/3", "--bitrate=auto", "--mode=master"), "ERROR: failed to open channel 10357/3"),
])
def test_lin_channel_open_refusals(lin_bench, words, message):
    b = lin_bench
    b.ok("daemon", "start")
    r = b.run("channel", "open", *words)
    assert r.returncode == 1
    assert message in r.stdout + r.stderr
    assert b.status()["open_channels"] == 0


def test_startup_lin_channel_beside_can(lin_bench):
    b = lin_bench
    # A LIN-only port takes the LIN options; the CAN port with a LIN option is
    # refused without stopping the others.
    b.ok("daemon", "start", "--channel=10357/3", "--mode=slave", "--bitrate=19200", "--power=on")
    st = b.sim_status(3, "mix4")
    assert (st["mode"], st["nbitrate"], st["termination"], st["lin_voltage"]) == (1, 19200, 0xFFFF, 1)
    assert [c["channel"] for c in b.status()["channels"]] == ["10357/3"]
    b.ok("daemon", "stop")
    assert b.run("daemon", "start", "--channel=10356/0,10357/3", "--pullup=off").returncode == 1
    assert [c["channel"] for c in b.status()["channels"]] == ["10357/3"]
    st = b.sim_status(3, "mix4")
    assert (st["mode"], st["nbitrate"], st["lin_voltage"]) == (3, 19200, 0)  # listen-only by default
    assert "does not support the inferred bus" in b.daemon_log()
    b.ok("daemon", "stop")
    assert b.run("daemon", "start", "--channel=10357/3", "--termination=60").returncode == 1
    assert b.status()["open_channels"] == 0
    assert "not opened: --termination requires a CAN channel" in b.daemon_log()


def wait_for_log(bench, *texts, timeout=15.0):
    """The daemon log once it holds every text. The recovery tick runs after
    the reply to each command and reads a slot's status at most once a
    second; a status request per round keeps it running whether or not the
    daemon also ticks on its own while idle."""
    deadline = time.monotonic() + timeout
    while True:
        log = bench.daemon_log()
        if all(t in log for t in texts) or time.monotonic() > deadline:
            return log
        bench.run("daemon", "status")
        time.sleep(0.05)


def poll_status(bench, want, timeout=20.0):
    """`daemon status` (JSON) until want(doc) holds or the time is up; each
    request also drives the recovery tick."""
    deadline = time.monotonic() + timeout
    while True:
        doc = bench.status()
        if want(doc) or time.monotonic() > deadline:
            return doc
        time.sleep(0.1)


def states(doc):
    return {c["channel"]: c["state"] for c in doc["channels"]}


# Firmware 2.6 recovers with its own request; older firmware has the library
# send in internal loopback until the controller leaves bus-off.
@pytest.mark.parametrize("firmware", ["2.6.0.0", "2.5.0.0"])
def test_busoff_recovered_by_the_tick_after_the_next_command(sandbox, zmcli, firmware):
    b = Bench(sandbox, zmcli, CONFIG.replace("2.6.0.0", firmware))
    try:
        b.ok("daemon", "start")
        b.ok("channel", "open", "--channel=10356/0", "--nbitrate=250")
        b.ctl("busoff", "a", "0")
        st = b.sim_status(0)
        assert st["busoff"] is True and st["tec"] >= 256
        assert "BUSOFF" not in b.daemon_log()
        b.status()  # any command: the tick runs after it
        log = wait_for_log(b, "Daemon: slot 0 BUSOFF recovery complete")
        assert "Daemon: slot 0 BUSOFF, recovering via ZM_RecoverBusOff\n" in log
        assert "Daemon: slot 0 BUSOFF recovery complete\n" in log
        assert "re-opening" not in log and "recovered" not in log
        st = b.sim_status(0)
        assert (st["busoff"], st["tec"], st["nbitrate"], st["mode"]) == (False, 0, 250, 0)
        f5 = [json.loads(l)["data"]["result"] for l in b.ctl("log", "a", "ctrl").splitlines()
              if l.startswith("{") and json.loads(l)["data"]["request"] == 0xF5]
        left = [l for l in b.ctl("log", "a", "event").splitlines() if '"busoff":false' in l]
        if firmware == "2.6.0.0":
            assert f5 == [0] and not left
        else:  # left bus-off through its loopback frames
            assert f5 == [] and len(left) == 1
        # Nothing left to recover: a further command logs no second pass.
        b.status()
        time.sleep(0.3)
        assert b.daemon_log().count("recovering via ZM_RecoverBusOff") == 1
    finally:
        b.run("daemon", "stop")


def test_busoff_recovery_failure_reopens_the_slot_with_its_settings(bench):
    bench.ok("channel", "open", "--channel=10356/1", "--nbitrate=125", "--dbitrate=1000", "--termination=off")
    bench.ctl("stall", "a", "0xF5", "on")  # the recovery request of this firmware
    bench.ctl("busoff", "a", "1")
    bench.ctl("log-clear", "a")
    bench.status()
    log = wait_for_log(bench, "Daemon: slot 0 recovered (SN=10356 port=1)")
    assert "Daemon: slot 0 BUSOFF, recovering via ZM_RecoverBusOff\n" in log
    assert "Daemon: slot 0 BUSOFF recovery failed (" in log and "), re-opening\n" in log
    assert "Daemon: slot 0 recovered (SN=10356 port=1)\n" in log
    lines = log.splitlines()
    assert lines.index("Daemon: slot 0 BUSOFF, recovering via ZM_RecoverBusOff") < \
        next(i for i, l in enumerate(lines) if l.startswith("Daemon: slot 0 BUSOFF recovery failed")) < \
        lines.index("Daemon: slot 0 recovered (SN=10356 port=1)")
    # The stalled request was tried, then the channel opened again as before.
    requests = [json.loads(l)["data"] for l in bench.ctl("log", "a", "ctrl").splitlines() if l.startswith("{")]
    assert any(r["request"] == 0xF5 and r["result"] == -1 for r in requests), requests
    st = bench.sim_status(1)
    assert (st["busoff"], st["nbitrate"], st["dbitrate"], st["termination"], st["mode"]) == \
        (False, 125, 1000, 0xFFFF, 0)
    ch = bench.status()["channels"]
    assert [(c["slot"], c["channel"]) for c in ch] == [(0, "10356/1")]
    # The reopened channel works: a frame from a peer on its bus arrives.
    bench.ctl("stall", "a", "0xF5", "off")
    assert bench.send("B", "0x123", "0102") == "acked"


def test_restart_reopens_the_lin_master_after_the_can_slot(lin_bench):
    b = lin_bench
    b.ok("daemon", "start")
    b.ok("channel", "open", "--channel=10357/3", "--mode=master")
    b.ok("channel", "open", "--channel=10356/0")
    assert b.ok("daemon", "restart") == "OK: restarted\n"
    log = b.daemon_log()
    can, master = log.find("Daemon: slot 1 recovered (SN=10356 port=0)"), log.find(
        "Daemon: slot 0 recovered (SN=10357 port=3)")
    assert 0 <= can < master, log
    assert [c["channel"] for c in b.status()["channels"]] == ["10357/3", "10356/0"]
    assert b.sim_status(3, "mix4")["mode"] == 8


def test_unplugged_device_is_lost_and_its_slot_comes_back_when_plugged(bench):
    bench.ok("channel", "open", "--channel=10356/1", "--nbitrate=125", "--dbitrate=1000", "--termination=off")
    assert bench.send("B", "0x100", "01") == "acked"
    bench.ctl("unplug", "a")
    assert bench.send("B", "0x101", "01") == "unacknowledged"

    doc = poll_status(bench, lambda d: states(d) == {"10356/1": "lost"})
    assert (doc["open_channels"], doc["lost_channels"]) == (0, 1), doc
    ch = doc["channels"][0]
    assert (ch["slot"], ch["control_phase"], ch["config_generation"]) == (0, "lost", 1)
    assert ch["lost_reason"].startswith("the device does not answer"), ch
    assert ch["lost_since"].endswith("Z") and 0 <= ch["lost_for_ms"] < 60000
    text = bench.ok("daemon", "status")
    assert "0 channel(s) open, 1 lost" in text, text
    assert "  ch1 = SN10356/port1 (slot 0, owner=none, phase=lost, generation=1) since " in text, text
    # Logged once, however many ticks ran since.
    assert bench.daemon_log().count("Daemon: slot 0 lost (SN=10356 port=1): the device does not answer") == 1

    # Commands on it get a clear refusal from the daemon; nothing runs
    # standalone in its place.
    for words in (("channel", "claim", "--channel=10356/1"),
                  ("message", "send", "--channel=10356/1", "--id=0x123", "--data=01")):
        r = bench.run(*words)
        assert r.returncode == 1, (words, r.stdout, r.stderr)
        assert "ERROR: channel SN10356/port1 (slot 0) is lost: its device went away" in r.stdout + r.stderr, r

    bench.ctl("plug", "a")
    doc = poll_status(bench, lambda d: states(d) == {"10356/1": "active"})
    assert states(doc) == {"10356/1": "active"} and doc["lost_channels"] == 0, doc
    assert doc["channels"][0]["control_phase"] == "active"
    log = wait_for_log(bench, "Daemon: slot 0 back (SN=10356 port=1) after ")
    assert "Daemon: slot 0 back (SN=10356 port=1) after " in log
    assert log.count(" lost (SN=") == 1
    st = bench.sim_status(1)
    assert (st["nbitrate"], st["dbitrate"], st["termination"], st["mode"]) == (125, 1000, 0xFFFF, 0)
    # Back on its bus: another node's frame is acknowledged.
    assert bench.send("B", "0x123", "0102") == "acked"


def test_simulator_restart_loses_the_slot_and_brings_it_back(bench):
    bench.ok("channel", "open", "--channel=10356/0", "--nbitrate=250")
    bench.ok("channel", "open", "--channel=10356/1")
    bench.kill()
    doc = poll_status(bench, lambda d: set(states(d).values()) == {"lost"})
    assert states(doc) == {"10356/0": "lost", "10356/1": "lost"}, doc
    assert wait_for_log(bench, "Daemon: slot 1 lost (SN=10356 port=1): ").count(" lost (SN=") == 2

    bench.start()  # a fresh simulator: its ports know nothing of the daemon's settings
    doc = poll_status(bench, lambda d: set(states(d).values()) == {"active"})
    assert states(doc) == {"10356/0": "active", "10356/1": "active"}, doc
    st = bench.sim_status(0)
    assert (st["nbitrate"], st["mode"]) == (250, 0)
    assert bench.send("A", "0x321", "0a0b") == "acked"
    assert bench.send("B", "0x322", "0c") == "acked"
