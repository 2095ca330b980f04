"""The Web service inside a real daemon on simulated analyzers: `web start|
stop|status`, the token sources, request parsing and refusals, static files,
the message history, the SSE and WebSocket streams, and `web stop` while
streams run. HTTP clients run inside the test's sandbox (python3 http.client,
raw sockets and Debian's python3-websockets)."""
from __future__ import annotations

import json
import os
import textwrap
import time

import pytest

import web_api

# a: CAN FD ports on buses A and B; b: a CAN FD port on A, a classic one on B
# and a LIN port on L.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 2}, {bus: L, cap: 1}, {bus: M, cap: 1}]}
    """)

# Helpers for scripts that run inside the sandbox (its loopback): the shared
# ones, a request that sends the headers it is given and nothing else, raw
# exchanges and the streams.
PRELUDE = web_api.PRELUDE + textwrap.dedent(r'''
    import asyncio
    def req(method, path, headers=None, body=None, port=None):
        return request(method, path, body, headers, port, timeout=10, encoding="latin-1", typed=False)
    def raw(data, port=None, wait=10):
        s = socket.create_connection(("127.0.0.1", port or PORT), timeout=wait)
        s.sendall(data)
        out = b""
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                out += b
        except (socket.timeout, ConnectionResetError):
            pass
        s.close()
        return out.decode("latin-1")
    def sse_open(path, headers=None):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        h = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n{h}\r\n".encode())
        return s
    def sse_events(s, want, timeout=10):
        """Parsed events until `want` message events arrived (or timeout)."""
        buf, events, end = b"", [], time.time() + timeout
        s.settimeout(0.2)
        while time.time() < end and sum(e.get("event") == "message" for e in events) < want:
            try:
                b = s.recv(65536)
                if not b:
                    break
                buf += b
            except socket.timeout:
                continue
            while b"\n\n" in buf:
                block, buf = buf.split(b"\n\n", 1)
                text = block.decode()
                if text.startswith("HTTP/1.1"):
                    head, _, text = text.partition("\r\n\r\n")
                    events.append({"event": "head", "data": head})
                    if not text:
                        continue
                e = {}
                for line in text.split("\n"):
                    k, _, v = line.partition(": ")
                    if k in ("id", "event", "data"):
                        e[k] = v
                    elif line.startswith(":"):
                        e["comment"] = line
                if e.get("data", "").startswith("{"):
                    e["json"] = json.loads(e["data"])
                events.append(e)
        return events
    def frame(b):
        """A ZMF1 frame as a dict."""
        return {"magic": b[0:4].decode(), "version": b[4], "bus": b[5], "dir": b[6], "flags": b[7],
                "channel": int.from_bytes(b[8:10], "big"), "n": b[10], "id": int.from_bytes(b[12:16], "big"),
                "event_id": int.from_bytes(b[16:24], "big"), "ts": int.from_bytes(b[24:32], "big"),
                "data": b[32:].hex().upper(), "len": len(b)}
    ''')


class Bench(web_api.WebBench):
    def py(self, code: str, timeout=60, env=None):
        """Runs PRELUDE + code in the sandbox; returns the dict `out`."""
        return web_api.run_script(self, PRELUDE, code, timeout, env)

    def py_popen(self, code: str):
        script = PRELUDE + textwrap.dedent(code)
        return self.sandbox.popen(["/usr/bin/python3", "-c", script], env=self.env)


@pytest.fixture
def bench(sandbox, zmcli):
    with web_api.stopping(Bench(sandbox, zmcli, CONFIG)) as b:
        yield b


@pytest.fixture
def web(bench):
    """A daemon with slots 0 (10356/0) and 1 (10357/0) on bus A and the Web
    service on its default address."""
    return web_api.start(bench, "10356/0", "10357/0")


def test_web_commands_text_json_and_auto_start(bench):
    # No daemon yet: web start starts one.
    assert bench.run("daemon", "status").returncode != 0
    r = bench.run("web", "start", "--format=json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"status": "ok", "state": "running", "url": "http://127.0.0.1:8080/"}
    assert bench.run("daemon", "status").returncode == 0
    r = bench.run("web", "start")
    assert r.returncode == 1 and r.stdout == "ERROR: Web start failed: Web server is already running\n"
    st = json.loads(bench.ok("web", "status", "--format=json"))
    assert st["state"] == "running" and st["listen"] == "127.0.0.1:8080"
    assert st["web_root"].endswith("share/zmcli/web")
    assert set(st) == {"status", "state", "listen", "access", "web_root", "requests", "errors", "message_events",
                       "message_overwrites", "clients", "sse_clients", "websocket_clients", "refused_peers",
                       "request_timeout_ms", "ping_interval_ms", "pong_timeout_ms"}
    assert st["access"] == "same-user"
    assert (st["request_timeout_ms"], st["ping_interval_ms"], st["pong_timeout_ms"]) == (5000, 5000, 15000)
    assert bench.ok("web", "status").startswith("OK: Web server running at http://127.0.0.1:8080/ access=same-user "
                                                "events=")
    assert bench.ok("web", "stop") == "OK: Web server stopped\n"
    r = bench.run("web", "stop")
    assert r.returncode == 1 and r.stdout == "ERROR: Web server is not running\n"
    r = bench.run("web", "stop", "--format=json")
    assert r.returncode == 1 and json.loads(r.stdout)["message"] == "Web server is not running"
    assert bench.ok("web", "status") == \
        "OK: Web server stopped (request timeout 5000 ms, ping every 5000 ms, pong within 15000 ms)\n"
    assert json.loads(bench.ok("web", "start", "--listen=127.0.0.1:8181", "--format=json"))["url"] == \
        "http://127.0.0.1:8181/"
    assert json.loads(bench.ok("web", "stop", "--format=json")) == {"status": "ok", "state": "stopped"}
    for words, err in ((["web"], "web requires start, stop, or status"),
                       (["web", "restart"], "web requires start, stop, or status")):
        r = bench.run(*words)
        assert r.returncode == 1 and err in r.stderr + r.stdout


PORT_RANGE = "invalid Web listen port; use --listen=<IPv4 address>:<port> with a port of 1..65535"
CAPACITY_RANGE = "invalid Web history capacity; use 128..1000000 entries (0: the default 8192)"


@pytest.mark.parametrize("options, message", [
    (["--listen=127.0.0.1:" + "1" * 120], "Web listen endpoint is too long"),
    (["--listen=" + "h" * 64 + ":80"], "Web listen address is too long"),
    (["--web-root=/" + "d" * 1023], "Web root path is too long"),
    (["--bogus"], "unknown option '--bogus' for web.start"),  # the registry refuses it first
    (["--listen=127.0.0.1:0"], PORT_RANGE),
    (["--listen=127.0.0.1:65536"], PORT_RANGE),
    (["--listen=127.0.0.1"], PORT_RANGE),
    (["--history-capacity=127"], CAPACITY_RANGE),
    (["--history-capacity=100"], CAPACITY_RANGE),
    (["--history-capacity=1000001"], CAPACITY_RANGE),
    (["--listen=[::1]:8080"], "Web start failed: IPv6 listen addresses are not supported; use an IPv4 literal such "
                              "as 127.0.0.1"),
    (["--listen=0.0.0.0:8080"], "Web start failed: non-loopback listen requires --token"),
    (["--listen=0.0.0.0:8080", "--token=abc"], "Web start failed: non-loopback plain HTTP requires --allow-insecure-http"),
    (["--listen=localhost:8080"], "Web start failed: listen address must be an IPv4 literal"),
])
def test_web_start_option_limits(bench, options, message):
    r = bench.run("web", "start", *options)
    assert r.returncode == 1
    assert f"ERROR: {message}\n" in (r.stdout, r.stderr), r.stdout + r.stderr


def test_non_loopback_listener_with_token_and_acknowledgement(bench):
    bench.ok("web", "start", "--listen=0.0.0.0:8080", "--token=k3y", "--allow-insecure-http")
    out = bench.py("""
        out["none"] = req("GET", "/api/v1/health")["status"]
        out["bearer"] = req("GET", "/api/v1/health", {"Authorization": "Bearer k3y"})["status"]
        out["static"] = req("GET", "/")["status"]
    """)
    assert out == {"none": 401, "bearer": 200, "static": 200}


def test_token_sources_and_secrecy(bench, tmp_path):
    secret = "Zq7-token.Xy"
    path = os.path.join(bench.sandbox.dirs["HOME"], "token")
    with open(path, "w") as f:
        f.write(secret + "\n")
    os.chmod(path, 0o644)
    r = bench.run("web", "start", f"--token-file={path}")
    assert r.returncode == 1 and "not be accessible by group or others" in r.stderr
    assert bench.run("daemon", "status").returncode != 0  # refused before any daemon was started
    os.chmod(path, 0o600)
    bench.ok("web", "start", f"--token-file={path}")
    check = """
        out["none"] = req("GET", "/api/v1/health")["status"]
        out["ok"] = req("GET", "/api/v1/health", {"Authorization": "Bearer SECRET"})["status"]
        out["longer"] = req("GET", "/api/v1/health", {"Authorization": "Bearer SECRETx"})["status"]
    """.replace("SECRET", secret)
    assert bench.py(check) == {"none": 401, "ok": 200, "longer": 401}
    status = bench.ok("web", "status", "--format=json")
    assert secret not in status
    bench.ok("web", "stop")

    # The environment variable.
    env = dict(bench.env, ZMCLI_WEB_TOKEN=secret)
    r = bench.sandbox.run([bench.zmcli, "web", "start"], env=env)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert bench.py(check) == {"none": 401, "ok": 200, "longer": 401}
    bench.ok("web", "stop")

    # On the command line it works, with a warning.
    r = bench.run("web", "start", f"--token={secret}")
    assert r.returncode == 0
    assert "WARN:" in r.stderr and "--token-file" in r.stderr and secret not in r.stderr
    r = bench.run("web", "start", "--token=a b")
    assert r.returncode == 1 and "token characters" in r.stderr
    bench.ok("web", "stop")
    r = bench.run("web", "start", f"--token-file={path}", "--token=x")
    assert r.returncode == 1

    assert secret not in bench.daemon_log()


def test_requests_limits_and_refusals(web):
    out = web.py(r"""
        H = "Host: 127.0.0.1:8080\r\n"
        out["health"] = req("GET", "/api/v1/health")
        out["malformed"] = raw(b"GET /\r\n\r\n")
        out["long_method"] = raw(b"ABCDEFGHIJKL / HTTP/1.1\r\n" + H.encode() + b"\r\n")
        out["long_target"] = raw(b"GET /" + b"a" * 1100 + b" HTTP/1.1\r\n\r\n")
        out["big_header"] = raw(b"GET / HTTP/1.1\r\nX: " + b"a" * 17000 + b"\r\n\r\n")
        out["api404"] = req("GET", "/api/v1/none")
        out["api_method"] = req("DELETE", "/api/v1/health")
        out["static_post"] = req("POST", "/index.html", body=b"")
        out["traversal"] = req("GET", "/../etc/passwd")
        out["backslash"] = req("GET", "/a\\b")
        out["missing"] = req("GET", "/nothing.html")
        # 413 with drain: the body keeps coming after the head.
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        s.sendall(("POST /api/v1/messages HTTP/1.1\r\n" + H + "Content-Type: application/json\r\n"
                   "Content-Length: 70000\r\n\r\n").encode())
        try:
            for _ in range(8):
                s.sendall(b"x" * 8192)
        except OSError:
            pass
        data = b""
        while True:
            try:
                b = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not b:
                break
            data += b
        out["too_large"] = data.decode("latin-1")
        out["host"] = req("GET", "/api/v1/health", {"Host": "evil.example:8080"})
        out["origin"] = req("POST", "/api/v1/messages", {"Origin": "http://evil.example",
                            "Content-Type": "application/json"}, body=b"{}")
        out["form"] = req("POST", "/api/v1/messages", {"Content-Type": "text/plain"}, body=b"{}")
        out["same_origin"] = req("POST", "/api/v1/messages", {"Origin": "http://127.0.0.1:8080",
                                 "Content-Type": "application/json"},
                                 body=json.dumps({"channel": "10356/0", "id": "0x123", "data": "0102"}).encode())
        out["unknown_channel"] = req("POST", "/api/v1/messages", {"Content-Type": "application/json"},
                                     body=json.dumps({"channel": "10356/1", "id": 1}).encode())
        out["signals"] = req("GET", "/api/v1/signals")
    """)
    h = out["health"]
    assert h["status"] == 200 and h["headers"]["content-type"] == "application/json; charset=utf-8"
    assert h["headers"]["connection"] == "close" and h["headers"]["cache-control"] == "no-store"
    assert h["headers"]["x-content-type-options"] == "nosniff"
    assert "default-src 'self'" in h["headers"]["content-security-policy"]
    body = json.loads(h["body"])
    assert body["status"] == "ok" and body["broker_channels"] == 2
    for name in ("malformed", "long_method"):
        assert out[name].startswith("HTTP/1.1 400 Bad Request"), (name, out[name])
        assert "malformed_http_request" in out[name]
    # Over-long parts say which limit they passed.
    assert out["long_target"].startswith("HTTP/1.1 414 URI Too Long") and "uri_too_long" in out["long_target"]
    assert out["big_header"].startswith("HTTP/1.1 431 Request Header Fields Too Large")
    assert "HTTP request header exceeds 16384 bytes" in out["big_header"]
    expect = {"api404": (404, "route_not_found"), "api_method": (404, "route_not_found"),
              "static_post": (405, "method_not_allowed"), "traversal": (403, "invalid_static_path"),
              "backslash": (403, "invalid_static_path"), "missing": (404, "static_file_not_found"),
              "host": (403, "host_not_allowed"), "origin": (403, "origin_not_allowed"),
              "form": (415, "unsupported_media_type"), "unknown_channel": (404, "channel_not_found")}
    assert (out["signals"]["status"], json.loads(out["signals"]["body"])) == (200, {"status": "ok", "plans": []})
    for name, (status, code) in expect.items():
        r = out[name]
        assert r["status"] == status, (name, r)
        env = json.loads(r["body"])
        assert env["status"] == "error" and env["error"]["code"] == code and env["error"]["details"] == {}, name
        assert env["error"]["retryable"] == (status == 503)
        assert not any(k.startswith("access-control") for k in r["headers"]), name
    assert out["too_large"].startswith("HTTP/1.1 413 Payload Too Large"), out["too_large"][:200]
    assert "request_too_large" in out["too_large"]
    assert out["same_origin"]["status"] == 200, out["same_origin"]
    assert json.loads(out["same_origin"]["body"])["result"]["sent"] == 1
    st = json.loads(web.ok("web", "status", "--format=json"))
    assert st["requests"] >= 13 and st["errors"] >= 15



def test_post_message_sends_and_refuses_as_message_send_does(web):
    # The route sends through the daemon's own message send: a frame it
    # refuses is a 400 with the bus's code whose details carry the command's
    # text, on CAN and on LIN, and a LIN master write counts what it sent.
    web.ok("channel", "open", "--channel=10357/1")
    web.ok("channel", "open", "--channel=10357/2", "--mode=master")
    out = web.py(r"""
        def post(body):
            r = req("POST", "/api/v1/messages", {"Content-Type": "application/json"}, body=json.dumps(body).encode())
            return {"status": r["status"], "body": json.loads(r["body"])}
        out["classic"] = post({"channel": "10357/1", "id": 1, "data": "00" * 12})
        out["lin_id"] = post({"channel": "10357/2", "id": "0x40"})
        out["lin"] = post({"channel": "10357/2", "id": "0x12", "data": "0102"})
    """)
    refusals = {
        "classic": (["--channel=10357/1", "--id=1", "--data=" + "00" * 12],
                    "channel 10357/1 is classic CAN only: CAN FD frames (fdf, brs or more than 8 data bytes) "
                    "cannot be sent on it", "invalid_can_message"),
        "lin_id": (["--channel=10357/2", "--id=0x40"], "LIN --id must be in range 0x00..0x3F", "invalid_lin_message"),
    }
    for name, (words, text, code) in refusals.items():
        r = out[name]
        assert r["status"] == 400 and r["body"]["error"]["code"] == code, (name, r)
        assert r["body"]["error"]["details"] == {"reason": text}, (name, r)
        cli = web.run("message", "send", *words)
        assert cli.returncode == 1 and (cli.stdout + cli.stderr).strip().splitlines()[-1] == "ERROR: " + text
    assert out["lin"]["status"] == 200, out["lin"]
    assert out["lin"]["body"]["result"] == {"channel": "10357/2", "sent": 1, "received": 0, "errors": 0}

def test_static_files_types_limits_and_fifo(bench):
    root = os.path.join(bench.sandbox.dirs["HOME"], "www")
    os.makedirs(os.path.join(root, "sub"))
    files = {"index.html": "text/html; charset=utf-8", "app.js": "application/javascript; charset=utf-8",
             "s.CSS": "text/css; charset=utf-8", "d.json": "application/json; charset=utf-8",
             "i.svg": "image/svg+xml", "sub/p.png": "image/png", "blob.bin": "application/octet-stream",
             "noext": "application/octet-stream"}
    for name in files:
        with open(os.path.join(root, name), "w") as f:
            f.write("x" * 10)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(b"\0" * (2 * 1024 * 1024 + 1))
    with open(os.path.join(root, "max.bin"), "wb") as f:
        f.write(b"\1" * (2 * 1024 * 1024))
    os.mkfifo(os.path.join(root, "pipe"))
    os.mkdir(os.path.join(root, "dir"))
    bench.ok("web", "start", f"--web-root={root}")
    out = bench.py("""
        for name in NAMES:
            r = req("GET", "/" + name)
            out[name] = [r["status"], r["headers"].get("content-type"), len(r["body"])]
        out["/"] = req("GET", "/")["status"]
        for name in ("big.bin", "max.bin", "pipe", "dir"):
            r = req("GET", "/" + name)
            out[name] = [r["status"], len(r["body"]), json.loads(r["body"])["error"]["code"] if r["status"] != 200 else ""]
        out["after"] = req("GET", "/index.html")["status"]
    """.replace("NAMES", repr(list(files))), timeout=60)
    for name, ctype in files.items():
        assert out[name] == [200, ctype, 10], name
    assert out["/"] == 200
    assert out["big.bin"] == [413, out["big.bin"][1], "static_file_too_large"]
    assert out["max.bin"][:2] == [200, 2 * 1024 * 1024]
    # A FIFO (no writer) and a directory are no regular files: refused at
    # once, and the service goes on serving.
    assert out["pipe"][0] == 404 and out["pipe"][2] == "static_file_not_found"
    assert out["dir"][0] == 404
    assert out["after"] == 200



def test_static_file_to_a_stalled_reader_leaves_other_clients_served(bench):
    # A client with a tiny segment size and receive buffer asks for a 2 MiB
    # file and reads nothing for a while: the server cannot send it at once.
    # Other clients are answered meanwhile, and the file still arrives whole.
    root = os.path.join(bench.sandbox.dirs["HOME"], "www")
    os.makedirs(root)
    data = bytes((i * 131 + i // 251) & 0xFF for i in range(2 * 1024 * 1024))
    with open(os.path.join(root, "max.bin"), "wb") as f:
        f.write(data)
    bench.ok("web", "start", f"--web-root={root}")
    out = bench.py("""
        s = socket.socket()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", PORT))
        s.sendall(b"GET /max.bin HTTP/1.1\\r\\nHost: 127.0.0.1:8080\\r\\n\\r\\n")
        time.sleep(0.3)
        out["others"] = [req("GET", p)["status"] for p in ["/api/v1/health", "/nothing.html"] * 5]
        got = b""
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            got += b
        head, _, body = got.partition(b"\\r\\n\\r\\n")
        out["head"] = head.decode()
        out["body"] = body.hex()
    """, timeout=120)
    assert out["others"] == [200, 404] * 5
    assert out["head"].startswith("HTTP/1.1 200 OK") and "Content-Length: 2097152" in out["head"]
    assert bytes.fromhex(out["body"]) == data

def send(bench, slot_sel, ident, data, *extra):
    bench.ok("message", "send", f"--channel={slot_sel}", f"--id={ident}", f"--data={data}", *extra)


def test_history_and_sse_from_daemon_and_python_can(web):
    # A frame sent by slot 0 is received by slot 1 (both on bus A); the
    # python-can peer's frames reach both slots.
    send(web, "10356/0", "0x101", "0102")
    peer = web.python_can("""
