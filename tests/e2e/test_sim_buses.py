"""The simulator as separate processes see it: the fake libusb loaded into
this process with ctypes, python-can and scapy's ISO-TP joining a bus over
socketcand inside the test's namespace, and zmsim's control client."""
from __future__ import annotations

import ctypes
import json
import os
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from simbench import FAKEUSB_DIR, ZMSIM, SimBench

FAKEUSB = FAKEUSB_DIR / "libusb-1.0.so.0"

CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: one, pid: 0x5021, serial: SN-ONE, uid: 5A4D0000000A, firmware: 2.6.0.0,
         ports: [{bus: A}, {bus: B}]}
      - {name: two, pid: 0x5021, serial: SN-TWO, uid: 5A4D0000000B, firmware: 2.6.0.0,
         ports: [{bus: A}, {bus: C}]}
    """)


class Desc(ctypes.Structure):
    _fields_ = [("bLength", ctypes.c_uint8), ("bDescriptorType", ctypes.c_uint8), ("bcdUSB", ctypes.c_uint16),
                ("bDeviceClass", ctypes.c_uint8), ("bDeviceSubClass", ctypes.c_uint8),
                ("bDeviceProtocol", ctypes.c_uint8), ("bMaxPacketSize0", ctypes.c_uint8),
                ("idVendor", ctypes.c_uint16), ("idProduct", ctypes.c_uint16), ("bcdDevice", ctypes.c_uint16),
                ("iManufacturer", ctypes.c_uint8), ("iProduct", ctypes.c_uint8), ("iSerialNumber", ctypes.c_uint8),
                ("bNumConfigurations", ctypes.c_uint8)]


class Usb:
    """The libusb API of the fake library, as the device library calls it."""

    def __init__(self, socket: str):
        os.environ["ZMSIM_SOCKET"] = socket
        self.lib = lib = ctypes.CDLL(str(FAKEUSB))
        vp = ctypes.c_void_p
        lib.libusb_get_device_list.argtypes = [vp, ctypes.POINTER(ctypes.POINTER(vp))]
        lib.libusb_get_device_list.restype = ctypes.c_ssize_t
        lib.libusb_get_device_descriptor.argtypes = [vp, ctypes.POINTER(Desc)]
        lib.libusb_open.argtypes = [vp, ctypes.POINTER(vp)]
        lib.libusb_close.argtypes = [vp]
        lib.libusb_free_device_list.argtypes = [ctypes.POINTER(vp), ctypes.c_int]
        lib.libusb_get_string_descriptor_ascii.argtypes = [vp, ctypes.c_uint8, ctypes.c_char_p, ctypes.c_int]
        lib.libusb_claim_interface.argtypes = [vp, ctypes.c_int]
        lib.libusb_control_transfer.argtypes = [vp, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint16,
                                                ctypes.c_char_p, ctypes.c_uint16, ctypes.c_uint]
        lib.libusb_bulk_transfer.argtypes = [vp, ctypes.c_ubyte, ctypes.c_char_p, ctypes.c_int,
                                             ctypes.POINTER(ctypes.c_int), ctypes.c_uint]
        self.ctx = vp()
        assert lib.libusb_init(ctypes.byref(self.ctx)) == 0
        self.handles = []

    def open(self, uid: str):
        lst = ctypes.POINTER(ctypes.c_void_p)()
        n = self.lib.libusb_get_device_list(self.ctx, ctypes.byref(lst))
        found = None
        for i in range(n):
            d = Desc()
            self.lib.libusb_get_device_descriptor(lst[i], ctypes.byref(d))
            h = ctypes.c_void_p()
            if d.idVendor != 0x0810 or self.lib.libusb_open(lst[i], ctypes.byref(h)) != 0:
                continue
            buf = ctypes.create_string_buffer(13)
            self.lib.libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buf, 13)
            if buf.value.decode() == uid and found is None:
                found = h
            else:
                self.lib.libusb_close(h)
        self.lib.libusb_free_device_list(lst, 1)
        assert found is not None, f"no analyzer {uid}"
        assert self.lib.libusb_claim_interface(found, 0) == 0
        self.handles.append(found)
        return found

    def ctrl_out(self, h, code: int, value: int, index: int, data: bytes = b"") -> int:
        return self.lib.libusb_control_transfer(h, 0x40, code, value, index, data or None, len(data), 1000)

    def ctrl_in(self, h, code: int, value: int, index: int, n: int) -> bytes:
        buf = ctypes.create_string_buffer(n)
        rc = self.lib.libusb_control_transfer(h, 0xC0, code, value, index, buf, n, 1000)
        assert rc >= 0, rc
        return buf.raw[:rc]

    def write(self, h, data: bytes) -> int:
        done = ctypes.c_int()
        rc = self.lib.libusb_bulk_transfer(h, 0x01, data, len(data), ctypes.byref(done), 1000)
        assert rc == 0 and done.value == len(data), (rc, done.value)
        return done.value

    def read(self, h, timeout_ms: int = 500) -> list[dict]:
        buf = ctypes.create_string_buffer(65536)
        done = ctypes.c_int()
        rc = self.lib.libusb_bulk_transfer(h, 0x81, buf, 65536, ctypes.byref(done), timeout_ms)
        if rc == -7:   # LIBUSB_ERROR_TIMEOUT: nothing there
            return []
        assert rc == 0, rc
        return parse(buf.raw[:done.value])

    def close(self):
        for h in self.handles:
            self.lib.libusb_close(h)
        self.lib.libusb_exit(self.ctx)


def can_record(port: int, can_id: int, data: bytes) -> bytes:
    size = (8 + len(data) + 3) & ~3
    payload = struct.pack("<II", can_id, len(data)) + data.ljust(size - 8, b"\0")
    return struct.pack("<BBHI", 2 | ((port // 16) << 5), (port % 16) | (15 << 4), size, 0) + payload


def parse(stream: bytes) -> list[dict]:
    out = []
    pos = 0
    while pos + 8 <= len(stream):
        b0, b1, length, ts = struct.unpack_from("<BBHI", stream, pos)
        can_id, ctrl = struct.unpack_from("<II", stream, pos + 8)
        dlc = ctrl & 0xF
        out.append({"type": b0 & 0xF, "port": (b0 >> 5) * 16 + (b1 >> 4), "id": can_id, "ts": ts,
                    "data": stream[pos + 16:pos + 16 + min(dlc, 8)]})
        pos += 8 + length
    assert pos == len(stream)
    return out


def status(usb: Usb, h, port: int) -> dict:
    raw = usb.ctrl_in(h, 0xD1, 0, port, 8)
    keys = ("busoff", "cfg", "txbp", "rxbp", "txwarn", "rxwarn", "tec", "rec")
    return dict(zip(keys, raw))


PEER = textwrap.dedent("""\
    import sys, can
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
    print("joined", flush=True)
    bus.send(can.Message(arbitration_id=0x123, data=[1, 2, 3], is_extended_id=False))
    got = bus.recv(timeout=10)
    print("got" if got else "nothing", hex(got.arbitration_id) if got else "", got.data.hex() if got else "",
          flush=True)
    bus.shutdown()
    """)


@pytest.fixture
def usb_sim(sandbox):
    sim = SimBench(sandbox, None, CONFIG)
    usb = Usb(sim.socket)
    yield sim, usb
    usb.close()


def test_python_can_over_socketcand_exchanges_frames_with_a_port(sandbox, usb_sim):
    sim, usb = usb_sim
    h = usb.open("5A4D0000000A")
    assert usb.ctrl_out(h, 0xC0, 0, 0) == 0   # port 0 normal: it acknowledges
    peer = sandbox.popen([sys.executable, "-c", PEER])
    assert peer.stdout.readline().strip() == "joined"

    # python-can's frame reaches the simulated port.
    deadline = time.time() + 10
    frames = []
    while time.time() < deadline and not frames:
        frames = [f for f in usb.read(h) if f["type"] == 2]
    assert frames and frames[0]["id"] == 0x123 and frames[0]["data"] == b"\x01\x02\x03"
    assert frames[0]["port"] == 0

    # And the port's frame reaches python-can, acknowledged by it.
    usb.write(h, can_record(0, 0x456, b"\xde\xad\xbe\xef"))
    out, err = peer.communicate(timeout=20)
    assert peer.returncode == 0, err
    assert out.split() == ["got", "0x456", "deadbeef"]
    events = [f for f in usb.read(h) if f["type"] == 2 | 8]
    assert [e["id"] for e in events] == [0x456]
    assert status(usb, h, 0)["tec"] == 0


def test_frames_cross_a_bus_between_devices_and_errors_confine_senders(usb_sim):
    sim, usb = usb_sim
    one, two = usb.open("5A4D0000000A"), usb.open("5A4D0000000B")
    for h in (one, two):
        assert usb.ctrl_out(h, 0xC0, 0, 0) == 0
    usb.write(one, can_record(0, 0x101, b"\x11\x22"))
    got = usb.read(two)
    assert [(f["type"], f["port"], f["id"], f["data"]) for f in got] == [(2, 0, 0x101, b"\x11\x22")]
    assert [(f["type"], f["id"]) for f in usb.read(one)] == [(10, 0x101)]

    # Device two's port 0 at another bit rate: the sender goes bus-off on the
    # 32nd attempt and nothing arrives.
    rate = struct.pack("<HHBBBBHH", 250, 2000, 0, 0, 0, 0, 0, 0)
    assert usb.ctrl_out(two, 0xC2, 0, 0, rate) == 12
    for attempt in range(1, 33):
        usb.write(one, can_record(0, 0x7, b""))
        st = status(usb, one, 0)
        assert st["busoff"] == (1 if attempt == 32 else 0), attempt
    assert st["tec"] == 255
    assert usb.read(two, 100) == []
    assert json_status(sim, "one", 0)["busoff"] is True

    # Alone on bus B, port 1 stops at error-passive.
    assert usb.ctrl_out(one, 0xC0, 0, 1) == 0
    for _ in range(20):
        usb.write(one, can_record(1, 0x9, b""))
    st = status(usb, one, 1)
    assert (st["tec"], st["txbp"], st["busoff"]) == (128, 1, 0)

    # The request log shows exactly what this test asked of device two.
    ctrl = [line for line in sim.ctl("log", "two", "ctrl").splitlines()]
    requests = [(r["data"]["request"], r["data"]["value"], r["data"]["index"]) for r in map(json_load, ctrl)]
    assert requests == [(0xC0, 0, 0), (0xC2, 0, 0)]


def json_load(line: str) -> dict:
    import json
    return json.loads(line)


def json_status(sim: SimBench, dev: str, port: int) -> dict:
    return json_load(sim.ctl("status", dev, str(port)))


def test_zmsim_reports_bad_configurations_and_commands(sandbox, tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text("devices:\n  - {firmware: 2.6}\n")
    r = sandbox.run([ZMSIM, f"--config={bad}", f"--socket={sandbox.dirs['TMPDIR']}/x.sock"])
    assert r.returncode == 1
    assert r.stderr == 'ERROR: "firmware" must look like 2.6.0.0\n'

    sim = SimBench(sandbox, None, CONFIG)
    r = subprocess.run([str(ZMSIM), "ctl", f"--socket={sim.socket}", "stall", "nosuch", "0xC0", "on"],
                       capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (1, 'ERROR: no device "nosuch"\n')
    r = subprocess.run([str(ZMSIM), "ctl", f"--socket={sandbox.dirs['TMPDIR']}/none.sock", "devices"],
                       capture_output=True, text=True)
    assert r.returncode == 1 and r.stderr.startswith("ERROR: cannot reach the simulator")
    assert sim.ctl("send", "A", "0x10", "01") == "unacknowledged\n"   # every port is off


ISOTP_ECU = textwrap.dedent("""\
    from scapy.config import conf
    conf.contribs["CANSocket"] = {"use-python-can": True}
    from scapy.contrib.cansocket_python_can import PythonCANSocket
    from scapy.contrib.isotp import ISOTPSoftSocket
    can_sock = PythonCANSocket(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
    with ISOTPSoftSocket(can_sock, tx_id=0x7E8, rx_id=0x7E0, padding=True) as sock:
        print("joined", flush=True)
        req = sock.sniff(count=1, timeout=15)
        data = bytes(req[0].data) if req else b""
        print("request", data.hex(), flush=True)
        sock.send(bytes([0x62]) + bytes(range(1, 20)))
        import time
        time.sleep(1)
    can_sock.close()
    """)


def test_scapy_isotp_ecu_answers_a_port_with_a_multi_frame_response(sandbox, usb_sim):
    sim, usb = usb_sim
    h = usb.open("5A4D0000000A")
    assert usb.ctrl_out(h, 0xC0, 0, 0) == 0
    ecu = sandbox.popen([sys.executable, "-c", ISOTP_ECU])
    assert ecu.stdout.readline().strip() == "joined"

    def frames(n, timeout=10):
        got, end = [], time.time() + timeout
        while len(got) < n and time.time() < end:
            got += [f for f in usb.read(h) if f["type"] == 2]
        return got

    usb.write(h, can_record(0, 0x7E0, bytes([0x03, 0x22, 0xF1, 0x90, 0, 0, 0, 0])))   # single frame
    assert ecu.stdout.readline().split() == ["request", "22f190"]
    first = frames(1)
    assert first[0]["id"] == 0x7E8 and first[0]["data"][:2] == bytes([0x10, 20])   # first frame, 20 bytes
    usb.write(h, can_record(0, 0x7E0, bytes([0x30, 0, 0, 0, 0, 0, 0, 0])))          # flow control: send all
    rest = frames(2)
    payload = first[0]["data"][2:] + rest[0]["data"][1:] + rest[1]["data"][1:]
    assert [f["data"][0] for f in rest] == [0x21, 0x22]
    assert payload[:20] == bytes([0x62]) + bytes(range(1, 20))
    ecu.communicate(timeout=20)


# A slave on bus L held by the daemon, a master on another analyzer on the
# same bus (the second LIN port the default bench lacks).
LIN_CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: mix4, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: C, cap: 6}, {bus: D, cap: 2}, {bus: L, cap: 1}]}
      - {name: lin2, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0,
         ports: [{bus: L, cap: 1}, {bus: M, cap: 1}]}
    """)


