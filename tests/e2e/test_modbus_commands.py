"""zmcli modbus commands against real peers (pymodbus 3.0 over TCP and socat
ptys, the libmodbus peer, a scripted TCP peer), standalone and forwarded to a
real daemon, each test in its own namespace."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, build_path

PEERS = SOURCE_DIR / "tests" / "modbus" / "peers"
SCRIPT_PEER = Path(__file__).resolve().parent / "modbus_script_peer.py"
PY = "/usr/bin/python3"


def hr(i):
    return (i * 7 + 3) & 0xFFFF


def ir(i):
    return (i * 11 + 5) & 0xFFFF


class MB:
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

    def pymodbus(self, framing="socket"):
        self.n += 1
        port_file = self.sb.root / f"pm{self.n}.port"
        self.sb.popen([PY, PEERS / "pymodbus_server.py", framing, port_file])
        self.wait_file(port_file)
        return int(port_file.read_text())

    def libmodbus(self):
        self.n += 1
        port_file = self.sb.root / f"lm{self.n}.port"
        self.sb.popen([build_path("tests", "modbus", "modbus_libmodbus_peer"), "tcp", port_file])
        self.wait_file(port_file)
        return int(port_file.read_text())

    def file_fifo(self):
        self.n += 1
        port_file = self.sb.root / f"ff{self.n}.port"
        self.sb.popen([PY, PEERS / "file_fifo_peer.py", port_file])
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

    def pty(self, port):
        self.n += 1
        link = self.sb.root / f"tty{self.n}"
        self.sb.popen(["socat", f"pty,raw,echo=0,link={link}", f"tcp:127.0.0.1:{port}"])
        end = time.time() + 10
        while not link.exists() and time.time() < end:
            time.sleep(0.05)
        assert link.exists()
        return str(link)

    def run(self, *words, timeout=90, cwd=None, env=None):
        r = self.sb.run([self.zmcli, "--format=json", "modbus", *words], timeout=timeout, cwd=cwd, env=env)
        doc = json.loads(r.stdout) if r.stdout.strip() else None
        return r.returncode, doc, r

    def popen(self, *words, cwd=None):
        return self.sb.popen([self.zmcli, "--format=json", "modbus", *words], cwd=cwd)

    def zm(self, *words, timeout=60, cwd=None):
        return self.sb.run([self.zmcli, *words], timeout=timeout, cwd=cwd)

    def start_daemon(self, cwd=None):
        r = self.zm("daemon", "start", cwd=cwd)
        assert r.returncode == 0, r.stdout + r.stderr

    def stop_daemon(self):
        self.zm("daemon", "stop")


@pytest.fixture
def mb(sandbox, zmcli):
    m = MB(sandbox, zmcli)
    yield m
    m.stop_daemon()


def tcp(port, unit=1):
    return ["--transport=tcp", "--host=127.0.0.1", f"--tcp-port={port}", f"--unit-id={unit}"]


def serial(kind, path, unit=1, baud=115200):
    return [f"--transport={kind}", f"--port={path}", f"--baud={baud}", "--data-bits=8", "--parity=none",
            "--stop-bits=1", f"--unit-id={unit}"]


def requests(log):
    return [l for l in Path(log).read_text().splitlines() if l and l != "accept" and l != "overlap"]


def accepts(log):
    return Path(log).read_text().splitlines().count("accept")


# ---- raw actions: every action and function code, standalone and forwarded -----------


@pytest.mark.parametrize("forwarded", [False, True], ids=["standalone", "daemon"])
@pytest.mark.parametrize("transport", ["tcp", "tcp-libmodbus", "rtu", "ascii"])
def test_raw_actions(mb, forwarded, transport):
    if transport == "tcp-libmodbus":
        ep = tcp(mb.libmodbus())
        transport = "tcp"
    elif transport == "tcp":
        ep = tcp(mb.pymodbus("socket"))
    else:
        ep = serial(transport, mb.pty(mb.pymodbus(transport)))
    if forwarded:
        mb.start_daemon()
    reads = [
        ("coils", 1, "Read Coils", 5, [i % 3 == 0 for i in range(5, 15)]),
        ("discrete-inputs", 2, "Read Discrete Inputs", 5, [i % 5 == 0 for i in range(5, 15)]),
        ("holding-registers", 3, "Read Holding Registers", 5, [hr(i) for i in range(5, 15)]),
        ("input-registers", 4, "Read Input Registers", 5, [ir(i) for i in range(5, 15)]),
    ]
    for table, fc, name, address, values in reads:
        rc, doc, r = mb.run("read", *ep, f"--table={table}", f"--address={address}", "--count=10")
        assert rc == 0, r.stdout + r.stderr
        assert (doc["operation"], doc["function_code"], doc["function_name"]) == ("read", fc, name)
        assert doc["transport"] == transport and doc["unit_id"] == 1 and doc["completion"] == "confirmed"
        assert (doc["table"], doc["address"], doc["count"], doc["values"]) == (table, address, 10, values)
    writes = [
        ("coils", "1", 5, "Write Single Coil", [True]),
        ("coils", "1,true,on,0", 15, "Write Multiple Coils", [True, True, True, False]),
        ("holding-registers", "0x10", 6, "Write Single Register", [16]),
        ("holding-registers", "1,2,65535", 16, "Write Multiple Registers", [1, 2, 65535]),
    ]
    for table, values, fc, name, back in writes:
        rc, doc, r = mb.run("write", *ep, f"--table={table}", "--address=0x100", f"--values={values}")
        assert rc == 0, r.stdout + r.stderr
        assert (doc["function_code"], doc["function_name"], doc["address"], doc["count"]) == (fc, name, 256,
                                                                                              len(back))
        rc, doc, _ = mb.run("read", *ep, f"--table={table}", "--address=256", f"--count={len(back)}")
        assert doc["values"] == back
    rc, doc, _ = mb.run("status", *ep)
    assert rc == 0 and doc["function_name"] == "Transport Open" and doc["transport_open"] is True
    if transport == "tcp":
        # unit 0 is valid for TCP (pymodbus treats it as broadcast and stays silent)
        rc, doc, _ = mb.run("read", *tcp(ep[2].split("=")[1], unit=0), "--timeout=300", "--table=coils",
                            "--address=0", "--count=1")
        assert rc == 0 or doc["error"]["code"] != "modbus_invalid_config"


@pytest.mark.parametrize("forwarded", [False, True], ids=["standalone", "daemon"])
def test_file_record_and_fifo(mb, forwarded):
    ep = tcp(mb.file_fifo())
    if forwarded:
        mb.start_daemon()
    rc, doc, r = mb.run("file-record", "read", *ep, "--file-number=4", "--record-number=7", "--count=3")
    assert rc == 0, r.stdout
    assert (doc["operation"], doc["function_code"], doc["function_name"]) == ("file-record.read", 20,
                                                                              "Read File Record")
    assert doc["values"] == [4007, 4008, 4009] and doc["count"] == 3
    rc, doc, r = mb.run("file-record", "write", *ep, "--file-number=4", "--record-number=7", "--values=4007,4008")
    assert rc == 0, r.stdout
    assert (doc["operation"], doc["function_code"], doc["count"]) == ("file-record.write", 21, 2)
    rc, doc, r = mb.run("fifo", "read", *ep, "--address=3")
    assert rc == 0, r.stdout
    assert (doc["operation"], doc["function_code"], doc["address"]) == ("fifo.read", 24, 3)
    assert doc["count"] == 3 and doc["values"] == [3, 4, 5]


# ---- option errors: one table ------------------------------------------------------------

BAD = "read requires a valid --table, --address, and protocol-bounded --count"
E_TCP = ["--transport=tcp", "--host=127.0.0.1", "--unit-id=1"]
OPTION_ERRORS = [
    (["read"], "--transport must be rtu, ascii, or tcp"),
    (["read", "--transport=udp", "--unit-id=1"], "--transport must be rtu, ascii, or tcp"),
    (["read", "--transport=tcp", "--host=h"], "--unit-id is required (RTU/ASCII 1..247; TCP 0..255)"),
    # A value out of range is told its range, not that it is missing.
    (["read", "--transport=tcp", "--host=h", "--unit-id=256"], "TCP --unit-id must be 0..255"),
    (["read", "--transport=tcp", "--host=h", "--unit-id=-1"], "TCP --unit-id must be 0..255"),
    (["read", "--transport=tcp", "--host=h", "--unit-id=one"], "TCP --unit-id must be 0..255"),
    (["read", "--transport=rtu", "--port=/dev/x", "--baud=9600", "--data-bits=8", "--parity=none",
      "--stop-bits=1", "--unit-id=256"], "RTU/ASCII --unit-id must be 1..247"),
    (["read", "--transport=rtu", "--port=/dev/x", "--baud=9600", "--data-bits=8", "--parity=none",
      "--stop-bits=1", "--unit-id=0"], "RTU/ASCII --unit-id must be 1..247"),
    (["read", *E_TCP, "--timeout=0"], "--timeout must be 1..600000 milliseconds"),
    (["read", *E_TCP, "--timeout=600001"], "--timeout must be 1..600000 milliseconds"),
    (["read", "--transport=tcp", "--unit-id=1"], "TCP requires --host and does not accept serial --port"),
    (["read", *E_TCP, "--port=/dev/ttyS0"], "TCP requires --host and does not accept serial --port"),
    (["read", *E_TCP, "--tcp-port=0"], "--tcp-port must be 1..65535"),
    (["read", "--transport=rtu", "--port=/dev/x", "--unit-id=1"],
     "serial access requires --port, --baud, --data-bits, --parity, and --stop-bits"),
    (["read", "--transport=rtu", "--port=/dev/x", "--baud=9600", "--data-bits=7", "--parity=none",
      "--stop-bits=1", "--unit-id=1"], "RTU requires 8 data bits in this release"),
    (["read", "--channel=plc", "--host=h"], "--channel is mutually exclusive with explicit endpoint options"),
    (["read", "--channel=nowhere"], "logical --channel is not a complete Modbus bench network"),
    (["read", *E_TCP, "--table=holding-registers", "--address=65530", "--count=7"], BAD),
    (["read", *E_TCP, "--table=holding-registers", "--address=0", "--count=126"], BAD),
    (["read", *E_TCP, "--table=coils", "--address=0", "--count=2001"], BAD),
    (["read", *E_TCP, "--table=coils", "--address=-1", "--count=1"], BAD),
    (["read", *E_TCP, "--table=coils", "--address=1x", "--count=1"], BAD),
    (["write", *E_TCP, "--table=input-registers", "--address=0", "--values=1"],
     "write requires coils or holding-registers, valid address, and bounded values"),
    (["write", *E_TCP, "--table=coils", "--address=0", "--values=1,maybe"],
     "write requires coils or holding-registers, valid address, and bounded values"),
    (["write", *E_TCP, "--table=holding-registers", "--address=0", "--values=" + ",".join(["1"] * 124)],
     "write requires coils or holding-registers, valid address, and bounded values"),
    (["write", *E_TCP, "--table=holding-registers", "--address=0", "--values=65536"],
     "write requires coils or holding-registers, valid address, and bounded values"),
    (["file-record", "read", *E_TCP, "--file-number=0", "--record-number=0", "--count=1"],
     "file-record requires valid file-number, record-number, and count or values"),
    (["file-record", "read", *E_TCP, "--file-number=1", "--record-number=10000", "--count=1"],
     "file-record requires valid file-number, record-number, and count or values"),
    (["file-record", "write", *E_TCP, "--file-number=1", "--record-number=0", "--values=" + ",".join(["1"] * 123)],
     "file-record requires valid file-number, record-number, and count or values"),
    (["fifo", "read", *E_TCP], "fifo read requires --address"),
]


def error_shape(doc, code, message=None):
    """The project's one error document: status, the top-level message and
    the error object with code, the same message, details and retryable."""
    assert list(doc) == ["status", "message", "error"], doc
    assert list(doc["error"]) == ["code", "message", "details", "retryable"], doc
    assert doc["status"] == "error" and doc["error"]["code"] == code, doc
    assert doc["message"] == doc["error"]["message"], doc
    if message is not None:
        assert doc["message"] == message, doc
    return doc["error"]


@pytest.mark.parametrize("words,message", OPTION_ERRORS, ids=[f"{i}" for i in range(len(OPTION_ERRORS))])
def test_option_errors(mb, words, message):
    rc, doc, r = mb.run(*words)
    assert rc == 1, r.stdout
    assert doc["error"]["code"] == "modbus_invalid_config" and doc["error"]["message"] == message
    assert doc["error"]["retryable"] is False


@pytest.mark.parametrize("forwarded", [False, True], ids=["standalone", "daemon"])
def test_errors_have_the_project_shape_and_say_what_went_wrong(mb, forwarded):
    """Every error document has the top-level message, also from the daemon;
    a refused connection is named in the system's words; a response that is
    refused says which function, what was expected and what came."""
    if forwarded:
        mb.start_daemon()
    rc, doc, r = mb.run("read", "--transport=tcp", "--host=h", "--unit-id=256")
    error_shape(doc, "modbus_invalid_config", "TCP --unit-id must be 0..255")
    # Nothing listens on this port in the test's own namespace.
    rc, doc, r = mb.run("read", *tcp(1), "--table=holding-registers", "--address=0", "--count=1")
    err = error_shape(doc, "modbus_transport_error", "connect TCP endpoint 127.0.0.1:1 failed: Connection refused")
    assert rc == 1 and err["retryable"] is True
    port, ctl, log = mb.script()
    ep = tcp(port) + ["--timeout=500"]
    cases = [
        # (reply PDU, words, details)
        ("0302002a", ["read", "--table=holding-registers", "--address=0", "--count=2"],
         {"function": 3, "field": "byte_count", "expected": 4, "got": 2}),
        ("04020001", ["read", "--table=holding-registers", "--address=0", "--count=1"],
         {"function": 3, "field": "function_code", "expected": 3, "got": 4}),
        ("0600090002", ["write", "--table=holding-registers", "--address=9", "--values=1"],
         {"function": 6, "field": "echo_value", "expected": 1, "got": 2}),
        ("0f00080003", ["write", "--table=coils", "--address=8", "--values=1,0"],
         {"function": 15, "field": "echo_quantity", "expected": 2, "got": 3}),
    ]
    for pdu, words, details in cases:
        ctl.write_text(json.dumps({"reply_pdu": pdu}))
        rc, doc, r = mb.run(words[0], *ep, *words[1:])
        write = words[0] == "write"
        # A write whose answer is refused may have been carried out.
        err = error_shape(doc, "modbus_ambiguous_write" if write else "modbus_malformed_response")
        assert rc == 1 and err["details"] == details, (pdu, err)
    # The reads' details, standalone, through the envelope and the daemon alike.
    ctl.write_text(json.dumps({"reply_pdu": "0302002a"}))
    rc, doc, r = mb.run("read", *ep, "--table=input-registers", "--address=0", "--count=3")
    assert error_shape(doc, "modbus_malformed_response")["details"] == {"function": 4, "field": "function_code",
                                                                       "expected": 4, "got": 3}
    # Profile reads say the same, a command's beside where it stopped.
    db = [f"--database={make_profile(mb)}"]
    rc, doc, r = mb.run("resource", "read", *db, *ep, "--resource=Serial")
    assert error_shape(doc, "modbus_malformed_response")["details"] == {"function": 4, "field": "function_code",
                                                                       "expected": 4, "got": 3}
    rc, doc, r = mb.run("command", "read", *db, *ep, "--command=Status")
    assert error_shape(doc, "modbus_malformed_response")["details"] == {
        "command": "Status", "failed_resource": "Serial", "failed_operation": 0, "completed_operations": 0,
        "partial": False, "write_may_have_completed": False, "function": 4, "field": "function_code", "expected": 4,
        "got": 3}


def test_unknown_actions_and_text_format(mb):
    for words, message in [(["bogus"], "unknown modbus command"), (["fifo", "write"], "unknown modbus command"),
                           (["resource"], "modbus resource requires list, show, read, or write"),
                           (["command", "x"], "unknown modbus command action")]:
        rc, doc, _ = mb.run(*words)
        assert rc == 1 and doc["error"]["code"] == "command_failed" and doc["error"]["message"] == message
    r = mb.zm("modbus", "status", *E_TCP)
    assert r.returncode == 1 and "use --format=json" in r.stderr


def test_accepted_edges(mb):
    port = mb.pymodbus()
    rc, doc, _ = mb.run("read", *tcp(port), "--table=holding-registers", "--address=65530", "--count=6")
    assert rc == 0 and doc["values"] == [hr(i) for i in range(65530, 65536)]


# ---- ambiguous writes ---------------------------------------------------------------


@pytest.mark.parametrize("forwarded", [False, True], ids=["standalone", "daemon"])
def test_ambiguous_writes(mb, forwarded):
    port, ctl, log = mb.script()
    if forwarded:
        mb.start_daemon()
    ep = tcp(port) + ["--timeout=500"]
    ctl.write_text(json.dumps({"swallow_writes": True}))
    rc, doc, _ = mb.run("write", *ep, "--table=holding-registers", "--address=9", "--values=1")
    assert rc == 1 and doc["error"]["code"] == "modbus_ambiguous_write" and doc["error"]["retryable"] is False
    assert requests(log) == ["6 9"]
    ctl.write_text(json.dumps({"exception": 4}))
    rc, doc, _ = mb.run("write", *ep, "--table=coils", "--address=8", "--values=1,0")
    assert rc == 1 and doc["error"]["code"] == "modbus_exception"
    assert doc["error"]["details"] == {"exception_code": 4, "exception_name": "Server Device Failure"}
    ctl.write_text(json.dumps({"exception": 6}))
    rc, doc, _ = mb.run("write", *ep, "--table=coils", "--address=8", "--values=1")
    assert doc["error"]["code"] == "modbus_exception" and doc["error"]["retryable"] is True
    assert requests(log) == ["6 9", "15 8", "5 8"]
    # a refusal before sending keeps its own code; nothing reaches the peer
    rc, doc, _ = mb.run("write", *ep, "--table=coils", "--address=8", "--values=2")
    assert doc["error"]["code"] == "modbus_invalid_config"
    # a read that times out is a plain timeout
    ctl.write_text(json.dumps({"silent": True}))
    rc, doc, _ = mb.run("read", *ep, "--table=coils", "--address=1", "--count=1")
    assert doc["error"]["code"] == "modbus_timeout" and doc["error"]["retryable"] is True
    assert requests(log) == ["6 9", "15 8", "5 8", "1 1"]


def test_forwarded_write_answered_after_35s(mb):
    port, ctl, log = mb.script()
    mb.start_daemon()
    ctl.write_text(json.dumps({"delay_s": 35}))
    rc, doc, r = mb.run("write", *tcp(port), "--timeout=40000", "--table=holding-registers", "--address=3",
                        "--values=7", timeout=120)
    assert rc == 0, r.stdout + r.stderr
    assert doc["status"] == "ok" and requests(log) == ["6 3"]


# ---- profiles ------------------------------------------------------------------------

PROFILE = """\
name: Meter
deviceResources:
  - name: Voltage
    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: 100, rawType: Int16 }
    properties: { valueType: Float32, readWrite: RW, units: V, scale: 0.1 }
  - name: Energy
    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: 110, isByteSwap: true, isWordSwap: true }
    properties: { valueType: Uint32, readWrite: RW }
  - name: Label
    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: 120, stringRegisterSize: 3 }
    properties: { valueType: String, readWrite: RW }
  - name: Flag
    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: '130.3' }
    properties: { valueType: Bool, readWrite: RW }
  - name: InFlag
    attributes: { primaryTable: INPUT_REGISTERS, startingAddress: '140.2' }
    properties: { valueType: Bool, readWrite: RW }
  - name: Mode
    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: 150 }
    properties: { valueType: Uint16, readWrite: RW }
  - name: Pulse
    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: 160 }
    properties: { valueType: Uint16, readWrite: W }
  - name: Relay
    attributes: { primaryTable: COILS, startingAddress: 170 }
    properties: { valueType: Bool, readWrite: RW }
  - name: Serial
    attributes: { primaryTable: INPUT_REGISTERS, startingAddress: 5 }
    properties: { valueType: Uint16, readWrite: R }
  - name: Far
    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: 65535 }
    properties: { valueType: Uint16, readWrite: RW }
