"""The Modbus routes of the Web API in a real daemon: every route against a
pymodbus server (and the file-record/FIFO peer) with the status each kind of
answer maps to, answers checked against the packaged API document; a request
waiting on a silent peer stalls neither the other routes nor the daemon's
IPC; and the value stream of a poll job (ready, modbus events whose ids are
next_after, resume, a gap after eviction, the end when the job stops, the
refusals). HTTP clients run inside the test's sandbox (python3
http.client)."""
from __future__ import annotations

import json
import shutil
import time
from pathlib import Path

import pytest

import web_api
from conftest import SOURCE_DIR
from openapi_check import validate_response

PEERS = SOURCE_DIR / "tests" / "modbus" / "peers"
SCRIPT_PEER = Path(__file__).resolve().parent / "modbus_script_peer.py"
PY = "/usr/bin/python3"

# A reader of server-sent events for scripts in the sandbox.
SSE = r'''
class Stream:
    """One SSE request: status, head, then events as dicts (event, id, data
    parsed when it is JSON); next() gives None once the server closed."""
    def __init__(self, path, headers=None, timeout=30):
        self.s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        h = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        self.s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n{h}\r\n".encode())
        raw = read_head(self.s)
        head, _, self.buf = raw.partition(b"\r\n\r\n")
        self.head = head.decode()
        self.status = int(self.head.split()[1])
    def body(self):
        return read_to_close(self.s, self.buf).decode()
    def next(self):
        while True:
            while b"\n\n" not in self.buf:
                b = self.s.recv(65536)
                if not b:
                    return None
                self.buf += b
            block, _, self.buf = self.buf.partition(b"\n\n")
            ev = {}
            for line in block.decode().split("\n"):
                k, _, v = line.partition(": ")
                if k in ("event", "id", "data"):
                    ev[k] = v
            if "event" in ev:  # a keep-alive comment has none
                if "data" in ev:
                    try:
                        ev["data"] = json.loads(ev["data"])
                    except ValueError:
                        pass
                return ev
    def close(self):
        self.s.close()
def first_seq(ev):
    return ev["data"]["samples"][0]["sequence"]
'''

PRELUDE = web_api.PRELUDE + SSE


class Bench(web_api.WebBench):
    n = 0

    def py(self, code: str, timeout=120):
        return web_api.run_script(self, PRELUDE, code, timeout)

    def _peer(self, argv, stem, after=()):
        Bench.n += 1
        port_file = self.sandbox.root / f"{stem}{Bench.n}.port"
        self.sandbox.popen([*argv, port_file, *after])
        end = time.time() + 30
        while time.time() < end:
            if port_file.exists() and port_file.read_text().strip():
                return int(port_file.read_text())
            time.sleep(0.05)
        raise AssertionError(f"{stem} peer did not start")

    def pymodbus(self):
        return self._peer([PY, PEERS / "pymodbus_server.py", "socket"], "pm")

    def file_fifo(self):
        return self._peer([PY, PEERS / "file_fifo_peer.py"], "ff")

    def script_peer(self):
        """The scripted peer: (port, control file, log file)."""
        Bench.n += 1
        ctl = self.sandbox.root / f"sp{Bench.n}.json"
        log = self.sandbox.root / f"sp{Bench.n}.log"
        ctl.write_text("{}")
        log.write_text("")
        return self._peer([PY, SCRIPT_PEER], "sp", (ctl, log)), ctl, log

    def meter(self):
        """examples/meter.yaml registered as the profile "meter"."""
        path = self.sandbox.root / "meter.yaml"
        shutil.copy(SOURCE_DIR / "examples" / "meter.yaml", path)
        self.ok("database", "load", f"--file={path}", "--name=meter", "--type=modbus-edgex")


@pytest.fixture
def web(sandbox, zmcli):
    with web_api.served(Bench(sandbox, zmcli)) as b:
        yield b


@pytest.fixture(scope="module")
def document():
    return json.loads((SOURCE_DIR / "daemon" / "services" / "web" / "static" / "openapi.json").read_text())


WAIT_FOR_SAMPLE = ("wait",)


def tcp(port, unit=1):
    return {"transport": "tcp", "host": "127.0.0.1", "tcp_port": port, "unit_id": unit}


# ---- every route, its answer and its status ------------------------------------------