import can
bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=PORT)
for i in range(3):
    bus.send(can.Message(arbitration_id=0x200 + i, data=bytes([i, i]), is_extended_id=False))
bus.shutdown()
""")
    assert peer.returncode == 0, peer.stderr
    deadline = time.time() + 10
    events = []
    while time.time() < deadline:
        h = web.py('out["h"] = json.loads(req("GET", "/api/v1/messages/history?limit=100")["body"])')["h"]
        events = h["events"]
        if sum(e["id"] in (0x200, 0x201, 0x202) for e in events) >= 6:
            break
        time.sleep(0.2)
    ids = [e["event_id"] for e in events]
    assert ids == list(range(ids[0], ids[0] + len(ids)))  # consecutive
    rx = [e for e in events if e["id"] == 0x101 and e["direction"] == "rx"]
    assert len(rx) == 1 and rx[0]["channel"] == 1 and rx[0]["direction"] == "rx"
    assert rx[0]["data"] == "0102" and rx[0]["bus"] == "can" and rx[0]["dlc"] == 2
    for tx in (e for e in events if e["direction"] == "tx"):  # transmit events of slot 0's send
        assert tx["id"] == 0x101 and tx["channel"] == 0 and tx["data"] == "0102"
    total = len(events)
    from_peer = [e for e in events if e["id"] in (0x200, 0x201, 0x202)]
    assert {(e["channel"], e["data"]) for e in from_peer} == \
        {(c, f"{i:02X}{i:02X}") for c in (0, 1) for i in range(3)}

    # Channel filter, paging, limits and the SSE stream of the same events.
    out = web.py("""
        out["ch1"] = json.loads(req("GET", "/api/v1/messages/history?channel=10357/0")["body"])
        out["page"] = json.loads(req("GET", "/api/v1/messages/history?after=2&limit=2")["body"])
        out["zero"] = len(json.loads(req("GET", "/api/v1/messages/history?limit=0")["body"])["events"])
        s = sse_open("/api/v1/messages/stream")
        out["sse"] = sse_events(s, TOTAL)
        s.close()
        s = sse_open("/api/v1/messages/stream", {"Last-Event-ID": "FIFTH"})
        out["resume"] = sse_events(s, 1)
        s.close()
        s = sse_open("/api/v1/messages/stream?channel=10356/0")
        out["filtered"] = sse_events(s, 4)
        s.close()
        s = sse_open("/api/v1/messages/stream?channel=nope")
        out["bad_channel"] = s.recv(4096).decode()
        s.close()
    """.replace("TOTAL", str(total)).replace("after=2", f"after={ids[1]}").replace("FIFTH", str(ids[4])))
    assert {e["channel"] for e in out["ch1"]["events"]} == {1}
    assert [e["event_id"] for e in out["page"]["events"]] == ids[2:4]
    assert out["page"]["next_cursor"] == ids[3]
    assert out["zero"] == total
    sse = out["sse"]
    assert sse[0]["event"] == "head" and "text/event-stream" in sse[0]["data"]
    assert "X-Accel-Buffering: no" in sse[0]["data"]
    assert sse[1]["event"] == "control"
    assert [c["slot"] for c in sse[1]["json"]["channels"]] == [0, 1]
    assert sse[1]["json"]["gateway"] == {
        "state": "stopped", "name": "", "target": "", "advertise": "", "session_owner": "", "session_owner_ipv4": "",
        "channels": 0, "local_to_remote": 0, "remote_to_local": 0, "dropped": 0, "errors": 0,
        "session_claimed": False, "claimed_channels": 0, "session_expires_in_ms": 0, "config_generation": 0}
    msgs = [e for e in sse if e.get("event") == "message"]
    assert [int(e["id"]) for e in msgs] == ids
    assert [e["json"]["event_id"] for e in msgs] == ids
    assert msgs[0]["json"] == events[0]
    resumed = [e for e in out["resume"] if e.get("event") == "message"]
    assert resumed[0]["id"] == str(ids[5])
    assert {e["json"]["channel"] for e in out["filtered"] if e.get("event") == "message"} == {0}
    assert out["bad_channel"].startswith("HTTP/1.1 404") and "channel_not_found" in out["bad_channel"]


def test_cursor_expiry_gaps_from_now_and_control_events(bench):
    bench.ok("web", "start", "--history-capacity=128")
    bench.ok("channel", "open", "--channel=10356/0")
    bench.ok("channel", "open", "--channel=10357/0")
    live = bench.py_popen("""
        s = sse_open("/api/v1/messages/stream?from=now")
        s.recv(1, socket.MSG_PEEK)  # the stream has begun: "now" is fixed
        print("open", flush=True)
        print(json.dumps(sse_events(s, 3, timeout=30)), flush=True)
    """)
    # A loaded machine may start the client late: the series waits for it.
    assert live.stdout.readline().strip() == "open"
    # 200 frames received by slot 1 into 128 entries.
    bench.ok("message", "send", "--channel=10356/0", "--id=0x321", "--data=AA", "--count=200", "--cycle=1")
    bench.ok("channel", "open", "--channel=10356/1")
    time.sleep(0.5)
    deadline = time.time() + 10
    while time.time() < deadline:
        st = json.loads(bench.ok("web", "status", "--format=json"))
        if st["message_events"] >= 200:
            break
        time.sleep(0.2)
    assert st["message_overwrites"] == st["message_events"] - 128
    out = bench.py("""
        r = req("GET", "/api/v1/messages/history?after=1")
        out["expired"] = [r["status"], json.loads(r["body"])]
        s = sse_open("/api/v1/messages/stream", {"Last-Event-ID": "3"})
        out["gap"] = sse_events(s, 2)
        s.close()
    """)
    status, body = out["expired"]
    assert status == 409
    err = body["error"]
    assert err["code"] == "cursor_expired" and err["retryable"] is True
    newest = err["details"]["newest_available"]
    assert err["details"] == {"oldest_available": newest - 127, "newest_available": newest}
    gap = [e for e in out["gap"] if e.get("event") in ("gap", "message")]
    assert gap[0]["event"] == "gap" and gap[0]["json"]["oldest_available"] == newest - 127
    assert int(gap[1]["id"]) == newest - 127

    live_out, _ = live.communicate(timeout=60)
    events = json.loads(live_out.strip().splitlines()[-1])
    msgs = [e for e in events if e.get("event") == "message"]
    # from=now: nothing from before the stream began, then the send series.
    # The first event of this service instance (ids do not start at 1).
    assert msgs and msgs[0]["json"]["id"] == 0x321 and int(msgs[0]["id"]) == newest - st["message_events"] + 1
    controls = [e for e in events if e.get("event") == "control"]
    assert controls and [c["slot"] for c in controls[0]["json"]["channels"]] == [0, 1]


def test_control_event_on_channel_open_and_sse_limit(web):
    p = web.py_popen("""
        s = sse_open("/api/v1/messages/stream?from=now")
        end = time.time() + 20
        seen = []
        s.settimeout(0.5)
        buf = b""
        while time.time() < end:
            try:
                b = s.recv(65536)
            except socket.timeout:
                continue
            if not b:
                break
            buf += b
            if buf.count(b"event: control") >= 2:
                break
        print(json.dumps(buf.decode()), flush=True)
    """)
    time.sleep(1.0)
    web.ok("channel", "open", "--channel=10356/1")
    text = json.loads(p.communicate(timeout=60)[0]).split("\r\n\r\n", 1)[1]
    controls = [json.loads(b.split("data: ", 1)[1]) for b in text.split("\n\n") if b.startswith("event: control")]
    assert len(controls) == 2
    assert [c["slot"] for c in controls[0]["channels"]] == [0, 1]
    assert [c["slot"] for c in controls[1]["channels"]] == [0, 1, 2]

    out = web.py("""
        streams = [sse_open("/api/v1/messages/stream") for _ in range(8)]
        for s in streams:  # each is counted once its head and first control event came
            seen = b""
            while b"event: control" not in seen:
                seen += s.recv(65536)
        out["ninth"] = req("GET", "/api/v1/messages/stream")
        out["health"] = json.loads(req("GET", "/api/v1/health")["body"])
    """)
    assert out["ninth"]["status"] == 429
    err = json.loads(out["ninth"]["body"])["error"]
    assert err["code"] == "sse_limit" and err["retryable"] is True
    assert out["health"]["sse_clients"] == 8


WS_CLIENT = """
import websockets
async def main():
    uri = "ws://127.0.0.1:8080/api/v1/messages/ws" + QUERY
    async with websockets.connect(uri, subprotocols=["zmcli.frames.v1"], ping_interval=None,
                                  max_size=2**20) as ws:
        out["protocol"] = ws.subprotocol
        frames = []
        try:
            # Up to the LIN frame, injected last.
            while not frames or frames[-1].get("bus") != 2:
                m = await asyncio.wait_for(ws.recv(), 10)
                frames.append(frame(m) if isinstance(m, bytes) else json.loads(m))
        except asyncio.TimeoutError:
            pass
        out["frames"] = frames
        pong = await ws.ping(b"hello")
        await asyncio.wait_for(pong, 5)
        out["pong"] = True
        await ws.send("text is not allowed")
        try:
            await asyncio.wait_for(ws.recv(), 5)
            out["after_text"] = "message"
        except websockets.ConnectionClosed:
            out["after_text"] = "closed"
        except asyncio.TimeoutError:
            out["after_text"] = "open"
