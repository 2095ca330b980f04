"""POST /api/v1/messages against a real daemon on simulated analyzers: the
body and bounds refusals, CAN frames as a python-can peer (socketcand) and
another simulated port see them, LIN master writes and reads against a
primed slave, and the Idempotency-Key: one frame for a repeated request,
the replay header, conflicts, over-long keys and a key whose series runs.
HTTP clients run inside the test's sandbox (python3 http.client)."""
from __future__ import annotations

import json
import signal
import textwrap
import time

import pytest

import web_api
from web_api import error

# a and b share buses A and B; b has a LIN master port on L and c the LIN
# slave there.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 2}, {bus: L, cap: 1}, {bus: M, cap: 1}]}
      - {name: c, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0,
         ports: [{bus: L, cap: 1}, {bus: M, cap: 1}]}
    """)

PRELUDE = web_api.PRELUDE + textwrap.dedent(r'''
    import threading
    def post(body, key=None, raw=None):
        h = {} if key is None else {"Idempotency-Key": key}
        r = request("POST", "/api/v1/messages", raw if raw is not None else json.dumps(body).encode(), h, timeout=30)
        data = r["body"]
        return {"status": r["status"], "replayed": r["headers"].get("idempotency-replayed"), "text": data,
                "body": json.loads(data) if data.startswith("{") else None}
    def get(path):
        r = request("GET", path, timeout=30)
        return {"status": r["status"], "body": json.loads(r["body"]) if r["body"].startswith("{") else None}
    ''')


class Bench(web_api.WebBench):
    def py(self, code: str, timeout=90):
        """Runs PRELUDE + code in the sandbox; returns the dict `out`."""
        return web_api.run_script(self, PRELUDE, code, timeout)

    def capture(self, *words):
        """A daemon capture in its own client, once the daemon holds its cursor."""
        p = self.popen("message", "recv", *words)
        time.sleep(0.5)
        return p


@pytest.fixture
def bench(sandbox, zmcli):
    with web_api.stopping(Bench(sandbox, zmcli, CONFIG)) as b:
        yield b


@pytest.fixture
def web(bench):
    """The Web service with slots 0 (10356/0) and 1 (10357/0) on bus A, 2
    (10357/1) classic CAN on bus B."""
    return web_api.start(bench, "10356/0", "10357/0", "10357/1")


ARG = "message requires channel, uint32 id, and optional bytes"
CAN = "invalid CAN id, payload length, or remote-frame payload"
# (raw body, status, answer); the body refusals come in the order the
# fields are checked, then the bounds of "message.send", then the daemon.
CASES = [
    ("", 400, error("invalid_request", "request body must be one JSON object")),
    ('["10356/0"]', 400, error("invalid_request", "request body must be one JSON object")),
    ('{"id":1}', 400, error("invalid_request", "channel is required", field="channel")),
    ('{"channel":"10356/0"}', 400, error("invalid_request", "id is required", field="id")),
    ('{"channel":"10356/0","id":"0x"}', 400,
     error("invalid_request", "id string must be one complete integer", field="id")),
    ('{"channel":"10356/0","id":"12abc"}', 400,
     error("invalid_request", "id string must be one complete integer", field="id")),
    ('{"channel":"10356/0","id":-3}', 400,
     error("invalid_request", "id must be an integer or 0x-prefixed string", field="id")),
    ('{"channel":"10356/0","id":{}}', 400,
     error("invalid_request", "id must be an integer or 0x-prefixed string", field="id")),
    ('{"channel":"10356/0","id":1,"data":[1]}', 400,
     error("invalid_request", "data must be a bounded string", field="data")),
    ('{"channel":"10356/0","id":1,"data":"' + "0" * 192 + '"}', 400,
     error("invalid_request", "data must be a bounded string", field="data")),
    ('{"channel":"10356/0","id":1,"data":"123"}', 400,
     error("invalid_request", "data must contain complete hexadecimal bytes", field="data")),
    ('{"channel":"10356/0","id":1,"data":"zz"}', 400,
     error("invalid_request", "data must contain complete hexadecimal bytes", field="data")),
    ('{"channel":"10356/0","id":1,"count":-1}', 400,
     error("invalid_request", "optional numeric fields must be non-negative integers", field="count")),
    ('{"channel":"10356/0","id":1,"timeout_ms":0.5}', 400,
     error("invalid_request", "optional numeric fields must be non-negative integers", field="timeout_ms")),
    ('{"channel":"10356/0","id":1,"type":"' + "t" * 24 + '"}', 400,
     error("invalid_request", "type must be a bounded string", field="type")),
    ('{"channel":"10356/0","id":1,"checksum":false}', 400,
     error("invalid_request", "checksum must be a bounded string", field="checksum")),
    ('{"channel":"10356/0","id":536870912}', 400, error("invalid_argument", ARG, field="id")),
    ('{"channel":"10356/0","id":1,"data":"' + "11" * 65 + '"}', 400, error("invalid_argument", ARG, field="data")),
    ('{"channel":"10356/0","id":1,"count":10001}', 400, error("invalid_argument", ARG, field="count")),
    ('{"channel":"10356/0","id":1,"count":0}', 400, error("invalid_argument", ARG, field="count")),
    ('{"channel":"10356/0","id":1,"dlc":16}', 400, error("invalid_argument", ARG, field="dlc")),
    ('{"channel":"10356/0","id":1,"timeout_ms":3600001}', 400, error("invalid_argument", ARG, field="timeout_ms")),
    ('{"channel":"10356/0","id":1,"cycle_ms":3600001}', 400, error("invalid_argument", ARG, field="cycle_ms")),
    # Within the service's bounds, outside the daemon's (a minute at most).
    ('{"channel":"10356/0","id":1,"cycle_ms":60001,"count":2}', 400,
     error("invalid_argument", ARG, reason="--cycle must be in range 0..60000 ms")),
    ('{"channel":"10356/1","id":1}', 404, error("channel_not_found", "channel selector is not open in the daemon")),
    ('{"channel":"10356/0","id":1,"type":"remote","data":"01"}', 400,
     error("invalid_can_message", CAN, reason="CAN remote frames cannot include --data")),
    ('{"channel":"10356/0","id":1,"type":"Remote"}', 400,
     error("invalid_can_message", CAN, reason="CAN --type must be data or remote")),
    ('{"channel":"10356/0","id":1,"flags":4}', 400,
     error("invalid_can_message", CAN,
           reason="CAN --flags=brs needs fdf (bit-rate switch exists only in CAN FD frames)")),
    ('{"channel":"10357/1","id":1,"data":"' + "00" * 9 + '"}', 400,
     error("invalid_can_message", CAN,
           reason="channel 10357/1 is classic CAN only: CAN FD frames (fdf, brs or more than 8 data bytes) cannot "
                  "be sent on it")),
]


def test_refusals_table(web):
    out = web.py(f"""
        for raw in {[c[0] for c in CASES]!r}:
            r = post(None, raw=raw.encode())
            out[raw] = [r["status"], r["body"]]
    """)
    for raw, status, answer in CASES:
        assert out[raw] == [status, answer], raw
    # Nothing went out: slot 1 (bus A) never saw a frame.
    h = web.py('out["h"] = get("/api/v1/messages/history?channel=10357/0")')["h"]
    assert h["status"] == 200 and h["body"]["events"] == []


PEER = textwrap.dedent("""\
    import can, json, sys
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
    print("joined", flush=True)
    got = []
    while len(got) < int(sys.argv[1]):
        m = bus.recv(20)
        if m is None:
            break
        got.append([m.arbitration_id, m.dlc, bytes(m.data).hex().upper()])
    print(json.dumps(got), flush=True)
    bus.shutdown()
    """)


def test_can_frames_reach_python_can_and_another_port(web):
    peer = web.sandbox.popen(["/usr/bin/python3", "-c", PEER, "3"], env=web.env)
    assert peer.stdout.readline().strip() == "joined"
    cap = web.capture("--channel=10357/0", "--count=5", "--duration=20", "--format=jsonl")
    out = web.py("""
        out["classic"] = post({"channel": "10356/0", "id": "0x123", "data": "112233"})
        out["ext"] = post({"channel": "10356/0", "id": 0x1ABCDE, "data": "0102", "count": 2, "cycle_ms": 10})
        out["fd"] = post({"channel": "10356/0", "id": "513", "data": "00" * 11 + "0C"})
        out["fd_flags"] = post({"channel": "10356/0", "id": 0x201, "data": "AA" * 20, "flags": 1 + 8})
    """)
    assert out["classic"]["status"] == 200 and out["classic"]["replayed"] is None
    assert out["classic"]["body"] == {"status": "ok", "result": {"channel": "10356/0", "sent": 1, "received": 0,
                                                                  "errors": 0}}
    assert out["ext"]["body"]["result"]["sent"] == 2
    assert out["fd"]["status"] == 200 and out["fd_flags"]["status"] == 200
    rc = cap.wait(timeout=40)
    recs = [json.loads(x) for x in cap.stdout.read().splitlines()]
    assert rc == 0 and len(recs) == 5
    assert [(r["id"], r["dlc"], r["ide"], r["fdf"], r["brs"], r["data"]) for r in recs] == [
        ("0x123", 3, 0, 0, 0, "112233"), ("0x1ABCDE", 2, 1, 0, 0, "0102"), ("0x1ABCDE", 2, 1, 0, 0, "0102"),
        # 12 bytes without flags: FD with bit-rate switch; flags given: as given.
        ("0x201", 9, 0, 1, 1, "00" * 11 + "0C"), ("0x201", 11, 1, 1, 0, "AA" * 20)]
    got = json.loads(peer.stdout.readline())
    peer.wait(timeout=30)
    # python-can's socketcand client carries classic frames only, and
    # identifiers, lengths and bytes of them.
    assert got == [[0x123, 3, "112233"], [0x1ABCDE, 2, "0102"], [0x1ABCDE, 2, "0102"]]


@pytest.fixture
def lin(bench):
    """Slot 0 is 10357/2, LIN master on bus L; device c is the slave there,
    held by a standalone capture (started before the daemon, which would
    otherwise take the capture itself)."""
    slave = bench.sandbox.popen([bench.zmcli, "message", "recv", "--channel=10358/0", "--mode=slave",
                                 "--duration=60", "--format=jsonl", "--verbose"], env=bench.env)
    while not slave.stderr.readline().startswith("Receiving on"):
        pass
    bench.ok("web", "start")
    bench.ctl("lin-prime", "c", "0", "0x20", "01020304", "enhanced")
    bench.ok("channel", "open", "--channel=10357/2", "--mode=master")
    yield bench
    slave.send_signal(signal.SIGINT)
    slave.communicate(timeout=30)


def test_lin_master_write_read_and_refusals(lin):
    out = lin.py("""
        out["write"] = post({"channel": "10357/2", "id": "0x12", "data": "0102", "count": 2})
        out["read"] = post({"channel": "10357/2", "id": "0x20", "type": "master-read", "dlc": 4})
        out["silent"] = post({"channel": "10357/2", "id": "0x23", "type": "master-read", "timeout_ms": 200})
        out["break"] = post({"channel": "10357/2", "id": "0x23", "type": "sync-break"})
        out["payload"] = post({"channel": "10357/2", "id": "0x20", "type": "master-read", "data": "01"})
        out["id"] = post({"channel": "10357/2", "id": "0x40"})
        out["type"] = post({"channel": "10357/2", "id": "0x20", "type": "data"})
        out["checksum"] = post({"channel": "10357/2", "id": "0x20", "checksum": "weird"})
    """)
    ok = lambda sent, received, **more: {"status": "ok", "result": {"channel": "10357/2", "sent": sent,
                                                                     "received": received, "errors": 0, **more}}
    assert out["write"]["body"] == ok(2, 0)
    assert out["read"]["body"] == ok(1, 1, data="01020304")
    assert out["break"]["body"] == ok(1, 0)
    silent = out["silent"]
    assert silent["status"] == 500 and silent["body"]["error"]["code"] == "lin_transfer_failed", silent
    lin_message = "LIN send requires an open master and valid id/type/payload"
    assert out["payload"]["body"] == error("invalid_lin_payload", "master-read and sync-break cannot include payload "
                                           "data", reason="master-read and sync-break cannot be combined with --data")
    assert out["id"]["body"] == error("invalid_lin_message", lin_message, reason="LIN --id must be in range 0x00..0x3F")
    assert out["type"]["body"] == error("invalid_lin_message", lin_message,
                                        reason="LIN --type must be master-write, master-read, or sync-break")
    assert out["checksum"]["body"] == error("invalid_lin_message", lin_message, reason="invalid LIN checksum type")
    assert all(out[k]["status"] == 400 for k in ("payload", "id", "type", "checksum"))
    # A master write is refused on a port that is not the master.
    lin.ok("channel", "close", "--channel=10357/2")
    lin.ok("channel", "open", "--channel=10357/2", "--mode=listen-only")
    r = lin.py('out["r"] = post({"channel": "10357/2", "id": "0x12", "data": "01"})')["r"]
    assert r["body"] == error("invalid_lin_message", lin_message,
                              reason="LIN message send requires a channel opened as master")


def test_lin_responses_are_read_through_the_web_cursor(lin):
    # While a read series runs, the slot's broker lists the Web's own reader.
    out = lin.py("""
        t = threading.Thread(target=lambda: out.__setitem__("series", post(
            {"channel": "10357/2", "id": "0x20", "type": "master-read", "dlc": 4, "count": 30, "cycle_ms": 100})))
        t.start()
        names = set()
        end = time.time() + 20
        while t.is_alive() and time.time() < end:
            m = get("/api/v1/metrics")
            out["metrics_status"] = m["status"]
            if m["status"] == 200:
                for b in m["body"]["brokers"]:
                    names.update(c["name"] for c in b["consumers"])
            time.sleep(0.05)
        t.join()
        out["names"] = sorted(names)
    """)
    assert out["series"]["body"]["result"] == {"channel": "10357/2", "sent": 30, "received": 30, "errors": 0,
                                               "data": "01020304"}
    assert out["metrics_status"] == 200
    assert "web-lin-transaction" in out["names"] and "lin-transaction" not in out["names"], out["names"]


def test_idempotency_key_sends_once_and_replays(web):
    body = {"channel": "10356/0", "id": "0x345", "data": "CAFE"}
    out = web.py(f"""
        body = {body!r}
        out["first"] = post(body, key="order-1")
        out["again"] = post(body, key="order-1")
        out["other"] = post(dict(body, data="BEEF"), key="order-1")
        out["k95"] = post(dict(body, id="0x346"), key="k" * 95)
        out["k96"] = post(dict(body, id="0x346"), key="k" * 96)
        out["k96b"] = post(dict(body, id="0x346"), key="k" * 95 + "z")
        # Ids beyond the service's bounds are answers too: kept and replayed.
        out["bad"] = post(dict(body, id=0x20000000), key="bad")
        out["bad_again"] = post(dict(body, id=0x20000000), key="bad")
    """)
    first, again = out["first"], out["again"]
    assert first["status"] == 200 and first["replayed"] is None
    assert again["status"] == 200 and again["replayed"] == "true" and again["text"] == first["text"]
    assert out["other"]["status"] == 409
    assert out["other"]["body"] == error("idempotency_conflict",
                                         "the idempotency key was already used with a different body")
    assert out["k95"]["status"] == 200
    for name in ("k96", "k96b"):
        assert out[name]["status"] == 400, out[name]
        assert out[name]["body"]["error"]["code"] == "invalid_request", out[name]
        assert out[name]["body"]["error"]["message"] == "Idempotency-Key header exceeds 95 characters"
    assert out["bad_again"]["replayed"] == "true" and out["bad_again"]["status"] == 400
    # One frame of each on the bus: slot 1 (bus A) received 0x345 once and
    # 0x346 once (from the 95-character key).
    deadline = time.time() + 10
    while True:
        h = web.py('out["h"] = get("/api/v1/messages/history?channel=10357/0&limit=1000")')["h"]["body"]
        ids = [e["id"] for e in h["events"] if e["direction"] == "rx"]
        if (0x345 in ids and 0x346 in ids) or time.time() > deadline:
            break
        time.sleep(0.2)
    time.sleep(0.5)
    h = web.py('out["h"] = get("/api/v1/messages/history?channel=10357/0&limit=1000")')["h"]["body"]
    ids = [e["id"] for e in h["events"] if e["direction"] == "rx"]
    assert ids.count(0x345) == 1 and ids.count(0x346) == 1, ids


def test_a_running_key_answers_in_progress(web):
    out = web.py("""
        body = {"channel": "10356/0", "id": "0x3A0", "count": 15, "cycle_ms": 200}
        t = threading.Thread(target=lambda: out.__setitem__("series", post(body, key="long")))
        t.start()
        time.sleep(1.0)
        out["running"] = post(body, key="long")
        out["running_other"] = post(dict(body, count=14), key="long")
        t.join()
        out["after"] = post(body, key="long")
    """)
    assert out["running"]["status"] == 409
    assert out["running"]["body"] == error("request_in_progress", "the idempotent request is still running", True)
    # Another body under the key is a conflict even while it runs.
    assert out["running_other"]["body"]["error"]["code"] == "idempotency_conflict"
    assert out["series"]["status"] == 200 and out["series"]["body"]["result"]["sent"] == 15
    assert out["after"]["replayed"] == "true" and out["after"]["text"] == out["series"]["text"]
