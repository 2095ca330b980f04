"""The gateway: the daemon's physical channels served to one remote client
over UDP. Namespace A (the sandbox) runs the simulator and the daemon;
namespace B, joined to A by a veth pair, runs our library as the client
(tests/e2e/gateway_client.py) and a third address for forged peers."""
from __future__ import annotations

import json
import os
import textwrap
import time

import pytest

from conftest import build_path
from sandbox import PeerNamespace
from simbench import SimBench

A_IP, B_IP, B_OTHER = "198.18.0.1", "198.18.0.2", "198.18.0.3"
CLIENT = os.path.join(os.path.dirname(__file__), "gateway_client.py")

# Two analyzers: a with two CAN FD ports (buses A, B), mix4 with CAN FD on
# bus A and C and LIN on bus L.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - name: mix4
        pid: 0x0042
        serial: "10357"
        uid: 5A4D00000002
        firmware: 3.1.0.0
        ports: [{bus: A, cap: 0x0006}, {bus: C, cap: 0x0006}, {bus: D, cap: 0x0002}, {bus: L, cap: 0x0001}]
    """)
CHANNELS = "10356/0,10356/1,10357/1"
# Logical numbering: a's ports 0, 1, then mix4's ports 0, 1, 3 (LIN).
ALL = "10356/0,10356/1,10357/0,10357/1,10357/3"

PEER = textwrap.dedent("""\
    import can, json, sys, time
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
    print("joined", flush=True)
    want = int(sys.argv[1])
    got = []
    while len(got) < want:
        m = bus.recv(20)
        if m is None:
            break
        got.append({"id": m.arbitration_id, "data": bytes(m.data).hex()})
    print(json.dumps(got), flush=True)
    time.sleep(0.3)
    bus.send(can.Message(arbitration_id=0x321, data=bytes([9, 8, 7]), is_extended_id=False))
    time.sleep(0.5)
    bus.shutdown()
    """)


class Bench(SimBench):
    def ok(self, *words):
        r = self.run(*words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def status(self):
        return json.loads(self.ok("--format=json", "gateway", "status"))


class Remote:
    """Scenarios run by our library inside namespace B."""

    def __init__(self, peer: PeerNamespace, env):
        self.peer, self.env = peer, env

    def run(self, scenario: str, timeout=60) -> list[dict]:
        r = self.peer.run(["/usr/bin/python3", CLIENT], env=self.env, input=textwrap.dedent(scenario),
                          timeout=timeout)
        assert r.returncode == 0, r.stdout + r.stderr
        return [json.loads(x) for x in r.stdout.splitlines() if x.startswith("{")]

    def popen(self, scenario: str):
        p = self.peer.popen(["/usr/bin/python3", CLIENT], env=self.env, stdin=__import__("subprocess").PIPE)
        p.stdin.write(textwrap.dedent(scenario))
        p.stdin.close()
        p.stdin = None
        return p


@pytest.fixture
def world(sandbox, zmcli):
    peer = PeerNamespace(sandbox, A_IP, (B_IP, B_OTHER))
    bench = Bench(sandbox, zmcli, CONFIG)
    # B has no analyzer: the fake libusb there finds no simulator.
    env = sandbox.env(LD_LIBRARY_PATH=str(build_path("sim", "fakeusb")),
                      ZMSIM_SOCKET=os.path.join(sandbox.dirs["TMPDIR"], "none.sock"),
                      ZM_BUILD_DIR=str(build_path()))
    try:
        yield bench, Remote(peer, env)
    finally:
        bench.run("daemon", "stop")
        peer.close()


def start_daemon(bench, channels=CHANNELS):
    bench.ok("daemon", "start", f"--channel={channels}")


def test_enumeration_from_b(world):
    bench, remote = world
    start_daemon(bench)
    out = bench.ok("gateway", "start", f"--target={B_IP}", "--name=bench1")
    assert out == f"OK: gateway running as bench1, 3 channel(s), target={B_IP}, advertise={A_IP}, UDP=3502/2502\n"
    res = remote.run(f"""
        st, entries = zm.enumerate_remote("{A_IP}")
        out(st=st, entries=[dict(name=e.name.decode(), port=e.port, cap=e.cap, ipv4=e.ipv4) for e in entries])
    """)
    assert res[0]["st"] == 0
    names = [e["name"] for e in res[0]["entries"]]
    assert names == [f"bench1 CH1 (CANFD) [{A_IP}]", f"bench1 CH2 (CANFD) [{A_IP}]",
                     f"bench1 CH3 (CANFD) [{A_IP}]"]
    assert [e["port"] for e in res[0]["entries"]] == [0, 1, 2]
    assert all(e["cap"] & 0x8000 for e in res[0]["entries"])


def test_start_checks_status_and_stop(world, zmcli):
    bench, _ = world
    # Checks made before any daemon is asked.
    for words, message in [
        ((), "gateway start requires a valid --target=<IPv4>"),
        (("--target=10.0.0",), "gateway start requires a valid --target=<IPv4>"),
        ((f"--target={B_IP}", "--advertise=1.2.3"), "invalid --advertise=<IPv4>"),
        ((f"--target={B_IP}", "--name=a\"b"), "invalid gateway --name"),
        ((f"--target={B_IP}",), "gateway start requires --channel when starting a new daemon"),
    ]:
        r = bench.run("gateway", "start", *words)
        assert r.returncode == 1 and message in r.stderr + r.stdout, (words, r.stdout, r.stderr)

    bench.ok("daemon", "start")
    r = bench.run("gateway", "start", f"--target={B_IP}")
    assert (r.returncode, r.stdout) == (1, "ERROR: no open daemon channels\n")
    start_daemon_channels = "10356/0"
    bench.ok("channel", "open", f"--channel={start_daemon_channels}")
    for words, reply in [
        (("--target=224.0.0.1",), "ERROR: gateway target must be a unicast IPv4 address\n"),
        ((f"--target={B_IP}", "--channel=10356/0,10356/1"),
         "ERROR: gateway exports every daemon channel: requested 2 but daemon has 1 open\n"),
        ((f"--target={B_IP}", "--channel=10356/1"),
         "ERROR: --channel contains a channel that is not open in the daemon\n"),
        ((f"--target={B_IP}", "--advertise=224.1.1.1"), "ERROR: gateway advertise must be a unicast IPv4 address\n"),
        # No route to it from namespace A.
        (("--target=203.0.113.5",), "ERROR: unable to detect a local IPv4 address for the target; use --advertise\n"),
        (("--target=203.0.113.5", f"--advertise={A_IP}"),
         "ERROR: unable to detect a local IPv4 address for the target; use --bind\n"),
    ]:
        r = bench.run("gateway", "start", *words)
        assert (r.returncode, r.stdout) == (1, reply), words

    r = bench.run("gateway", "status")
    assert (r.returncode, r.stdout) == (0, "OK: gateway stopped\n")
    r = bench.run("gateway", "stop")
    assert (r.returncode, r.stdout) == (1, "ERROR: gateway is not running\n")

    doc = json.loads(bench.ok("--format=json", "gateway", "start", f"--target={B_IP}", "--channel=10356/0"))
    assert doc == {"status": "ok", "action": "gateway_start", "state": "running", "name": "ZMCLI Gateway",
                   "target": B_IP, "advertise": A_IP, "channels": 1, "control_port": 3502, "io_port": 2502}
    r = bench.run("gateway", "start", f"--target={B_IP}")
    assert (r.returncode, r.stdout) == (1, "ERROR: gateway already running\n")
    st = bench.status()
    assert (st["state"], st["channels"], st["session_claimed"], st["target"]) == ("running", 1, False, B_IP)
    text = bench.ok("gateway", "status")
    assert text.startswith(f"OK: gateway running, name=ZMCLI Gateway, channels=1, target={B_IP}, "
                           f"advertise={A_IP}, L2R=0, R2L=0, dropped=0, errors=0, session=available, "
                           "claimed_channels=0, generation=")
    # The ports listen on the address that reaches the target, not on all.
    ss = bench.sandbox.run(["ss", "-uln"]).stdout
    assert f"{A_IP}:3502" in ss and f"{A_IP}:2502" in ss and "0.0.0.0:3502" not in ss, ss
    r = bench.run("daemon", "restart")
    assert (r.returncode, r.stdout) == (1, "ERROR: stop the gateway before restarting the daemon\n")
    out = bench.ok("gateway", "stop")
    assert out == "OK: gateway stopped, L2R=0, R2L=0, dropped=0, errors=0\n"
    # Not owned: the daemon stays.
    assert bench.run("daemon", "status").returncode == 0


def test_owned_daemon_stops_with_the_gateway(world):
    bench, _ = world
    out = bench.ok("gateway", "start", f"--target={B_IP}", "--channel=10356/0,10357/3")
    assert out.startswith("OK: gateway running as ZMCLI Gateway, 2 channel(s)")
    assert bench.run("daemon", "status").returncode == 0
    doc = json.loads(bench.ok("--format=json", "gateway", "stop"))
    assert doc["daemon_stopping"] is True and doc["state"] == "stopped"
    for _ in range(100):
        if bench.run("daemon", "status").returncode != 0:
            break
        time.sleep(0.1)
    r = bench.run("daemon", "status")
    assert r.returncode == 1 and "daemon not running" in r.stderr


def test_bind_option(world):
    bench, _ = world
    bench.ok("daemon", "start")
    r = bench.run("gateway", "start", f"--target={B_IP}", "--bind=1.2.3")
    assert r.returncode == 1 and "invalid --bind=<IPv4>" in r.stderr
    bench.ok("channel", "open", "--channel=10356/0")
    bench.ok("gateway", "start", f"--target={B_IP}", "--bind=127.0.0.1", f"--advertise={A_IP}")
    ss = bench.sandbox.run(["ss", "-uln"]).stdout
    assert "127.0.0.1:3502" in ss and f"{A_IP}:3502" not in ss, ss
    bench.ok("gateway", "stop")


def test_configure_and_frames_both_ways(world):
    bench, remote = world
    bench.ok("daemon", "start", f"--channel={ALL}")
    bench.ok("gateway", "start", f"--target={B_IP}")
    gen0 = bench.status()["config_generation"]
    peer = bench.sandbox.popen(["/usr/bin/python3", "-c", PEER, "2"])
    assert peer.stdout.readline().strip() == "joined"
    res = remote.run(f"""
        st, entries = zm.enumerate_remote("{A_IP}")
        st0, h0 = zm.open_entry(entries[0])
        st2, h2 = zm.open_entry(entries[2])
        st3, h3 = zm.open_entry(entries[3])
        out(open=[st0, st2, st3])
        # Classic frames reach python-can on bus A; the FD frame reaches the
        # other analyzer's port on bus A, which B reads as logical 2.
        out(w=[zm.write(h0, zm.can_record(0x123, [1, 2, 3]))[0],
               zm.write(h0, zm.can_record(0x124, [4, 5]))[0]])
        st, ts = zm.write(h0, zm.can_record(0x456, list(range(32)), fd=True, brs=True), timeout=1000)
        out(confirmed=st, ts=ts)
        got2 = zm.read_all(h2, 3000, until=lambda g: any(r["id"] == 0x321 for r in g))
        out(on2=got2)
    """)
    assert res[0]["open"] == [0, 0, 0]
    assert res[1]["w"] == [0, 0]
    assert res[2]["confirmed"] == 0 and res[2]["ts"] != 0
    ids2 = [r["id"] for r in res[3]["on2"]]
    assert 0x456 in ids2 and 0x123 in ids2 and 0x321 in ids2, res[3]
    out, _ = peer.communicate(timeout=30)
    assert json.loads(out.splitlines()[0]) == [{"id": 0x123, "data": "010203"}, {"id": 0x124, "data": "0405"}]
    # The confirmed FD write reached the device with a gateway tag and the
    # echo-to-receive bit; the client got its own tag back (or it had timed out).
    fd = [bytes.fromhex(e["data"]["record"]) for e in bench.log("a", "out") if e["data"]["port"] == 0]
    ctrl = [int.from_bytes(r[12:16], "little") for r in fd if r[12] & 0x80]
    assert len(ctrl) == 1 and 64 <= (ctrl[0] >> 9) & 0xFF <= 127 and ctrl[0] & (1 << 17), [hex(c) for c in ctrl]
    # The open of logical 3 reached mix4's physical port 1.
    modes = [e for e in bench.ctrl_requests("mix4", request=0xC0) if e["index"] == 1]
    assert modes, bench.ctrl_requests("mix4")
    st = bench.status()
    assert st["remote_to_local"] == 3 and st["local_to_remote"] >= 4
    assert st["config_generation"] > gen0


def owners(bench):
    doc = json.loads(bench.ok("--format=json", "daemon", "status"))
    return [c["control_owner"] for c in doc["channels"]]


def test_sessions_claim_heartbeat_release_and_close(world):
    bench, remote = world
    bench.ok("daemon", "start", f"--channel={CHANNELS}")
    bench.ok("gateway", "start", f"--target={B_IP}")
    res = remote.run(f"""
        st, s, info = zm.claim("{A_IP}", lease=0)
        out(claim=st, state=info.state, lease=info.lease_left_ms, owner=info.owner.decode(), limit=info.limit)
        st, entries = zm.enumerate_remote("{A_IP}")
        st0, h0 = zm.open_entry(entries[0])
        st1, h1 = zm.open_entry(entries[1])
        st, info = zm.session_info(s)
        out(opened=[st0, st1], claimed=info.claimed, state=info.state)
        out(close=lib.ZM_Close(h0))
        st, info = zm.session_info(s)
        out(after_close=info.claimed)
        out(release=lib.ZM_ReleaseRemoteSession(s))
        st, info = zm.query("{A_IP}")
        out(query=st, state=info.state)
    """)
    assert res[0]["claim"] == 0 and res[0]["state"] == 2 and res[0]["owner"] == "bench-b" and res[0]["limit"] == 31
    assert 9000 < res[0]["lease"] <= 10000, "lease 0 means 10 s"
    assert res[1]["opened"] == [0, 0] and res[1]["claimed"] == 2
    assert res[2]["close"] == 0
    assert res[3]["after_close"] == 1, "the remote close released its channel at the arbiter"
    assert res[4]["release"] == 0
    assert (res[5]["query"], res[5]["state"]) == (0, 1)
    assert owners(bench) == ["none", "none", "none"]


def test_wrong_token_local_claim_and_lease_expiry(world):
    bench, remote = world
    bench.ok("daemon", "start", f"--channel={CHANNELS}")
    bench.ok("gateway", "start", f"--target={B_IP}")
    # A heartbeat with a token nobody holds, as raw datagrams from B.
    res = remote.run(f"""
        import socket, struct
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("{B_IP}", 0)); s.settimeout(2)
        body = struct.pack("<5I4I", 96, 1, 5000, 0, 0, 1, 2, 3, 4) + b"x" * 28 + bytes(32)
        hdr = struct.pack("<BBHIHBBHH", 0xEF, 0xFF, 8 + 96, 0, 96, 0xF6, 0, 1, 2)
        s.sendto(hdr + body, ("{A_IP}", 3502))
        reply = s.recv(2048)
        out(failed=bool(reply[11] & 0x40), status=struct.unpack("<I", reply[16 + 16:16 + 20])[0])
    """)
    assert res[0] == {"failed": True, "status": 3}

    bench.ok("channel", "claim", "--channel=10356/1", "--timeout=60000")
    killed = remote.popen(f"""
        st, s, info = zm.claim("{A_IP}", lease=3000)
        st, entries = zm.enumerate_remote("{A_IP}")
        st0, h0 = zm.open_entry(entries[0])
        st1, h1 = zm.open_entry(entries[1])
        out(claim=st, open0=st0, open1=st1)
        time.sleep(60)
    """)
    line = killed.stdout.readline()
    doc = json.loads(line)
    assert doc["claim"] == 0 and doc["open0"] == 0
    assert doc["open1"] == 0x800, "a locally claimed channel refuses B's configuration (NETINUSE)"
    assert owners(bench) == ["remote", "local", "none"]
    before = len(bench.ctrl_requests("a", request=0xC3))
    killed.kill()
    killed.wait()
    for _ in range(100):
        if owners(bench)[0] == "none":
            break
        time.sleep(0.1)
    assert owners(bench) == ["none", "local", "none"]
    # The daemon's own settings are back at the simulator: the client had
    # port 0's termination off, the daemon opened it with 120.
    late = [e for e in bench.ctrl_requests("a", request=0xC3)[before:] if e["index"] == 0]
    assert late and late[-1]["value"] == 120, late
    assert json.loads(bench.ctl("status", "a", 0))["termination"] == 120
    assert bench.status()["session_claimed"] is False


def test_refused_requests_and_forged_peers(world):
    bench, remote = world
    bench.ok("daemon", "start", f"--channel={CHANNELS}")
    bench.ok("gateway", "start", f"--target={B_IP}")
    bench.ok("channel", "claim", "--channel=10356/0", "--timeout=60000")
    seen = {k: len(bench.ctrl_requests(d)) for k, d in (("a", "a"), ("mix4", "mix4"))}
    res = remote.run(f"""
        s = zm.raw_socket("{B_IP}")
        req = lambda *a, **k: zm.raw_request(s, "{A_IP}", *a, **k)
        out(case="set marked as read", r=req(0, 0xC0, 4, 0, bytes(4), read=True))
        out(case="set on a claimed channel", r=req(0, 0xC0, 4, 0))
        out(case="foreign index", r=req(1, 0xC3, 0xFFFF, 0))
        out(case="physical port of another channel", r=req(2, 0xC0, 4, 0))
        out(case="reboot", r=req(1, 0xFE, 0xAA55, 1))
        out(case="loader", r=req(1, 0xFF, 0, 0))
        out(case="buffer mode", r=req(1, 0xFB, 1, 1))
        out(case="read of its own channel", r=req(1, 0xD0, 0, 1, bytes(4), read=True))
        f = zm.raw_socket("{B_OTHER}")
        out(case="third address", r=zm.raw_request(f, "{A_IP}", 1, 0xD0, 0, 1, bytes(4), read=True))
        import socket, struct
        io = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        io.bind(("{B_OTHER}", 2502))
        rec = lambda ident: struct.pack("<BBHI", 0x02, 0xF1, 12, 0) + struct.pack("<II", ident, 1) + bytes(4)
        io.sendto(rec(0x77), ("{A_IP}", 2502))
        ok = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ok.bind(("{B_IP}", 2502))
        ok.sendto(rec(0x78), ("{A_IP}", 2502))
        time.sleep(0.3)
    """)
    got = {r["case"]: r["r"] for r in res}
    refused = {"failed": True, "code": 5, "len": 16}
    assert got == {
        # A write keeps the form the client asked for (a read answer), refused.
        "set marked as read": {"failed": True, "code": None, "len": 4},
        "set on a claimed channel": {"failed": True, "code": 2, "len": 16},
        "foreign index": refused,
        "physical port of another channel": refused,
        "reboot": refused,
        "loader": refused,
        "buffer mode": refused,
        "read of its own channel": {"failed": False, "code": None, "len": 4},
        "third address": None,
    }
    # Of two frames for logical 1, only the target's reached the analyzer.
    ids = [int.from_bytes(bytes.fromhex(e["data"]["record"])[8:12], "little")
           for e in bench.log("a", "out") if e["data"]["port"] == 1]
    assert ids == [0x78], ids
    # Only the read reached an analyzer.
    new_a = bench.ctrl_requests("a")[seen["a"]:]
    new_mix = bench.ctrl_requests("mix4")[seen["mix4"]:]
    # (The daemon's own status reads of its slots, 0xD1, go on meanwhile.)
    assert [(e["request"], e["index"]) for e in new_a if e["request"] != 0xD1] == [(0xD0, 1)], new_a
    assert [e for e in new_mix if e["request"] != 0xD1] == []
    st = bench.status()
    assert st["errors"] >= 7 and st["dropped"] >= 2


def wait_counters(bench, key, want, timeout=5.0):
    end = time.monotonic() + timeout
    while True:
        st = bench.status()
        if st[key] >= want or time.monotonic() > end:
            return st
        time.sleep(0.05)


def test_local_writers_echoes_stay_local(world):
    bench, remote = world
    bench.ok("daemon", "start", f"--channel={ALL}")
    bench.ok("gateway", "start", f"--target={B_IP}")
    # The daemon's own send asks for its echo in the receive path (slot 0);
    # the frame itself arrives at mix4's port 0 on bus A (logical 2).
    bench.ok("message", "send", "--channel=10356/0", "--id=0x55", "--data=01")
    st = wait_counters(bench, "local_to_remote", 1)
    time.sleep(0.3)
    st = bench.status()
    assert st["local_to_remote"] == 1, st


COUNTER = textwrap.dedent("""\
    import can, sys
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
    print("joined", flush=True)
    want, seen, frames = int(sys.argv[1]), set(), 0
    while len(seen) < want:
        m = bus.recv(10)
        if m is None:
            break
        if m.arbitration_id == 0x5A5:
            frames += 1
            seen.add(int.from_bytes(bytes(m.data[:2]), "little"))
    print(len(seen), frames, flush=True)
    bus.shutdown()
    """)


def test_unconfirmed_frames_are_not_limited_by_tags(world):
    bench, remote = world
    bench.ok("daemon", "start", f"--channel={CHANNELS}")
    bench.ok("gateway", "start", f"--target={B_IP}")
    n = 5000
    peer = bench.sandbox.popen(["/usr/bin/python3", "-c", COUNTER, str(n)])
    assert peer.stdout.readline().strip() == "joined"
    # Far beyond the 64 tags a channel reuses per second, written without
    # waiting; then one confirmed write still gets its echo and time.
    res = remote.run(f"""
        st, entries = zm.enumerate_remote("{A_IP}")
        st0, h0 = zm.open_entry(entries[0])
        failed = sum(1 for i in range({n}) if zm.write(h0, zm.can_record(0x5A5, [i & 0xFF, i >> 8]))[0])
        st, ts = zm.write(h0, zm.can_record(0x5A6, [1]), timeout=2000)
        out(open=st0, failed=failed, confirmed=st, ts=ts)
    """)
    assert res[0]["open"] == 0 and res[0]["failed"] == 0, res
    assert res[0]["confirmed"] == 0 and res[0]["ts"] != 0, res
    out, _ = peer.communicate(timeout=60)
    assert out.split() == [str(n), str(n)], out
    st = wait_counters(bench, "remote_to_local", n + 1)
    assert (st["remote_to_local"], st["dropped"], st["errors"]) == (n + 1, 0, 0), st
    # At the device: the unconfirmed frames as the client built them (tag 0,
    # no echo request), the confirmed one with a gateway tag.
    ctrl = {}
    for e in bench.log("a", "out"):
        r = bytes.fromhex(e["data"]["record"])
        if e["data"]["port"] == 0 and len(r) >= 16:
            ctrl.setdefault(int.from_bytes(r[8:12], "little") & 0x7FF, set()).add(
                int.from_bytes(r[12:16], "little") >> 9)
    assert ctrl[0x5A5] == {0}, ctrl[0x5A5]
    (tagged,) = ctrl[0x5A6]
    assert 64 <= tagged & 0xFF <= 127 and tagged & 0x100, hex(tagged)


def test_local_close_during_remote_traffic(world):
    bench, remote = world
    bench.ok("daemon", "start", f"--channel={ALL}")
    bench.ok("gateway", "start", f"--target={B_IP}")
    flood = remote.popen(f"""
        st, entries = zm.enumerate_remote("{A_IP}")
        st0, h0 = zm.open_entry(entries[0])
        out(open=st0)
        for n in range(200):
            zm.write(h0, zm.can_record(0x100 + n, [n & 0xFF]))
            time.sleep(0.02)
        out(sent=200)
    """)
    assert json.loads(flood.stdout.readline())["open"] == 0
    time.sleep(1.0)
    assert bench.ok("channel", "close", "--channel=10356/0") == "OK\n"
    time.sleep(0.5)
    errors_closed = bench.status()["errors"]
    bench.ok("channel", "open", "--channel=10356/0")
    reopened = time.monotonic()
    out, err = flood.communicate(timeout=60)
    assert json.loads(out.splitlines()[-1])["sent"] == 200, err
    st = bench.status()
    # Frames for the closed channel were refused (never written through the
    # old handle), and the reopened channel carries the rest.
    assert errors_closed > 0 and st["state"] == "running", st
    ids = [int.from_bytes(bytes.fromhex(e["data"]["record"])[8:12], "little")
           for e in bench.log("a", "out") if e["data"]["port"] == 0]
    assert ids and ids[-1] >= 0x100 + 199 - 5, [hex(i) for i in ids[-5:]]
    assert time.monotonic() - reopened < 60
    bench.ok("gateway", "stop")


def test_virtual_slots_and_the_udp_ports(world):
    bench, _ = world
    bench.ok("daemon", "start", "--channel=10356/0")
    # Enumeration index 6: the library's first virtual channel.
    bench.ok("channel", "open", "--channel=6")
    r = bench.run("gateway", "start", f"--target={B_IP}")
    assert (r.returncode, r.stdout) == (
        1, "ERROR: gateway exports physical channels only (daemon slot 1 is remote or virtual)\n")
    bench.ok("channel", "close", "--channel=6")
    bench.ok("gateway", "start", f"--target={B_IP}")
    r = bench.run("channel", "open", "--channel=6")
    assert r.returncode == 1 and r.stdout.startswith(
        "ERROR: channel 6 is virtual or remote and needs UDP ports 3502/2502, which the gateway holds"), r.stdout


MANY = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: t1, pid: 0x5081, serial: "20001", uid: 5A4D00000101, firmware: 2.6.0.0}
      - {name: t2, pid: 0x5081, serial: "20002", uid: 5A4D00000102, firmware: 2.6.0.0}
      - {name: t3, pid: 0x5081, serial: "20003", uid: 5A4D00000103, firmware: 2.6.0.0}
      - {name: t4, pid: 0x5021, serial: "20004", uid: 5A4D00000104, firmware: 2.6.0.0}
    """)


