"""The a2l commands as a whole program on examples/ecu.a2l and small files
written by the tests: info, list (filter, --module) and show in text and
json (through Python's json module), the file selected by a registered name
(a2l load, database load), by a path and as the sole loaded A2L resource,
the errors, the database commands' A2L summary, and names and descriptions
that need escaping."""
import json

import pytest

from conftest import SOURCE_DIR

ECU = SOURCE_DIR / "examples" / "ecu.a2l"
BODY_DBC = SOURCE_DIR / "examples" / "body.dbc"
ALL_ONES = "0xFFFFFFFFFFFFFFFF"


@pytest.fixture
def zm(sandbox, zmcli):
    def run(*words, fmt=None):
        argv = [str(zmcli), *map(str, words)] + ([f"--format={fmt}"] if fmt else [])
        return sandbox.run(argv, timeout=60)

    probe = run("a2l", "info", f"--file={ECU}")
    if "is not implemented in this build" in probe.stdout + probe.stderr:
        pytest.skip("a2l handlers are not wired into zmcli yet")
    return run


def ok(r):
    assert (r.returncode, r.stderr) == (0, ""), r.stdout + r.stderr
    return r.stdout


def doc(r):
    text = ok(r)
    assert text.endswith("}\n") and text.count("\n") == 1, text
    parsed = json.loads(text)
    assert parsed["status"] == "ok"
    return parsed


def failed(r, message):
    """The command failed with exactly this message, in text and json."""
    assert r.returncode == 1, r.stdout + r.stderr
    if r.stdout.startswith("{"):
        assert json.loads(r.stdout)["message"] == message, r.stdout
    else:
        assert r.stderr == f"ERROR: {message}\n", r.stderr


def symbol(name, keyword, line, **fields):
    """The JSON object of one ecu.a2l symbol: the file's common values,
    overridden by fields."""
    out = {"name": name, "keyword": keyword, "module": "Engine", "object_type": "", "description": "",
           "address_available": True, "address": "0x00000000", "address_extension": 0, "data_type": "",
           "byte_size": 0, "element_count": 1, "bit_mask": ALL_ONES, "byte_order": "MSB_FIRST", "conversion": "",
           "factor": 1, "offset": 0, "unit": "", "lower_limit": 0, "upper_limit": 0,
           "writable": keyword == "CHARACTERISTIC", "supported": True, "source_line": line}
    assert set(fields) <= set(out), set(fields) - set(out)
    out.update(fields)
    return out


ENGINE_SPEED = symbol("EngineSpeed", "MEASUREMENT", 37, description="crankshaft speed", address="0x00001000",
                      data_type="UWORD", byte_size=2, conversion="CM_rpm", factor=0.25, unit="rpm",
                      upper_limit=16383.75)
VEHICLE_SPEED = symbol("VehicleSpeed", "MEASUREMENT", 42, description="vehicle speed over ground",
                       address="0x00001002", data_type="UWORD", byte_size=2, conversion="CM_kmh", factor=0.01,
                       unit="km/h", upper_limit=655.35)
ENGINE_STATE = symbol("EngineState", "MEASUREMENT", 47, description="engine state bits 4-5: 0 off, 1 crank, 2 run",
                      address="0x00001004", data_type="UBYTE", byte_size=1, bit_mask="0x30",
                      conversion="CM_identity", upper_limit=3)
COOLANT_TEMP = symbol("CoolantTemp", "MEASUREMENT", 53, description="coolant temperature, little-endian sensor word",
                      address="0x00001006", data_type="SWORD", byte_size=2, byte_order="MSB_LAST",
                      conversion="NO_COMPU_METHOD", lower_limit=-40, upper_limit=215)
IDLE_SPEED = symbol("IdleSpeed", "CHARACTERISTIC", 59, object_type="VALUE", description="idle speed set point",
                    address="0x00002000", data_type="UWORD", byte_size=2, conversion="CM_rpm", factor=0.25,
                    unit="rpm", lower_limit=500, upper_limit=1500)
