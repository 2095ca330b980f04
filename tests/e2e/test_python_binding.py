"""The Python binding (python/zmapi) and its python-can interface `zmapi`
against the simulated analyzer, through python-can's own machinery (entry
point, Notifier, BLF logger, detect_available_configs), Debian's socketcand
client and scapy's ISO-TP as independent peers.

The package is installed once per session the way a user would, offline
with `pip install --no-deps --no-build-isolation --target`; every script runs
in the test's sandbox with the fake libusb and ZMAPI_LIBRARY naming the
built library."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, build_path
from sandbox import Sandbox
from simbench import SimBench

LIBZMAPI = build_path("zmapi", "libzmapi.so.1")
PORT = 29542

# Device a: 8 filter slots, 4 task slots. Device b: neither reported, older
# firmware: one task slot. Port 0 of both on bus A, port 1 on bus B.
CONFIG = textwrap.dedent(f"""\
    socketcand: {{port: {PORT}}}
    devices:
      - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 3.1.0.0,
          properties: {{65: 8, 66: 4}}, ports: [{{bus: A}}, {{bus: B}}]}}
      - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0,
          ports: [{{bus: A}}, {{bus: B}}]}}
    """)

sys.path.insert(0, str(SOURCE_DIR / "python"))


@pytest.fixture(scope="session")
def installed(tmp_path_factory) -> Path:
    """The package installed offline into a --target directory (inside a
    sandbox: no network)."""
    root = tmp_path_factory.mktemp("pyinstall")
    src, target = root / "src", root / "target"
    # pip builds in the source tree: build from a copy, not the checkout.
    shutil.copytree(SOURCE_DIR / "python", src, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    sb = Sandbox(root / "sandbox")
    try:
        r = sb.run(["/usr/bin/python3", "-m", "pip", "install", "--no-deps", "--no-build-isolation", "--no-index",
                    "--target", str(target), str(src)], timeout=300)
    finally:
        sb.close()
    assert r.returncode == 0, r.stdout + r.stderr
    assert (target / "zmapi" / "can_interface.py").exists()
    return target


# Frames take bus time and the sender's device buffer is small: written
# frames wait in the library's queue, where only a close sends them.
SLOW_CONFIG = CONFIG.replace("devices:", "timing: true\ndevices:").replace("properties:", "tx_buffer: 256, properties:")


class Bench(SimBench):
    def __init__(self, sandbox, zmcli, target: Path, config: str = CONFIG):
        super().__init__(sandbox, zmcli, config)
        self.target = target

    def py_env(self, **extra):
        return dict(self.env, PYTHONPATH=str(self.target), ZMAPI_LIBRARY=str(LIBZMAPI), PORT=str(PORT), **extra)

    def script(self, code: str, timeout=120, check=True) -> list:
        """Runs code with Debian's python3 in the sandbox; the JSON lines it printed."""
        r = self.sandbox.run(["/usr/bin/python3", "-c", PRELUDE + textwrap.dedent(code)], env=self.py_env(),
                             timeout=timeout)
        if check:
            assert r.returncode == 0, r.stdout + r.stderr
        self.last = r
        return [json.loads(x) for x in r.stdout.splitlines() if x.startswith(("{", "["))]

    def popen_script(self, code: str):
        return self.sandbox.popen(["/usr/bin/python3", "-c", PRELUDE + textwrap.dedent(code)], env=self.py_env(),
                                  stdin=subprocess.PIPE)


PRELUDE = textwrap.dedent("""\
    import json, os, sys, threading, time
    import can
    def out(obj):
        print(json.dumps(obj), flush=True)
    def fields(m):
        return {"id": m.arbitration_id, "ext": m.is_extended_id, "rtr": m.is_remote_frame, "fd": m.is_fd,
                "brs": m.bitrate_switch, "dlc": m.dlc, "data": bytes(m.data).hex(), "rx": m.is_rx}
    """)


@pytest.fixture
def bench(sandbox, zmcli, installed):
    return Bench(sandbox, zmcli, installed)


# ---- layouts -------------------------------------------------------------------

