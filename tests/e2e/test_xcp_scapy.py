"""The daemon's XCP master against an independent peer, scapy's XCP packet
classes (Debian python3-scapy 2.5):

- every CTO our device put on the bus (the simulator's log of what the host
  wrote) dissects with scapy to the command and fields we meant, in both
  byte orders;
- a small slave built on scapy's packet classes, joined to the simulated
  bus over python-can's socketcand client (classic frames), answers
  CONNECT, GET_STATUS, SET_MTA, UPLOAD, DOWNLOAD and BUILD_CHECKSUM in both
  byte orders, and our master works against it."""
from __future__ import annotations

import json
import os
import subprocess
import textwrap
import zlib

import pytest

from conftest import build_path
from isotp_client import Frame
from simbench import SimBench

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ECU_A2L = os.path.join(ROOT, "examples", "ecu.a2l")
CH = "--channel=10356/0"

scapy_xcp = pytest.importorskip("scapy.contrib.automotive.xcp.xcp", reason="Debian's python3-scapy is needed")
from scapy.config import conf  # noqa: E402
from scapy.contrib.automotive.xcp import cto_commands_master as M  # noqa: E402

DEVICE = """\
devices:
  - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0,
     ports: [{bus: A, cap: "0x0006"}, {bus: B, cap: "0x0006"}]}
"""


def seedkey_library() -> str:
    path = build_path("tests", "tools", "libzm_seedkey_both.so")
    assert path.exists(), f"{path} not built (target zm_seedkey_plugins)"
    return str(path)


def scapy_layout(msb: bool) -> None:
    """scapy's XCP settings for a slave of this byte order, granularity 1, classic."""
    x = conf.contribs["XCP"]
    x.update(byte_order=1 if msb else 0, allow_byte_order_change=False, Address_Granularity_Byte=1,
             allow_ag_change=False, MAX_CTO=8, MAX_DTO=8, allow_cto_and_dto_change=False)


