"""Isolation for end-to-end tests.

Every test gets its own user and network namespace (loopback up, nothing
else), so the fixed ports of the design (4502, 2502, 3502, 8080) can be used
as designed while tests run in parallel, and its own TMPDIR, HOME,
ZMCLI_STATE_DIR and ZMCLI_CONFIG_HOME. Processes started through one Sandbox
share its namespace: a daemon and the CLI that talks to it see each other,
and nothing outside.
"""
from __future__ import annotations

import os
import signal
import subprocess
from pathlib import Path

HOLDER = "ip link set lo up && echo ready && exec sleep infinity"


class Sandbox:
    def __init__(self, root: Path, extra_env: dict[str, str] | None = None):
        self.root = Path(root)
        self.dirs = {}
        for name, var in (("tmp", "TMPDIR"), ("home", "HOME"), ("state", "ZMCLI_STATE_DIR"),
                          ("config", "ZMCLI_CONFIG_HOME")):
            d = self.root / name
            d.mkdir(parents=True, exist_ok=True)
            os.chmod(d, 0o700)
            self.dirs[var] = str(d)
        self.base_env = dict(os.environ)
        # Nothing from the developer's own setup may leak in.
        for var in ("ZMCLI_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                    "ZMCLI_PROJECT", "ZMAPI_TRACE"):
            self.base_env.pop(var, None)
        self.base_env.update(self.dirs)
        if extra_env:
            self.base_env.update(extra_env)
        self._holder = subprocess.Popen(["unshare", "-rn", "--", "sh", "-c", HOLDER],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self._holder.stdout.readline()
        if line.strip() != b"ready":
            self._holder.kill()
            raise RuntimeError("could not create the test namespace (unshare -rn)")
        self._children: list[subprocess.Popen] = []

    @property
    def pid(self) -> int:
        return self._holder.pid

    def wrap(self, argv: list[str]) -> list[str]:
        return ["nsenter", "-t", str(self.pid), "-U", "-n", "--preserve-credentials", "--", *map(str, argv)]

    def env(self, **overrides: str) -> dict[str, str]:
        env = dict(self.base_env)
        env.update(overrides)
        return env

    def run(self, argv, *, env=None, timeout=60, check=False, input=None, cwd=None) -> subprocess.CompletedProcess:
        return subprocess.run(self.wrap(argv), env=env or self.base_env, timeout=timeout, check=check,
                              input=input, capture_output=True, text=True, cwd=cwd or self.root)

    def popen(self, argv, *, env=None, cwd=None, **kw) -> subprocess.Popen:
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("text", True)
        p = subprocess.Popen(self.wrap(argv), env=env or self.base_env, cwd=cwd or self.root, **kw)
        self._children.append(p)
        return p

    def close(self) -> None:
        for p in self._children:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        # A detached daemon a test did not stop is still inside the
        # namespace: end everything that shares it, then the holder.
        for pid in self._namespace_members():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._holder.kill()
        self._holder.wait()

    def _namespace_members(self) -> list[int]:
        try:
            ns = os.readlink(f"/proc/{self._holder.pid}/ns/net")
        except OSError:
            return []
        members = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in (self._holder.pid, os.getpid()):
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/net") == ns:
                    members.append(int(entry))
            except OSError:
                pass
        return members


class PeerNamespace:
    """A second network namespace ("B") inside a Sandbox's user namespace,
    joined to the sandbox's own ("A") by a veth pair. Addresses come from the
    benchmark-test range 198.18.0.0/15. B's processes run through wrap(),
    run() and popen() like the sandbox's; close() ends them and B."""

    def __init__(self, sandbox: Sandbox, a_address: str = "198.18.0.1",
                 b_addresses: tuple[str, ...] = ("198.18.0.2",), prefix: int = 24):
        self.sandbox = sandbox
        self.a_address = a_address
        self.b_addresses = tuple(b_addresses)
        self._holder = subprocess.Popen(sandbox.wrap(["unshare", "-n", "--", "sh", "-c", HOLDER]),
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if self._holder.stdout.readline().strip() != b"ready":
            self._holder.kill()
            raise RuntimeError("could not create the peer namespace")
        self._children: list[subprocess.Popen] = []
        # Interface names are per namespace: the same pair in every sandbox.
        steps = [
            sandbox.wrap(["ip", "link", "add", "zmA", "type", "veth", "peer", "name", "zmB"]),
            sandbox.wrap(["ip", "link", "set", "zmB", "netns", str(self._holder.pid)]),
            sandbox.wrap(["ip", "addr", "add", f"{a_address}/{prefix}", "dev", "zmA"]),
            sandbox.wrap(["ip", "link", "set", "zmA", "up"]),
            *[self.wrap(["ip", "addr", "add", f"{b}/{prefix}", "dev", "zmB"]) for b in self.b_addresses],
            self.wrap(["ip", "link", "set", "zmB", "up"]),
        ]
        for argv in steps:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
            if r.returncode != 0:
                self.close()
                raise RuntimeError(f"peer namespace setup failed: {' '.join(argv)}: {r.stderr}")

    def wrap(self, argv: list[str]) -> list[str]:
        return ["nsenter", "-t", str(self._holder.pid), "-U", "-n", "--preserve-credentials", "--",
                *map(str, argv)]

    def run(self, argv, *, env=None, timeout=60, input=None) -> subprocess.CompletedProcess:
        return subprocess.run(self.wrap(argv), env=env or self.sandbox.base_env, timeout=timeout,
                              input=input, capture_output=True, text=True, cwd=self.sandbox.root)

    def popen(self, argv, *, env=None, **kw) -> subprocess.Popen:
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("text", True)
        p = subprocess.Popen(self.wrap(argv), env=env or self.sandbox.base_env, cwd=self.sandbox.root, **kw)
        self._children.append(p)
        return p

    def close(self) -> None:
        for p in self._children:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self._holder.kill()
        self._holder.wait()
