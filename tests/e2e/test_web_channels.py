"""The channel routes of the Web API in a real daemon on simulated analyzers:
open, info, PATCH, close and statistics, each refusal the routes give, what
reaches the device (the simulator's request log), the counters and error
counters as traffic flows and as two ports disagree on the bit rate."""
from __future__ import annotations

import ctypes
import json
import struct
import textwrap
import time

import pytest

import web_api
from simbench import SimBench
from test_gateway import A_IP, ALL, B_IP, world  # noqa: F401  (world is a fixture)
from test_sim_buses import Usb, can_record

# a: two CAN FD ports on buses A and B; b: a CAN FD port on A, a classic one
# on B and LIN ports on L (with a/.. nobody) and M.
CONFIG = textwrap.dedent("""\
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 2}, {bus: L, cap: 1}, {bus: M, cap: 1}]}
    """)


def api(bench, *calls):
    """(method, path, body) calls in order, from inside the bench's sandbox;
    body a dict, a raw text or None. Answers as {"status", "body"}."""
    return [{"status": status, "body": doc} for status, doc in web_api.run_calls(bench, calls, timeout=20)]


class Bench(web_api.WebBench):
    def api(self, *calls):
        return api(self, *calls)

    def call(self, method, path, body=None):
        return self.api([method, path, body])[0]

    def sim(self, dev, port):
        return json.loads(self.ctl("status", dev, port))


@pytest.fixture
def web(sandbox, zmcli):
    """Slot 0: 10356/0 (CAN on A); slot 1: 10357/2 (LIN master on L); the
    Web service on its default address."""
    with web_api.served(Bench(sandbox, zmcli, CONFIG), "10356/0", ["--channel=10357/2", "--mode=master"]) as b:
        yield b


def code_of(answer):
    body = answer["body"]
    return body["error"]["code"] if isinstance(body, dict) and body.get("status") == "error" else None


CAN0 = "/api/v1/channels/10356%2F0"
LIN1 = "/api/v1/channels/10357%2F2"