IDLE_CURVE = symbol("IdleTorqueCurve", "CHARACTERISTIC", 63, object_type="CURVE",
                    description="idle torque over coolant temperature", address="0x00002010", data_type="SWORD",
                    byte_size=2, element_count=4, conversion="CM_identity", lower_limit=-100, upper_limit=100,
                    writable=False, supported=False)


def test_info_of_the_example_by_path(zm):
    text = "A2L project=EcuDemo module=Engine byte_order=MSB_FIRST measurements=4 characteristics=2\n"
    assert ok(zm("a2l", "info", f"--file={ECU}")) == text
    assert ok(zm("a2l", "info", f"--database={ECU}")) == text
    # The value as the next word
    assert ok(zm("a2l", "info", "--database", str(ECU))) == text
    assert doc(zm("a2l", "info", f"--file={ECU}", fmt="json")) == {
        "status": "ok", "project": "EcuDemo", "module": "Engine", "module_count": 1, "byte_order": "MSB_FIRST",
        "measurements": 4, "characteristics": 2}
    assert ok(zm("a2l", "info", f"--file={ECU}", fmt="jsonl")) == ok(zm("a2l", "info", f"--file={ECU}", fmt="json"))


def test_lists_in_text_and_json(zm):
    assert ok(zm("a2l", "measurement", "list", f"--file={ECU}")) == (
        f"{'EngineSpeed':<32} 0x00001000 {'UWORD':<16} rpm\n"
        f"{'VehicleSpeed':<32} 0x00001002 {'UWORD':<16} km/h\n"
        f"{'EngineState':<32} 0x00001004 {'UBYTE':<16} \n"
        f"{'CoolantTemp':<32} 0x00001006 {'SWORD':<16} \n")
    assert doc(zm("a2l", "measurement", "list", f"--file={ECU}", fmt="json")) == {
        "status": "ok", "keyword": "MEASUREMENT", "items": [ENGINE_SPEED, VEHICLE_SPEED, ENGINE_STATE, COOLANT_TEMP],
        "count": 4}
    assert doc(zm("a2l", "characteristic", "list", f"--file={ECU}", fmt="json")) == {
        "status": "ok", "keyword": "CHARACTERISTIC", "items": [IDLE_SPEED, IDLE_CURVE], "count": 2}
    assert ok(zm("a2l", "characteristic", "list", f"--file={ECU}")) == (
        f"{'IdleSpeed':<32} 0x00002000 {'UWORD':<16} rpm\n"
        f"{'IdleTorqueCurve':<32} 0x00002010 {'SWORD':<16} \n")


@pytest.mark.parametrize("words, names", [
    (["measurement", "list", "Speed"], ["EngineSpeed", "VehicleSpeed"]),
    (["measurement", "list", "Engine"], ["EngineSpeed", "EngineState"]),
    # case-sensitive substring
    (["measurement", "list", "speed"], []),
    (["measurement", "list", "--module=Engine", "Coolant"], ["CoolantTemp"]),
    (["measurement", "list", "--module", "Engine", "State"], ["EngineState"]),
    (["measurement", "list", "--module=Gearbox"], []),
    (["characteristic", "list", "Curve"], ["IdleTorqueCurve"]),
    (["characteristic", "list", "Idle", "--module=Engine"], ["IdleSpeed", "IdleTorqueCurve"]),
])
def test_list_filter_and_module(zm, words, names):
    listed = doc(zm("a2l", *words, f"--file={ECU}", fmt="json"))
    assert [i["name"] for i in listed["items"]] == names
    assert listed["count"] == len(names)
    text = ok(zm("a2l", *words, f"--file={ECU}"))
    assert [line.split()[0] for line in text.splitlines()] == names


