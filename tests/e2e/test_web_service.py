"""The Web service's own routes in a real daemon on simulated analyzers: info,
metrics, capabilities, the operation registry (checked against `zmcli help
--format=json` for every operation and field), execute and the version
command, the XCP routes while the daemon does not offer XCP, and refusals of
the daemon's Modbus service. HTTP clients run inside the test's sandbox (python3 http.client)."""
from __future__ import annotations

import json
import textwrap

import pytest

import web_api

CONFIG = textwrap.dedent("""\
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: A}]}
    """)

PRELUDE = web_api.PRELUDE + "req = request\n"


class Bench(web_api.WebBench):
    def py(self, code: str, timeout=120):
        return web_api.run_script(self, PRELUDE, code, timeout)

    def get(self, path):
        a = self.py(f"out = req('GET', {path!r})")
        return a["status"], a["body"]

    def exchange(self, cases):
        """[(method, path, body)] -> [(status, parsed JSON body)] in one script."""
        a = self.py(f"out['r'] = [req(m, p, b) for m, p, b in {cases!r}]")["r"]
        return [(x["status"], json.loads(x["body"])) for x in a]


@pytest.fixture
def web(sandbox, zmcli):
    with web_api.served(Bench(sandbox, zmcli, CONFIG), "10356/0", "10356/1") as b:
        yield b


def test_info_is_the_builds_version_and_this_instance(web):
    version = json.loads(web.ok("version", "--format=json"))
    status, body = web.get("/api/v1/info")
    assert status == 200
    info = json.loads(body)
    assert info == {"status": "ok", "api_version": "v1", "product": "ZMCLI",
                    "product_version": version["version"], "build_number": version["build_number"],
                    "git_commit": version["git_commit"], "platform": "linux", "instance_id": info["instance_id"]}
    assert info["instance_id"].isdigit() and int(info["instance_id"]) > 0
    # A new start of the service is a new instance.
    web.ok("web", "stop")
    web.ok("web", "start")
    assert json.loads(web.get("/api/v1/info")[1])["instance_id"] != info["instance_id"]


def test_metrics_cover_every_attached_broker_and_the_history(web):
    web.ok("message", "send", "--channel=10356/0", "--id=0x123", "--data=01 02")
    out = web.py("""
        import time
        for _ in range(100):
            m = json.loads(req("GET", "/api/v1/metrics")["body"])
            if m["web"]["history_events"] >= 1:
                break
            time.sleep(0.05)
        out["m"] = m
        out["cap"] = json.loads(req("GET", "/api/v1/capabilities")["body"])
    """)
    m, cap = out["m"], out["cap"]
    web_m = m["web"]
    assert web_m["history_events"] >= 1 and web_m["requests"] >= 1
    assert web_m["history_retained_bytes"] == web_m["history_events"] * 136
    assert web_m["history_capacity_bytes"] == cap["limits"]["message_history_capacity_bytes"] == 8192 * 136
    assert web_m["history_newest_timestamp_us"] >= web_m["history_oldest_timestamp_us"] > 0
    assert [b["channel"] for b in m["brokers"]] == [0, 1]
    b0 = m["brokers"][0]
    assert b0["received"] >= 1 and b0["retained_events"] >= 1
    assert b0["consumer_count"] == len(b0["consumers"])
    names = {c["name"]: c for c in b0["consumers"]}
    hist = names["web-history-0"]  # the history collector reads every attached slot
    assert hist["next_sequence"] == b0["received"] + 1 and hist["backlog"] == 0
    assert hist["newest_available"] == b0["received"] and hist["delivered"] >= 1


def test_capabilities_list_the_route_table(web):
    status, body = web.get("/api/v1/capabilities")
    assert status == 200
    cap = json.loads(body)
    assert cap["resources"] == ["operations", "bench", "devices", "jobs", "channels", "databases", "tx_tasks",
                                "routes", "messages", "signals", "logging", "replay", "gateway", "xcp", "modbus"]
    routes = cap["routes"]
    assert len(routes) == 72
    assert routes[0] == {"method": "GET", "path": "/info", "operation_id": "web.info"}
    assert routes[-1] == {"method": "POST", "path": "/commands/version", "operation_id": "version"}
    assert {"method": "GET", "path": "/modbus/values/{job}/stream", "operation_id": "modbus.value.stream"} in routes
    assert len({(r["method"], r["path"]) for r in routes}) == 72
    assert cap["transports"] == ["http", "sse", "websocket"]
    assert cap["limits"] == {"request_bytes": 65536, "history_page": 1000, "sse_clients": 8, "websocket_clients": 8,
                             "message_history": 8192, "message_history_capacity_bytes": 8192 * 136,
                             "message_history_event_bytes": 136}
    assert cap["security"] == {"default_bind": "127.0.0.1", "transport_encryption": False,
                               "remote_bind_requires_token": True, "remote_bind_requires_insecure_http_opt_in": True}


