"""Standalone route add/remove/list: the 16-byte records, outputs, refusals,
and frames forwarded from bus A to bus B between two python-can peers while
message recv holds both ports of the device open."""
from __future__ import annotations

import ast
import csv
import io
import json
import textwrap

import pytest

from simbench import SimBench

CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0, properties: {70: 2},
         ports: [{bus: C}, {bus: D}]}
    """)


@pytest.fixture
def bench(sandbox, zmcli):
    return SimBench(sandbox, zmcli, CONFIG)


def routes(bench, dev="a"):
    return {d["value"]: d["data"] for d in bench.ctrl_requests(dev, 0xCA)}


def test_records_outputs_and_removal_filters(bench):
    r = bench.run("route", "add", "--src=10356/0", "--dst=10356/1", "--id=0x100")
    assert (r.returncode, r.stdout) == (0, "Route 0 added: port0 -> port1, message ID 0x100\n"), r.stderr
    assert routes(bench)[0] == "0100010000000000ffffff1f00010000"
    r = bench.run("route", "add", "--src=10356/0", "--dst=0x0E", "--type=broadcast", "--flags=ide+fdf",
                  "--format=json")
    assert json.loads(r.stdout) == {"status": "ok", "routeid": 1, "src_port": 0, "target": 14, "id": "0x0"}
    assert routes(bench)[1] == "02000e000000ff09" + "00" * 8
    text = bench.run("route", "list", "--channel=10356/0").stdout
    assert text == ("Route 0: unicast CH0 -> CH1, ID mask=0x1FFFFFFF value=0x100, flags mask=0x00 value=0x00\n"
                    "Route 1: broadcast CH0 -> CH14, ID mask=0x0 value=0x0, flags mask=0xFF value=0x09\n")
    rows = list(csv.reader(io.StringIO(bench.run("route", "list", "--channel=10356/0", "--format=csv").stdout)))
    assert rows[1] == ["0", "unicast", "0", "1", "0x1FFFFFFF", "0x100", "0", "0"]
    doc = json.loads(bench.run("route", "list", "--channel=10356/0", "--format=json").stdout)
    assert doc["count"] == 2 and doc["routes"][1]["flagsvalue"] == 9

    # A filter that does not parse is refused instead of matching everything.
    r = bench.run("route", "remove", "--src=10356/0", "--message=zz")
    assert (r.returncode, r.stderr) == (1, "ERROR: Invalid message ID: zz\n")
    assert len(json.loads(bench.run("route", "list", "--channel=10356/0", "--format=json").stdout)["routes"]) == 2
    r = bench.run("route", "remove", "--src=10356/0", "--message=0x200")
    assert r.stderr == "ERROR: No matching route found\n"
    r = bench.run("route", "remove", "--src=10356/0", "--dst=10356/1", "--message=0x100", "--format=jsonl")
    assert r.stdout == '{"status":"ok","message":"route removed"}\nRemoved 1 route(s) from channel 10356/0\n'
    bench.run("route", "add", "--src=10356/0", "--dst=10356/1")
    r = bench.run("route", "remove", "--src=10356/0")
    assert r.stdout == "OK: route removed\nRemoved 2 route(s) from channel 10356/0\n"
    assert bench.run("route", "list", "--channel=10356/0").stdout == "No routes on channel 10356/0\n"


@pytest.mark.parametrize("words,error", [
    (["--src=10356/0", "--dst=10357/1"], "Hardware route cannot cross devices: src 10356 -> dst 10357."),
    (["--src=10356/0", "--dst=10356/1", "--message=0x1G"], "Invalid message ID: 0x1G"),
    (["--src=10356/0", "--dst=10356/1", "--message=0x1", "--id=0x2"], "disagree"),
    (["--src=10356/0", "--dst=10356/1", "--message=0x20000000"], "above 0x1FFFFFFF"),
    (["--src=10356/0", "--dst=0x10000", "--type=broadcast"], "Invalid broadcast mask --dst=0x10000"),
    (["--src=10356/0", "--dst=1x", "--type=broadcast"], "Invalid broadcast mask"),
    (["--src=10356/0", "--dst=10356/1", "--type=multicast"], "Unknown route type: multicast"),
    (["--src=10356/0", "--dst=10356/1", "--flags=ext"], "Unknown flag 'ext'"),
])
def test_refusals_touch_nothing(bench, words, error):
    bench.ctl("log-clear", "a")
    r = bench.run("route", "add", *words)
    assert r.returncode == 1 and error in r.stderr, r.stderr
    assert not bench.ctrl_requests("a", None, "out")   # refused before any open


def test_reported_capacity_and_full_table(bench):
    for i in range(2):
        assert bench.run("route", "add", "--src=10357/0", "--dst=10357/1", f"--id={i + 1}").returncode == 0
    bench.ctl("log-clear", "b")
    r = bench.run("route", "add", "--src=10357/0", "--dst=10357/1", "--id=0x7")
    assert r.stderr == "ERROR: Maximum number of routes (2) reached\n"
    assert sorted(d["value"] for d in bench.ctrl_requests("b", 0xDA)) == [0, 1]
    assert not bench.ctrl_requests("b", 0xCA)
    bench.ctl("stall", "b", "0xDA", "on")
    bench.ctl("log-clear", "b")
    r = bench.run("route", "add", "--src=10357/0", "--dst=10357/1")
    assert "ZM_GetMsgRoutes failed" in r.stderr and not bench.ctrl_requests("b", 0xCA)


FORWARD = textwrap.dedent("""\
    import can
    a = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=PORT)
    b = can.Bus(interface="socketcand", channel="B", host="127.0.0.1", port=PORT)
    sent = [(0x100, False), (0x101, False), (0x18DAF100, True), (0x100, False)]
    for ident, ext in sent:
        a.send(can.Message(arbitration_id=ident, is_extended_id=ext, data=[ident & 0xFF, 0xEE]))
    got = []
    while True:
        m = b.recv(1.5)
        if m is None:
            break
        # python-can 4.1's socketcand client does not report the identifier
        # kind; a 29-bit identifier shows in full or not at all.
        got.append((hex(m.arbitration_id), bytes(m.data).hex()))
    print(got)
    a.shutdown(); b.shutdown()
    """)


@pytest.mark.parametrize("filters,want", [
    (["--message=0x100"], [("0x100", "00ee"), ("0x100", "00ee")]),
    (["--flags=ide"], [("0x18daf100", "00ee")]),
    ([], [("0x100", "00ee"), ("0x101", "01ee"), ("0x18daf100", "00ee"), ("0x100", "00ee")]),
])
def test_forwarding_between_python_can_peers(bench, filters, want):
    r = bench.run("route", "add", "--src=10356/0", "--dst=10356/1", *filters)
    assert r.returncode == 0, r.stderr
    holder = bench.recv("--channel=10356/0,10356/1", "--duration=8", "--format=jsonl")
    r = bench.python_can(FORWARD)
    assert r.returncode == 0, r.stderr
    assert ast.literal_eval(r.stdout.strip()) == want
    holder.communicate(timeout=30)
