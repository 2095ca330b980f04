"""The packaged OpenAPI document against the OpenAPI 3.0 schema, against the
route table the running service reports, and against live answers: one
request for every route of the table, each answer checked against the
schema documented for its status (openapi_check.validate_response). Routes
that answer 501 "not_implemented" are not built yet; they are printed."""
from __future__ import annotations

import json
import re
import textwrap
from pathlib import Path

import jsonschema
import pytest

from conftest import SOURCE_DIR
from openapi_check import validate_response
import web_api

SCHEMA = Path("/usr/share/openapi-specification/schemas/v3.0/schema.json")
DOCUMENT = SOURCE_DIR / "daemon" / "services" / "web" / "static" / "openapi.json"

# a: two ports on bus A (frames sent on one are acknowledged by the other);
# b: a port on bus B for the open and close samples.
CONFIG = textwrap.dedent("""\
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: A}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 2}, {bus: L, cap: 1}, {bus: M, cap: 1}]}
    """)

PRELUDE = web_api.PRELUDE + textwrap.dedent(r'''
    req = request
    def head_only(path):
        """A stream's status and type; the body only when it is no stream."""
        s = socket.create_connection(("127.0.0.1", 8080), timeout=20)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n".encode())
        head, _, body = read_head(s).partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        ctype = next((l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("content-type:")), "")
        if "event-stream" not in ctype:
            body = read_to_close(s, body)
        s.close()
        return {"status": int(lines[0].split()[1]), "ctype": ctype,
                "body": "" if "event-stream" in ctype else body.decode("utf-8")}
    ''')

STREAMS = {"/api/v1/messages/stream", "/api/v1/signals/stream", "/api/v1/modbus/values/{job}/stream"}
CH0 = "10356%2F0"

