"""Modbus poll jobs and their values in a real daemon, against pymodbus 3.0,
the libmodbus peer and the scripted peer over TCP, each test in its own
namespace (sandbox fixture)."""
from __future__ import annotations

import json
import os
import re
import signal
import time
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, build_path

PEERS = SOURCE_DIR / "tests" / "modbus" / "peers"
SCRIPT_PEER = Path(__file__).resolve().parent / "modbus_script_peer.py"
METER = SOURCE_DIR / "examples" / "meter.yaml"
PY = "/usr/bin/python3"


class Poll:
    def __init__(self, sandbox, zmcli):
        self.sb, self.zmcli = sandbox, zmcli
        self.n = 0

    def wait_file(self, path, seconds=30):
        end = time.time() + seconds
        while time.time() < end:
            if os.path.exists(path) and os.path.getsize(path) > 0:
                return
            time.sleep(0.05)
        raise AssertionError(f"{path} did not appear")

    def pymodbus(self):
        self.n += 1
        port_file = self.sb.root / f"pm{self.n}.port"
        proc = self.sb.popen([PY, PEERS / "pymodbus_server.py", "socket", port_file])
        self.wait_file(port_file)
        return int(port_file.read_text()), proc

    def libmodbus(self):
        self.n += 1
        port_file = self.sb.root / f"lm{self.n}.port"
        self.sb.popen([build_path("tests", "modbus", "modbus_libmodbus_peer"), "tcp", port_file])
        self.wait_file(port_file)
        return int(port_file.read_text())

    def script(self):
        """The scripted peer: (port, control path, log path)."""
        self.n += 1
        port_file = self.sb.root / f"sp{self.n}.port"
        ctl = self.sb.root / f"sp{self.n}.json"
        log = self.sb.root / f"sp{self.n}.log"
        ctl.write_text("{}")
        log.write_text("")
        self.sb.popen([PY, SCRIPT_PEER, port_file, ctl, log])
        self.wait_file(port_file)
        return int(port_file.read_text()), ctl, log

    def zm(self, *words, timeout=60):
        return self.sb.run([self.zmcli, *words], timeout=timeout)

    def mb(self, *words, timeout=60):
        """A modbus command in JSON: (exit code, output). A failure the
        service answers as text comes as the error document of the daemon;
        it is given back as that text."""
        r = self.zm("--format=json", "modbus", *words, timeout=timeout)
        out = r.stdout + r.stderr
        try:
            doc = json.loads(out)
        except ValueError:
            return r.returncode, out
        if doc.get("status") == "error" and doc.get("error", {}).get("code") == "daemon_command_failed":
            return r.returncode, f"ERROR: {doc['error']['message']}\n"
        return r.returncode, out

    def doc(self, *words):
        rc, out = self.mb(*words)
        assert rc == 0, out
        return json.loads(out)

    def start_daemon(self):
        r = self.zm("daemon", "start")
        assert r.returncode == 0, r.stdout + r.stderr

    def daemon_pid(self):
        r = self.zm("--format=json", "daemon", "status")
        m = re.search(r'"pid":\s*(\d+)', r.stdout)
        assert m, r.stdout
        return int(m.group(1))

    def status(self, job):
        jobs = self.doc("poll", "status", f"--job={job}")["jobs"]
        assert len(jobs) == 1, jobs
        return jobs[0]

    def until(self, what, ok, seconds=20):
        end = time.time() + seconds
        while time.time() < end:
            value = what()
            if ok(value):
                return value
            time.sleep(0.05)
        raise AssertionError(f"not reached: {what()}")

    def timed_status(self):
        t0 = time.monotonic()
        r = self.zm("daemon", "status", timeout=10)
        return r.returncode, time.monotonic() - t0


@pytest.fixture
def poll(sandbox, zmcli):
    p = Poll(sandbox, zmcli)
    yield p
    p.zm("daemon", "stop")


def tcp(port):
    return ["--transport=tcp", "--host=127.0.0.1", f"--tcp-port={port}", "--unit-id=1"]


USAGE = ("ERROR: poll start requires a stable --job, --interval, a profile selector, one resource or command, "
         "and endpoint options\n")


