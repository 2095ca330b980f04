"""On-device storage commands (offline logging, offline replay, offline
config, storage status) against the simulated analyzer: the records checked
byte for byte in the simulator's request log, the files the device writes
read with python-can, stored files played onto the bus to a python-can peer."""
from __future__ import annotations

import json
import signal
import time

import can
import pytest

from simbench import SimBench

SET_LOGGING, SET_REPLAY = 0xCB, 0xCC
SAVE, LOAD, CLEAR = 0xF9, 0xF8, 0xFA


def config(store, *, store_kb=4096):
    return f"""
socketcand: {{host: 127.0.0.1, port: 29536}}
devices:
  - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, storage_dir: "{store}",
      storage_kb: {store_kb}, ports: [{{bus: A}}, {{bus: B}}]}}
  - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, storage: false,
      ports: [{{bus: A}}, {{bus: B}}]}}
  - {{name: g3, pid: 0x5021, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0, ports: [{{bus: X}}, {{bus: Y}}]}}
"""


@pytest.fixture
def store(sandbox):
    d = sandbox.root / "store"
    d.mkdir()
    return d


@pytest.fixture
def bench(sandbox, zmcli, store):
    return SimBench(sandbox, zmcli, config(store, store_kb=1024))


def record(length, fields: dict[int, int], path: str) -> str:
    raw = bytearray(length)
    for offset, value in fields.items():
        raw[offset] = value
    raw[18:18 + len(path)] = path.encode()
    return raw.hex()


def sets(bench, device, codes=(SET_LOGGING, SET_REPLAY, SAVE, LOAD, CLEAR)):
    return [e for e in bench.ctrl_requests(device) if e["request"] in codes]


def wait_started(p, prefix):
    line = p.stdout.readline()
    assert line.startswith(prefix), line + p.stderr.read()


# The records -----------------------------------------------------------------

@pytest.mark.parametrize("fmt,channels,mask", [
    ("blf", "10356/0,10356/1", 0x03),
    ("asc", "10356/1", 0x02),
])
def test_logging_records_are_exact(bench, fmt, channels, mask):
    r = bench.run("offline", "logging", "start", f"--channel={channels}", f"--output=log/t.{fmt}",
                  f"--format={fmt}", "--duration=1")
    assert r.returncode == 0, r.stderr
    n = channels.count(",") + 1
    assert r.stdout == f"Hardware logging started on {n} channel(s) -> log/t.{fmt}\nLogging stopped.\n"
    start = {0: 1, 1: 1, 2: 4 if fmt == "blf" else 3, 4: mask, 6: 3}
    got = sets(bench, "a")
    assert [(e["dir"], e["length"], e["result"]) for e in got] == [("out", 96, 96)] * 2
    assert got[0]["data"] == record(96, start, f"log/t.{fmt}")
    # The ending record is the same with mode 0.
    assert got[1]["data"] == record(96, {**start, 1: 0}, f"log/t.{fmt}")

    r = bench.run("offline", "logging", "stop", "--channel=10356/0", "--format=json")
    assert json.loads(r.stdout) == {"status": "ok", "message": "logging stopped"}
    assert sets(bench, "a")[-1]["data"] == record(96, {0: 1}, "")


@pytest.mark.parametrize("loop,channel,mask", [(False, "10356/0", 0x01), (True, "10356/1", 0x02)])
def test_replay_records_are_exact(bench, store, loop, channel, mask):
    path = "p" * 25 + ".asc"  # 29 characters: the longest a device path holds
    (store / path).write_text("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\n"
                              "Begin Triggerblock\n0.000000 1  100 Rx d 1 11\nEnd TriggerBlock\n")
    r = bench.run("offline", "replay", "start", f"--channel={channel}", f"--file={path}",
                  *(["--loop"] if loop else []), "--format=json")
    assert r.returncode == 0, r.stderr
    # The channel as written: a serial alone would not say which port plays.
    assert json.loads(r.stdout) == {"status": "ok", "channel": channel, "file": path, "loop": loop}
    r = bench.run("offline", "replay", "stop", f"--channel={channel}")
    assert (r.returncode, r.stdout) == (0, "OK: replay stopped\n")
    got = sets(bench, "a")
    assert [(e["length"], e["result"]) for e in got] == [(88, 88)] * 2
    assert got[0]["data"] == record(88, {0: 1, 1: 1, 2: 4, 4: mask, 6: 2, 7: int(loop)}, path)
    assert got[1]["data"] == record(88, {0: 1}, "")


# What the device records and plays -------------------------------------------------

PEER = """
import can, sys
bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=PORT)
"""