def test_layouts_and_constants_match_the_header(sandbox, tmp_path):
    """Every size and offset the binding declares, the bit-field order of the
    data record header and the constants it copies, against a probe compiled
    from zmapi.h."""
    from zmapi import _layout as L
    import ctypes
    lines = ["#include <stdio.h>", "#include <stddef.h>", "#include <string.h>", '#include "zmapi/zmapi.h"',
             "int main(void) {"]
    expected = {}
    for cname, cls in L.RECORDS.items():
        lines.append(f'printf("{cname} size %zu\\n", sizeof({cname}));')
        expected[f"{cname} size"] = ctypes.sizeof(cls)
        for field, off in L.byte_fields(cls):
            lines.append(f'printf("{cname} {field} %zu\\n", offsetof({cname}, {field}));')
            expected[f"{cname} {field}"] = off
    constants = {"ZM_CAN_CTRL_IDE": L.CTRL_IDE, "ZM_CAN_CTRL_RTR": L.CTRL_RTR, "ZM_CAN_CTRL_BRS": L.CTRL_BRS,
                 "ZM_CAN_CTRL_FDF": L.CTRL_FDF, "ZM_CAN_CTRL_ECHO_RX": L.CTRL_ECHO_RX,
                 "ZM_DATA_FLAG_ECHO": L.DATA_FLAG_ECHO, "ZM_DATA_TYPE_MASK": L.DATA_TYPE_MASK,
                 "ZM_DATA_TYPE_CAN": L.DATA_TYPE_CAN, "ZM_MAX_FILTERS": L.MAX_FILTERS, "ZM_MAX_TASKS": L.MAX_TASKS,
                 "ZM_ERROR_BUSTIMEOUT": L.ERROR_BUSTIMEOUT, "ZM_ERROR_BUSOFF": L.ERROR_BUSOFF,
                 "ZM_ERROR_ILLOPERATION": L.ERROR_ILLOPERATION, "ZM_CAP_CANFD": L.CAP_CANFD,
                 "ZM_CAN_MODE_LISTEN_ONLY": L.MODE_LISTEN_ONLY, "ZM_TERMINATION_OFF": L.TERMINATION_OFF}
    for name, value in constants.items():
        lines.append(f'printf("{name} %u\\n", (unsigned)({name}));')
        expected[name] = value
    for i in range(16):
        lines.append(f'printf("dlc {i} %u\\n", (unsigned)ZM_DLC_LENGTHS[{i}]);')
        expected[f"dlc {i}"] = L.DLC_LENGTHS[i]
    # The 16 bits ahead of the length: type, trailer, group, dchn, schn.
    lines += ["ZM_DataTypeDef d; memset(&d, 0, sizeof d);",
              "d.type = 0xA; d.trailer = 1; d.group = 5; d.dchn = 3; d.schn = 0xE;",
              'printf("header bits %u\\n", (unsigned)(((unsigned char*)&d)[0] | ((unsigned char*)&d)[1] << 8));',
              "for (unsigned v = 0; v < 0x20000000u; v += 0x0135F1u)",
              '  if (ZM_CanIdEncode(v, 1) != (((v >> 18) & 0x7FFu) | ((v & 0x3FFFFu) << 11))) '
              '{ printf("encode %u\\n", v); }', "return 0; }"]
    d = L.DataRecord(type=0xA, trailer=1, group=5, dchn=3, schn=0xE)
    expected["header bits"] = int.from_bytes(bytes(d)[:2], "little")
    src = tmp_path / "probe.c"
    src.write_text("\n".join(lines) + "\n")
    exe = tmp_path / "probe"
    cc = shutil.which("cc") or shutil.which("gcc")
    assert cc, "no C compiler"
    subprocess.run([cc, "-std=c11", "-Wall", "-I", str(SOURCE_DIR), "-o", str(exe), str(src)], check=True,
                   capture_output=True)
    r = sandbox.run([exe])
    assert r.returncode == 0
    got = {}
    for line in r.stdout.splitlines():
        key, value = line.rsplit(" ", 1)
        got[key] = int(value)
    assert got == expected
    # The identifier helpers against the header's own (every probed value agreed above).
    for v in (0, 1, 0x7FF, 0x800, 0x12345, 0x1ABCDEF, 0x1FFFFFFF):
        assert L.can_id_decode(L.can_id_encode(v, True), True) == v


# ---- the binding without python-can ------------------------------------------------

@pytest.fixture
def slow_bench(sandbox, zmcli, installed):
    return Bench(sandbox, zmcli, installed, SLOW_CONFIG)


def test_binding_channel_write_read_status_and_lifetime(slow_bench):
    bench = slow_bench
    receiver = bench.popen_script("""
        import zmapi
        with zmapi.Channel("10357/0") as ch:
            print("ready", flush=True)
            ids = []
            while ch.wait(3000):
                buf, n = ch.read_records()
                ids += [zmapi.can_id_decode(buf[i].payload.can.id, False) for i in range(n)]
            out(ids)
        """)
    assert receiver.stdout.readline().strip() == "ready"
    rows = bench.script("""
        import gc, zmapi
        from zmapi import CanMessage
        def frame(i):
            m = CanMessage(id=zmapi.can_id_encode(i, False), ctrl=2)
            m.payload[0], m.payload[1] = i >> 8, i & 0xFF
            return m
        ch = zmapi.Channel("10356/0", bitrate=500000)
        ts = ch.write(frame(0), timeout_ms=2000)             # confirmed: the device's send time
        out({"confirmed_ts": ts, "status": ch.status()[0], "tec": ch.status()[1].tec})
        out({"queued": ch.write_many([frame(i) for i in range(1, 100)])})
        try:
            zmapi.Channel("10356/0")
        except zmapi.ZmapiError as e:
            out({"second_open": str(e), "status": e.status})
        del ch
        gc.collect()
        ch = zmapi.Channel("10356/0")                           # the collected one was closed
        for i in range(100, 400):
            ch.write(frame(i))
        # A daemon thread still holds it (as a reader thread would), so only
        # the exit handler can close it.
        threading.Thread(target=lambda c=ch: time.sleep(600), daemon=True).start()
        # exit without close(): the frames still queued go out first
        """)
    assert rows[0]["confirmed_ts"] > 0 and rows[0]["status"] == 0 and rows[0]["tec"] == 0
    assert rows[1] == {"queued": 99}
    assert "ZM_ERROR_HWINUSE" in rows[2]["second_open"] and rows[2]["status"] == 0x400
    out, err = receiver.communicate(timeout=60)
    assert json.loads(out.splitlines()[-1]) == list(range(400)), err


