"""channel enumerate/info/status and channel selectors, run as separate
zmcli processes against the simulated analyzer through the real libusb path."""
from __future__ import annotations

import csv
import io
import json
import textwrap

import pytest

from simbench import SimBench

TWINS = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: one, pid: 0x5021, serial: "10356", uid: 5A4D0000000A, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: two, pid: 0x5021, serial: "10356", uid: 5A4D0000000B, firmware: 2.6.1.0, ports: [{bus: A}, {bus: C}]}
      - {name: odd, pid: 0x0022, serial: "\\x01\\x02AB", uid: 5A4D0000000C, firmware: 3.1.0.0,
         ports: [{bus: L, cap: 1}, {bus: D, cap: 2}]}
    """)


@pytest.fixture
def example(sandbox, zmcli):
    return SimBench(sandbox, zmcli, args=["--socketcand-port=0"])


def test_enumerate_example_in_every_format(example):
    r = example.run("channel", "enumerate", "--format=json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["status"] == "ok" and doc["count"] == 8 == len(doc["devices"])
    real = [d for d in doc["devices"] if not d["cap"] & 0x4000]
    assert [(d["sn"], d["uid"], d["port"], d["cap"]) for d in real] == [
        ("10356", "5A4D00000001", 0, 6), ("10356", "5A4D00000001", 1, 6),
        ("10357", "5A4D00000002", 0, 6), ("10357", "5A4D00000002", 1, 6),
        ("10357", "5A4D00000002", 2, 2), ("10357", "5A4D00000002", 3, 1)]
    assert real[0] | {} == {"port": 0, "name": real[0]["name"], "vid": 0x0810, "pid": 0x5021, "sn": "10356",
                            "uid": "5A4D00000001", "firmware": "2.6.0.0", "cap": 6}
    assert real[4]["firmware"] == "3.1.0.0"

    r = example.run("channel", "enumerate", "--format=csv")
    rows = list(csv.reader(io.StringIO(r.stdout)))
    assert rows[0] == ["port", "name", "vid", "pid", "sn", "uid", "version", "capability"]
    assert [row[0::1][4:8] for row in rows[1:3]] == [["10356", "5A4D00000001", "2.6.0.0", "6"]] * 2
    assert len(rows) == 9

    r = example.run("channel", "enumerate", "--format=jsonl")
    lines = r.stdout.splitlines()
    assert lines[0] == "Found 8 device channel(s):"
    objs = [json.loads(x) for x in lines[1:]]
    assert len(objs) == 8 and objs[5] | {} == {"status": "ok", "port": 3, "name": objs[5]["name"], "sn": "10357",
                                              "uid": "5A4D00000002", "vid": 2064, "pid": 66, "capability": 1,
                                              "firmware": "3.1.0.0"}

    r = example.run("channel", "enumerate")
    assert r.stdout.startswith("Found 8 device channel(s):\nPort 0: ")
    assert "  Capability:  0x0001 (LIN)\n" in r.stdout
    assert "  Capability:  0x4007 (CANFD,CAN,LIN,VIRT)\n" in r.stdout
    assert "No analyzer attached" not in r.stdout


def test_virtual_channels_alone(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, start=False)  # no simulator: an empty USB bus
    doc = json.loads(bench.run("channel", "enumerate", "--format=json").stdout)
    assert doc["count"] == 2 and all(d["cap"] & 0x4000 for d in doc["devices"])
    assert [d["port"] for d in doc["devices"]] == [0, 1]
    text = bench.run("channel", "enumerate")
    assert text.returncode == 0
    assert text.stdout.startswith("Found 2 device channel(s):\n"
                                  "No analyzer attached; only the virtual channels are listed.\n")
    rows = list(csv.reader(io.StringIO(bench.run("channel", "enumerate", "--format=csv").stdout)))
    assert len(rows) == 3 and rows[1][4:6] == ["", ""]
    info = bench.run("channel", "info", "--format=jsonl")
    assert [json.loads(x)["port"] for x in info.stdout.splitlines()] == [0, 1]


def test_info_selectors_on_twin_serials_and_binary_serial(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, TWINS)
    whole = bench.run("channel", "enumerate", "--format=json").stdout
    assert bench.run("channel", "info", "--format=json").stdout == whole
    text = bench.run("channel", "info")
    assert text.returncode == 0 and "Found" not in text.stdout and text.stdout.startswith("Port 0: ")

    def info(sel):
        r = bench.run("channel", "info", f"--channel={sel}", "--format=json")
        return r.returncode, (json.loads(r.stdout) if r.stdout else None), r

    # SN/port picks the first enumerated device carrying that serial.
    rc, doc, _ = info("10356/1")
    assert rc == 0 and (doc["uid"], doc["port"], doc["firmware"]) == ("5A4D0000000A", 1, "2.6.0.0")
    rc, doc, _ = info("5a4d0000000b/1")  # UID ignores case
    assert rc == 0 and (doc["uid"], doc["port"], doc["firmware"]) == ("5A4D0000000B", 1, "2.6.1.0")
    rc, doc, _ = info("3")  # enumeration index
    assert rc == 0 and doc["uid"] == "5A4D0000000B" and doc["port"] == 1
    # A serial with control bytes never reaches the output raw (the library
    # may drop it; the hex form is checked in-process).
    rc, doc, _ = info("5A4D0000000C/0")
    assert rc == 0 and doc["sn"] in ("", "01024142")
    for fmt in ("text", "csv", "json", "jsonl"):
        out = bench.run("channel", "enumerate", f"--format={fmt}").stdout
        assert "\x01" not in out and "\x02" not in out
    name = json.loads(whole)["devices"][0]["name"]
    rc, doc, _ = info(name)  # exact channel name
    assert rc == 0 and doc["name"] == name


@pytest.mark.parametrize("selector,message", [
    ("10356/8", "ERROR: Invalid channel specification: 10356/8"),
    ("123/0", "ERROR: Invalid channel specification: 123/0"),
    ("1234567/0", "ERROR: Invalid channel specification: 1234567/0"),
    ("ABCDEF12345!/0", "ERROR: Invalid channel specification: ABCDEF12345!/0"),
    ("10359/0", "ERROR: Channel '10359/0' not found"),
    ("10356/3", "ERROR: Channel '10356/3' not found"),
    ("no-such-name", "ERROR: Channel 'no-such-name' not found"),
])
def test_info_selector_errors(sandbox, zmcli, selector, message):
    bench = SimBench(sandbox, zmcli, TWINS)
    r = bench.run("channel", "info", f"--channel={selector}")
    assert r.returncode == 1 and r.stdout == "" and r.stderr.strip() == message


def test_status_and_close_need_the_daemon(example):
    for action in ("status", "close"):
        r = example.run("channel", action, "--channel=5A4D00000001/0")
        assert r.returncode == 1
        expected = {"status": "ERROR: channel status requires daemon mode; start daemon first",
                    "close": "ERROR: channel close requires daemon mode; start daemon first"}
        assert r.stderr.strip() == expected[action]
        j = example.run("channel", action, "--channel=5A4D00000001/0", "--format=json")
        assert j.returncode == 1 and json.loads(j.stdout)["status"] == "error"
