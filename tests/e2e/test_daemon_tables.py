"""The daemon's table commands against the simulator: transmit tasks seen on
the bus by python-can, LIN slave responses answering a simulated master, the
system schedule's headers in a listening node's log, routes forwarding
between the buses of one device, the refusals, and the reload of every table
after `daemon restart` and a bus-off reopen."""
from __future__ import annotations

import json
import textwrap
import time

import pytest

from simbench import SimBench

# a: old firmware, no reported capacities (one task slot, routes cleared 4 at
# a time); b: buses A and B plus a LIN master port on L; c: the LIN slave on
# L; d: old firmware that reports a capacity of 3 tasks.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 6}, {bus: L, cap: 1}, {bus: M, cap: 1}]}
      - {name: c, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0,
         ports: [{bus: L, cap: 1}, {bus: M, cap: 1}]}
      - {name: d, pid: 0x5021, serial: "10359", uid: 5A4D00000004, firmware: 2.6.0.0, ports: [{bus: C}],
         properties: {66: 3}}
    """)

# Collects the frames of one bus for a while; prints them as JSON. (python-can's
# socketcand client marks every frame extended: the identifier layout is
# checked in the task records instead.)
LISTEN = textwrap.dedent("""\
    import can, json, sys, time
    bus = can.Bus(interface="socketcand", channel=sys.argv[1], host="127.0.0.1", port=PORT)
    print("joined", flush=True)
    end = time.monotonic() + float(sys.argv[2])
    got = []
    while time.monotonic() < end:
        m = bus.recv(0.05)
        if m is not None:
            got.append([m.arbitration_id, bytes(m.data).hex().upper()])
    print(json.dumps(got), flush=True)
    bus.shutdown()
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

    def listen(self, bus, seconds):
        p = self.sandbox.popen(["/usr/bin/python3", "-c", LISTEN.replace("PORT", str(self.socketcand_port)), bus,
                                str(seconds)], env=self.env)
        assert p.stdout.readline().strip() == "joined", p.stderr.read()
        return p

    @staticmethod
    def heard(p):
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
        return [tuple(x) for x in json.loads(out)]

    def lin_headers(self, device="c"):
        """(µs, identifier) of every LIN frame the listening node received."""
        out = []
        for e in self.log(device, "in"):
            rec = bytes.fromhex(e["data"]["record"])
            out.append((e["t"], rec[8]))
        return out


@pytest.fixture
def bench(sandbox, zmcli):
    b = Bench(sandbox, zmcli, CONFIG)
    yield b
    b.run("daemon", "stop")


def c9_records(bench, device):
    """128-byte task records written to the device, in order."""
    out = []
    for d in bench.ctrl_requests(device, 0xC9, "out"):
        data = bytes.fromhex(d["data"])
        out += [data[i:i + 128] for i in range(0, len(data), 128)]
    return out


