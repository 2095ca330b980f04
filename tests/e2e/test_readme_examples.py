"""The README's examples, run as written: every fenced block of README.md is
either run here, line by line in the sandbox against the simulator (with
`zmcli` and `zmsim` on PATH from the build tree, `build/`, `examples/` and
`python/` beside the working directory), or listed below as not runnable
with the reason. A new block that is neither fails the test, so the README
cannot grow examples nobody runs.

A line ending in `&` is started in the background and waited for until its
channel is open (or the simulator says it is ready); it must still be running
or have ended well when the block is over, and is stopped then. Every other
line must exit 0."""
from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SOURCE_DIR
from simbench import FAKEUSB_DIR, SimBench

README = SOURCE_DIR / "README.md"
# The default simulator's devices by serial (zmsim ctl takes their names).
SIM_NAMES = {"10356": "fd2", "10357": "mix4"}
# Placeholders the README asks the reader to fill in, as the default
# simulator fills them.
PLACEHOLDERS = {"<SN>": "10356"}
# Lines never run, with the reason (matched against the start of the line).
SKIPPED_LINES = {
    "scripts/build": "the tree under test is built already",
}


def blocks() -> list[tuple[int, str, list[str]]]:
    """(line number, language, lines) of every fenced block."""
    out, current, lang, start = [], None, "", 0
    for n, line in enumerate(README.read_text().splitlines(), 1):
        if line.startswith("```"):
            if current is None:
                current, lang, start = [], line[3:].strip(), n
            else:
                out.append((start, lang, current))
                current = None
        elif current is not None:
            current.append(line)
    assert current is None, f"README.md: block at line {start} is not closed"
    return out


# How each block is treated, by its first line: ("run", needs the default
# simulator) or ("skip", reason). "python" blocks run after the pip block.
RULES = [
    ("scripts/demo", ("skip", "the whole setup, build and suite: CI runs them (test_install runs the demo)")),
    ("scripts/build\nexport TMPDIR", ("run", False)),
    ("build/cli/zmcli daemon start", ("run", True)),
    ("zmcli message recv", ("run", True)),
    ("zmcli daemon start --channel=10356/0\nzmcli channel open", ("run", True)),
    ("zmcli database load --file=examples/body.dbc --name=body\nzmcli daemon start", ("run", True)),
    ("zmcli daemon start --channel=10356/0,10357/0\nzmcli socketcand start", ("run", True)),
    ("zmcli daemon start --channel=10356/0\nzmcli xcp config set", ("run", True)),
    ("/usr/bin/python3 examples/modbus_meter.py", ("run", False)),
    ('SUBSYSTEM=="usb"', ("skip", "the content of a udev rule file, not a command")),
    ("/usr/bin/python3 -m pip install", ("run", True)),
    ("import can", ("python", True)),
    ("scripts/build\nsudo cmake --install", ("skip", "installs into the machine; test_install stages the install")),
    ("cc -std=c11 app.c", ("skip", "needs the reader's app.c; test_install builds programs with pkg-config")),
    ("platform/         the POSIX layer", ("skip", "the directory layout, not a command")),
]


def rule_of(lines: list[str]):
    text = "\n".join(lines)
    hits = [action for prefix, action in RULES if text.startswith(prefix)]
    return hits[0] if len(hits) == 1 else None


def test_every_block_is_run_or_skipped_with_a_reason():
    unknown = [f"line {n}: {lines[0] if lines else ''}" for n, _, lines in blocks() if rule_of(lines) is None]
    assert unknown == [], "README blocks neither run nor skipped here: " + "; ".join(unknown)


