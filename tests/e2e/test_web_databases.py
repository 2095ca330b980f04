"""The database registry through the Web API of a real daemon: load, info,
list and unload of the project's example DBC and LDF files, percent-encoded
names, the registry shared with the command line, and the refusals (404,
403 for files outside the daemon's start directory, 422, 400)."""
from __future__ import annotations

import json
import os
import shutil
import textwrap

import pytest

import web_api
from conftest import SOURCE_DIR

CONFIG = textwrap.dedent("""\
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
    """)


class Bench(web_api.WebBench):
    call_timeout, type_empty = 20, True


@pytest.fixture
def web(sandbox, zmcli):
    root, proj = web_api.confined_root(sandbox, "body.dbc", sibling="body.dbc", fifo="fifo.dbc", link="link.dbc")
    shutil.copy(SOURCE_DIR / "examples" / "body.ldf", os.path.join(proj, "body.ldf"))
    with open(os.path.join(proj, "broken.ldf"), "w") as f:
        f.write("garbage {{{\n")
    b = Bench(sandbox, zmcli, CONFIG, cwd=proj)
    b.root, b.proj = root, proj
    with web_api.served(b, daemon_first=True):
        yield b


def test_load_info_list_unload(web):
    proj = web.proj
    status, body = web.call("GET", "/api/v1/databases")
    assert (status, body) == (200, {"status": "ok", "resources": [], "count": 0})

    status, body = web.call("POST", "/api/v1/databases", {"file": "body.dbc"})
    assert status == 201 and body["created"] is True, body
    res = body["resource"]
    assert (res["name"], res["type"], res["path"]) == ("body", "dbc", os.path.join(proj, "body.dbc"))
    assert len(res["source_hash"]) == 64 and res["loaded_at"] > 0
    # The command line reads the same registry and inspects the file alike.
    cli = json.loads(web.ok("database", "info", "body", "--format=json"))["resource"]
    assert res["summary"] == cli["summary"] and set(res["summary"]) == {"messages", "signals"}
    assert res["summary"]["messages"] == 5

    # The same file again refreshes the resource under its first name.
    status, body = web.call("POST", "/api/v1/databases", {"file": f"{proj}/body.dbc", "name": "other"})
    assert status == 200 and body["created"] is False and body["resource"]["name"] == "body", body

    status, body = web.call("POST", "/api/v1/databases", {"file": "body.ldf", "name": "Veh.Net_1", "type": "LDF"})
    assert status == 201 and body["resource"]["type"] == "ldf", body
    assert set(body["resource"]["summary"]) == {"frames", "signals"}

    answers = web.calls(["GET", "/api/v1/databases/Veh.Net_1", None],
                        ["GET", "/api/v1/databases/Veh%2ENet%5F1", None],
                        ["GET", "/api/v1/databases/veh.net_1", None],
                        ["GET", "/api/v1/databases?type=ldf", None],
                        ["GET", "/api/v1/databases?type=DBC", None],
                        ["GET", "/api/v1/databases", None])
    assert answers[0][0] == 200 and answers[0][1]["resource"]["name"] == "Veh.Net_1"
    assert answers[1] == answers[0]
    assert answers[2][0] == 404 and answers[2][1]["error"]["code"] == "database_not_found"
    assert [r["name"] for r in answers[3][1]["resources"]] == ["Veh.Net_1"] and answers[3][1]["count"] == 1
    assert [r["name"] for r in answers[4][1]["resources"]] == ["body"]
    listing = answers[5][1]
    assert listing["count"] == 2 and [r["name"] for r in listing["resources"]] == ["body", "Veh.Net_1"]
    assert all("summary" not in r for r in listing["resources"])

    status, body = web.call("DELETE", "/api/v1/databases/Veh%2ENet%5F1")
    assert status == 200 and body["status"] == "ok", body
    assert web.call("DELETE", "/api/v1/databases/Veh.Net_1")[0] == 404
    assert "Veh.Net_1" not in web.ok("database", "list")
    assert web.call("GET", "/api/v1/databases")[1]["count"] == 1