def test_show_in_text_and_json(zm):
    assert ok(zm("a2l", "measurement", "show", "EngineSpeed", f"--file={ECU}")) == (
        "MEASUREMENT EngineSpeed @ 0x00001000 ext=0, UWORD x 1, MSB_FIRST\n")
    assert ok(zm("a2l", "measurement", "show", f"--file={ECU}", "CoolantTemp")) == (
        "MEASUREMENT CoolantTemp @ 0x00001006 ext=0, SWORD x 1, MSB_LAST\n")
    assert ok(zm("a2l", "characteristic", "show", "IdleTorqueCurve", f"--file={ECU}")) == (
        "CHARACTERISTIC IdleTorqueCurve @ 0x00002010 ext=0, SWORD x 4, MSB_FIRST\n")
    for kind, name, expected in [("measurement", "VehicleSpeed", VEHICLE_SPEED),
                                 ("measurement", "EngineState", ENGINE_STATE),
                                 ("characteristic", "IdleSpeed", IDLE_SPEED)]:
        assert doc(zm("a2l", kind, "show", name, f"--file={ECU}", "--module=Engine", fmt="json")) == {
            "status": "ok", "symbol": expected}


def test_show_errors(zm):
    # A measurement is not a characteristic, and the name is whole.
    failed(zm("a2l", "characteristic", "show", "EngineSpeed", f"--file={ECU}"), "A2L symbol was not found")
    failed(zm("a2l", "measurement", "show", "Engine", f"--file={ECU}"), "A2L symbol was not found")
    failed(zm("a2l", "measurement", "show", "EngineSpeed", "--module=Gearbox", f"--file={ECU}"),
           "A2L symbol was not found")
    failed(zm("a2l", "measurement", "show", f"--file={ECU}"), "symbol name is required")
    failed(zm("a2l", "characteristic", "show", "--database", str(ECU), fmt="json"), "symbol name is required")


def test_registered_names_and_the_sole_resource(zm, tmp_path):
    failed(zm("a2l", "info"), "no matching database resource is loaded")
    failed(zm("a2l", "measurement", "list", "--database=ecu"), "database resource or file was not found")
    r = zm("a2l", "load", f"--file={ECU}")
    assert ok(r) == f"Loaded database ecu: {ECU.resolve()} (4 items, 2 members)\n"
    info = ok(zm("a2l", "info", f"--file={ECU}"))
    # By name, and as the only A2L resource; a DBC resource does not count.
    assert ok(zm("dbc", "load", f"--file={BODY_DBC}", "--name=veh")).startswith("Loaded database veh:")
    assert ok(zm("a2l", "info", "--database=ecu")) == info
    assert ok(zm("a2l", "info")) == info
    assert doc(zm("a2l", "measurement", "show", "EngineSpeed", fmt="json"))["symbol"] == ENGINE_SPEED
    failed(zm("a2l", "info", "--database=veh"), "database resource has the wrong type")
    # A second A2L resource through database load: now a name is needed.
    copy = tmp_path / "ecu2.a2l"
    copy.write_bytes(ECU.read_bytes())
    loaded = doc(zm("database", "load", f"--file={copy}", fmt="json"))
    assert loaded["created"] is True and loaded["resource"]["type"] == "a2l"
    assert loaded["resource"]["summary"] == {"measurements": 4, "characteristics": 2}
    failed(zm("a2l", "info"), "multiple database resources match; use --database=<name>")
    assert ok(zm("a2l", "characteristic", "list", "--database=ecu2")).startswith("IdleSpeed ")