# ---- two buses, every frame kind ---------------------------------------------------

FRAMES = [
    dict(arbitration_id=0x123, data=b"\x01\x02\x03", is_extended_id=False),
    dict(arbitration_id=0x000, data=b"", is_extended_id=False),
    dict(arbitration_id=0x7FF, data=bytes(range(8)), is_extended_id=False),
    dict(arbitration_id=0x1ABCDEF0 & 0x1FFFFFFF, data=b"ext", is_extended_id=True),
    dict(arbitration_id=0x1FFFFFFF, data=bytes(8), is_extended_id=True),
    dict(arbitration_id=0x55, is_remote_frame=True, dlc=4, is_extended_id=False),
    dict(arbitration_id=0x18DAF110, is_remote_frame=True, dlc=8, is_extended_id=True),
    dict(arbitration_id=0x300, data=bytes(range(12)), is_fd=True, is_extended_id=False),
    dict(arbitration_id=0x301, data=bytes(range(64)), is_fd=True, bitrate_switch=True, is_extended_id=False),
    dict(arbitration_id=0x1234567, data=bytes(range(100, 148)), is_fd=True, bitrate_switch=True,
         is_extended_id=True),
]


def test_two_buses_exchange_every_frame_kind_field_for_field(bench):
    rows = bench.script(f"""
        FRAMES = {FRAMES!r}
        a = can.Bus(interface="zmapi", channel="10356/0", bitrate=500000, fd=True, data_bitrate=2000000)
        b = can.Bus(interface="zmapi", channel="10357/0", bitrate=500000, fd=True, data_bitrate=2000000)
        for src, dst in ((a, b), (b, a)):
            sent, got = [], []
            before = time.time()
            for kw in FRAMES:
                m = can.Message(**kw)
                src.send(m, timeout=2)
                sent.append(fields(m))
            for _ in FRAMES:
                r = dst.recv(5)
                got.append(fields(r) if r else None)
                if r:
                    got[-1]["t"] = r.timestamp
                    got[-1]["channel"] = r.channel
            out({{"sent": sent, "got": got, "before": before, "after": time.time(), "extra": dst.recv(0.2) is not None}})
        a.shutdown(); b.shutdown()
        """)
    assert len(rows) == 2
    for row in rows:
        times = [g.pop("t") for g in row["got"]]
        channels = {g.pop("channel") for g in row["got"]}
        assert row["got"] == [dict(s, rx=True) for s in row["sent"]]
        assert not row["extra"]
        assert times == sorted(times)
        # The library's time base is the host's clock at open plus the device's.
        assert row["before"] - 1 <= times[0] <= times[-1] <= row["after"] + 1
        assert len(channels) == 1


def test_own_messages_come_back_as_transmitted_only_when_asked(bench):
    rows = bench.script("""
        own = can.Bus(interface="zmapi", channel="10356/0", fd=True, receive_own_messages=True)
        plain = can.Bus(interface="zmapi", channel="10357/0", fd=True)
        for bus in (own, plain):
            bus.send(can.Message(arbitration_id=0x10, data=b"\\x01", is_extended_id=False), timeout=0)  # queued only
            time.sleep(0.2)
            bus.send(can.Message(arbitration_id=0x11, data=b"\\x02", is_extended_id=False), timeout=2)  # confirmed
            time.sleep(0.2)
            bus.send(can.Message(arbitration_id=0x12, data=b"\\x03", is_extended_id=False), timeout=0)  # queued only
        time.sleep(0.3)
        for bus in (own, plain):
            seen = []
            while (m := bus.recv(0.3)) is not None:
                seen.append([m.arbitration_id, m.is_rx])
            out(seen)
        own.shutdown(); plain.shutdown()
        """)
    own, plain = rows
    # own: its two transmit events plus the two frames of the other bus.
    assert sorted(own) == sorted([[i, rx] for i in (0x10, 0x11, 0x12) for rx in (False, True)])
    assert sorted(plain) == [[0x10, True], [0x11, True], [0x12, True]]


# ---- python-can's machinery: Notifier, BufferedReader, BLF -------------------------

def test_notifier_with_buffered_reader_and_blf_logger(bench):
    blf = Path(bench.sandbox.dirs["TMPDIR"]) / "capture.blf"
    rows = bench.script(f"""
        rx = can.Bus(interface="zmapi", channel="10357/0", fd=True, data_bitrate=2000000)
        tx = can.Bus(interface="zmapi", channel="10356/0", fd=True, data_bitrate=2000000)
        reader = can.BufferedReader()
        logger = can.Logger({str(blf)!r})
        notifier = can.Notifier(rx, [reader, logger], timeout=0.1)
        sent = []
        for i in range(200):
            fd = i % 3 == 0
            m = can.Message(arbitration_id=0x100 + i if i % 2 else 0x10000 + i, is_extended_id=bool(i % 2 == 0),
                            data=bytes((i + k) & 0xFF for k in range(16 if fd else i % 9)), is_fd=fd,
                            bitrate_switch=fd and i % 2 == 0)
            tx.send(m)
            sent.append(fields(m))
        got = []
        while len(got) < len(sent) and (m := reader.get_message(5)) is not None:
            got.append(fields(m))
        notifier.stop()
        rx.shutdown(); tx.shutdown()
        back = [fields(m) for m in can.BLFReader({str(blf)!r})]
        out({{"sent": sent, "got": got, "back": back, "threads": [t.name for t in threading.enumerate()]}})
        """)
    row = rows[0]
    expected = [dict(s, rx=True) for s in row["sent"]]
    assert row["got"] == expected
    assert row["back"] == expected
    assert row["threads"] == ["MainThread"]


