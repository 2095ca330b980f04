"""The database commands as a whole program, each test with its own state
directory: the registry file after load and unload, names selected by the
dbc and ldf commands, an EdgeX profile's counts, a symlink registered once,
csv quoting and two programs loading at once."""
import csv
import io
import json
import os
import stat
import threading
import time

import pytest

from conftest import SOURCE_DIR

BODY_DBC = SOURCE_DIR / "examples" / "body.dbc"
BODY_LDF = SOURCE_DIR / "examples" / "body.ldf"
METER = SOURCE_DIR / "tests" / "db" / "data" / "meter.yaml"


@pytest.fixture
def zm(sandbox, zmcli):
    def run(*words, fmt=None):
        argv = [str(zmcli), *map(str, words)] + ([f"--format={fmt}"] if fmt else [])
        return sandbox.run(argv, timeout=60)

    probe = run("database", "list")
    if "is not implemented in this build" in probe.stdout + probe.stderr:
        pytest.skip("database handlers are not wired into zmcli yet")
    return run


def registry(sandbox):
    return open(os.path.join(sandbox.dirs["ZMCLI_STATE_DIR"], "databases.json")).read()


def test_names_select_files_in_the_dbc_and_ldf_commands(zm, sandbox):
    r = zm("dbc", "load", f"--file={BODY_DBC}", "--name=veh")
    assert (r.returncode, r.stdout) == (0, f"Loaded database veh: {BODY_DBC} (5 items, 23 members)\n"), r.stderr
    assert zm("ldf", "load", f"--file={BODY_LDF}", "--name=lin").returncode == 0
    r = zm("dbc", "decode", "--database=veh", "--message=0x100", "--data=B0 04 5A 14 01 00 00 00", fmt="json")
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["signals"]["EngineSpeed"]["physical"] == 300
    # The sole DBC is taken without --database.
    assert zm("dbc", "decode", "--message=0x100", "--data=B0 04").returncode == 0
    r = zm("ldf", "info", "--database=lin", fmt="json")
    assert r.returncode == 0 and json.loads(r.stdout)["database"] == "lin", r.stdout + r.stderr
    r = zm("ldf", "info", "--database=veh")
    assert (r.returncode, r.stderr) == (1, "ERROR: database resource has the wrong type\n")
    # Unloaded, the name no longer leads anywhere.
    assert zm("database", "unload", "veh").stdout == "OK: database resource unloaded\n"
    r = zm("dbc", "decode", "--database=veh", "--message=0x100", "--data=00")
    assert (r.returncode, r.stderr) == (1, "ERROR: database resource or file was not found\n")
    assert zm("database", "unload", "--all").returncode == 0
    assert registry(sandbox) == '{\n  "version": 1,\n  "resources": []\n}\n'


def test_edgex_profile_counts_and_modbus_yaml(zm):
    # meter.yaml by hand: resources Voltage, Current, Setpoint; commands Readings, Control.
    r = zm("database", "load", f"--file={METER}", "--type=modbus-edgex")
    assert r.returncode == 0, r.stderr
    r = zm("database", "info", "meter", fmt="json")
    doc = json.loads(r.stdout)
    assert doc["resource"]["type"] == "modbus-edgex"
    assert doc["resource"]["summary"] == {"resources": 3, "commands": 2}
    r = zm("database", "load", f"--file={METER}")
    assert (r.returncode, r.stderr) == (1, f"ERROR: invalid mapping database: {METER}: database type is recognized "
                                           "but not implemented\n")


def test_symlink_registers_once_and_csv_quotes_paths(zm, sandbox, tmp_path):
    d = tmp_path / 'a,"b"'
    d.mkdir()
    target = d / "veh.dbc"
    target.write_text(BODY_DBC.read_text())
    (tmp_path / "link.dbc").symlink_to(target)
    assert zm("database", "load", f"--file={tmp_path / 'link.dbc'}").returncode == 0
    r = zm("database", "load", f"--file={target}", "--name=other", fmt="json")
    doc = json.loads(r.stdout)
    assert (doc["created"], doc["resource"]["name"]) == (False, "veh")
    rows = list(csv.reader(io.StringIO(zm("database", "list", fmt="csv").stdout)))
    assert rows[0] == ["name", "type", "path", "loaded_at"]
    assert [row[:3] for row in rows[1:]] == [["veh", "dbc", str(target)]]


def test_two_programs_loading_at_once_lose_nothing(zm, tmp_path):
    for w in range(2):
        for i in range(25):
            (tmp_path / f"w{w}_{i}.dbc").write_text(BODY_DBC.read_text())
    failures = []

    def writer(w):
        for i in range(25):
            r = zm("database", "load", f"--file={tmp_path / f'w{w}_{i}.dbc'}")
            if r.returncode != 0:
                failures.append(r.stderr)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert json.loads(zm("database", "list", fmt="json").stdout)["count"] == 50


