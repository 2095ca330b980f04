"""The daemon as a real background process in its own namespace: start,
status, stop, stale pidfiles, forwarding with standalone fallback, and the
limits of its loopback IPC."""
from __future__ import annotations

import json
import os
import signal
import sys
import textwrap
import time

import pytest


class Daemon:
    def __init__(self, sandbox, zmcli):
        self.sandbox, self.zmcli = sandbox, zmcli
        # Inside the namespace the user is root; the runtime dir is named after
        # the uid zmcli sees there.
        self.rundir = os.path.join(sandbox.dirs["TMPDIR"], "zmcli-0")
        self.pidfile = os.path.join(self.rundir, "zmcli_daemon_4502.pid")
        self.logfile = os.path.join(self.rundir, "zmcli_daemon_4502.log")

    def run(self, *words, timeout=30):
        return self.sandbox.run([self.zmcli, *words], timeout=timeout)

    def pid(self) -> int:
        with open(self.pidfile) as f:
            return int(f.read().strip())

    def ipc(self, payload: bytes, timeout=20) -> bytes:
        """Sends raw bytes to the daemon from inside the namespace; returns the reply."""
        script = textwrap.dedent("""\
            import socket, sys
            data = sys.stdin.buffer.read()
            s = socket.create_connection(("127.0.0.1", 4502), timeout=15)
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            out = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                out += b
            sys.stdout.buffer.write(out)
            """)
        import subprocess
        r = subprocess.run(self.sandbox.wrap([sys.executable, "-c", script]), input=payload, capture_output=True,
                           timeout=timeout, env=self.sandbox.base_env)
        assert r.returncode == 0, r.stderr
        return r.stdout


@pytest.fixture
def daemon(sandbox, zmcli):
    d = Daemon(sandbox, zmcli)
    yield d
    d.run("daemon", "stop")


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pid: int, seconds=10) -> bool:
    end = time.time() + seconds
    while time.time() < end:
        if not alive(pid):
            return True
        time.sleep(0.05)
    return False


def test_start_status_stop(daemon):
    r = daemon.run("daemon", "status")
    assert r.returncode == 1 and "daemon not running" in r.stderr

    r = daemon.run("daemon", "start")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("OK: daemon started (pid ")
    pid = daemon.pid()
    assert f"(pid {pid}, port 4502)" in r.stdout
    assert oct(os.stat(daemon.rundir).st_mode & 0o777) == "0o700"

    r = daemon.run("daemon", "status")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"OK: daemon running, 0 channel(s) open, pid={pid}, uptime=")
    r = daemon.run("--format=json", "daemon", "status")
    doc = json.loads(r.stdout)
    assert doc["status"] == "ok" and doc["state"] == "running" and doc["pid"] == pid
    assert doc["channels"] == []

    # A second start finds the healthy daemon and starts nothing.
    r = daemon.run("--format=json", "daemon", "start")
    assert r.returncode == 0
    assert json.loads(r.stdout) == {"status": "ok", "state": "already_running", "pid": pid, "port": 4502}
    assert daemon.pid() == pid

    r = daemon.run("daemon", "stop")
    assert r.returncode == 0
    assert "OK: daemon stop sent" in r.stdout and f"OK: daemon pid {pid} exited" in r.stdout
    assert wait_gone(pid)
    assert not os.path.exists(daemon.pidfile)
    with open(daemon.logfile) as f:
        log = f.read()
    assert f"daemon: bound 127.0.0.1:4502, pid={pid}, ready signaled" in log
    assert "daemon: stopped, pidfile removed" in log

    # Stopping again: nothing delivered, still status 0.
    r = daemon.run("daemon", "stop")
    assert r.returncode == 0
    assert "daemon stop not delivered via TCP (rc=-1: daemon PID file not found)" in r.stderr


def test_sigterm_is_an_orderly_stop(daemon):
    assert daemon.run("daemon", "start").returncode == 0
    pid = daemon.pid()
    os.kill(pid, signal.SIGTERM)
    assert wait_gone(pid)
    assert not os.path.exists(daemon.pidfile)


