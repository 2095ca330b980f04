"""The ldf commands as a whole program on the LDF fixtures, read in place:
golden text, json and csv per command (json through Python's json module,
csv through its csv module), the --type filter, missing and unknown names,
the two ways of naming the file, and activation without a daemon."""
import csv
import io
import json

import pytest

from conftest import FIXTURES

LDF_DIR = FIXTURES / "ldf"
LIN22 = LDF_DIR / "lin22.ldf"

pytestmark = pytest.mark.skipif(not LDF_DIR.is_dir(), reason=f"LDF fixtures not found at {LDF_DIR}")


@pytest.fixture
def ldf(sandbox, zmcli):
    def run(*words, fmt=None, path=LIN22):
        argv = [str(zmcli), "ldf", *words] + ([f"--ldf={path}"] if path else []) + ([f"--format={fmt}"] if fmt else [])
        return sandbox.run(argv, timeout=60)

    probe = run("info")
    if "is not implemented in this build" in probe.stdout + probe.stderr:
        pytest.skip("ldf handlers are not wired into zmcli yet")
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


def rows(r):
    return list(csv.reader(io.StringIO(ok(r))))


def test_info(ldf):
    summary = "LDF lin22: LIN 2.2, 19200 bps, master=CEM, nodes=3, signals=6, frames=8, schedules=5\n"
    assert ok(ldf("info")) == summary
    assert ok(ldf("info", fmt="csv")) == summary
    assert doc(ldf("info", fmt="json")) == {
        "status": "ok", "database": "lin22", "path": str(LIN22.resolve()), "protocol_version": "2.2",
        "language_version": "2.2", "speed_bps": 19200, "master": "CEM",
        "counts": {"nodes": 3, "signals": 6, "frames": 8, "schedules": 5}}
    # jsonl: the same single document on one line
    assert ok(ldf("info", fmt="jsonl")) == ok(ldf("info", fmt="json"))


def test_nodes(ldf):
    assert ok(ldf("node", "list")) == (
        "CEM                      master (cluster master)\n"
        "LSM                      slave\n"
        "RSM                      slave\n")
    assert rows(ldf("node", "list", fmt="csv")) == [
        ["name", "role", "time_base_ms", "jitter_ms"], ["CEM", "master", "5", "0.1"],
        ["LSM", "slave", "0", "0"], ["RSM", "slave", "0", "0"]]
    assert doc(ldf("node", "list", fmt="json")) == {"status": "ok", "count": 3, "nodes": [
        {"name": "CEM", "role": "master", "time_base_ms": 5, "jitter_ms": 0.1},
        {"name": "LSM", "role": "slave"}, {"name": "RSM", "role": "slave"}]}
    shown = "CEM role=master time-base=5 ms jitter=0.1 ms\n"
    assert ok(ldf("node", "show", "CEM")) == shown
    assert ok(ldf("node", "show", "--node=CEM", fmt="csv")) == shown
    assert ok(ldf("node", "show", "--node", "LSM")) == "LSM role=slave time-base=0 ms jitter=0 ms\n"
    assert doc(ldf("node", "show", "CEM", fmt="json"))["node"]["jitter_ms"] == 0.1


def test_frames(ldf):
    assert ok(ldf("frame", "list")) == (
        "CEM_Frm1                 unconditional    0x01 publisher=CEM dlc=1\n"
        "LSM_Frm1                 unconditional    0x02 publisher=LSM dlc=2\n"
        "LSM_Frm2                 unconditional    0x03 publisher=LSM dlc=1\n"
        "RSM_Frm1                 unconditional    0x04 publisher=RSM dlc=2\n"
        "RSM_Frm2                 unconditional    0x05 publisher=RSM dlc=1\n"
        "Node_Status_Event        event-triggered  0x06 publisher=slaves dlc=8\n"
        "MasterReq                diagnostic       0x3C publisher=CEM dlc=8\n"
        "SlaveResp                diagnostic       0x3D publisher= dlc=8\n")
    table = rows(ldf("frame", "list", fmt="csv"))
    assert table[0] == ["name", "type", "id", "publisher", "dlc", "checksum", "operation"]
    assert table[1] == ["CEM_Frm1", "unconditional", "0x01", "CEM", "1", "enhanced", "master-write"]
    assert table[8] == ["SlaveResp", "diagnostic", "0x3D", "", "8", "classic", "master-read"]
    listed = doc(ldf("frame", "list", fmt="json"))
    assert listed["count"] == 8 and [f["name"] for f in listed["frames"]] == [r[0] for r in table[1:]]
    assert listed["frames"][6] == {"name": "MasterReq", "type": "diagnostic", "id": "0x3C", "publisher": "CEM",
                                   "dlc": 8, "checksum": "classic", "operation": "master-write"}

    assert ok(ldf("frame", "show", "Node_Status_Event")) == \
        "Node_Status_Event type=event-triggered id=0x06 publisher=slaves dlc=8 signals=0\n"
    assert doc(ldf("frame", "show", "--frame=Node_Status_Event", fmt="json"))["frame"] == {
        "name": "Node_Status_Event", "type": "event-triggered", "id": "0x06", "publisher": "slaves", "dlc": 8,
        "checksum": "enhanced", "operation": "master-read", "initial_data": "00 00 00 00 00 00 00 00",
        "signals": [], "referenced_frames": ["RSM_Frm1", "LSM_Frm1"], "collision_schedule": "Collision_resolver"}
    # bcd_signal {0x32, 32} at bit 0 and ascii_signal {16, 0x16} at bit 16, read off the file
    encoders = LDF_DIR / "lin_encoders.ldf"
    shown = doc(ldf("frame", "show", "dummy_frame", fmt="jsonl", path=encoders))["frame"]
    assert shown["initial_data"] == "32 20 10 16 00 00 00 00"
    assert shown["signals"] == [{"name": "bcd_signal", "start_bit": 0}, {"name": "ascii_signal", "start_bit": 16}]
    assert "referenced_frames" in shown and "collision_schedule" not in shown