def test_can_tasks_reach_the_bus_like_standalone_ones(bench):
    # The standalone record first (no daemon), for the same options.
    options = ["--id=0x1234567", "--flags=ide", "--data=11 22 33", "--cycle=10", "--rounds=3"]
    bench.ok("txtask", "add", "--channel=10357/1", *options)
    standalone = [r for r in c9_records(bench, "b") if r[0] != 0][-1]
    bench.ctl("log-clear", "b")

    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10357/0")
    peer = bench.listen("A", 1.5)
    bench.ok("txtask", "add", "--channel=10357/0", *options)
    bench.ok("txtask", "add", "--channel=10357/0", "--id=0x123", "--data=01 02", "--cycle=20", "--count=2")
    # Pattern options reach the record: an incrementing byte 0 from 5 to 6.
    bench.ok("txtask", "add", "--channel=10357/0", "--id=0x124", "--type=incdata", "--data=00", "--inc-nbits=8",
             "--inc-min=5", "--inc-max=6", "--cycle=10", "--rounds=2")
    bench.ok("txtask", "add", "--channel=10357/0", "--id=0x7F0", "--type=randomid", "--inc-min=0x700",
             "--inc-max=0x70F", "--cycle=10", "--rounds=4")
    frames = bench.heard(peer)
    daemon = [r for r in c9_records(bench, "b") if r[0] != 0][0]
    assert daemon == standalone

    # Every write loads the whole table, which restarts the tasks before it:
    # only the last one's rounds can be counted.
    assert (0x1234567, "112233") in frames and (0x123, "0102") in frames
    assert {d for i, d in frames if i == 0x124} == {"05", "06"}
    random_ids = [i for i, d in frames if i not in (0x1234567, 0x123, 0x124)]
    assert len(random_ids) == 4 and len(set(random_ids)) > 1, frames
    listed = json.loads(bench.ok("txtask", "list", "--channel=10357/0", "--format=json"))
    assert [(t["index"], t["type"], t["id"], t["flags"]) for t in listed["tasks"]] == [
        (0, "fixed", "0x1234567", 1), (1, "fixed", "0x123", 0), (2, "incdata", "0x124", 0),
        (3, "randomid", "0x7F0", 0)]
    # Removing task 0 keeps the others at their places.
    assert bench.ok("txtask", "remove", "--channel=10357/0", "--taskid=0") == "OK: txtask removed\n"
    text = bench.ok("txtask", "list", "--channel=10357/0")
    assert text.splitlines()[0] == "OK: 3 txtask(s) on channel 0"
    assert text.splitlines()[1] == "  Task 1: type=fixed id=0x123 cycle=20ms len=2 [0102...]"
    assert bench.fails("txtask", "remove", "--channel=10357/0", "--taskid=4") == "ERROR: invalid taskid\n"


@pytest.mark.parametrize("words, message", [
    ([], "ERROR: --message or --id is required"),
    (["--id=0x800"], "ERROR: Message ID 0x800 does not fit 11 bits; add --flags=ide to send it as an extended "
                     "identifier"),
    (["--id=0x20000000", "--flags=ide"], "ERROR: Invalid message ID: 0x20000000 (above 0x1FFFFFFF, the largest "
                                         "identifier)"),
    (["--id=0x12", "--cycle=1o"], "ERROR: --cycle=1o is not a whole number from 0 to 65535"),
    (["--id=0x12", "--cycle=70000"], "ERROR: --cycle=70000 is not a whole number from 0 to 65535"),
    (["--id=0x12", "--delay=-1"], "ERROR: --delay=-1 is not a whole number from 0 to 65535"),
    (["--id=0x12", "--rounds=x"], "ERROR: --rounds=x is not a whole number from 1 to 65534 (leave it out for "
                                  "unlimited)"),
    (["--id=0x12", "--type=burst"], "ERROR: Unknown TX task type: burst (fixed/incdata/incid/random/randomdata/"
                                    "randomid)"),
    (["--id=0x12", "--flags=idee"], "ERROR: Unknown flag 'idee' in --flags=idee (ide, rtr, brs, fdf, esi)"),
])
def test_txtask_refusals_match_the_standalone_words(bench, words, message):
    cycle = [] if any(w.startswith("--cycle=") for w in words) else ["--cycle=10"]  # required standalone
    standalone = bench.fails("txtask", "add", "--channel=10357/0", *words, *cycle)
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10357/0")
    assert bench.fails("txtask", "add", "--channel=10357/0", *words) == message + "\n"
    if words:  # the standalone command needs --message where the daemon takes either
        assert standalone == message + "\n"
    assert json.loads(bench.ok("txtask", "list", "--channel=10357/0", "--format=json"))["count"] == 0


