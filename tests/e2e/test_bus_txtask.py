"""Standalone txtask add/remove/list against the simulated analyzer: the
records that reach the device (its request log), read-back in every format,
capacities, refusals, a failed table read, firmware-gated commit requests and
task frames seen by message recv and by python-can."""
from __future__ import annotations

import csv
import io
import json
import struct
import textwrap

import pytest

from simbench import SimBench

# a: firmware 2.6 with no capacity reported (one task slot); b: firmware 3.1
# reporting 4 task slots; c: firmware 2.4.12 (before the commit requests)
# reporting 64. All CAN FD ports on buses A/B.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0, properties: {66: 4},
         ports: [{bus: A}, {bus: B}]}
      - {name: c, pid: 0x5021, serial: "10358", uid: 5A4D00000003, firmware: 2.4.12.0, properties: {66: 64},
         ports: [{bus: A}, {bus: B}]}
    """)


@pytest.fixture
def bench(sandbox, zmcli):
    return SimBench(sandbox, zmcli, CONFIG)


def record(type_=1, flags=0, length=8, delay=0, cycle=0, rounds=0xFFFF, id_word=0, pattern=b"", payload=b""):
    r = bytearray(128)
    struct.pack_into("<BBBBHHHHI", r, 0, type_, 1, flags, length, delay, cycle, rounds, 1, id_word)
    r[16:16 + len(pattern)] = pattern
    r[64:64 + len(payload)] = payload
    return bytes(r)


def ext(i):
    return ((i >> 18) & 0x7FF) | ((i & 0x3FFFF) << 11)


CASES = [
    (["--message=0x123", "--cycle=100"], record(cycle=100, id_word=0x123)),
    (["--id=0x18DAF110", "--flags=ide", "--cycle=20", "--delay=5", "--rounds=9", "--data=01 02 03"],
     record(flags=1, length=3, delay=5, cycle=20, rounds=9, id_word=ext(0x18DAF110), payload=b"\1\2\3")),
    (["--message=0x321", "--cycle=10", "--flags=fdf+brs", "--data=" + "AB" * 16],
     record(flags=0x0C, length=16, cycle=10, id_word=0x321, payload=b"\xab" * 16)),
    (["--message=0x50", "--cycle=10", "--type=incdata", "--inc-startbit=8", "--inc-nbits=8", "--inc-min=1",
      "--inc-max=0x7F", "--inc-step=2"],
     record(type_=2, cycle=10, id_word=0x50, pattern=struct.pack("<HBBIII", 8, 8, 0, 1, 0x7F, 2))),
    (["--message=0x50", "--cycle=10", "--type=incid"],
     record(type_=3, cycle=10, id_word=0x50, pattern=struct.pack("<III", 0, 0x7FF, 1))),
    (["--message=0x50", "--cycle=10", "--type=random", "--inc-nbits=16", "--inc-max=1000"],
     record(type_=4, cycle=10, id_word=0x50, pattern=struct.pack("<HBBII", 0, 16, 0, 0, 1000))),
    (["--message=0x50", "--cycle=10", "--type=randomid", "--data="], record(type_=5, length=0, cycle=10, id_word=0x50)),
]


def test_records_reach_the_device_and_list_reads_them_back(bench):
    # Device c holds 64 tasks: each add takes the next slot.
    for slot, (words, want) in enumerate(CASES):
        bench.ctl("log-clear", "c")
        r = bench.run("txtask", "add", "--channel=10358/0", *words, "--format=json")
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)["taskid"] == slot
        writes = [d for d in bench.ctrl_requests("c", 0xC9) if d["value"] == slot]
        assert len(writes) == 1, words
        assert bytes.fromhex(writes[0]["data"]) == want, words
    r = bench.run("txtask", "list", "--channel=10358/0", "--format=json")
    doc = json.loads(r.stdout)
    assert doc["count"] == len(CASES)
    assert [(t["taskid"], t["type"], t["id"]) for t in doc["tasks"]] == [
        (0, "fixed", "0x123"), (1, "fixed", "0x18DAF110"), (2, "fixed", "0x321"), (3, "incdata", "0x50"),
        (4, "incid", "0x50"), (5, "randomdata", "0x50"), (6, "randomid", "0x50")]
    assert doc["tasks"][1] == {"taskid": 1, "type": "fixed", "cycle": 20, "delay": 5, "nrounds": 9,
                               "id": "0x18DAF110", "flags": 1, "length": 3}
    # Firmware before 2.6.0.0 gets no commit requests around the task writes.
    assert commits_around_task_writes(bench, "c") == (False, False)


def commits_around_task_writes(bench, dev):
    """Whether 0xFE 0x2222 comes right before the first and right after the last 0xC9."""
    out = [(d["request"], d["value"]) for d in bench.ctrl_requests(dev, None, "out")]
    first = next(i for i, x in enumerate(out) if x[0] == 0xC9)
    last = max(i for i, x in enumerate(out) if x[0] == 0xC9)
    return (first > 0 and out[first - 1] == (0xFE, 0x2222),
            last + 1 < len(out) and out[last + 1] == (0xFE, 0x2222))


def test_outputs_in_every_format(bench):
    r = bench.run("txtask", "add", "--channel=10357/0", "--message=0x123", "--cycle=100", "--data=01 02")
    assert (r.returncode, r.stdout) == (0, "TX task 0 added on channel 2: type=fixed cycle=100ms id=0x123\n")
    assert bench.run("txtask", "add", "--channel=10357/0", "--message=0x7", "--cycle=5", "--data=").returncode == 0
    text = bench.run("txtask", "list", "--channel=10357/0").stdout
    assert text == ("Task 0: type=fixed cycle=100ms delay=0 rounds=65535 id=0x123 flags=0x00 len=2\n"
                    "  Payload: 01 02 \n"
                    "Task 1: type=fixed cycle=5ms delay=0 rounds=65535 id=0x7 flags=0x00 len=0\n")
    assert bench.run("txtask", "list", "--channel=10357/0", "--format=jsonl").stdout == text
    rows = list(csv.reader(io.StringIO(bench.run("txtask", "list", "--channel=10357/0", "--format=csv").stdout)))
    assert rows == [["taskid", "type", "cycle", "delay", "nrounds", "id", "flags", "length"],
                    ["0", "fixed", "100", "0", "65535", "0x123", "0", "2"],
                    ["1", "fixed", "5", "0", "65535", "0x7", "0", "0"]]
    r = bench.run("txtask", "remove", "--channel=10357/0", "--taskid=0", "--format=jsonl")
    assert r.stdout == '{"status":"ok","message":"task removed"}\nTX task 0 removed from channel 2\n'
    r = bench.run("txtask", "remove", "--channel=10357/0", "--taskid=1", "--format=json")
    assert r.stdout == '{"status":"ok","message":"task removed"}\n'
    assert bench.run("txtask", "list", "--channel=10357/0").stdout == "No TX tasks on channel 2\n"
    assert json.loads(bench.run("txtask", "list", "--channel=10357/0", "--format=json").stdout) == {
        "status": "ok", "channel": 2, "tasks": [], "count": 0}


@pytest.mark.parametrize("words,error", [
    (["--message=0x18DAF110", "--cycle=10"], "does not fit 11 bits; add --flags=ide"),
    (["--message=0x20000000", "--flags=ide", "--cycle=10"], "Invalid message ID: 0x20000000"),
    (["--message=0x10", "--cycle=1O"], "--cycle=1O is not a whole number"),
    (["--message=0x10", "--cycle=10", "--rounds=0"], "--rounds=0 is not a whole number"),
    (["--message=0x10", "--id=0x11", "--cycle=10"], "disagree"),
    (["--message=0x10", "--cycle=10", "--type=incdata", "--inc-nbits=40"], "--inc-nbits=40"),
])
def test_refusals_write_nothing(bench, words, error):
    bench.ctl("log-clear", "b")
    r = bench.run("txtask", "add", "--channel=10357/0", *words)
    assert r.returncode == 1 and error in r.stderr, r.stderr
    assert not bench.ctrl_requests("b", 0xC9)


def test_capacities_full_table_and_commit_requests(bench):
    # Firmware 2.6 without a reported capacity holds one task.
    assert bench.run("txtask", "add", "--channel=10356/0", "--message=0x1", "--cycle=10").returncode == 0
    r = bench.run("txtask", "add", "--channel=10356/0", "--message=0x2", "--cycle=10")
    assert (r.returncode, r.stderr) == (1, "ERROR: Maximum number of TX tasks (1) reached\n")
    r = bench.run("txtask", "remove", "--channel=10356/0", "--taskid=1")
    assert "Invalid task ID 1 (valid range: 0-0)" in r.stderr
    # 2.6.0.0 and later bracket the task writes with 0xFE 0x2222.
    assert commits_around_task_writes(bench, "a") == (True, True)
    # Reported capacity 4: four adds, then full; the table read stops at 4.
    for i in range(4):
        assert bench.run("txtask", "add", "--channel=10357/1", f"--message=0x{i + 1:X}", "--cycle=10").returncode == 0
    bench.ctl("log-clear", "b")
    r = bench.run("txtask", "add", "--channel=10357/1", "--message=0x9", "--cycle=10", "--format=json")
    assert json.loads(r.stdout)["message"] == "Maximum number of TX tasks (4) reached"
    assert sorted(d["value"] for d in bench.ctrl_requests("b", 0xD9)) == [0, 1, 2, 3]
    assert not bench.ctrl_requests("b", 0xC9)


def test_failed_table_read_writes_nothing(bench):
    assert bench.run("txtask", "add", "--channel=10357/0", "--message=0x5", "--cycle=10").returncode == 0
    bench.ctl("stall", "b", "0xD9", "on")
    bench.ctl("log-clear", "b")
    r = bench.run("txtask", "add", "--channel=10357/0", "--message=0x6", "--cycle=10")
    assert r.returncode == 1 and "ZM_GetTxTasks failed" in r.stderr
    assert not bench.ctrl_requests("b", 0xC9)
    bench.ctl("stall", "b", "0xD9", "off")
    doc = json.loads(bench.run("txtask", "list", "--channel=10357/0", "--format=json").stdout)
    assert [t["id"] for t in doc["tasks"]] == ["0x5"]   # the unknown task was not replaced


def test_task_frames_reach_recv_and_python_can(bench):
    # Standalone close stops the controller, so the task runs while message
    # recv holds the channel open again.
    r = bench.run("txtask", "add", "--channel=10357/0", "--id=0x18DAF110", "--flags=ide", "--cycle=10",
                  "--data=11 22")
    assert r.returncode == 0, r.stderr
    rx = bench.recv("--channel=10356/0", "--count=3", "--duration=20", "--format=jsonl")
    tx = bench.recv("--channel=10357/0", "--duration=3", "--format=jsonl")
    out, err = rx.communicate(timeout=30)
    assert rx.returncode == 0, err
    recs = [json.loads(x) for x in out.splitlines()]
    assert [(r["id"], r["flags"], r["data"]) for r in recs] == [("0x18DAF110", "ide+", "1122")] * 3
    script = textwrap.dedent("""\
        import can
        bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=PORT)
        got = []
        while len(got) < 3:
            m = bus.recv(10)
            assert m is not None, "no frame"
            if m.arbitration_id == 0x18DAF110:
                got.append(m)
        # python-can 4.1's socketcand client does not report the identifier
        # kind; the full 29 bits arriving shows the extended frame.
        print(len(got), bytes(got[0].data).hex())
        bus.shutdown()
        """)
    r = bench.python_can(script)
    assert r.stdout.strip() == "3 1122", r.stderr
    tx.communicate(timeout=30)