@pytest.mark.parametrize("how", ["remove", "clear"])
def test_removed_and_cleared_lin_responses_are_not_answered(sandbox, zmcli, how):
    """The slave's response table replaces what its earlier writes armed: a
    response removed or cleared is never answered again; the rest stay."""
    bench = SimBench(sandbox, zmcli, LIN_CONFIG)
    try:
        def ok(*words):
            r = bench.run(*words)
            assert r.returncode == 0, (words, r.stdout, r.stderr)

        def master_read(ident, dlc):
            r = bench.run("--format=json", "message", "send", "--channel=10358/0", f"--id={ident}",
                          "--type=master-read", f"--dlc={dlc}", "--timeout=200")
            doc = json.loads(r.stdout)["results"][0]
            return doc["outcome"], doc.get("data") if doc["outcome"] == "ok" else None

        ok("daemon", "start", "--channel=10357/3", "--mode=slave")
        ok("channel", "open", "--channel=10358/0", "--mode=master")
        ok("lin", "response", "set", "--channel=10357/3", "--id=0x20", "--data=01 02")
        ok("lin", "response", "set", "--channel=10357/3", "--id=0x21", "--data=AA")
        assert master_read("0x20", 2) == ("ok", "0102")
        assert master_read("0x21", 1) == ("ok", "AA")
        if how == "remove":
            ok("lin", "response", "remove", "--channel=10357/3", "--id=0x20")
            assert master_read("0x20", 2) == ("no-response", None)
            assert master_read("0x21", 1) == ("ok", "AA")
        else:
            ok("lin", "response", "clear", "--channel=10357/3")
            assert master_read("0x20", 2) == ("no-response", None)
            assert master_read("0x21", 1) == ("no-response", None)
        # Set again after that: answered with the new bytes.
        ok("lin", "response", "set", "--channel=10357/3", "--id=0x20", "--data=05")
        assert master_read("0x20", 1) == ("ok", "05")
    finally:
        bench.run("daemon", "stop")
        bench.stop()