def test_every_modbus_route_with_its_status(web, document):
    web.meter()
    ep = tcp(web.pymodbus())
    ff = tcp(web.file_fifo())
    closed = tcp(1)
    db = dict(ep, database="meter")
    # (method, pattern, concrete path, body, status, check of the document)
    cases = [
        ("POST", "/api/v1/modbus/read", None, dict(ep, table="holding-registers", address=100, count=2), 200,
         lambda d: d["values"] == [703, 710] and d["function_code"] == 3),
        ("POST", "/api/v1/modbus/write", None, dict(ep, table="holding-registers", address=300, values=[5, 6]), 200,
         lambda d: d["count"] == 2 and d["function_code"] == 16),
        ("POST", "/api/v1/modbus/read", None, dict(ep, table="holding-registers", address=300, count=2), 200,
         lambda d: d["values"] == [5, 6]),
        ("POST", "/api/v1/modbus/file-record/read", None, dict(ff, file_number=4, record_number=7, count=3), 200,
         lambda d: d["values"] == [4007, 4008, 4009]),
        ("POST", "/api/v1/modbus/file-record/write", None, dict(ff, file_number=4, record_number=7,
                                                                values=[4007, 4008]), 200,
         lambda d: d["function_code"] == 21 and d["count"] == 2),
        ("POST", "/api/v1/modbus/fifo/read", None, dict(ff, address=3), 200, lambda d: d["values"] == [3, 4, 5]),
        ("POST", "/api/v1/modbus/status", None, ep, 200, lambda d: d["transport_open"] is True),
        ("GET", "/api/v1/modbus/resources", "/api/v1/modbus/resources?database=meter", None, 200,
         lambda d: [r["name"] for r in d["resources"]] == ["Voltage", "Setpoint", "Low", "High"]),
        ("GET", "/api/v1/modbus/resources/{resource}", "/api/v1/modbus/resources/Voltage?database=meter", None, 200,
         lambda d: d["resource"]["scale"] == 0.1),
        ("POST", "/api/v1/modbus/resources/{resource}/read", "/api/v1/modbus/resources/Voltage/read", db, 200,
         lambda d: d["result"]["value"] == 70.3),
        ("PUT", "/api/v1/modbus/resources/{resource}", "/api/v1/modbus/resources/Low", dict(db, value="42"), 200,
         lambda d: d["result"]["value"] == 42),
        ("GET", "/api/v1/modbus/commands", "/api/v1/modbus/commands?database=meter", None, 200,
         lambda d: [c["name"] for c in d["commands"]] == ["Readings", "Limits"]),
        ("GET", "/api/v1/modbus/commands/{command}", "/api/v1/modbus/commands/Limits?database=meter", None, 200,
         lambda d: d["command"]["resources"] == ["Low", "High"]),
        ("PUT", "/api/v1/modbus/commands/{command}", "/api/v1/modbus/commands/Limits",
         dict(db, value="Low=5,High=9"), 200, lambda d: [r["value"] for r in d["results"]] == [5, 9]),
        ("POST", "/api/v1/modbus/commands/{command}/read", "/api/v1/modbus/commands/Limits/read", db, 200,
         lambda d: [r["value"] for r in d["results"]] == [5, 9]),
        ("POST", "/api/v1/modbus/polls", None, dict(db, job="v", resource="Voltage", interval=20), 200,
         lambda d: (d["job"], d["interval_ms"], d["stale_after_ms"], d["on_change"]) == ("v", 20, 40, False)),
        ("POST", "/api/v1/modbus/polls", None, dict(db, job="v", resource="Voltage", interval=20), 409,
         lambda d: d["error"]["message"] == "Modbus poll job already exists"),
        WAIT_FOR_SAMPLE,
        ("GET", "/api/v1/modbus/values/{job}/latest", "/api/v1/modbus/values/v/latest", None, 200,
         lambda d: d["latest"]["sample"]["result"]["value"] == 70.3 and d["latest"]["quality"] == "good"),
        ("GET", "/api/v1/modbus/values/{job}/history", "/api/v1/modbus/values/v/history?after=0&count=1", None, 200,
         lambda d: d["count"] == 1 and d["samples"][0]["sequence"] == 1 and d["next_after"] == 1),
        ("GET", "/api/v1/modbus/polls", "/api/v1/modbus/polls?job=v", None, 200,
         lambda d: [j["job"] for j in d["jobs"]] == ["v"] and d["jobs"][0]["samples"] >= 1),
        ("DELETE", "/api/v1/modbus/polls/{job}", "/api/v1/modbus/polls/v", None, 200, lambda d: d["job"] == "v"),
        ("DELETE", "/api/v1/modbus/polls/{job}", "/api/v1/modbus/polls/v", None, 404,
         lambda d: d["error"]["message"] == "Modbus poll job was not found"),
        ("GET", "/api/v1/modbus/values/{job}/latest", "/api/v1/modbus/values/v/latest", None, 409,
         lambda d: d["error"]["message"] == "Modbus poll value is not available"),
        ("GET", "/api/v1/modbus/polls", None, None, 200, lambda d: d["jobs"] == []),
        # Failures, by the status each kind maps to.
        ("POST", "/api/v1/modbus/read", None, dict(closed, table="coils", address=0, count=1), 502,
         lambda d: d["error"]["code"] == "modbus_transport_error" and d["error"]["retryable"] is True),
        ("POST", "/api/v1/modbus/read", None, dict(ep, table="holding-registers", address=65530, count=7), 400,
         lambda d: d["error"]["code"] == "modbus_invalid_config"),
        ("PUT", "/api/v1/modbus/resources/{resource}", "/api/v1/modbus/resources/Voltage", dict(db, value="1"), 400,
         lambda d: d["error"]["code"] == "modbus_decode_error"),
        ("POST", "/api/v1/modbus/polls", None, dict(db, job="w", resource="Voltage", interval=10, stale_after=5), 422,
         lambda d: d["error"]["message"] == "--stale-after must be interval..86400000 ms"),
        ("POST", "/api/v1/modbus/read", None, {"bogus": 1}, 400,
         lambda d: d["error"] == {"code": "invalid_modbus_request",
                                  "message": "Modbus request fields are invalid or too large",
                                  "details": {"field": "bogus"}, "retryable": False}),
    ]
    # Two batches: the job's first sample is waited for in between.
    split = cases.index(WAIT_FOR_SAMPLE)
    answers = web.calls(*[(m, c or p, b) for m, p, c, b, _, _ in cases[:split]])
    web.py("""
        end = time.time() + 20
        while request("GET", "/api/v1/modbus/values/v/latest")["status"] != 200 and time.time() < end:
            time.sleep(0.02)
    """)
    cases = cases[:split] + cases[split + 1:]
    answers += web.calls(*[(m, c or p, b) for m, p, c, b, _, _ in cases[split:]])
    for (method, pattern, concrete, body, status, check), (got, doc) in zip(cases, answers):
        case = f"{method} {concrete or pattern} {body}"
        assert got == status, (case, doc)
        assert check(doc), (case, doc)
        validate_response(document, method, pattern, got, json.dumps(doc))