# One request for every route: (method, pattern, concrete path, body). The
# bodies aim at answers that change little (unknown ids, refused paths).
SAMPLES = [
    ("GET", "/api/v1/info", None, None),
    ("GET", "/api/v1/health", None, None),
    ("GET", "/api/v1/metrics", None, None),
    ("GET", "/api/v1/capabilities", None, None),
    ("GET", "/api/v1/openapi.json", None, None),
    ("GET", "/api/v1/operations", None, None),
    ("GET", "/api/v1/operations/{operation_id}", "/api/v1/operations/message.send", None),
    ("GET", "/api/v1/bench", None, None),
    ("GET", "/api/v1/devices", None, None),
    ("POST", "/api/v1/devices/{selector}/firmware-check", "/api/v1/devices/99999/firmware-check", "{}"),
    ("GET", "/api/v1/jobs", None, None),
    ("GET", "/api/v1/jobs/{job_id}", "/api/v1/jobs/77", None),
    ("DELETE", "/api/v1/jobs/{job_id}", "/api/v1/jobs/77", None),
    ("GET", "/api/v1/channels", None, None),
    ("POST", "/api/v1/channels", None, '{"channel":"10357/1"}'),
    ("GET", "/api/v1/channels/{selector}", f"/api/v1/channels/{CH0}", None),
    ("GET", "/api/v1/channels/{selector}/stats", f"/api/v1/channels/{CH0}/stats", None),
    ("PATCH", "/api/v1/channels/{selector}", "/api/v1/channels/10356%2F1", '{"termination":"120"}'),
    ("DELETE", "/api/v1/channels/{selector}", "/api/v1/channels/10357%2F1", None),
    ("GET", "/api/v1/databases", None, None),
    ("POST", "/api/v1/databases", None, '{"file":"no-such.dbc"}'),
    ("GET", "/api/v1/databases/{name}", "/api/v1/databases/nosuch", None),
    ("DELETE", "/api/v1/databases/{name}", "/api/v1/databases/nosuch", None),
    ("GET", "/api/v1/tx-tasks", f"/api/v1/tx-tasks?channel={CH0}", None),
    ("POST", "/api/v1/tx-tasks", None, '{"channel":"10356/0","message_id":291,"data":"0102","cycle_ms":1000}'),
    ("DELETE", "/api/v1/tx-tasks/{task_id}", f"/api/v1/tx-tasks/63?channel={CH0}", None),
    ("GET", "/api/v1/routes", f"/api/v1/routes?channel={CH0}", None),
    ("POST", "/api/v1/routes", None, '{"source":"10356/0","target":"10356/1"}'),
    ("DELETE", "/api/v1/routes/{route_id}", f"/api/v1/routes/63?channel={CH0}", None),
    ("POST", "/api/v1/messages", None, '{"channel":"10356/0","id":"0x123","data":"0102"}'),
    ("GET", "/api/v1/messages/history", "/api/v1/messages/history?limit=5", None),
    ("GET", "/api/v1/messages/stream", None, None),
    ("GET", "/api/v1/messages/ws", None, None),  # no upgrade: a refusal
    ("GET", "/api/v1/signals", None, None),
    ("POST", "/api/v1/signals/plans", None, '{"channel":"10356/0","database":"none","message":"none"}'),
    ("DELETE", "/api/v1/signals/plans/{plan_id}", "/api/v1/signals/plans/nosuch", None),
    ("GET", "/api/v1/signals/latest", "/api/v1/signals/latest?plan=p&signal=s", None),
    ("GET", "/api/v1/signals/history", "/api/v1/signals/history?plan=p&signal=s", None),
    ("GET", "/api/v1/signals/stream", None, None),
    ("GET", "/api/v1/logging", None, None),
    ("POST", "/api/v1/logging", None, '{"channels":"10356/0","output_path":"../outside.asc"}'),
    ("DELETE", "/api/v1/logging", None, None),
    ("GET", "/api/v1/replay", None, None),
    ("POST", "/api/v1/replay", None, '{"channel":"10356/0","file_path":"no-such.asc"}'),
    ("DELETE", "/api/v1/replay", None, None),
    ("GET", "/api/v1/gateway", None, None),
    ("POST", "/api/v1/gateway", None, "{}"),
    ("DELETE", "/api/v1/gateway", None, None),
    ("GET", "/api/v1/xcp", None, None),
    ("POST", "/api/v1/xcp", None, '{"argv":["xcp","status"]}'),
    ("POST", "/api/v1/modbus/read", None, '{"address":"0","count":"1"}'),
    ("POST", "/api/v1/modbus/write", None, '{"address":"0","values":[1]}'),
    ("POST", "/api/v1/modbus/file-record/read", None, "{}"),
    ("POST", "/api/v1/modbus/file-record/write", None, "{}"),
    ("POST", "/api/v1/modbus/fifo/read", None, "{}"),
    ("POST", "/api/v1/modbus/status", None, "{}"),
    ("GET", "/api/v1/modbus/resources", None, None),
    ("GET", "/api/v1/modbus/resources/{resource}", "/api/v1/modbus/resources/r1", None),
    ("POST", "/api/v1/modbus/resources/{resource}/read", "/api/v1/modbus/resources/r1/read", "{}"),
    ("PUT", "/api/v1/modbus/resources/{resource}", "/api/v1/modbus/resources/r1", '{"value":"1"}'),
    ("GET", "/api/v1/modbus/commands", None, None),
    ("GET", "/api/v1/modbus/commands/{command}", "/api/v1/modbus/commands/c1", None),
    ("POST", "/api/v1/modbus/commands/{command}/read", "/api/v1/modbus/commands/c1/read", "{}"),
    ("PUT", "/api/v1/modbus/commands/{command}", "/api/v1/modbus/commands/c1", '{"value":"1"}'),
    ("POST", "/api/v1/modbus/polls", None, '{"job":"j1","resource":"r1","interval":"100"}'),
    ("GET", "/api/v1/modbus/polls", None, None),
    ("DELETE", "/api/v1/modbus/polls/{job}", "/api/v1/modbus/polls/j1", None),
    ("GET", "/api/v1/modbus/values/{job}/latest", "/api/v1/modbus/values/j1/latest", None),
    ("GET", "/api/v1/modbus/values/{job}/history", "/api/v1/modbus/values/j1/history", None),
    ("GET", "/api/v1/modbus/values/{job}/stream", "/api/v1/modbus/values/j1/stream", None),
    ("POST", "/api/v1/execute", None, '{"argv":["version"]}'),
    ("POST", "/api/v1/commands/version", None, "{}"),
]


class Bench(web_api.WebBench):
    def py(self, code: str, timeout=180):
        return web_api.run_script(self, PRELUDE, code, timeout)


@pytest.fixture
def web(sandbox, zmcli):
    with web_api.served(Bench(sandbox, zmcli, CONFIG), "10356/0", "10356/1") as b:
        yield b


@pytest.fixture(scope="module")
def document():
    return json.loads(DOCUMENT.read_text())