ROUTE_CASES = [
    # info: serial, UID (either case) and index selectors, percent-encoded
    ("GET", CAN0, None, 200, None),
    ("GET", "/api/v1/channels/5A4D00000001%2F0", None, 200, None),
    ("GET", "/api/v1/channels/5a4d00000001%2f0", None, 200, None),
    ("GET", "/api/v1/channels/0", None, 200, None),
    ("GET", "/api/v1/channels/10356%2F1", None, 404, "channel_not_found"),
    ("GET", "/api/v1/channels/bad%2Fx", None, 404, "channel_not_found"),
    ("GET", CAN0 + "/stats", None, 200, None),
    ("GET", LIN1 + "/stats", None, 200, None),
    ("GET", "/api/v1/channels/10356%2F1/stats", None, 404, "channel_not_found"),
    # open
    ("POST", "/api/v1/channels", {}, 400, "invalid_channel_request"),
    ("POST", "/api/v1/channels", "not json", 400, "invalid_channel_request"),
    ("POST", "/api/v1/channels", {"channel": 5}, 400, "invalid_channel_request"),
    ("POST", "/api/v1/channels", {"channel": "10356/1", "mode": ["normal"]}, 400, "invalid_channel_request"),
    ("POST", "/api/v1/channels", {"channel": ""}, 400, "invalid_channel"),
    ("POST", "/api/v1/channels", {"channel": "123/0"}, 400, "invalid_channel"),
    ("POST", "/api/v1/channels", {"channel": "99999/0"}, 400, "invalid_channel"),
    ("POST", "/api/v1/channels", {"channel": "10356/1", "mode": "bogus"}, 400, "invalid_can_config"),
    ("POST", "/api/v1/channels", {"channel": "10356/1", "termination": "60"}, 400, "invalid_can_config"),
    ("POST", "/api/v1/channels", {"channel": "10356/1", "nominal_bitrate": "fast"}, 400, "invalid_can_config"),
    ("POST", "/api/v1/channels", {"channel": "10356/1", "pullup": "1k"}, 400, "invalid_channel_request"),
    ("POST", "/api/v1/channels", {"channel": "10357/3", "bitrate": "auto"}, 400, "invalid_lin_config"),
    ("POST", "/api/v1/channels", {"channel": "10357/3", "pullup": "2k"}, 400, "invalid_lin_config"),
    ("POST", "/api/v1/channels", {"channel": "10357/3", "termination": "120"}, 400, "invalid_lin_config"),
    ("POST", "/api/v1/channels", {"channel": "10356/0"}, 200, None),
    # PATCH: the whole request is checked before anything is applied
    ("PATCH", CAN0, {"termination": "off", "pullup": "1k"}, 400, "multiple_channel_config_groups"),
    ("PATCH", CAN0, {}, 400, "empty_channel_config"),
    ("PATCH", CAN0, {"unknown": "x"}, 400, "empty_channel_config"),
    ("PATCH", CAN0, "[1]", 400, "invalid_request"),
    ("PATCH", CAN0, {"mode": {"x": 1}}, 400, "invalid_request"),
    ("PATCH", CAN0, {"mode": "bogus"}, 400, "invalid_can_mode"),
    ("PATCH", CAN0, {"mode": "listen-only", "nominal_bitrate": "fast"}, 400, "invalid_can_bitrate"),
    ("PATCH", CAN0, {"data_bitrate": ""}, 400, "invalid_can_bitrate"),
    ("PATCH", CAN0, {"mode": "listen-only", "termination": "60"}, 400, "invalid_termination"),
    ("PATCH", CAN0, {"termination": "auto"}, 400, "invalid_termination"),
    ("PATCH", CAN0, {"pullup": "1k"}, 400, "invalid_can_config"),
    ("PATCH", LIN1, {"termination": "120"}, 400, "invalid_lin_config"),
    ("PATCH", LIN1, {"nominal_bitrate": "500"}, 400, "invalid_lin_config"),
    ("PATCH", LIN1, {"mode": "bogus"}, 400, "invalid_lin_mode"),
    ("PATCH", LIN1, {"bitrate": "auto"}, 400, "invalid_lin_bitrate"),
    ("PATCH", LIN1, {"bitrate": "500000"}, 400, "invalid_lin_bitrate"),
    ("PATCH", LIN1, {"pullup": "2k"}, 400, "invalid_lin_pullup"),
    ("PATCH", LIN1, {"power": "maybe"}, 400, "invalid_lin_power"),
    ("PATCH", LIN1, {"lin_version": "9.9"}, 400, "invalid_lin_protocol"),
    ("PATCH", LIN1, {"checksum": "bogus"}, 400, "invalid_lin_protocol"),
    ("PATCH", "/api/v1/channels/" + "1" * 128, {"mode": "normal"}, 400, "invalid_channel"),
    ("PATCH", "/api/v1/channels/10356%2F1", {"mode": "normal"}, 404, "channel_not_found"),
    # close
    ("DELETE", "/api/v1/channels/10356%2F1", None, 404, "channel_not_found"),
    ("DELETE", "/api/v1/channels/bad%2Fx", None, 404, "channel_not_found"),
]


def test_channel_routes_answer_their_table(web):
    before = web.sim("a", 0)
    answers = web.api(*[[m, p, b] for m, p, b, _, _ in ROUTE_CASES])
    got = [(m, p, b, a["status"], code_of(a)) for (m, p, b, _, _), a in zip(ROUTE_CASES, answers)]
    assert got == ROUTE_CASES
    # Every 200 and 201 is "ok"; the selector forms named the same channel.
    info = [a["body"]["channel"] for (m, p, _, s, _), a in zip(ROUTE_CASES, answers) if m == "GET" and s == 200
            and not p.endswith("/stats")]
    assert {(c["slot"], c["serial"], c["uid"], c["port"], c["bus"]) for c in info} == \
        {(0, "10356", "5A4D00000001", 0, "can")}
    opened = [a["body"] for (m, _, _, s, _), a in zip(ROUTE_CASES, answers) if m == "POST" and s == 200]
    assert opened == [{"status": "ok", "created": False, "slot": 0}]
    # No refused PATCH touched the device: a/0 is as it was.
    after = web.sim("a", 0)
    assert (after["mode"], after["nbitrate"], after["dbitrate"], after["termination"]) == \
        (before["mode"], before["nbitrate"], before["dbitrate"], before["termination"])
    # No refused open left a slot behind.
    channels = web.call("GET", "/api/v1/channels")["body"]["channels"]
    assert [c["slot"] for c in channels] == [0, 1]