def test_operations_agree_with_help_for_every_operation(web):
    root = json.loads(web.ok("help", "--format=json"))
    ops = [c for c in root["commands"] if c["kind"] == "operation"]
    assert len(ops) == 174
    ids = [c["metadata"]["operation_id"] for c in ops]
    quoted = json.dumps(ids)
    out = web.py(f"""
        import urllib.parse
        out["list"] = json.loads(req("GET", "/api/v1/operations")["body"])
        out["one"] = {{}}
        for i in {quoted}:
            a = req("GET", "/api/v1/operations/" + urllib.parse.quote(i, safe=""))
            out["one"][i] = [a["status"], json.loads(a["body"])]
    """, timeout=300)
    listed = out["list"]["operations"]
    assert [o["operation_id"] for o in listed] == ids
    for c, listed_op in zip(ops, listed):
        md = c["metadata"]
        want = {"operation_id": md["operation_id"], "summary": c["summary"], "permission": md["permission"],
                "execution": md["execution"], "http_policy": md["http_policy"], "migrated": md["migrated"],
                "http_exposed": md["migrated"] and md["http_policy"] != "disabled",
                "retryable": md["retryable"], "reason": md["exposure_reason"]}
        assert listed_op == want
        status, one = out["one"][md["operation_id"]]
        assert status == 200, one
        helped = json.loads(web.ok("help", *c["path"].split(), "--format=json"))
        assert one == {"status": "ok", "operation": want, "usage": helped["usage"], "example": helped["example"],
                       "options": helped["options"]}, c["path"]


SERVICE_CASES = [
    ("POST", "/api/v1/execute", '{"argv":["version"]}', 200, None),
    ("POST", "/api/v1/commands/version", "{}", 200, None),
    ("POST", "/api/v1/execute", '{"argv":["channel","enumerate"]}', 400, "invalid_execute_argv"),
    ("POST", "/api/v1/execute", '{"argv":["channel"]}', 403, "operation_not_exposed"),
    ("POST", "/api/v1/execute", '{"argv":"zmcli version"}', 400, "invalid_execute_argv"),
    ("POST", "/api/v1/execute", '{"argv":[1]}', 400, "invalid_execute_argv"),
    ("POST", "/api/v1/execute", '{"argv":', 400, "invalid_request"),
    ("GET", "/api/v1/operations/nosuch.op", None, 404, "operation_not_found"),
    ("GET", "/api/v1/operations/channel.power", None, 404, "operation_not_found"),
    # The daemon serves XCP: with no endpoint, status says so.
    ("GET", "/api/v1/xcp", None, 409, "not_configured"),
    ("POST", "/api/v1/xcp", '{"argv":["xcp","status"]}', 409, "not_configured"),
    # The daemon serves Modbus: its refusals carry their own codes.
    ("POST", "/api/v1/modbus/read", '{"address":"0","count":"1"}', 400, "modbus_invalid_config"),
    ("GET", "/api/v1/modbus/values/j1/latest", None, 409, "modbus_operation_failed"),
    ("PUT", "/api/v1/modbus/commands/c1", "{}", 400, "modbus_invalid_config"),
    ("DELETE", "/api/v1/modbus/polls/j1", None, 404, "modbus_operation_failed"),
]


def test_service_route_table(web):
    version = json.loads(web.ok("version", "--format=json"))
    answers = web.exchange([(m, p, b) for m, p, b, _, _ in SERVICE_CASES])
    for (method, path, body, status, code), (got, doc) in zip(SERVICE_CASES, answers):
        case = f"{method} {path} {body}"
        assert got == status, (case, doc)
        if code is None:
            assert doc == {"status": "ok", "result": {"product_version": version["version"],
                                                      "build_number": version["build_number"],
                                                      "git_commit": version["git_commit"]}}, case
        else:
            assert doc["status"] == "error" and doc["error"]["code"] == code, (case, doc)
            assert doc["error"]["retryable"] == (status == 503), case


def test_openapi_route_serves_the_packaged_file_or_says_what_is_wrong(sandbox, zmcli, tmp_path):
    # ZMCLI_HOME is the first place the resource lookup tries.
    home = tmp_path / "home"
    doc = home / "share" / "zmcli" / "web" / "openapi.json"
    doc.parent.mkdir(parents=True)
    b = Bench(sandbox, zmcli, CONFIG, env={"ZMCLI_HOME": str(home)})
    try:
        b.ok("web", "start")
        steps = [
            ("empty", lambda: doc.write_bytes(b""), 500, "openapi_invalid",
             "packaged OpenAPI contract has an invalid size"),
            ("too large", lambda: doc.write_bytes(b" " * (2 * 1024 * 1024 + 1)), 500, "openapi_invalid",
             "packaged OpenAPI contract has an invalid size"),
            ("a directory", lambda: (doc.unlink(), doc.mkdir()), 500, "openapi_read_failed",
             "packaged OpenAPI contract could not be read"),
        ]
        for name, make, status, code, message in steps:
            make()
            got, body = b.get("/api/v1/openapi.json")
            assert got == status, (name, body)
            assert json.loads(body)["error"] == {"code": code, "message": message, "details": {},
                                                 "retryable": False}, name
        doc.rmdir()
        text = '{"openapi":"3.0.3","note":"this copy"}\n'
        doc.write_text(text)
        assert b.get("/api/v1/openapi.json") == (200, text)
        # Gone from ZMCLI_HOME: the copy installed beside the program.
        doc.unlink()
        got, body = b.get("/api/v1/openapi.json")
        assert got == 200 and "note" not in json.loads(body) and "paths" in json.loads(body)
    finally:
        b.run("daemon", "stop")
