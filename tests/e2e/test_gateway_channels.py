"""What the gateway's client leaves on the daemon's channels: the daemon's own
settings come back when the client closes a channel or its lease runs out, a
lost device heals while the gateway runs, tasks of a killed daemon are found
by the next one, and malformed configuration writes never reach the device.
Namespace A runs the simulator and the daemon; namespace B our library."""
from __future__ import annotations

import json
import os
import signal
import time

from test_gateway import A_IP, ALL, B_IP, world  # noqa: F401  (world is a fixture)


def sim_status(bench, dev="a", port=0):
    return json.loads(bench.ctl("status", dev, port))


def daemon_channel(bench, index=0):
    return json.loads(bench.ok("--format=json", "daemon", "status"))["channels"][index]


def can_config(bench, channel="10356/0"):
    return json.loads(bench.ok("can", "config", "get", f"--channel={channel}", "--format=json"))


def wait_for(what, timeout=15.0, step=0.1):
    end = time.monotonic() + timeout
    while True:
        value = what()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def task_frames(bench, dev="a", port=0, seconds=0.6):
    """Frames the port sent in `seconds` (its task sends 10 a second)."""
    before = sim_status(bench, dev, port)["tx_frames"]
    time.sleep(seconds)
    return sim_status(bench, dev, port)["tx_frames"] - before


def daemons_own_settings(bench):
    st = sim_status(bench)
    return (st["mode"], st["termination"], st["nbitrate"], st["dbitrate"]) == (0, 120, 500, 2000)


def start_with_task(bench):
    # mix4's port 0 shares bus A at the same rate: it acknowledges the task.
    bench.ok("daemon", "start", f"--channel={ALL}")
    bench.ok("txtask", "add", "--channel=10356/0", "--id=0x321", "--data=01 02 03 04", "--cycle=100")
    assert task_frames(bench) > 0


def test_target_or_bind_address_of_this_host_is_refused(world):
    bench, _ = world
    bench.ok("daemon", "start", "--channel=10356/0")
    for words, reply in [
        (("--target=127.0.0.1",), "ERROR: 127.0.0.1 is an address of this host; the gateway serves another host\n"),
        ((f"--target={A_IP}",), f"ERROR: {A_IP} is an address of this host; the gateway serves another host\n"),
        ((f"--target={B_IP}", "--bind=10.1.1.1"),
         "ERROR: 10.1.1.1 is not an address of this host; --bind takes one of its own\n"),
    ]:
        r = bench.run("gateway", "start", *words)
        assert (r.returncode, r.stdout) == (1, reply), (words, r.stderr)
    assert bench.ok("gateway", "status") == "OK: gateway stopped\n"
    # Nothing listens on the gateway's ports.
    ss = bench.sandbox.run(["ss", "-uln"]).stdout
    assert ":3502" not in ss and ":2502" not in ss, ss
    bench.ok("gateway", "start", f"--target={B_IP}")
    r = bench.run("daemon", "restart")
    assert (r.returncode, r.stdout) == (1, "ERROR: stop the gateway before restarting the daemon\n")


def test_remote_close_gives_the_daemon_its_settings_back(world):
    bench, remote = world
    start_with_task(bench)
    bench.ok("gateway", "start", f"--target={B_IP}")
    client = remote.popen(f"""
        st, entries = zm.enumerate_remote("{A_IP}")
        st0, h0 = zm.open_entry(entries[0])
        w = zm.write(h0, zm.can_record(0x123, [1, 2]))[0]
        out(open=st0, write=w, off_bus=lib.ZM_Control(h0, 0xC0, 4, 0, None, 0))
        time.sleep(2)
        out(close=lib.ZM_Close(h0))
    """)
    assert json.loads(client.stdout.readline()) == {"open": 0, "write": 0, "off_bus": 0}
    # The client took the port off the bus: not shown as active meanwhile.
    assert sim_status(bench)["mode"] == 4
    assert daemon_channel(bench)["control_phase"] == "configuring"
    assert json.loads(client.stdout.readline()) == {"close": 0}
    client.wait(timeout=30)
    assert wait_for(lambda: daemons_own_settings(bench)), sim_status(bench)
    assert "back from the remote client (it closed the channel)" in bench.daemon_log()
    ch = daemon_channel(bench)
    assert (ch["state"], ch["control_phase"]) == ("active", "active"), ch
    assert can_config(bench)["nbitrate_kbps"] == 500
    assert task_frames(bench) > 0, "the daemon's task sends again"
    r = bench.run("message", "send", "--channel=10356/0", "--id=0x111", "--data=01")
    assert r.returncode == 0, r.stdout + r.stderr