def test_a_profile_named_by_path_stays_inside_the_project(web):
    """A .yaml profile given by path is a file the daemon reads for the
    client: inside the daemon's start directory it serves, outside (directly
    or through a link) it is refused before the service sees it."""
    shutil.copy(SOURCE_DIR / "examples" / "meter.yaml", web.sandbox.root / "inside.yaml")
    (web.sandbox.root / "leads-out.yaml").symlink_to(SOURCE_DIR / "examples" / "meter.yaml")
    outside = SOURCE_DIR / "examples" / "meter.yaml"
    ep = tcp(web.pymodbus())
    answers = web.calls(
        ("GET", "/api/v1/modbus/resources?database=inside.yaml", None),
        ("GET", f"/api/v1/modbus/resources?database={outside}", None),
        ("GET", "/api/v1/modbus/resources?database=leads-out.yaml", None),
        ("POST", "/api/v1/modbus/resources/Voltage/read", dict(ep, database=str(outside))),
        ("POST", "/api/v1/modbus/polls", dict(ep, database=str(outside), job="x", resource="Voltage",
                                              interval=100)))
    assert answers[0][0] == 200 and answers[0][1]["resources"][0]["name"] == "Voltage", answers[0]
    for status, doc in answers[1:]:
        assert status == 403, doc
        assert doc["error"]["code"] == "modbus_path_forbidden" and doc["error"]["details"]["field"] == "database"
    assert web.call("GET", "/api/v1/modbus/polls")[1]["jobs"] == []


def test_timeout_maps_to_504(web):
    port, ctl, log = web.script_peer()
    ctl.write_text(json.dumps({"silent": True}))
    status, doc = web.call("POST", "/api/v1/modbus/read", dict(tcp(port), table="coils", address=0, count=1,
                                                              timeout=300))
    assert status == 504 and doc["error"]["code"] == "modbus_timeout" and doc["error"]["retryable"] is True