def test_kill9_leaves_a_stale_pidfile_that_the_next_start_clears(daemon):
    assert daemon.run("daemon", "start").returncode == 0
    pid = daemon.pid()
    os.kill(pid, signal.SIGKILL)
    assert wait_gone(pid)
    assert os.path.exists(daemon.pidfile)
    r = daemon.run("daemon", "start")
    assert r.returncode == 0, r.stderr
    assert f"WARN: stale pidfile (pid {pid} not alive); removing" in r.stderr
    assert daemon.pid() != pid
    assert daemon.run("daemon", "status").returncode == 0


def test_concurrent_starts_leave_one_daemon(daemon):
    procs = [daemon.sandbox.popen([daemon.zmcli, "daemon", "start"]) for _ in range(3)]
    outs = [p.communicate(timeout=30) for p in procs]
    assert any(p.returncode == 0 for p in procs), outs
    pid = daemon.pid()
    r = daemon.run("--format=json", "daemon", "status")
    assert json.loads(r.stdout)["pid"] == pid
    # Losers never take the winner's pidfile with them.
    assert os.path.exists(daemon.pidfile)
    survivors = [p for p in os.listdir("/proc") if p.isdigit() and _is_daemon(int(p), daemon.sandbox.dirs["TMPDIR"])]
    assert survivors == [str(pid)]


def _is_daemon(pid: int, tmpdir: str) -> bool:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().split(b"\0")
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = f.read()
    except OSError:
        return False
    return len(words) > 1 and words[1] == b"__daemon__" and f"TMPDIR={tmpdir}".encode() in env and alive(pid)


def test_forwarding_and_fallback(daemon):
    assert daemon.run("daemon", "start").returncode == 0
    # Not a daemon command yet: runs standalone, so the answer is the
    # standalone one, not the daemon's "unknown command".
    r = daemon.run("channel", "status", "--channel=99999/0")
    assert "unknown command" not in r.stdout + r.stderr
    assert r.returncode == 1
    daemon.run("daemon", "stop")
    standalone_daemonless = daemon.run("channel", "status", "--channel=99999/0")
    assert (r.stdout, r.stderr) == (standalone_daemonless.stdout, standalone_daemonless.stderr)


def test_live_pid_that_does_not_answer_is_refused(daemon):
    # A pidfile naming a live process that is not a daemon (this test's own
    # sleeper): commands are refused, never run twice; start leaves it alive.
    os.makedirs(daemon.rundir, mode=0o700, exist_ok=True)
    sleeper = daemon.sandbox.popen(["sleep", "60"])
    time.sleep(0.2)
    sleeper_pid = [p for p in os.listdir("/proc") if p.isdigit() and _cmd(int(p)) == [b"sleep", b"60"]][0]
    with open(daemon.pidfile, "w") as f:
        f.write(f"{sleeper_pid}\n")
    r = daemon.run("channel", "status", "--channel=1/0")
    assert r.returncode == 1
    assert "Daemon IPC failed: connect attempt 3/3 failed" in r.stderr
    assert "Standalone fallback refused while daemon PID is active" in r.stderr
    r = daemon.run("daemon", "status")
    assert r.returncode == 1 and "daemon status failed: connect attempt 3/3 failed" in r.stderr

    r = daemon.run("daemon", "start")
    assert r.returncode == 0, r.stderr
    assert "is not a zmcli daemon of this user; removing pidfile" in r.stderr
    assert alive(int(sleeper_pid))
    assert daemon.pid() != int(sleeper_pid)


def _cmd(pid: int):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return None