# EngineData as first written, then with the layout changed in place:
# EngineSpeed moves to bytes 2-3 with another factor, CoolantTemp to byte 0.
ENGINE_DBC = """VERSION ""

NS_ :

BS_:

BU_: ECU BCM

BO_ 256 EngineData: 8 ECU
 SG_ EngineSpeed : 0|16@1+ (0.25,0) [0|16383.75] "rpm" BCM
 SG_ CoolantTemp : 16|8@1+ (1,-40) [-40|215] "degC" BCM
"""
ENGINE_DBC_MOVED = ENGINE_DBC.replace("0|16@1+ (0.25,0)", "16|16@1+ (0.5,0)").replace("16|8@1+ (1,-40)",
                                                                                       "0|8@1+ (1,-40)")

SIM_CONFIG = """devices:
  - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}]}
  - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0, ports: [{bus: A, cap: 6}]}
"""


def test_a_refreshed_dbc_changes_what_a_running_daemon_sends(sandbox, zmcli, tmp_path):
    from simbench import SimBench

    bench = SimBench(sandbox, zmcli, SIM_CONFIG)
    dbc = tmp_path / "engine.dbc"
    dbc.write_text(ENGINE_DBC)

    def ok(*words):
        r = bench.run(*words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    send = ["message", "send", "--channel=10356/0", "--message=EngineData", "--database=engine",
            "--signal=EngineSpeed=1000", "--signal=CoolantTemp=50"]

    def on_the_bus():
        """Identifier and data of the one frame b received from the bus for a send."""
        bench.ctl("log-clear", "b")
        ok(*send)
        recs = [bytes.fromhex(e["data"]["record"]) for e in bench.log("b", "in")]
        assert len(recs) == 1, recs
        return int.from_bytes(recs[0][8:12], "little"), recs[0][16:16 + recs[0][12]].hex().upper()

    ok("dbc", "load", f"--file={dbc}", "--name=engine")
    ok("daemon", "start")
    try:
        ok("channel", "open", "--channel=10356/0")
        ok("channel", "open", "--channel=10357/0")
        # 1000 rpm / 0.25 = 0x0FA0 in bytes 0-1, 50 degC + 40 = 0x5A in byte 2.
        assert on_the_bus() == (0x100, "A00F5A0000000000")

        # A new layout (a new size), refreshed in the registry: 1000 / 0.5 =
        # 0x07D0 in bytes 2-3, the temperature in byte 0.
        dbc.write_text(ENGINE_DBC_MOVED)
        assert ok("dbc", "load", f"--file={dbc}") == f"Refreshed database engine: {dbc.resolve()} (1 items, 2 members)\n"
        time.sleep(0.3)  # past the cache's change-check interval
        assert on_the_bus() == (0x100, "5A00D00700000000")

        # An edit of the same size, no reload: only the file's new time tells
        # the daemon's cache. Offset -30: 50 + 30 = 0x50.
        before = dbc.stat()
        dbc.write_text(ENGINE_DBC_MOVED.replace("(1,-40)", "(1,-30)"))
        assert dbc.stat().st_size == before.st_size
        os.utime(dbc, ns=(before.st_atime_ns, before.st_mtime_ns + 2_000_000_000))
        time.sleep(0.3)
        assert on_the_bus() == (0x100, "5000D00700000000")
    finally:
        bench.run("daemon", "stop")


# ---- a damaged registry ----------------------------------------------------------------

REGISTRY_STATES = {
    "empty": b"",
    "truncated": b'{\n  "version": 1,\n  "resources": [\n    {"name":"veh","type":"dbc","pa',
    "not json": b"veh = examples/body.dbc\n",
    "fifo": None,
    "version 2": b'{\n  "version": 2,\n  "resources": []\n}\n',
}
RESET = "reset it with 'zmcli database unload --all' (keeps a copy)"


def damage(sandbox, state):
    path = os.path.join(sandbox.dirs["ZMCLI_STATE_DIR"], "databases.json")
    if REGISTRY_STATES[state] is None:
        os.mkfifo(path)
    else:
        with open(path, "wb") as f:
            f.write(REGISTRY_STATES[state])
    return path


@pytest.mark.parametrize("state", list(REGISTRY_STATES))
def test_a_damaged_registry_never_blocks_an_explicit_file(zm, sandbox, state):
    reg = damage(sandbox, state)
    # Files given as such are read without the registry.
    r = zm("dbc", "decode", f"--dbc={BODY_DBC}", "--message=0x100", "--data=B0 04 5A 14 01 00 00 00", fmt="json")
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["signals"]["EngineSpeed"]["physical"] == 300
    r = zm("ldf", "frame", "list", f"--ldf={BODY_LDF}", fmt="json")
    assert r.returncode == 0 and json.loads(r.stdout)["count"] == 5, r.stdout + r.stderr
    r = zm("database", "validate", f"--file={BODY_LDF}")
    assert r.returncode == 0, r.stderr
    # What needs the registry says which file is wrong, what is wrong, and
    # the way out, at once (a FIFO is not waited on).
    what = {"empty": "database registry is invalid JSON: %s (empty file); " + RESET,
            "truncated": "database registry is invalid JSON: %s (the text ends early: truncated); " + RESET,
            "not json": "database registry is invalid JSON: %s (not JSON); " + RESET,
            "fifo": "cannot read database registry: %s (a FIFO, not a regular file); " + RESET,
            "version 2": "database registry version 2 is newer than this zmcli reads (1): %s is left unchanged; use a "
                         "newer zmcli, or 'zmcli database unload --all' (keeps a copy)"}[state] % reg
    for words in (["database", "list"], ["dbc", "decode", "--message=0x100", "--data=00"],
                  ["database", "load", f"--file={BODY_DBC}"], ["database", "unload", "veh"]):
        r = zm(*words)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"ERROR: {what}\n"), words
    r = zm("database", "list", fmt="json")
    assert json.loads(r.stdout)["message"] == what
    if state == "fifo":
        assert stat.S_ISFIFO(os.stat(reg).st_mode)
    else:
        assert open(reg, "rb").read() == REGISTRY_STATES[state]  # not rewritten
    # The way out: the old file is moved aside and the registry starts over.
    r = zm("database", "unload", "--all", fmt="json")
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads(r.stdout)
    kept = out["registry_backup"]
    assert out["message"] == "all database resources unloaded" and kept.startswith(reg + ".broken-")
    if state == "fifo":
        assert stat.S_ISFIFO(os.stat(kept).st_mode)
    else:
        assert open(kept, "rb").read() == REGISTRY_STATES[state]
    assert registry(sandbox) == '{\n  "version": 1,\n  "resources": []\n}\n'
    assert zm("dbc", "load", f"--file={BODY_DBC}", "--name=veh").returncode == 0
    assert zm("dbc", "decode", "--message=0x100", "--data=00").returncode == 0


