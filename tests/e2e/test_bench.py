"""Project bench configuration end to end: scope selection, the two files
(byte-exact layout, .gitignore), bench init options, validation (with the
simulated analyzers for --hardware), EdgeX import, logical names in
--channel (standalone and in the daemon), and the faults: foreign or
symlinked .zmcli folders, the state directory under USERPROFILE, a write
that fails part-way and concurrent writers."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

from conftest import SOURCE_DIR
from simbench import SimBench

GOLDEN = SOURCE_DIR / "tests" / "bench" / "golden"
INVALID_OPTION = "invalid bench option, capacity, logical name, timing, UDS ID, or stable channel"


class Zm:
    """zmcli in the sandbox, run from a chosen directory."""

    def __init__(self, sandbox, zmcli, env=None):
        self.sandbox, self.zmcli = sandbox, zmcli
        self.env = sandbox.env(**(env or {}))

    def run(self, *words, cwd, env=None, timeout=60):
        return self.sandbox.run([self.zmcli, *words], env=env or self.env, cwd=cwd, timeout=timeout)

    def ok(self, *words, cwd, env=None):
        r = self.run(*words, cwd=cwd, env=env)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r

    def show(self, cwd, *words, env=None):
        return json.loads(self.ok("bench", "show", "--format=json", *words, cwd=cwd, env=env).stdout)


@pytest.fixture
def zm(sandbox, zmcli):
    return Zm(sandbox, zmcli)


def write_profile(dotdir: Path, target: dict | str | None, local: dict | str | None):
    dotdir.mkdir(parents=True, exist_ok=True)
    for name, doc in (("target.json", target), ("bench.local.json", local)):
        if doc is None:
            (dotdir / name).unlink(missing_ok=True)
        else:
            (dotdir / name).write_text(doc if isinstance(doc, str) else json.dumps(doc))


def error_text(r):
    return r.stdout + r.stderr


# ---- scope ------------------------------------------------------------------------


def test_scope_selection_table(sandbox, zm):
    root = sandbox.root
    proj = root / "proj"
    (proj / ".zmcli").mkdir(parents=True)
    deep = proj / "a" / "b"
    deep.mkdir(parents=True)
    other = root / "other"
    other.mkdir()
    nowhere = root / "nowhere"
    nowhere.mkdir()
    config = sandbox.dirs["ZMCLI_CONFIG_HOME"]
    cases = [
        # (what, cwd, extra words, env, source, project)
        ("nested upward search", deep, [], {}, "project", str(proj)),
        ("at the project", proj, [], {}, "project", str(proj)),
        ("nothing found", nowhere, [], {}, "global", ""),
        ("ZMCLI_PROJECT", deep, [], {"ZMCLI_PROJECT": str(other)}, "project", str(other)),
        ("empty ZMCLI_PROJECT ignored", deep, [], {"ZMCLI_PROJECT": ""}, "project", str(proj)),
        ("--project beats ZMCLI_PROJECT", deep, ["--project", "../../../other"], {"ZMCLI_PROJECT": str(proj)},
         "project", str(other)),
        ("--project relative", nowhere, ["--project=../proj"], {}, "project", str(proj)),
        ("--global beats the search", deep, ["--global"], {"ZMCLI_PROJECT": str(other)}, "global", ""),
    ]
    for what, cwd, words, env, source, project in cases:
        doc = zm.show(cwd, *words, env=sandbox.env(**env))
        assert (doc["source"], doc["project"]) == (source, project), what
        assert doc["config_dir"] == config, what

    r = zm.run("bench", "show", "--global", "--project=.", cwd=deep)
    assert r.returncode == 1 and "--global and --project are mutually exclusive" in r.stderr
    (root / "afile").write_text("x")
    for words in (["bench", "show"], ["bench", "init"], ["bench", "validate"]):
        r = zm.run(f"--project={root / 'afile'}", *words, cwd=nowhere)
        assert r.returncode == 1 and "invalid project or user configuration path" in r.stderr, words
    # init and import create the project at the current directory
    zm.ok("bench", "init", cwd=nowhere)
    assert (nowhere / ".zmcli" / "target.json").is_file()
    assert zm.show(nowhere)["project"] == str(nowhere)
    # text form
    out = zm.ok("bench", "show", cwd=other).stdout
    assert "  Source:     global\n  Project:    user default\n" in out


# ---- files --------------------------------------------------------------------------

GOLDEN_INIT = [
    "--target=Ecu \"A\"\t1\x01\n", "--variant=v\\2", "--kind=ecu", "--network=body", "--default-network=body",
    "--node=gw", "--default-node=gw", "--bus=can", "--mode=normal", "--nbitrate=500", "--dbitrate=2m",
    "--database=dbs/body.dbc", "--database=C:\\db\\x.dbc", "--request-id=0x7E0", "--response-id=0x7e8",
    "--addressing=normal-11bit", "--padding=0xCC", "--modbus-unit-id=5", "--channel=10356/0", "--termination=120",
    "--pullup=off", "--power=on", "--analyzer-model=Model \"X\"\x1f", "--firmware=2.6.0.0",
    "--validated-by=bench\rcheck\x0c\x08", "--security-algorithm=/opt/sec.so",
]


def test_init_writes_the_golden_layout_read_back_identically(sandbox, zm):
    proj = sandbox.root / "p"
    proj.mkdir()
    zm.ok("bench", "init", *GOLDEN_INIT, cwd=proj)
    for name in ("target.json", "bench.local.json"):
        written = (proj / ".zmcli" / name).read_bytes()
        assert written == (GOLDEN / name).read_bytes(), name
        # Python reads it and writes the same layout back
        assert json.dumps(json.loads(written), indent=2, ensure_ascii=False).encode() + b"\n" == written, name
    target = json.loads((proj / ".zmcli" / "target.json").read_text())
    local = json.loads((proj / ".zmcli" / "bench.local.json").read_text())
    assert target["target"]["name"] == "Ecu \"A\"\t1\x01\n"
    assert local["validated"]["method"] == "bench\rcheck\x0c\x08"
    # our loader reads the same values back
    doc = zm.show(proj)
    assert doc["target"] == target["target"]
    assert doc["networks"] == target["networks"]
    assert doc["connections"] == local["connections"]
    assert doc["nodes"]["gw"]["uds"] == target["nodes"]["gw"]["uds"]
    assert doc["nodes"]["gw"]["modbus_unit_id"] == 5
    assert doc["validated_method"] == local["validated"]["method"]
    assert doc["local_paths"] == local["local_paths"]
    # loading and writing again changes nothing
    zm.ok("bench", "init", cwd=proj)
    assert (proj / ".zmcli" / "target.json").read_bytes() == (GOLDEN / "target.json").read_bytes()


def test_gitignore_created_once_then_left_alone(sandbox, zm):
    proj = sandbox.root / "p"
    proj.mkdir()
    zm.ok("bench", "init", cwd=proj)
    ignore = proj / ".zmcli" / ".gitignore"
    assert ignore.read_text() == "bench.local.json\ncaptures/\n"
    ignore.write_text("mine\n")
    zm.ok("bench", "init", "--target=x", cwd=proj)
    assert ignore.read_text() == "mine\n"
    # the global scope gets none
    zm.ok("bench", "init", "--global", cwd=proj)
    assert not (Path(sandbox.dirs["ZMCLI_CONFIG_HOME"]) / ".gitignore").exists()
    assert (Path(sandbox.dirs["ZMCLI_CONFIG_HOME"]) / "target.json").is_file()


# ---- bench init options --------------------------------------------------------------


def test_init_option_table(sandbox, zm):
    proj = sandbox.root / "p"
    proj.mkdir()

    def net(doc, name="main"):
        return doc["networks"][name]

    good = [
        # (words, check on the show document, NOTE expected on stderr)
        (["--nbitrate=500"], lambda d: net(d)["nbitrate_kbps"] == 500, None),
        (["--nbitrate=500000"], lambda d: net(d)["nbitrate_kbps"] == 500,
         "NOTE: bitrate '500000' interpreted as 500 kbps (500000 bps).\n"),
        (["--nbitrate", "1,000k"], lambda d: net(d)["nbitrate_kbps"] == 1000,
         "NOTE: bitrate '1,000k' interpreted as 1000 kbps (1000000 bps).\n"),
        (["--nbitrate=0.5m"], lambda d: net(d)["nbitrate_kbps"] == 500, None),
        (["--dbitrate=2Mbps"], lambda d: net(d)["dbitrate_kbps"] == 2000, None),
        (["--bus=lin", "--bitrate=19200", "--mode=master"],
         lambda d: (net(d)["bus"], net(d)["bitrate_bps"], net(d)["mode"]) == ("lin", 19200, "master"), None),
        (["--bus=can"], lambda d: net(d)["bus"] == "can", None),
        (["--database=a.dbc", "--database", "b.dbc"], lambda d: net(d)["databases"] == ["a.dbc", "b.dbc"], None),
        (["--database=c.dbc"], lambda d: net(d)["databases"] == ["c.dbc"], None),
        (["--database=none"], lambda d: net(d)["databases"] == [], None),
        (["--dbc=x.dbc"], lambda d: net(d)["databases"] == ["x.dbc"], None),
        (["--dbc=none"], lambda d: net(d)["databases"] == [], None),
        ([f"--database=d{i}" for i in range(16)], lambda d: len(net(d)["databases"]) == 16, None),
        (["--request-id=0x7e0", "--response-id=7E8"],
         lambda d: (d["nodes"]["target"]["uds"]["request_id"], d["nodes"]["target"]["uds"]["response_id"]) ==
         ("0x7E0", "0x7E8"), None),
        (["--channel=5A4D00000001/1", "--termination=auto", "--power=off"],
         lambda d: (d["connections"]["main"]["channel"], d["connections"]["main"]["termination"],
                    d["connections"]["main"]["power"]) == ("5A4D00000001/1", "auto", "off"), None),
        (["--termination=60"], lambda d: d["connections"]["main"]["termination"] == "60", None),
        (["--network=body", "--node=ecu"],
         lambda d: d["nodes"]["ecu"]["network"] == "body" and d["connections"]["body"]["channel"] == ""
         and net(d, "body")["bus"] == "can" and net(d, "body")["mode"] == "normal", None),
        (["--default-network=pt", "--bus=lin"], lambda d: d["default_network"] == "pt" and net(d, "pt")["bus"] == "lin",
         None),
    ]
    for words, check, note in good:
        r = zm.ok("bench", "init", *words, cwd=proj)
        if note:
            assert note in r.stderr, words
        else:
            assert "NOTE: bitrate" not in r.stderr, words
        assert check(zm.show(proj)), words

    before = (proj / ".zmcli" / "target.json").read_bytes()
    bad = [
        ["--bus=flexray"], ["--bus=canfd"], ["--mode=fast"], ["--nbitrate=0"], ["--nbitrate=1.5k"],
        ["--nbitrate=65536k"], ["--dbitrate=fast"], ["--bitrate=abc"], ["--bitrate=0"], ["--network=-bad"],
        ["--node=a b"], ["--kind=a/b"], ["--default-network=_x"], ["--default-node=" + "n" * 64],
        ["--channel=3"], ["--channel=CAN-A"], ["--termination=100"], ["--power=maybe"],
        ["--request-id=0x20000000"], ["--response-id=-1"], ["--modbus-unit-id=256"], ["--target=" + "t" * 128],
        ["--database=a", "--database=none"], ["--dbc=a", "--database=b"],
        [f"--database=d{i}" for i in range(17)], ["--database=" + "x" * 1024],
    ]
    for words in bad:
        r = zm.run("bench", "init", *words, cwd=proj)
        assert r.returncode == 1 and r.stderr == f"ERROR: {INVALID_OPTION}\n", (words, r.stderr)
    for words in (["stray"], ["--force=1"], ["--global=x"]):
        r = zm.run("bench", "init", *words, cwd=proj)
        assert r.returncode == 1 and "unknown, missing, or malformed bench init option" in r.stderr, (words, r.stderr)
    assert (proj / ".zmcli" / "target.json").read_bytes() == before


def test_init_capacities(sandbox, zm):
    proj = sandbox.root / "p"
    proj.mkdir()
    # "main" plus 15 more networks: 16; the 17th is refused
    zm.ok("bench", "init", cwd=proj)
    for i in range(15):
        zm.ok("bench", "init", f"--network=n{i}", "--node=target", cwd=proj)
    assert len(zm.show(proj)["networks"]) == 16
    r = zm.run("bench", "init", "--network=n99", cwd=proj)
    assert r.returncode == 1 and INVALID_OPTION in r.stderr
    # 32 nodes, then the 33rd
    for i in range(31):
        zm.ok("bench", "init", f"--node=x{i}", cwd=proj)
    assert len(zm.show(proj)["nodes"]) == 32
    r = zm.run("bench", "init", "--node=x99", cwd=proj)
    assert r.returncode == 1 and INVALID_OPTION in r.stderr
    assert len(zm.show(proj)["nodes"]) == 32


def test_init_refuses_invalid_json_unless_forced(sandbox, zm):
    proj = sandbox.root / "p"
    write_profile(proj / ".zmcli", "{", {})
    r = zm.run("bench", "init", cwd=proj)
    assert r.returncode == 1
    assert r.stderr == "ERROR: existing bench JSON is invalid; inspect it or use --force to replace it\n"
    assert (proj / ".zmcli" / "target.json").read_text() == "{"
    for cmd in ("show", "validate"):
        r = zm.run("bench", cmd, cwd=proj)
        assert r.returncode == 1 and r.stderr == "ERROR: bench configuration contains invalid JSON\n", cmd
    zm.ok("bench", "init", "--force", "--target=fresh", cwd=proj)
    doc = zm.show(proj)
    assert doc["target"]["name"] == "fresh" and list(doc["networks"]) == ["main"]


# ---- validation ---------------------------------------------------------------------------


def issues(doc):
    return [(i["severity"], i["message"]) for i in doc["issues"]]


def test_validation_reaches_each_issue(sandbox, zm):
    proj = sandbox.root / "p"
    proj.mkdir()
    (proj / "present.dbc").write_text("VERSION \"\"\n")
    target = {
        "schema_version": 1, "target": {"name": "T"}, "default_network": "can1", "default_node": "n3",
        "networks": {
            "nobus": {},
            "can0": {"bus": "can"},
            "lin0": {"bus": "lin"},
            "rtu0": {"bus": "modbus-rtu", "bitrate_bps": 9600, "data_bits": 6, "stop_bits": 1, "parity": "N"},
            "tcp0": {"bus": "modbus-tcp"},
            "can1": {"bus": "can", "nbitrate_kbps": 500, "databases": ["missing.dbc", "present.dbc",
                                                                      str(proj / "present.dbc")]},
        },
        "nodes": {
            "n1": {"network": "ghost"},
            "n2": {"network": "tcp0"},
            "n3": {"network": "can1", "uds": {"request_id": "0x7E0"}},
        },
        "polls": [{"name": "p1", "network": "ghost", "source_name": "s", "interval_ms": 10}],
    }
    local = {
        "schema_version": 1,
        "connections": {
            "can0": {"channel": ""}, "lin0": {"channel": "3"}, "rtu0": {"provider": "os-socket"},
            "tcp0": {"provider": "os-socket"}, "can1": {"channel": "10356/0"}, "ghost": {"channel": "1/0"},
        },
        "local_paths": {"security_algorithm": "/nonexistent/alg.so"},
    }
    write_profile(proj / ".zmcli", target, local)
    r = zm.run("bench", "validate", "--format=json", cwd=proj)
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert doc["status"] == "error" and doc["state"] == "NEEDS_INPUT"
    E, W = "error", "warning"
    assert issues(doc) == [
        (E, "network bus is not configured: nobus"),
        (E, "local connection is not configured: nobus"),
        (E, "CAN nominal bitrate is not configured: can0"),
        (W, "database is not configured; raw messages remain available: can0"),
        (E, "physical channel is not configured: can0"),
        (E, "network bitrate_bps is not configured: lin0"),
        (E, "persisted channel is not a stable selector: lin0"),
        (E, "Modbus serial framing is incomplete: rtu0"),
        (E, "Modbus os-serial port is not configured: rtu0"),
        (E, "Modbus TCP port is not configured: tcp0"),
        (E, "Modbus TCP os-socket host is not configured: tcp0"),
        (E, "database path does not exist: missing.dbc"),
        (E, "node references an unknown network: n1"),
        (E, "Modbus node Unit ID is not configured: n2"),
        (E, "node has an incomplete UDS ID pair: n3"),
        (E, "local connection references an unknown network: ghost"),
        (E, "poll references an unknown network: p1"),
        (E, "security algorithm path does not exist"),
    ]
    # show skips the database check and always exits 0
    shown = zm.show(proj)
    assert (E, "database path does not exist: missing.dbc") not in issues(shown)
    assert shown["status"] == "ok"
    # databases are relative to the project, not to the current directory
    sub = proj / "sub"
    sub.mkdir()
    (sub / "missing.dbc").write_text("")
    doc = json.loads(zm.run("bench", "validate", "--format=json", cwd=sub).stdout)
    assert (E, "database path does not exist: missing.dbc") in issues(doc)

    text = zm.run("bench", "validate", cwd=proj).stdout
    assert text.startswith("Bench state: NEEDS_INPUT\n  Source:     project\n")
    assert "  Target:     T (target)\n  Networks:   6\n" in text
    assert "    can1                 can        -> 10356/0\n" in text
    assert "    nobus                           -> not configured\n" in text
    assert "  ERROR: network bus is not configured: nobus\n" in text
    assert "  WARNING: database is not configured; raw messages remain available: can0\n" in text


def test_validation_states_and_exit_codes(sandbox, zm):
    proj = sandbox.root / "p"
    proj.mkdir()
    ready_target = {"target": {"name": "T"}, "networks": {"main": {"bus": "can", "nbitrate_kbps": 500,
                                                                 "databases": ["b.dbc"]}},
                    "nodes": {"target": {"network": "main"}}}
    ready_local = {"connections": {"main": {"channel": "10356/0"}}}
    (proj / "b.dbc").write_text("")
    degraded = json.loads(json.dumps(ready_target))
    degraded["target"]["name"] = ""
    cases = [
        # (what, target, local, state, exit, issues or None)
        ("none", None, None, "NEEDS_INPUT", 1,
         [("error", "missing target.json"), ("error", "missing bench.local.json"),
          ("warning", "target name is not configured"), ("error", "no logical network is configured"),
          ("error", "default network is not defined: main"), ("error", "default node is not defined: target")]),
        ("ready", ready_target, ready_local, "READY", 0, []),
        ("warnings only", degraded, ready_local, "DEGRADED", 0, [("warning", "target name is not configured")]),
        ("target schema 2", dict(ready_target, schema_version=2), ready_local, "NEEDS_INPUT", 1,
         [("error", "unsupported target.json schema_version")]),
        ("local schema 0", ready_target, dict(ready_local, schema_version=0), "NEEDS_INPUT", 1,
         [("error", "unsupported bench.local.json schema_version")]),
    ]
    for what, target, local, state, code, expected in cases:
        write_profile(proj / ".zmcli", target, local)
        r = zm.run("bench", "validate", "--format=json", cwd=proj)
        doc = json.loads(r.stdout)
        assert (doc["state"], r.returncode) == (state, code), what
        assert doc["status"] == ("error" if code else "ok"), what
        assert issues(doc) == expected, what

    # at most 64 issues
    many = {"networks": {f"n{i}": {} for i in range(16)}, "nodes": {f"x{i}": {"network": "nope"} for i in range(32)}}
    write_profile(proj / ".zmcli", many, {"connections": {f"c{i}": {} for i in range(16)}})
    doc = json.loads(zm.run("bench", "validate", "--format=json", cwd=proj).stdout)
    assert len(doc["issues"]) == 64
    for words, msg in ((["extra"], "bench validate accepts only --project, --global, and --hardware"),):
        r = zm.run("bench", "validate", *words, cwd=proj)
        assert r.returncode == 1 and msg in r.stderr


HW_CONFIG = textwrap.dedent("""\
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 2}, {bus: L, cap: 1}]}
    """)


def test_validate_hardware_against_the_simulator(sandbox, zmcli):
    proj = sandbox.root / "p"
    proj.mkdir()
    bench = SimBench(sandbox, zmcli, HW_CONFIG, cwd=proj)
    target = {
        "target": {"name": "T"}, "default_network": "body", "default_node": "ecu",
        "networks": {
            "body": {"bus": "can", "nbitrate_kbps": 500, "databases": ["x"]},
            "gone": {"bus": "can", "nbitrate_kbps": 500, "databases": ["x"]},
            "linbus": {"bus": "lin", "bitrate_bps": 19200},
            "wrong": {"bus": "can", "nbitrate_kbps": 500, "databases": ["x"]},
            "linoncan": {"bus": "lin", "bitrate_bps": 19200},
            "unstable": {"bus": "can", "nbitrate_kbps": 500, "databases": ["x"]},
            "byuid": {"bus": "can", "nbitrate_kbps": 250, "databases": ["x"]},
        },
        "nodes": {"ecu": {"network": "body"}},
    }
    local = {"connections": {
        "body": {"channel": "10356/0"}, "gone": {"channel": "10999/0"}, "linbus": {"channel": "10357/2"},
        "wrong": {"channel": "10357/2"}, "linoncan": {"channel": "10357/1"}, "unstable": {"channel": "1"},
        "byuid": {"channel": "5A4D00000002/0"},
    }}
    write_profile(proj / ".zmcli", target, local)
    (proj / "x").write_text("")
    r = bench.run("bench", "validate", "--hardware", "--format=json")
    assert r.returncode == 1, r.stderr
    assert issues(json.loads(r.stdout)) == [
        ("error", "configured physical channel is not present: gone"),
        ("error", "channel capability does not match network bus: wrong"),
        ("error", "channel capability does not match network bus: linoncan"),
        ("error", "persisted channel is not a stable selector: unstable"),
    ]
    # without --hardware nothing is enumerated
    r = bench.run("bench", "validate", "--format=json")
    assert issues(json.loads(r.stdout)) == [("error", "persisted channel is not a stable selector: unstable")]
    # only present, matching channels: ready
    for name in ("gone", "wrong", "linoncan", "unstable"):
        del target["networks"][name], local["connections"][name]
    write_profile(proj / ".zmcli", target, local)
    r = bench.run("bench", "validate", "--hardware")
    assert r.returncode == 0 and r.stdout.startswith("Bench state: READY\n"), r.stdout + r.stderr


# ---- import --------------------------------------------------------------------------------

DEVICE_TCP = """\
deviceList:
  - name: meter1
    profileName: energy-meter
    protocols:
      modbus-tcp: { Address: 127.0.0.1, Port: '1502', UnitID: '7' }
    autoEvents:
      - { sourceName: Voltage, interval: 1s, onChange: false }
      - { sourceName: Current, interval: 250ms, onChange: true }