@pytest.mark.parametrize("fmt", ["blf", "asc"])
def test_recorded_traffic_is_read_by_python_can(bench, store, fmt):
    p = bench.popen("offline", "logging", "start", "--channel=10356/0", f"--output=rec.{fmt}", f"--format={fmt}")
    wait_started(p, "Hardware logging started on 1 channel(s)")
    sent = [(0x100 + i, bytes(range(i, i + 1 + i % 8))) for i in range(12)]
    script = PEER + "".join(
        f"bus.send(can.Message(arbitration_id={i}, data={list(d)}, is_extended_id=False))\nimport time; time.sleep(0.01)\n"
        for i, d in sent) + "bus.send(can.Message(arbitration_id=0x1ABCDE, data=[9], is_extended_id=True))\n" \
        "time.sleep(0.2)\nbus.shutdown()\n"
    r = bench.python_can(script)
    assert r.returncode == 0, r.stderr
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0 and out.endswith("Logging stopped.\n"), err
    with can.LogReader(str(store / f"rec.{fmt}")) as reader:
        got = [m for m in reader if not m.is_error_frame]
    want = [(i, False, d) for i, d in sent] + [(0x1ABCDE, True, bytes([9]))]
    assert [(m.arbitration_id, m.is_extended_id, bytes(m.data)) for m in got] == want
    assert all(m.is_rx for m in got)
    # The peer paced its frames about 10 ms apart (its client may bunch a few).
    times = [m.timestamp for m in got]
    assert times == sorted(times) and 0.05 < times[11] - times[0] < 10, times


def test_stored_file_is_replayed_to_a_python_can_peer(bench, store, sandbox):
    (store / "play.asc").write_text(
        "date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\nBegin Triggerblock\n"
        "0.000000 1  100 Rx d 2 11 22\n0.010000 1  18FF0001x Rx d 1 33\n0.020000 1  LIN 21 Rx 1 44\n"
        "0.030000 1  7FF Rx d 8 01 02 03 04 05 06 07 08\nEnd TriggerBlock\n")
    listener = sandbox.popen(["/usr/bin/python3", "-c", (PEER + """
print("ready", flush=True)
got = []
while len(got) < 3:
    m = bus.recv(20)
    if m is None:
        break
    got.append(m)
for m in got:
    print(hex(m.arbitration_id), bytes(m.data).hex())
""").replace("PORT", str(bench.socketcand_port))])
    assert listener.stdout.readline() == "ready\n", listener.stderr.read()
    r = bench.run("offline", "replay", "start", "--channel=10356/0", "--file=play.asc")
    assert (r.returncode, r.stdout) == (0, "Replay started on channel 10356/0 from play.asc\n"), r.stderr
    out, err = listener.communicate(timeout=60)
    # python-can's socketcand client does not carry the IDE flag; the LIN line is not played.
    assert out.splitlines() == ["0x100 1122", "0x18ff0001 33", "0x7ff 0102030405060708"], err
    (entry,) = [e for e in bench.ctrl_requests("a") if e["request"] == SET_REPLAY]
    assert entry["data"] == record(88, {0: 1, 1: 1, 2: 4, 4: 1, 6: 2}, "play.asc")


def test_a_file_the_device_does_not_have_is_not_reported_started(bench, store):
    r = bench.run("offline", "replay", "start", "--channel=10356/0", "--file=nonexist.asc")
    assert r.returncode == 1 and r.stdout == "", r.stdout
    assert "ZM_SetReplay failed" in r.stderr and "nonexist.asc" in r.stderr, r.stderr
    assert "Replay started" not in r.stdout + r.stderr


# Status ------------------------------------------------------------------------