def test_at_most_24_channels_and_8_entries_per_datagram(sandbox, zmcli):
    bench = Bench(sandbox, zmcli, MANY)
    peer = PeerNamespace(sandbox, A_IP, (B_IP,))
    env = sandbox.env(LD_LIBRARY_PATH=str(build_path("sim", "fakeusb")),
                      ZMSIM_SOCKET=os.path.join(sandbox.dirs["TMPDIR"], "none.sock"), ZM_BUILD_DIR=str(build_path()))
    try:
        chans = [f"2000{d}/{p}" for d in (1, 2, 3) for p in range(8)] + ["20004/0"]
        bench.ok("daemon", "start", "--channel=" + ",".join(chans))
        r = bench.run("gateway", "start", f"--target={B_IP}")
        assert (r.returncode, r.stdout) == (1, "ERROR: remote ZMAPI exports at most 24 channels\n")
        bench.ok("channel", "close", "--channel=20004/0")
        bench.ok("gateway", "start", f"--target={B_IP}")
        res = Remote(peer, env).run(f"""
            st, entries = zm.enumerate_remote("{A_IP}")
            out(st=st, ports=[e.port for e in entries])
            import socket, struct
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("{B_IP}", 0)); s.settimeout(0.5)
            s.sendto(struct.pack("<BBHIHBBHH", 0xEF, 0xFF, 8, 0, 0, 0xF7, 0x80, 0xFFFF, 0), ("{A_IP}", 3502))
            sizes = []
            try:
                while True:
                    sizes.append(struct.unpack("<H", s.recv(65536)[8:10])[0])
            except socket.timeout:
                pass
            out(sizes=sizes)
        """)
        assert res[0] == {"st": 0, "ports": list(range(24))}
        assert res[1] == {"sizes": [8 * 108] * 3}
    finally:
        bench.run("daemon", "stop")
        peer.close()