def test_unload_all_says_where_the_damaged_registry_went(zm, sandbox):
    reg = damage(sandbox, "empty")
    r = zm("database", "unload", "--all")
    kept = [n for n in os.listdir(sandbox.dirs["ZMCLI_STATE_DIR"]) if n.startswith("databases.json.broken-")]
    assert len(kept) == 1
    assert (r.returncode, r.stdout) == (0, "OK: all database resources unloaded\n")
    assert r.stderr == f"WARN: the unreadable database registry was moved to {reg}.broken-{kept[0].split('broken-')[1]}\n"


# ---- validate against what was registered ---------------------------------------------


def test_validate_refuses_a_file_changed_or_deleted_since_it_was_loaded(zm, tmp_path):
    mod = tmp_path / "mod.ldf"
    mod.write_text(BODY_LDF.read_text())
    assert zm("database", "load", f"--file={mod}", "--name=modme").returncode == 0
    r = zm("database", "validate", "modme")
    assert (r.returncode, r.stdout) == (0, f"Valid ldf database: {mod} (5 items, 22 members)\n"), r.stderr
    with open(mod, "a") as f:
        f.write("// edit\n")
    r = zm("database", "validate", "modme")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == (f"ERROR: database 'modme' changed since it was loaded: {mod}; 'zmcli database load "
                        f"--file={mod} --name=modme' registers the new contents\n")
    r = zm("database", "validate", "modme", fmt="json")
    doc = json.loads(r.stdout)
    assert r.returncode == 1
    assert (doc["status"], doc["valid"], doc["changed"], doc["error"]["code"]) == ("error", False, True,
                                                                                   "database_changed")
    assert doc["message"] == doc["error"]["message"] and str(mod) in doc["message"]
    assert doc["resource"]["summary"] == {"frames": 5, "signals": 22}
    assert doc["error"]["details"]["exists"] is True
    assert doc["error"]["details"]["stored_hash"] != doc["error"]["details"]["current_hash"]
    mod.unlink()
    r = zm("database", "validate", "modme", fmt="json")
    doc = json.loads(r.stdout)
    assert r.returncode == 1 and doc["changed"] is True and doc["error"]["details"]["exists"] is False
    assert doc["message"] == f"database 'modme' changed since it was loaded: its file {mod} was deleted or moved"
    r = zm("database", "info", "modme")
    assert (r.returncode, r.stderr) == (1, f"ERROR: invalid ldf database: {mod}: cannot open LDF file\n")