def test_entry_point_and_detected_configs_after_pip_install(bench):
    rows = bench.script("""
        import zmapi
        out({"module": zmapi.__file__})
        configs = can.detect_available_configs(interfaces=["zmapi"])
        out(configs)
        with can.Bus(interface="zmapi", channel=configs[0]["channel"], bitrate=250000) as bus:
            out({"class": type(bus).__name__, "info": bus.channel_info})
        """)
    assert rows[0]["module"].startswith(str(bench.target))
    channels = {c["channel"]: c for c in rows[1]}
    assert {"10356/0", "10356/1", "10357/0", "10357/1"} <= set(channels)
    assert all(c["interface"] == "zmapi" and c["fd"] for k, c in channels.items() if k.startswith("103"))
    assert rows[2]["class"] == "ZmapiBus" and "10356/0" in rows[2]["info"]


def test_selectors_of_zmcli_name_the_same_channels(bench):
    rows = bench.script("""
        import zmapi
        names = {d.index: d for d in zmapi.enumerate()}
        for sel in ["10357/1", "5A4D00000002/1", "5a4d00000002/1", "3", names[3].name]:
            out([sel, zmapi.resolve(sel).selector])
        for sel in ["10357/8", "12/0", "", "10357/x", "99999/0", "no such channel"]:
            try:
                zmapi.resolve(sel)
                out([sel, None])
            except zmapi.SelectorError as e:
                out([sel, "error", str(e)])
        """)
    assert [r[1] for r in rows[:5]] == ["10357/1"] * 5
    assert all(r[1] == "error" for r in rows[5:]), rows[5:]


def test_library_lookup_order(bench):
    """ZMAPI_LIBRARY first (and a wrong one is reported, not replaced), then
    the build tree of a source checkout, then the loader path."""
    probe = ("import zmapi, zmapi._lib as Z\n"
             "try:\n"
             "    n = len(zmapi.enumerate())\n"
             "    maps = open('/proc/self/maps').read()\n"
             "    print([l.split()[-1] for l in maps.splitlines() if 'libzmapi' in l][0], n)\n"
             "except OSError as e:\n"
             "    print('error', e)\n")
    src = str(SOURCE_DIR / "python")
    loader = f"{build_path('zmapi')}:{bench.env['LD_LIBRARY_PATH']}"
    cases = [
        (dict(PYTHONPATH=str(bench.target), ZMAPI_LIBRARY="/nonexistent/libzmapi.so.1", LD_LIBRARY_PATH=loader),
         "error /nonexistent"),
        (dict(PYTHONPATH=src, ZMAPI_LIBRARY=str(LIBZMAPI)), str(LIBZMAPI)),
        (dict(PYTHONPATH=src, ZM_BUILD_DIR=str(build_path())), str(LIBZMAPI)),
        (dict(PYTHONPATH=str(bench.target), LD_LIBRARY_PATH=loader), str(LIBZMAPI)),
        (dict(PYTHONPATH=str(bench.target)), "error"),
    ]
    for extra, expected in cases:
        env = {k: v for k, v in bench.env.items() if k not in ("ZMAPI_LIBRARY", "ZM_BUILD_DIR")}
        env.update(extra)
        r = bench.sandbox.run(["/usr/bin/python3", "-c", probe], env=env)
        assert r.returncode == 0, r.stderr
        if expected.startswith("error"):
            # A wrong explicit choice is named, and nothing else is tried.
            assert r.stdout.startswith("error") and expected[6:] in r.stdout, (extra, r.stdout)
            assert os.path.realpath(LIBZMAPI) not in r.stdout and str(LIBZMAPI) not in r.stdout
        else:
            # /proc/self/maps names the file behind the soname link.
            assert os.path.realpath(r.stdout.split()[0]) == os.path.realpath(expected), (extra, r.stdout)
            assert int(r.stdout.split()[1]) >= 4, r.stdout


# ---- errors at open, refused frames, lifetime ---------------------------------------