def test_lin_frames_with_tag_renaming(world):
    bench, remote = world
    bench.ok("daemon", "start", f"--channel={ALL}")
    bench.ok("gateway", "start", f"--target={B_IP}")
    res = remote.run(f"""
        st, entries = zm.enumerate_remote("{A_IP}")
        lin = entries[4]
        out(name=lin.name.decode())
        h = ctypes.c_void_p()
        st = lib.ZM_OpenEx(ctypes.byref(h), ctypes.byref(lin), 8, 0xFFFF, None, None, 0)
        d = L.DataRecord()
        d.type = 1
        d.len = 16
        d.payload.lin.id = 0x10
        d.payload.lin.ctrl = 0x10 | 2
        d.payload.lin.data[0] = 0xA5
        d.payload.lin.data[1] = 0x5A
        wst, ts = zm.write(h, d, timeout=1000)
        out(open=st, write=wst, ts=ts)
    """)
    assert res[0]["name"].startswith("ZMCLI Gateway CH5 (LIN)")
    assert res[1]["open"] == 0 and res[1]["write"] == 0 and res[1]["ts"] != 0, res
    # The device got the frame on mix4's port 3 with a gateway tag (64-127)
    # in bits 1-7 of byte 5 of the LIN message.
    outs = [e["data"] for e in bench.log("mix4", "out") if e["data"]["port"] == 3]
    assert outs, bench.log("mix4", "out")
    rec = bytes.fromhex(outs[-1]["record"])
    assert rec[8] == 0x10 and rec[16:18] == bytes([0xA5, 0x5A])
    assert 64 <= rec[8 + 5] >> 1 <= 127, rec.hex()