"""
DEVICE_RTU = """\
deviceList:
  - name: pump
    profileName: pump-profile
    protocols:
      modbus-rtu: { Address: /dev/ttyUSB0, UnitID: 247, BaudRate: 19200, DataBits: 8, StopBits: 1, Parity: E }
"""
DEVICE_ASCII = """\
deviceList:
  - name: valve
    profileName: valve-profile
    protocols:
      modbus-ascii: { Address: /dev/ttyS3, UnitID: 3, BaudRate: 9600, DataBits: 7, StopBits: 2, Parity: O }
"""
DEVICE_BOTH = """\
deviceList:
  - name: dual
    profileName: dual-profile
    protocols:
      modbus-rtu: { Address: /dev/ttyUSB1, UnitID: 4, BaudRate: 9600, DataBits: 8, StopBits: 1, Parity: N }
      modbus-tcp: { Address: 10.0.0.9, Port: '502', UnitID: '4' }
"""


def import_words(path, device, *extra):
    return ["bench", "import", f"--file={path}", "--source-format=edgex-modbus", f"--device={device}", *extra]


def test_import_proposals(sandbox, zm):
    proj = sandbox.root / "p"
    proj.mkdir()
    cases = [
        # (yaml, device, proposal fields)
        (DEVICE_TCP, "meter1", {"network": "meter1", "bus": "modbus-tcp", "node": "meter1", "unit_id": 7,
                                "provider": "os-socket", "address": "127.0.0.1", "tcp_port": 1502,
                                "polls": [{"source_name": "Voltage", "interval_ms": 1000, "on_change": False},
                                          {"source_name": "Current", "interval_ms": 250, "on_change": True}]}),
        (DEVICE_RTU, "pump", {"bus": "modbus-rtu", "unit_id": 247, "provider": "os-serial", "address": "/dev/ttyUSB0",
                              "baud_rate": 19200, "data_bits": 8, "stop_bits": 1, "parity": "E", "polls": []}),
        (DEVICE_ASCII, "valve", {"bus": "modbus-ascii", "unit_id": 3, "provider": "os-serial",
                                 "address": "/dev/ttyS3", "baud_rate": 9600, "data_bits": 7, "stop_bits": 2,
                                 "parity": "O"}),
        (DEVICE_BOTH, "dual", {"bus": "modbus-tcp", "provider": "os-socket", "address": "10.0.0.9", "tcp_port": 502}),
    ]
    for yaml, device, fields in cases:
        f = sandbox.root / f"{device}.yaml"
        f.write_text(yaml)
        doc = json.loads(zm.ok(*import_words(f, device), "--format=json", cwd=proj).stdout)
        assert (doc["status"], doc["operation"], doc["source_format"], doc["device"]) == \
            ("ok", "bench.import", "edgex-modbus", device)
        assert doc["conflict"] is False and doc["applied"] is False
        for k, v in fields.items():
            assert doc["proposal"][k] == v, (device, k, doc["proposal"])
        assert list(doc["proposal"]) == ["network", "bus", "node", "unit_id", "provider", "address", "tcp_port",
                                         "baud_rate", "data_bits", "stop_bits", "parity", "polls"]
    assert not (proj / ".zmcli" / "target.json").exists(), "a proposal wrote files"
    text = zm.ok(*import_words(sandbox.root / "pump.yaml", "pump"), cwd=proj).stdout
    assert text == ("EdgeX Modbus bench proposal: pump\n  Profile:   pump-profile\n  Network:   pump (modbus-rtu)\n"
                    "  Unit ID:   247\n  Binding:   os-serial /dev/ttyUSB0\n  AutoEvents:0\n  Conflict:  no\n"
                    "  Applied:   no\n")
    # applied proposals validate (Modbus networks need no database file)
    for device in ("meter1", "pump", "valve"):
        doc = json.loads(zm.ok(*import_words(sandbox.root / f"{device}.yaml", device), "--apply", "--format=json",
                               cwd=proj).stdout)
        assert doc["applied"] is True
    r = zm.run("bench", "validate", "--format=json", cwd=proj)
    doc = json.loads(r.stdout)
    assert r.returncode == 0 and doc["state"] == "READY", doc["issues"]
    assert doc["default_network"] == "meter1" and doc["default_node"] == "meter1" and doc["target"]["name"] == "meter1"
    assert [p["name"] for p in doc["polls"]] == ["meter1-1", "meter1-2"]
    assert doc["networks"]["pump"]["databases"] == ["pump-profile"]
    assert doc["connections"]["valve"]["serial_port"] == "/dev/ttyS3"


def test_show_names_where_each_imported_network_leads(sandbox, zm):
    """bench show's network lines: a Modbus TCP network leads to its host and
    port, a serial one to its port, a CAN network to its channel; only what
    is missing says "not configured"."""
    proj = sandbox.root / "p"
    proj.mkdir()
    for yaml, device in ((DEVICE_TCP, "meter1"), (DEVICE_RTU, "pump")):
        f = sandbox.root / f"{device}.yaml"
        f.write_text(yaml)
        zm.ok(*import_words(f, device), "--apply", cwd=proj)
    zm.ok("bench", "init", "--network=body", "--bus=can", "--nbitrate=500", "--channel=10356/0", cwd=proj)
    zm.ok("bench", "init", "--network=spare", "--bus=can", "--nbitrate=500", cwd=proj)
    lines = [l for l in zm.ok("bench", "show", cwd=proj).stdout.splitlines() if l.startswith("    ")]
    assert lines == [
        "    %-20s %-10s -> %s" % ("meter1", "modbus-tcp", "127.0.0.1:1502"),
        "    %-20s %-10s -> %s" % ("pump", "modbus-rtu", "/dev/ttyUSB0"),
        "    %-20s %-10s -> %s" % ("body", "can", "10356/0"),
        "    %-20s %-10s -> %s" % ("spare", "can", "not configured"),
    ]


def test_import_conflict_replace_and_errors(sandbox, zm):
    proj = sandbox.root / "p"
    proj.mkdir()
    f = sandbox.root / "meter.yaml"
    f.write_text(DEVICE_TCP)
    zm.ok("bench", "init", "--network=meter1", "--bus=can", cwd=proj)
    before = [(proj / ".zmcli" / n).read_bytes() for n in ("target.json", "bench.local.json")]
    doc = json.loads(zm.ok(*import_words(f, "meter1"), "--format=json", cwd=proj).stdout)
    assert doc["conflict"] is True and doc["applied"] is False
    r = zm.run(*import_words(f, "meter1"), "--apply", cwd=proj)
    assert r.returncode == 1
    assert "bench import name conflict; review the proposal and use --apply --replace explicitly" in r.stderr
    assert [(proj / ".zmcli" / n).read_bytes() for n in ("target.json", "bench.local.json")] == before
    doc = json.loads(zm.ok(*import_words(f, "meter1"), "--apply", "--replace", "--format=json", cwd=proj).stdout)
    assert doc["conflict"] is True and doc["applied"] is True
    shown = zm.show(proj)
    assert shown["networks"]["meter1"]["bus"] == "modbus-tcp"
    assert shown["connections"]["meter1"]["host"] == "127.0.0.1"

    # 63 polls elsewhere plus two auto events: over capacity
    target = json.loads((proj / ".zmcli" / "target.json").read_text())
    target["networks"]["other"] = {"bus": "modbus-tcp", "tcp_port": 502}
    target["polls"] = [{"name": f"o{i}", "network": "other", "source_name": "s", "interval_ms": 100}
                       for i in range(63)]
    (proj / ".zmcli" / "target.json").write_text(json.dumps(target))
    r = zm.run(*import_words(f, "meter1"), cwd=proj)
    assert r.returncode == 1 and "EdgeX autoEvents exceed bench poll capacity" in r.stderr
    target["polls"] = target["polls"][:62]
    (proj / ".zmcli" / "target.json").write_text(json.dumps(target))
    zm.ok(*import_words(f, "meter1"), "--apply", "--replace", cwd=proj)
    assert len(zm.show(proj)["polls"]) == 64

    bad_name = sandbox.root / "bad.yaml"
    bad_name.write_text(DEVICE_TCP.replace("name: meter1", "name: 'bad name'"))
    errors = [
        (import_words(f, "meter1", "--replace"), "--replace is valid only together with --apply"),
        (["bench", "import", f"--file={f}", "--device=meter1"],
         "bench import requires --file, --source-format=edgex-modbus, and --device"),
        (["bench", "import", f"--file={f}", "--source-format=csv", "--device=meter1"],
         "bench import requires --file, --source-format=edgex-modbus, and --device"),
        (import_words(f, "meter1", "extra"), "unexpected positional bench import argument"),
        (import_words(f, "nosuch"), "requested EdgeX device was not found"),
        (import_words(bad_name, "bad name"), "EdgeX device name is not a valid bench logical name"),
    ]
    for words, msg in errors:
        r = zm.run(*words, cwd=proj)
        assert r.returncode == 1 and msg in r.stderr, (words, r.stderr)
    r = zm.run(*import_words(f, "nosuch"), "--format=json", cwd=proj)
    assert json.loads(r.stdout)["error"]["code"] == "modbus_decode_error"
    (proj / ".zmcli" / "target.json").write_text("[")
    r = zm.run(*import_words(f, "meter1"), cwd=proj)
    assert r.returncode == 1 and "existing bench JSON is invalid" in r.stderr


# ---- logical names in --channel -------------------------------------------------------------

EXP_CONFIG = textwrap.dedent("""\
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
    """)


def out_ports(bench, device):
    """Ports of the CAN records the device took from the host."""
    return [e["data"].get("port", e["data"].get("channel")) for e in bench.log(device, "out")]


def test_channel_expansion_reaches_the_bound_port(sandbox, zmcli):
    proj = sandbox.root / "p"
    (proj / "deep").mkdir(parents=True)
    bench = SimBench(sandbox, zmcli, EXP_CONFIG, cwd=proj / "deep")
    write_profile(proj / ".zmcli", {"networks": {"body": {"bus": "can"}, "rx": {"bus": "can"}, "unbound": {}}},
                  {"connections": {"body": {"channel": "10356/1"}, "rx": {"channel": "10357/1"}}})
    # the receiver names bus B's port of the other device by its network:
    # a list mixing a logical name and a plain selector
    p = bench.recv("--channel", "rx, 10357/0", "--count=2", "--duration=20", "--format=jsonl")
    r = bench.run("message", "send", "--channel=body", "--id=0x123", "--data=11 22")
    assert r.returncode == 0, r.stderr
    r = bench.run("message", "send", "--channel=10356/0", "--id=0x124", "--data=33")
    assert r.returncode == 0, r.stderr
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    got = sorted((json.loads(x)["id"], json.loads(x)["channel"]) for x in out.splitlines())
    assert got == [("0x123", 1), ("0x124", 0)], out
    r = bench.run("message", "send", "--channel=unbound", "--id=0x1", "--data=00")
    assert r.returncode == 1 and "logical network 'unbound' has no local channel binding" in r.stderr
    # a name that is no network stays as it is
    r = bench.run("message", "send", "--channel=nosuch", "--id=0x1", "--data=00")
    assert r.returncode == 1 and "nosuch" in r.stderr

    # numeric and SN forms read no bench file: an invalid one changes nothing
    (proj / ".zmcli" / "target.json").write_text("{")
    p = bench.recv("--channel=10357/0,10357/1", "--duration=20")
    for sel in ("10356/0", "0", "5A4D00000001/1"):
        r = bench.run("message", "send", f"--channel={sel}", "--id=0x125", "--data=44")
        assert r.returncode == 0, (sel, r.stderr)
    p.kill()
    r = bench.run("message", "send", "--channel=body", "--id=0x1", "--data=00")
    assert r.returncode == 1
    assert r.stderr == "ERROR: cannot resolve logical channel because bench JSON is invalid\n"


def test_daemon_slot_found_by_logical_name(sandbox, zmcli):
    proj = sandbox.root / "p"
    proj.mkdir()
    bench = SimBench(sandbox, zmcli, EXP_CONFIG, cwd=proj)
    write_profile(proj / ".zmcli", {"networks": {"body": {"bus": "can"}}},
                  {"connections": {"body": {"channel": "10357/1"}}})
    r = bench.run("daemon", "start", "--channel=10357/1")
    assert r.returncode == 0, r.stderr
    try:
        # straight to the daemon, past the front end's own rewriting
        ipc = textwrap.dedent("""\
            import socket, sys
            s = socket.create_connection(("127.0.0.1", 4502), timeout=30)
            s.sendall(sys.argv[1].encode() + b"\\n")
            out = b""
            while not out.endswith(b"\\n"):
                b = s.recv(65536)
                if not b:
                    break
                out += b
            sys.stdout.write(out.decode())
            """)
        answers = {}
        for sel in ("body", "10357/1", "nosuch"):
            r = sandbox.run(["/usr/bin/python3", "-c", ipc, f"channel claim --channel={sel} --format=json"])
            assert r.returncode == 0, r.stderr
            answers[sel] = r.stdout
        assert answers["body"] == answers["10357/1"] and "error" not in answers["body"].lower(), answers
        assert answers["nosuch"] != answers["body"]
    finally:
        bench.run("daemon", "stop")


# ---- faults --------------------------------------------------------------------------------


def real_root():
    return os.geteuid() == 0 and shutil.which("unshare") is not None


@pytest.mark.skipif(not real_root(), reason="chown to another uid needs real root")
def test_foreign_and_symlinked_zmcli_are_skipped(sandbox, zm):
    top = sandbox.root / "shared"
    (top / ".zmcli").mkdir(parents=True)
    write_profile(top / ".zmcli", {"networks": {"mine": {}}}, {})
    foreign = top / "tmp"
    (foreign / ".zmcli").mkdir(parents=True)
    write_profile(foreign / ".zmcli", {"networks": {"body": {}}}, {"connections": {"body": {"channel": "66666/0"}}})
    os.chown(foreign / ".zmcli", 12345, 12345)  # outside the sandbox: another user
    linked = foreign / "work"
    linked.mkdir()
    os.symlink(foreign / ".zmcli", linked / ".zmcli")
    cwd = linked / "x"
    cwd.mkdir()
    doc = zm.show(cwd)
    assert (doc["source"], doc["project"]) == ("project", str(top)), doc
    assert list(doc["networks"]) == ["mine"]
    # an explicit project or ZMCLI_PROJECT is still honoured
    assert zm.show(cwd, f"--project={foreign}")["project"] == str(foreign)


def test_symlinked_zmcli_is_skipped(sandbox, zm):
    elsewhere = sandbox.root / "elsewhere"
    write_profile(elsewhere, {"networks": {"evil": {}}}, {})
    work = sandbox.root / "w"
    work.mkdir()
    os.symlink(elsewhere, work / ".zmcli")
    doc = zm.show(work)
    assert doc["source"] == "global" and doc["networks"] == {}


def test_userprofile_state_directory_is_no_project(sandbox, zm):
    home = Path(sandbox.dirs["HOME"])
    x = home / "work" / "x"
    x.mkdir(parents=True)
    env = sandbox.env(USERPROFILE=str(home))
    env.pop("ZMCLI_STATE_DIR")
    env.pop("ZMCLI_CONFIG_HOME")
    # the state directory exists once anything stored state; config lives inside it
    (home / ".zmcli" / "config").mkdir(parents=True)
    doc = zm.show(x, env=env)
    assert doc["source"] == "global", doc
    assert doc["config_dir"] == str(home / ".zmcli" / "config")


def test_failed_write_leaves_both_files(sandbox, zm):
    proj = sandbox.root / "p"
    proj.mkdir()
    zm.ok("bench", "init", "--target=old", cwd=proj)
    dot = proj / ".zmcli"
    saved = sandbox.root / "saved"
    shutil.copytree(dot, saved)
    # One free page: room for the new target.json but not for bench.local.json
    # as well, so a writer that replaced the files one after the other would
    # leave a new target beside an old local file.
    script = f"""
        set -e
        mount -t tmpfs -o size=64k tmpfs {dot}
        cp -a {saved}/. {dot}/
        dd if=/dev/zero of={dot}/fill bs=4096 2>/dev/null || true
        sz=$(stat -c %s {dot}/fill)
        truncate -s $(( sz / 4096 * 4096 - 4096 )) {dot}/fill
        set +e
        {zm.zmcli} bench init --target=new --network=other
        echo "rc=$?"
        cmp {dot}/target.json {saved}/target.json && cmp {dot}/bench.local.json {saved}/bench.local.json && echo same
        ls -A {dot}
    """
    r = sandbox.run(["unshare", "-m", "sh", "-c", script], cwd=proj)
    assert "rc=1" in r.stdout, (r.stdout, r.stderr)
    assert "ERROR: failed to write target and local bench configuration" in r.stderr
    assert "same" in r.stdout
    assert sorted(r.stdout.split("same", 1)[1].split()) == [".gitignore", "bench.local.json", "fill", "target.json"]


def test_concurrent_inits_leave_two_valid_files(sandbox, zm):
    proj = sandbox.root / "p"
    proj.mkdir()
    zm.ok("bench", "init", cwd=proj)
    procs = [sandbox.popen([zm.zmcli, "bench", "init", f"--network=n{i}", f"--target=t{i}",
                            f"--channel=1035{i}/0"], env=zm.env, cwd=proj) for i in range(10)]
    for p in procs:
        p.communicate(timeout=60)
        assert p.returncode == 0
    names = sorted(os.listdir(proj / ".zmcli"))
    assert names == [".gitignore", "bench.local.json", "target.json"]
    for n in ("target.json", "bench.local.json"):
        json.loads((proj / ".zmcli" / n).read_text())
    doc = zm.show(proj)
    assert doc["target"]["name"].startswith("t")