deviceCommands:
  - name: Setup
    readWrite: RW
    resourceOperations:
      - { deviceResource: Mode, mappings: { "1": "auto", "2": "manual", "3": "manual" } }
      - { deviceResource: Relay, mappings: { "true": "closed", "false": "open" } }
  - name: Status
    readWrite: R
    resourceOperations:
      - { deviceResource: Serial }
      - { deviceResource: Far }
  - name: OnlyMode
    readWrite: W
    resourceOperations:
      - { deviceResource: Mode, mappings: { "1": "auto" } }
"""


def make_profile(mb, name="meter.yaml"):
    path = mb.sb.root / name
    path.write_text(PROFILE)
    return path


@pytest.mark.parametrize("forwarded", [False, True], ids=["standalone", "daemon"])
@pytest.mark.parametrize("selector", ["registered", "file"])
def test_profile_resources(mb, selector, forwarded):
    path = make_profile(mb)
    if forwarded:
        mb.start_daemon()
    if selector == "registered":
        r = mb.zm("database", "load", f"--file={path}", "--name=meter", "--type=modbus-edgex")
        assert r.returncode == 0, r.stdout + r.stderr
        db = ["--database=meter"]
    else:
        db = [f"--database={path}"]
    port, ctl, log = mb.script()
    ep = tcp(port)
    rc, doc, r = mb.run("resource", "list", *db)
    assert rc == 0, r.stdout + r.stderr
    assert doc["database"] == "meter" and doc["count"] == 10
    assert doc["resources"][0] == {"name": "Voltage", "table": "holding-registers", "address": 100,
                                   "register_count": 1, "value_type": "Float32", "read_write": "RW", "unit": "V",
                                   "hidden": False}
    rc, doc, _ = mb.run("resource", "show", *db, "--resource=Flag")
    assert doc["resource"]["bit_offset"] == 3 and doc["resource"]["default_value"] is None
    # raw_type is what the profile gives: empty when it gives none (the value
    # type then serves), never the value type filled in.
    for name, raw_type, value_type in (("Voltage", "Int16", "Float32"), ("Energy", "", "Uint32"),
                                       ("Flag", "", "Bool"), ("Label", "", "String")):
        rc, doc, r = mb.run("resource", "show", *db, f"--resource={name}")
        assert rc == 0, r.stdout + r.stderr
        assert (doc["resource"]["raw_type"], doc["resource"]["value_type"]) == (raw_type, value_type), name
    rc, doc, _ = mb.run("resource", "show", *db, "--resource=Nope")
    assert doc["error"]["message"] == "EdgeX resource was not found"

    def read(name):
        rc, doc, r = mb.run("resource", "read", *db, *ep, f"--resource={name}")
        assert rc == 0, r.stdout
        assert doc["operation"] == "resource.read" and doc["function_name"] == "EdgeX Resource"
        return doc["result"]

    assert read("Voltage")["value"] == pytest.approx(hr(100) * 0.1)

    def write(name, value):
        return mb.run("resource", "write", *db, *ep, f"--resource={name}", f"--value={value}")

    cases = [("Voltage", "23.4", 23.4), ("Energy", "305419896", 305419896), ("Label", "abc", "abc"),
             ("Flag", "true", True), ("Flag", "off", False), ("Relay", "on", True)]
    for name, value, shown in cases:
        before = len(requests(log))
        rc, doc, r = write(name, value)
        assert rc == 0, r.stdout
        assert doc["operation"] == "resource.write"
        assert doc["result"]["value"] == (pytest.approx(shown) if isinstance(shown, float) else shown)
        if name == "Flag":
            # read-modify-write of the holding register, then the readback
            assert requests(log)[before:] == ["3 130", "6 130", "3 130"]
            rc, raw, _ = mb.run("read", *ep, "--table=holding-registers", "--address=130", "--count=1")
            assert raw["values"] == [(hr(130) | 8) if shown else (hr(130) & ~8)]
        assert read(name)["value"] == doc["result"]["value"]
    rc, raw, _ = mb.run("read", *ep, "--table=holding-registers", "--address=110", "--count=2")
    assert raw["values"] == [0x7856, 0x3412]  # byte and word swapped on the wire
    # write-only: no readback request
    before = len(requests(log))
    rc, doc, _ = write("Pulse", "9")
    assert rc == 0 and doc["result"]["value"] == 9 and requests(log)[before:] == ["6 160"]
    # refusals before any I/O
    before = len(requests(log))
    for name, value, message in [("Serial", "1", "resource is read-only"),
                                 ("InFlag", "true", "resource table is not writable"),
                                 ("Flag", "2", "bit-in-register value must be boolean")]:
        rc, doc, _ = write(name, value)
        assert rc == 1 and doc["error"]["code"] == "modbus_decode_error" and doc["error"]["message"] == message
    rc, doc, _ = mb.run("resource", "read", *db, *ep, "--resource=Pulse")
    assert doc["error"]["message"] == "resource is write-only"
    assert requests(log)[before:] == []


@pytest.mark.parametrize("forwarded", [False, True], ids=["standalone", "daemon"])
def test_profile_commands_mappings_and_partial_failure(mb, forwarded):
    path = make_profile(mb)
    if forwarded:
        mb.start_daemon()
    db = [f"--database={path}"]
    port, ctl, log = mb.script()
    ep = tcp(port)
    rc, doc, _ = mb.run("command", "list", *db)
    assert [c["name"] for c in doc["commands"]] == ["Setup", "Status", "OnlyMode"]
    rc, doc, _ = mb.run("command", "show", *db, "--command=Setup")
    assert doc["command"]["resources"] == ["Mode", "Relay"]
    rc, doc, r = mb.run("command", "write", *db, *ep, "--command=Setup", "--value=Mode=auto,Relay=closed")
    assert rc == 0, r.stdout
    assert [(x["name"], x["value"], x.get("mapped")) for x in doc["results"]] == [("Mode", 1, "auto"),
                                                                              ("Relay", True, "closed")]
    rc, doc, _ = mb.run("command", "read", *db, *ep, "--command=Setup")
    assert doc["operation"] == "command.read" and doc["results"][1]["mapped"] == "closed"
    before = len(requests(log))
    for value, message in [("Mode=manual,Relay=open", "mapping label 'manual' is ambiguous for this resource"),
                           ("Mode=1", "command write needs one Resource=value for every operation"),
                           ("5", "command write needs one Resource=value for every operation")]:
        rc, doc, _ = mb.run("command", "write", *db, *ep, "--command=Setup", f"--value={value}")
        assert rc == 1 and doc["error"]["code"] == "modbus_decode_error" and doc["error"]["message"] == message
    assert requests(log)[before:] == []
    rc, doc, _ = mb.run("command", "write", *db, *ep, "--command=OnlyMode", "--value=auto")
    assert rc == 0 and doc["results"][0]["value"] == 1
    rc, doc, _ = mb.run("command", "read", *db, *ep, "--command=OnlyMode")
    assert doc["error"]["message"] == "EdgeX command does not allow this operation"
    # the peer refuses the second read
    ctl.write_text(json.dumps({"fail_address": 65535}))
    rc, doc, _ = mb.run("command", "read", *db, *ep, "--command=Status", "--timeout=500")
    assert rc == 1 and doc["error"]["code"] == "modbus_exception"
    details = doc["error"]["details"]
    assert (details["failed_operation"], details["completed_operations"], details["partial"]) == (1, 1, True)
    assert details["failed_resource"] == "Far" and details["write_may_have_completed"] is False
    assert (details["exception_code"], details["exception_name"]) == (2, "Illegal Data Address")
    # a swallowed write: it may have completed, nothing had before it
    ctl.write_text(json.dumps({"swallow_writes": True}))
    rc, doc, _ = mb.run("command", "write", *db, *ep, "--command=Setup", "--value=Mode=2,Relay=open",
                        "--timeout=300")
    assert doc["error"]["code"] == "modbus_ambiguous_write" and doc["error"]["retryable"] is False
    details = doc["error"]["details"]
    assert (details["failed_operation"], details["partial"], details["write_may_have_completed"]) == (0, False, True)


@pytest.mark.parametrize("forwarded", [False, True], ids=["standalone", "daemon"])
def test_registered_profile_edited_is_refused(mb, forwarded):
    path = make_profile(mb)
    if forwarded:
        mb.start_daemon()
    assert mb.zm("database", "load", f"--file={path}", "--name=meter", "--type=modbus-edgex").returncode == 0
    path.write_text(PROFILE.replace("units: V", "units: kV"))
    rc, doc, _ = mb.run("resource", "list", "--database=meter")
    assert rc == 1 and doc["error"]["code"] == "modbus_source_changed"
    # the same file given directly is taken as it is
    rc, doc, _ = mb.run("resource", "list", f"--database={path}")
    assert rc == 0 and doc["resources"][0]["unit"] == "kV"
    rc, doc, _ = mb.run("resource", "list", f"--database={mb.sb.root / 'missing.yaml'}")
    assert doc["error"]["code"] == "modbus_invalid_config" and "not found" in doc["error"]["message"]
    bad = mb.sb.root / "bad.yml"
    bad.write_text("just text\n")
    rc, doc, _ = mb.run("resource", "list", f"--database={bad}")
    assert doc["error"]["code"] == "modbus_decode_error" and doc["error"]["message"] == "EdgeX profile root must be a mapping"


# ---- bench networks, forwarded from another project and from none --------------------------


def write_bench(dirpath: Path, port):
    dirpath.mkdir(parents=True, exist_ok=True)
    (dirpath / "target.json").write_text(json.dumps({
        "schema_version": 1, "target": {"name": "T"}, "default_network": "plc", "default_node": "meter",
        "networks": {"plc": {"bus": "modbus-tcp", "tcp_port": port, "databases": ["meter"]}},
        "nodes": {"meter": {"network": "plc", "modbus": {"unit_id": 1}}}}))
    (dirpath / "bench.local.json").write_text(json.dumps({
        "schema_version": 1, "connections": {"plc": {"provider": "os-socket", "host": "127.0.0.1"}}}))


@pytest.mark.parametrize("where", ["project", "global"])
def test_channel_network_forwarded(mb, where):
    path = make_profile(mb)
    assert mb.zm("database", "load", f"--file={path}", "--name=meter", "--type=modbus-edgex").returncode == 0
    port, ctl, log = mb.script()
    daemon_home = mb.sb.root / "daemon-project"
    # the daemon starts in a project of its own whose network points elsewhere
    write_bench(daemon_home / ".zmcli", 1)
    mb.start_daemon(cwd=daemon_home)
    if where == "project":
        caller = mb.sb.root / "caller"
        write_bench(caller / ".zmcli", port)
    else:
        caller = mb.sb.root / "nowhere"
        caller.mkdir()
        r = mb.zm("bench", "show", "--format=json", cwd=caller)
        write_bench(Path(json.loads(r.stdout)["config_dir"]), port)
    rc, doc, r = mb.run("resource", "read", "--channel=plc", "--resource=Mode", cwd=caller)
    assert rc == 0, r.stdout + r.stderr
    assert doc["database"] == "meter" and requests(log) == ["3 150"]


# ---- serialisation -----------------------------------------------------------------------


def test_clients_share_one_connection_one_transaction_at_a_time(mb):
    port, ctl, log = mb.script()
    mb.start_daemon()
    ctl.write_text(json.dumps({"delay_s": 0.05}))
    procs = [mb.popen("read", *tcp(port), "--table=holding-registers", f"--address={i}", "--count=1")
             for i in range(8)]
    for p in procs:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, out + err
    text = Path(log).read_text().splitlines()
    assert text.count("accept") == 1 and "overlap" not in text and len(requests(log)) == 8
    # a failed transaction closes the kept connection; the next command reconnects
    ctl.write_text(json.dumps({"silent": True}))
    rc, doc, _ = mb.run("read", *tcp(port), "--timeout=300", "--table=coils", "--address=0", "--count=1")
    assert doc["error"]["code"] == "modbus_timeout"
    ctl.write_text("{}")
    rc, doc, _ = mb.run("read", *tcp(port), "--table=coils", "--address=0", "--count=1")
    assert rc == 0 and accepts(log) == 2


def test_settings_conflict_and_endpoint_limit(mb):
    tty = mb.pty(mb.pymodbus("rtu"))
    mb.start_daemon()
    rc, doc, r = mb.run("read", *serial("rtu", tty, baud=9600), "--table=coils", "--address=0", "--count=1")
    assert rc == 0, r.stdout
    rc, doc, _ = mb.run("read", *serial("rtu", tty, baud=19200), "--table=coils", "--address=0", "--count=1")
    assert rc == 1 and doc["error"]["code"] == "modbus_endpoint_configuration_conflict"
    assert doc["error"]["retryable"] is False
    port, ctl, log = mb.script()
    # 31 more endpoints (one host address each) fill the table; the 33rd is refused
    for i in range(1, 32):
        rc, doc, r = mb.run("read", "--transport=tcp", f"--host=127.0.0.{i}", f"--tcp-port={port}", "--unit-id=1",
                            "--table=coils", "--address=0", "--count=1")
        assert rc == 0, (i, r.stdout)
    rc, doc, _ = mb.run("read", "--transport=tcp", "--host=127.0.0.32", f"--tcp-port={port}", "--unit-id=1",
                        "--table=coils", "--address=0", "--count=1")
    assert rc == 1 and doc["error"]["code"] == "modbus_endpoint_limit" and doc["error"]["retryable"] is True


def test_slow_peer_stalls_nobody(mb):
    slow_port, slow_ctl, slow_log = mb.script()
    fast = mb.pymodbus()
    mb.start_daemon()
    slow_ctl.write_text(json.dumps({"silent": True}))
    waiting = mb.popen("read", *tcp(slow_port), "--timeout=20000", "--table=coils", "--address=0", "--count=1")
    end = time.time() + 10
    while not requests(slow_log) and time.time() < end:
        time.sleep(0.05)
    assert requests(slow_log) == ["1 0"]
    t0 = time.monotonic()
    r = mb.zm("daemon", "status")
    assert r.returncode == 0 and time.monotonic() - t0 < 5
    rc, doc, _ = mb.run("read", *tcp(fast), "--table=coils", "--address=0", "--count=1")
    assert rc == 0
    # a command whose budget runs out waiting for the busy endpoint sends nothing
    rc, doc, _ = mb.run("read", *tcp(slow_port), "--timeout=1", "--table=coils", "--address=5", "--count=1",
                        timeout=60)
    assert rc == 1 and doc["error"]["code"] == "modbus_timeout" and doc["error"]["retryable"] is True
    assert requests(slow_log) == ["1 0"]
    # daemon stop cancels the waiting read
    t0 = time.monotonic()
    r = mb.zm("daemon", "stop")
    assert r.returncode == 0 and time.monotonic() - t0 < 8
    waiting.communicate(timeout=30)
    assert requests(slow_log) == ["1 0"]


def test_client_killed_during_command_read_gets_no_further_request(mb):
    path = make_profile(mb)
    port, ctl, log = mb.script()
    mb.start_daemon()
    ctl.write_text(json.dumps({"delay_s": 3}))
    p = mb.popen("command", "read", f"--database={path}", *tcp(port), "--command=Status", "--timeout=5000")
    end = time.time() + 10
    while not requests(log) and time.time() < end:
        time.sleep(0.05)
    assert requests(log) == ["4 5"]
    os.kill(p.pid, signal.SIGKILL)
    p.wait(timeout=10)
    time.sleep(5)
    assert requests(log) == ["4 5"]
    logfile = Path(mb.sb.dirs["TMPDIR"]) / "zmcli-0" / "zmcli_daemon_4502.log"
    assert "client hung up" in logfile.read_text()