def test_database_commands_count_measurements_and_characteristics(zm):
    assert zm("a2l", "load", f"--file={ECU}", "--name=engine").returncode == 0
    resource = doc(zm("database", "info", "engine", fmt="json"))["resource"]
    assert (resource["type"], resource["path"]) == ("a2l", str(ECU.resolve()))
    assert resource["summary"] == {"measurements": 4, "characteristics": 2}
    assert ok(zm("database", "info", "engine")) == (
        f"Database engine (a2l)\n  Path: {ECU.resolve()}\n  Items: 4\n  Members: 2\n")
    assert doc(zm("database", "validate", "engine", fmt="json"))["resource"]["summary"] == {
        "measurements": 4, "characteristics": 2}
    assert ok(zm("database", "validate", f"--file={ECU}")) == (
        f"Valid a2l database: {ECU.resolve()} (4 items, 2 members)\n")


def test_load_and_parse_errors(zm, tmp_path):
    failed(zm("a2l", "load", f"--file={BODY_DBC}"), "a2l load requires a .a2l file")
    failed(zm("a2l", "load"), "--file is required")
    # Any other extension is read as A2L.
    txt = tmp_path / "ecu.txt"
    txt.write_bytes(ECU.read_bytes())
    assert ok(zm("a2l", "load", f"--file={txt}")).startswith("Loaded database ecu:")
    broken = tmp_path / "broken.a2l"
    broken.write_text("/begin PROJECT p \"\"\n  /begin MODULE m \"\"\n  /end MODULE\n/end PROJECT\n/end X\n")
    r = zm("a2l", "load", f"--file={broken}")
    assert r.returncode == 1 and r.stderr.startswith("ERROR: invalid a2l database: "), r.stderr
    assert r.stderr.endswith("unexpected /end at line 5\n"), r.stderr
    # The commands name the parser's message and its line; no partial model answers.
    for words in (["info"], ["measurement", "list"], ["characteristic", "show", "x"]):
        r = zm("a2l", *words, f"--file={broken}")
        assert r.returncode == 1 and r.stdout == "" and "unexpected /end at line 5" in r.stderr, r.stderr
        r = zm("a2l", *words, f"--file={broken}", fmt="json")
        assert r.returncode == 1 and "unexpected /end at line 5" in json.loads(r.stdout)["message"], r.stdout
    incomplete = tmp_path / "incomplete.a2l"
    incomplete.write_text("/begin MEASUREMENT Short \"\" UBYTE NO_COMPU_METHOD 0 0 0\n/end MEASUREMENT\n")
    r = zm("a2l", "measurement", "list", f"--file={incomplete}")
    assert r.returncode == 1 and "incomplete MEASUREMENT Short" in r.stderr, r.stderr
    failed(zm("a2l", "info", f"--file={tmp_path / 'missing.a2l'}"), "database resource or file was not found")


# Names, descriptions, units and modules that JSON must escape: quotes,
# backslashes, a tab, a newline and a raw control byte, and two modules that
# hold an object of the same name.
HOSTILE = (b'/begin PROJECT "Pro\\"ject" ""\n'
           b'  /begin MODULE "Mod\\\\A" "first"\n'
           b'    /begin COMPU_METHOD CM "" LINEAR "%.1" "deg\\"C" COEFFS_LINEAR 2 -1 /end COMPU_METHOD\n'
           b'    /begin MEASUREMENT "Quote\\"Tab\\tName" "line1\\nline2 \\"q\\" back\\\\slash <\x01> end"\n'
           b'      UBYTE CM 0 0 0 255 ECU_ADDRESS 0x10\n'
           b'    /end MEASUREMENT\n'
           b'    /begin MEASUREMENT Shared "in A" UWORD NO_COMPU_METHOD 0 0 0 10 ECU_ADDRESS 0x20 /end MEASUREMENT\n'
           b'  /end MODULE\n'
           b'  /begin MODULE B ""\n'
           b'    /begin MEASUREMENT Shared "in B" UWORD NO_COMPU_METHOD 0 0 0 10 ECU_ADDRESS 0x30 /end MEASUREMENT\n'
           b'  /end MODULE\n'
           b'/end PROJECT\n')
QUOTE_TAB = 'Quote"Tab\tName'


