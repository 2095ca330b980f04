"""Daemon commands answer as their standalone forms: every daemon command
honours --format=json on success and failure, route and --signal read and
refuse alike in both modes, the isotp arguments are checked before a channel
opens, long commands stream (a capture keeps its frames when the device goes
away, Ctrl+C ends a series with its count, ecu-sim runs in the daemon), and
a channel the daemon does not hold is named with what to do."""
from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time

import pytest

from conftest import build_path
from simbench import SimBench

# a and b share bus A; b's LIN ports are L and M, c is on them too.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 2}, {bus: L, cap: 1}, {bus: M, cap: 1}]}
      - {name: c, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0,
         ports: [{bus: L, cap: 1}, {bus: M, cap: 1}]}
    """)
DBC = str(build_path("..").resolve() / "examples" / "body.dbc")


def not_open(sel):
    return (f"ERROR: channel {sel} is not open in the daemon; open it there with 'zmcli channel open "
            f"--channel={sel}' (or stop the daemon to run standalone)")


class Bench(SimBench):
    def ok(self, *words):
        r = self.run(*words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def said(self, r):
        """What a command said, wherever its mode puts it (a daemon's refusal
        on stdout, a standalone one on stderr), without decimal notes."""
        lines = [x for x in (r.stdout + r.stderr).splitlines() if not x.startswith("NOTE:")]
        return "\n".join(lines)

    def daemon_pid(self):
        with open(os.path.join(self.sandbox.dirs["TMPDIR"], "zmcli-0", "zmcli_daemon_4502.pid")) as f:
            return int(f.read().split()[0])


@pytest.fixture
def bench(sandbox, zmcli):
    b = Bench(sandbox, zmcli, CONFIG)
    yield b
    b.run("daemon", "stop")


def start_daemon(bench, *channels):
    assert bench.run("daemon", "start").returncode == 0
    for ch in channels:
        bench.ok("channel", "open", f"--channel={ch}")


def json_docs(text):
    docs = [json.loads(x) for x in text.splitlines() if x.strip()]
    assert docs and all(isinstance(d, dict) for d in docs), text
    return docs


# ---- --format=json ---------------------------------------------------------------

def daemon_operations(bench):
    doc = json.loads(bench.ok("help", "--format=json"))
    ops = []

    def walk(x):
        if isinstance(x, dict):
            if x.get("execution") == "daemon" and "operation_id" in x:
                ops.append(x["operation_id"])
            for v in x.values():
                walk(v)
        elif isinstance(x, list):
            for v in x:
                walk(v)
    walk(doc)
    return ops


def test_every_daemon_command_answers_one_json_outcome(bench):
    """Every command the help marks as served by the daemon, on a channel the
    daemon does not hold (or with options it refuses): stdout is JSON only,
    and the exit code agrees with its status."""
    start_daemon(bench, "10356/0", "10357/0")
    ops = daemon_operations(bench)
    assert len(ops) > 100
    # The lifecycle last: stop ends the daemon the others talk to.
    ops = [o for o in ops if not o.startswith("daemon.")] + ["daemon.status", "daemon.restart", "daemon.stop"]
    extra = {"message.recv": ["--duration=1"]}
    wrong = []
    for op in ops:
        words = op.split(".")
        r = bench.run("--format=json", *words, "--channel=10357/1", *extra.get(op, []), timeout=90)
        try:
            docs = json_docs(r.stdout)
            agree = (docs[-1].get("status") == "ok") == (r.returncode == 0)
        except (ValueError, AssertionError):
            docs, agree = None, False
        if not agree:
            wrong.append((op, r.returncode, r.stdout[:200]))
    assert wrong == []


# (words, the JSON the daemon answers with); each succeeds in this order.
SUCCESSES = [
    (["txtask", "add", "--channel=10356/0", "--id=0x100", "--cycle=100"], {"status": "ok", "message": "txtask added"}),
    (["txtask", "remove", "--channel=10356/0", "--taskid=0"], {"status": "ok", "message": "txtask removed"}),
    (["route", "add", "--src=10356/0", "--dst=10356/1", "--message=0x100"],
     {"status": "ok", "routeid": 0, "src_port": 0, "target": 1, "id": "0x100"}),
    (["route", "remove", "--src=10356/0", "--dst=10356/1", "--message=0x100"],
     {"status": "ok", "message": "route removed"}),
    (["channel", "recover", "--channel=10356/0"], {"status": "ok", "message": "channel 0 recovery triggered"}),
    (["channel", "auto-recover", "off"], {"status": "ok", "message": "auto-recover disabled"}),
    (["channel", "auto-recover", "status"], {"status": "ok", "message": "auto-recover disabled"}),
    (["channel", "auto-recover", "on"], {"status": "ok", "message": "auto-recover enabled"}),
    (["channel", "reset-defaults", "--channel=10356/1"], None),
    (["isotp", "send", "--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8", "--data=01"],
     {"status": "ok", "channel": "10356/0", "reqid": "0x7E0", "respid": "0x7E8", "bytes": 1, "transport": "software",
      "tx_frames": 1, "rx_frames": 0, "flow_control_visible": True}),
    (["message", "send", "--channel=10356/0", "--id=0x321"],
     {"status": "ok", "sent": 1, "errors": 0, "channel": 0, "id": "0x321"}),
]


def test_success_replies_honour_json_and_text_stays_text(bench):
    start_daemon(bench, "10356/0", "10356/1", "10357/0")
    for words, want in SUCCESSES:
        r = bench.run("--format=json", *words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        (doc,) = json_docs(r.stdout)
        assert doc["status"] == "ok", words
        if want is not None:
            assert doc == want, words
    r = bench.run("--format=json", "channel", "reset-defaults", "--channel=10356/1")
    assert json.loads(r.stdout)["message"] == "1 channel(s) reset to defaults"
    # Text stays text.
    assert bench.ok("txtask", "add", "--channel=10356/0", "--id=0x100", "--cycle=100") == "OK: txtask added\n"
    assert bench.ok("channel", "auto-recover", "status") == "OK: auto-recover enabled\n"


# ---- the same checks and words in both modes -------------------------------------------

CROSS = ("ERROR: Hardware route cannot cross devices: src 10356 -> dst 10357. Routes are confined to one "
         "device's own ports.")
ROUTES = [
    (["add", "--src=10356/0", "--dst=10356/1", "--id=0x100", "--message=0x200"], 1,
     "ERROR: --message=0x200 and --id=0x100 disagree; give one of them"),
    (["add", "--src=10356/0"], 1, "ERROR: --dst is required (destination channel)"),
    (["add", "--dst=10356/1"], 1, "ERROR: --src is required (source channel)"),
    (["add", "--src=10356/0", "--dst=10356/1", "--type=multicast"], 1,
     "ERROR: Unknown route type: multicast (unicast/broadcast)"),
    (["add", "--src=10356/0", "--dst=10356/1", "--flags=ext"], 1,
     "ERROR: Unknown flag 'ext' in --flags=ext (ide, rtr, brs, fdf, esi)"),
    (["add", "--src=10356/0", "--dst=10356/1", "--message=0x1G0"], 1, "ERROR: Invalid message ID: 0x1G0"),
    (["add", "--src=10356/0", "--dst=10356/1", "--message=0x20000000"], 1,
     "ERROR: Invalid message ID: 0x20000000 (above 0x1FFFFFFF, the largest identifier)"),
    (["add", "--src=10356/0", "--dst=10357/1"], 1, CROSS),
    (["add", "--src=10356/0", "--dst=10356/1", "--message=0x100"], 0,
     "Route 0 added: port0 -> port1, message ID 0x100"),
    (["add", "--src=10356/0", "--dst=10356/1", "--message=0x101"], 0,
     "Route 1 added: port0 -> port1, message ID 0x101"),
    (["remove", "--src=10356/0", "--message=0x999"], 1, "ERROR: No matching route found"),
    # No filter: every route of the source goes.
    (["remove", "--src=10356/0"], 0, "OK: route removed\nRemoved 2 route(s) from channel 10356/0"),
    (["remove", "--src=10356/0"], 1, "ERROR: No matching route found"),
    (["add", "--src=10356/0", "--dst=10356/1", "--format=json"], 0,
     '{"status":"ok","routeid":0,"src_port":0,"target":1,"id":"0x0"}'),
    (["remove", "--src=10356/0", "--dst=10356/1", "--format=jsonl"], 0,
     '{"status":"ok","message":"route removed"}\nRemoved 1 route(s) from channel 10356/0'),
]


@pytest.mark.parametrize("mode", ["daemon", "standalone"])
def test_route_reads_refuses_and_answers_alike(bench, mode):
    if mode == "daemon":
        start_daemon(bench, "10356/0", "10356/1", "10357/1")
    for words, rc, said in ROUTES:
        r = bench.run("route", *words)
        assert (r.returncode, bench.said(r)) == (rc, said), (mode, words)


@pytest.mark.parametrize("mode", ["daemon", "standalone"])
def test_signal_takes_name_colon_value_as_name_equals_value(bench, mode):
    if mode == "daemon":
        start_daemon(bench, "10356/0", "10357/0")
        cap = bench.popen("--format=jsonl", "message", "recv", "--channel=10357/0", "--count=2", "--duration=20")
        time.sleep(0.5)
    else:
        cap = bench.recv("--format=jsonl", "--channel=10357/0", "--count=2", "--duration=20")
    for form in ("MotorTorqueL=-250", "MotorTorqueL:-250"):
        r = bench.run("message", "send", "--channel=10356/0", "--message=SeatMotorCmd", f"--signal={form}",
                      f"--dbc={DBC}")
        assert r.returncode == 0, (form, r.stdout, r.stderr)
    out, err = cap.communicate(timeout=40)
    frames = [json.loads(x) for x in out.splitlines()]
    assert len(frames) == 2 and frames[0]["data"] == frames[1]["data"] and frames[0]["id"] == frames[1]["id"], out
    r = bench.run("message", "send", "--channel=10356/0", "--message=SeatMotorCmd", "--signal=MotorTorqueL",
                  f"--dbc={DBC}")
    assert (r.returncode, bench.said(r)) == (
        1, "ERROR: Invalid --signal assignment: MotorTorqueL (expected name=value or name:value)")


def test_isotp_arguments_are_checked_before_the_channel_in_both_modes(bench, tmp_path):
    fifo = tmp_path / "r.fifo"
    os.mkfifo(fifo)
    rules = "--reqid=0x7E0", "--respid=0x7E8"
    cases = [
        (["send", "--data=123"], "ERROR: Failed to parse data hex bytes: 123 (invalid byte '123')"),
        (["send", "--data=01zz02"], "ERROR: Failed to parse data hex bytes: 01zz02 (invalid byte '01zz02')"),
        (["send", "--data=01", "--flags=bogus"],
         "ERROR: unknown --flags word 'bogus' (ide, rtr, brs, fdf, esi joined by +)"),
        (["send", "--data=" + "00" * 4096], "ERROR: --data has 4096 bytes; ISO-TP carries at most 4095"),
        (["ecu-sim", f"--responses={fifo}"], f"ERROR: Cannot open responses file: {fifo} (not a regular file)"),
        (["ecu-sim", "--responses=/dev/zero"], "ERROR: Cannot open responses file: /dev/zero (not a regular file)"),
        (["ecu-sim", f"--responses={tmp_path}"], f"ERROR: Cannot open responses file: {tmp_path} (a directory)"),
    ]
    for mode in ("standalone", "daemon"):
        if mode == "daemon":
            start_daemon(bench, "10356/0")
        bench.ctl("log-clear", "a")
        for words, said in cases:
            start = time.monotonic()
            r = bench.run("isotp", words[0], "--channel=10356/0", *rules, *words[1:], timeout=30)
            assert (r.returncode, bench.said(r)) == (1, said), (mode, words)
            assert time.monotonic() - start < 10, (mode, words)  # refused at once, never a read for ever
        # Nothing reached the bus.
        assert bench.ctl("log", "a", "out") == "", mode


# ---- message recv bounds, streaming, Ctrl+C -----------------------------------------------

@pytest.mark.parametrize("mode", ["daemon", "standalone"])
def test_a_duration_out_of_range_is_refused_at_once(bench, mode):
    if mode == "daemon":
        start_daemon(bench, "10357/0")
    for text in ("99999999999", "4294967297", "86401", "-1"):
        start = time.monotonic()
        r = bench.run("message", "recv", "--channel=10357/0", f"--duration={text}", "--count=1", timeout=30)
        assert (r.returncode, bench.said(r)) == (
            1, f"ERROR: Invalid --duration value: {text} (whole seconds, 0..86400)"), (mode, text)
        assert time.monotonic() - start < 10


def test_a_capture_keeps_its_frames_when_the_device_goes_away(bench):
    start_daemon(bench, "10356/0", "10357/0")
    bench.ctl("traffic", "add", "A", "500", "100", "classic")
    cap = bench.popen("--format=jsonl", "message", "recv", "--channel=10357/0", "--duration=6")
    time.sleep(1.5)
    bench.ctl("unplug", "b")
    time.sleep(1.0)
    bench.ctl("plug", "b")
    out, err = cap.communicate(timeout=40)
    docs = json_docs(out)
    frames, last = docs[:-1], docs[-1]
    # The frames of the first 1.5 s, then one error naming the lost device.
    assert len(frames) >= 50 and all("id" in f and f["channel"] == 1 for f in frames), out[:300]
    assert cap.returncode == 1 and last["status"] == "error", last
    assert "lost during capture" in last["message"] and "SN10357/port0" in last["message"]


def test_nothing_received_fails_as_standalone_and_a_capture_ends_with_its_client(bench):
    start_daemon(bench, "10357/0")
    for fmt, check in (("text", lambda out: out == "No messages received (duration=1s, count=0, channels=1)\n"),
                       ("json", lambda out: json.loads(out)["status"] == "error"),
                       ("jsonl", lambda out: json.loads(out)["event"] == "summary")):
        r = bench.run(f"--format={fmt}", "message", "recv", "--channel=10357/0", "--duration=1")
        assert r.returncode == 1 and check(r.stdout), (fmt, r.stdout)
    # A capture until a count has no bound of its own: the client waits past
    # any fixed IPC timeout while keepalives come, and Ctrl+C ends it.
    cap = bench.popen("message", "recv", "--channel=10357/0", "--count=5")
    time.sleep(3)
    assert cap.poll() is None
    cap.send_signal(signal.SIGINT)
    out, err = cap.communicate(timeout=20)
    assert (cap.returncode, out) == (1, "No messages received (duration=0s, count=5, channels=1)\n"), err


@pytest.mark.parametrize("fmt", ["text", "json"])
def test_ctrl_c_ends_a_forwarded_series_with_its_count(bench, fmt):
    start_daemon(bench, "10356/0", "10357/0")
    p = bench.popen(f"--format={fmt}", "message", "send", "--channel=10356/0", "--id=0x300", "--count=60",
                    "--cycle=100")
    time.sleep(1.2)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=20)
    assert p.returncode == 1
    if fmt == "text":
        assert out == ""
        head, _, tail = err.strip().partition("/")
        assert head.startswith("Sent ") and tail == "60 message(s), 0 error(s), interrupted", err
        sent = int(head[len("Sent "):])
    else:
        doc = json.loads(out)
        assert {k: doc[k] for k in ("status", "errors", "channel", "id", "interrupted")} == \
            {"status": "error", "errors": 0, "channel": 0, "id": "0x300", "interrupted": True}
        sent = doc["sent"]
    assert 3 <= sent < 60
    # The daemon stopped the series: no more frames follow.
    count = bench.ctl("log", "a", "out").count("\n")
    time.sleep(0.5)
    assert bench.ctl("log", "a", "out").count("\n") == count


# ---- isotp ecu-sim in the daemon -------------------------------------------------------

def test_ecu_sim_runs_in_the_daemon_until_its_client_ends_it(bench, tmp_path):
    rules = tmp_path / "rules.txt"
    rules.write_text("22F190 62F19001\n* 7F2231\n")
    start_daemon(bench, "10356/0", "10357/0")
    r = bench.run("isotp", "ecu-sim", "--channel=10357/1", "--reqid=0x7E0", "--respid=0x7E8", f"--responses={rules}")
    assert (r.returncode, r.stdout.strip()) == (1, not_open("10357/1"))
    sim = bench.popen("isotp", "ecu-sim", "--channel=10357/0", "--reqid=0x7E0", "--respid=0x7E8",
                      f"--responses={rules}")
    assert sim.stdout.readline() == "READY\n"
    for request, answer in (("22 F1 90", "62F19001"), ("10 03", "7F2231")):
        rx = bench.popen("isotp", "recv", "--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8", "--timeout=5000")
        time.sleep(0.5)
        bench.ok("isotp", "send", "--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8", f"--data={request}")
        out, err = rx.communicate(timeout=30)
        assert out == f"OK: isotp received {len(answer) // 2} bytes: {answer}\n", err
    # The daemon serves others meanwhile, and Ctrl+C ends the simulation.
    bench.ok("daemon", "status")
    sim.send_signal(signal.SIGINT)
    out, err = sim.communicate(timeout=20)
    assert sim.returncode == 0 and out == ""
    assert err.splitlines() == [
        "ECU-SIM: listening on ch10357/0 reqid=0x7E0 respid=0x7E8 (2 rules, max=infinite)",
        "ECU-SIM: 22F190 -> 62F19001", "ECU-SIM: 1003 -> 7F2231", "ECU-SIM: stopped after 2 exchanges"]


# ---- channels the daemon does not hold, a daemon that is gone ----------------------------

def test_channels_the_daemon_does_not_hold(bench, tmp_path):
    start_daemon(bench, "10357/0")
    pid = bench.daemon_pid()
    for words in (["channel", "status", "--channel=10357/2"], ["message", "send", "--channel=10357/2"],
                  ["route", "add", "--src=10357/0", "--dst=10357/1"]):
        r = bench.run(*words)
        sel = "10357/1" if words[0] == "route" else "10357/2"
        assert (r.returncode, r.stdout.strip()) == (1, not_open(sel)), words
    r = bench.run("channel", "auto-recover", "bogus")
    assert (r.returncode, r.stdout) == (1, "ERROR: unknown channel auto-recover action 'bogus' (on, off, or status)\n")
    # The daemon's UDS session names the channel it does not hold alike.
    r = bench.run("uds", "request", "22", "F1", "90", "--channel=10357/1", "--request-id=0x7E0",
                  "--response-id=0x7E8")
    assert (r.returncode, r.stdout.strip()) == (1, not_open("10357/1"))
    # A standalone command on the daemon's device: the daemon is named.
    image = tmp_path / "app.bin"
    image.write_bytes(bytes(16))
    r = bench.run("uds", "download", f"--file={image}", "--addr=0x1000", "--channel=10357/1", "--request-id=0x7E0",
                  "--response-id=0x7E8")
    assert r.returncode == 1
    assert f"The device of channel 10357/1 is held by your zmcli daemon (pid {pid})" in r.stderr, r.stderr
    assert "stop the daemon (zmcli daemon stop)" in r.stderr
    # A capture opens what it needs for itself and closes it afterwards.
    r = bench.run("message", "recv", "--channel=10356/1", "--count=1", "--duration=1")
    assert r.returncode == 1
    held = [c["channel"] for c in json.loads(bench.ok("--format=json", "daemon", "status"))["channels"]]
    assert held == ["10357/0"]


def test_a_killed_daemon_or_a_reused_pid_does_not_block(bench):
    start_daemon(bench)
    pidfile = os.path.join(bench.sandbox.dirs["TMPDIR"], "zmcli-0", "zmcli_daemon_4502.pid")
    os.kill(bench.daemon_pid(), signal.SIGKILL)
    time.sleep(0.3)
    r = bench.run("txtask", "list", "--channel=10356/0")
    # The standalone form answers.
    assert r.returncode == 0 and "Standalone fallback refused" not in r.stdout + r.stderr, r.stderr
    # The pid now belongs to another program.
    other = bench.sandbox.popen(["sleep", "60"])
    time.sleep(0.2)
    sleeping = [int(p) for p in os.listdir("/proc") if p.isdigit() and
                open(f"/proc/{p}/cmdline", "rb").read() == b"sleep\x0060\x00"]
    with open(pidfile, "w") as f:
        f.write(f"{sleeping[0]}\n")
    r = bench.run("txtask", "list", "--channel=10356/0")
    assert r.returncode == 0 and "Standalone fallback refused" not in r.stdout + r.stderr, r.stderr
    other.kill()


# ---- a second local user while the first user's daemon holds the devices -------------------

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.mark.skipif(os.geteuid() != 0 or not all(shutil.which(t) for t in ("unshare", "nsenter", "setpriv")),
                    reason="running a client as a second real uid needs root, unshare, nsenter and setpriv")
def test_a_second_user_gets_clear_words_and_leaves_nothing_on_the_bus(zmcli):
    # Real root in a network namespace of its own (no user namespace), as the
    # peer test does; the simulator's socket is reachable by both users.
    shared = tempfile.mkdtemp(prefix="zm-forms-")
    os.chmod(shared, 0o755)
    homes = {}
    for user, uid in (("root", 0), ("nobody", 65534)):
        env = dict(os.environ)
        for var in ("ZMCLI_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "ZMAPI_TRACE"):
            env.pop(var, None)
        for name, var in (("tmp", "TMPDIR"), ("home", "HOME"), ("state", "ZMCLI_STATE_DIR"),
                          ("config", "ZMCLI_CONFIG_HOME")):
            d = os.path.join(shared, user, name)
            os.makedirs(d, mode=0o700)
            os.chown(d, uid, uid)
            env[var] = d
        env["LD_LIBRARY_PATH"] = str(build_path("sim", "fakeusb"))
        env["ZMSIM_SOCKET"] = os.path.join(shared, "zmsim.sock")
        homes[user] = env
    config = os.path.join(shared, "sim.yaml")
    with open(config, "w") as f:
        f.write(CONFIG.replace("socketcand: {port: 29536}", "socketcand: {port: 0}"))
    holder = subprocess.Popen(["unshare", "-n", "--", "sh", "-c", "ip link set lo up && echo ready && exec sleep infinity"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def inside(argv, user="root", timeout=60):
        prefix = NOBODY if user == "nobody" else []
        return subprocess.run(["nsenter", "-t", str(holder.pid), "-n", "--", *prefix, *map(str, argv)],
                              env=homes[user], capture_output=True, text=True, timeout=timeout, cwd=shared)

    sim = None
    try:
        assert holder.stdout.readline().strip() == b"ready"
        sim = subprocess.Popen(["nsenter", "-t", str(holder.pid), "-n", "--", "sh", "-c",
                                f"umask 000 && exec {build_path('sim', 'zmsim')} --config={config} "
                                f"--socket={homes['root']['ZMSIM_SOCKET']}"],
                               env=homes["root"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert sim.stdout.readline().startswith("zmsim ready")
        r = inside([zmcli, "daemon", "start", "--channel=10356/0,10357/0"])
        assert r.returncode == 0, r.stderr
        # The second user has no daemon: its commands run standalone and find
        # the devices held.
        r = inside([zmcli, "uds", "request", "22", "F1", "90", "--channel=10357/1", "--request-id=0x7E0",
                    "--response-id=0x7E8"], user="nobody")
        assert r.returncode == 1
        # Held by another user's process, the device is not even listed.
        hint = ("A device held by another process (another user's zmcli daemon, or another program using the "
                "analyzer) is not listed")
        assert "No matching channel found for '10357/1'" in r.stderr and hint in r.stderr, r.stderr
        r = inside([zmcli, "message", "recv", "--channel=10356/1", "--count=1", "--duration=1"], user="nobody")
        assert r.returncode == 1
        assert hint in r.stderr and "ERROR: No channels could be opened" in r.stderr, r.stderr
        # The first user's capture on a channel its daemon did not hold closes it afterwards.
        r = inside([zmcli, "message", "recv", "--channel=10356/1", "--count=1", "--duration=1"])
        assert r.returncode == 1
        held = [c["channel"] for c in json.loads(inside([zmcli, "--format=json", "daemon", "status"]).stdout)["channels"]]
        assert held == ["10356/0", "10357/0"]
        # Nothing of that reached bus B.
        status = subprocess.run([str(build_path("sim", "zmsim")), "ctl", f"--socket={homes['root']['ZMSIM_SOCKET']}",
                                 "log", "a", "out"], capture_output=True, text=True, timeout=30)
        assert status.returncode == 0 and status.stdout == "", status
    finally:
        inside([zmcli, "daemon", "stop"])
        if sim is not None:
            sim.kill()
            sim.wait()
        holder.kill()
        holder.wait()
        shutil.rmtree(shared, ignore_errors=True)