def test_routes_are_translated_both_ways(world):
    bench, remote = world
    bench.ok("daemon", "start", f"--channel={ALL}")
    bench.ok("gateway", "start", f"--target={B_IP}")
    res = remote.run(f"""
        st, entries = zm.enumerate_remote("{A_IP}")
        st3, h3 = zm.open_entry(entries[3])  # mix4 port 1
        R = ctypes.c_uint8 * 16
        route = lambda kind, src, tgt: R(kind, src, tgt & 0xFF, tgt >> 8, *([0x11] * 12))
        same = route(1, 3, 2)          # logical 3 -> logical 2: mix4 port 1 -> port 0
        other = route(1, 3, 0)         # logical 0 is on the other analyzer
        mask = route(2, 3, 1 << 4)     # logical 4: mix4 port 3
        out(same=lib.ZM_Control(h3, 0xCA, 0, 3, same, 16),
            other=lib.ZM_Control(h3, 0xCA, 1, 3, other, 16),
            mask=lib.ZM_Control(h3, 0xCA, 2, 3, mask, 16))
        back = R()
        st = lib.ZM_Control(h3, 0xDA, 0, 3, back, 16)
        out(read=st, back=bytes(back).hex())
    """)
    assert res[0] == {"same": 0, "other": 0x8000, "mask": 0}, res
    assert res[1]["read"] == 0 and res[1]["back"] == "01030200" + "11" * 12
    device = [(e["value"], e["data"][:8]) for e in bench.ctrl_requests("mix4", request=0xCA)]
    assert device == [(0, "01010000"), (2, "02010800")], device
    doc = json.loads(bench.ok("--format=json", "daemon", "status"))
    assert doc["channels"][3]["config_generation"] >= 2