def test_open_patch_close_reach_the_device(web):
    web.ctl("log-clear", "a")
    r = web.call("POST", "/api/v1/channels", {"channel": "10356/1"})
    assert r["status"] == 201 and r["body"] == {"status": "ok", "created": True, "slot": 2}
    # Web defaults: normal mode, 500/2000 kbit/s, 120 ohm.
    st = web.sim("a", 1)
    assert (st["mode"], st["nbitrate"], st["dbitrate"], st["termination"]) == (0, 500, 2000, 120)
    assert any(e["request"] == 0xC2 and e["index"] == 1 for e in web.ctrl_requests("a", direction="out"))
    info = web.call("GET", "/api/v1/channels/10356%2F1")["body"]["channel"]
    assert (info["slot"], info["bus"], info["mode"], info["nominal_bitrate_bps"], info["data_bitrate_bps"]) == \
        (2, "can", 0, 500000, 2000000)
    generation = info["config_generation"]

    web.ctl("log-clear", "a")
    r = web.call("PATCH", "/api/v1/channels/10356%2F1",
                 {"mode": "listen-only", "nominal_bitrate": "250k", "termination": "off"})
    assert r["status"] == 200, r
    c = r["body"]["channel"]
    assert (c["slot"], c["mode"], c["nominal_bitrate_bps"], c["data_bitrate_bps"]) == (2, 3, 250000, 2000000)
    assert c["config_generation"] == generation + 1
    st = web.sim("a", 1)
    assert (st["mode"], st["nbitrate"], st["dbitrate"], st["termination"]) == (3, 250, 2000, 0xFFFF)
    sets = [(e["request"], e["index"]) for e in web.ctrl_requests("a", direction="out")]
    assert {(0xC0, 1), (0xC2, 1), (0xC3, 1)} <= set(sets), sets
    # The CLI sees what the Web set.
    cfg = json.loads(web.ok("can", "config", "get", "--channel=10356/1", "--format=json"))
    assert (cfg["mode"], cfg["nbitrate_kbps"], cfg["termination"]) == ("listen-only", 250, "off")

    web.ctl("log-clear", "a")
    r = web.call("DELETE", "/api/v1/channels/10356%2F1")
    assert r["status"] == 200 and r["body"] == {"status": "ok", "state": "closed", "slot": 2}
    # Closing takes the controller off the bus and its terminator off.
    closing = {(e["request"], e["value"]) for e in web.ctrl_requests("a", direction="out") if e["index"] == 1}
    assert {(0xC0, 4), (0xC3, 0xFFFF)} <= closing, closing
    assert web.call("GET", "/api/v1/channels/10356%2F1")["status"] == 404
    assert "Daemon: slot 2 closed" in web.daemon_log()
    assert json.loads(web.ok("channel", "close", "--channel=10356/1", "--format=json"))["slot"] == -1


def test_lin_open_defaults_and_patch(web):
    r = web.call("POST", "/api/v1/channels", {"channel": "10357/3"})
    assert r["status"] == 201, r
    assert web.sim("b", 3)["mode"] == 8      # the Web opens LIN as a master
    c = web.call("GET", "/api/v1/channels/10357%2F3")["body"]["channel"]
    assert (c["bus"], c["mode"], c["nominal_bitrate_bps"], c["data_bitrate_bps"]) == ("lin", 8, 19200, 0)

    r = web.call("PATCH", "/api/v1/channels/10357%2F3", {"bitrate": "9600", "checksum": "classic"})
    assert r["status"] == 200, r
    assert r["body"]["channel"]["nominal_bitrate_bps"] == 9600
    cfg = json.loads(web.ok("lin", "config", "get", "--channel=10357/3", "--format=json"))
    assert (cfg["bitrate_bps"], cfg["checksum"]) == (9600, "classic")
    assert web.sim("b", 3)["nbitrate"] == 9600