def test_poll_start_stop_and_status(poll):
    port, _, _ = poll.script()
    poll.start_daemon()
    ep = tcp(port)
    db = f"--database={METER}"
    # (words, exit code, the whole output or the fields of the JSON reply)
    cases = [
        (["--job=a", "--interval=10", db, "--resource=Voltage", *ep], 0,
         {"job": "a", "source_kind": "resource", "interval_ms": 10, "stale_after_ms": 20, "on_change": False}),
        (["--job=b.2_x-y", "--interval=50000000", db, "--command=Readings", "on-change", *ep], 0,
         {"source_kind": "command", "interval_ms": 50000000, "stale_after_ms": 86400000, "on_change": True}),
        (["--job", "c", "--interval", "100", "--stale-after", "100", db, "--resource=Voltage", *ep], 0,
         {"job": "c", "stale_after_ms": 100}),
        (["--job=d", "--interval=10", "--stale-after=5", db, "--resource=Voltage", *ep], 1,
         "ERROR: --stale-after must be interval..86400000 ms\n"),
        (["--job=d", "--interval=100", "--stale-after=86400001", db, "--resource=Voltage", *ep], 1,
         "ERROR: --stale-after must be interval..86400000 ms\n"),
        (["--job=d", "--interval=9", db, "--resource=Voltage", *ep], 1, "ERROR: --interval must be 10..86400000 ms\n"),
        (["--job=d", "--interval=86400001", db, "--resource=Voltage", *ep], 1,
         "ERROR: --interval must be 10..86400000 ms\n"),
        (["--job=d", "--interval=0x20", db, "--resource=Voltage", *ep], 1, "ERROR: --interval must be 10..86400000 ms\n"),
        (["--job=d", "--interval=100", db, "--resource=Voltage", "--command=Readings", *ep], 1, USAGE),
        (["--job=d", "--interval=100", db, *ep], 1, USAGE),
        (["--job=d", "--interval=100", "--resource=Voltage", *ep], 1, USAGE),
        (["--job=d", "--interval=100", db, "--resource=Voltage"], 1, USAGE),
        (["--interval=100", db, "--resource=Voltage", *ep], 1, USAGE),
        (["--job=d", db, "--resource=Voltage", *ep], 1, USAGE),
        (["--job=bad name", "--interval=100", db, "--resource=Voltage", *ep], 1, USAGE),
        (["--job=" + "x" * 64, "--interval=100", db, "--resource=Voltage", *ep], 1, USAGE),
        (["--job=a", "--interval=100", db, "--resource=Voltage", *ep], 1, "ERROR: Modbus poll job already exists\n"),
    ]
    for words, code, want in cases:
        rc, out = poll.mb("poll", "start", *words)
        assert rc == code, (words, out)
        if isinstance(want, str):
            assert out == want, words
        else:
            doc = json.loads(out)
            assert doc["status"] == "ok" and doc["operation"] == "poll.start", out
            assert {k: doc[k] for k in want} == want, out
    everything = poll.doc("poll", "status")["jobs"]
    assert [j["job"] for j in everything] == ["a", "b.2_x-y", "c"]
    one = poll.status("c")
    assert one["interval_ms"] == 100 and one["stale_after_ms"] == 100 and one["active"] is True
    assert poll.doc("poll", "status", "--job=none")["jobs"] == []
    # 32 jobs at most.
    for i in range(3, 32):
        rc, out = poll.mb("poll", "start", f"--job=n{i}", "--interval=1000", db, "--resource=Voltage", *ep)
        assert rc == 0, out
    rc, out = poll.mb("poll", "start", "--job=n32", "--interval=1000", db, "--resource=Voltage", *ep)
    assert (rc, out) == (1, "ERROR: Modbus poll job limit reached\n")
    for words, code, want in [
        (["--job=c"], 0, '{"status":"ok","operation":"poll.stop","job":"c"}\n'),
        (["--job=c"], 1, "ERROR: Modbus poll job was not found\n"),
        (["--job=nosuch"], 1, "ERROR: Modbus poll job was not found\n"),
        ([], 1, "ERROR: poll stop requires a stable --job\n"),
    ]:
        assert poll.mb("poll", "stop", *words) == (code, want), words
    # The freed slot takes a job again.
    rc, out = poll.mb("poll", "start", "--job=n32", "--interval=1000", db, "--resource=Voltage", *ep)
    assert rc == 0, out
    assert poll.mb("poll", "pause") == (1, "ERROR: unknown modbus poll action\n")


