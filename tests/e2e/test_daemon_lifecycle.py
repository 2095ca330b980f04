"""The daemon as a real background process in its own namespace: start,
status, stop, stale pidfiles, forwarding with standalone fallback, and the
limits of its loopback IPC."""
from __future__ import annotations

import json
import os
import re
import signal
import sys
import textwrap
import time

import pytest

from simbench import SimBench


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
    # No daemon command: runs standalone, so the answer is the standalone
    # one, not the daemon's "unknown command".
    words = ("a2l", "info", "--database=/nonexistent/ecu.a2l")
    r = daemon.run(*words)
    assert "unknown command" not in r.stdout + r.stderr
    assert r.returncode == 1
    daemon.run("daemon", "stop")
    standalone_daemonless = daemon.run(*words)
    assert (r.stdout, r.stderr) == (standalone_daemonless.stdout, standalone_daemonless.stderr)


def test_a_pidfile_naming_another_program_does_not_block(daemon):
    # A pidfile naming a live process that is not a daemon (a pid reused
    # after the daemon died; here this test's own sleeper): no daemon runs,
    # so commands run standalone; start leaves that process alive.
    os.makedirs(daemon.rundir, mode=0o700, exist_ok=True)
    sleeper = daemon.sandbox.popen(["sleep", "60"])
    time.sleep(0.2)
    sleeper_pid = [p for p in os.listdir("/proc") if p.isdigit() and _cmd(int(p)) == [b"sleep", b"60"]][0]
    with open(daemon.pidfile, "w") as f:
        f.write(f"{sleeper_pid}\n")
    r = daemon.run("channel", "status", "--channel=1/0")
    assert (r.returncode, r.stderr) == (1, "ERROR: channel status requires daemon mode; start daemon first\n")
    assert "Standalone fallback refused" not in r.stderr
    r = daemon.run("daemon", "status")
    assert (r.returncode, r.stderr) == (1, "ERROR: daemon not running\n")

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


# Keeps IDLE connections that send nothing and TRICKLING ones that send a byte
# every 0.2 s open to the daemon; a connection the daemon ends (its 5 s
# deadline) is opened again unless ONCE is given. Prints "ready" once all are
# connected.
HOLD_CONNECTIONS = textwrap.dedent("""\
    import socket, sys, time
    idle, trickling, once = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "once"
    def connect():
        s = socket.create_connection(("127.0.0.1", 4502), timeout=15)
        s.setblocking(False)
        return s
    socks = [[connect(), False] for _ in range(idle)] + [[connect(), True] for _ in range(trickling)]
    print("ready", flush=True)
    while True:
        time.sleep(0.2)
        for entry in socks:
            s, trickle = entry
            try:
                s.recv(65536)  # a reply or the end: the daemon is done with it
                ended = True
            except BlockingIOError:
                ended = False
            except OSError:
                ended = True
            if ended and not once:
                s.close()
                entry[0] = connect()
            elif trickle and not ended:
                try:
                    s.send(b"d")
                except OSError:
                    pass
    """)


def hold_connections(daemon, idle, trickling, once=False):
    holder = daemon.sandbox.popen([sys.executable, "-c", HOLD_CONNECTIONS, str(idle), str(trickling),
                                   "once" if once else "again"])
    assert holder.stdout.readline().strip() == "ready"
    return holder


def test_silent_and_trickling_clients_do_not_delay_others(daemon):
    assert daemon.run("daemon", "start").returncode == 0
    holder = hold_connections(daemon, 16, 16)
    try:
        slow = []
        for i in range(100):
            start = time.monotonic()
            r = daemon.run("daemon", "status", timeout=40)
            took = time.monotonic() - start
            assert r.returncode == 0, (i, r.stdout, r.stderr)
            assert r.stdout.startswith("OK: daemon running"), r.stdout
            if took >= 1.0:  # sanity bound: one held connection used to cost 5 s
                slow.append((i, round(took, 2)))
        assert slow == []
        assert holder.poll() is None
    finally:
        holder.kill()
        holder.wait()


UNREAD_LIMIT = 64  # connections the daemon reads at once