def test_open_errors_name_the_selector_or_rate_and_leave_nothing_open(bench):
    holder = bench.popen_script("""
        bus = can.Bus(interface="zmapi", channel="10357/1")
        print("held", flush=True)
        sys.stdin.read()
        """)
    assert holder.stdout.readline().strip() == "held"
    rows = bench.script("""
        cases = [dict(channel="99999/0"), dict(channel="10356/9"), dict(channel="no such channel"),
                 dict(channel="10356/0", bitrate=500500), dict(channel="10356/0", bitrate=0),
                 dict(channel="10356/0", fd=True, data_bitrate=123456789),
                 dict(channel="10357/1", bitrate=250000)]
        for kw in cases:
            try:
                can.Bus(interface="zmapi", **kw).shutdown()
                out({"kw": kw, "ok": True})
            except can.CanInitializationError as e:
                out({"kw": kw, "error": str(e)})
        # Nothing was left open: the same channel opens at once.
        with can.Bus(interface="zmapi", channel="10356/0") as bus:
            out({"reopened": bus.channel_info})
        """)
    holder.stdin.close()
    holder.wait(timeout=20)
    *errors, last = rows
    assert all("error" in r for r in errors), errors
    for r in errors:
        assert repr(r["kw"]["channel"]) in r["error"]
    assert "500500" in errors[3]["error"] and "123456789" in errors[5]["error"]
    # The library's refusal (the channel held by another process) carries its status text.
    assert "ZM_ERROR_HWINUSE" in errors[6]["error"] and "250000" in errors[6]["error"]
    assert "10356/0" in last["reopened"]


BAD_FRAMES = [
    ("classic dlc 9", dict(arbitration_id=1, data=b"", dlc=9, is_extended_id=False), False),
    ("classic 9 bytes", dict(arbitration_id=1, data=bytes(9), is_extended_id=False, check=False), False),
    ("fd 65 bytes", dict(arbitration_id=1, data=bytes(65), is_fd=True, is_extended_id=False, check=False), True),
    ("fd on a classic bus", dict(arbitration_id=1, data=bytes(12), is_fd=True, is_extended_id=False), False),
    ("fd remote", dict(arbitration_id=1, is_remote_frame=True, is_fd=True, is_extended_id=False, check=False), True),
    ("standard id above 0x7FF", dict(arbitration_id=0x800, is_extended_id=False, check=False), False),
    ("extended id above 29 bits", dict(arbitration_id=0x20000000, is_extended_id=True, check=False), False),
    ("brs on a classic frame", dict(arbitration_id=1, bitrate_switch=True, is_extended_id=False), False),
]


def test_frames_the_type_cannot_carry_are_refused_before_the_library(bench):
    rows = bench.script(f"""
        buses = {{False: can.Bus(interface="zmapi", channel="10356/0"),
                  True: can.Bus(interface="zmapi", channel="10356/1", fd=True)}}
        for name, kw, fd in {[(n, k, f) for n, k, f in BAD_FRAMES]!r}:
            try:
                buses[fd].send(can.Message(**kw))
                out([name, "sent"])
            except ValueError as e:
                out([name, "refused", str(e)])
        for b in buses.values():
            b.shutdown()
        """)
    assert [r[1] for r in rows] == ["refused"] * len(BAD_FRAMES), rows
    assert not [e for e in bench.log("a", "out")], "a refused frame reached the device"


def test_gc_and_interpreter_exit_close_drain_and_stop(bench):
    receiver = bench.popen_script("""
        bus = can.Bus(interface="zmapi", channel="10357/0")
        print("ready", flush=True)
        ids = []
        while (m := bus.recv(3)) is not None:
            ids.append(m.arbitration_id)
        out(ids)
        """)
    assert receiver.stdout.readline().strip() == "ready"
    rows = bench.script("""
        import gc
        bus = can.Bus(interface="zmapi", channel="10356/0")
        del bus
        gc.collect()
        # Collected without shutdown(): the channel is closed, so it opens again.
        bus = can.Bus(interface="zmapi", channel="10356/0")
        bus.send_periodic(can.Message(arbitration_id=0x7AA, data=b"\\x01", is_extended_id=False), 0.05)
        for i in range(300):
            bus.send(can.Message(arbitration_id=i, data=i.to_bytes(2, "big"), is_extended_id=False))
        out({"threads": [t.name for t in threading.enumerate()]})
        # exit without shutdown()
        """)
    assert rows[0]["threads"] == ["MainThread"]
    out, err = receiver.communicate(timeout=60)
    ids = json.loads(out.splitlines()[-1])
    assert [i for i in ids if i != 0x7AA] == list(range(300)), "queued frames lost at exit"
    # The hardware task went with the bus: nothing of it is left on the device.
    tasks = [e for e in bench.ctrl_requests("a", 0xC9)]
    assert tasks and bytes.fromhex(tasks[-1]["data"])[0] == 0
    r = bench.run("txtask", "list", "--channel=10356/0", "--format=json")
    assert r.returncode == 0, r.stderr
    assert "0x7AA" not in r.stdout.upper().replace("0X", "0x")


def test_shutdown_from_another_thread_ends_a_blocked_recv(bench):
    rows = bench.script("""
        bus = can.Bus(interface="zmapi", channel="10356/0")
        result = []
        def reader():
            try:
                result.append(repr(bus.recv()))          # no timeout: only the shutdown ends it
            except can.CanOperationError as e:
                result.append("CanOperationError")
        t = threading.Thread(target=reader)
        t.start()
        time.sleep(0.3)
        bus.shutdown()
        t.join(20)
        out({"alive": t.is_alive(), "result": result})
        """)
    assert rows == [{"alive": False, "result": ["CanOperationError"]}]