def test_endpoint_limit_maps_to_503(web):
    port, ctl, log = web.script_peer()
    # 32 endpoints (one loopback host each) keep their connections; the 33rd
    # finds no slot.
    answers = web.calls(*[("POST", "/api/v1/modbus/read", dict(tcp(port), host=f"127.0.0.{i}", table="coils",
                                                               address=0, count=1)) for i in range(1, 34)])
    assert [status for status, _ in answers[:32]] == [200] * 32, answers[:32]
    status, doc = answers[32]
    assert status == 503 and doc["error"]["code"] == "modbus_endpoint_limit" and doc["error"]["retryable"] is True


def test_a_request_waiting_on_a_silent_peer_stalls_nobody(web):
    port, ctl, log = web.script_peer()
    ctl.write_text(json.dumps({"silent": True}))
    body = json.dumps(dict(tcp(port), table="coils", address=0, count=1, timeout=600000))
    waiting = web.sandbox.popen([PY, "-c", web_api.PRELUDE + f"request('POST', '/api/v1/modbus/read', {body!r}, "
                                 "timeout=700)\n"], env=web.env)
    end = time.time() + 20
    while "1 0" not in log.read_text() and time.time() < end:
        time.sleep(0.05)
    assert "1 0" in log.read_text(), "the request never reached the peer"
    out = web.py("""
        for path in ("/api/v1/health", "/api/v1/channels", "/api/v1/modbus/polls"):
            t0 = time.monotonic()
            a = request("GET", path, timeout=30)
            out[path] = [a["status"], time.monotonic() - t0]
    """)
    for path, (status, seconds) in out.items():
        assert status == 200 and seconds < 1.0, (path, status, seconds)
    t0 = time.monotonic()
    r = web.run("daemon", "status")
    assert r.returncode == 0 and time.monotonic() - t0 < 1.0, r.stdout + r.stderr
    assert waiting.poll() is None  # still waiting on its peer
    # daemon stop ends the wait (the served fixture stops it again: no-op)
    r = web.run("daemon", "stop")
    assert r.returncode == 0
    waiting.wait(timeout=30)


def test_a_request_whose_client_hung_up_is_never_sent(web):
    """A request queued behind a busy endpoint ends unsent once its client
    has gone, instead of reaching the peer after the first one ends."""
    port, ctl, log = web.script_peer()
    ctl.write_text(json.dumps({"silent": True}))
    first = json.dumps(dict(tcp(port), table="coils", address=0, count=1, timeout=3000))
    queued = json.dumps(dict(tcp(port), table="coils", address=7, count=1, timeout=3000))
    waiting = web.sandbox.popen([PY, "-c", web_api.PRELUDE + f"request('POST', '/api/v1/modbus/read', {first!r}, "
                                 "timeout=60)\n"], env=web.env)
    end = time.time() + 20
    while "1 0" not in log.read_text() and time.time() < end:
        time.sleep(0.05)
    assert "1 0" in log.read_text(), "the first request never reached the peer"
    leaving = web.sandbox.popen([PY, "-c", web_api.PRELUDE + f"request('POST', '/api/v1/modbus/read', {queued!r}, "
                                 "timeout=60)\n"], env=web.env)
    time.sleep(0.5)
    leaving.kill()
    leaving.wait(timeout=10)
    waiting.wait(timeout=30)
    time.sleep(1.0)  # room for a queued request to be sent, were it still waiting
    requests = [line for line in log.read_text().splitlines() if line and line[0].isdigit()]
    assert requests == ["1 0"], requests


# ---- the value stream -----------------------------------------------------------------