def test_lin_mode_change_brings_the_schedule_back(web):
    m = "--channel=10357/2"
    web.ok("lin", "schedule", "add", m, "--id=0x10", "--type=master-write", "--delay=10", "--data=01 02")
    web.ok("lin", "schedule", "activate", m)
    web.ctl("log-clear", "b")
    r = web.call("PATCH", LIN1, {"mode": "slave"})
    assert r["status"] == 200, r
    assert r["body"]["channel"]["mode"] == 1 and web.sim("b", 2)["mode"] == 1
    # The tasks were cleared before the mode changed and written again after.
    log = [e for e in web.ctrl_requests("b", direction="out") if e["index"] == 2]
    mode_at = max(i for i, e in enumerate(log) if e["request"] == 0xC0 and e["value"] == 1)
    # Before: task 0 written unused (all zero); after: in use again.
    assert any(e["request"] == 0xC9 and e["value"] == 0 and set(e["data"]) == {"0"} for e in log[:mode_at]), log
    assert any(e["request"] == 0xC9 and e["value"] == 0 and set(e["data"]) != {"0"} for e in log[mode_at:]), log


def stats(web, path):
    r = web.call("GET", path + "/stats")
    assert r["status"] == 200, r
    return r["body"]["stats"]


def test_stats_count_traffic_and_a_bit_rate_mismatch(web):
    assert web.call("POST", "/api/v1/channels", {"channel": "10357/0"})["status"] == 201
    tx_path, rx_path = CAN0, "/api/v1/channels/10357%2F0"
    first = stats(web, tx_path)
    assert first["hardware_counters_available"] is True and first["bus_type"] == 1
    assert first["sample_interval_ms"] == 0 and first["messages"]["tx_per_second"] == 0
    web.ok("message", "send", "--channel=10356/0", "--id=0x123", "--data=01 02 03", "--count=5")

    tx, rx = stats(web, tx_path), stats(web, rx_path)
    assert tx["messages"]["tx_total"] == first["messages"]["tx_total"] + 5
    assert tx["bytes"]["tx_total"] == first["bytes"]["tx_total"] + 15
    assert tx["sample_interval_ms"] > 0 and tx["messages"]["tx_per_second"] > 0
    assert (rx["messages"]["rx_total"], rx["bytes"]["rx_total"], rx["errors"]["rx_total"]) == (5, 15, 0)
    assert tx["can"]["tec"] == 0 and rx["can"]["rec"] == 0
    assert tx["broker"]["received"] >= 5      # the sender's own transmit events
    assert rx["broker"]["received"] >= 5

    # The receiver moves to 250 kbit/s: every frame is destroyed by its
    # error frames; the sender's TEC climbs by 8 a frame, the receiver's REC by 1.
    r = web.call("PATCH", rx_path, {"nominal_bitrate": "250"})
    assert r["status"] == 200 and r["body"]["channel"]["nominal_bitrate_bps"] == 250000
    assert web.sim("b", 0)["nbitrate"] == 250
    for _ in range(3):   # a send that gets no transmit event ends its series
        web.run("message", "send", "--channel=10356/0", "--id=0x124", "--data=aa")
    tx2, rx2 = stats(web, tx_path), stats(web, rx_path)
    assert tx2["errors"]["tx_total"] == tx["errors"]["tx_total"] + 3
    assert tx2["messages"]["tx_total"] == tx["messages"]["tx_total"]
    assert tx2["can"]["tec"] == 24 and tx2["bus_status_code"] != 0
    assert rx2["errors"]["rx_total"] == 3 and rx2["can"]["rec"] == 3
    assert rx2["messages"]["rx_total"] == 5
    # The hardware counters are read per port: the LIN port saw none of it.
    lin = stats(web, LIN1)
    assert lin["bus_type"] == 2 and "lin" in lin and "can" not in lin
    assert (lin["messages"]["rx_total"], lin["messages"]["tx_total"], lin["errors"]["rx_total"]) == (0, 0, 0)
    assert lin["lin"]["active"] == 1