def test_refusals(web):
    root = web.root
    assert web.call("POST", "/api/v1/databases", {"file": "body.dbc"})[0] == 201
    cases = [
        # (method, path, body) -> (status, code, field)
        ("POST", "/api/v1/databases", "{", 400, "invalid_database_request", None),
        ("POST", "/api/v1/databases", {}, 400, "invalid_database_request", "file"),
        ("POST", "/api/v1/databases", {"file": 5}, 400, "invalid_database_request", "file"),
        ("POST", "/api/v1/databases", {"file": "body.ldf", "name": "all"}, 400, "invalid_database_request", "name"),
        ("POST", "/api/v1/databases", {"file": "body.ldf", "name": "a/b"}, 400, "invalid_database_request", "name"),
        ("POST", "/api/v1/databases", {"file": "body.ldf", "type": "xml"}, 400, "invalid_database_request", "type"),
        ("POST", "/api/v1/databases", {"file": "../outside.dbc"}, 403, "database_path_forbidden", "file"),
        ("POST", "/api/v1/databases", {"file": f"{root}/proj2/body.dbc"}, 403, "database_path_forbidden", "file"),
        ("POST", "/api/v1/databases", {"file": f"{root}/PROJ/body.dbc"}, 403, "database_path_forbidden", "file"),
        ("POST", "/api/v1/databases", {"file": "link.dbc"}, 403, "database_path_forbidden", "file"),
        ("POST", "/api/v1/databases", {"file": "linkdir/body.dbc"}, 403, "database_path_forbidden", "file"),
        ("POST", "/api/v1/databases", {"file": str(SOURCE_DIR / "examples" / "body.dbc")}, 403,
         "database_path_forbidden", "file"),
        ("POST", "/api/v1/databases", {"file": "nope.dbc"}, 422, "database_file_not_found", "file"),
        ("POST", "/api/v1/databases", {"file": "dir"}, 422, "database_file_not_regular", "file"),
        ("POST", "/api/v1/databases", {"file": "fifo.dbc"}, 422, "database_file_not_regular", "file"),
        ("POST", "/api/v1/databases", {"file": "broken.ldf"}, 422, "database_load_failed", None),
        ("POST", "/api/v1/databases", {"file": "body.ldf", "name": "body"}, 422, "database_load_failed", None),
        ("GET", "/api/v1/databases?type=xml", None, 400, "invalid_database_request", "type"),
        ("GET", "/api/v1/databases/nope", None, 404, "database_not_found", None),
        ("GET", "/api/v1/databases/a%2Fb", None, 404, "database_not_found", None),
        ("GET", "/api/v1/databases/..", None, 404, "database_not_found", None),
        ("DELETE", "/api/v1/databases/nope", None, 404, "database_not_found", None),
        ("DELETE", "/api/v1/databases/all", None, 404, "database_not_found", None),
    ]
    answers = web.calls(*[[m, p, b] for m, p, b, *_ in cases])
    for (method, path, body, status, code, field), (got, answer) in zip(cases, answers):
        assert isinstance(answer, dict), (method, path, body, got, answer)
        err = answer.get("error", {})
        assert (got, err.get("code")) == (status, code), (method, path, body, answer)
        if field:
            assert err["details"] == {"field": field}, (body, answer)
    assert "missing LIN_description_file header" in answers[15][1]["error"]["message"]
    assert "database name already refers to another resource" in answers[16][1]["error"]["message"]
    # Nothing of that reached the registry.
    status, body = web.call("GET", "/api/v1/databases")
    assert [r["name"] for r in body["resources"]] == ["body"]


A2L_MAIN = """ASAP2_VERSION 1 71
/begin PROJECT P ""
  /begin MODULE M ""
    /include "{include}"
  /end MODULE
/end PROJECT
"""
A2L_PART = """/begin MEASUREMENT {name} "" UBYTE NO_COMPU_METHOD 0 0 0 255
  ECU_ADDRESS 0x1000
/end MEASUREMENT
"""


def test_an_a2l_file_loaded_through_the_api_includes_nothing_outside(web):
    proj, root = web.proj, web.root
    with open(os.path.join(proj, "part.a2l"), "w") as f:
        f.write(A2L_PART.format(name="Inside"))
    with open(os.path.join(root, "secret.a2l"), "w") as f:
        f.write(A2L_PART.format(name="SecretSymbol"))
    with open(os.path.join(proj, "inside.a2l"), "w") as f:
        f.write(A2L_MAIN.format(include="part.a2l"))
    with open(os.path.join(proj, "outside.a2l"), "w") as f:
        f.write(A2L_MAIN.format(include="../secret.a2l"))
    status, body = web.call("POST", "/api/v1/databases", {"file": "inside.a2l"})
    assert status == 201 and body["resource"]["summary"] == {"measurements": 1, "characteristics": 0}, body
    status, body = web.call("POST", "/api/v1/databases", {"file": "outside.a2l"})
    assert status == 422 and body["error"]["code"] == "database_load_failed", body
    message = body["error"]["message"]
    assert "A2L include is outside the permitted directory" in message and "secret.a2l" in message, body
    assert "SecretSymbol" not in json.dumps(body)
    # The command line may include any readable file.
    assert "SecretSymbol" in web.ok("a2l", "measurement", "list", "--file=outside.a2l")