def test_values_quality_and_staleness_with_pymodbus(poll):
    port, server = poll.pymodbus()
    poll.start_daemon()
    rc, out = poll.mb("poll", "start", "--job=volts", "--interval=50", "--stale-after=1000", f"--database={METER}",
                      "--resource=Voltage", "--timeout=300", *tcp(port))
    assert rc == 0, out
    poll.until(lambda: poll.status("volts")["samples"], lambda n: n >= 6)
    latest = poll.doc("value", "latest", "--job=volts")["latest"]
    assert latest["quality"] == "good"
    # Holding register 100 holds 703: 70.3 V at a scale of 0.1.
    assert abs(latest["sample"]["result"]["value"] - 70.3) < 1e-3, latest
    assert abs(latest["timestamp_ms"] / 1000 - time.time()) < 60
    page = poll.doc("value", "history", "--job=volts", "--after=2", "--count=3")
    assert [s["sequence"] for s in page["samples"]] == [3, 4, 5]
    assert (page["count"], page["next_after"], page["oldest_sequence"], page["gaps"]) == (3, 5, 1, 0)
    newest = poll.doc("value", "history", "--job=volts", "--count=2")
    assert [s["sequence"] for s in newest["samples"]] == [newest["latest_sequence"] - 1, newest["latest_sequence"]]
    st = poll.status("volts")
    assert (st["quality"], st["stale"], st["failures"]) == ("good", False, 0)
    # A stopped peer: every poll fails, the value goes bad and then stale.
    server.send_signal(signal.SIGSTOP)
    try:
        st = poll.until(lambda: poll.status("volts"), lambda s: s["quality"] == "bad" and s["stale"] and
                        s["failures"] >= 2)
        assert st["polls"] > st["samples"] - 1
        # A latest value that is a failed reading: the document holds the
        # error, and the exit status says so as for any failure.
        rc, out = poll.mb("value", "latest", "--job=volts")
        bad = json.loads(out)["latest"]
        assert rc == 1 and bad["quality"] == "bad" and bad["sample"]["status"] == "error", (rc, out)
        # daemon status stays quick while the job waits on the peer.
        for _ in range(3):
            assert poll.timed_status()[1] < 1.0
    finally:
        server.send_signal(signal.SIGCONT)
    poll.until(lambda: poll.status("volts"), lambda s: s["quality"] == "good" and not s["stale"])


def test_on_change_and_the_cursor_past_eviction(poll):
    port, ctl, _ = poll.script()
    poll.start_daemon()
    db = f"--database={METER}"
    for words in (["--job=steady", "--on-change"], ["--job=ring", "--timeout=600000"]):
        rc, out = poll.mb("poll", "start", *words, "--interval=10", db, "--resource=Voltage", *tcp(port))
        assert rc == 0, out
    st = poll.until(lambda: poll.status("steady"), lambda s: s["polls"] >= 10)
    assert st["samples"] == 1 and st["suppressed"] >= 9 and st["quality"] == "good", st
    poll.until(lambda: poll.status("ring")["samples"], lambda n: n >= 300, seconds=30)
    # The peer goes quiet: the ring stops moving while the job waits.
    ctl.write_text('{"silent": true}')
    time.sleep(0.3)
    page = poll.doc("value", "history", "--job=ring", "--count=1")
    latest = page["latest_sequence"]
    # 256 kept (the oldest is 45 when the newest is 300), each eviction a gap.
    oldest = page["oldest_sequence"]
    assert latest >= 300 and oldest == latest - 255 and page["gaps"] == latest - 256, page
    seen, after = [], oldest - 1
    while True:
        part = poll.doc("value", "history", "--job=ring", f"--after={after}", "--count=100")
        seen += [s["sequence"] for s in part["samples"]]
        if part["count"] == 0:
            break
        after = part["next_after"]
    assert seen == list(range(oldest, latest + 1))
    for after in (1, oldest - 2):
        rc, out = poll.mb("value", "history", "--job=ring", f"--after={after}")
        assert rc == 1
        err = json.loads(out)["error"]
        assert err["code"] == "modbus_cursor_expired" and err["retryable"] is True
        assert err["details"] == {"job": "ring", "requested_after": after, "oldest_sequence": oldest,
                                  "latest_sequence": latest}
    # The cursor just before the oldest kept sample loses nothing.
    ok = poll.doc("value", "history", "--job=ring", f"--after={oldest - 1}", "--count=2")
    assert [s["sequence"] for s in ok["samples"]] == [oldest, oldest + 1] and ok["next_after"] == oldest + 1