def test_the_connection_past_the_unread_limit_is_refused(daemon):
    assert daemon.run("daemon", "start").returncode == 0
    busy = f"ERROR: daemon busy: {UNREAD_LIMIT} connections are still sending their requests; retry later\n"
    # Each held connection has 5 s before the daemon gives up on it; the
    # checks below run well within that.
    holder = hold_connections(daemon, UNREAD_LIMIT, 0, once=True)
    try:
        assert daemon.ipc(b"daemon status\n") == busy.encode()
        # A burst of them: each is refused, the log gets a line a second.
        burst = textwrap.dedent("""\
            import socket
            for _ in range(20):
                s = socket.create_connection(("127.0.0.1", 4502), timeout=15)
                s.sendall(b"daemon status\\n")
                print(s.makefile("rb").readline().decode(), end="", flush=True)
                s.close()
            """)
        r = daemon.sandbox.run([sys.executable, "-c", burst], timeout=30)
        assert r.stdout == busy * 20, r.stdout + r.stderr
        r = daemon.run("daemon", "status")
        assert (r.returncode, r.stdout) == (1, busy)
        r = daemon.run("--format=json", "daemon", "status")
        assert r.returncode == 1
        doc = json.loads(r.stdout)
        assert doc["status"] == "error" and doc["message"] == busy[len("ERROR: "):-1]
    finally:
        holder.kill()
        holder.wait()
    # Once they are gone the daemon serves again.
    end = time.monotonic() + 10
    while (r := daemon.run("daemon", "status")).returncode != 0 and time.monotonic() < end:
        time.sleep(0.1)
    assert r.stdout.startswith("OK: daemon running"), r.stdout + r.stderr
    with open(daemon.logfile) as f:
        log = f.read()
    assert f"connections still sending their requests (limit {UNREAD_LIMIT})" in log
    # One line a second at most, not one per refusal (23 of them).
    assert 1 <= log.count("daemon: refused ") <= 3, log


def _port_taken(d):
    holder = d.sandbox.popen([sys.executable, "-c", textwrap.dedent("""\
        import socket, time
        s = socket.socket()
        s.bind(("127.0.0.1", 4502))
        s.listen()
        print("ready", flush=True)
        time.sleep(120)
        """)])
    assert holder.stdout.readline().strip() == "ready"


def _rundir_of_another_user(d):
    os.makedirs(d.rundir)
    os.chmod(d.rundir, 0o777)
    os.chown(d.rundir, 65534, 65534)


def _rundir_symlink(d):
    target = os.path.join(d.sandbox.dirs["TMPDIR"], "elsewhere")
    os.makedirs(target, mode=0o700)
    os.symlink(target, d.rundir)


def _rundir_file(d):
    with open(d.rundir, "w") as f:
        f.write("x")


FIX = "set TMPDIR to a directory of your own"


@pytest.mark.parametrize("setup, words, code, messages, log, channels", [
    pytest.param(_port_taken, (), 1,
                 ["ERROR: daemon failed to start: cannot listen on 127.0.0.1:4502: Address already in use; "
                  "another program holds the port"],
                 "Daemon: cannot listen on 127.0.0.1:4502: Address already in use", None, id="port-taken"),
    pytest.param(_rundir_of_another_user, (), 1,
                 ["ERROR: the runtime directory {rundir} is owned by uid 65534", "(mode 0777), not by you (uid 0)",
                  FIX], None, None, id="rundir-of-another-user",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="chown to another uid needs root")),
    pytest.param(_rundir_symlink, (), 1,
                 ["ERROR: the runtime directory {rundir} is a symbolic link (to {tmp}/elsewhere", FIX], None, None,
                 id="rundir-symlink"),
    pytest.param(_rundir_file, (), 1, ["ERROR: the runtime directory {rundir} is not a directory", FIX], None, None,
                 id="rundir-file"),
    pytest.param(None, ("--channel=bogus/9",), 1,
                 ["ERROR: daemon started (pid {pid}, port 4502), but 1 start-up channel(s) did not open: bogus/9: "
                  "not a channel selector"],
                 "Daemon: startup channel 0 (bogus/9) not opened: not a channel selector", 0, id="bad-selector"),
    pytest.param(None, ("--channel=0", "--mode=bogus"), 1,
                 ["did not open: 0: invalid CAN mode 'bogus'; use normal, listen-only"],
                 "Daemon: startup channel 0 (0) not opened: invalid CAN mode 'bogus'", 0, id="bad-mode"),
    pytest.param(None, ("--channel=0,99999/0,0",), 1,
                 ["but 2 start-up channel(s) did not open: 99999/0: no such channel (",
                  "; 0: already open (slot 0)"], "Daemon: startup channel 1 (99999/0) not opened: no such channel",
                 1, id="two-of-three-fail"),
    pytest.param(None, ("--channel=0,1",), 0, ["OK: daemon started (pid {pid}, port 4502)"],
                 "Daemon: slot 1 opened", 2, id="all-open"),
])
def test_start_reports_the_daemons_own_reason(daemon, setup, words, code, messages, log, channels):
    if setup:
        setup(daemon)
    r = daemon.run("daemon", "start", *words)
    assert r.returncode == code, r.stdout + r.stderr
    running = channels is not None
    pid = daemon.pid() if running else None
    out = r.stdout + r.stderr
    for m in messages:
        assert m.format(rundir=daemon.rundir, tmp=daemon.sandbox.dirs["TMPDIR"], pid=pid) in out, out
    assert "code 0" not in out
    if running:
        st = json.loads(daemon.run("--format=json", "daemon", "status").stdout)
        assert st["open_channels"] == channels
    else:
        assert daemon.run("daemon", "status").returncode == 1
        assert not os.path.exists(daemon.pidfile)
    if log:
        with open(daemon.logfile) as f:
            assert log in f.read()
    elif os.path.isdir(daemon.rundir) and not os.path.islink(daemon.rundir):
        assert not os.path.exists(daemon.logfile)


