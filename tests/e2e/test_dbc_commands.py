"""The dbc commands as a whole program, checked against canmatrix decoding the
same frames from the same files."""
import csv
import io
import json
import logging
import os
import random

import pytest

from conftest import FIXTURES, SOURCE_DIR, needs_fixtures

canmatrix_formats = pytest.importorskip("canmatrix.formats")
logging.getLogger("canmatrix").setLevel(logging.CRITICAL)

DBC_DIR = FIXTURES / "dbc"
POWERTRAIN = SOURCE_DIR / "tests" / "db" / "data" / "powertrain.dbc"


@pytest.fixture
def dbc(sandbox, zmcli):
    def run(*words, fmt=None):
        argv = [str(zmcli), "dbc", *words] + ([f"--format={fmt}"] if fmt else [])
        return sandbox.run(argv, timeout=60)

    probe = run("message", "list", f"--dbc={POWERTRAIN}")
    if "is not implemented in this build" in probe.stdout + probe.stderr:
        pytest.skip("dbc handlers are not wired into zmcli yet")
    return run


def to_signed(raw, length):
    return raw - (1 << length) if raw >> (length - 1) & 1 else raw


def fits_in_frame(signal, size):
    if signal.is_little_endian:
        return signal.start_bit + signal.size <= size * 8
    msb = signal.get_startbit(bit_numbering=1)
    return 8 * (msb // 8) + 7 - (msb % 8) + signal.size <= size * 8


# Intel (hyundai, vw, tesla) and Motorola (comma, ford) files, CAN FD (FORD).
# Messages with signals past their end are left out: canmatrix reads those
# differently (see test_dbc_crosscheck.py).
@pytest.mark.parametrize("name", ["hyundai_2015_ccan.dbc", "vw_mqb.dbc", "FORD_CADS_64.dbc", "tesla_can.dbc",
                                  "comma_body.dbc", "ford_fusion_2018_adas.dbc"])
@needs_fixtures
def test_decode_json_matches_canmatrix(dbc, name):
    path = DBC_DIR / name
    db = canmatrix_formats.loadp_flat(str(path))
    rng = random.Random(name)
    frames = [f for f in db.frames
              if f.signals and f.arbitration_id.id <= 0x1FFFFFFF and all(fits_in_frame(t, f.size) for t in f.signals)]
    for frame in rng.sample(frames, 5):
        data = bytes(rng.randrange(256) for _ in range(frame.size))
        r = dbc("decode", f"--database={path}", f"--message=0x{frame.arbitration_id.id:X}",
                f"--data={data.hex(' ')}", fmt="json")
        assert r.returncode == 0, r.stdout + r.stderr
        doc = json.loads(r.stdout)
        assert doc["status"] == "ok" and doc["message"] == frame.name
        theirs = frame.decode(data)
        assert set(doc["signals"]) == set(theirs), frame.name
        for t in frame.signals:
            if t.name not in theirs:
                continue
            ours = doc["signals"][t.name]
            raw = to_signed(ours["raw"], t.size) if t.is_signed else ours["raw"]
            assert raw == theirs[t.name].raw_value, f"{frame.name}.{t.name}"
            # %.10g in the JSON text
            assert ours["physical"] == pytest.approx(float(theirs[t.name].phys_value), rel=1e-9, abs=1e-300)
            assert ours["unit"] == t.unit


def test_encode_then_canmatrix_decodes(dbc):
    r = dbc("encode", f"--dbc={POWERTRAIN}", "--message=Diag", "Mode=2", "--signal=Voltage=-1.25", fmt="json")
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert (doc["id"], doc["dlc"], doc["extended"]) == ("0x400", 8, True)
    frame = canmatrix_formats.loadp_flat(str(POWERTRAIN)).frame_by_name("Diag")
    decoded = frame.decode(bytes.fromhex(doc["data"]))
    assert decoded["Mode"].raw_value == 2
    assert float(decoded["Voltage"].phys_value) == -1.25


@needs_fixtures
def test_message_list_csv_parses_and_matches_canmatrix(dbc):
    path = DBC_DIR / "hyundai_2015_ccan.dbc"
    r = dbc("message", "list", f"--database={path}", fmt="csv")
    assert r.returncode == 0, r.stderr
    rows = list(csv.DictReader(io.StringIO(r.stdout)))
    db = canmatrix_formats.loadp_flat(str(path))
    assert {(int(row["id"], 16), row["name"], int(row["dlc"]), int(row["signals"])) for row in rows} == \
        {(f.arbitration_id.id, f.name, f.size, len(f.signals)) for f in db.frames}


def test_outputs_and_errors_of_the_program(dbc):
    r = dbc("message", "show", "100", f"--dbc={POWERTRAIN}")
    assert r.returncode == 0
    assert r.stdout == "EngineData ID=0x64 DLC=8 sender=ECU cycle=10ms signals=3 STD\n"
    assert r.stderr == "NOTE: --message=100 parsed as decimal (100). Use 0x prefix for hex.\n"

    r = dbc("signal", "show", "--message=EngineData", "Temp", f"--dbc={POWERTRAIN}", fmt="jsonl")
    assert json.loads(r.stdout)["signal"]["byte_order"] == "motorola"

    r = dbc("decode", "--message=Diag", "--data=zz", f"--dbc={POWERTRAIN}")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "ERROR: Invalid data\n")
    r = dbc("decode", "--message=Diag", "--data=01", "--dbc=/nonexistent/x.dbc", fmt="json")
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert doc["status"] == "error" and doc["message"] == "database resource or file was not found"
    r = dbc("encode", "--message=EngineData", "EngineSpeed=1e30", f"--dbc={POWERTRAIN}")
    assert (r.returncode, r.stderr) == (1, "ERROR: value 1e+30 does not fit signal EngineSpeed (0 to 16383.75 rpm)\n")
    r = dbc("message", "frobnicate", f"--dbc={POWERTRAIN}")
    assert r.returncode == 1 and "dbc message requires list|show" in r.stderr