def test_concurrent_send_and_recv_from_two_threads(bench):
    rows = bench.script("""
        a = can.Bus(interface="zmapi", channel="10356/0")
        b = can.Bus(interface="zmapi", channel="10357/0")
        N = 2000
        got = {"a": [], "b": []}
        def sender(bus, base, confirm):
            for i in range(N):
                bus.send(can.Message(arbitration_id=base, data=i.to_bytes(4, "little"), is_extended_id=False),
                         timeout=2 if confirm and i % 10 == 0 else None)
        def receiver(bus, key):
            while len(got[key]) < N and (m := bus.recv(5)) is not None:
                got[key].append(int.from_bytes(m.data, "little"))
        threads = [threading.Thread(target=sender, args=(a, 0x100, True)),
                   threading.Thread(target=sender, args=(a, 0x100, False)),
                   threading.Thread(target=receiver, args=(a, "a")),
                   threading.Thread(target=sender, args=(b, 0x200, False)),
                   threading.Thread(target=receiver, args=(b, "b"))]
        # a sends twice N frames from two threads while it receives N from b.
        for t in threads: t.start()
        for t in threads: t.join(120)
        rest = []
        while (m := b.recv(0.5)) is not None:
            rest.append(int.from_bytes(m.data, "little"))
        out({"a": got["a"], "b": got["b"] + rest, "alive": [t.is_alive() for t in threads]})
        a.shutdown(); b.shutdown()
        """, timeout=300)
    row = rows[0]
    assert row["alive"] == [False] * 5
    assert row["a"] == list(range(2000))
    assert sorted(row["b"]) == sorted(list(range(2000)) * 2)


def test_flush_tx_buffer_keeps_what_was_received(bench):
    for i in range(5):
        bench.ctl("inject", "b", "0", "can", hex(0x600 + i), "0102")
    rows = bench.script("""
        bus = can.Bus(interface="zmapi", channel="10357/0")
        bus.flush_tx_buffer()
        ids = []
        while (m := bus.recv(0.3)) is not None:
            ids.append(m.arbitration_id)
        out(ids)
        bus.shutdown()
        """)
    # Injected before the open: only what arrives after it counts.
    rows2 = bench.popen_script("""
        bus = can.Bus(interface="zmapi", channel="10357/0")
        print("open", flush=True)
        sys.stdin.readline()
        bus.flush_tx_buffer()
        ids = []
        while (m := bus.recv(0.3)) is not None:
            ids.append(m.arbitration_id)
        out(ids)
        bus.shutdown()
        """)
    assert rows2.stdout.readline().strip() == "open"
    for i in range(5):
        bench.ctl("inject", "b", "0", "can", hex(0x600 + i), "0102")
    rows2.stdin.write("go\n")
    rows2.stdin.flush()
    out, err = rows2.communicate(timeout=60)
    assert json.loads(out.splitlines()[-1]) == [0x600 + i for i in range(5)], err
    assert rows == [[]]


# ---- socketcand peer ---------------------------------------------------------------

def test_socketcand_client_and_zmapi_bus_see_each_other(bench):
    rows = bench.script(f"""
        ours = can.Bus(interface="zmapi", channel="10356/0")
        peer = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port={PORT})
        time.sleep(0.3)
        a = [can.Message(arbitration_id=(0x18DA0000 if i % 2 else 0x100) + i, data=bytes([i] * (i % 9)),
                         is_extended_id=i % 2 == 1) for i in range(20)]
        for m in a:
            ours.send(m, timeout=2)
        seen_by_peer = [fields(m) for m in (peer.recv(5) for _ in a) if m]
        b = [can.Message(arbitration_id=(0x1234500 if i % 2 else 0x500) + i, data=bytes([0xA0 + i] * 8),
                         is_extended_id=i % 2 == 1) for i in range(20)]
        for m in b:
            peer.send(m)
        seen_by_us = [fields(m) for m in (ours.recv(5) for _ in b) if m]
        out({{"a": [fields(m) for m in a], "peer": seen_by_peer, "b": [fields(m) for m in b], "us": seen_by_us}})
        ours.shutdown(); peer.shutdown()
        """)
    row = rows[0]
    # python-can 4.1's socketcand client reports every frame as extended and
    # sends the identifier's width only: compare what it carries.
    strip = lambda fs: [{k: f[k] for k in ("id", "dlc", "data")} for f in fs]  # noqa: E731
    assert strip(row["peer"]) == strip(row["a"])
    assert row["us"] == [dict(f, rx=True) for f in row["b"]]


# ---- periodic sends ----------------------------------------------------------------

