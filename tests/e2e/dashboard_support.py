"""Headless Chromium for the dashboard's tests, run inside the test's
sandbox (its loopback is the only network the page can reach).

A small server process inside the namespace holds the WebDriver session
and runs Python snippets sent to it (like the Web suites' in-sandbox
scripts): `d` is the driver, `out` the dict returned. Console and network
entries come from the browser and performance logs (CSP violations show up
there); screenshots are kept with the test output.

    b = Browser(sandbox, artifacts)      # starts Chromium
    b.open("http://127.0.0.1:8080/#/trace")
    out = b.run('out["rows"] = len(d.find_elements(By.CSS_SELECTOR, ".trace-row"))')
    b.assert_clean("http://127.0.0.1:8080")   # no console error, nothing left the origin
    png = b.screenshot("trace")
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
import textwrap
import time
from pathlib import Path
from urllib.parse import urlsplit

from conftest import BUILD_DIR

FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--disable-background-networking", "--window-size=1280,800"]

ARTIFACTS = Path(os.environ.get("ZM_TEST_ARTIFACTS", BUILD_DIR / "test-artifacts" / "dashboard"))

# The in-sandbox server: one JSON request a line on stdin ({"code": ...}),
# one JSON answer a line on stdout, carrying the request's "seq" back (an
# answer that comes after its caller gave up must not pass for the next
# request's). Log entries are drained by every
# snippet and kept, since the driver hands each entry out only once.
SERVER = textwrap.dedent(r'''
    import json, sys, time, traceback, base64
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait, Select
    from selenium.webdriver.support import expected_conditions as EC
    flags, profile = json.loads(sys.argv[1]), sys.argv[2]
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for f in flags + ["--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check"]:
        o.add_argument(f)
    o.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    d.set_script_timeout(30)
    # The window's size includes the browser's own bars: the page's viewport
    # is made 1280x800 itself, as the screenshots are checked at that size.
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
    console, network = [], []
    def drain():
        for e in d.get_log("browser"):
            console.append({"level": e.get("level"), "message": e.get("message"), "source": e.get("source")})
        for e in d.get_log("performance"):
            try:
                m = json.loads(e["message"])["message"]
            except Exception:
                continue
            if m.get("method") in ("Network.requestWillBeSent", "Network.webSocketCreated",
                                   "Network.responseReceived", "Network.loadingFinished",
                                   "Network.webSocketWillSendHandshakeRequest"):
                p = m.get("params", {})
                network.append({"method": m["method"], "url": p.get("url") or p.get("request", {}).get("url")
                                or p.get("response", {}).get("url"), "requestId": p.get("requestId"),
                                "headers": p.get("request", {}).get("headers") or {},
                                "status": p.get("response", {}).get("status"),
                                "encodedDataLength": p.get("encodedDataLength"),
                                "type": p.get("type"), "timestamp": p.get("timestamp")})
    def wait(cond, timeout=60, step=0.1, what="condition"):
        """cond() until it returns something true (that value) or raises on timeout."""
        end, last = time.time() + timeout, None
        while time.time() < end:
            try:
                v = cond()
                if v:
                    return v
                last = v
            except Exception as e:
                last = repr(e)
            time.sleep(step)
        raise AssertionError(f"timed out waiting for {what}: last {last!r}")
    def css(sel):
        return d.find_elements(By.CSS_SELECTOR, sel)
    def one(sel):
        return d.find_element(By.CSS_SELECTOR, sel)
    def js(script, *args):
        return d.execute_script(script, *args)
    # What the browser loaded for itself before the first page (its new-tab
    # page) is not the page's doing.
    d.get("about:blank")
    drain()
    console.clear()
    network.clear()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        req = json.loads(line)
        out = {}
        try:
            if req.get("quit"):
                break
            exec(req["code"], {"d": d, "By": By, "Keys": Keys, "WebDriverWait": WebDriverWait, "Select": Select,
                               "EC": EC, "wait": wait, "css": css, "one": one, "js": js, "out": out,
                               "time": time, "json": json, "base64": base64, "console": console,
                               "network": network})
            drain()
            ans = {"ok": True, "out": out}
        except Exception:
            try:
                drain()
            except Exception:
                pass
            ans = {"ok": False, "error": traceback.format_exc(), "out": out}
        if req.get("logs"):
            ans["console"], ans["network"] = console, network
        ans["seq"] = req.get("seq")
        print(json.dumps(ans, default=str), flush=True)
    d.quit()
''')


class Browser:
    """One headless Chromium inside the sandbox for as long as the object lives."""

    def __init__(self, sandbox, name: str, env=None):
        self.sandbox = sandbox
        self.dir = ARTIFACTS / name
        self.dir.mkdir(parents=True, exist_ok=True)
        # Short paths: Chromium makes its singleton socket in TMPDIR and a
        # socket path has at most 107 bytes (a test's TMPDIR can be longer,
        # and Chromium then exits at once).
        self.profile = tempfile.mkdtemp(prefix="zmdash-")
        profile = os.path.join(self.profile, "p")
        tmp = os.path.join(self.profile, "t")
        os.mkdir(tmp, 0o700)
        env = dict(env or sandbox.base_env, TMPDIR=tmp)
        self.proc = sandbox.popen(["/usr/bin/python3", "-c", SERVER, json.dumps(FLAGS), profile],
                                  env=env, stdin=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line.startswith('{"ready"'):
            raise RuntimeError("Chromium did not start: " + line + self.proc.stderr.read())

    def run(self, code: str, timeout: float = 180):
        """Runs the snippet inside the sandbox; its `out` dict. A failing
        snippet fails the test with the in-sandbox traceback."""
        ans = self._ask({"code": textwrap.dedent(code)}, timeout)
        if not ans["ok"]:
            raise AssertionError("browser snippet failed:\n" + ans["error"])
        return ans["out"]

    def _ask(self, req, timeout):
        self._seq = getattr(self, "_seq", 0) + 1
        self.proc.stdin.write(json.dumps(dict(req, seq=self._seq)) + "\n")
        self.proc.stdin.flush()
        end = time.time() + timeout
        import select
        while time.time() < end:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if r:
                line = self.proc.stdout.readline()
                if not line:
                    break
                ans = json.loads(line)
                if ans.get("seq") == self._seq:
                    return ans
                # The late answer of a request that timed out: not ours.
        raise AssertionError(f"browser did not answer within {timeout} s")

    def logs(self):
        """(console entries, network entries) since the browser started."""
        ans = self._ask({"code": "pass", "logs": True}, 180)
        return ans["console"], ans["network"]

    def open(self, url: str, ready: bool = True):
        """Loads the page; waits for the shell to have mounted its view."""
        self.run(f"""
            d.get("about:blank")   # a new page, even where only the fragment differs
            d.get({url!r})
            if {ready!r}:
                wait(lambda: js("return document.body.dataset.ready") == "1", what="the shell")
        """)

    def show(self, view: str):
        """Navigates to a view by its link (keyboard-reachable, as a user would)."""
        self.run(f"""
            one("#nav-{view}").click()
            wait(lambda: js("return document.getElementById('view').dataset.view") == {view!r}, what="view {view}")
        """)

    def screenshot(self, name: str) -> Path:
        path = self.dir / f"{name}.png"
        out = self.run("out['png'] = d.get_screenshot_as_base64()")
        import base64
        path.write_bytes(base64.b64decode(out["png"]))
        return path

    def console_errors(self):
        console, _ = self.logs()
        return [e for e in console if e["level"] == "SEVERE"]

    def request_urls(self):
        _, network = self.logs()
        return [e["url"] for e in network
                if e["method"] in ("Network.requestWillBeSent", "Network.webSocketCreated") and e["url"]]

    def mark(self):
        """Later assert_clean() calls look only at entries from here on
        (after a test that provoked errors on purpose)."""
        console, network = self.logs()
        self._mark = (len(console), len(network))

    def assert_clean(self, origin: str):
        """No console error; every request went to the page's own origin
        (http and its ws twin), none to anything else."""
        console, network = self.logs()
        c0, n0 = getattr(self, "_mark", (0, 0))
        console, network = console[c0:], network[n0:]
        errors = [e for e in console if e["level"] == "SEVERE"]
        assert not errors, errors
        o = urlsplit(origin)
        allowed = {(o.scheme, o.netloc), ("ws", o.netloc)}
        foreign = [e["url"] for e in network
                   if e["method"] in ("Network.requestWillBeSent", "Network.webSocketCreated") and e["url"]
                   and not e["url"].startswith("data:")
                   and (urlsplit(e["url"]).scheme, urlsplit(e["url"]).netloc) not in allowed]
        assert not foreign, foreign

    def close(self):
        if self.proc.poll() is None:
            try:
                self._ask({"quit": True}, 15)
            except (AssertionError, BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.profile, ignore_errors=True)


def check_screenshot(path: Path, *, badge=None):
    """The screenshot's checks with PIL: 1280x800, not blank (many colours
    in the view's area), and when `badge` = (rgb, box) at least a few pixels
    of that colour inside the box. Returns the image's stats for messages."""
    from PIL import Image
    img = Image.open(path).convert("RGB")
    assert img.size == (1280, 800), img.size
    view = img.crop((0, 50, 1280, 760))
    colours = view.getcolors(1 << 20) or []
    assert len(colours) > 20, f"{path.name}: the view looks blank ({len(colours)} colours)"
    found = None
    if badge:
        rgb, box = badge
        region = img.crop(box)
        found = sum(n for n, c in region.getcolors(1 << 20) or [] if all(abs(c[i] - rgb[i]) <= 12 for i in range(3)))
        assert found >= 20, f"{path.name}: colour {rgb} not found in {box} ({found} pixels)"
    return {"colours": len(colours), "badge_pixels": found}