def test_lease_expiry_gives_the_daemon_its_settings_back(world):
    bench, remote = world
    start_with_task(bench)
    bench.ok("gateway", "start", f"--target={B_IP}")
    client = remote.popen(f"""
        st, s, info = zm.claim("{A_IP}", lease=3000)
        st, entries = zm.enumerate_remote("{A_IP}")
        st0, h0 = zm.open_entry(entries[0])
        out(claim=st, open=st0)
        time.sleep(60)
    """)
    doc = json.loads(client.stdout.readline())
    assert doc == {"claim": 0, "open": 0}
    # The session took the channel: the daemon's task is off, the port is the client's.
    assert daemon_channel(bench)["control_owner"] == "remote"
    assert sim_status(bench)["termination"] == 0xFFFF
    client.send_signal(signal.SIGKILL)
    client.wait()
    assert wait_for(lambda: daemon_channel(bench)["control_owner"] == "none"), daemon_channel(bench)
    assert wait_for(lambda: daemons_own_settings(bench)), sim_status(bench)
    assert "back from the remote client (its session's lease ran out)" in bench.daemon_log()
    assert daemon_channel(bench)["control_phase"] == "active"
    assert task_frames(bench) > 0, "the daemon's task sends again"
    assert json.loads(bench.ok("txtask", "list", "--channel=10356/0", "--format=json"))["count"] == 1


def test_unplug_and_plug_while_the_gateway_runs(world):
    bench, remote = world
    start_with_task(bench)
    bench.ok("gateway", "start", f"--target={B_IP}")
    bench.ctl("unplug", "a")
    assert wait_for(lambda: daemon_channel(bench)["state"] == "lost"), daemon_channel(bench)
    # The client sees the loss as the library reports a device that is gone.
    res = remote.run(f"""
        s = zm.raw_socket("{B_IP}")
        out(r=zm.raw_request(s, "{A_IP}", 0, 0xC3, 120, 0))
    """)
    assert res[0]["r"] == {"failed": True, "code": 1, "len": 16}, res
    time.sleep(1)
    bench.ctl("plug", "a")
    assert wait_for(lambda: daemon_channel(bench)["state"] == "active", timeout=20), daemon_channel(bench)
    log = bench.daemon_log()
    assert "Daemon: slot 0 lost" in log and "Daemon: slot 0 back" in log, log[-2000:]
    assert wait_for(lambda: task_frames(bench) > 0), "the task is armed again"
    assert json.loads(bench.ok("txtask", "list", "--channel=10356/0", "--format=json"))["count"] == 1
    # The client uses the channel again.
    res = remote.run(f"""
        st, entries = zm.enumerate_remote("{A_IP}")
        st0, h0 = zm.open_entry(entries[0])
        st, ts = zm.write(h0, zm.can_record(0x456, [1]), timeout=1000)
        out(open=st0, write=st)
        lib.ZM_Close(h0)
    """)
    assert res[0] == {"open": 0, "write": 0}, res
    assert wait_for(lambda: daemons_own_settings(bench)), sim_status(bench)


def test_tasks_and_routes_of_a_killed_daemon_are_cleared_by_the_next(world):
    bench, _ = world
    start_with_task(bench)
    bench.ok("route", "add", "--src=10356/0", "--dst=10356/1", "--id=0x100")
    pidfile = os.path.join(bench.sandbox.dirs["TMPDIR"], "zmcli-0", "zmcli_daemon_4502.pid")
    with open(pidfile) as f:
        pid = int(f.read())
    os.kill(pid, signal.SIGKILL)
    time.sleep(0.5)
    assert task_frames(bench) > 0, "the killed daemon's task goes on"
    bench.ok("daemon", "start", f"--channel={ALL}")
    assert task_frames(bench, seconds=1.0) == 0, "nobody can see that task: it is stopped"
    assert json.loads(bench.ok("txtask", "list", "--channel=10356/0", "--format=json"))["count"] == 0
    log = bench.daemon_log()
    assert "Daemon: slot 0: 1 transmit task(s) left on the device by an earlier owner, cleared: " in log, log[-3000:]
    assert "Daemon: slot 0: 1 route(s) left on the device by an earlier owner, cleared: " in log, log[-3000:]
    # The new daemon's own tasks run as usual.
    bench.ok("txtask", "add", "--channel=10356/0", "--id=0x322", "--cycle=100")
    assert task_frames(bench) > 0