def test_frame_type_filter(ldf):
    sporadic = LDF_DIR / "ldf_with_sporadic_frames.ldf"
    assert rows(ldf("frame", "list", "--type=sporadic", fmt="csv", path=sporadic)) == [
        ["name", "type", "id", "publisher", "dlc", "checksum", "operation"],
        ["SF_REQ_POST_RUN", "sporadic", "", "MASTER", "0", "", ""]]
    assert ok(ldf("frame", "list", "--type=sporadic", path=sporadic)) == \
        "SF_REQ_POST_RUN          sporadic         n/a publisher=MASTER dlc=0\n"
    frame = doc(ldf("frame", "list", "--type", "sporadic", fmt="json", path=sporadic))["frames"][0]
    assert (frame["id"], frame["checksum"], frame["operation"]) == (None, None, None)
    for kind, names in [("diagnostic", ["MasterReq", "SlaveResp"]), ("event-triggered", ["Node_Status_Event"]),
                        ("unconditional", ["CEM_Frm1", "LSM_Frm1", "LSM_Frm2", "RSM_Frm1", "RSM_Frm2"])]:
        assert [f["name"] for f in doc(ldf("frame", "list", f"--type={kind}", fmt="json"))["frames"]] == names
    r = ldf("frame", "list", "--type=Sporadic")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "ERROR: invalid LDF frame type: Sporadic\n")


def test_signals(ldf):
    assert ok(ldf("signal", "list")).splitlines()[:2] == [
        "InternalLightsRequest    2 bits initial=0 publisher=CEM",
        "RightIntLightsSwitch     8 bits initial=0 publisher=RSM"]
    assert ok(ldf("signal", "show", "LSMerror")) == "LSMerror size=1 initial=0 publisher=LSM subscribers=1\n"
    assert doc(ldf("signal", "show", "InternalLightsRequest", fmt="json"))["signal"] == {
        "name": "InternalLightsRequest", "size_bits": 2, "initial": "0", "publisher": "CEM", "diagnostic": False,
        "subscribers": ["LSM", "RSM"]}
    diagnostics = LDF_DIR / "lin_diagnostics.ldf"
    sig = doc(ldf("signal", "show", "MasterReqB0", fmt="json", path=diagnostics))["signal"]
    assert (sig["publisher"], sig["diagnostic"], sig["subscribers"]) == (None, True, [])
    assert ok(ldf("signal", "show", "MasterReqB0", path=diagnostics)) == \
        "MasterReqB0 size=8 initial=0 publisher=diagnostic subscribers=0\n"
    # Byte-list initial values hold commas: csv quotes them.
    encoders = LDF_DIR / "lin_encoders.ldf"
    r = ldf("signal", "list", fmt="csv", path=encoders)
    assert '"{0x32,32}"' in r.stdout
    assert rows(r) == [["name", "size_bits", "initial", "publisher", "diagnostic"],
                       ["bcd_signal", "16", "{0x32,32}", "remote_node", "no"],
                       ["ascii_signal", "16", "{16,0x16}", "remote_node", "no"]]
    assert [s["initial"] for s in doc(ldf("signal", "list", fmt="json", path=encoders))["signals"]] == \
        ["{0x32,32}", "{16,0x16}"]