def test_start_channel_failures_as_json(daemon):
    r = daemon.run("--format=json", "daemon", "start", "--channel=0,bogus/9")
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert (doc["status"], doc["state"], doc["pid"]) == ("error", "started", daemon.pid())
    assert doc["error"]["code"] == "startup_channels_failed"
    failed = doc["error"]["details"]["failed_channels"]
    assert [f["channel"] for f in failed] == ["bogus/9"]
    assert failed[0]["reason"].startswith("not a channel selector")


def test_start_options_for_a_running_daemon_are_not_silently_dropped(daemon):
    assert daemon.run("daemon", "start").returncode == 0
    pid = daemon.pid()
    r = daemon.run("daemon", "start", "--channel=0,1", "--nbitrate=250")
    assert r.returncode == 1
    assert (f"ERROR: daemon already running (pid {pid}, port 4502); the start options were not applied: "
            "--channel=0,1 --nbitrate=250. Open channels on the running daemon with: "
            "zmcli channel open --channel=0 --nbitrate=250; zmcli channel open --channel=1 --nbitrate=250") in r.stderr
    assert json.loads(daemon.run("--format=json", "daemon", "status").stdout)["open_channels"] == 0
    # Plain start stays the quiet success it was.
    r = daemon.run("daemon", "start")
    assert (r.returncode, r.stdout) == (0, f"OK: daemon already running (pid {pid}, port 4502)\n")
    # The suggested command does what was asked.
    assert daemon.run("channel", "open", "--channel=0", "--nbitrate=250").returncode == 0
    assert json.loads(daemon.run("--format=json", "daemon", "status").stdout)["open_channels"] == 1


def test_a_command_too_long_for_the_ipc_runs_standalone_only_without_a_daemon(daemon):
    data = " ".join(["00"] * 24000)  # about 72 KB: past the 64 KiB structured request
    long_words = ("message", "send", "--channel=99999/0", "--id=0x123", f"--data={data}")

    def standalone(r):
        # The standalone handler's own answer, about the payload.
        return r.returncode == 1 and r.stderr.startswith("ERROR: --data ") and "Daemon IPC" not in r.stderr

    # No daemon, no pidfile: the standalone handler answers.
    r = daemon.run(*long_words)
    assert standalone(r), r.stderr
    # A pidfile naming a process that is gone: the same.
    gone = daemon.sandbox.popen(["true"])
    gone.wait()
    os.makedirs(daemon.rundir, mode=0o700, exist_ok=True)
    with open(daemon.pidfile, "w") as f:
        f.write(f"{gone.pid}\n")
    r = daemon.run(*long_words)
    assert standalone(r), r.stderr

    # A daemon runs: refused with the size, never run twice.
    assert daemon.run("daemon", "start").returncode == 0
    r = daemon.run(*long_words)
    assert r.returncode == 1
    m = re.search(r"^ERROR: Daemon IPC failed: structured IPC request exceeds 64 KiB \((\d+) bytes; the limit is "
                  r"65535\)\. Standalone fallback refused while daemon PID is active\n$", r.stderr)
    assert m and int(m.group(1)) > 65535, r.stderr


def test_no_ipc_error_text_names_a_foreign_api(daemon):
    # A connect refusal is reported in the system's own words. The pidfile
    # names a live "... __daemon__" that does not listen (a shell reading a
    # script of that name).
    os.makedirs(daemon.rundir, mode=0o700, exist_ok=True)
    with open(os.path.join(daemon.rundir, "__daemon__"), "w") as f:
        f.write("sleep 60\n")
    sleeper = daemon.sandbox.popen(["sh", "__daemon__"], cwd=daemon.rundir)
    time.sleep(0.2)
    sleeper_pid = [p for p in os.listdir("/proc") if p.isdigit() and _cmd(int(p)) == [b"sh", b"__daemon__"]][0]
    with open(daemon.pidfile, "w") as f:
        f.write(f"{sleeper_pid}\n")
    r = daemon.run("daemon", "status")
    assert r.returncode == 1
    assert "daemon status failed: connect attempt 3/3 failed: Connection refused" in r.stderr
    assert "WSA" not in r.stderr


def test_the_recovery_tick_runs_while_no_command_arrives(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli)  # the built-in devices
    assert bench.run("daemon", "start", "--channel=10356/0", timeout=30).returncode == 0
    try:
        bench.ctl("busoff", "fd2", "0")
        # From here on no command reaches the daemon: only its idle tick can
        # notice the bus-off.
        end = time.monotonic() + 10
        while time.monotonic() < end:
            log = bench.daemon_log()
            if "Daemon: slot 0 BUSOFF recovery complete" in log:
                break
            time.sleep(0.1)
        assert "Daemon: slot 0 BUSOFF recovery complete" in log, log
        assert json.loads(bench.ctl("status", "fd2", "0"))["busoff"] is False
    finally:
        bench.run("daemon", "stop", timeout=30)
