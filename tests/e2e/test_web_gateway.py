"""The Web API's gateway routes (/api/v1/gateway) and the gateway object of
the SSE control event, with the daemon and the Web service in the sandbox
("A") and our library as the remote client in a peer namespace ("B", as in
test_gateway.py); and the table routes refused with 409 while the client's
session owns a channel."""
from __future__ import annotations

import json
import os
import textwrap
import time

import pytest

import test_gateway as gw
import web_api
from conftest import build_path
from sandbox import PeerNamespace

A_IP, B_IP = gw.A_IP, gw.B_IP
CHANNELS = gw.CHANNELS  # 10356/0, 10356/1, 10357/1: slots 0, 1, 2
GATEWAY = "/api/v1/gateway"

# Reads the SSE stream's control events until one shows the gateway in the
# wanted state (or 20 s pass); prints the gateway objects seen.
SSE = textwrap.dedent(r'''
    import json, socket, sys, time
    want = sys.argv[1]
    s = socket.create_connection(("127.0.0.1", 8080), timeout=10)
    s.sendall(b"GET /api/v1/messages/stream?from=now HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n")
    s.settimeout(0.2)
    buf, seen, end, started = b"", [], time.time() + 20, False
    while time.time() < end and not (seen and seen[-1]["state"] == want):
        try:
            b = s.recv(65536)
            if not b:
                break
            buf += b
        except socket.timeout:
            continue
        while b"\n\n" in buf:
            block, buf = buf.split(b"\n\n", 1)
            text = block.decode().split("\r\n\r\n")[-1]
            if "event: control" in text:
                data = [l[6:] for l in text.split("\n") if l.startswith("data: ")][0]
                seen.append(json.loads(data)["gateway"])
                if not started:
                    started = True
                    print("started", flush=True)
    print(json.dumps(seen), flush=True)
    ''')


class Bench(gw.Bench):
    def http(self, *calls):
        """[status, doc] for each (method, path[, body]), in order."""
        return web_api.run_calls(self, calls)


@pytest.fixture
def world(sandbox, zmcli):
    peer = PeerNamespace(sandbox, A_IP, (B_IP, gw.B_OTHER))
    bench = Bench(sandbox, zmcli, gw.CONFIG)
    env = sandbox.env(LD_LIBRARY_PATH=str(build_path("sim", "fakeusb")),
                      ZMSIM_SOCKET=os.path.join(sandbox.dirs["TMPDIR"], "none.sock"),
                      ZM_BUILD_DIR=str(build_path()))
    try:
        bench.ok("daemon", "start", f"--channel={CHANNELS}")
        bench.ok("web", "start")
        yield bench, gw.Remote(peer, env)
    finally:
        bench.run("daemon", "stop")
        peer.close()


def error_of(doc):
    return (doc["error"]["code"], doc["error"]["message"]) if isinstance(doc, dict) and "error" in doc else doc