def test_a_channel_the_gateway_client_holds_is_not_changed(world):
    """409 while the remote session owns the channel; reads still answer.
    When giving the channel back fails (the device refuses the bit rate),
    the channel is faulted: 503."""
    bench, remote = world
    bench.ok("daemon", "start", f"--channel={ALL}")
    bench.ok("web", "start")
    bench.ok("gateway", "start", f"--target={B_IP}")
    client = remote.popen(f"""
        st, s, info = zm.claim("{A_IP}", lease=3000)
        st, entries = zm.enumerate_remote("{A_IP}")
        st0, h0 = zm.open_entry(entries[0])
        out(claim=st, open=st0)
        time.sleep(60)
    """)
    assert json.loads(client.stdout.readline()) == {"claim": 0, "open": 0}
    busy = "channel 0 control is busy (owner=remote, phase="
    answers = api(bench, ["PATCH", CAN0, {"mode": "listen-only"}], ["DELETE", CAN0, None],
                  ["GET", CAN0, None], ["GET", CAN0 + "/stats", None])
    assert [a["status"] for a in answers] == [409, 409, 200, 200], answers
    for a in answers[:2]:
        assert a["body"]["error"]["code"] == "channel_control_busy"
        assert a["body"]["error"]["message"].startswith(busy), a
    assert answers[2]["body"]["channel"]["control_owner"] == "remote"
    # The client vanishes while the device refuses bit-rate writes: the
    # daemon's settings cannot be put back when the lease runs out.
    bench.ctl("stall", "a", "0xC2", "on")
    client.kill()
    client.wait()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        ch = api(bench, ["GET", CAN0, None])[0]["body"]["channel"]
        if ch["control_phase"] == "faulted":
            break
        time.sleep(0.2)
    assert ch["control_phase"] == "faulted", ch
    r = api(bench, ["PATCH", CAN0, {"mode": "normal"}])[0]
    assert r["status"] == 503 and r["body"]["error"]["code"] == "channel_control_faulted", r
    assert r["body"]["error"]["retryable"] is True


def test_simulated_ports_count_their_own_frames(sandbox):
    """Device properties 1-6 (received frames and bytes, sent frames and
    bytes, receive and transmit errors) of one port, or of all for 0xFFFF;
    no such port: stall."""
    sim = SimBench(sandbox, None, CONFIG)
    usb = Usb(sim.socket)
    try:
        a, b = usb.open("5A4D00000001"), usb.open("5A4D00000002")
        for h, port in ((a, 0), (a, 1), (b, 0)):
            assert usb.ctrl_out(h, 0xC0, 0, port) == 0       # normal mode, same (default) rate
        usb.write(a, can_record(0, 0x101, b"\x01\x02\x03") + can_record(0, 0x102, b"\x04\x05\x06"))
        usb.write(a, can_record(1, 0x103, b"\x07"))          # alone on bus B: no acknowledgement

        def props(h, index):
            return tuple(struct.unpack("<I", usb.ctrl_in(h, 0xF4, i, index, 4))[0] for i in range(1, 7))

        want = {0: (0, 0, 2, 6, 0, 0), 1: (0, 0, 0, 0, 0, 1), 0xFFFF: (0, 0, 2, 6, 0, 1)}
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and props(a, 0xFFFF) != want[0xFFFF]:
            time.sleep(0.05)
        assert {i: props(a, i) for i in want} == want
        assert props(b, 0) == (2, 6, 0, 0, 0, 0)
        buf = ctypes.create_string_buffer(4)
        assert usb.lib.libusb_control_transfer(a, 0xC0, 0xF4, 1, 5, buf, 4, 1000) < 0
    finally:
        usb.close()