def test_jobs_and_commands_share_one_connection(poll):
    port, _, log = poll.script()
    poll.start_daemon()
    for i in range(3):
        rc, out = poll.mb("poll", "start", f"--job=j{i}", "--interval=10", f"--database={METER}",
                          "--command=Readings", *tcp(port))
        assert rc == 0, out
    procs = [poll.sb.popen([poll.zmcli, "--format=json", "modbus", "read", "--table=holding-registers",
                            f"--address={a}", "--count=1", *tcp(port)]) for a in range(6)]
    for p in procs:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, out + err
    poll.until(lambda: poll.status("j2")["polls"], lambda n: n >= 10)
    for i in range(3):
        assert poll.status(f"j{i}")["failures"] == 0
    lines = log.read_text().split("\n")
    assert lines.count("accept") == 1
    assert lines.count("overlap") == 0


def test_stop_and_daemon_stop_do_not_wait_on_a_silent_peer(poll):
    quiet, ctl, _ = poll.script()
    ctl.write_text('{"silent": true}')
    libmodbus = poll.libmodbus()
    r = poll.zm("database", "load", f"--file={METER}", "--name=meter", "--type=modbus-edgex")
    assert r.returncode == 0, r.stdout + r.stderr
    poll.start_daemon()
    pid = poll.daemon_pid()
    base = len(os.listdir(f"/proc/{pid}/task"))
    rc, out = poll.mb("poll", "start", "--job=stuck", "--interval=10", "--database=meter", "--resource=Voltage",
                      "--timeout=600000", *tcp(quiet))
    assert rc == 0, out
    poll.until(lambda: poll.status("stuck")["active"], lambda a: a)
    time.sleep(0.3)
    assert poll.timed_status()[1] < 1.0
    t0 = time.monotonic()
    rc, out = poll.mb("poll", "stop", "--job=stuck")
    assert (rc, out) == (0, '{"status":"ok","operation":"poll.stop","job":"stuck"}\n')
    assert time.monotonic() - t0 < 5  # it would otherwise wait 600 s
    # 32 jobs: 31 reading the libmodbus server (a registered profile), one
    # waiting on the silent peer.
    for i in range(31):
        rc, out = poll.mb("poll", "start", f"--job=m{i}", "--interval=20", "--database=meter", "--resource=Voltage",
                          *tcp(libmodbus))
        assert rc == 0, out
    rc, out = poll.mb("poll", "start", "--job=stuck", "--interval=10", "--database=meter", "--resource=Voltage",
                      "--timeout=600000", *tcp(quiet))
    assert rc == 0, out
    poll.until(lambda: poll.status("m30")["samples"], lambda n: n >= 3)
    assert poll.status("m0")["quality"] == "good"
    assert len(os.listdir(f"/proc/{pid}/task")) >= base + 32
    assert poll.timed_status()[1] < 1.0
    t0 = time.monotonic()
    r = poll.zm("daemon", "stop", timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    # The process is gone with every worker thread.
    end = time.monotonic() + 10
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < end:
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{pid}/task")
    assert time.monotonic() - t0 < 10


def test_value_and_poll_refusals(poll):
    poll.start_daemon()
    for words, want in [
        (["value", "latest", "--job=none"], "ERROR: Modbus poll value is not available\n"),
        (["value", "history"], "ERROR: modbus value requires a stable --job\n"),
        (["value", "history", "--job=a", "--count=300"], "ERROR: --count must be 1..256\n"),
        (["value", "history", "--job=a", "--after=x"], "ERROR: --after must be a non-negative sequence\n"),
    ]:
        assert poll.mb(*words) == (1, want), words