def test_gateway_start_status_stop_and_the_control_event(world):
    bench, remote = world
    stopped = bench.http(("GET", GATEWAY), ("DELETE", GATEWAY))
    assert stopped[0][0] == 200 and stopped[0][1]["gateway"]["state"] == "stopped"
    assert (stopped[1][0], error_of(stopped[1][1])) == (409, ("gateway_not_running", "gateway is not running"))

    bad = "gateway start requires target and optional advertise/name fields"
    cases = [
        ("[1]", 400, ("invalid_gateway_request", bad)),
        ({}, 400, ("invalid_gateway_request", bad)),
        ({"target": 5}, 400, ("invalid_gateway_request", bad)),
        ({"target": ""}, 400, ("invalid_gateway_request", bad)),
        ({"target": B_IP, "name": 7}, 400, ("invalid_gateway_request", bad)),
        ({"target": B_IP, "advertise": ["x"]}, 400, ("invalid_gateway_request", bad)),
        ({"target": "10.0.0"}, 400,
         ("gateway_start_refused", "gateway start requires a valid target IPv4 address")),
        ({"target": "224.0.0.1"}, 400,
         ("gateway_start_refused", "gateway target must be a unicast IPv4 address")),
        ({"target": A_IP}, 400,
         ("gateway_start_refused", f"{A_IP} is an address of this host; the gateway serves another host")),
        ({"target": B_IP, "name": 'a"b'}, 400, ("gateway_start_refused", "invalid gateway name")),
        ({"target": B_IP, "advertise": "1.2.3"}, 400, ("gateway_start_refused", "invalid advertise IPv4 address")),
    ]
    got = bench.http(*[("POST", GATEWAY, c[0]) for c in cases])
    for (body, status, want), (st, doc) in zip(cases, got):
        assert (st, error_of(doc)) == (status, want), (body, st, doc)
    assert bench.status()["state"] == "stopped"

    sse = bench.sandbox.popen(["/usr/bin/python3", "-c", SSE, "running"], env=bench.env)
    assert sse.stdout.readline().strip() == "started"
    st, doc = bench.http(("POST", GATEWAY, {"target": B_IP, "name": "web gw"}))[0]
    assert st == 201
    g = doc["gateway"]
    assert (g["state"], g["name"], g["target"], g["advertise"], g["channels"], g["session_claimed"]) == \
        ("running", "web gw", B_IP, A_IP, 3, False)
    out, _ = sse.communicate(timeout=60)
    seen = json.loads(out.strip().splitlines()[-1])
    assert seen[0]["state"] == "stopped" and seen[-1]["state"] == "running", seen
    assert (seen[-1]["name"], seen[-1]["target"], seen[-1]["channels"]) == ("web gw", B_IP, 3)

    # The daemon's own command and the remote client see the same gateway.
    st = bench.status()
    assert (st["state"], st["name"], st["channels"]) == ("running", "web gw", 3)
    res = remote.run(f"""
        st, entries = zm.enumerate_remote("{A_IP}")
        out(st=st, names=[e.name.decode() for e in entries])
    """)
    assert res[0]["st"] == 0 and res[0]["names"][0] == f"web gw CH1 (CANFD) [{A_IP}]"
    again = bench.http(("POST", GATEWAY, {"target": B_IP}))[0]
    assert (again[0], error_of(again[1])) == (409, ("gateway_already_running", "gateway already running"))

    sse = bench.sandbox.popen(["/usr/bin/python3", "-c", SSE, "stopped"], env=bench.env)
    assert sse.stdout.readline().strip() == "started"
    got = bench.http(("DELETE", GATEWAY), ("GET", GATEWAY))
    assert got[0][0] == 200 and got[0][1]["gateway"]["state"] == "stopped"
    assert got[0][1]["gateway"]["name"] == "web gw", "the stop answers the gateway as it was"
    assert got[1] == [200, {"status": "ok", "gateway": {
        "state": "stopped", "name": "", "target": "", "advertise": "", "session_owner": "", "session_owner_ipv4": "",
        "channels": 0, "local_to_remote": 0, "remote_to_local": 0, "dropped": 0, "errors": 0,
        "session_claimed": False, "claimed_channels": 0, "session_expires_in_ms": 0, "config_generation": 0}}]
    out, _ = sse.communicate(timeout=60)
    seen = json.loads(out.strip().splitlines()[-1])
    assert seen[0]["state"] == "running" and seen[-1]["state"] == "stopped", seen
    assert bench.status()["state"] == "stopped"
    # The ports are free again: the CLI starts it anew.
    bench.ok("gateway", "start", f"--target={B_IP}")


def test_tables_refused_while_a_gateway_session_owns_the_channel(world):
    bench, remote = world
    assert bench.http(("POST", GATEWAY, {"target": B_IP}))[0][0] == 201
    done = os.path.join(bench.sandbox.dirs["TMPDIR"], "release-now")
    client = remote.popen(f"""
        import os, time
        st, s, info = zm.claim("{A_IP}", lease=0)
        st, entries = zm.enumerate_remote("{A_IP}")
        st0, h0 = zm.open_entry(entries[0])
        out(claim=st, open0=st0)
        end = time.time() + 30
        while not os.path.exists({done!r}) and time.time() < end:
            time.sleep(0.05)
        out(release=lib.ZM_ReleaseRemoteSession(s))
    """)
    try:
        doc = json.loads(client.stdout.readline())
        assert doc == {"claim": 0, "open0": 0}
        busy = [
            ("POST", "/api/v1/tx-tasks", {"channel": "10356/0", "message_id": 0x10}),
            ("DELETE", "/api/v1/tx-tasks/0?channel=10356/0"),
            ("POST", "/api/v1/routes", {"source": "10356/0", "target": "10356/1"}),
            ("POST", "/api/v1/routes", {"source": "10356/1", "target": "10356/0"}),
            ("DELETE", "/api/v1/routes/0?channel=10356/0"),
        ]
        free = [
            ("GET", "/api/v1/tx-tasks?channel=10356/0"),
            ("GET", "/api/v1/routes?channel=10356/0"),
            ("POST", "/api/v1/tx-tasks", {"channel": "10357/1", "message_id": 0x11}),
            ("GET", GATEWAY),
        ]
        got = bench.http(*busy, *free)
        for call, (st, doc) in zip(busy, got):
            assert st == 409 and doc["error"]["code"] == "channel_control_busy", (call, st, doc)
            assert doc["error"]["message"].startswith("channel 0 control is busy (owner=remote"), doc
        assert [g[0] for g in got[len(busy):]] == [200, 200, 201, 200]
        g = got[-1][1]["gateway"]
        assert (g["session_claimed"], g["claimed_channels"], g["session_owner"], g["session_owner_ipv4"]) == \
            (True, 1, "bench-b", B_IP)
        assert 0 < g["session_expires_in_ms"] <= 10000
    finally:
        open(done, "w").close()
        out, _ = client.communicate(timeout=60)
    assert json.loads(out.strip().splitlines()[-1]) == {"release": 0}
    # Released: the channel is the daemon's again and takes the task.
    deadline = time.time() + 10
    while True:
        st, doc = bench.http(("POST", "/api/v1/tx-tasks", {"channel": "10356/0", "message_id": 0x10}))[0]
        if st == 201 or time.time() > deadline:
            break
        time.sleep(0.2)
    assert (st, doc) == (201, {"status": "ok", "task_id": 0})