def test_status_shows_storage_figures(bench, store):
    (store / "old.blf").write_bytes(b"x" * (100 * 1024 + 1))  # 101 kB used, rounded up
    r = bench.run("offline", "logging", "start", "--channel=10356/1", "--output=now.blf", "--format=blf",
                  "--duration=1")
    assert r.returncode == 0, r.stderr
    r = bench.run("logging", "status", "--format=json")
    assert r.returncode == 0, r.stderr
    devices = {d["sn"]: d for d in json.loads(r.stdout)["devices"]}
    free = devices["10356"]["storage_free_kb"]
    assert devices["10356"] == {"sn": "10356", "supports_offline": True, "offline_on": False, "mode": "off",
                                "channels": 2, "path": "now.blf", "storage_total_kb": 1024,
                                "storage_free_kb": free, "avail": "ok"}
    assert free <= 1024 - 101  # the new recording takes its share too
    assert devices["10357"] == {"sn": "10357", "supports_offline": False, "offline_on": None, "mode": "n/a",
                                "channels": None, "path": None, "storage_total_kb": 0, "storage_free_kb": 0,
                                "avail": "ok"}
    assert devices["10358"]["supports_offline"] is False

    r = bench.run("logging", "status")
    lines = r.stdout.splitlines()
    assert lines[:2] == ["=== logging status ===",
                         "[host] no online recording tracked (standalone mode; daemon tracks online recordings)"]
    assert f"[dev 10356] offline=off mode=off channels=0x0002 path=now.blf storage={free}/1024 kB free" in lines
    assert "[dev 10357] offline=n/a (device has no offline storage)" in lines

    # A command killed before its ending record leaves the device recording:
    # status shows it, and `offline logging stop` ends it.
    p = bench.popen("offline", "logging", "start", "--channel=10356/0", "--output=live.asc")
    wait_started(p, "Hardware logging started")
    p.kill()
    p.wait(timeout=10)
    r = bench.run("offline", "logging", "status", "--channel=10356/0", "--format=json")
    (dev,) = json.loads(r.stdout)["devices"]
    assert (dev["offline_on"], dev["mode"], dev["channels"], dev["path"]) == (True, "always_on", 1, "live.asc")
    assert "[dev 10356] offline=on  mode=always_on channels=0x0001 path=live.asc" in bench.run(
        "logging", "status", "--channel=10356/0").stdout
    assert bench.run("offline", "logging", "stop", "--channel=10356/0").stdout == "OK: logging stopped\n"
    r = bench.run("offline", "logging", "status", "--channel=10356/0", "--format=json")
    assert json.loads(r.stdout)["devices"][0]["offline_on"] is False


def test_status_query_does_not_disturb_a_live_250k_bus(bench):
    # b/0 and a generator talk at 250 kbit/s on bus A; a status query opens a/0.
    recv = bench.recv("--channel=10357/0", "--bitrate=250", "--duration=30")
    bench.ctl("traffic", "add", "A", "250", "200", "classic", "ids=0x100-0x10F")
    time.sleep(0.3)
    for words in (["logging", "status"], ["replay", "status"], ["offline", "replay", "status", "--format=json"]):
        r = bench.run(*words)
        assert r.returncode == 0, r.stderr
    time.sleep(0.3)
    bench.ctl("traffic", "remove", "all")
    st = json.loads(bench.ctl("status", "b", "0"))
    assert (st["nbitrate"], st["tec"], st["rec"], st["busoff"]) == (250, 0, 0, False), st
    assert st["rx_frames"] > 0
    # The surveyed port only listened (mode 3), with its terminator off.
    a0 = json.loads(bench.ctl("status", "a", "0"))
    assert (a0["tec"], a0["rec"], a0["tx_frames"]) == (0, 0, 0), a0
    modes = {e["value"] for e in bench.ctrl_requests("a", 0xC0, "out")}
    assert 3 in modes and 0 not in modes, modes
    assert {e["data"] for e in bench.ctrl_requests("a", 0xC6, "out")} == {"00000000"}
    for entry in bench.ctrl_requests("a"):
        assert entry["request"] not in (SET_LOGGING, SET_REPLAY)
    recv.kill()


def test_a_device_held_by_a_daemon_is_shown_busy(bench):
    r = bench.run("daemon", "start", "--channel=10356/0")
    assert r.returncode == 0, r.stderr
    try:
        r = bench.run("offline", "logging", "status", "--format=json")
        devices = {d["sn"]: d for d in json.loads(r.stdout)["devices"]}
        assert devices["10356"]["avail"] == "busy/unavailable"
        # It could not be asked: unknown, not "no storage".
        assert devices["10356"]["supports_offline"] is None
        assert devices["10357"]["avail"] == "ok" and devices["10357"]["supports_offline"] is False
        r = bench.run("offline", "logging", "status")
        assert "[dev 10356] offline=busy (held by another process)" in r.stdout.splitlines()
    finally:
        bench.run("daemon", "stop")


# Config items --------------------------------------------------------------------

@pytest.mark.parametrize("items,mask,names", [
    ("all", 0x1F0D, "mode,bitrate,tres,rxfilter,txtask,route,logging,replay"),
    ("bitrate,tres", 0x000C, "bitrate,tres"),
    ("route,bogus,mode", 0x0401, "mode,route"),
    ("logging,replay,rxfilter,txtask", 0x1B00, "rxfilter,txtask,logging,replay"),
    ("bogus", 0x0000, ""),
])
@pytest.mark.parametrize("operation,code", [("save", SAVE), ("clear", CLEAR)])
def test_config_items_become_masks(bench, items, mask, names, operation, code):
    r = bench.run("offline", "config", operation, "--channel=10356/1", f"--items={items}")
    assert (r.returncode, r.stdout) == (0, f"offline config {operation}: channel 1 items=[{names}]\n"), r.stderr
    (req,) = sets(bench, "a")
    assert (req["request"], req["value"], req["index"]) == (code, mask, 1)


