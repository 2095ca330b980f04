"""Who the Web service serves and how long it waits, with a real daemon on
simulated analyzers: the owner check of the loopback listener against a
second local user, idle and trickling sockets against the client limit, a
WebSocket client whose network vanished, the close handshake, event ids
across restarts, token lengths by every way of giving one, and the answers
to malformed or over-long requests."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

import web_api
from sandbox import PeerNamespace
from simbench import FAKEUSB_DIR, ZMSIM, SimBench
from test_web import CONFIG, PRELUDE, Bench

TOKEN_MAX = 159

# Raw WebSocket handshake of the message stream; `extra` adds header lines.
WS_PRELUDE = PRELUDE + textwrap.dedent(r'''
    import base64, os
    def ws_handshake(protocols="zmcli.frames.v1", extra="", host="127.0.0.1", port=None):
        s = socket.create_connection((host, port or PORT), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /api/v1/messages/ws HTTP/1.1\r\nHost: {host}:{port or PORT}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                   f"Sec-WebSocket-Protocol: {protocols}\r\n{extra}\r\n").encode())
        head = read_head(s)
        s.close()
        return int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0
    ''')


@pytest.fixture
def bench(sandbox, zmcli):
    with web_api.stopping(Bench(sandbox, zmcli, CONFIG, env={"ZMCLI_WEB_PING_INTERVAL_MS": "300",
                                                            "ZMCLI_WEB_REQUEST_TIMEOUT_MS": "2000"})) as b:
        yield b


def web_status(bench):
    return json.loads(bench.ok("web", "status", "--format=json"))


# ---- a second local user ----------------------------------------------------

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

CLIENT = WS_PRELUDE + textwrap.dedent(r'''
    H = {"Content-Type": "application/json"}
    body = json.dumps({"channel": "10356/0", "id": "0x666", "data": "DEADBEEF"}).encode()
    for name, call in (("post", lambda: req("POST", "/api/v1/messages", H, body)),
                       ("history", lambda: req("GET", "/api/v1/messages/history?limit=2")),
                       ("health", lambda: req("GET", "/api/v1/health"))):
        try:
            r = call()
            out[name] = [r["status"], r["body"]]
        except OSError as e:
            out[name] = [0, str(e)]
    s = sse_open("/api/v1/messages/stream")
    s.settimeout(5)
    out["sse"] = s.recv(200).decode("latin-1").split("\r\n")[0]
    s.close()
    out["ws"] = ws_handshake()
    print(json.dumps(out))
    ''')


@pytest.mark.skipif(os.geteuid() != 0 or not all(shutil.which(t) for t in ("unshare", "nsenter", "setpriv")),
                    reason="running a client as a second real uid needs root, unshare, nsenter and setpriv")
def test_another_local_user_is_refused_on_the_loopback_listener(tmp_path, zmcli):
    """The sandbox's user namespace maps one uid: this test makes its own
    network namespace without one, as the IPC's peer test does."""
    env = dict(os.environ)
    for var in ("ZMCLI_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "ZMAPI_TRACE"):
        env.pop(var, None)
    for name, var in (("tmp", "TMPDIR"), ("home", "HOME"), ("state", "ZMCLI_STATE_DIR"), ("config", "ZMCLI_CONFIG_HOME")):
        (tmp_path / name).mkdir(mode=0o700)
        env[var] = str(tmp_path / name)
    env["LD_LIBRARY_PATH"] = str(FAKEUSB_DIR)
    env["ZMSIM_SOCKET"] = str(tmp_path / "tmp" / "zmsim.sock")
    (tmp_path / "sim.yaml").write_text(CONFIG)
    holder = subprocess.Popen(["unshare", "-n", "--", "sh", "-c", "ip link set lo up && echo ready && exec sleep infinity"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def wrap(argv):
        return ["nsenter", "-t", str(holder.pid), "-n", "--", *map(str, argv)]

    def inside(argv):
        return subprocess.run(wrap(argv), env=env, capture_output=True, text=True, timeout=60)

    sim = None
    try:
        assert holder.stdout.readline().strip() == b"ready"
        sim = subprocess.Popen(wrap([ZMSIM, f"--config={tmp_path / 'sim.yaml'}", f"--socket={env['ZMSIM_SOCKET']}"]),
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert sim.stdout.readline().startswith("zmsim ready")
        for words in (["daemon", "start", "--channel=10356/0,10357/0"], ["web", "start"]):
            r = inside([zmcli, *words])
            assert r.returncode == 0, r.stdout + r.stderr
        other = inside([*NOBODY, sys.executable, "-c", CLIENT])
        assert other.returncode == 0, other.stderr
        o = json.loads(other.stdout.strip().splitlines()[-1])
        for name in ("post", "history", "health"):
            assert o[name][0] == 403 and "peer_not_allowed" in o[name][1], (name, o[name])
        assert o["sse"].startswith("HTTP/1.1 403"), o["sse"]
        assert o["ws"] == 403

        own = inside([sys.executable, "-c", CLIENT])
        assert own.returncode == 0, own.stderr
        m = json.loads(own.stdout.strip().splitlines()[-1])
        assert m["post"][0] == 200 and json.loads(m["post"][1])["result"]["sent"] == 1
        assert m["history"][0] == 200 and m["health"][0] == 200
        assert m["sse"] == "HTTP/1.1 200 OK" and m["ws"] == 101

        # Only the owner's frame went onto the bus.
        time.sleep(0.5)
        h = inside([sys.executable, "-c", PRELUDE + 'out["h"] = json.loads(req("GET", '
                    '"/api/v1/messages/history?limit=1000")["body"])\nprint(json.dumps(out))'])
        events = json.loads(h.stdout.strip().splitlines()[-1])["h"]["events"]
        assert len([e for e in events if e["id"] == 0x666 and e["direction"] == "tx"]) == 1

        st = json.loads(inside([zmcli, "web", "status", "--format=json"]).stdout)
        assert st["access"] == "same-user" and st["refused_peers"] >= 5
        assert "access=same-user" in inside([zmcli, "web", "status"]).stdout
        log = (tmp_path / "tmp" / "zmcli-0" / "zmcli_daemon_4502.log").read_text()
        assert "web: refused " in log and "the last of uid 65534 (serving uid 0 only)" in log
    finally:
        inside([zmcli, "daemon", "stop"])
        if sim:
            sim.kill()
            sim.wait()
        holder.kill()
        holder.wait()


# ---- idle sockets, the client limit, dead WebSocket clients --------------------

def test_idle_and_trickling_connections_lock_no_one_out(bench):
    bench.ok("web", "start")
    out = bench.py(r"""
        import threading
        stop = False
        idle, trickle_closed = [], [0]
        for _ in range(64):
            idle.append(socket.create_connection(("127.0.0.1", PORT)))
        def trickler():
            while not stop:
                s = socket.create_connection(("127.0.0.1", PORT))
                try:
                    for ch in b"GET /api/v1/health HTTP/1.1\r\nX-Slow: " + b"a" * 1000:
                        if stop:
                            break
                        s.sendall(bytes([ch]))
                        time.sleep(0.1)
                except OSError:
                    trickle_closed[0] += 1
                s.close()
        threads = [threading.Thread(target=trickler) for _ in range(64)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        worst, statuses, end = 0.0, set(), time.time() + 6
        while time.time() < end:
            t0 = time.time()
            statuses.add(req("GET", "/api/v1/health")["status"])
            statuses.add(req("GET", "/api/v1/channels")["status"])
            worst = max(worst, time.time() - t0)
            time.sleep(0.05)
        # The idle ones were answered 408 and closed.
        answers = []
        for s in idle:
            s.settimeout(5)
            data = b""
            try:
                while True:
                    b = s.recv(4096)
                    if not b:
                        break
                    data += b
            except OSError:
                pass
            answers.append(data.split(b"\r\n")[0].decode())
            s.close()
        stop = True
        for t in threads:
            t.join()
        out.update(worst=worst, statuses=sorted(statuses), answers=sorted(set(answers)),
                   trickle_closed=trickle_closed[0])
    """, timeout=120)
    assert out["statuses"] == [200]
    assert out["worst"] < 1.0, out  # generous: each pair normally takes milliseconds
    assert out["answers"] == ["HTTP/1.1 408 Request Timeout"]
    assert out["trickle_closed"] >= 64  # every trickler met the request timeout at least once
    assert web_status(bench)["request_timeout_ms"] == 2000  # the test setting; 5000 without it


def test_over_limit_requests_are_refused_without_slowing_others(bench):
    """wrk with 64 connections on the health route (answered by the accept
    loop) and 40 on a route that needs a client thread: no 5xx, health still
    answered, some 429 for the second load, none for the first."""
    bench.ok("web", "start")
    bench.ok("channel", "open", "--channel=10356/0")
    r = bench.sandbox.run(["wrk", "-t1", "-c64", "-d2s", "http://127.0.0.1:8080/api/v1/health"], timeout=60)
    assert r.returncode == 0, r.stderr
    assert "Non-2xx" not in r.stdout, r.stdout
    assert "Socket errors" not in r.stdout or "timeout 0" in r.stdout, r.stdout
    load = bench.sandbox.popen(["wrk", "-t1", "-c40", "-d3s", "http://127.0.0.1:8080/api/v1/channels"])
    time.sleep(0.5)
    out = bench.py("""
        worst = 0.0
        for _ in range(20):
            t0 = time.time()
            out.setdefault("s", set()).add(req("GET", "/api/v1/health")["status"])
            worst = max(worst, time.time() - t0)
            time.sleep(0.05)
        out["s"] = sorted(out["s"])
        out["worst"] = worst
    """)
    load_out, _ = load.communicate(timeout=60)
    assert out["s"] == [200] and out["worst"] < 1.0, out
    assert "Requests/sec" in load_out


def test_dead_websocket_client_is_dropped_on_a_quiet_bus(bench):
    token = "t0k3n-for-the-lan"
    path = os.path.join(bench.sandbox.dirs["HOME"], "tok")
    with open(path, "w") as f:
        f.write(token)
    os.chmod(path, 0o600)
    peer = PeerNamespace(bench.sandbox)
    try:
        bench.ok("web", "start", "--listen=198.18.0.1:8080", f"--token-file={path}", "--allow-insecure-http")
        client = peer.popen(["/usr/bin/python3", "-c", textwrap.dedent(f"""
            import asyncio, websockets
            async def main():
                ws = await websockets.connect("ws://198.18.0.1:8080/api/v1/messages/ws",
                                              subprotocols=["zmcli.frames.v1", "zmcli.token.{token}"])
                print("open", flush=True)
                await asyncio.sleep(3600)
            asyncio.run(main())
        """)])
        assert client.stdout.readline().strip() == "open"
        assert web_status(bench)["websocket_clients"] == 1
        # The client's host leaves the network: no FIN, no RST.
        r = peer.run(["ip", "link", "set", "zmB", "down"])
        assert r.returncode == 0, r.stderr
        t0 = time.time()
        while time.time() - t0 < 20 and web_status(bench)["websocket_clients"] != 0:
            time.sleep(0.1)
        assert web_status(bench)["websocket_clients"] == 0
        st = web_status(bench)
        assert st["access"] == "token" and st["ping_interval_ms"] == 300 and st["pong_timeout_ms"] == 900
        assert "dropped a WebSocket client that answered no ping for 900 ms" in bench.daemon_log()
    finally:
        peer.close()


def test_close_handshake_and_going_away(bench):
    bench.ok("web", "start")
    script = textwrap.dedent("""
        import asyncio, json, sys, websockets
        URL = "ws://127.0.0.1:8080/api/v1/messages/ws"
        async def main():
            ws = await websockets.connect(URL, subprotocols=["zmcli.frames.v1"])
            await ws.close()
            first = ws.close_code
            ws = await websockets.connect(URL, subprotocols=["zmcli.frames.v1"])
            print("open", flush=True)
            try:
                async for _ in ws:
                    pass
            except websockets.ConnectionClosed:
                pass
            print(json.dumps([first, ws.close_code]), flush=True)
        asyncio.run(main())
    """)
    p = bench.sandbox.popen(["/usr/bin/python3", "-c", script], env=bench.env)
    assert p.stdout.readline().strip() == "open"
    bench.ok("web", "stop")
    out, err = p.communicate(timeout=30)
    assert json.loads(out.strip().splitlines()[-1]) == [1000, 1001], err
    # The daemon ending on SIGTERM says so too.
    bench.ok("web", "start")
    p = bench.sandbox.popen(["/usr/bin/python3", "-c", script], env=bench.env)
    assert p.stdout.readline().strip() == "open"
    pidfile = os.path.join(bench.sandbox.dirs["TMPDIR"], "zmcli-0", "zmcli_daemon_4502.pid")
    with open(pidfile) as f:
        pid = int(f.read())
    assert bench.sandbox.run(["kill", "-TERM", str(pid)]).returncode == 0
    out, err = p.communicate(timeout=30)
    assert json.loads(out.strip().splitlines()[-1]) == [1000, 1001], err


# ---- event ids across restarts ---------------------------------------------------

def test_resume_across_restart_and_beyond_the_newest(bench):
    bench.ok("web", "start")
    bench.ok("channel", "open", "--channel=10356/0")
    bench.ok("channel", "open", "--channel=10357/0")

    def send5():
        for i in range(5):
            bench.ok("message", "send", "--channel=10356/0", "--id=0x7%02X" % i, "--data=01")

    def history():
        deadline = time.time() + 10
        while time.time() < deadline:
            h = bench.py('out["h"] = json.loads(req("GET", "/api/v1/messages/history?limit=1000")["body"])')["h"]
            if len(h["events"]) >= 10:
                return h
            time.sleep(0.1)
        return h

    send5()
    first = history()
    old_ids = [e["event_id"] for e in first["events"]]
    bench.ok("web", "stop")
    bench.ok("web", "start")
    send5()
    second = history()
    new_ids = [e["event_id"] for e in second["events"]]
    assert not set(old_ids) & set(new_ids)
    assert min(new_ids) > max(old_ids)
    newest = second["newest_available"]
    out = bench.py("""
        for name, path, headers in (("old", "/api/v1/messages/stream", {"Last-Event-ID": "OLD"}),
                                    ("beyond", "/api/v1/messages/stream", {"Last-Event-ID": "BEYOND"}),
                                    ("from", "/api/v1/messages/stream?from=999999999999999999", {})):
            s = sse_open(path, headers)
            out[name] = [e for e in sse_events(s, len(NEW), timeout=5) if e.get("event") in ("gap", "message")]
            s.close()
        r = req("GET", "/api/v1/messages/history?after=BEYOND")
        out["page"] = [r["status"], json.loads(r["body"])]
    """.replace("OLD", str(max(old_ids))).replace("BEYOND", str(newest + 1000)).replace("NEW", str(new_ids)))
    for name in ("old", "beyond", "from"):
        events = out[name]
        assert events[0]["event"] == "gap", (name, events[:2])
        assert events[0]["json"] == {"oldest_available": min(new_ids), "newest_available": newest}, name
        assert [int(e["id"]) for e in events[1:]] == new_ids, name
    status, body = out["page"]
    assert status == 409 and body["error"]["code"] == "cursor_expired"
    assert body["error"]["details"] == {"oldest_available": min(new_ids), "newest_available": newest}


# ---- token lengths ---------------------------------------------------------------------

@pytest.mark.parametrize("length", [1, 98, 99, TOKEN_MAX, TOKEN_MAX + 1])
def test_token_lengths_by_every_way_of_giving_one(bench, length):
    token = ("Ab9-_.~" * 40)[:length]
    path = os.path.join(bench.sandbox.dirs["HOME"], "tok")
    with open(path, "w") as f:
        f.write(token + "\n")
    os.chmod(path, 0o600)
    ways = {"--token": (["web", "start", f"--token={token}"], bench.env),
            "--token-file": (["web", "start", f"--token-file={path}"], bench.env),
            "ZMCLI_WEB_TOKEN": (["web", "start"], dict(bench.env, ZMCLI_WEB_TOKEN=token))}
    check = WS_PRELUDE + textwrap.dedent("""
        T = "TOKEN"
        out["bearer"] = req("GET", "/api/v1/health", {"Authorization": "Bearer " + T})["status"]
        out["longer_bearer"] = req("GET", "/api/v1/health", {"Authorization": "Bearer " + T + "x"})["status"]
        out["subprotocol"] = ws_handshake("zmcli.frames.v1, zmcli.token." + T)
        out["longer_subprotocol"] = ws_handshake("zmcli.frames.v1, zmcli.token." + T + "x")
        out["none"] = req("GET", "/api/v1/health")["status"]
        print(json.dumps(out))
    """).replace("TOKEN", token)
    for way, (words, env) in ways.items():
        r = bench.sandbox.run([bench.zmcli, *words], env=env)
        if length > TOKEN_MAX:
            assert r.returncode == 1, (way, r.stdout)
            assert f"Web token is too long (at most {TOKEN_MAX} characters)" in r.stdout + r.stderr, way
            continue
        assert r.returncode == 0, (way, r.stdout + r.stderr)
        res = bench.sandbox.run(["/usr/bin/python3", "-c", check], env=bench.env)
        assert res.returncode == 0, res.stderr
        got = json.loads(res.stdout.strip().splitlines()[-1])
        assert got == {"bearer": 200, "longer_bearer": 401, "subprotocol": 101, "longer_subprotocol": 401,
                       "none": 401}, (way, got)
        bench.ok("web", "stop")


# ---- start command words and requests refused with their reason ------------------

def test_start_words_web_root_and_status_after_a_refusal(bench):
    wr = os.path.join(bench.sandbox.root, "wr")
    os.makedirs(wr)
    with open(os.path.join(wr, "sp ace.txt"), "w") as f:
        f.write("spaced\n")
    cases = [
        (["--listen=[::1]:8080"], "Web start failed: IPv6 listen addresses are not supported; use an IPv4 literal "
                                  "such as 127.0.0.1"),
        (["--listen=::1"], "IPv6 listen addresses are not supported"),
        (["--history-capacity=100"], "invalid Web history capacity; use 128..1000000 entries (0: the default 8192)"),
        (["--listen=127.0.0.1:0"], "invalid Web listen port; use --listen=<IPv4 address>:<port> with a port of "
                                   "1..65535"),
        (["--web-root=/nonexistent"], "Web root is not a readable directory: /nonexistent"),
        (["--web-root=missing"], "Web root is not a readable directory: " + os.path.join(bench.sandbox.root,
                                                                                          "missing")),
        (["--listen=localhost:8080"], "Web start failed: listen address must be an IPv4 literal"),
    ]
    for options, message in cases:
        r = bench.run("web", "start", *options)
        assert r.returncode == 1, options
        assert message in r.stdout + r.stderr, (options, r.stdout + r.stderr)
        status = bench.ok("web", "status")
        assert status.startswith("OK: Web server stopped ("), status
        assert "localhost" not in status and "8080" not in status
        assert web_status(bench)["listen"] == ""
    # A relative root is the client's: the daemon runs elsewhere.
    r = bench.sandbox.run([bench.zmcli, "web", "start", "--web-root=wr"], env=bench.env, cwd=bench.sandbox.root)
    assert r.returncode == 0, r.stdout + r.stderr
    assert web_status(bench)["web_root"] == wr
    out = bench.py("""
        out["spaced"] = req("GET", "/sp%20ace.txt")
        out["escaped_dots"] = req("GET", "/%2e%2e/%2e%2e/etc/passwd")["status"]
        out["escaped_slash"] = req("GET", "/..%2fwr%2fsp%20ace.txt")["status"]
    """)
    assert out["spaced"]["status"] == 200 and out["spaced"]["body"] == "spaced\n"
    assert out["escaped_dots"] == 403 and out["escaped_slash"] == 403


def test_requests_refused_with_their_reason(bench):
    bench.ok("web", "start")
    bench.ok("channel", "open", "--channel=10356/0")
    bench.ok("channel", "open", "--channel=10357/0")  # acknowledges on bus A
    out = bench.py(r"""
        H = "Host: 127.0.0.1:8080\r\n"
        J = "Content-Type: application/json\r\n"
        def post(extra, body):
            return raw(("POST /api/v1/messages HTTP/1.1\r\n" + H + extra +
                        f"Content-Length: {len(body)}\r\n\r\n" + body).encode())
        ok = json.dumps({"channel": "10356/0", "id": "0x123", "data": "0102"})
        cases = {
            "dup_origin": post(J + "Origin: http://evil.example\r\nOrigin: http://127.0.0.1:8080\r\n", ok),
            "dup_auth": post(J + "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n", ok),
            "dup_type": post("Content-Type: text/plain\r\n" + J, ok),
            "long_header": raw(("GET / HTTP/1.1\r\n" + H + "X: " + "a" * 17000 + "\r\n\r\n").encode()),
            "long_field": raw(("GET /api/v1/messages/stream HTTP/1.1\r\n" + H + "Last-Event-ID: " + "1" * 60 +
                               "\r\n\r\n").encode()),
            "long_path": raw(("GET /" + "p" * 1100 + " HTTP/1.1\r\n" + H + "\r\n").encode()),
            "long_query": raw(("GET /api/v1/messages/history?x=" + "q" * 1100 + " HTTP/1.1\r\n" + H +
                               "\r\n").encode()),
            "data_65": post(J, json.dumps({"channel": "10356/0", "id": 1, "data": "AB" * 65})),
            "data_odd": post(J, json.dumps({"channel": "10356/0", "id": 1, "data": "ABC"})),
            "channel_nul": post(J, '{"channel":"10356/0\\u0000xx","id":1}'),
        }
        for k, v in cases.items():
            head, _, body = v.partition("\r\n\r\n")
            out[k] = [head.split("\r\n")[0], json.loads(body)["error"] if body.startswith("{") else body]
        # Chunked bodies: decoded every time, whatever the packet split.
        results = []
        for i in range(20):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            s.sendall(("POST /api/v1/messages HTTP/1.1\r\n" + H + J + "Transfer-Encoding: chunked\r\n\r\n").encode())
            if i % 2:
                time.sleep(0.05)
            b = ok.encode()
            s.sendall(b"%x\r\n" % len(b[:10]) + b[:10] + b"\r\n")
            if i % 3:
                time.sleep(0.05)
            s.sendall(b"%x\r\n" % len(b[10:]) + b[10:] + b"\r\n0\r\n\r\n")
            data = read_to_close(s)
            s.close()
            head, _, body = data.decode("latin-1").partition("\r\n\r\n")
            results.append(head.split("\r\n")[0] + ("" if head.startswith("HTTP/1.1 200") else " " + body))
        out["chunked"] = sorted(set(results))
    """)
    expect = {
        "dup_origin": ("HTTP/1.1 400 Bad Request", "malformed_http_request", "duplicate Origin header"),
        "dup_auth": ("HTTP/1.1 400 Bad Request", "malformed_http_request", "duplicate Authorization header"),
        "dup_type": ("HTTP/1.1 400 Bad Request", "malformed_http_request", "duplicate Content-Type header"),
        "long_header": ("HTTP/1.1 431 Request Header Fields Too Large", "header_too_large",
                        "HTTP request header exceeds 16384 bytes"),
        "long_field": ("HTTP/1.1 431 Request Header Fields Too Large", "header_too_large",
                       "Last-Event-ID header exceeds 47 characters"),
        "long_path": ("HTTP/1.1 414 URI Too Long", "uri_too_long", "request target exceeds 1023 characters"),
        "long_query": ("HTTP/1.1 414 URI Too Long", "uri_too_long", "request target exceeds 1023 characters"),
        # 65 bytes fit the body's bound: the send operation refuses them.
        "data_65": ("HTTP/1.1 400 Bad Request", "invalid_argument",
                    "message requires channel, uint32 id, and optional bytes"),
        "data_odd": ("HTTP/1.1 400 Bad Request", "invalid_request",
                     "data must contain complete hexadecimal bytes"),
        "channel_nul": ("HTTP/1.1 400 Bad Request", "invalid_request",
                        "channel must be a selector of at most 127 characters without NUL"),
    }
    for name, (line, code, message) in expect.items():
        got_line, err = out[name]
        assert got_line == line, (name, out[name])
        assert err["code"] == code and message in err["message"], (name, err)
    assert out["chunked"] == ["HTTP/1.1 200 OK"], out["chunked"]