@pytest.fixture
def hostile(tmp_path):
    path = tmp_path / "hostile.a2l"
    path.write_bytes(HOSTILE)
    return path


def test_hostile_texts_are_escaped(zm, hostile):
    info = doc(zm("a2l", "info", f"--file={hostile}", fmt="json"))
    assert (info["project"], info["module"], info["module_count"]) == ('Pro"ject', "Mod\\A", 2)
    assert info["byte_order"] == "MSB_LAST"
    r = zm("a2l", "measurement", "show", QUOTE_TAB, f"--file={hostile}", fmt="json")
    shown = doc(r)["symbol"]
    assert shown["name"] == QUOTE_TAB and shown["module"] == "Mod\\A"
    assert shown["description"] == 'line1\nline2 "q" back\\slash <\x01> end'
    assert (shown["unit"], shown["factor"], shown["offset"]) == ('deg"C', 2, -1)
    # The escapes themselves, as written
    assert '"Quote\\"Tab\\tName"' in r.stdout and "\\u0001" in r.stdout and "\\n" in r.stdout
    assert "\t" not in r.stdout and "\x01" not in r.stdout
    listed = doc(zm("a2l", "measurement", "list", "Tab", f"--file={hostile}", fmt="json"))
    assert [i["name"] for i in listed["items"]] == [QUOTE_TAB]


def test_same_name_in_two_modules(zm, hostile):
    failed(zm("a2l", "measurement", "show", "Shared", f"--file={hostile}"), "A2L symbol is ambiguous")
    for module, address, description in [("Mod\\A", "0x00000020", "in A"), ("B", "0x00000030", "in B")]:
        shown = doc(zm("a2l", "measurement", "show", "Shared", f"--module={module}", f"--file={hostile}",
                       fmt="json"))["symbol"]
        assert (shown["module"], shown["address"], shown["description"]) == (module, address, description)
    listed = doc(zm("a2l", "measurement", "list", "--module=B", f"--file={hostile}", fmt="json"))
    assert [(i["name"], i["module"]) for i in listed["items"]] == [("Shared", "B")]
    listed = doc(zm("a2l", "measurement", "list", "Shared", f"--file={hostile}", fmt="json"))
    assert [i["module"] for i in listed["items"]] == ["Mod\\A", "B"]


def test_a_registered_file_reads_its_includes_next_to_itself(zm, tmp_path):
    # The include is found beside the registered file, not beside the
    # program's working directory; its separator is a "\\" (escaped in the
    # quoted path). A change of the included file is seen by the next command.
    parts = tmp_path / "ecu" / "parts"
    parts.mkdir(parents=True)
    (parts / "meas.a2l").write_text(
        '/begin MEASUREMENT Rpm "" UWORD NO_COMPU_METHOD 0 0 0 8000 ECU_ADDRESS 0x40 /end MEASUREMENT\n')
    top = tmp_path / "ecu" / "top.a2l"
    top.write_text('/begin PROJECT P ""\n  /begin MODULE M ""\n    /include "parts\\\\meas.a2l"\n'
                   '  /end MODULE\n/end PROJECT\n')
    assert ok(zm("a2l", "load", f"--file={top}", "--name=inc")).startswith("Loaded database inc:")
    assert doc(zm("a2l", "measurement", "show", "Rpm", "--database=inc", fmt="json"))["symbol"]["module"] == "M"
    (parts / "meas.a2l").write_text(
        '/begin MEASUREMENT Rpm2 "" UWORD NO_COMPU_METHOD 0 0 0 8000 ECU_ADDRESS 0x40 /end MEASUREMENT\n')
    assert ok(zm("a2l", "measurement", "list", "--database=inc")).split() == ["Rpm2", "0x00000040", "UWORD"]
    (parts / "meas.a2l").unlink()
    r = zm("a2l", "info", "--database=inc")
    assert r.returncode == 1 and "cannot open A2L file" in r.stderr, r.stderr
