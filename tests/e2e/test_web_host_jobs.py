"""Logging and replay through the Web API of a real daemon on simulated
analyzers: python-can reads the ASC and BLF logs the API wrote, a replay of
the project's example log reaches a python-can peer on the bus, and every
path a client names stays inside the daemon's start directory (the parent
directory, a prefix sibling, a case variant, symlinks leading out, "..", a
backslash, a missing parent, a directory or FIFO as replay input)."""
from __future__ import annotations

import json
import os
import textwrap
import time

import pytest

import web_api
from conftest import SOURCE_DIR

CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 2}]}
    """)

READ_LOG = textwrap.dedent("""\
    import can, json, sys
    path = sys.argv[1]
    reader = can.BLFReader(path) if path.endswith(".blf") else can.ASCReader(path)
    print(json.dumps([{"id": m.arbitration_id, "data": bytes(m.data).hex(), "rx": m.is_rx} for m in reader]))
    """)

PEER_SEND = textwrap.dedent("""\
    import can, sys
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=PORT)
    for i in range(int(sys.argv[1])):
        bus.send(can.Message(arbitration_id=0x300 + i, data=[i, 0xA5], is_extended_id=False))
    bus.shutdown()
    """)

PEER_RECV = textwrap.dedent("""\
    import can, json, sys
    want = int(sys.argv[1])
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=PORT)
    print("joined", flush=True)
    got = []
    while len(got) < want:
        m = bus.recv(10)
        if m is None:
            break
        got.append({"id": m.arbitration_id, "data": bytes(m.data).hex()})
    print(json.dumps(got), flush=True)
    bus.shutdown()
    """)


class Bench(web_api.WebBench):
    call_timeout, type_empty = 20, True

    def py(self, script, *args):
        r = self.sandbox.run(["/usr/bin/python3", "-c", script.replace("PORT", str(self.socketcand_port)),
                              *map(str, args)], env=self.env, timeout=60)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def wait_stopped(self, job, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, body = self.call("GET", f"/api/v1/{job}")
            assert status == 200, body
            if body[job]["state"] == "stopped":
                return body[job]
            time.sleep(0.1)
        raise AssertionError(f"{job} still running: {body}")


@pytest.fixture
def web(sandbox, zmcli):
    """The daemon starts in <root>/proj; beside it a prefix sibling, a case
    variant and a file outside; inside, links that lead out, a directory, a
    FIFO and a copy of the example log."""
    root, proj = web_api.confined_root(sandbox, "body.asc", sibling="x.asc", fifo="fifo", link="linkfile",
                                       dirs=("proj/sub", "proj/logs"))
    with open(os.path.join(proj, "notes.txt"), "w") as f:
        f.write("not a log\n")
    b = Bench(sandbox, zmcli, CONFIG, cwd=proj)
    b.root, b.proj = root, proj
    with web_api.served(b, "10356/0", "10357/0", daemon_first=True):
        yield b


@pytest.mark.parametrize("fmt", ["asc", "blf"])
def test_logging_file_read_back_by_python_can(web, fmt):
    status, body = web.call("GET", "/api/v1/logging")
    assert status == 200 and body["logging"]["state"] == "stopped"
    status, body = web.call("POST", "/api/v1/logging",
                            {"channels": "10356/0", "output_path": f"logs/web.{fmt}", "format": fmt})
    assert status == 201, body
    log = body["logging"]
    assert log["state"] == "running" and log["format"] == fmt and log["channel_mask"] == 1
    assert log["output_path"] == os.path.join(web.proj, "logs", f"web.{fmt}")
    assert log["duration_sec"] == 0 and log["last_error"] == ""
    status, body = web.call("POST", "/api/v1/logging", {"channels": "10356/0", "output_path": "logs/again.asc"})
    assert (status, body["error"]["code"]) == (409, "logging_already_active")

    web.py(PEER_SEND, 5)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        status, body = web.call("GET", "/api/v1/logging")
        if body["logging"]["message_count"] >= 5:
            break
        time.sleep(0.1)
    status, body = web.call("DELETE", "/api/v1/logging")
    assert status == 200 and body["logging"]["state"] == "stopped"
    assert body["logging"]["message_count"] == 5, body
    msgs = json.loads(web.py(READ_LOG, os.path.join(web.proj, "logs", f"web.{fmt}")))
    assert [(m["id"], m["data"], m["rx"]) for m in msgs] == [(0x300 + i, f"{i:02x}a5", True) for i in range(5)]
    assert not os.path.exists(os.path.join(web.proj, "logs", "again.asc"))


def test_logging_refusals_and_confinement(web):
    root = web.root
    start = {"channels": "10356/0"}
    cases = [
        # body
        ("{", 400, "invalid_logging_request", None),
        ("[]", 400, "invalid_logging_request", None),
        ({"output_path": "a.asc"}, 400, "invalid_logging_request", "channels"),
        ({**start}, 400, "invalid_logging_request", "output_path"),
        ({**start, "output_path": 7}, 400, "invalid_logging_request", "output_path"),
        ({**start, "output_path": "a.asc", "format": "csv"}, 400, "invalid_logging_request", "format"),
        ({**start, "output_path": "a.asc", "duration_sec": -1}, 400, "invalid_logging_request", "duration_sec"),
        ({**start, "output_path": "a.asc", "duration_sec": 1.5}, 400, "invalid_logging_request", "duration_sec"),
        # the name
        ({**start, "output_path": "sub/.."}, 400, "invalid_logging_request", "output_path"),
        ({**start, "output_path": "sub/."}, 400, "invalid_logging_request", "output_path"),
        ({**start, "output_path": "sub/"}, 400, "invalid_logging_request", "output_path"),
        ({**start, "output_path": "sub\\..\\..\\out.asc"}, 400, "invalid_logging_request", "output_path"),
        # where it goes
        ({**start, "output_path": "../out.asc"}, 403, "logging_path_forbidden", "output_path"),
        ({**start, "output_path": f"{root}/proj2/out.asc"}, 403, "logging_path_forbidden", "output_path"),
        ({**start, "output_path": f"{root}/PROJ/out.asc"}, 403, "logging_path_forbidden", "output_path"),
        ({**start, "output_path": "linkdir/out.asc"}, 403, "logging_path_forbidden", "output_path"),
        ({**start, "output_path": "linkfile"}, 403, "logging_path_forbidden", "output_path"),
        ({**start, "output_path": "/tmp/out.asc"}, 403, "logging_path_forbidden", "output_path"),
        ({**start, "output_path": "missing/out.asc"}, 422, "logging_parent_not_found", "output_path"),
        ({**start, "output_path": f"{root}/Proj/out.asc"}, 422, "logging_parent_not_found", "output_path"),
        ({**start, "output_path": "dir"}, 400, "invalid_logging_request", None),  # the job cannot write a directory
        # the channels
        ({"channels": "10399/0", "output_path": "a.asc"}, 404, "channel_not_found", None),
    ]
    answers = web.calls(*[["POST", "/api/v1/logging", c[0]] for c in cases])
    for (body, status, code, field), (got, answer) in zip(cases, answers):
        assert isinstance(answer, dict), (body, got, answer)
        err = answer.get("error", {})
        assert (got, err.get("code")) == (status, code), (body, answer)
        if field:
            assert err["details"] == {"field": field}, (body, answer)
        assert err["retryable"] is False
    for p in ("out.asc", "proj2/out.asc", "PROJ/out.asc", "proj/a.asc"):
        assert not os.path.exists(os.path.join(root, p)), p
    with open(os.path.join(root, "outside.asc")) as f:
        assert f.read().startswith("date "), "the link target was not touched"
    status, body = web.call("GET", "/api/v1/logging")
    assert body["logging"]["state"] == "stopped"
    # The accepted forms: relative, absolute inside, ".." that comes back.
    for path in ("sub/../in-root.asc", f"{web.proj}/sub/abs.asc"):
        status, body = web.call("POST", "/api/v1/logging", {"channels": "10356/0,10357/0", "output_path": path})
        assert status == 201, body
        assert body["logging"]["channel_mask"] == 3
        assert web.call("DELETE", "/api/v1/logging")[0] == 200
    assert os.path.isfile(os.path.join(web.proj, "in-root.asc"))
    assert os.path.isfile(os.path.join(web.proj, "sub", "abs.asc"))


def test_replay_of_the_example_log_reaches_the_bus(web):
    peer = web.sandbox.popen(["/usr/bin/python3", "-c", PEER_RECV.replace("PORT", str(web.socketcand_port)), "6"],
                             env=web.env)
    assert peer.stdout.readline().strip() == "joined"
    status, body = web.call("POST", "/api/v1/replay", {"channel": "10357/0", "file_path": "body.asc", "speed": 4})
    assert status == 201, body
    rp = body["replay"]
    assert rp["channel_slot"] == 1 and rp["file_path"] == os.path.join(web.proj, "body.asc")
    assert rp["speed"] == 4 and rp["loop"] is False
    out, err = peer.communicate(timeout=60)
    assert peer.returncode == 0, err
    got = json.loads(out.strip().splitlines()[-1])
    # (The socketcand peer does not tell standard from extended identifiers.)
    assert [(m["id"], m["data"]) for m in got] == [
        (0x100, "b0045a1401000000"), (0x200, "00010100"), (0x250, "ff0600fa0000"),
        (0x18FF1000, "1027f6ffc8000000"), (0x100, "c012820001000000"), (0x200, "01050100")]
    st = web.wait_stopped("replay")
    assert (st["sent"], st["errors"], st["last_error"]) == (6, 0, "")
    status, body = web.call("DELETE", "/api/v1/replay")
    assert status == 200 and body["replay"]["state"] == "stopped"


def test_replay_refusals_and_confinement(web):
    root = web.root
    ch = {"channel": "10356/0"}
    examples = str(SOURCE_DIR / "examples" / "body.asc")
    cases = [
        ("nope", 400, "invalid_replay_request", None),
        (ch, 400, "invalid_replay_request", "file_path"),
        ({"file_path": "body.asc", "channel": 3}, 400, "invalid_replay_request", "channel"),
        ({**ch, "file_path": "body.asc", "speed": "fast"}, 400, "invalid_replay_request", "speed"),
        ({**ch, "file_path": "body.asc", "speed": 0}, 400, "invalid_replay_request", "speed"),
        ({**ch, "file_path": "body.asc", "speed": 101}, 400, "invalid_replay_request", "speed"),
        ({**ch, "file_path": "body.asc", "loop": "yes"}, 400, "invalid_replay_request", "loop"),
        ({**ch, "file_path": "nope.asc"}, 422, "replay_file_not_found", "file_path"),
        ({**ch, "file_path": "sub/nope/x.asc"}, 422, "replay_file_not_found", "file_path"),
        ({**ch, "file_path": "dir"}, 422, "replay_file_not_regular", "file_path"),
        ({**ch, "file_path": "fifo"}, 422, "replay_file_not_regular", "file_path"),
        ({**ch, "file_path": "../outside.asc"}, 403, "replay_path_forbidden", "file_path"),
        ({**ch, "file_path": f"{root}/proj2/x.asc"}, 403, "replay_path_forbidden", "file_path"),
        ({**ch, "file_path": f"{root}/PROJ/body.asc"}, 403, "replay_path_forbidden", "file_path"),
        ({**ch, "file_path": "linkfile"}, 403, "replay_path_forbidden", "file_path"),
        ({**ch, "file_path": "linkdir/x.asc"}, 403, "replay_path_forbidden", "file_path"),
        ({**ch, "file_path": examples}, 403, "replay_path_forbidden", "file_path"),
        ({**ch, "file_path": "notes.txt"}, 400, "invalid_replay_request", None),  # not a log the engine reads
        ({"channel": "10399/0", "file_path": "body.asc"}, 404, "channel_not_found", None),
    ]
    answers = web.calls(*[["POST", "/api/v1/replay", c[0]] for c in cases])
    for (body, status, code, field), (got, answer) in zip(cases, answers):
        err = answer["error"]
        assert (got, err["code"]) == (status, code), (body, answer)
        if field:
            assert err["details"] == {"field": field}, (body, answer)
    status, body = web.call("GET", "/api/v1/replay")
    assert status == 200 and body["replay"]["state"] == "stopped" and body["replay"]["sent"] == 0
    # A loop runs until stopped, and a second start meanwhile is refused.
    status, body = web.call("POST", "/api/v1/replay", {**ch, "file_path": "body.asc", "speed": 100, "loop": True})
    assert status == 201 and body["replay"]["loop"] is True, body
    status, body = web.call("POST", "/api/v1/replay", {**ch, "file_path": "body.asc"})
    assert (status, body["error"]["code"]) == (409, "replay_already_active")
    time.sleep(0.5)
    status, body = web.call("DELETE", "/api/v1/replay")
    assert status == 200 and body["replay"]["state"] == "stopped"
    assert body["replay"]["sent"] > 6, body  # more than one pass
