"""What the Web suites share: a bench with the daemon's `ok`, requests run
inside the sandbox (a batch client for (method, path, body) tables and a
script runner with in-sandbox helpers), the Web service started with its
channels, and the error envelope the API answers with."""
from __future__ import annotations

import contextlib
import json
import os
import shutil
import textwrap

from conftest import SOURCE_DIR
from simbench import SimBench

# Helpers for scripts that run inside the sandbox (its loopback). request()
# sends a JSON type with any body unless `typed` is off; scripts fill `out`.
PRELUDE = textwrap.dedent(r'''
    import http.client, json, socket, sys, time
    PORT = 8080
    def request(method, path, body=None, headers=None, port=None, timeout=20, encoding="utf-8", typed=True):
        h = dict(headers or {})
        if typed and body is not None:
            h.setdefault("Content-Type", "application/json")
        c = http.client.HTTPConnection("127.0.0.1", port or PORT, timeout=timeout)
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return {"status": r.status, "reason": r.reason, "headers": {k.lower(): v for k, v in r.getheaders()},
                "ctype": r.getheader("Content-Type") or "", "body": data.decode(encoding)}
    def read_head(s):
        """What the socket gives until a blank line ends the head (or it closes)."""
        buf = b""
        while b"\r\n\r\n" not in buf:
            b = s.recv(4096)
            if not b:
                break
            buf += b
        return buf
    def read_to_close(s, buf=b""):
        """buf and what the socket gives until the server closes it."""
        while True:
            b = s.recv(65536)
            if not b:
                return buf
            buf += b
    out = {}
    ''')

# Runs the (method, path, body) calls given as JSON in argv[1], each on its
# own connection; prints [status, document] for each. A body that is not a
# string goes as JSON; an empty one carries the JSON type only when argv[3]
# is "1". A document that does not parse stays text.
CLIENT = textwrap.dedent(r'''
    import http.client, json, sys
    timeout, type_empty = float(sys.argv[2]), sys.argv[3] == "1"
    out = []
    for method, path, body in json.loads(sys.argv[1]):
        c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=timeout)
        data = body if isinstance(body, str) or body is None else json.dumps(body)
        typed = data is not None if type_empty else bool(data)
        c.request(method, path, body=data, headers={"Content-Type": "application/json"} if typed else {})
        r = c.getresponse()
        text = r.read().decode()
        c.close()
        try:
            doc = json.loads(text)
        except ValueError:
            doc = text
        out.append([r.status, doc])
    print(json.dumps(out))
    ''')


def run_calls(bench, requests, timeout=30, type_empty=False):
    """[status, document] for each (method, path[, body]) from inside the
    bench's sandbox, in order."""
    wire = [[c[0], c[1], c[2] if len(c) > 2 else None] for c in requests]
    r = bench.sandbox.run(["/usr/bin/python3", "-c", CLIENT, json.dumps(wire), str(timeout),
                           "1" if type_empty else "0"], timeout=120, env=bench.env)
    assert r.returncode == 0, r.stderr + r.stdout
    return json.loads(r.stdout)


def run_script(bench, prelude, code, timeout=60, env=None):
    """Runs prelude + code in the bench's sandbox; the dict `out` it filled."""
    script = prelude + textwrap.dedent(code) + "\nprint(json.dumps(out))\n"
    r = bench.sandbox.run(["/usr/bin/python3", "-c", script], timeout=timeout, env=env or bench.env)
    assert r.returncode == 0, r.stderr + r.stdout
    return json.loads(r.stdout.strip().splitlines()[-1])


class WebBench(SimBench):
    # How calls() sends: its clients' timeout, and whether an empty body
    # carries the JSON type.
    call_timeout, type_empty = 30, False

    def ok(self, *words):
        r = self.run(*words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def calls(self, *requests):
        """(status, document) for each (method, path[, body]), in order."""
        return [tuple(x) for x in run_calls(self, requests, self.call_timeout, self.type_empty)]

    def call(self, method, path, body=None):
        return self.calls([method, path, body])[0]


def start(bench, *channels):
    """Starts the Web service on its default address (and the daemon with
    it) and opens each channel: a selector, or the words of `channel open`."""
    bench.ok("web", "start")
    for channel in channels:
        words = [f"--channel={channel}"] if isinstance(channel, str) else list(channel)
        bench.ok("channel", "open", *words)
    return bench


@contextlib.contextmanager
def stopping(bench):
    """The bench; its daemon stops after."""
    try:
        yield bench
    finally:
        bench.run("daemon", "stop")


@contextlib.contextmanager
def served(bench, *channels, daemon_first=False):
    """start(), first the daemon on its own when asked; the daemon stops
    after."""
    with stopping(bench):
        if daemon_first:
            bench.ok("daemon", "start")
        yield start(bench, *channels)


def confined_root(sandbox, example, sibling, fifo, link, dirs=()):
    """<root>/proj, where the daemon is to start, with a copy of the example
    file, a directory, a FIFO and links leading out (to the file outside and
    to the prefix sibling); beside it the prefix sibling proj2 and the case
    variant PROJ with copies, and outside.<ext>. Returns (root, proj)."""
    root = str(sandbox.root)
    proj = os.path.join(root, "proj")
    for d in ("proj/dir", "proj2", "PROJ", *dirs):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    source = SOURCE_DIR / "examples" / example
    outside = os.path.join(root, "outside" + os.path.splitext(example)[1])
    for path in (os.path.join(proj, example), outside, os.path.join(root, "proj2", sibling),
                 os.path.join(root, "PROJ", example)):
        shutil.copy(source, path)
    os.mkfifo(os.path.join(proj, fifo))
    os.symlink(outside, os.path.join(proj, link))
    os.symlink(os.path.join(root, "proj2"), os.path.join(proj, "linkdir"))
    return root, proj


def error(code, message, retryable=False, **details):
    """The error envelope."""
    return {"status": "error", "error": {"code": code, "message": message, "details": details,
                                         "retryable": retryable}}