def test_hardware_periodic_send_count_jitter_modify_and_stop(bench):
    rows = bench.script("""
        from zmapi.can_interface import HardwareCyclicTask
        rx = can.Bus(interface="zmapi", channel="10357/0")
        tx = can.Bus(interface="zmapi", channel="10356/0")
        task = tx.send_periodic(can.Message(arbitration_id=0x321, data=b"\\x11" * 8, is_extended_id=False),
                                0.010, duration=1.0)
        out({"hardware": isinstance(task, HardwareCyclicTask)})
        times = []
        while (m := rx.recv(0.5)) is not None:
            times.append(m.timestamp)
        gaps = [b - a for a, b in zip(times, times[1:])]
        out({"count": len(times), "mean_ms": 1000 * sum(gaps) / len(gaps),
             "jitter_ms": 1000 * max(abs(g - 0.010) for g in gaps)})
        task.stop()

        task = tx.send_periodic(can.Message(arbitration_id=0x322, data=b"\\x01", is_extended_id=False), 0.010)
        payloads = []
        def collect(n):
            while len(payloads) < n and (m := rx.recv(2)) is not None:
                payloads.append(bytes(m.data).hex())
        collect(20)
        task.modify_data(can.Message(arbitration_id=0x322, data=b"\\x02", is_extended_id=False))
        collect(60)
        task.stop()
        time.sleep(0.1)
        while rx.recv(0.1) is not None:
            pass
        after = rx.recv(0.5)
        out({"payloads": payloads, "after_stop": after is not None})
        rx.shutdown(); tx.shutdown()
        """, timeout=120)
    hw, timing, mod = rows
    assert hw["hardware"]
    assert 95 <= timing["count"] <= 105
    print(f"hardware task 10 ms: {timing['count']} frames, mean gap {timing['mean_ms']:.3f} ms, "
          f"max deviation {timing['jitter_ms']:.3f} ms")
    p = mod["payloads"]
    assert p[:20] == ["01"] * 20 and p[-10:] == ["02"] * 10
    assert p == sorted(p), "the old payload came back after modify_data"
    assert not mod["after_stop"]
    # The device ran the task: the table writes reached it (0xC9), none of it in software.
    written = [bytes.fromhex(e["data"]) for e in bench.ctrl_requests("a", 0xC9)]
    assert any(w[0] == 1 and int.from_bytes(w[12:16], "little") == 0x322 for w in written)
    assert len([e for e in bench.log("a", "out")]) == 0


def test_task_limit_falls_back_to_python_cans_thread(bench):
    # Device b reports no task capacity and runs firmware 2: one slot.
    rows = bench.script("""
        from zmapi.can_interface import HardwareCyclicTask
        from can.broadcastmanager import ThreadBasedCyclicSendTask
        rx = can.Bus(interface="zmapi", channel="10356/0")
        tx = can.Bus(interface="zmapi", channel="10357/0")
        t1 = tx.send_periodic(can.Message(arbitration_id=0x1, data=b"\\x01", is_extended_id=False), 0.02)
        t2 = tx.send_periodic(can.Message(arbitration_id=0x2, data=b"\\x02", is_extended_id=False), 0.02)
        t3 = tx.send_periodic([can.Message(arbitration_id=0x3, data=b"\\x03", is_extended_id=False)] * 2, 0.02)
        out([type(t).__name__ for t in (t1, t2, t3)])
        seen = set()
        end = time.time() + 10
        while seen != {1, 2, 3} and time.time() < end:
            m = rx.recv(1)
            if m:
                seen.add(m.arbitration_id)
        out(sorted(seen))
        tx.stop_all_periodic_tasks()
        time.sleep(0.1)
        while rx.recv(0.1) is not None:
            pass
        out({"after": rx.recv(0.3) is not None})
        rx.shutdown(); tx.shutdown()
        """)
    assert rows[0] == ["HardwareCyclicTask", "ThreadBasedCyclicSendTask", "ThreadBasedCyclicSendTask"]
    assert rows[1] == [1, 2, 3]
    assert rows[2] == {"after": False}


# ---- filters -----------------------------------------------------------------------

PROBE_FRAMES = [(0x100, False), (0x101, False), (0x1FF, False), (0x200, False), (0x7FF, False), (0x000, False),
                (0x100, True), (0x12345, True), (0x1FFFFFFF, True), (0x18DAF110, True), (0x18DAF111, True)]

FILTER_CASES = [
    ("exact standard", [dict(can_id=0x100, can_mask=0x7FF, extended=False)], [(0x100, False)]),
    ("standard id, either kind", [dict(can_id=0x100, can_mask=0x7FF)], [(0x100, False), (0x100, True)]),
    ("mask of a range", [dict(can_id=0x100, can_mask=0x700, extended=False)],
     [(0x100, False), (0x101, False), (0x1FF, False)]),
    ("extended only", [dict(can_id=0x18DAF110, can_mask=0x1FFFFFF0, extended=True)],
     [(0x18DAF110, True), (0x18DAF111, True)]),
    ("mask 0 extended", [dict(can_id=0, can_mask=0, extended=True)],
     [(0x100, True), (0x12345, True), (0x1FFFFFFF, True), (0x18DAF110, True), (0x18DAF111, True)]),
    ("two filters", [dict(can_id=0x7FF, can_mask=0x7FF, extended=False), dict(can_id=0x12345, can_mask=0x1FFFFFFF)],
     [(0x7FF, False), (0x12345, True)]),
    # More filters than any device holds: exact all the same.
    ("twelve filters", [dict(can_id=i, can_mask=0x1FFFFFFF, extended=False) for i in (0, 0x200, 0x7FF)] +
     [dict(can_id=0x1000 + i, can_mask=0x1FFFFFFF, extended=True) for i in range(8)] +
     [dict(can_id=0x18DAF111, can_mask=0x1FFFFFFF, extended=True)],
     [(0x000, False), (0x200, False), (0x7FF, False), (0x18DAF111, True)]),
    ("none", None, PROBE_FRAMES),
]