@pytest.mark.parametrize("words, error", [
    # Used to wrap into the signal's 16 bits and exit 0.
    (["EngineSpeed=99999999"], "value 99999999 does not fit signal EngineSpeed (0 to 16383.75 rpm)"),
    (["Gear=-1"], "value -1 does not fit signal Gear (0 to 15)"),
    # Used to warn and print a payload with the signal left at zero.
    (["EngineSpeed=100", "--signal=NoSuch=1"], "Signal not found: NoSuch (message EngineData has no such signal)"),
])
def test_encode_refuses_what_the_message_cannot_carry(dbc, words, error):
    r = dbc("encode", "--message=EngineData", *words, f"--dbc={POWERTRAIN}")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"ERROR: {error}\n")
    r = dbc("encode", "--message=EngineData", *words, f"--dbc={POWERTRAIN}", fmt="json")
    assert r.returncode == 1 and json.loads(r.stdout)["message"] == error


def test_database_files_that_cannot_be_used_say_why(dbc, tmp_path):
    text = POWERTRAIN.read_text()
    (tmp_path / "copy.txt").write_text(text)
    (tmp_path / "folder.dbc").mkdir()
    os.mkfifo(tmp_path / "pipe.dbc")
    (tmp_path / "gone.dbc").symlink_to(tmp_path / "nowhere.dbc")
    (tmp_path / "linked.dbc").symlink_to(POWERTRAIN)
    cases = {
        "copy.txt": "is not a .dbc file (the type follows the extension)",
        "folder.dbc": "is a directory",
        "pipe.dbc": "is a FIFO, not a regular file",  # opening it used to block
        "gone.dbc": "is a dangling symbolic link",
    }
    for name, why in cases.items():
        path = tmp_path / name
        r = dbc("message", "list", f"--dbc={path}")
        assert (r.returncode, r.stderr) == (1, f"ERROR: database file '{path}' {why}\n"), name
    r = dbc("message", "list", f"--dbc={tmp_path / 'absent.dbc'}")
    assert (r.returncode, r.stderr) == (1, "ERROR: database resource or file was not found\n")
    r = dbc("message", "list", f"--dbc={tmp_path / 'linked.dbc'}", fmt="csv")
    assert r.returncode == 0 and len(r.stdout.splitlines()) == 5


def test_impossible_lines_are_skipped_with_a_warning_and_the_file_loads(dbc, tmp_path):
    path = tmp_path / "odd.dbc"
    path.write_text("VERSION \"\"\n\n"
                    "BO_ 100 Engine: 8 ECU\n"
                    " SG_ Speed : 0|16@1+ (1,0) [0|0] \"\" X\n"
                    " SG_ Broken : 0|99999@1+ (1,0) [0|0] \"\" X\n"
                    " SG_ Before : -5|8@1+ (1,0) [0|0] \"\" X\n"
                    "\n"
                    "BO_ 101 Huge: 65 ECU\n"
                    " SG_ Inside : 0|8@1+ (1,0) [0|0] \"\" X\n"
                    "\n"
                    "BO_ 3758096384 Wide: 8 ECU\n"
                    "BO_ 102 After: 8 ECU\n"
                    " SG_ Last : 8|8@1+ (1,0) [0|0] \"\" X\n")
    r = dbc("message", "list", f"--dbc={path}", fmt="json")
    assert r.returncode == 0, r.stderr
    assert [(m["name"], m["signals"]) for m in json.loads(r.stdout)["messages"]] == [("Engine", 1), ("After", 1)]
    assert r.stderr.splitlines() == [
        f"WARN: {path} line 5: signal 'Broken' of message 'Engine' skipped: length 99999 (1..64 bits)",
        f"WARN: {path} line 6: signal 'Before' of message 'Engine' skipped: start bit -5 (0..511)",
        f"WARN: {path} line 8: message 'Huge' skipped: dlc 65 (at most 64 bytes)",
        f"WARN: {path} line 11: message 'Wide' skipped: extended identifier 0x60000000 is wider than 29 bits",
    ]
    r = dbc("decode", "--message=Engine", "--data=34 12 FF", f"--dbc={path}", fmt="json")
    assert r.returncode == 0
    assert json.loads(r.stdout)["signals"] == {"Speed": {"raw": 0x1234, "physical": 0x1234, "unit": ""}}
