"""The Web API's transmit task and route tables (/api/v1/tx-tasks,
/api/v1/routes) against a real daemon on simulated analyzers: every route's
answer and refusals, a task heard cycling on the bus until its DELETE, a LIN
slave response armed and answering a master, and a route forwarding between
two ports of one device until its DELETE. HTTP clients run inside the test's
sandbox (python3 http.client)."""
from __future__ import annotations

import json
import textwrap

import pytest

import web_api

# a: old firmware without a reported capacity (one task place); b: CAN on
# buses A and B and a LIN master port on L; c: the LIN slave on L.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 6}, {bus: L, cap: 1}, {bus: M, cap: 1}]}
      - {name: c, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0,
         ports: [{bus: L, cap: 1}, {bus: M, cap: 1}]}
    """)

# Collects one bus's frames for a while (python-can's socketcand client).
LISTEN = textwrap.dedent("""\
    import can, json, sys, time
    bus = can.Bus(interface="socketcand", channel=sys.argv[1], host="127.0.0.1", port=PORT)
    print("joined", flush=True)
    end = time.monotonic() + float(sys.argv[2])
    got = []
    while time.monotonic() < end:
        m = bus.recv(0.05)
        if m is not None:
            got.append([m.arbitration_id, bytes(m.data).hex().upper(), time.monotonic()])
    print(json.dumps(got), flush=True)
    bus.shutdown()
    """)


class Bench(web_api.WebBench):
    def http(self, *calls):
        """[status, doc] for each (method, path[, body]), in order."""
        return web_api.run_calls(self, calls)

    def listen(self, bus, seconds):
        p = self.sandbox.popen(["/usr/bin/python3", "-c", LISTEN.replace("PORT", str(self.socketcand_port)), bus,
                                str(seconds)], env=self.env)
        assert p.stdout.readline().strip() == "joined", p.stderr.read()
        return p

    @staticmethod
    def heard(p):
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
        return json.loads(out)


@pytest.fixture
def bench(sandbox, zmcli):
    # Slots: 0 a/0 (bus A), 1 b/0 (A), 2 b/1 (B), 3 a/1 (B), 4 b/2 LIN master, 5 c/0 LIN slave.
    with web_api.served(Bench(sandbox, zmcli, CONFIG), "10356/0", "10357/0", "10357/1", "10356/1",
                        ["--channel=10357/2", "--mode=master"], ["--channel=10358/0", "--mode=slave"]) as b:
        yield b


def error_of(doc):
    return doc["error"]["code"] if isinstance(doc, dict) and "error" in doc else doc


TX = "/api/v1/tx-tasks"
ROUTES = "/api/v1/routes"
B0 = "10357/0"


def test_txtask_requests_and_refusals(bench):
    cases = [
        # (method, path, body) -> status, code (or the task id a success gives)
        (("GET", TX), 400, "channel_required"),
        (("GET", TX + "?channel=10359/0"), 404, "channel_not_found"),
        (("POST", TX, "[1]"), 400, "invalid_txtask_request"),
        (("POST", TX, "{"), 400, "invalid_txtask_request"),
        (("POST", TX, {"message_id": 1}), 400, "invalid_txtask_request"),
        (("POST", TX, {"channel": B0}), 400, "invalid_txtask_request"),
        (("POST", TX, {"channel": 5, "message_id": 1}), 400, "invalid_txtask_request"),
        (("POST", TX, {"channel": B0, "message_id": -1}), 400, "invalid_txtask_request"),
        (("POST", TX, {"channel": B0, "message_id": 4294967296}), 400, "invalid_txtask_request"),
        (("POST", TX, {"channel": B0, "message_id": 1, "cycle_ms": 3600001}), 400, "invalid_txtask_request"),
        (("POST", TX, {"channel": B0, "message_id": 1, "rounds": 65536}), 400, "invalid_txtask_request"),
        (("POST", TX, {"channel": B0, "message_id": 1, "flags": "ide"}), 400, "invalid_txtask_request"),
        (("POST", TX, {"channel": B0, "message_id": 1, "data": "ABC"}), 400, "invalid_txtask_request"),
        (("POST", TX, {"channel": B0, "message_id": 1, "data": "ZZ"}), 400, "invalid_txtask_request"),
        (("POST", TX, {"channel": B0, "message_id": 1, "type": 3}), 400, "invalid_txtask_request"),
        (("POST", TX, {"channel": "10359/0", "message_id": 1}), 404, "channel_not_found"),
        (("POST", TX, {"channel": B0, "message_id": 1, "type": "bogus"}), 400, "invalid_txtask_type"),
        (("POST", TX, {"channel": B0, "message_id": 0x800}), 400, "invalid_can_txtask"),
        (("POST", TX, {"channel": B0, "message_id": 0x20000000, "flags": 1}), 400, "invalid_can_txtask"),
        (("POST", TX, {"channel": B0, "message_id": 1, "data": "00" * 9}), 400, "invalid_txtask"),
        (("POST", TX, {"channel": B0, "message_id": 1, "cycle_ms": 70000}), 400, "invalid_txtask"),
        (("POST", TX, {"channel": B0, "message_id": 1, "flags": 0x40}), 400, "invalid_txtask"),
        # A LIN channel's task is a slave response: a slave, no timing, 0..0x3F, 8 bytes.
        (("POST", TX, {"channel": "10357/2", "message_id": 0x23}), 400, "invalid_lin_response_task"),
        (("POST", TX, {"channel": "10358/0", "message_id": 0x23, "cycle_ms": 10}), 400, "invalid_lin_response_task"),
        (("POST", TX, {"channel": "10358/0", "message_id": 0x40}), 400, "invalid_lin_response_task"),
        (("POST", TX, {"channel": "10358/0", "message_id": 0x23, "data": "00" * 9}), 400,
         "invalid_lin_response_task"),
        (("POST", TX, {"channel": "10358/0", "message_id": 0x23, "checksum": "bogus"}), 400,
         "invalid_lin_response_task"),
        # Successes: extended and FD tasks on b; a's only place, then a full table.
        (("POST", TX, {"channel": B0, "message_id": 0x18DAF110, "flags": 1, "data": "0102", "cycle_ms": 100,
                       "rounds": 5, "delay_ms": 7, "type": "incdata"}), 400, "invalid_txtask"),
        (("POST", TX, {"channel": B0, "message_id": 0x18DAF110, "flags": 1, "data": "01020304", "cycle_ms": 100,
                       "rounds": 5, "delay_ms": 7, "type": "incdata"}), 201, 0),
        (("POST", TX, {"channel": B0, "message_id": 0x7FF, "flags": 8, "data": "AA" * 12, "cycle_ms": 0}), 201, 1),
        (("POST", TX, {"channel": "10356/0", "message_id": 0x10}), 201, 0),
        (("POST", TX, {"channel": "10356/0", "message_id": 0x11}), 400, "invalid_txtask"),
        # Deletes: a decimal 0..63 and the channel query.
        (("DELETE", TX + "/64?channel=" + B0), 400, "invalid_txtask_request"),
        (("DELETE", TX + "/x1?channel=" + B0), 400, "invalid_txtask_request"),
        (("DELETE", TX + "/-1?channel=" + B0), 400, "invalid_txtask_request"),
        (("DELETE", TX + "/0"), 400, "invalid_txtask_request"),
        (("DELETE", TX + "/0?channel=10359/0"), 404, "channel_not_found"),
        (("DELETE", TX + "/2?channel=" + B0), 404, "txtask_not_found"),
        (("DELETE", TX + "/0?channel=" + B0), 200, None),
        # A removed task leaves its place empty: gone for a second DELETE.
        (("DELETE", TX + "/0?channel=" + B0), 404, "txtask_not_found"),
    ]
    got = bench.http(*[c[0] for c in cases])
    for (call, status, want), (st, doc) in zip(cases, got):
        if status in (200, 201):
            assert st == status and doc["status"] == "ok", (call, st, doc)
            if want is not None:
                assert doc["task_id"] == want, (call, doc)
        else:
            assert (st, error_of(doc)) == (status, want), (call, st, doc)
            assert doc["status"] == "error"

    listed = bench.http(("GET", TX + "?channel=" + B0), ("GET", TX + "?channel=10356/0"))
    assert listed[0] == [200, {"status": "ok", "count": 1, "tasks": [
        {"task_id": 1, "message_id": 0x7FF, "flags": 8, "cycle_ms": 0, "rounds": 65535, "delay_ms": 0,
         "type": "fixed", "data": "AA" * 12}]}]
    assert listed[1][1]["tasks"][0]["message_id"] == 0x10 and listed[1][1]["tasks"][0]["cycle_ms"] == 10
    # The daemon's own listing sees the same table.
    doc = json.loads(bench.ok("--format=json", "txtask", "list", "--channel=" + B0))
    assert [(t["index"], t["id"]) for t in doc["tasks"]] == [(1, "0x7FF")]


def generation(bench, slot):
    doc = json.loads(bench.ok("--format=json", "daemon", "status"))
    return next(c["config_generation"] for c in doc["channels"] if c["slot"] == slot)


def test_txtask_cycles_on_the_bus_until_deleted(bench):
    before = generation(bench, 1)
    p = bench.listen("A", 1.5)
    st, doc = bench.http(("POST", TX, {"channel": B0, "message_id": 0x123, "data": "AABB", "cycle_ms": 20}))[0]
    assert (st, doc) == (201, {"status": "ok", "task_id": 0})
    # A change commits the slot's configuration.
    assert generation(bench, 1) > before
    frames = [f for f in bench.heard(p) if f[0] == 0x123]
    # 20 ms for a good part of 1.5 s: generous for a loaded machine.
    assert len(frames) >= 10 and all(f[1] == "AABB" for f in frames)
    before = generation(bench, 1)
    st, doc = bench.http(("DELETE", TX + "/0?channel=" + B0))[0]
    assert (st, doc["status"]) == (200, "ok")
    assert generation(bench, 1) > before
    p = bench.listen("A", 1.0)
    assert [f for f in bench.heard(p) if f[0] == 0x123] == []


def test_lin_slave_response_task_is_armed(bench):
    def master_read(id_, dlc):
        doc = json.loads(bench.run("--format=json", "message", "send", "--channel=10357/2", f"--id={id_}",
                                   "--type=master-read", f"--dlc={dlc}", "--timeout=200").stdout)
        return doc["results"][0]["outcome"], doc["results"][0].get("data")

    got = bench.http(("POST", TX, {"channel": "10358/0", "message_id": 0x23, "data": "09", "cycle_ms": 0,
                                   "checksum": "enhanced"}),
                     ("POST", TX, {"channel": "10358/0", "message_id": 0x24, "data": "0A0B"}),
                     ("GET", TX + "?channel=10358/0"))
    assert [g[0] for g in got] == [201, 201, 200]
    assert [got[0][1]["task_id"], got[1][1]["task_id"]] == [0, 1]
    assert [(t["message_id"], t["data"], t["cycle_ms"]) for t in got[2][1]["tasks"]] == [(0x23, "09", 0),
                                                                                       (0x24, "0A0B", 0)]
    # Armed: the slave answers the master's headers at once.
    assert master_read("0x23", 1) == ("ok", "09")
    assert master_read("0x24", 2) == ("ok", "0A0B")
    assert bench.http(("DELETE", TX + "/0?channel=10358/0"))[0][0] == 200
    assert master_read("0x24", 2) == ("ok", "0A0B")


def test_route_requests_and_refusals(bench):
    cases = [
        (("GET", ROUTES), 400, "channel_required"),
        (("GET", ROUTES + "?channel=10359/0"), 404, "channel_not_found"),
        (("POST", ROUTES, "nope"), 400, "invalid_route_request"),
        (("POST", ROUTES, {}), 400, "invalid_route_request"),
        (("POST", ROUTES, {"source": B0}), 400, "invalid_route_request"),
        (("POST", ROUTES, {"target": B0}), 400, "invalid_route_request"),
        (("POST", ROUTES, {"source": B0, "target": "10357/1", "message_id": "0x321"}), 400, "invalid_route_request"),
        (("POST", ROUTES, {"source": B0, "target": "10357/1", "message_id": 1.5}), 400, "invalid_route_request"),
        (("POST", ROUTES, {"source": B0, "target": "10357/1", "message_id": -3}), 400, "invalid_route_request"),
        (("POST", ROUTES, {"source": "10359/0", "target": "10357/1"}), 404, "channel_not_found"),
        (("POST", ROUTES, {"source": B0, "target": "10358/1"}), 404, "channel_not_found"),
        (("POST", ROUTES, {"source": "10356/0", "target": "10357/1"}), 400, "cross_device_route"),
        (("POST", ROUTES, {"source": B0, "target": "10357/1", "message_id": 0x20000000}), 400, "invalid_route"),
        (("POST", ROUTES, {"source": B0, "target": "10357/1", "message_id": 0x321}), 201, 0),
        (("POST", ROUTES, {"source": B0, "target": "10357/1"}), 201, 1),
        (("DELETE", ROUTES + "/64?channel=" + B0), 400, "invalid_route_request"),
        (("DELETE", ROUTES + "/0"), 400, "invalid_route_request"),
        (("DELETE", ROUTES + "/0?channel=10359/0"), 404, "channel_not_found"),
        (("DELETE", ROUTES + "/2?channel=" + B0), 404, "route_not_found"),
    ]
    got = bench.http(*[c[0] for c in cases])
    for (call, status, want), (st, doc) in zip(cases, got):
        if status == 201:
            assert (st, doc) == (201, {"status": "ok", "route_id": want}), (call, st, doc)
        else:
            assert (st, error_of(doc)) == (status, want), (call, st, doc)
    assert got[3][1]["error"]["message"] == "route requires source and target channels"
    assert got[6][1]["error"]["message"] == "route message_id is invalid"
    assert got[9][1]["error"]["message"] == "route source and target must both be open"

    st, doc = bench.http(("GET", ROUTES + "?channel=" + B0))[0]
    assert (st, doc) == (200, {"status": "ok", "count": 2, "routes": [
        {"route_id": 0, "source_slot": 1, "target_slot": 2, "id_mask": 0x1FFFFFFF, "id_value": 0x321},
        {"route_id": 1, "source_slot": 1, "target_slot": 2, "id_mask": 0, "id_value": 0}]})
    # Removing route 0 moves route 1 up (the daemon keeps the order added).
    got = bench.http(("DELETE", ROUTES + "/0?channel=" + B0), ("GET", ROUTES + "?channel=" + B0))
    assert got[0][0] == 200
    assert [(r["route_id"], r["id_mask"]) for r in got[1][1]["routes"]] == [(0, 0)]
    doc = json.loads(bench.ok("--format=json", "route", "list", "--channel=" + B0))
    assert doc["count"] == 1

    # The table holds 64: the 65th is refused.
    got = bench.http(*[("POST", ROUTES, {"source": B0, "target": "10357/1", "message_id": i}) for i in range(64)])
    assert [g[0] for g in got[:63]] == [201] * 63
    assert (got[63][0], error_of(got[63][1])) == (400, "invalid_route")


def test_route_forwards_within_a_device_until_deleted(bench):
    st, doc = bench.http(("POST", ROUTES, {"source": B0, "target": "10357/1", "message_id": 0x321}))[0]
    assert st == 201
    p = bench.listen("B", 2.0)
    bench.ok("message", "send", "--channel=10356/0", "--id=0x321", "--data=0102")
    bench.ok("message", "send", "--channel=10356/0", "--id=0x322", "--data=0304")
    heard = [(f[0], f[1]) for f in bench.heard(p)]
    # b/0 receives on bus A and its route sends the filtered frame out of b/1 on bus B.
    assert (0x321, "0102") in heard and all(f[0] != 0x322 for f in heard)
    assert bench.http(("DELETE", ROUTES + "/0?channel=" + B0))[0][0] == 200
    p = bench.listen("B", 1.5)
    bench.ok("message", "send", "--channel=10356/0", "--id=0x321", "--data=0102")
    assert [f for f in bench.heard(p) if f[0] == 0x321] == []
