"""The daemon's XCP master against the simulator's XCP slave on a daemon
channel: every command in text and JSON over address granularity 1/2/4,
both byte orders and classic/FD, the frames our device sent (the slave's
log), the edge cases of the protocol (reserved granularity, ERR packets,
chunked uploads, late answers), A2L symbols through examples/ecu.a2l and a
generated file, the DAQ list with values equal to the slave's memory, the
seed/key libraries, and the endpoint's life with its channel (close,
reopen, daemon restart)."""
from __future__ import annotations

import json
import os
import textwrap
import time

import pytest

from conftest import build_path
from simbench import SimBench

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ECU_A2L = os.path.join(ROOT, "examples", "ecu.a2l")
CH = "--channel=10356/0"


def config(options: str = "", memory: str = "") -> str:
    return textwrap.dedent(f"""\
        devices:
          - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0,
              ports: [{{bus: A, cap: "0x0006"}}, {{bus: B, cap: "0x0006"}}]}}
        xcp_nodes:
          - {{name: s, bus: A, master_id: 0x600, slave_id: 0x601{options}{memory}}}
        """)


def lib(kind: str) -> str:
    path = build_path("tests", "tools", f"libzm_seedkey_{kind}.so")
    assert path.exists(), f"{path} not built (target zm_seedkey_plugins)"
    return str(path)


class Bench(SimBench):
    def __init__(self, sandbox, zmcli, cfg, open_args=()):
        super().__init__(sandbox, zmcli, cfg)
        r = self.run("daemon", "start")
        assert r.returncode == 0, r.stdout + r.stderr
        r = self.run("channel", "open", CH, *open_args)
        assert r.returncode == 0, r.stdout + r.stderr

    def xcp(self, *words, rc=0):
        r = self.run("xcp", *words)
        if rc is not None:
            assert r.returncode == rc, (words, r.stdout, r.stderr)
        return r

    def jx(self, *words, rc=0) -> dict:
        r = self.xcp(*words, "--format=json", rc=rc)
        return json.loads(r.stdout)

    def ctos(self) -> list[str]:
        """The CTOs the slave took, as upper-case hex."""
        out = []
        for line in self.ctl("xcp", "log", "s").splitlines():
            e = json.loads(line)
            if e.get("dir") == "rx":
                out.append(e["data"].upper())
        return out

    def mem(self, address: int, length: int) -> str:
        return self.ctl("xcp", "mem", "s", "read", hex(address), length).strip().upper()


@pytest.fixture
def slave(sandbox, zmcli):
    def make(options="", memory="", open_args=()):
        return Bench(sandbox, zmcli, config(options, memory), open_args)
    return make



def crc32(data: bytes) -> int:
    import zlib
    return zlib.crc32(data) & 0xFFFFFFFF


def be_or_le(value: int, size: int, msb: bool) -> str:
    return value.to_bytes(size, "big" if msb else "little").hex().upper()


# (address granularity, slave msb first, FD): the slave's options, the
# endpoint's flags and the channel's bit rates.
LAYOUTS = [
    (1, False, False), (1, True, False), (2, False, False), (2, True, False), (4, False, False), (4, True, False),
    (1, False, True), (2, True, True), (4, False, True), (4, True, True),
]


def layout_slave(slave, ag, msb, fd, memory=""):
    opts = f", ag: {ag}, msb_first: {'true' if msb else 'false'}"
    if fd:
        opts += ", fd: true, brs: true, max_cto: 64, max_dto: 64"
    b = slave(opts, memory)
    flags = ["--flags=fdf,brs"] if fd else []
    return b, flags