def test_config_load_restores_only_saved_items(bench):
    assert bench.run("offline", "config", "save", "--channel=10356/1", "--items=bitrate,tres").returncode == 0
    r = bench.run("offline", "config", "load", "--channel=10356/1", "--items=bitrate", "--format=json")
    assert json.loads(r.stdout) == {"status": "ok", "operation": "load", "channel": 1, "items": "bitrate"}
    # Items never saved: the device refuses the load.
    r = bench.run("offline", "config", "load", "--channel=10356/1", "--items=route")
    assert r.returncode == 1 and "offline config load failed" in r.stderr and "(items=route)" in r.stderr
    # Other ports kept nothing.
    assert bench.run("offline", "config", "load", "--channel=10356/0", "--items=bitrate").returncode == 1
    assert [(e["request"], e["value"], e["index"]) for e in sets(bench, "a")] == [
        (SAVE, 0x000C, 1), (LOAD, 0x0004, 1), (LOAD, 0x0400, 1), (LOAD, 0x0004, 0)]


# Refusals -------------------------------------------------------------------------

@pytest.mark.parametrize("device,sn,message", [
    ("g3", "10358", {"logging": "generation-3 devices use online logging",
                     "replay": "generation-3 devices use online replay",
                     "config": "Device does not support offline storage"}),
    ("b", "10357", {"logging": "Device does not support offline logging",
                    "replay": "Device does not support offline replay",
                    "config": "Device does not support offline storage"}),
])
def test_devices_without_storage_are_refused_before_any_set(bench, device, sn, message):
    cases = {
        "logging": ["offline", "logging", "start", f"--channel={sn}/0", "--output=t.blf", "--duration=1"],
        "replay": ["offline", "replay", "start", f"--channel={sn}/0", "--file=t.blf"],
        "config": ["offline", "config", "save", f"--channel={sn}/0"],
    }
    for kind, words in cases.items():
        r = bench.run(*words)
        assert r.returncode == 1 and message[kind] in r.stderr, (kind, r.stderr)
        assert "started" not in r.stdout
    assert sets(bench, device) == []


def test_foreground_recording_holds_the_device_and_says_so(bench):
    r = bench.run("offline", "logging", "start", "--help")
    assert "holds the device until Ctrl+C or --duration" in r.stdout, r.stdout
    p = bench.popen("offline", "logging", "start", "--channel=10356/0", "--output=trace.blf")
    wait_started(p, "Hardware logging started on 1 channel(s) -> trace.blf")
    # Meanwhile the device is busy, and status says so rather than "no storage".
    for words, line in [(("offline", "logging", "status"), "[dev 10356] offline=busy (held by another process)"),
                        (("offline", "replay", "status"), "[dev 10356] replay=busy (held by another process)")]:
        r = bench.run(*words)
        assert r.returncode == 0 and line in r.stdout.splitlines(), r.stdout
    r = bench.run("offline", "replay", "status", "--format=json")
    dev = {d["sn"]: d for d in json.loads(r.stdout)["devices"]}["10356"]
    assert (dev["supports_replay"], dev["avail"]) == (None, "busy/unavailable")
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0 and out.endswith("Logging stopped.\n"), err
    assert "offline=off mode=off" in bench.run("offline", "logging", "status", "--channel=10356/0").stdout


@pytest.mark.parametrize("words,error", [
    (["logging", "start", "--output="], "--output must name a file on the device's storage"),
    (["logging", "start", "--output=a\nb.asc"], '--output must not contain control characters: "a\\nb.asc"'),
    (["logging", "start", "--output=a\tb.blf"], '--output must not contain control characters: "a\\tb.blf"'),
    (["logging", "start", "--output=" + "x" * 26 + ".asc"], "--output is longer than the 29 characters"),
    (["logging", "start", "--output=trace.mf4"], "--output must end in .asc or .blf (or give --format=asc|blf)"),
    (["replay", "start", "--file="], "--file must name a file on the device's storage"),
    (["replay", "start", "--file=x\x7f.asc"], '--file must not contain control characters: "x\\x7F.asc"'),
])
def test_storage_names_are_refused_before_the_device_is_opened(bench, words, error):
    (kind, action, *rest) = words
    extra = ["--duration=1"] if kind == "logging" else []  # should the refusal fail, the test still ends
    r = bench.run("offline", kind, action, "--channel=10356/0", *rest, *extra)
    assert r.returncode == 1 and error in r.stderr, (r.stdout, r.stderr)
    assert sets(bench, "a") == [] and bench.ctrl_requests("a", 0xC0) == []


def test_storage_messages_name_the_channel_as_written(bench):
    r = bench.run("offline", "replay", "start", "--channel=10356/7", "--file=play.asc")
    assert r.returncode == 1 and "Failed to open channel 10356/7" in r.stderr, r.stderr
