"""device reset against the simulated analyzer: a verified reboot with its
elapsed time, the two verification failures, selector rules with several
devices, the daemon refusal, and JSON text escaping."""
from __future__ import annotations

import json
import textwrap

import pytest

from simbench import SimBench

ONE = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, reboot_delay_ms: 2000}
    """)

TWO = ONE + '  - {name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0}\n'

# A serial and UID that need escaping in JSON.
ODD = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: q, pid: 0x5021, serial: 'A"B\\\\C', uid: 'Q"UID\\\\00001', firmware: 2.6.0.0}
    """)


def test_two_second_reboot_is_verified(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, ONE)
    r = bench.run("device", "reset", "10356", "--format=json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["disconnect_observed"] and doc["re_enumerated"] and doc["api_status"] == "OK"
    assert (doc["device"], doc["uid"], doc["firmware"]) == ("10356", "5A4D00000001", "2.6.0.0")
    assert 2000 <= doc["elapsed_ms"] < 10000
    r = bench.run("device", "reset", "--device", "10356/1", "--timeout=5000")
    assert r.returncode == 0 and r.stdout.startswith("Device 10356 (UID 5A4D00000001) reset and re-enumerated on port 0 in ")


def test_verification_failures(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, ONE)
    bench.ctl("stall", "a", "0xFE", "on")   # the reset request never takes effect
    r = bench.run("device", "reset", "10356", "--timeout=1000")
    assert r.returncode == 1
    assert "Device 10356 reset returned" in r.stderr and "its USB disconnect was not observed within 1000 ms" in r.stderr
    bench.ctl("stall", "a", "0xFE", "off")
    bench.ctl("delay", "a", "-1", "300")   # never comes back
    r = bench.run("device", "reset", "10356", "--timeout=1000")
    assert r.returncode == 1
    assert r.stderr == ("ERROR: Device 10356 disconnected after reset but UID 5A4D00000001 did not re-enumerate "
                        "within 1000 ms (ZM_ResetDevice: OK, 0x0)\n")


@pytest.mark.parametrize("words,error", [
    ([], "Multiple physical devices are connected; specify a serial or UID"),
    (["10356/0", "10356/1"], "Conflicting device selectors '10356/0' and '10356/1'"),
    (["10356", "--channel=10357"], "Conflicting device selectors '10356' and '10357'"),
    (["99999"], "Device '99999' was not found"),
    (["10356", "--timeout=999"], "--timeout must be between 1000 and 60000 milliseconds"),
])
def test_selector_refusals_with_two_devices(sandbox, zmcli, words, error):
    bench = SimBench(sandbox, zmcli, TWO)
    r = bench.run("device", "reset", *words)
    assert (r.returncode, r.stderr) == (1, f"ERROR: {error}\n")
    assert not [e for e in bench.log("a", "ctrl") if e["data"]["request"] == 0xFE]


def test_daemon_running_is_refused(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, ONE)
    assert bench.run("daemon", "start").returncode == 0
    try:
        r = bench.run("device", "reset", "10356")
        assert (r.returncode, r.stderr) == (
            1, "ERROR: device reset requires exclusive hardware access; stop the daemon first\n")
    finally:
        bench.run("daemon", "stop")


def test_json_escapes_device_texts(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, ODD)
    r = bench.run("device", "reset", "--format=json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["device"] == 'A"B\\\\C'   # the YAML text has two backslashes