@pytest.mark.parametrize("ag,msb,fd", LAYOUTS)
def test_raw_memory_over_granularity_byte_order_and_framing(slave, ag, msb, fd):
    data = bytes(range(1, 17))
    b, flags = layout_slave(slave, ag, msb, fd, f', memory: [{{address: 0x100, data: "{data.hex()}"}}]')
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", *flags)
    doc = b.jx("connect")
    assert (doc["address_granularity_bytes"], doc["byte_order"], doc["max_cto"], doc["max_dto"]) == \
        (ag, "MSB_FIRST" if msb else "MSB_LAST", 64 if fd else 8, 64 if fd else 8)
    assert b.xcp("connect").stdout == \
        f"XCP connected: MAX_CTO={64 if fd else 8} MAX_DTO={64 if fd else 8} byte_order={doc['byte_order']}\n"
    b.ctl("xcp", "log-clear", "s")

    # Read: SET_MTA with the address in the slave's order, then UPLOADs of
    # whole elements that fit one response.
    assert b.jx("memory", "read", "--address=0x100", "--length=16") == {
        "status": "ok", "address": "0x00000100", "address_extension": 0, "length": 16, "data": data.hex().upper()}
    max_cto = 64 if fd else 8
    step = ag * ((max_cto - 1) // ag)
    chunks = []
    left = 16
    while left:
        chunks.append(min(left, step))
        left -= chunks[-1]
    ctos = b.ctos()
    assert ctos[0].startswith("F60000" + "00" + be_or_le(0x100, 4, msb)), ctos[0]
    assert [c[:4] for c in ctos[1:]] == [f"F5{n // ag:02X}" for n in chunks]
    frame_bytes = 64 if fd else 8
    assert all(len(c) == 2 * frame_bytes for c in ctos), ctos

    # Write with verify: DOWNLOAD chunks, then the read-back; the slave holds
    # the bytes.
    b.ctl("xcp", "log-clear", "s")
    new = bytes(range(0xA0, 0xA8))
    doc = b.jx("memory", "write", "--address=0x104", f"--data={new.hex()}", "--verify")
    assert doc == {"status": "ok", "address": "0x00000104", "address_extension": 0, "written": 8, "verified": True}
    assert b.mem(0x104, 8) == new.hex().upper()
    wstep = ag * ((max_cto - 2) // ag)
    downloads = [c for c in b.ctos() if c.startswith("F0")]
    sent = b""
    for c in downloads:
        n = int(c[2:4], 16) * ag
        assert n <= wstep
        sent += bytes.fromhex(c[4:4 + 2 * n])
    assert sent == new

    # Checksum: the slave's CRC-32 over the range, size in its order.
    b.ctl("xcp", "log-clear", "s")
    whole = data[:4] + new + data[12:]
    doc = b.jx("memory", "checksum", "--address=0x100", "--length=16")
    assert doc["checksum"] == f"0x{crc32(whole):08X}" and doc["length"] == 16, doc
    # The block size counts elements of the granularity.
    assert b.ctos()[-1].startswith("F3000000" + be_or_le(16 // ag, 4, msb))
    assert b.xcp("memory", "checksum", "--address=0x100", "--length=16").stdout == \
        f"XCP checksum type={doc['checksum_type']} value=0x{crc32(whole):08X}\n"

    # Status and disconnect in both forms.
    st = b.jx("status")
    assert st["state"] == "connected" and st["last_error"] == "0x00" and st["commands"] >= 6
    assert b.xcp("disconnect").stdout == "XCP disconnected\n"
    assert b.ctos()[-1].startswith("FE")
    assert b.jx("status")["state"] == "disconnected"


@pytest.mark.parametrize("words,message", [
    (("memory", "read", "--address=0x100", "--length=0"), "--length must be 1..4096"),
    (("memory", "read", "--address=0x100", "--length=4097"), "--length must be 1..4096"),
    (("memory", "read", "--address=0x100000000", "--length=1"), "--address must be a 32-bit unsigned value"),
    (("memory", "read", "--address=0x10", "--length=1", "--address-extension=256"),
     "--address-extension must be 0..255"),
    (("memory", "write", "--address=0x10"), "--data is required"),
    (("memory", "write", "--address=0x10", "--data=ABC"), "--data is required"),
    (("memory", "checksum", "--address=0x10", "--length=0"), "--length must be a non-zero 32-bit unsigned value"),
    (("unlock", "--resource=cal"), "--resource=<cal-pag|daq|stim|pgm> and --algo=<DLL|so> are required"),
    (("daq", "receive", "--count=1001"), "DAQ must be configured; --count is 1..1000 and --timeout is 1..60000 ms"),
    (("daq", "event-channel", "show"), "xcp daq event-channel supports list"),
    (("daq", "rename"), "unsupported XCP operation"),
    (("flash",), "unsupported XCP operation"),
])
def test_refusals_send_nothing(slave, words, message):
    b = slave()
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601")
    b.jx("connect")
    b.ctl("xcp", "log-clear", "s")
    r = b.xcp(*words, rc=1)
    assert r.stdout == f"ERROR: {message}\n", (r.stdout, r.stderr)
    doc = json.loads(b.xcp(*words, "--format=json", rc=1).stdout)
    assert doc["status"] == "error" and doc["message"] == message
    assert b.ctos() == []


@pytest.mark.parametrize("words,message", [
    (("--master-id=0x600",), "xcp config set requires an open --channel, --master-id, and --slave-id"),
    (("--master-id=0x600", "--slave-id=0x600"), "XCP master-id and slave-id must differ"),
    (("--master-id=0x600", "--slave-id=0x18DA00F1"), "XCP master-id and slave-id must use the same CAN ID width"),
    (("--master-id=0x600", "--slave-id=0x20000000"), "XCP CAN IDs must be 0..0x1FFFFFFF"),
    (("--master-id=0x600", "--slave-id=0x601", "--timeout=0"), "--timeout must be 1..60000 ms"),
    (("--master-id=0x600", "--slave-id=0x601", "--timeout=60001"), "--timeout must be 1..60000 ms"),
    (("--master-id=0x600", "--slave-id=0x601", "--flags=brs"), "--flags must be classic, fdf, or fdf,brs"),
])
def test_config_set_refusals(slave, words, message):
    b = slave()
    r = b.xcp("config", "set", CH, *words, rc=1)
    assert r.stdout == f"ERROR: {message}\n"
    assert json.loads(b.xcp("config", "get", "--format=json", rc=1).stdout)["error"]["code"] == "not_configured"


def test_connect_before_config_and_the_config_answers(slave):
    b = slave()
    doc = b.jx("connect", rc=1)
    assert (doc["error"]["code"], doc["message"]) == ("not_configured", "XCP endpoint is not configured")
    assert b.xcp("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", "--timeout=250").stdout == \
        "XCP channel=0 master=0x600 slave=0x601 connected=no\n"
    assert b.jx("config", "get") == {"status": "ok", "configured": True, "connected": False, "channel": 0,
                                     "master_id": "0x600", "slave_id": "0x601", "fdf": False, "brs": False,
                                     "timeout_ms": 250, "database": ""}


def test_slave_answers_that_are_refused(slave):
    # Reserved address granularity: the endpoint stays disconnected.
    b = slave(", comm_mode: 0x07")
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601")
    doc = b.jx("connect", rc=1)
    assert (doc["error"]["code"], doc["message"]) == \
        ("invalid_xcp_capability", "CONNECT returned reserved address granularity")
    assert b.jx("status")["state"] == "disconnected"
    # ERR packets: a named code, and a one-byte packet.
    b.ctl("xcp", "set", "s", "comm_mode=auto")
    b.jx("connect")
    b.ctl("xcp", "script", "s", "FD", "err=25", "times=1")
    doc = b.jx("status", rc=1)
    assert doc["message"] == "XCP ERR_ACCESS_LOCKED (0x25)" and doc["error"]["retryable"] is True
    # (A one-byte packet needs an unpadded frame.)
    b.ctl("xcp", "set", "s", "nopad")
    b.ctl("xcp", "script", "s", "FD", "answer=FE", "times=1")
    assert b.xcp("status", rc=1).stdout == "ERROR: XCP ERR_VENDOR_OR_RESERVED (0xFF)\n"
    assert b.jx("status")["last_error"] == "0x00"


def test_odd_length_on_granularity_two_sends_nothing(slave):
    b = slave(", ag: 2")
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601")
    b.jx("connect")
    b.ctl("xcp", "log-clear", "s")
    r = b.xcp("memory", "read", "--address=0x100", "--length=15", rc=1)
    assert r.stdout == "ERROR: XCP memory length must be aligned to 2-byte address granularity\n"
    assert b.ctos() == []


def test_a_late_answer_never_answers_the_next_command(slave):
    b = slave(', memory: [{address: 0x100, data: "11223344"}]')
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", "--timeout=200")
    b.jx("connect")
    b.ctl("xcp", "script", "s", "FD", "delay=600", "answer=FF0011000000", "times=1")
    assert b.jx("status", rc=1)["message"] == "XCP response timeout"
    time.sleep(0.8)
    # The stale RES is on the cursor now: SET_MTA and UPLOAD get their own.
    assert b.jx("memory", "read", "--address=0x100", "--length=4")["data"] == "11223344"
    st = b.jx("status")
    assert st["dto_ignored"] >= 1 and st["session_status"] == "0x00", st


def test_events_are_counted_not_taken_for_answers(slave):
    b = slave()
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601")
    b.jx("connect")
    before = b.jx("status")["events"]
    b.ctl("xcp", "script", "s", "FD", "ev=FD0102", "ev=FC0304", "times=1")
    assert b.jx("status")["events"] == before + 2


@pytest.mark.parametrize("kind,message", [
    ("error", "XCP seed/key provider rejected the seed or returned an invalid key"),
    ("empty", "XCP seed/key provider rejected the seed or returned an invalid key"),
    ("oversize", "XCP seed/key provider rejected the seed or returned an invalid key"),
    ("none", "XCP seed/key library does not export ZMCLI_XcpComputeKey"),
    ("crash", "XCP seed/key provider failed: "),
])
def test_unlock_with_failing_libraries_sends_no_key(slave, kind, message):
    b = slave(", protect: cal-pag")
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601")
    b.jx("connect")
    doc = b.jx("unlock", "--resource=cal-pag", f"--algo={lib(kind)}", rc=1)
    assert doc["error"]["code"] == "xcp_seed_key_failed" and doc["message"].startswith(message), doc
    assert not [c for c in b.ctos() if c.startswith("F7")]
    # The daemon lives on and the resource is still locked.
    assert b.jx("status")["resource_protection"] == "0x01"


def test_unlock_good_already_unlocked_and_refused_paths(slave):
    b = slave(", protect: cal-pag")
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601")
    b.jx("connect")
    # A bare name would be searched for: refused before any traffic.
    b.ctl("xcp", "log-clear", "s")
    doc = b.jx("unlock", "--resource=cal-pag", "--algo=libzm_seedkey_both.so", rc=1)
    assert doc["message"] == "cannot load XCP seed/key DLL" and b.ctos() == []
    assert b.jx("unlock", "--resource=daq", f"--algo={lib('none')}") == \
        {"status": "ok", "resource": "daq", "already_unlocked": True}
    doc = b.jx("unlock", "--resource=cal-pag", f"--algo={lib('both')}")
    assert doc == {"status": "ok", "resource": "cal-pag", "resource_protection": "0x00"}
    assert json.loads(b.ctl("xcp", "status", "s"))["protection"] in (0, "0x00")
    assert b.xcp("unlock", "--resource=cal-pag", f"--algo={lib('both')}").stdout == \
        "XCP resource cal-pag is already unlocked\n"


def test_hanging_library_ends_its_child_not_the_daemon(slave):
    b = slave(", protect: cal-pag")
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601")
    b.jx("connect")
    t0 = time.monotonic()
    doc = b.jx("unlock", "--resource=cal-pag", f"--algo={lib('hang')}", rc=1)
    assert doc["message"].startswith("XCP seed/key provider failed: ")
    assert time.monotonic() - t0 < 30
    assert b.jx("status")["state"] == "connected"


# ---- A2L objects ------------------------------------------------------------------------

# The example slave of examples/ecu.a2l: big-endian memory.
ECU_MEMORY = (', memory: [{address: 0x1000, data: "0D48138820005A00"}, {address: 0x2000, data: "0C80"},'
              ' {address: 0x2010, data: "000A00050000FFFB"}]')


def ecu_slave(slave, extra=""):
    b = slave(", msb_first: true" + extra, ECU_MEMORY)
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", f"--database={ECU_A2L}")
    b.jx("connect")
    return b


@pytest.mark.parametrize("keyword,name,raw,physical,unit", [
    ("measurement", "EngineSpeed", 0x0D48, 0x0D48 * 0.25, "rpm"),
    ("measurement", "VehicleSpeed", 0x1388, 50.0, "km/h"),
    ("measurement", "EngineState", 2, 2.0, ""),            # bits 4-5 of 0x20
    ("measurement", "CoolantTemp", 0x005A, 90.0, ""),       # little-endian word 5A 00 at 0x1006
    ("characteristic", "IdleSpeed", 0x0C80, 800.0, "rpm"),
])
def test_symbol_reads_through_the_example_database(slave, keyword, name, raw, physical, unit):
    b = ecu_slave(slave)
    doc = b.jx(keyword, "read", name)
    assert (doc["name"], doc["raw"], doc["physical"], doc["unit"]) == (name, raw, physical, unit), doc
    assert b.xcp(keyword, "read", f"--name={name}").stdout == f"{name} = {physical:.17g} {unit} (raw={raw})\n"


def test_characteristic_write_converts_checks_limits_and_verifies(slave):
    b = ecu_slave(slave)
    doc = b.jx("characteristic", "write", "IdleSpeed", "--value=900")
    assert doc == {"status": "ok", "name": "IdleSpeed", "requested": 900, "raw": 3600, "readback_raw": 3600,
                   "verified": True}
    assert b.mem(0x2000, 2) == "0E10"
    for value in ("1500.25", "499", "nan", "abc", ""):
        r = b.xcp("characteristic", "write", "IdleSpeed", f"--value={value}", rc=1)
        assert r.stdout == "ERROR: --value is required and must satisfy A2L limits\n", value
    assert b.mem(0x2000, 2) == "0E10"
    # A curve is no scalar.
    doc = b.jx("characteristic", "read", "IdleTorqueCurve", rc=1)
    assert doc["error"]["code"] == "unsupported_a2l_layout"
    doc = b.jx("measurement", "read", "NoSuchThing", rc=1)
    assert doc["error"]["code"] == "a2l_symbol_error"
    # A slave that does not keep what it was told: the read-back differs.
    b.ctl("xcp", "set", "s", "readonly=0x2000-0x2001")
    doc = b.jx("characteristic", "write", "IdleSpeed", "--value=1000", rc=1)
    assert doc["error"]["code"] in ("xcp_write_verify_failed", "xcp_symbol_write_failed"), doc


GENERATED_A2L = textwrap.dedent("""\
    ASAP2_VERSION 1 71
    /begin PROJECT Gen ""
      /begin MODULE M ""
        /begin MOD_COMMON "" BYTE_ORDER MSB_LAST /end MOD_COMMON
        /begin COMPU_METHOD CM_lin "" LINEAR "%8.3" "V" COEFFS_LINEAR 0.5 -10 /end COMPU_METHOD
        /begin RECORD_LAYOUT RL_SLONG FNC_VALUES 1 SLONG ROW_DIR DIRECT /end RECORD_LAYOUT
        /begin RECORD_LAYOUT RL_UBYTE FNC_VALUES 1 UBYTE ROW_DIR DIRECT /end RECORD_LAYOUT
        /begin RECORD_LAYOUT RL_F32 FNC_VALUES 1 FLOAT32_IEEE ROW_DIR DIRECT /end RECORD_LAYOUT
        /begin CHARACTERISTIC Offset "" VALUE 0x3000 RL_SLONG 0 CM_lin -1000 1000 /end CHARACTERISTIC
        /begin CHARACTERISTIC Mode "" VALUE 0x3004 RL_UBYTE 0 NO_COMPU_METHOD 0 7 BIT_MASK 0x1C /end CHARACTERISTIC
        /begin CHARACTERISTIC Locked "" VALUE 0x3005 RL_UBYTE 0 NO_COMPU_METHOD 0 255 READ_ONLY /end CHARACTERISTIC
        /begin MEASUREMENT Gain "" FLOAT32_IEEE NO_COMPU_METHOD 0 0 -1e30 1e30 ECU_ADDRESS 0x3008 /end MEASUREMENT
    WIDE_OBJECTS
      /end MODULE
    /end PROJECT
    """)
WIDE = "\n".join(f"    /begin MEASUREMENT W{i} \"\" A_UINT64 NO_COMPU_METHOD 0 0 0 1e19 ECU_ADDRESS "
                 f"0x{0x4000 + 8 * i:X} /end MEASUREMENT" for i in range(8))


def test_generated_database_signed_masked_float_and_protected_objects(slave, sandbox):
    path = os.path.join(sandbox.dirs["TMPDIR"], "gen.a2l")
    with open(path, "w") as f:
        f.write(GENERATED_A2L.replace("WIDE_OBJECTS", WIDE))
    b = slave(", ag: 1", ', memory: [{address: 0x3004, data: "E3"}, {address: 0x3008, data: "0000C07F"}]')
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", f"--database={path}")
    b.jx("connect")
    # Signed with an offset: -10.5 V = raw -1, little-endian.
    doc = b.jx("characteristic", "write", "Offset", "--value=-10.5")
    assert (doc["raw"], doc["verified"]) == (0xFFFFFFFF, True)
    assert b.mem(0x3000, 4) == "FFFFFFFF"
    assert b.jx("characteristic", "read", "Offset")["physical"] == -10.5
    # A partial mask keeps the bits around it: 0xE3 with 5 in bits 2-4.
    b.jx("characteristic", "write", "Mode", "--value=5")
    assert b.mem(0x3004, 1) == "F7"
    assert b.jx("characteristic", "read", "Mode")["raw"] == 5
    assert b.jx("characteristic", "write", "Mode", "--value=8", rc=1)["message"] == \
        "--value is required and must satisfy A2L limits"
    doc = b.jx("characteristic", "write", "Locked", "--value=1", rc=1)
    assert (doc["error"]["code"], doc["message"]) == ("a2l_write_protected", "A2L characteristic is not writable online")
    # A NaN from the ECU is no JSON number: null beside its raw bits.
    doc = b.jx("measurement", "read", "Gain")
    assert doc["physical"] is None and doc["raw"] == 0x7FC00000, doc
    assert b.xcp("measurement", "read", "Gain").stdout == "Gain = nan  (raw=2143289344)\n"


def layout_a2l(msb: bool) -> str:
    return textwrap.dedent(f"""\
        ASAP2_VERSION 1 71
        /begin PROJECT L ""
          /begin MODULE M ""
            /begin MOD_COMMON "" BYTE_ORDER {'MSB_FIRST' if msb else 'MSB_LAST'} /end MOD_COMMON
            /begin COMPU_METHOD CM_rpm "" LINEAR "%8.2" "rpm" COEFFS_LINEAR 0.25 0 /end COMPU_METHOD
            /begin COMPU_METHOD CM_trim "" LINEAR "%8.1" "Nm" COEFFS_LINEAR 0.5 -100 /end COMPU_METHOD
            /begin RECORD_LAYOUT RL_SLONG FNC_VALUES 1 SLONG ROW_DIR DIRECT /end RECORD_LAYOUT
            /begin RECORD_LAYOUT RL_ULONG FNC_VALUES 1 ULONG ROW_DIR DIRECT /end RECORD_LAYOUT
            /begin RECORD_LAYOUT RL_F64 FNC_VALUES 1 FLOAT64_IEEE ROW_DIR DIRECT /end RECORD_LAYOUT
            /begin MEASUREMENT Speed "" ULONG CM_rpm 0 0 0 1e10 ECU_ADDRESS 0x100 /end MEASUREMENT
            /begin MEASUREMENT Mode "" UBYTE NO_COMPU_METHOD 0 0 0 255 ECU_ADDRESS 0x104 /end MEASUREMENT
            /begin MEASUREMENT Energy "" A_UINT64 NO_COMPU_METHOD 0 0 0 1e19 ECU_ADDRESS 0x108 /end MEASUREMENT
            /begin CHARACTERISTIC Trim "" VALUE 0x110 RL_SLONG 0 CM_trim -1000 1000 /end CHARACTERISTIC
            /begin CHARACTERISTIC Flags "" VALUE 0x114 RL_ULONG 0 NO_COMPU_METHOD 0 4095 BIT_MASK 0x00FFF000
            /end CHARACTERISTIC
            /begin CHARACTERISTIC Ratio "" VALUE 0x118 RL_F64 0 NO_COMPU_METHOD -1e6 1e6 /end CHARACTERISTIC
          /end MODULE
        /end PROJECT
        """)


def expected_key(seed: bytes, resource: int) -> bytes:
    return bytes(((s ^ 0x5A) + (resource | 1) + 7 * i) & 0xFF for i, s in enumerate(seed))


def chunks_of(length: int, step: int) -> list[int]:
    return [min(step, length - at) for at in range(0, length, step)]


@pytest.mark.parametrize("ag,msb,fd", LAYOUTS)
def test_unlock_and_symbols_over_granularity_byte_order_and_framing(slave, sandbox, ag, msb, fd):
    """Seed and key fill a whole CTO of the layout; A2L objects wider than one
    UPLOAD or DOWNLOAD, in the slave's byte order, read and written through
    the granularity's element counts."""
    import struct
    order = "big" if msb else "little"
    pack = ">" if msb else "<"
    memory = (int(0x00ABCDEF).to_bytes(4, order) + bytes([0x2A, 0, 0, 0]) +
              int(0x0102030405060708).to_bytes(8, order) + int(0xFFFFFFFD).to_bytes(4, order) +
              int(0x12345678).to_bytes(4, order) + struct.pack(pack + "d", 3.25))
    path = os.path.join(sandbox.dirs["TMPDIR"], "layout.a2l")
    with open(path, "w") as f:
        f.write(layout_a2l(msb))
    max_cto = 64 if fd else 8
    b, flags = layout_slave(slave, ag, msb, fd,
                            f', protect: "cal-pag,daq", seed_len: {max_cto - 2}, '
                            f'memory: [{{address: 0x100, data: "{memory.hex()}"}}]')
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", f"--database={path}", *flags)
    assert b.jx("connect")["max_cto"] == max_cto

    # Reads: the value in the slave's order, UPLOADs counting elements.
    b.ctl("xcp", "log-clear", "s")
    for name, raw, physical, unit in [("Speed", 0xABCDEF, 0xABCDEF * 0.25, "rpm"),
                                      ("Energy", 0x0102030405060708, float(0x0102030405060708), ""),
                                      ("Ratio", struct.unpack(">Q", struct.pack(">d", 3.25))[0], 3.25, ""),
                                      ("Trim", 0xFFFFFFFD, -101.5, "Nm")]:
        keyword = "characteristic" if name in ("Trim", "Ratio") else "measurement"
        doc = b.jx(keyword, "read", name)
        assert (doc["raw"], doc["physical"], doc["unit"]) == (raw, physical, unit), (name, doc)
    assert b.xcp("measurement", "read", "Speed").stdout == f"Speed = {0xABCDEF * 0.25:.17g} rpm (raw={0xABCDEF})\n"
    up_step = ag * ((max_cto - 1) // ag)
    ctos = b.ctos()
    assert [c[:16] for c in ctos if c.startswith("F6")][:3] == \
        ["F6000000" + be_or_le(a, 4, msb) for a in (0x100, 0x108, 0x118)]
    uploads = [c[:4] for c in ctos if c.startswith("F5")]
    want = [n for size in (4, 8, 8, 4) for n in chunks_of(size, up_step)]
    assert uploads[:len(want)] == [f"F5{n // ag:02X}" for n in want], uploads
    # A byte is no whole element of a wider granularity: refused unsent.
    b.ctl("xcp", "log-clear", "s")
    if ag == 1:
        assert b.jx("measurement", "read", "Mode")["raw"] == 0x2A
    else:
        doc = b.jx("measurement", "read", "Mode", rc=1)
        assert (doc["error"]["code"], doc["message"]) == \
            ("xcp_symbol_read_failed", f"XCP memory length must be aligned to {ag}-byte address granularity")
        assert not [c for c in b.ctos() if c.startswith("F5")]

    # Calibration is locked until the key is in.
    doc = b.jx("characteristic", "write", "Trim", "--value=-250.5", rc=1)
    assert (doc["error"]["code"], doc["message"]) == ("xcp_symbol_write_failed", "XCP ERR_ACCESS_LOCKED (0x25)")
    assert b.mem(0x110, 4) == be_or_le(0xFFFFFFFD, 4, msb)

    # The longest seed one response holds; the key back in one UNLOCK.
    b.ctl("xcp", "log-clear", "s")
    assert b.jx("unlock", "--resource=cal-pag", f"--algo={lib('both')}") == \
        {"status": "ok", "resource": "cal-pag", "resource_protection": "0x04"}
    log = [json.loads(line) for line in b.ctl("xcp", "log", "s").splitlines()]
    seed_at = next(i for i, e in enumerate(log) if e["dir"] == "rx" and e["data"].upper().startswith("F80001"))
    answer = bytes.fromhex(next(e["data"] for e in log[seed_at:] if e["dir"] == "tx"))
    assert answer[:2] == bytes([0xFF, max_cto - 2])
    unlocks = [bytes.fromhex(c) for c in b.ctos() if c.startswith("F7")]
    assert len(unlocks) == 1
    assert unlocks[0][:max_cto] == bytes([0xF7, max_cto - 2]) + expected_key(answer[2:max_cto], 0x01)
    # One byte more would take a second GET_SEED: refused, no key sent.
    b.ctl("xcp", "set", "s", f"seed_len={max_cto - 1}")
    b.ctl("xcp", "log-clear", "s")
    doc = b.jx("unlock", "--resource=daq", f"--algo={lib('both')}", rc=1)
    assert (doc["error"]["code"], doc["message"]) == \
        ("xcp_get_seed_failed", "segmented XCP seeds are not supported by this endpoint")
    assert not [c for c in b.ctos() if c.startswith("F7")]
    assert b.jx("status")["resource_protection"] == "0x04"
    b.ctl("xcp", "set", "s", f"seed_len={max_cto - 2}")
    assert b.xcp("unlock", "--resource=daq", f"--algo={lib('both')}").stdout == \
        "XCP resource daq unlocked, protection=0x00\n"

    # Writes: signed with an offset, a mask inside a wider word, a double
    # over several DOWNLOADs; the slave's memory in its order.
    doc = b.jx("characteristic", "write", "Trim", "--value=-250.5")
    assert doc == {"status": "ok", "name": "Trim", "requested": -250.5, "raw": 0xFFFFFED3,
                   "readback_raw": 0xFFFFFED3, "verified": True}
    assert b.mem(0x110, 4) == be_or_le(0xFFFFFED3, 4, msb)
    b.jx("characteristic", "write", "Flags", "--value=291")
    assert b.mem(0x114, 4) == be_or_le(0x12123678, 4, msb)
    assert (b.jx("characteristic", "read", "Flags")["raw"]) == 291
    b.ctl("xcp", "log-clear", "s")
    assert b.xcp("characteristic", "write", "Ratio", "--value=-0.125").stdout == \
        f"Ratio = -0.125 (raw={0xBFC0000000000000}, readback={0xBFC0000000000000})\n"
    assert b.mem(0x118, 8) == struct.pack(pack + "d", -0.125).hex().upper()
    down_step = ag * ((max_cto - 2) // ag)
    downloads = [bytes.fromhex(c) for c in b.ctos() if c.startswith("F0")]
    assert [d[1] * ag for d in downloads] == chunks_of(8, down_step)
    assert b"".join(d[2:2 + d[1] * ag] for d in downloads) == struct.pack(pack + "d", -0.125)
    assert b.jx("characteristic", "read", "Ratio")["physical"] == -0.125


# ---- DAQ ---------------------------------------------------------------------------------

def daq_slave(slave, extra=""):
    # The engine speed word moves with every cycle of event channel 0 (10 ms).
    return ecu_slave(slave, ", counter: 0x1000:2" + extra)


def test_daq_list_samples_equal_the_slaves_memory(slave):
    b = daq_slave(slave)
    doc = b.jx("daq", "create", "EngineSpeed", "VehicleSpeed", "--event-channel=0")
    assert doc == {"status": "ok", "state": "configured", "event_channel": 0, "measurements": 2}
    ctos = b.ctos()
    # WRITE_DAQ per object: size, extension, big-endian address; the list
    # on event 0 with prescaler 1.
    assert [c[:16] for c in ctos if c.startswith("E1")] == ["E1FF020000001000", "E1FF020000001002"]
    assert [c[:16] for c in ctos if c.startswith("E0")] == ["E000000000000100"]
    start = b.jx("daq", "start")
    assert start["state"] == "running"
    doc = b.jx("daq", "receive", "--count=20", "--timeout=1000")
    assert doc["count"] == 20 and doc["timed_out"] is False
    speeds = [s["values"]["EngineSpeed"]["raw"] for s in doc["samples"]]
    assert all(s["pid"] == start["first_pid"] for s in doc["samples"])
    assert all(b2 == (a + 1) & 0xFFFF for a, b2 in zip(speeds, speeds[1:])), speeds
    assert {s["values"]["VehicleSpeed"]["physical"] for s in doc["samples"]} == {50.0}
    assert [s["sequence"] for s in doc["samples"]] == sorted(s["sequence"] for s in doc["samples"])
    text = b.xcp("daq", "receive", "--count=2").stdout.splitlines()
    assert len(text) == 2 and all(t.startswith("DAQ seq=") and " VehicleSpeed=50km/h" in t for t in text), text
    assert b.jx("daq", "stop") == {"status": "ok", "state": "stopped"}
    # Stopped: what the slave holds now is past every sample taken.
    time.sleep(0.1)
    last = int(b.mem(0x1000, 2), 16)
    assert (last - speeds[-1]) & 0xFFFF >= 1
    st = b.jx("daq", "status")
    assert (st["configured"], st["running"], st["measurements"]) == (True, False, 2) and st["received"] >= 22
    assert b.jx("daq", "delete") == {"status": "ok", "state": "not-configured"}
    assert b.ctos()[-1].startswith("D6")
    assert b.xcp("daq", "status").stdout == "XCP DAQ not configured, measurements=0 received=0 dropped=0\n"


def test_daq_queue_overflow_keeps_the_newest(slave):
    b = daq_slave(slave)
    b.jx("daq", "create", "EngineSpeed", "--event-channel=0")
    b.jx("daq", "start")
    time.sleep(3.2)  # some 320 DTOs at 10 ms, none received
    st = b.jx("daq", "status")
    assert st["queued"] == 256 and st["dropped"] >= 40, st
    doc = b.jx("daq", "receive", "--count=256")
    speeds = [s["values"]["EngineSpeed"]["raw"] for s in doc["samples"]]
    # The oldest went: what is left is consecutive and recent.
    assert all(y == (x + 1) & 0xFFFF for x, y in zip(speeds, speeds[1:]))
    b.jx("daq", "stop")


@pytest.mark.parametrize("words,message", [
    (("EngineSpeed",), "--event-channel is required"),
    (("EngineSpeed", "--event-channel=65536"), "--event-channel must be 0..65535"),
    (("EngineSpeed", "--event-channel=0", "--prescaler=0"), "--prescaler must be 1..255"),
    (("--event-channel=0",), "at least one A2L MEASUREMENT is required"),
    (tuple(["EngineSpeed"] * 33) + ("--event-channel=0",), "DAQ supports at most 32 symbols"),
])
def test_daq_create_refusals(slave, words, message):
    b = daq_slave(slave)
    doc = b.jx("daq", "create", *words, rc=1)
    assert (doc["error"]["code"], doc["message"]) == ("xcp_daq_config_failed", message)
    assert b.jx("daq", "status")["configured"] is False
    assert b.jx("daq", "start", rc=1)["message"] == "XCP DAQ is not configured"


def test_daq_list_wider_than_max_dto_is_refused(slave, sandbox):
    path = os.path.join(sandbox.dirs["TMPDIR"], "gen.a2l")
    with open(path, "w") as f:
        f.write(GENERATED_A2L.replace("WIDE_OBJECTS", WIDE))
    b = slave(", fd: true, brs: true, max_cto: 64, max_dto: 64")
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", "--flags=fdf,brs", f"--database={path}")
    b.jx("connect")
    doc = b.jx("daq", "create", *[f"W{i}" for i in range(8)], "--event-channel=0", rc=1)
    assert doc["message"] == "DAQ ODT needs 65 bytes but MAX_DTO is 64"
    doc = b.jx("daq", "create", *[f"W{i}" for i in range(7)], "--event-channel=1")
    assert doc["measurements"] == 7


@pytest.mark.parametrize("msb", [True, False])
def test_event_channel_list(slave, msb):
    b = slave(f", msb_first: {'true' if msb else 'false'}, events: \"10,100,1000\"")
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601")
    b.jx("connect")
    doc = b.jx("daq", "event-channel", "list")
    assert doc["count"] == 3 and doc["timed_out"] is False
    assert [e["number"] for e in doc["event_channels"]] == [0, 1, 2]
    # The event number and the slave's channel count travel in its order.
    assert [c[:8] for c in b.ctos() if c.startswith("D7")] == ["D700" + be_or_le(e, 2, msb) for e in range(3)]
    assert [(e["time_cycle"], e["time_unit"]) for e in doc["event_channels"]] == [(10, 6), (100, 6), (100, 7)]
    lines = b.xcp("daq", "event-channel", "list").stdout.splitlines()
    assert len(lines) == 3 and lines[0].startswith("0 properties=0x")


# ---- the endpoint's life with its channel -----------------------------------------------

def connected(b, *extra):
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", *extra)
    b.jx("connect")


def test_closing_the_channel_resets_the_endpoint_and_a_reopen_starts_clean(slave):
    b = slave(', memory: [{address: 0x10, data: "CAFE"}]')
    connected(b)
    b.jx("memory", "read", "--address=0x10", "--length=2")
    assert b.run("channel", "close", CH).returncode == 0
    assert b.jx("config", "get", rc=1)["error"]["code"] == "not_configured"
    assert b.jx("memory", "read", "--address=0x10", "--length=2", rc=1)["error"]["code"] == "not_configured"
    assert b.run("channel", "open", CH).returncode == 0
    connected(b)
    assert b.jx("memory", "read", "--address=0x10", "--length=2")["data"] == "CAFE"


def test_daemon_restart_leaves_no_stale_handle(slave):
    b = slave(', memory: [{address: 0x10, data: "BEEF"}]')
    connected(b)
    b.jx("daq", "status")
    r = b.run("daemon", "restart")
    assert r.returncode == 0, r.stdout + r.stderr
    # The slave was told goodbye and the endpoint is gone.
    assert b.ctos()[-1].startswith("FE")
    assert b.jx("config", "get", rc=1)["error"]["code"] == "not_configured"
    connected(b)
    assert b.jx("memory", "read", "--address=0x10", "--length=2")["data"] == "BEEF"


def test_daemon_stop_disconnects_the_slave(slave):
    b = slave()
    connected(b)
    assert json.loads(b.ctl("xcp", "status", "s"))["connected"] is True
    assert b.run("daemon", "stop").returncode == 0
    assert b.ctos()[-1].startswith("FE")
    assert json.loads(b.ctl("xcp", "status", "s"))["connected"] is False


def wait_for_log(b, text: str, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        b.run("daemon", "status")  # a recovery tick follows each command
        if text in b.daemon_log():
            return True
        time.sleep(0.2)
    return False


@pytest.mark.parametrize("reopened", [False, True], ids=["recovered-in-device", "reopened"])
def test_bus_off_recovery_leaves_no_stale_handle_or_answer(slave, reopened):
    b = slave(', memory: [{address: 0x10, data: "CAFE"}]')
    connected(b, "--timeout=300")
    b.run("channel", "auto-recover", "off")
    if reopened:
        b.ctl("stall", "a", "0xF5", "on")  # the device cannot recover: the daemon reopens the channel
    b.ctl("busoff", "a", 0)
    # Bus-off: nothing leaves, and the CTO must not come back later to be
    # answered in place of another.
    doc = b.jx("memory", "read", "--address=0x10", "--length=2", rc=1)
    assert doc["message"] == "XCP CTO transmit failed: Bus timeout", doc
    assert not [c for c in b.ctos() if c.startswith("F5")]
    b.ctl("xcp", "log-clear", "s")
    b.run("channel", "auto-recover", "on")
    if reopened:
        assert wait_for_log(b, "Daemon: slot 0 BUSOFF recovery failed", 10), b.daemon_log()
        # The endpoint went with the old handle; the slave never heard of it.
        assert b.jx("config", "get", rc=1)["error"]["code"] == "not_configured"
        assert b.jx("memory", "read", "--address=0x10", "--length=2", rc=1)["error"]["code"] == "not_configured"
        assert json.loads(b.ctl("xcp", "status", "s"))["connected"] is True
        connected(b, "--timeout=300")
    else:
        assert wait_for_log(b, "Daemon: slot 0 BUSOFF recovery complete", 10), b.daemon_log()
        assert b.jx("status")["state"] == "connected"
    assert json.loads(b.ctl("status", "a", 0))["busoff"] is False
    # A stray answer on the bus is no answer to the next command.
    ignored = b.jx("status")["dto_ignored"]
    b.ctl("log-clear", "a")
    b.ctl("xcp", "send", "s", "FF0BAD")
    # Queued to our port, then a moment for the daemon to take it in.
    deadline = time.monotonic() + 5
    while "FF0BAD" not in b.ctl("log", "a", "in").upper() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    assert b.jx("memory", "read", "--address=0x10", "--length=2")["data"] == "CAFE"
    assert b.jx("status")["dto_ignored"] == ignored + 1
    # What the slave took after the recovery: no resent CTO of the bus-off.
    ctos = b.ctos()
    assert [c[:2] for c in ctos].count("F5") == 1, ctos


def test_uds_and_xcp_routes_collide_both_ways(slave):
    b = slave()
    connected(b)
    r = b.run("uds", "config", "set", CH, "--request-id=0x7E0", "--response-id=0x601")
    assert r.returncode == 1 and "UDS response route collides with the configured XCP slave route" in r.stdout
    # Another response identifier, or FD framing, is no collision.
    assert b.run("uds", "config", "set", CH, "--request-id=0x7E0", "--response-id=0x7E8").returncode == 0
    b.run("channel", "close", CH)
    b.run("channel", "open", CH)
    assert b.run("uds", "config", "set", CH, "--request-id=0x7E0", "--response-id=0x601").returncode == 0
    doc = b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", rc=1)
    assert (doc["error"]["code"], doc["message"]) == \
        ("route_conflict", "XCP slave-id collides with the configured UDS response route")
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", "--flags=fdf")


# ---- locks: the daemon answers while XCP commands wait -----------------------------------

def timed(b, *words):
    t0 = time.monotonic()
    r = b.run(*words)
    return r, time.monotonic() - t0


def daemon_threads(b) -> int:
    r = b.run("--format=json", "daemon", "status")
    pid = json.loads(r.stdout)["pid"]
    return len(os.listdir(f"/proc/{pid}/task"))


def test_a_long_receive_blocks_neither_the_daemon_nor_the_endpoint(slave):
    b = daq_slave(slave)
    b.jx("daq", "create", "EngineSpeed", "--event-channel=0")
    idle = daemon_threads(b)
    # Configured, not started: no DTO comes, the receive waits for a minute.
    p = b.popen("xcp", "daq", "receive", "--count=1", "--timeout=60000", "--format=json")
    time.sleep(0.5)
    assert daemon_threads(b) > idle
    for words in (("daemon", "status"), ("xcp", "status"), ("xcp", "daq", "status"),
                  ("xcp", "memory", "read", "--address=0x1002", "--length=2")):
        r, took = timed(b, *words)
        assert r.returncode == 0 and took < 1.0, (words, took, r.stdout)
    # Another client's capture sees the slave's next frame at once.
    cap = b.popen("message", "recv", CH, "--count=1", "--duration=10", "--format=jsonl")
    time.sleep(0.5)
    b.ctl("xcp", "send", "s", "FD0102")
    t0 = time.monotonic()
    out, _ = cap.communicate(timeout=30)
    assert time.monotonic() - t0 < 1.0 and '"id":"0x601"' in out.replace(" ", ""), out
    # The client hangs up: its receive ends and its thread goes.
    p.kill()
    p.wait()
    end = time.monotonic() + 5
    while daemon_threads(b) > idle and time.monotonic() < end:
        time.sleep(0.05)
    assert daemon_threads(b) <= idle


def test_a_slow_event_channel_list_gives_way_between_exchanges(slave):
    b = slave(', events: "8x10"')
    connected(b, "--timeout=2000")
    b.ctl("xcp", "script", "s", "D7", "delay=300")
    p = b.popen("xcp", "daq", "event-channel", "list", "--format=json")
    time.sleep(0.4)
    for _ in range(3):
        r, took = timed(b, "xcp", "status", "--format=json")
        assert r.returncode == 0 and took < 1.0, (took, r.stdout)
    out, err = p.communicate(timeout=30)
    doc = json.loads(out)
    assert doc["count"] == 8 and doc["timed_out"] is False


# ---- REST ---------------------------------------------------------------------------------

def test_rest_route_answers_what_the_cli_answers(sandbox, zmcli):
    import web_api
    b = web_api.WebBench(sandbox, zmcli, config(memory=', memory: [{address: 0x20, data: "0102030405"}]'))
    with web_api.served(b, "10356/0"):
        st, doc = b.call("POST", "/api/v1/xcp", {"argv": ["xcp", "config", "set", CH, "--master-id", "0x600",
                                                          "--slave-id=0x601"]})
        assert st == 200 and doc["slave_id"] == "0x601", doc
        assert b.call("POST", "/api/v1/xcp", {"argv": ["xcp", "connect"]})[1]["state"] == "connected"
        words = ["xcp", "memory", "read", "--address=0x20", "--length=5"]
        st, doc = b.call("POST", "/api/v1/xcp", {"argv": words})
        cli = json.loads(b.ok(*words, "--format=json"))
        assert st == 200 and doc == cli and doc["data"] == "0102030405"
        st, doc = b.call("GET", "/api/v1/xcp")
        assert st == 200 and doc["state"] == "connected" and doc["commands"] >= 3
        bad = ["xcp", "memory", "read", "--address=0x20", "--length=0"]
        st, doc = b.call("POST", "/api/v1/xcp", {"argv": bad})
        r = b.run(*bad, "--format=json")
        assert st == 400 and doc == json.loads(r.stdout) and doc["message"] == "--length must be 1..4096"
        # A2L files a Web client names stay in the project, their includes too;
        # the command line is not confined.
        outside = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", "examples", "ecu.a2l"))
        (sandbox.root / "leaky.a2l").write_text(f'ASAP2_VERSION 1 71\n/include "{outside}"\n')
        read = ["xcp", "measurement", "read", "EngineSpeed"]
        st, doc = b.call("POST", "/api/v1/xcp", {"argv": read + [f"--database={outside}"]})
        assert st == 403 and doc["error"]["code"] == "xcp_path_forbidden", doc
        st, doc = b.call("POST", "/api/v1/xcp", {"argv": read + ["--database=leaky.a2l"]})
        assert st == 400 and "outside the permitted directory" in doc["message"], doc
        b.call("POST", "/api/v1/xcp", {"argv": ["xcp", "config", "set", CH, "--master-id", "0x600",
                                                "--slave-id=0x601", "--database=leaky.a2l"]})
        st, doc = b.call("POST", "/api/v1/xcp", {"argv": read})
        assert st == 400 and "outside the permitted directory" in doc["message"], doc
        r = b.run(*read, f"--database={sandbox.root / 'leaky.a2l'}", "--format=json")
        assert "outside the permitted directory" not in r.stdout, r.stdout
        b.call("POST", "/api/v1/xcp", {"argv": ["xcp", "connect"]})
        # The slave's refusal: what the exchange gave.
        b.ctl("xcp", "script", "s", "FD", "err=31", "times=1")
        st, doc = b.call("GET", "/api/v1/xcp")
        assert st == 422 and doc["message"] == "XCP ERR_GENERIC (0x31)", doc


def test_a_full_receive_of_a_thousand_samples_fits_one_reply(slave):
    b = ecu_slave(slave, ', counter: 0x1000:2, events: "1,10"')
    b.jx("daq", "create", "EngineSpeed", "VehicleSpeed", "CoolantTemp", "--event-channel=0")
    b.jx("daq", "start")
    doc = b.jx("daq", "receive", "--count=1000", "--timeout=1000")
    assert doc["count"] == 1000 and len(doc["samples"]) == 1000 and doc["timed_out"] is False
    b.jx("daq", "stop")


@pytest.mark.parametrize("ag,msb,fd", [(1, False, False), (2, True, False), (4, False, True), (4, True, True)])
def test_daq_over_granularity_byte_order_and_framing(slave, sandbox, ag, msb, fd):
    path = os.path.join(sandbox.dirs["TMPDIR"], "count.a2l")
    with open(path, "w") as f:
        f.write("ASAP2_VERSION 1 71\n/begin PROJECT P \"\"\n/begin MODULE M \"\"\n"
                f"/begin MOD_COMMON \"\" BYTE_ORDER {'MSB_FIRST' if msb else 'MSB_LAST'} /end MOD_COMMON\n"
                "/begin MEASUREMENT Count \"\" ULONG NO_COMPU_METHOD 0 0 0 4294967295 ECU_ADDRESS 0x1000 "
                "/end MEASUREMENT\n/end MODULE\n/end PROJECT\n")
    b, flags = layout_slave(slave, ag, msb, fd)
    b.ctl("xcp", "set", "s", "counter=0x1000:4")
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", f"--database={path}", *flags)
    b.jx("connect")
    b.jx("daq", "create", "Count", "--event-channel=0")
    writes = [c for c in b.ctos() if c.startswith("E1")]
    assert writes[-1][:16] == f"E1FF{4 // ag:02X}00" + be_or_le(0x1000, 4, msb)
    b.jx("daq", "start")
    doc = b.jx("daq", "receive", "--count=5")
    counts = [s["values"]["Count"]["raw"] for s in doc["samples"]]
    assert all(y == x + 1 for x, y in zip(counts, counts[1:])), counts
    b.jx("daq", "stop")
    now = int.from_bytes(bytes.fromhex(b.mem(0x1000, 4)), "big" if msb else "little")
    assert now >= counts[-1]


def test_relative_paths_are_the_callers(slave, sandbox):
    # The daemon started elsewhere; the caller names its files from its own
    # working directory.
    b = ecu_slave(slave, ", protect: cal-pag")
    work = os.path.join(sandbox.dirs["HOME"], "project")
    os.makedirs(os.path.join(work, "db"))
    import shutil
    shutil.copy(ECU_A2L, os.path.join(work, "db", "ecu.a2l"))
    shutil.copy(lib("both"), os.path.join(work, "key.so"))
    b.cwd = work
    b.jx("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", "--database=db/ecu.a2l")
    b.jx("connect")
    assert b.jx("measurement", "read", "VehicleSpeed")["physical"] == 50.0
    assert b.jx("unlock", "--resource=cal-pag", "--algo=./key.so")["resource_protection"] == "0x00"
    assert b.jx("unlock", "--resource=cal-pag", "--algo=key.so", rc=1)["message"] == "cannot load XCP seed/key DLL"


def test_a_channel_closes_at_once_beside_a_slow_key_library(slave):
    b = slave(", protect: cal-pag")
    connected(b)
    p = b.popen("xcp", "unlock", "--resource=cal-pag", f"--algo={lib('hang')}", "--format=json")
    time.sleep(0.5)
    r, took = timed(b, "channel", "close", CH)
    assert r.returncode == 0 and took < 1.0, (took, r.stdout, r.stderr)
    out, _ = p.communicate(timeout=30)
    doc = json.loads(out)
    assert doc["message"] == "XCP channel changed or closed" and not [c for c in b.ctos() if c.startswith("F7")]