def test_document_is_valid_openapi_3_0(document):
    schema = json.loads(SCHEMA.read_text())
    jsonschema.Draft4Validator(schema).validate(document)
    assert document["openapi"] == "3.0.3"
    # Loopback clients of the daemon's user need no credentials: the bearer
    # token is an alternative, not a requirement.
    assert {} in document["security"] and {"bearer": []} in document["security"]
    assert document["components"]["securitySchemes"]["bearer"] == {
        "type": "http", "scheme": "bearer", "description": "The token given to web start (--token)."}


def test_document_matches_the_route_table(web, document):
    out = web.py("""
        out["cap"] = json.loads(req("GET", "/api/v1/capabilities")["body"])
        a = req("GET", "/api/v1/openapi.json")
        out["doc"] = [a["status"], a["ctype"], a["body"]]
    """)
    status, ctype, served = out["doc"]
    assert (status, ctype) == (200, "application/json; charset=utf-8")
    assert served == DOCUMENT.read_text()  # the packaged file, unchanged
    routes = out["cap"]["routes"]
    assert len(routes) == 72
    seen = set()
    for r in routes:
        op = document["paths"].get(r["path"], {}).get(r["method"].lower())
        assert op is not None, r
        assert op["operationId"] == r["operation_id"], r
        names = re.findall(r"\{(\w+)\}", r["path"])
        path_params = [p["name"] for p in op.get("parameters", []) if p["in"] == "path"]
        assert path_params == names, r
        assert all(p["required"] for p in op.get("parameters", []) if p["in"] == "path"), r
        ok = [s for s in op["responses"] if s.startswith("2") or s == "101"]
        assert ok or r["operation_id"] == "job.cancel", r  # firmware checks cannot be cancelled: 409 only
        for s in op["responses"]:
            if s[0] in "45" or s == "default":
                assert op["responses"][s] == {"$ref": "#/components/responses/Error"}, (r, s)
        seen.add((r["method"].lower(), r["path"]))
    documented = {(m, p) for p, item in document["paths"].items() for m in item}
    assert documented == seen
    ids = [op["operationId"] for item in document["paths"].values() for op in item.values()]
    assert len(ids) == len(set(ids)) == 72


def test_validator_rejects_what_the_document_does_not_allow(document):
    good_error = {"status": "error", "error": {"code": "c", "message": "m", "details": {}, "retryable": False}}
    validate_response(document, "GET", "/api/v1/info", 503, good_error)
    cases = [
        ("GET", "/api/v1/info", 503, {"status": "error", "error": {"code": "c", "message": "m", "details": {}}}),
        ("GET", "/api/v1/info", 200, {"status": "ok", "api_version": "v1"}),
        ("GET", "/api/v1/info", 200, "not json"),
        ("GET", "/api/v1/operations/{operation_id}", 200,
         {"status": "ok", "operation": {}, "usage": "u", "example": None, "options": []}),
        ("GET", "/api/v1/nothing", 200, {}),
        ("PUT", "/api/v1/info", 200, {}),
    ]
    for method, path, status, body in cases:
        with pytest.raises(AssertionError):
            validate_response(document, method, path, status, json.dumps(body) if not isinstance(body, str) else body)


def test_every_live_answer_matches_the_document(web, document):
    cap = web.py('out["cap"] = json.loads(req("GET", "/api/v1/capabilities")["body"])')["cap"]
    table = {(r["method"], "/api/v1" + r["path"]) for r in cap["routes"]}
    assert {(m, p) for m, p, _, _ in SAMPLES} == table  # a sample for every route
    calls = [(m, p, c or p, b) for m, p, c, b in SAMPLES]
    streams = sorted(STREAMS)
    answers = web.py(f"""
        out["a"] = [head_only(c) if p in {streams!r} else req(m, c, b) for m, p, c, b in {calls!r}]
    """)["a"]
    not_built = []
    for (method, pattern, concrete, _), a in zip(calls, answers):
        if a["status"] == 501:
            assert json.loads(a["body"])["error"]["code"] == "not_implemented", (concrete, a)
            not_built.append(f"{method} {pattern}")
        validate_response(document, method, pattern, a["status"], a["body"] if a["body"] else None)
    print("routes not built yet (501):", ", ".join(not_built) or "none")
    # The service's own routes are all built.
    own = {"web.info", "web.health", "web.metrics", "web.capabilities", "web.openapi", "web.operations",
           "web.operation.get", "web.execute", "version", "xcp.status", "xcp.command"}
    own_patterns = {(r["method"], "/api/v1" + r["path"]) for r in cap["routes"] if r["operation_id"] in own}
    assert not {n for n in not_built if tuple(n.split(" ", 1)) in own_patterns}