class Session:
    """One working directory and environment in the sandbox, as a reader's
    shell would keep them from line to line."""

    def __init__(self, sandbox, tmp_path, sim: SimBench | None):
        self.sandbox = sandbox
        self.cwd = tmp_path / "work"
        self.cwd.mkdir()
        bindir = tmp_path / "bin"
        bindir.mkdir()
        (bindir / "zmcli").symlink_to(BUILD_DIR / "cli" / "zmcli")
        (bindir / "zmsim").symlink_to(BUILD_DIR / "sim" / "zmsim")
        (self.cwd / "build").symlink_to(BUILD_DIR)
        # A copy, as in a user's project: the daemon's Web routes refuse files
        # reached through a link that leads out of its start directory.
        shutil.copytree(SOURCE_DIR / "examples", self.cwd / "examples")
        # pip builds in the directory it is given: a copy, never the checkout
        shutil.copytree(SOURCE_DIR / "python", self.cwd / "python",
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        self.env = sandbox.env(PATH=f"{bindir}:{os.environ['PATH']}")
        if sim is not None:
            self.env.update(ZMSIM_SOCKET=sim.socket, LD_LIBRARY_PATH=str(FAKEUSB_DIR))
        self.sim = sim
        self.background: list[tuple[str, subprocess.Popen]] = []

    def shell(self, line: str, timeout=120) -> subprocess.CompletedProcess:
        return self.sandbox.run(["bash", "-c", line], env=self.env, cwd=str(self.cwd), timeout=timeout)

    def export(self, line: str):
        r = self.shell(f"{line} && env -0")
        assert r.returncode == 0, (line, r.stderr)
        self.env = dict(kv.split("=", 1) for kv in r.stdout.split("\0") if "=" in kv)

    def ctl(self, *words) -> str:
        r = self.sandbox.run([str(BUILD_DIR / "sim" / "zmsim"), "ctl", *words], env=self.env, timeout=30)
        return r.stdout if r.returncode == 0 else ""

    def start(self, line: str):
        command = line[:-1].strip()
        p = self.sandbox.popen(["bash", "-c", f"exec {command}"], env=self.env, cwd=str(self.cwd))
        self.background.append((line, p))
        words = shlex.split(command)
        if os.path.basename(words[0]) == "zmsim":
            ready = p.stdout.readline()
            assert ready.startswith("zmsim ready"), (line, ready + p.stderr.read())
            return
        # A channel the command opens: ready once the simulated port left
        # its configuration mode (or the command already ended).
        channel = next((w.split("=", 1)[1] for w in words if w.startswith("--channel=")), None)
        if channel is None:
            return
        serial, port = channel.split("/")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and p.poll() is None:
            status = self.ctl("status", SIM_NAMES.get(serial, serial), port)
            if status and json.loads(status).get("mode") != 4:
                return
            time.sleep(0.05)
        assert p.poll() is None or p.returncode == 0, (line, p.stdout.read(), p.stderr.read())

    def stop_background(self):
        for line, p in reversed(self.background):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.communicate(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.communicate(timeout=10)
            else:
                out, err = p.communicate(timeout=10)
                assert p.returncode == 0, (line, out, err)
        self.background.clear()

    def run_block(self, lines: list[str]):
        try:
            for raw in lines:
                line = re.sub(r"\s+#\s.*$", "", raw).strip()
                for placeholder, value in PLACEHOLDERS.items():
                    line = line.replace(placeholder, value)
                if not line or line.startswith("#"):
                    continue
                if any(line.startswith(s) for s in SKIPPED_LINES):
                    continue
                if line.startswith("export "):
                    self.export(line)
                elif line.endswith("&"):
                    self.start(line)
                else:
                    r = self.shell(line)
                    assert r.returncode == 0, (raw, r.stdout, r.stderr)
        finally:
            self.stop_background()


def runnable():
    out = []
    for n, lang, lines in blocks():
        rule = rule_of(lines)
        if rule is not None and rule[0] == "run":
            out.append(pytest.param(lines, rule[1], id=f"line-{n}"))
    return out


@pytest.mark.parametrize("lines,needs_sim", runnable())
def test_readme_block_runs(sandbox, zmcli, tmp_path, lines, needs_sim):
    sim = SimBench(sandbox, zmcli, None) if needs_sim else None
    try:
        Session(sandbox, tmp_path, sim).run_block(lines)
    finally:
        if sim is not None:
            sandbox.run([str(zmcli), "daemon", "stop"], env=dict(sim.env), timeout=30)
            sim.stop()


def test_readme_python_example_runs(sandbox, zmcli, tmp_path):
    """The python-can example after the pip block that installs the binding,
    with the settings the README names (ZMAPI_LIBRARY for an uninstalled
    library)."""
    all_blocks = blocks()
    pip = [lines for _, _, lines in all_blocks if rule_of(lines) == ("run", True)
           and lines[0].startswith("/usr/bin/python3 -m pip")]
    code = [lines for _, lang, lines in all_blocks if rule_of(lines) == ("python", True)]
    assert len(pip) == 1 and len(code) == 1
    sim = SimBench(sandbox, zmcli, None)
    try:
        s = Session(sandbox, tmp_path, sim)
        s.run_block(pip[0])
        s.env["ZMAPI_LIBRARY"] = str(BUILD_DIR / "zmapi" / "libzmapi.so.1")
        script = s.cwd / "example.py"
        script.write_text("\n".join(code[0]) + "\n")
        r = sandbox.run(["/usr/bin/python3", str(script)], env=s.env, cwd=str(s.cwd), timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        # the frame sent on 10356/0 arrived on 10357/0 (python-can's text form)
        received = [line for line in r.stdout.splitlines() if line.startswith("Timestamp:")]
        assert len(received) == 1 and re.search(r"ID: 0*123\b", received[0]) and "01 02" in received[0], r.stdout
    finally:
        sim.stop()