# Each configuration code with too few and too many bytes (codes that take
# none: with some), a bit rate of zero and a 1,024-byte mode write.
MALFORMED = [
    (0xC0, 0, 4), (0xC0, 0, 1024), (0xC2, 0, 4), (0xC2, 0, 16), (0xC3, 120, 2), (0xC5, 0, 4), (0xC5, 0, 12),
    (0xC6, 0, 3), (0xC6, 0, 17), (0xC8, 0, 16), (0xC8, 0, 33), (0xC9, 0, 64), (0xC9, 0, 129), (0xCA, 0, 8),
    (0xCA, 0, 17), (0xCB, 0, 48), (0xCB, 0, 97), (0xCC, 0, 44), (0xCC, 0, 89), (0xCD, 1, 2), (0xFD, 1, 4),
    (0xFE, 0x1111, 4), (0xF8, 1, 2), (0xF8, 1, 8), (0xF9, 1, 2), (0xF9, 1, 8), (0xFA, 1, 4), (0xF5, 0, 4),
    ("zero bit rate", 0xC2, 0, 12),
]


def test_malformed_configuration_writes_are_refused(world):
    bench, remote = world
    bench.ok("daemon", "start", f"--channel={ALL}")
    bench.ok("gateway", "start", f"--target={B_IP}")
    before = len(bench.ctrl_requests("a"))
    cases = []
    for case in MALFORMED:
        zero = case[0] == "zero bit rate"
        cmd, value, size = case[1:] if zero else case
        index = {0xC5: 255, 0xCB: 0, 0xCC: 0, 0xFD: 255}.get(cmd, 0)
        cases.append((cmd, value, index, size, cmd >= 0xF1, not zero))
    res = remote.run(f"""
        s = zm.raw_socket("{B_IP}")
        for cmd, value, index, size, read, fill in {cases!r}:
            data = bytes([0xA5] * size) if fill else bytes(size)
            out(cmd=cmd, size=size, r=zm.raw_request(s, "{A_IP}", 0, cmd, value, index, data, read=read))
    """)
    assert len(res) == len(MALFORMED)
    for r in res:
        refused = {"failed": True, "code": None, "len": r["size"]} if r["cmd"] >= 0xF1 else \
            {"failed": True, "code": 5, "len": 16}
        assert r["r"] == refused, r
    # None reached the analyzer (the daemon's own status reads go on); the
    # device and the daemon's record agree.
    codes = {case[-3] for case in MALFORMED}
    assert [e for e in bench.ctrl_requests("a")[before:] if e["request"] in codes] == []
    st, cfg = sim_status(bench), can_config(bench)
    assert (st["mode"], st["nbitrate"], st["dbitrate"], st["termination"], st["busoff"]) == (0, 500, 2000, 120, False)
    assert (cfg["mode"], cfg["nbitrate_kbps"], cfg["dbitrate_kbps"], cfg["termination"]) == ("normal", 500, 2000, "120")
    # A well-formed bit rate still passes, and the record follows it.
    res = remote.run(f"""
        import struct
        s = zm.raw_socket("{B_IP}")
        out(r=zm.raw_request(s, "{A_IP}", 0, 0xC2, 0, 0, struct.pack("<HHHHHH", 250, 1000, 75, 75, 0, 0)))
    """)
    assert res[0]["r"] == {"failed": False, "code": None, "len": 0}, res
    st, cfg = sim_status(bench), can_config(bench)
    assert (st["nbitrate"], st["dbitrate"]) == (250, 1000) == (cfg["nbitrate_kbps"], cfg["dbitrate_kbps"])