def test_filters_table(bench):
    rows = bench.script(f"""
        rx = can.Bus(interface="zmapi", channel="10357/0")
        tx = can.Bus(interface="zmapi", channel="10356/0")
        for name, filters, _ in {FILTER_CASES!r}:
            rx.set_filters(filters)
            for ident, ext in {PROBE_FRAMES!r}:
                tx.send(can.Message(arbitration_id=ident, is_extended_id=ext, data=b"\\x00"), timeout=2)
            got = []
            while (m := rx.recv(0.3)) is not None:
                got.append([m.arbitration_id, m.is_extended_id])
            out([name, got])
        rx.shutdown(); tx.shutdown()
        """, timeout=180)
    assert [r[0] for r in rows] == [c[0] for c in FILTER_CASES]
    for (name, _, expected), (_, got) in zip(FILTER_CASES, rows):
        assert [tuple(g) for g in got] == [f for f in PROBE_FRAMES if f in expected], name
    # The device gets only the filter record its interface defines: accept-all
    # (first word 1), written once; the exact test is python-can's.
    writes = bench.ctrl_requests("b", 0xC8, "out")
    assert writes and {w["value"] for w in writes} == {0}, writes
    assert all(bytes.fromhex(w["data"])[:4] == b"\x01\0\0\0" for w in writes), writes


# ---- bus state ------------------------------------------------------------------------

def test_mismatched_bit_rates_drive_the_channel_bus_off(bench):
    rows = bench.script("""
        a = can.Bus(interface="zmapi", channel="10356/1", bitrate=500000)
        b = can.Bus(interface="zmapi", channel="10357/1", bitrate=250000)
        out({"before": a.state.name})
        for i in range(40):
            try:
                a.send(can.Message(arbitration_id=0x10, data=b"\\x01", is_extended_id=False), timeout=0)
            except can.CanOperationError:
                break
        time.sleep(0.3)
        out({"after": a.state.name, "other": b.state.name})
        err = a.recv(0.5)
        out({"error_frame": err.is_error_frame, "id": err.arbitration_id, "tec": err.data[6]} if err else None)
        try:
            a.send(can.Message(arbitration_id=0x10, data=b"\\x01", is_extended_id=False), timeout=0.3)
            out({"send": "ok"})
        except can.CanTimeoutError as e:
            out({"send": "timeout"})
        except can.CanOperationError as e:
            out({"send": "error"})
        a.shutdown(); b.shutdown()
        """)
    assert rows[0] == {"before": "ACTIVE"}
    assert rows[1]["after"] == "ERROR"
    # Reported to readers as python-can error frames (bus-off class).
    assert rows[2] == {"error_frame": True, "id": 0x40, "tec": 255}
    assert rows[3]["send"] in ("timeout", "error")


def test_state_passive_from_the_error_counters(bench):
    proc = bench.popen_script("""
        bus = can.Bus(interface="zmapi", channel="10356/0")
        for line in sys.stdin:
            state = bus.state.name
            err = bus.recv(0.2)
            out([state, [err.arbitration_id, err.data[1], err.data[6]] if err and err.is_error_frame else None])
        bus.shutdown()
        """)
    states = []
    for tec in (0, 130, 256):
        bench.ctl("counters", "a", "0", tec, 0)
        proc.stdin.write("?\n")
        proc.stdin.flush()
        states.append(json.loads(proc.stdout.readline()))
    proc.stdin.close()
    proc.wait(timeout=20)
    assert states == [["ACTIVE", None], ["PASSIVE", [0x04, 0x20, 130]], ["ERROR", [0x40, 0, 255]]]


# ---- scapy ISO-TP over a ZmapiBus ---------------------------------------------------

def test_scapy_isotp_over_zmapi_bus_with_zmcli_isotp_recv(bench):
    data = bytes((i * 7 + 3) & 0xFF for i in range(4095))
    scapy = bench.popen_script("""
        from scapy.config import conf
        conf.contribs["CANSocket"] = {"use-python-can": True}
        from scapy.contrib.cansocket_python_can import PythonCANSocket
        from scapy.contrib.isotp import ISOTPSoftSocket
        can_sock = PythonCANSocket(interface="zmapi", channel="10357/0", bitrate=500000)
        with ISOTPSoftSocket(can_sock, tx_id=0x7E8, rx_id=0x7E0) as sock:
            print("joined", flush=True)
            data = bytes.fromhex(sys.stdin.readline())
            sock.send(data)
            print("sent", flush=True)
            sys.stdin.readline()
        can_sock.close()
        """)
    assert scapy.stdout.readline().strip() == "joined", scapy.stderr.read()
    bench.ctl("log-clear", "a")
    p = bench.popen("isotp", "recv", "--channel=10356/0", "--reqid=0x7E0", "--respid=0x7E8", "--timeout=20000",
                    "--format=json")
    # isotp recv has opened its channel once it set the receive filter.
    import time
    end = time.time() + 20
    while not bench.ctrl_requests("a", 0xC8) and time.time() < end:
        time.sleep(0.05)
    scapy.stdin.write(data.hex() + "\n")
    scapy.stdin.flush()
    out, err = p.communicate(timeout=60)
    scapy.stdin.write("done\n")
    scapy.stdin.flush()
    scapy.wait(timeout=30)
    assert p.returncode == 0, err
    doc = json.loads(out)
    assert doc["bytes"] == 4095 and doc["data"] == data.hex().upper()