asyncio.run(main())
"""


def test_websocket_stream_frames_ping_and_rules(web):
    # LIN: slot 2 on the LIN port.
    web.ok("channel", "open", "--channel=10357/2", "--mode=slave")
    send(web, "10356/0", "0x7FF", "11223344")
    web.ok("message", "send", "--channel=10356/0", "--id=0x18DAF110", "--flags=ide+fdf+brs", "--dlc=15",
           "--data=" + "".join(f"{i:02X}" for i in range(64)))
    web.ctl("inject", "b", "2", "lin", "0x21", "A1B2C3")
    out = web.py(WS_CLIENT.replace("QUERY", '""'), timeout=60)
    assert out["protocol"] == "zmcli.frames.v1"
    frames = out["frames"]
    assert [f["event_id"] for f in frames] == list(range(frames[0]["event_id"], frames[0]["event_id"] + len(frames)))
    assert all(f["magic"] == "ZMF1" and f["version"] == 1 and f["len"] == 32 + f["n"] for f in frames)
    classic = [f for f in frames if f["id"] == 0x7FF and f["dir"] == 0]
    assert classic[0]["channel"] == 1 and classic[0]["data"] == "11223344" and classic[0]["bus"] == 1
    assert classic[0]["dir"] == 0 and classic[0]["flags"] == 0
    fd = [f for f in frames if f["id"] == 0x18DAF110 and f["dir"] == 0]
    assert len(fd) == 1 and fd[0]["channel"] == 1 and fd[0]["len"] == 96 and fd[0]["n"] == 64 and fd[0]["flags"] == 0xD
    assert fd[0]["data"] == "".join(f"{i:02X}" for i in range(64))
    lin = [f for f in frames if f["bus"] == 2]
    assert lin and lin[0]["id"] == 0x21 and lin[0]["channel"] == 2 and lin[0]["data"] == "A1B2C3"
    # Transmit events of slot 0, where the send path asks the device for
    # them: the same frames with the transmit direction.
    for tx in (f for f in frames if f["dir"] == 1):
        assert tx["channel"] == 0 and tx["id"] in (0x7FF, 0x18DAF110)
        assert tx["len"] == (36 if tx["id"] == 0x7FF else 96) and tx["data"] in (classic[0]["data"], fd[0]["data"])
    assert out["pong"] is True
    assert out["after_text"] == "closed"

    # Channel filter and from=now; the 9th WebSocket client is refused.
    out = web.py("""
        import websockets
        async def main():
            uri = "ws://127.0.0.1:8080/api/v1/messages/ws"
            conns = [await websockets.connect(uri, subprotocols=["zmcli.frames.v1"]) for _ in range(8)]
            try:
                await websockets.connect(uri, subprotocols=["zmcli.frames.v1"])
                out["ninth"] = "accepted"
            except websockets.InvalidStatusCode as e:
                out["ninth"] = e.status_code
            for c in conns:
                await c.close()
            try:
                await websockets.connect(uri)
                out["no_protocol"] = "accepted"
            except websockets.InvalidStatusCode as e:
                out["no_protocol"] = e.status_code
        asyncio.run(main())
    """)
    assert out == {"ninth": 429, "no_protocol": 400}


def test_web_stop_while_streams_run_and_daemon_stop(web):
    streams = web.py_popen("""
        import websockets
        async def ws_client():
            async with websockets.connect("ws://127.0.0.1:8080/api/v1/messages/ws",
                                          subprotocols=["zmcli.frames.v1"]) as ws:
                try:
                    while True:
                        await ws.recv()
                except websockets.ConnectionClosed:
                    return "closed"
        def sse_client():
            s = sse_open("/api/v1/messages/stream")
            s.settimeout(60)
            while s.recv(65536):
                pass
            return "closed"
        async def main():
            import concurrent.futures
            loop = asyncio.get_running_loop()
            pool = concurrent.futures.ThreadPoolExecutor(max_workers=8)
            tasks = [asyncio.create_task(ws_client()) for _ in range(8)]
            tasks += [loop.run_in_executor(pool, sse_client) for _ in range(8)]
            print("streaming", flush=True)
            print(json.dumps(await asyncio.gather(*tasks)), flush=True)
        asyncio.run(main())
    """)
    assert streams.stdout.readline().strip() == "streaming"
    deadline = time.time() + 10
    while time.time() < deadline:
        st = json.loads(web.ok("web", "status", "--format=json"))
        if st["sse_clients"] == 8 and st["websocket_clients"] == 8:
            break
        time.sleep(0.2)
    assert (st["sse_clients"], st["websocket_clients"]) == (8, 8)
    web.ok("message", "send", "--channel=10356/0", "--id=0x55", "--data=01", "--count=200", "--cycle=1")
    t0 = time.time()
    assert web.ok("web", "stop") == "OK: Web server stopped\n"
    assert time.time() - t0 < 30  # sanity bound
    out, _ = streams.communicate(timeout=60)
    assert json.loads(out) == ["closed"] * 16
    st = json.loads(web.ok("web", "status", "--format=json"))
    assert st["state"] == "stopped" and st["clients"] == 0

    # daemon stop with the service running: it ends with the daemon.
    web.ok("web", "start")
    p = web.py_popen("""
        s = sse_open("/api/v1/messages/stream")
        s.settimeout(60)
        s.recv(1, socket.MSG_PEEK)
        print("open", flush=True)
        while s.recv(65536):
            pass
        print("closed", flush=True)
    """)
    assert p.stdout.readline().strip() == "open"
    r = web.run("daemon", "stop")
    assert r.returncode == 0, r.stderr
    assert p.communicate(timeout=60)[0].strip() == "closed"
    assert "daemon: stopped" in web.daemon_log()