def test_ipc_request_forms_and_limits(daemon):
    assert daemon.run("daemon", "start").returncode == 0
    pid = daemon.pid()
    assert daemon.ipc(b"daemon status\r\n").startswith(f"OK: daemon running, 0 channel(s) open, pid={pid}".encode())
    assert daemon.ipc(b"daemon status --format=json\n").startswith(b'{"status":"ok","state":"running"')
    assert daemon.ipc(b"\n") == b""  # empty line: no reply
    assert daemon.ipc(b"") == b""

    bad = b"ERROR: invalid or unsupported structured IPC request\n"
    base = {"protocol": "zmcli-ipc", "version": 1, "request_id": "1-1", "format": "text", "project": ""}
    for change in ({"version": 2}, {"protocol": "other"}, {"argv": ["daemon", 7]},
                   {"argv": ["w"] * 128}, {"format": "xml"}):
        req = dict(base, argv=["daemon", "status"])
        req.update(change)
        assert daemon.ipc(json.dumps(req, separators=(",", ":")).encode() + b"\n") == bad, change
    assert daemon.ipc(b'{"protocol":"zmcli-ipc",\n') == bad

    req = dict(base, argv=["daemon", "status"], format="json")
    assert json.loads(daemon.ipc(json.dumps(req, separators=(",", ":")).encode() + b"\n"))["pid"] == pid
    # An unknown command stays plain text even when JSON is asked for.
    req = dict(base, argv=["frobnicate"], format="json")
    assert daemon.ipc(json.dumps(req, separators=(",", ":")).encode() + b"\n").startswith(b"ERROR: unknown command")

    # A request that fills the buffer without a newline is served as received.
    big = b"x" * (10 * 1024 * 1024 - 1)
    assert daemon.ipc(big, timeout=60).startswith(b"ERROR: unknown command 'xxxx")
    # The front end refuses 128 words before anything is sent.
    r = daemon.run("channel", "status", *(["--channel=1/0"] + ["x"] * 127))
    assert r.returncode == 1
    assert "Daemon IPC failed: invalid structured IPC argv" in r.stderr
    assert daemon.run("daemon", "status").returncode == 0


def test_a_trickling_client_does_not_stall_others(daemon):
    assert daemon.run("daemon", "start").returncode == 0
    import subprocess
    script = textwrap.dedent("""\
        import socket, time
        s = socket.create_connection(("127.0.0.1", 4502))
        s.send(b"d")
        print("connected", flush=True)
        for _ in range(30):
            try:
                s.send(b"d")
            except OSError:
                break
            time.sleep(0.5)
        """)
    trickler = subprocess.Popen(daemon.sandbox.wrap([sys.executable, "-c", script]), env=daemon.sandbox.base_env,
                                stdout=subprocess.PIPE, text=True)
    try:
        assert trickler.stdout.readline().strip() == "connected"
        time.sleep(0.3)  # let the accept loop take the trickler first
        start = time.time()
        r = daemon.run("daemon", "status", timeout=14)
        assert r.returncode == 0, r.stderr
        # Sanity bound only: the trickler would hold a per-read timeout for 15 s.
        assert time.time() - start < 12
    finally:
        trickler.kill()
        trickler.wait()


@pytest.mark.parametrize("words, message", [
    (("--bitrate=500K",), "ERROR: invalid LIN bitrate; expected auto or 1000..20000 bps"),
    (("--nbitrate=fast",), "ERROR: invalid bitrate; use forms such as 500, 500K, 500000, or 1M"),
    (("--dbitrate=0",), "ERROR: invalid bitrate; use forms such as 500, 500K, 500000, or 1M"),
])
def test_start_options_are_checked_before_anything_starts(daemon, words, message):
    r = daemon.run("daemon", "start", *words)
    assert r.returncode == 1 and message in r.stderr
    assert not os.path.exists(daemon.pidfile)


def test_start_with_a_bps_bitrate_notes_the_conversion(daemon):
    r = daemon.run("daemon", "start", "--nbitrate=500000", "--channel=0")
    assert r.returncode == 0, r.stderr
    assert "NOTE: bitrate '500000' interpreted as 500 kbps (500000 bps)." in r.stderr
    assert json.loads(daemon.run("--format=json", "daemon", "status").stdout)["open_channels"] == 1
