"""The simulated analyzer inside a test's sandbox: start zmsim with a
configuration, run zmcli against it, drive `zmsim ctl`, read its log.

    bench = SimBench(sandbox, zmcli, CONFIG)
    r = bench.run("txtask", "list", "--channel=10356/0")
    bench.ctl("stall", "a", "0xD9", "on")
    entries = bench.log("a", "ctrl")
"""
from __future__ import annotations

import json
import os
import subprocess

from conftest import build_path

ZMSIM = build_path("sim", "zmsim")
FAKEUSB_DIR = build_path("sim", "fakeusb")


class SimBench:
    def __init__(self, sandbox, zmcli, config: str):
        self.sandbox, self.zmcli = sandbox, zmcli
        tmp = sandbox.dirs["TMPDIR"]
        self.socket = os.path.join(tmp, "zmsim.sock")
        path = os.path.join(tmp, "sim.yaml")
        with open(path, "w") as f:
            f.write(config)
        self.env = sandbox.env(LD_LIBRARY_PATH=str(FAKEUSB_DIR), ZMSIM_SOCKET=self.socket)
        self.proc = sandbox.popen([ZMSIM, f"--config={path}", f"--socket={self.socket}"])
        line = self.proc.stdout.readline()
        assert line.startswith("zmsim ready"), line + self.proc.stderr.read()
        fields = dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)
        self.socketcand_port = int(fields.get("socketcand", "0") or 0)

    def run(self, *words, timeout=60):
        return self.sandbox.run([self.zmcli, *words], env=self.env, timeout=timeout)

    def popen(self, *words):
        return self.sandbox.popen([self.zmcli, *words], env=self.env)

    def ctl(self, *words) -> str:
        r = subprocess.run([str(ZMSIM), "ctl", f"--socket={self.socket}", *map(str, words)], capture_output=True,
                           text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def log(self, device, kind=None) -> list[dict]:
        words = ["log", device] + ([kind] if kind else [])
        return [json.loads(x) for x in self.ctl(*words).splitlines() if x.startswith("{")]

    def ctrl_requests(self, device, request=None, direction=None) -> list[dict]:
        out = []
        for e in self.log(device, "ctrl"):
            d = e["data"]
            if request is not None and d["request"] != request:
                continue
            if direction is not None and d["dir"] != direction:
                continue
            out.append(d)
        return out

    def recv(self, *words):
        """`message recv --verbose` in its own process; returns once its channels are open."""
        p = self.popen("message", "recv", "--verbose", *words)
        banner = ""
        while True:
            line = p.stderr.readline()
            assert line, banner + p.stderr.read()
            banner += line
            if line.startswith("Receiving on"):
                return p

    def python_can(self, script: str, timeout=60):
        """Runs a python-can script in the sandbox (Debian's python3); PORT is the socketcand port."""
        return self.sandbox.run(["/usr/bin/python3", "-c", script.replace("PORT", str(self.socketcand_port))],
                                timeout=timeout)
