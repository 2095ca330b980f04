"""The simulated analyzer inside a test's sandbox: start zmsim with a
configuration, run zmcli against it, drive `zmsim ctl`, read its log.

    bench = SimBench(sandbox, zmcli, CONFIG)
    r = bench.run("txtask", "list", "--channel=10356/0")
    bench.ctl("stall", "a", "0xD9", "on")
    entries = bench.log("a", "ctrl")
    bench.kill(); bench.start()            # the analyzer gone, then a fresh one
    SimBench(sandbox, zmcli)               # the simulator's built-in devices
    SimBench(sandbox, zmcli, start=False)  # an empty USB bus
"""
from __future__ import annotations

import json
import os
import subprocess

from conftest import build_path

ZMSIM = build_path("sim", "zmsim")
FAKEUSB_DIR = build_path("sim", "fakeusb")


class SimBench:
    """config is the simulator's YAML text, or None for its built-in example
    devices; args are further zmsim words and env further variables for
    every process of the bench. With start=False no simulator runs (an empty
    USB bus) until start()."""

    def __init__(self, sandbox, zmcli=None, config: str | None = None, *, args=(), env=None, cwd=None,
                 start=True):
        self.sandbox, self.zmcli, self.cwd = sandbox, zmcli, cwd
        tmp = sandbox.dirs["TMPDIR"]
        self.socket = os.path.join(tmp, "zmsim.sock")
        self.config_path = None
        if config is not None:
            self.config_path = os.path.join(tmp, "sim.yaml")
            with open(self.config_path, "w") as f:
                f.write(config)
        self.args = [str(a) for a in args]
        self.env = sandbox.env(LD_LIBRARY_PATH=str(FAKEUSB_DIR), ZMSIM_SOCKET=self.socket, **(env or {}))
        self.proc = None
        self.ready = ""
        self.socketcand_port = 0
        self.recv_banner = ""
        if start:
            self.start()

    def start(self):
        """Starts the simulator (again, after kill or stop: a fresh device state)."""
        config = [f"--config={self.config_path}"] if self.config_path else []
        self.proc = self.sandbox.popen([ZMSIM, *config, f"--socket={self.socket}", *self.args], env=self.env)
        line = self.proc.stdout.readline()
        assert line.startswith("zmsim ready"), line + self.proc.stderr.read()
        self.ready = line
        fields = dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)
        self.socketcand_port = int(fields.get("socketcand", "0") or 0)

    def kill(self):
        """The simulator vanishes at once, as an unplugged analyzer would."""
        self.proc.kill()
        self.proc.wait(timeout=10)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def run(self, *words, timeout=60):
        return self.sandbox.run([self.zmcli, *words], env=self.env, timeout=timeout, cwd=self.cwd)

    def popen(self, *words):
        return self.sandbox.popen([self.zmcli, *words], env=self.env, cwd=self.cwd)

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
        self.recv_banner = ""
        while True:
            line = p.stderr.readline()
            assert line, self.recv_banner + p.stderr.read()
            self.recv_banner += line
            if line.startswith("Receiving on"):
                return p

    def daemon_log(self) -> str:
        """The text of the daemon's log (in the sandbox the user is root: zmcli-0)."""
        with open(os.path.join(self.sandbox.dirs["TMPDIR"], "zmcli-0", "zmcli_daemon_4502.log")) as f:
            return f.read()

    def python_can(self, script: str, timeout=60):
        """Runs a python-can script in the sandbox (Debian's python3); PORT is the socketcand port."""
        return self.sandbox.run(["/usr/bin/python3", "-c", script.replace("PORT", str(self.socketcand_port))],
                                timeout=timeout)