def test_schedules(ldf):
    assert ok(ldf("schedule", "list")) == (
        "Configuration_Schedule   entries=10\n"
        "Normal_Schedule          entries=4\n"
        "MRF_schedule             entries=1\n"
        "SRF_schedule             entries=1\n"
        "Collision_resolver       entries=8\n")
    assert rows(ldf("schedule", "list", fmt="csv"))[1] == ["Configuration_Schedule", "10"]
    assert doc(ldf("schedule", "list", fmt="json"))["schedules"][3] == {"name": "SRF_schedule", "entry_count": 1}
    assert ok(ldf("schedule", "show", "Normal_Schedule")) == (
        "Normal_Schedule entries=4\n"
        "  0: CEM_Frm1 delay=15 ms\n"
        "  1: LSM_Frm2 delay=15 ms\n"
        "  2: RSM_Frm2 delay=15 ms\n"
        "  3: Node_Status_Event delay=10 ms\n")
    entries = doc(ldf("schedule", "show", "--schedule=Configuration_Schedule", fmt="json"))["schedule"]["entries"]
    assert entries[6] == {"index": 6, "command": "AssignFrameId", "kind": "configuration", "delay_ms": 15}
    srf = doc(ldf("schedule", "show", "SRF_schedule", fmt="json"))["schedule"]["entries"]
    assert srf == [{"index": 0, "command": "SlaveResp", "kind": "frame", "delay_ms": 10, "frame_type": "diagnostic",
                    "id": "0x3D", "operation": "master-read"}]


@pytest.mark.parametrize("words,error", [
    (("node", "show"), "node name is required"),
    (("frame", "show"), "frame name is required"),
    (("signal", "show"), "signal name is required"),
    (("schedule", "show"), "schedule name is required"),
    (("node", "show", "Gateway"), "LDF node not found: Gateway"),
    (("frame", "show", "--frame=Nope"), "LDF frame not found: Nope"),
    (("signal", "show", "Nope"), "LDF signal not found: Nope"),
    (("schedule", "show", "Nope"), "LDF schedule not found: Nope"),
])
def test_missing_and_unknown_names(ldf, words, error):
    r = ldf(*words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"ERROR: {error}\n")
    r = ldf(*words, fmt="json")
    assert r.returncode == 1
    assert json.loads(r.stdout)["status"] == "error" and json.loads(r.stdout)["message"] == error


def test_selecting_and_refusing_files(ldf):
    lin13, lin21 = LDF_DIR / "lin13.ldf", LDF_DIR / "lin21.ldf"
    assert ok(ldf("info", f"--database={lin13}", path=None)).startswith("LDF lin13: LIN 1.3, 19200 bps, master=CEM")
    assert ok(ldf("info", "--ldf", str(lin21), path=None)).startswith("LDF lin21: LIN 2.1, 19200 bps")
    # --database wins over --ldf
    assert ok(ldf("info", f"--ldf={lin21}", f"--database={lin13}", path=None)).startswith("LDF lin13:")
    # LIN 1.3: every frame classic, size-less frames sized by their identifier
    frames = {r[0]: r for r in rows(ldf("frame", "list", fmt="csv", path=lin13))[1:]}
    assert {r[5] for r in frames.values()} == {"classic"}
    assert (frames["VL1_CEM_Frm2"][2], frames["VL1_CEM_Frm2"][4]) == ("0x30", "8")
    assert (frames["VL1_LSM_Frm1"][2], frames["VL1_LSM_Frm1"][4]) == ("0x21", "4")

    # A refusal names the file it read.
    r = ldf("info", path=LDF_DIR / "j2602_1.ldf")
    assert (r.returncode, r.stderr) == \
        (1, f'ERROR: {(LDF_DIR / "j2602_1.ldf").resolve()}: SAE J2602 files are not supported: LIN_protocol_version "J2602_1_1.0" '
            'at line 6\n')
    r = ldf("info", path=None)
    assert (r.returncode, r.stderr) == (1, "ERROR: no matching database resource is loaded\n")
    r = ldf("info", fmt="json", path=LDF_DIR / "missing.ldf")
    assert r.returncode == 1 and json.loads(r.stdout)["message"] == "database resource or file was not found"


def test_activation_without_a_daemon_fails_at_the_clear(ldf):
    r = ldf("schedule", "activate", "Normal_Schedule", "--channel=10356/0")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", "ERROR: schedule entry 3 (Node_Status_Event) is not directly executable; only unconditional and "
               "diagnostic frames can be materialized\n")
    r = ldf("schedule", "activate", "MRF_schedule", "--channel", "10356/0")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "ERROR: cannot clear runtime LIN schedule: daemon not running\n")
    r = ldf("schedule", "deactivate", "--channel=10356/0", fmt="json")
    assert r.returncode == 1
    assert json.loads(r.stdout)["message"] == "cannot deactivate runtime LIN schedule: daemon not running"