class Bench(SimBench):
    def __init__(self, sandbox, zmcli, config):
        super().__init__(sandbox, zmcli, config)
        for words in (("daemon", "start"), ("channel", "open", CH)):
            r = self.run(*words)
            assert r.returncode == 0, r.stdout + r.stderr

    def xcp(self, *words) -> str:
        r = self.run("xcp", *words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def jx(self, *words) -> dict:
        return json.loads(self.xcp(*words, "--format=json"))

    def ctos_sent(self) -> list[Frame]:
        """The frames with the master identifier our device took from the host."""
        frames = [Frame(e["t"], "out", bytes.fromhex(e["data"]["record"])) for e in self.log("a", "out")]
        return [f for f in frames if f.id == 0x600 and not f.extended]


# ---- (a) what we sent, read by scapy ------------------------------------------------------------

@pytest.mark.parametrize("msb", [False, True], ids=["msb_last", "msb_first"])
def test_every_cto_we_sent_dissects_to_the_intended_command(sandbox, zmcli, msb):
    b = Bench(sandbox, zmcli, DEVICE + textwrap.dedent(f"""\
        xcp_nodes:
          - {{name: s, bus: A, master_id: 0x600, slave_id: 0x601, msb_first: {'true' if msb else 'false'},
              protect: cal-pag, events: "10,100",
              memory: [{{address: 0x1000, data: "0D481388205A0000000102030405060708"}}]}}
        """))
    b.xcp("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", f"--database={ECU_A2L}")
    b.jx("connect")
    b.jx("status")
    assert b.jx("unlock", "--resource=cal-pag", f"--algo={seedkey_library()}")["resource_protection"] == "0x00"
    assert b.jx("memory", "read", "--address=0x1000", "--length=16")["data"] == "0D481388205A00000001020304050607"
    b.jx("memory", "write", "--address=0x12345678", "--address-extension=3", "--data=0102030405060708")
    b.jx("memory", "checksum", "--address=0x1000", "--length=16")
    assert b.jx("daq", "event-channel", "list")["count"] == 2
    b.jx("daq", "create", "EngineSpeed", "VehicleSpeed", "--event-channel=1", "--prescaler=2")
    assert b.jx("daq", "start")["first_pid"] == 0
    assert b.jx("daq", "receive", "--count=1", "--timeout=2000")["count"] == 1
    b.jx("daq", "stop")
    b.jx("daq", "delete")
    b.jx("disconnect")

    # The seed the slave handed out, from its own log: the key must be the
    # test algorithm's, computed here.
    answers = [json.loads(x)["data"] for x in b.ctl("xcp", "log", "s").splitlines()]
    seed_answer = next(bytes.fromhex(a) for a in answers if a.startswith("ff04"))
    seed = seed_answer[2:6]
    key = bytes(((s ^ 0x5A) + 1 + 7 * i) & 0xFF for i, s in enumerate(seed))

    ev = lambda n: {"event_channel_num": n}  # noqa: E731
    want = [
        (M.Connect, {"connection_mode": 0}),
        (M.GetStatus, {}),
        (M.GetSeed, {"mode": 0, "resource": 1}),
        (M.Unlock, {"len": 4, "seed": key}),
        (M.SetMta, {"address_extension": 0, "address": 0x1000}),
        (M.Upload, {"nr_of_data_elements": 7}),
        (M.Upload, {"nr_of_data_elements": 7}),
        (M.Upload, {"nr_of_data_elements": 2}),
        (M.SetMta, {"address_extension": 3, "address": 0x12345678}),
        (M.Download, {"nr_of_data_elements": 6, "data_elements": bytes([1, 2, 3, 4, 5, 6])}),
        (M.Download, {"nr_of_data_elements": 2, "data_elements": bytes([7, 8])}),
        (M.SetMta, {"address_extension": 0, "address": 0x1000}),
        (M.BuildChecksum, {"block_size": 16}),
        (M.GetDaqProcessorInfo, {}),
        (M.GetDaqEventInfo, ev(0)),
        (M.GetDaqEventInfo, ev(1)),
        (M.GetDaqResolutionInfo, {}),
        (M.FreeDaq, {}),
        (M.AllocDaq, {"daq_count": 1}),
        (M.AllocOdt, {"daq_list_num": 0, "odt_count": 1}),
        (M.AllocOdtEntry, {"daq_list_num": 0, "odt_num": 0, "odt_entries_count": 2}),
        (M.SetDaqPtr, {"daq_list_num": 0, "odt_num": 0, "odt_entry_num": 0}),
        (M.WriteDaq, {"bit_offset": 0xFF, "size_of_daq_element": 2, "address_extension": 0, "address": 0x1000}),
        (M.WriteDaq, {"bit_offset": 0xFF, "size_of_daq_element": 2, "address_extension": 0, "address": 0x1002}),
        (M.SetDaqListMode, {"mode": 0, "daq_list_num": 0, "event_channel_num": 1, "transmission_rate_prescaler": 2,
                            "daq_list_prio": 0}),
        (M.StartStopDaqList, {"mode": 2, "daq_list_number": 0}),
        (M.StartStopSynch, {"mode": 1}),
        (M.StartStopSynch, {"mode": 0}),
        (M.FreeDaq, {}),
        (M.Disconnect, {}),
    ]

    scapy_layout(msb)
    sent = b.ctos_sent()
    got = []
    for f in sent:
        assert len(f.data) == 8 and not f.fd, f.data.hex()   # classic CTOs, padded to 8
        pkt = scapy_xcp.CTORequest(f.data)
        layer = pkt.payload
        got.append((type(layer), dict(layer.fields)))
    assert [g[0].__name__ for g in got] == [w[0].__name__ for w in want]
    for i, ((cls, fields), (_, expected)) in enumerate(zip(got, want)):
        for k, v in expected.items():
            value = fields[k]
            if isinstance(v, bytes):
                value = bytes(value)[:len(v)]   # the rest is the frame's padding
            assert value == v, (i, cls.__name__, k, value, v)


# ---- (b) a slave of scapy's packet classes ------------------------------------------------------

SLAVE = r'''
import json, sys, zlib
import can
from scapy.config import conf
from scapy.contrib.automotive.xcp.xcp import CTORequest, CTOResponse
from scapy.contrib.automotive.xcp import cto_commands_master as M
from scapy.contrib.automotive.xcp import cto_commands_slave as S

MSB = sys.argv[2] == "msb"
conf.contribs["XCP"].update(byte_order=1 if MSB else 0, allow_byte_order_change=False, Address_Granularity_Byte=1,
                            allow_ag_change=False, MAX_CTO=8, MAX_DTO=8, allow_cto_and_dto_change=False)
mem = {}
for i, v in enumerate(bytes.fromhex(sys.argv[3])):
    mem[0x12340 + i] = v
mta = 0
bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=int(sys.argv[1]))
print("joined", flush=True)
while True:
    msg = bus.recv(30)
    if msg is None:
        break
    # python-can 4.1's socketcand client marks every frame extended: the
    # identifier alone tells.
    if msg.arbitration_id != 0x600:
        continue
    req = CTORequest(bytes(msg.data))
    cmd = req.payload
    res = CTOResponse(packet_code=0xFF)
    if isinstance(cmd, M.Connect):
        kw = {"max_dto": 8} if MSB else {"max_dto_le": 8}
        res = res / S.ConnectPositiveResponse(resource=0x05, comm_mode_basic=1 if MSB else 0, max_cto=8, **kw)
    elif isinstance(cmd, M.GetStatus):
        res = res / S.StatusPositiveResponse(current_session_status=0, current_resource_protection_status=0x04,
                                             session_configuration_id=0x1234)
    elif isinstance(cmd, M.SetMta):
        mta = cmd.address
    elif isinstance(cmd, M.Upload):
        n = cmd.nr_of_data_elements
        res = res / S.UploadPositiveResponse(element=bytes(mem.get(mta + i, 0) for i in range(n)))
        mta += n
    elif isinstance(cmd, M.Download):
        n = cmd.nr_of_data_elements
        for i, v in enumerate(bytes(cmd.data_elements)[:n]):
            mem[mta + i] = v
        mta += n
    elif isinstance(cmd, M.BuildChecksum):
        n = cmd.block_size
        crc = zlib.crc32(bytes(mem.get(mta + i, 0) for i in range(n))) & 0xFFFFFFFF
        res = res / S.ChecksumPositiveResponse(checksum_type=0x09, checksum=crc)
        mta += n
    elif isinstance(cmd, M.Disconnect):
        pass
    else:
        res = CTOResponse(packet_code=0xFE) / S.NegativeResponse(error_code=0x20)
    print(json.dumps({"cmd": type(cmd).__name__, "answer": bytes(res).hex()}), flush=True)
    bus.send(can.Message(arbitration_id=0x601, is_extended_id=False, data=bytes(res)))
'''


@pytest.mark.parametrize("msb", [False, True], ids=["msb_last", "msb_first"])
def test_our_master_works_against_a_scapy_slave(sandbox, zmcli, msb):
    b = Bench(sandbox, zmcli, DEVICE)   # no simulated slave: scapy's is the only one
    script = os.path.join(sandbox.dirs["TMPDIR"], "xcp_slave.py")
    with open(script, "w") as f:
        f.write(SLAVE)
    initial = bytes(range(0x30, 0x30 + 20))
    peer = sandbox.popen(["/usr/bin/python3", script, str(b.socketcand_port), "msb" if msb else "lsb",
                          initial.hex()], env=b.env, stdin=subprocess.DEVNULL)
    try:
        line = peer.stdout.readline()
        assert line.strip() == "joined", line + peer.stderr.read()

        b.xcp("config", "set", CH, "--master-id=0x600", "--slave-id=0x601", "--timeout=2000")
        doc = b.jx("connect")
        assert (doc["byte_order"], doc["max_cto"], doc["max_dto"], doc["address_granularity_bytes"]) == \
            ("MSB_FIRST" if msb else "MSB_LAST", 8, 8, 1)
        # The configuration id is 0x1234 only when read in the slave's order.
        status = b.jx("status")
        assert (status["session_configuration_id"], status["resource_protection"]) == (0x1234, "0x04")

        # 20 bytes: SET_MTA (address in the slave's order) and three UPLOADs.
        assert b.jx("memory", "read", "--address=0x12340", "--length=20")["data"] == initial.hex().upper()
        # DOWNLOAD in two CTOs, read back through UPLOAD.
        new = bytes.fromhex("A1B2C3D4E5F60718")
        doc = b.jx("memory", "write", "--address=0x12344", f"--data={new.hex()}", "--verify")
        assert (doc["written"], doc["verified"]) == (8, True)
        now = initial[:4] + new + initial[12:]
        assert b.jx("memory", "read", "--address=0x12340", "--length=20")["data"] == now.hex().upper()
        doc = b.jx("memory", "checksum", "--address=0x12340", "--length=20")
        assert (doc["checksum_type"], doc["checksum"]) == ("0x09", f"0x{zlib.crc32(now) & 0xFFFFFFFF:08X}")
        assert b.xcp("memory", "checksum", "--address=0x12340", "--length=20") == \
            f"XCP checksum type=0x09 value=0x{zlib.crc32(now) & 0xFFFFFFFF:08X}\n"
        # A command the slave does not know: scapy's ERR packet, named by us.
        r = b.run("xcp", "daq", "event-channel", "list")
        assert r.returncode != 0 and "ERR_CMD_UNKNOWN (0x20)" in r.stdout + r.stderr, r.stdout + r.stderr
        b.jx("disconnect")
    finally:
        peer.kill()
        out, err = peer.communicate(timeout=10)
    assert "Traceback" not in err, err
    seen = [json.loads(x)["cmd"] for x in out.splitlines() if x.startswith("{")]
    assert seen[:3] == ["Connect", "GetStatus", "SetMta"], seen
    for name in ("Upload", "Download", "BuildChecksum", "Disconnect"):
        assert name in seen, seen


# ---- scapy as the master: the default simulator's slave ----------------------------------------

MASTER = r'''
import json, sys, zlib
import can
from scapy.config import conf
from scapy.contrib.automotive.xcp.xcp import CTORequest, CTOResponse
from scapy.contrib.automotive.xcp import cto_commands_master as M
from scapy.contrib.automotive.xcp import cto_commands_slave as S

conf.contribs["XCP"].update(MAX_CTO=8, MAX_DTO=8)
bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=int(sys.argv[1]))
out = {}

def ask(cmd):
    req = CTORequest() / cmd
    bus.send(can.Message(arbitration_id=0x600, is_extended_id=False, data=bytes(req).ljust(8, b"\0")))
    while True:
        msg = bus.recv(2)
        assert msg is not None, "no answer to " + type(cmd).__name__
        if msg.arbitration_id == 0x601:
            res = CTOResponse(bytes(msg.data))
            assert res.answers(req), bytes(msg.data).hex()
            return res

res = ask(M.Connect(connection_mode=0))   # scapy learns the byte order and granularity here
c = res.payload
out["connect"] = {"msb": int(c.comm_mode_basic.byte_order), "max_cto": c.max_cto, "resource": int(c.resource),
                  "ag": conf.contribs["XCP"]["Address_Granularity_Byte"]}
s = ask(M.GetStatus()).payload
out["protection"] = int(s.current_resource_protection_status)

def read(address, n):
    ask(M.SetMta(address=address))
    return bytes(ask(M.Upload(nr_of_data_elements=n)).payload.element)[:n]

out["measurements"] = (read(0x1000, 7) + read(0x1007, 1)).hex()
out["idle"] = bytes(ask(M.ShortUpload(nr_of_data_elements=2, address=0x2000)).payload.element)[:2].hex()
out["curve"] = read(0x2010, 7).hex() + read(0x2017, 1).hex()
ask(M.SetMta(address=0x2010))
cs = ask(M.BuildChecksum(block_size=8)).payload
out["checksum_ok"] = cs.checksum_type == 0x09 and cs.checksum == zlib.crc32(bytes.fromhex(out["curve"])) & 0xFFFFFFFF

ask(M.SetMta(address=0x2000))
out["locked_download"] = ask(M.Download(nr_of_data_elements=2, data_elements=b"\x0b\xb8")).packet_code
seed = bytes(ask(M.GetSeed(mode=0, resource=1)).payload.seed)
key = bytes(((b ^ 0x5A) + 1 + 7 * i) & 0xFF for i, b in enumerate(seed))
out["after_unlock"] = int(ask(M.Unlock(len=len(key), seed=key)).payload.current_resource_protection_status)
ask(M.SetMta(address=0x2000))
out["download"] = ask(M.Download(nr_of_data_elements=2, data_elements=b"\x0b\xb8")).packet_code
out["idle_after"] = read(0x2000, 2).hex()
ask(M.Disconnect())
print(json.dumps(out), flush=True)
'''


def test_the_default_slave_holds_the_example_database_for_a_scapy_master(sandbox, zmcli):
    b = SimBench(sandbox, zmcli)   # the built-in configuration
    script = os.path.join(sandbox.dirs["TMPDIR"], "xcp_master.py")
    with open(script, "w") as f:
        f.write(MASTER)
    r = sandbox.run(["/usr/bin/python3", script, str(b.socketcand_port)], env=b.env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    got = json.loads(r.stdout.splitlines()[-1])
    assert got["connect"] == {"msb": 1, "max_cto": 8, "resource": 0x05, "ag": 1}
    assert got["protection"] == 0x01   # calibration locked

    # examples/ecu.a2l, big-endian except CoolantTemp: EngineSpeed 0.25 rpm
    # per bit, VehicleSpeed 0.01 km/h per bit, EngineState bits 4-5,
    # CoolantTemp a little-endian signed word, IdleSpeed 0.25 rpm per bit.
    m = bytes.fromhex(got["measurements"])
    assert int.from_bytes(m[0:2], "big") * 0.25 == 850.0
    assert int.from_bytes(m[2:4], "big") / 100 == 50.0
    assert (m[4] & 0x30) >> 4 == 2
    assert int.from_bytes(m[6:8], "little", signed=True) == 90
    assert int.from_bytes(bytes.fromhex(got["idle"]), "big") * 0.25 == 800.0
    curve = bytes.fromhex(got["curve"])
    assert [int.from_bytes(curve[i:i + 2], "big", signed=True) for i in range(0, 8, 2)] == [10, 5, 0, -5]
    assert got["checksum_ok"] is True
    # Writing needs the key: ERR first, then accepted after UNLOCK.
    assert (got["locked_download"], got["after_unlock"], got["download"]) == (0xFE, 0x00, 0xFF)
    assert int.from_bytes(bytes.fromhex(got["idle_after"]), "big") * 0.25 == 750.0