# ---- names -------------------------------------------------------------------------------

NAME_RULE = ("a name is 1-127 letters, digits, '_', '-' or '.', does not start with '.' or '-', is not 'all', and "
             "does not end in a database file extension (.dbc, .ldf, .a2l, .json, .yaml, .yml)")


@pytest.mark.parametrize("name,shown", [("a\nb", "a\\x0Ab"), ("/etc/passwd", "/etc/passwd"), ("../x", "../x"),
                                        ("other.dbc", "other.dbc"), ("body.LDF", "body.LDF"), (".x", ".x"),
                                        ("-x", "-x"), ("a b", "a b"), ("all", "all")])
def test_load_refuses_names_that_are_no_identifiers(zm, sandbox, name, shown):
    r = zm("database", "load", f"--file={BODY_DBC}", f"--name={name}")
    assert (r.returncode, r.stderr) == (1, f"ERROR: invalid database name '{shown}': {NAME_RULE}\n")
    assert not os.path.exists(os.path.join(sandbox.dirs["ZMCLI_STATE_DIR"], "databases.json"))


def test_help_states_the_name_rule(zm):
    r = zm("database", "load", "--help")
    assert r.returncode == 0 and NAME_RULE in " ".join(r.stdout.split()), r.stdout


# ---- jsonl: one object per line in every list command ------------------------------------

JSONL_LISTS = [
    (["database", "list"], "resource", 2),
    (["dbc", "message", "list", f"--dbc={BODY_DBC}"], "message", 5),
    (["dbc", "signal", "list", f"--dbc={BODY_DBC}", "--message=0x100"], "signal", 4),
    (["ldf", "node", "list", f"--ldf={BODY_LDF}"], "node", 3),
    (["ldf", "frame", "list", f"--ldf={BODY_LDF}"], "frame", 5),
    (["ldf", "signal", "list", f"--ldf={BODY_LDF}"], "signal", 22),
    (["ldf", "schedule", "list", f"--ldf={BODY_LDF}"], "schedule", 2),
]


@pytest.mark.parametrize("words,item,count", JSONL_LISTS, ids=[" ".join(w[:3]) for w, _, _ in JSONL_LISTS])
def test_jsonl_lists_print_one_object_per_line(zm, words, item, count):
    assert zm("database", "load", f"--file={BODY_DBC}").returncode == 0
    assert zm("database", "load", f"--file={BODY_LDF}", "--name=lin").returncode == 0
    r = zm(*words, fmt="jsonl")
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(lines) == count + 1
    whole = json.loads(zm(*words, fmt="json").stdout)
    key = next(k for k, v in whole.items() if isinstance(v, list))
    assert [line[item] for line in lines[:-1]] == whole[key]
    assert all(line["status"] == "ok" for line in lines)
    assert lines[-1]["event"] == "summary" and lines[-1]["count"] == count == whole["count"]


def test_an_ldf_with_a_nul_byte_is_refused_with_its_line(zm, tmp_path):
    text = BODY_LDF.read_bytes()
    at = text.index(b"Frames")
    bad = tmp_path / "nul.ldf"
    bad.write_bytes(text[:at] + b"\0" + text[at:])
    line = text[:at].count(b"\n") + 1
    for words, head in ((["ldf", "info", f"--ldf={bad}"], f"{bad}"),
                        (["database", "load", f"--file={bad}"], f"invalid ldf database: {bad}")):
        r = zm(*words)
        assert (r.returncode, r.stderr) == (1, f"ERROR: {head}: unexpected character (NUL byte) at line {line}\n")


def test_a_registered_file_that_went_away_is_named(zm, tmp_path):
    dbc, ldf = tmp_path / "veh.dbc", tmp_path / "lin.ldf"
    dbc.write_text(BODY_DBC.read_text())
    ldf.write_text(BODY_LDF.read_text())
    assert zm("database", "load", f"--file={dbc}").returncode == 0
    assert zm("database", "load", f"--file={ldf}").returncode == 0
    dbc.unlink()
    ldf.unlink()
    r = zm("dbc", "decode", "--database=veh", "--message=0x100", "--data=00")
    assert (r.returncode, r.stderr) == (1, f"ERROR: DBC resource 'veh' cannot be read: {dbc}: No such file or "
                                           "directory\n")
    r = zm("ldf", "info", "--database=lin")
    assert (r.returncode, r.stderr) == (1, f"ERROR: {ldf}: cannot open LDF file\n")