def test_value_stream(web):
    web.meter()
    ep = tcp(web.pymodbus())
    status, doc = web.call("POST", "/api/v1/modbus/polls",
                           dict(ep, database="meter", resource="Voltage", job="fast", interval=10))
    assert status == 200, doc
    out = web.py("""
        # From the start: ready, then batches whose id is their next_after,
        # the samples in order from the first.
        s = Stream("/api/v1/modbus/values/fast/stream")
        out["status"], out["head"] = s.status, s.head
        out["ready"] = s.next()
        seqs, ids = [], []
        while not seqs or seqs[-1] < 8:
            ev = s.next()
            assert ev["event"] == "modbus", ev
            ids.append([ev["id"], ev["data"]["next_after"], ev["data"]["samples"][-1]["sequence"]])
            seqs += [x["sequence"] for x in ev["data"]["samples"]]
        s.close()
        out["seqs"], out["ids"] = seqs, ids
        # Resume after the fifth.
        s = Stream("/api/v1/modbus/values/fast/stream", {"Last-Event-ID": "5"})
        s.next()
        out["resumed"] = first_seq(s.next())
        s.close()
        # Wait until more than 256 samples were taken: the first ones are gone.
        while json.loads(request("GET", "/api/v1/modbus/values/fast/latest")["body"])["latest"]["sequence"] < 300:
            time.sleep(0.2)
        s = Stream("/api/v1/modbus/values/fast/stream", {"Last-Event-ID": "1"})
        s.next()
        events = [s.next() for _ in range(6)]
        s.close()
        out["after_gap"] = [[e["event"], e["data"]["error"]["details"]["oldest_sequence"] if e["event"] == "gap"
                             else first_seq(e)] for e in events]
        out["gap"] = events[0]["data"]
    """)
    assert out["status"] == 200
    for h in ("Content-Type: text/event-stream", "Cache-Control: no-store", "X-Content-Type-Options: nosniff"):
        assert h in out["head"], out["head"]
    assert out["ready"] == {"event": "ready", "data": {"status": "ok", "job": "fast"}}
    assert out["seqs"] == list(range(1, len(out["seqs"]) + 1))
    for event_id, next_after, last in out["ids"]:
        assert int(event_id) == next_after == last
    assert out["resumed"] == 6
    gap = out["gap"]["error"]
    assert gap["code"] == "modbus_cursor_expired" and gap["details"]["requested_after"] == 1
    assert gap["details"]["oldest_sequence"] > 2
    # After a gap comes the oldest sample retained then (or, when more were
    # evicted meanwhile, another gap): never one past it.
    after = out["after_gap"]
    assert after[0][0] == "gap"
    for (kind, seq), (next_kind, next_seq) in zip(after, after[1:]):
        if kind == "gap" and next_kind == "modbus":
            assert next_seq == seq, after
    assert "modbus" in [k for k, _ in after]


def test_value_stream_ends_when_the_job_stops_and_refuses_what_it_cannot_serve(web):
    web.meter()
    ep = tcp(web.pymodbus())
    status, doc = web.call("POST", "/api/v1/modbus/polls",
                           dict(ep, database="meter", resource="Voltage", job="slow", interval=200))
    assert status == 200, doc
    out = web.py("""
        s = Stream("/api/v1/modbus/values/slow/stream")
        assert s.next()["event"] == "ready"
        assert s.next()["event"] == "modbus"
        t0 = time.monotonic()
        out["stop"] = request("DELETE", "/api/v1/modbus/polls/slow")["status"]
        rest = []
        while True:
            ev = s.next()
            if ev is None:
                break
            rest.append(ev["event"])
        out["ended_after"] = time.monotonic() - t0
        out["rest"] = rest
        # A job that does not exist: ready, then the end.
        s = Stream("/api/v1/modbus/values/nosuch/stream")
        out["unknown"] = [s.status, s.next(), s.next()]
        # Refusals.
        out["refused"] = []
        for path, headers in [("/api/v1/modbus/values/" + "j" * 64 + "/stream", {}),
                              ("/api/v1/modbus/values/a%20b/stream", {}),
                              ("/api/v1/modbus/values/j/stream?from=now", {}),
                              ("/api/v1/modbus/values/j/stream", {"Last-Event-ID": "x1"})]:
            s = Stream(path, headers)
            out["refused"].append([s.status, json.loads(s.body())])
        # The ninth SSE client over all streams.
        held = [Stream("/api/v1/messages/stream") for _ in range(8)]
        s = Stream("/api/v1/modbus/values/slow/stream")
        out["ninth"] = [s.status, json.loads(s.body())]
        for h in held:
            h.close()
    """)
    assert out["stop"] == 200
    assert out["ended_after"] < 10 and set(out["rest"]) <= {"modbus"}
    assert out["unknown"] == [200, {"event": "ready", "data": {"status": "ok", "job": "nosuch"}}, None]
    expected = [("invalid_modbus_request", "Modbus job name is too long"),
                ("invalid_modbus_request", "Modbus job name is invalid"),
                ("invalid_modbus_request", "Modbus stream query is invalid"),
                ("invalid_modbus_cursor", "Last-Event-ID must be a sequence number")]
    for (status, doc), (code, message) in zip(out["refused"], expected):
        assert status == 400 and (doc["error"]["code"], doc["error"]["message"]) == (code, message), doc
    status, doc = out["ninth"]
    assert status == 429 and doc["error"]["code"] == "sse_client_limit" and doc["error"]["retryable"] is True