def test_task_capacity_follows_firmware_and_the_reported_property(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10356/0")
    bench.ok("channel", "open", "--channel=10359/0")
    bench.ok("txtask", "add", "--channel=10356/0", "--id=0x10")
    assert bench.fails("txtask", "add", "--channel=10356/0", "--id=0x11") == "ERROR: TX task table is full\n"
    for i in range(3):
        bench.ok("txtask", "add", "--channel=10359/0", f"--id=0x{0x20 + i:X}")
    assert bench.fails("txtask", "add", "--channel=10359/0", "--id=0x30") == "ERROR: TX task table is full\n"
    # A removed task's place is taken by the next add (the others keep their
    # indices), so adding and removing never fills the table for good.
    for _ in range(5):
        bench.ok("txtask", "remove", "--channel=10359/0", "--taskid=1")
        bench.ok("txtask", "add", "--channel=10359/0", "--id=0x31")
    assert bench.fails("txtask", "add", "--channel=10359/0", "--id=0x32") == "ERROR: TX task table is full\n"
    listed = bench.ok("txtask", "list", "--channel=10359/0", "--format=json")
    assert [t.get("id") for t in json.loads(listed)["tasks"]] == ["0x20", "0x31", "0x22"], listed


def test_lin_slave_responses_answer_a_master(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")  # slot 0
    bench.ok("channel", "open", "--channel=10358/0", "--mode=slave")   # slot 1

    def master_read(id_, dlc):
        doc = json.loads(bench.run("--format=json", "message", "send", "--channel=10357/2", f"--id={id_}",
                                   "--type=master-read", f"--dlc={dlc}", "--timeout=200").stdout)
        return doc["results"][0]["outcome"], doc["results"][0].get("data")

    s = "--channel=10358/0"
    assert bench.ok("lin", "response", "set", s, "--id=0x20", "--data=01 02") == \
        "OK: LIN slave response 0x20 set (dlc=2 checksum=enhanced)\n"
    assert json.loads(bench.ok("lin", "response", "set", s, "--id=0x21", "--data=AA", "--checksum=classic",
                               "--rounds=7", "--format=json")) == {
        "status": "ok", "bus": "lin", "operation": "response-set", "channel": 1, "id": "0x21", "dlc": 1,
        "checksum": "classic"}
    assert master_read("0x20", 2) == ("ok", "0102")
    # Replaced in place: still entry 0, the master reads the new bytes.
    bench.ok("lin", "response", "set", s, "--id=0x20", "--data=03 04 05")
    assert master_read("0x20", 3) == ("ok", "030405")
    assert bench.ok("lin", "response", "list", s) == (
        "response id=0x20 dlc=3 data=03 04 05 checksum=enhanced rounds=65535\n"
        "response id=0x21 dlc=1 data=AA checksum=classic rounds=7\n")
    assert json.loads(bench.ok("lin", "response", "get", s, "--id=0x21", "--format=json")) == {
        "status": "ok", "channel": 1, "id": "0x21", "dlc": 1, "data": "AA", "checksum": "classic", "rounds": 7}
    assert bench.ok("lin", "response", "get", s, "--id=0x20") == "LIN response 0x20 [3] 03 04 05\n"

    bench.ctl("log-clear", "c")
    assert bench.ok("lin", "response", "remove", s, "--id=0x20") == "OK: LIN slave response 0x20 removed\n"
    # The device table keeps entry 1 in its place, entry 0 unused.
    assert [r[0] for r in c9_records(bench, "c")][:2] == [0, 1]
    assert master_read("0x21", 1) == ("ok", "AA")
    assert bench.fails("lin", "response", "get", s, "--id=0x20") == "ERROR: LIN slave response is not configured\n"

    # A stalled table write is refused and leaves the table as it was.
    bench.ctl("stall", "c", "0xC9", "on")
    assert bench.fails("lin", "response", "set", s, "--id=0x22", "--data=01").startswith(
        "ERROR: apply LIN response table failed: ")
    bench.ctl("stall", "c", "0xC9", "off")
    assert "0x22" not in bench.ok("lin", "response", "list", s)

    # A LIN txtask is a slave response: header-triggered only.
    assert bench.fails("txtask", "add", s, "--id=0x23", "--data=01", "--cycle=10") == \
        "ERROR: LIN slave response tasks are header-triggered fixed tasks; use --cycle=0\n"
    # It takes the place the removed 0x20 left (entry 0); the next one appends.
    out = bench.ok("txtask", "add", s, "--id=0x23", "--data=09", "--cycle=0")
    assert out == "OK: LIN slave response task 0 added on channel 1, id=0x23, dlc=1, checksum=enhanced\n"
    out = bench.ok("txtask", "add", s, "--id=0x24", "--data=0A", "--cycle=0")
    assert out == "OK: LIN slave response task 2 added on channel 1, id=0x24, dlc=1, checksum=enhanced\n"
    assert master_read("0x23", 1) == ("ok", "09")
    assert master_read("0x24", 1) == ("ok", "0A")
    assert master_read("0x21", 1) == ("ok", "AA")

    assert bench.ok("lin", "response", "clear", s, "--format=json") == \
        '{"status":"ok","operation":"response-clear","channel":1}\n'
    assert bench.ok("lin", "response", "list", s) == "OK: no LIN slave responses\n"

    for words, message in [
        (["lin", "response", "get", s], "ERROR: --id must be a LIN identifier from 0x00 to 0x3F"),
        (["lin", "response", "set", s, "--id=0x40"], "ERROR: --id must be a LIN identifier from 0x00 to 0x3F"),
        (["lin", "response", "set", s, "--id=0x20", "--data=zz"], "ERROR: invalid LIN response data"),
        (["lin", "response", "set", s, "--id=0x20", "--rounds=0"], "ERROR: --rounds must be 1..65535"),
        (["lin", "response", "set", s, "--id=0x20", "--checksum=crc"], "ERROR: invalid LIN checksum model"),
        (["lin", "response", "list", "--channel=10357/2"], "ERROR: lin response requires a channel configured as slave"),
        (["lin", "response", "list", "--channel=10357/3"], "ERROR: channel 10357/3 is not open in the daemon; open it there with 'zmcli channel open --channel=10357/3' (or stop the daemon to run standalone)"),
    ]:
        assert bench.fails(*words) == message + "\n", words


def test_system_schedule_headers_and_refusals(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")
    bench.ok("channel", "open", "--channel=10358/0", "--mode=slave")
    bench.ok("lin", "response", "set", "--channel=10358/0", "--id=0x21", "--data=5A 5B")
    m = "--channel=10357/2"
    assert bench.ok("lin", "schedule", "list", m) == "system entries=0 active=no source=zmcli\n"
    bench.ok("lin", "schedule", "add", m, "--id=0x10", "--type=master-write", "--delay=10", "--data=01 02")
    # The first add activated the schedule; the later ones reload it.
    assert json.loads(bench.ok("lin", "schedule", "list", m, "--format=json"))["schedules"][0]["active"] is True
    bench.ok("lin", "schedule", "add", m, "--id=0x21", "--type=master-read", "--delay=20", "--dlc=2")
    assert bench.ok("lin", "schedule", "add", m, "--id=0x3C", "--type=sync-break", "--delay=30") == \
        "OK: system schedule entry 2 added\n"
    assert json.loads(bench.ok("lin", "schedule", "show", m, "--format=json")) == {
        "status": "ok", "name": "system", "active": True, "entries": [
            {"entry": 0, "id": "0x10", "type": "master-write", "delay_ms": 10, "dlc": 2, "data": "0102"},
            {"entry": 1, "id": "0x21", "type": "master-read", "delay_ms": 20, "dlc": 2, "data": ""},
            {"entry": 2, "id": "0x3C", "type": "sync-break", "delay_ms": 30, "dlc": 0, "data": ""}]}
    bench.ctl("log-clear", "c")
    time.sleep(0.7)
    heard = bench.lin_headers()
    by_id = {i: [t for t, x in heard if x == i] for i in (0x10, 0x21, 0x3C)}
    assert all(len(v) >= 5 for v in by_id.values()), heard
    # Period 60 ms; offsets 10, 20, 40 ms: 0x21 10 ms after 0x10, 0x3C 20 ms after 0x21.
    for ts in by_id.values():
        gaps = [b - a for a, b in zip(ts, ts[1:])]
        assert all(abs(g - 60000) < 1500 for g in gaps), gaps
    first = by_id[0x10][0]
    nxt = lambda i: min(t for t in by_id[i] if t > first)
    assert abs(nxt(0x21) - first - 10000) < 1500 and abs(nxt(0x3C) - first - 30000) < 1500
    # The master-read was answered by the slave: its record carries the data.
    answered = [bytes.fromhex(e["data"]["record"]) for e in bench.log("b", "in")]
    assert any(r[8] == 0x21 and r[16:18] == b"\x5A\x5B" for r in answered)

    assert bench.ok("lin", "schedule", "remove", m, "--entry=1") == "OK: system schedule entry 1 removed\n"
    assert bench.ok("lin", "schedule", "deactivate", m) == "OK: system schedule deactivated\n"
    time.sleep(0.1)
    bench.ctl("log-clear", "c")
    time.sleep(0.3)
    assert bench.lin_headers() == []
    assert bench.ok("lin", "schedule", "activate", m) == "OK: system schedule activated\n"
    time.sleep(0.3)
    assert {x for _, x in bench.lin_headers()} == {0x10, 0x3C}
    assert bench.ok("lin", "schedule", "clear", m) == "OK: system schedule cleared\n"
    time.sleep(0.1)
    bench.ctl("log-clear", "c")
    time.sleep(0.3)
    assert bench.lin_headers() == []

    for words, message in [
        (["activate"], "ERROR: system schedule is empty"),
        (["frobnicate"], "ERROR: lin schedule requires list, show, add, remove, clear, activate, or deactivate"),
        (["show", "Other"], "ERROR: only the reserved system schedule is available until LDF loading is implemented"),
        (["add", "--id=0x40", "--delay=10"], "ERROR: --id must be a LIN identifier from 0x00 to 0x3F"),
        (["add", "--id=0x10", "--type=poll", "--delay=10"],
         "ERROR: schedule --type must be master-write, master-read, or sync-break"),
        (["add", "--id=0x10", "--delay=0"], "ERROR: schedule --delay must be 1..65535 ms"),
        (["add", "--id=0x10", "--delay=1O"], "ERROR: schedule --delay must be 1..65535 ms"),
        (["add", "--id=0x10", "--type=master-read", "--delay=5", "--data=01"],
         "ERROR: master-read and sync-break schedule entries cannot include --data"),
        (["add", "--id=0x10", "--delay=5", "--data=01", "--dlc=2"], "ERROR: invalid LIN schedule DLC or payload length"),
        (["add", "--id=0x10", "--type=master-read", "--delay=5", "--dlc=9"],
         "ERROR: invalid LIN schedule DLC or payload length"),
        (["add", "--id=0x10", "--delay=5", "--checksum=crc"], "ERROR: invalid LIN checksum model"),
        (["remove", "--entry=0"], "ERROR: invalid system schedule --entry"),
        (["remove", "--entry=x"], "ERROR: invalid system schedule --entry"),
    ]:
        assert bench.fails("lin", "schedule", words[0], m, *words[1:]) == message + "\n", words
    assert bench.fails("lin", "schedule", "list", "--channel=10358/0") == \
        "ERROR: lin schedule requires a channel configured as master\n"


def test_routes_forward_and_removed_routes_stop(bench):
    bench.ok("daemon", "start")
    for ch in ("10356/0", "10356/1", "10357/2"):
        bench.ok("channel", "open", f"--channel={ch}")  # slots 0, 1, 2
    assert bench.ok("route", "add", "--src=10356/0", "--dst=10356/1", "--message=0x100") == \
        "Route 0 added: port0 -> port1, message ID 0x100\n"
    # Four more; the last of five must stop forwarding when removed although
    # the device reports no capacity (4 cleared when not reported).
    for i in range(1, 5):
        bench.ok("route", "add", "--src=10356/0", "--dst=10356/1", f"--message=0x10{i}")

    def forwarded(ids):
        peer = bench.listen("B", 1.0)
        for i in ids:
            assert bench.ctl("send", "A", hex(i), "01").strip() == "acked"
        return sorted({i for i, _ in bench.heard(peer)})

    assert forwarded([0x100, 0x104, 0x200]) == [0x100, 0x104]
    assert bench.ok("route", "remove", "--src=10356/0", "--dst=10356/1", "--message=0x104") == \
        "OK: route removed\nRemoved 1 route(s) from channel 10356/0\n"
    assert forwarded([0x100, 0x104]) == [0x100]
    # A route id that does not parse never means "every identifier".
    for action in ("add", "remove"):
        assert bench.fails("route", action, "--src=10356/0", "--dst=10356/1", "--message=0x1G0") == \
            "ERROR: Invalid message ID: 0x1G0\n"
    assert bench.fails("route", "remove", "--src=10356/0", "--dst=10356/1", "--message=0x999") == \
        "ERROR: No matching route found\n"
    # A failed write keeps the host copy.
    bench.ctl("stall", "a", "0xCA", "on")
    assert bench.fails("route", "remove", "--src=10356/0", "--dst=10356/1", "--message=0x100") == \
        "ERROR: ZM_SetMsgRoutes failed: Invalid operation\n"
    assert bench.fails("route", "add", "--src=10356/0", "--dst=10356/1", "--message=0x300") == \
        "ERROR: ZM_SetMsgRoutes failed: Invalid operation\n"
    bench.ctl("stall", "a", "0xCA", "off")
    listed = json.loads(bench.ok("route", "list", "--channel=0", "--format=json"))
    assert [(r["source"], r["target"], r["idvalue"]) for r in listed["routes"]] == [
        (0, 1, "0x100"), (0, 1, "0x101"), (0, 1, "0x102"), (0, 1, "0x103")]
    assert forwarded([0x100]) == [0x100]

    assert bench.fails("route", "add", "--src=10356/0", "--dst=10357/2") == \
        "ERROR: Hardware route cannot cross devices: src 10356 -> dst 10357. Routes are confined to one device's own " \
        "ports.\n"
    for i in range(4, 64):
        bench.ok("route", "add", "--src=10356/0", "--dst=10356/1", f"--message=0x{0x400 + i:X}")
    assert bench.fails("route", "add", "--src=10356/0", "--dst=10356/1") == "ERROR: Maximum number of routes (64) reached\n"
    # A closed slot still lists what it stores.
    bench.ok("channel", "close", "--channel=10356/0")
    text = bench.ok("route", "list", "--channel=0")
    assert text.splitlines()[0] == "OK: 64 route(s) on channel 0"
    assert text.splitlines()[1] == "  Route 0: src=-1 -> tgt=-1 id=0x1FFFFFFF/0x100"


def wait_for_log(bench, since, *texts, timeout=20.0):
    """The daemon log after offset `since` once it holds every text; each
    `daemon status` also drives the recovery tick."""
    deadline = time.monotonic() + timeout
    while True:
        log = bench.daemon_log()[since:]
        if all(t in log for t in texts) or time.monotonic() > deadline:
            return log
        bench.run("daemon", "status")
        time.sleep(0.05)


def test_restart_and_busoff_reload_the_tables(bench):
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10357/0")                   # slot 0, bus A
    bench.ok("channel", "open", "--channel=10357/1")                   # slot 1, bus B
    bench.ok("channel", "open", "--channel=10358/0", "--mode=slave")   # slot 2
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")  # slot 3
    bench.ok("txtask", "add", "--channel=10357/0", "--id=0x321", "--data=07", "--cycle=10")
    bench.ok("route", "add", "--src=10357/1", "--dst=10357/0", "--message=0x55")
    bench.ok("lin", "response", "set", "--channel=10358/0", "--id=0x20", "--data=0D")
    # What the commands wrote: each reload must write the same again.
    task_records = c9_records(bench, "b")
    route_table = bench.ctrl_requests("b", 0xCA, "out")[-1]["data"]

    def master_read():
        doc = json.loads(bench.run("--format=json", "message", "send", "--channel=10357/2", "--id=0x20",
                                   "--type=master-read", "--dlc=1", "--timeout=200").stdout)
        return doc["results"][0]["outcome"], doc["results"][0].get("data")

    for trigger in ("restart", "busoff"):
        bench.ctl("log-clear", "b")
        bench.ctl("log-clear", "c")
        if trigger == "restart":
            bench.ok("daemon", "restart")
        else:
            # This firmware leaves bus-off through a loopback burst; with
            # every bulk OUT transfer failing the burst never clears it, so
            # the tick gives up and reopens both CAN slots.
            since = len(bench.daemon_log())
            bench.ctl("out-error", "b", "1000000", "io")
            bench.ctl("busoff", "b", "0")
            bench.ctl("busoff", "b", "1")
            log = wait_for_log(bench, since, "Daemon: slot 0 recovered (SN=10357 port=0)\n",
                               "Daemon: slot 1 recovered (SN=10357 port=1)\n")
            bench.ctl("out-error", "b", "0", "io")
            for slot in (0, 1):
                assert f"Daemon: slot {slot} BUSOFF recovery failed (" in log, log
                assert f"Daemon: slot {slot} recovered (SN=10357 port={slot})\n" in log, log
            assert "slot 2 recovered" not in log and "slot 3 recovered" not in log, log
        assert task_records and c9_records(bench, "b") == task_records, trigger
        assert [d["data"] for d in bench.ctrl_requests("b", 0xCA, "out")] == [route_table], trigger
        primed = [e for e in bench.log("c", "out") if e["data"].get("record")]
        # Only a restart reopens the slave; a bus-off leaves it and its
        # primed response alone.
        assert bool(primed) == (trigger == "restart"), (trigger, primed)
        peer = bench.listen("A", 0.5)
        bench.ctl("send", "B", "0x55", "AB")
        frames = bench.heard(peer)
        assert (0x321, "07") in frames and (0x55, "AB") in frames, (trigger, frames)
        assert master_read() == ("ok", "0D"), trigger


# Sends every request on its own connection at once, waits a little, then
# times a `daemon status` sent behind them; prints the replies and the time.
BURST = textwrap.dedent("""\
    import json, socket, sys, time
    reqs = json.loads(sys.argv[1])
    conns = []
    for r in reqs:
        s = socket.create_connection(("127.0.0.1", 4502), timeout=30)
        s.sendall(r.encode() + b"\\n")
        conns.append(s)
    time.sleep(0.2)
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", 4502), timeout=30)
    s.sendall(b"daemon status\\n")
    status = b""
    while not status.endswith(b"\\n"):
        b = s.recv(65536)
        if not b:
            break
        status += b
    took = time.monotonic() - t0
    replies = []
    for c in conns:
        out = b""
        while True:
            b = c.recv(65536)
            if not b or out.endswith(b"\\n"):
                break
            out += b
        replies.append(out.decode())
    print(json.dumps({"status": status.decode(), "took": took, "replies": replies}))
    """)


def test_arming_responses_leaves_the_daemon_answering(bench):
    # Each arming ends with a pause for the device; a burst of them must not
    # queue a status request behind all those pauses.
    bench.ok("daemon", "start")
    bench.ok("channel", "open", "--channel=10358/0", "--mode=slave")
    reqs = [f"lin response set --channel=10358/0 --id=0x{i:02X} --data={i:02X}" for i in range(20)]
    reqs += [f"txtask add --channel=10358/0 --id=0x{i:02X} --data={i:02X} --cycle=0" for i in range(0x20, 0x34)]
    r = bench.sandbox.run(["/usr/bin/python3", "-c", BURST, json.dumps(reqs)], env=bench.env, timeout=120)
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["status"].startswith("OK: daemon running"), doc["status"]
    assert doc["took"] < 1.0, doc
    busy = "ERROR: concurrent traffic limit reached; retry later\n"
    done = [x for x in doc["replies"] if x != busy]
    assert done and all(x.startswith("OK: LIN slave response") for x in done), doc["replies"]
    # What was answered OK is in the table and was armed.
    listed = bench.ok("lin", "response", "list", "--channel=10358/0")
    for req, rep in zip(reqs, doc["replies"]):
        if rep != busy:
            assert f"id=0x{req.split('--id=0x')[1][:2]}" in listed, (req, listed)
