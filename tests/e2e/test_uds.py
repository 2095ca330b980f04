"""The standalone UDS client (uds request, discover, dtc, present send, load,
save, list) against the simulator's scripted UDS ECU nodes and against an
independent peer: scapy's ISOTPSoftSocket over python-can's socketcand
client, its requests and answers dissected with scapy's UDS layer. Also the
node itself: its segmentation against scapy's ISO-TP fragmentation and its
frames' bus time."""
from __future__ import annotations

import csv
import importlib.util
import io
import json
import os
import textwrap
import time
from pathlib import Path

import pytest
from scapy.contrib.automotive.uds import UDS
from scapy.contrib.isotp import ISOTP

from conftest import SOURCE_DIR
from isotp_client import Frame, Peer
from simbench import SimBench

PORT = 29536
EP = ["--channel=10356/0", "--request-id=0x7E0", "--response-id=0x7E8"]
FD_EP = ["--channel=10356/1", "--request-id=0x7E0", "--response-id=0x7E8", "--flags=fdf"]

# Bus A: the classic ECU node "ecu" (0x7E0/0x7E8) with two stored DTCs.
# Bus B: an FD node with 64-byte frames. Bus E: nobody but socketcand peers.
CONFIG = textwrap.dedent(f"""\
    socketcand: {{port: {PORT}}}
    devices:
      - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
      - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{{bus: E}}, {{bus: F}}]}}
    uds_nodes:
      - name: ecu
        bus: A
        request_id: 0x7E0
        response_id: 0x7E8
        dtcs:
          - {{code: 0x001234, status: 0x09, snapshot: "0102", extended: "0304"}}
          - {{code: 0x00C001, status: 0x24}}
      - {{name: fd, bus: B, request_id: 0x7E0, response_id: 0x7E8, fd: true, brs: true, dl: 64}}
    """)


class Bench(SimBench):
    def __init__(self, sandbox, zmcli, config=CONFIG):
        super().__init__(sandbox, zmcli, config)
        self.peers: list[Peer] = []

    def peer(self, *args) -> Peer:
        p = Peer(self, *args, port=PORT)
        self.peers.append(p)
        return p

    def node_log(self, node="ecu", direction="rx") -> list[str]:
        out = []
        for line in self.ctl("uds", "log", node).splitlines():
            e = json.loads(line)
            if e["dir"] == direction:
                out.append(e["data"].upper())
        return out

    def status(self, node="ecu") -> dict:
        return json.loads(self.ctl("uds", "status", node))

    def uds(self, *words, fmt="json"):
        r = self.run("uds", *words, f"--format={fmt}")
        doc = None
        if fmt == "json" and r.stdout.startswith("{"):
            doc = json.loads(r.stdout)
        return r, doc

    def close(self):
        for p in self.peers:
            p.close()


@pytest.fixture
def bench(sandbox, zmcli):
    b = Bench(sandbox, zmcli)
    yield b
    b.close()


# ---- uds request against the node ---------------------------------------------------------

REQUEST_CASES = [
    # id, node script, words, exit, expected JSON members, request the node saw
    ("positive", None, ["22", "F1", "90"], 0,
     {"state": "positive_response", "response": "62F190" + b"ZMSIMVIN000000001".hex().upper()}, "22F190"),
    ("one-word", None, ["22F190"], 0, {"state": "positive_response", "req_bytes": 3}, "22F190"),
    ("negative", None, ["31", "01", "FF", "00"], 1,
     {"state": "negative_response", "status": "error", "response": "7F3111", "nrc_service": "0x31", "nrc": "0x11"},
     "3101FF00"),
    ("silent", "22F1A0 silent", ["22", "F1", "A0", "--timeout=300"], 1,
     {"state": "no_response", "status": "error", "response_received": False, "transport_status": "Bus timeout"},
     "22F1A0"),
    ("suppressed-silent", None, ["11", "01", "--suppress-positive-response", "--timeout=300"], 0,
     {"state": "response_suppressed", "status": "ok", "suppress_positive_response": True, "request": "1181"}, "1181"),
    ("suppressed-answered", "3E80 answer=7E00 force", ["3E", "80"], 0,
     {"state": "positive_response", "suppress_positive_response": True, "response": "7E00"}, "3E80"),
    ("pending-positive", "22F190 pending=5 gap=30", ["22", "F1", "90"], 0,
     {"state": "positive_response", "resp_bytes": 20}, "22F190"),
    # a response-pending answer and then silence: the ECU never finished,
    # which is a timeout of the pending sequence, not a negative answer
    ("pending-silent", "22F190 pending=1 silent", ["22", "F1", "90", "--timeout=400"], 1,
     {"state": "pending_timeout", "status": "error", "response_received": False, "pending_responses": 1,
      "transport_status": "Bus timeout"}, "22F190"),
    ("multi-frame", "22F1A1 size=4095", ["22", "F1", "A1"], 0, {"state": "positive_response", "resp_bytes": 4095},
     "22F1A1"),
    ("by-name", None, ["ReadVIN"], 0, {"state": "positive_response", "request": "22F190"}, "22F190"),
    ("by-function", None, ["ExtendedDiagnosticSession"], 0,
     {"state": "positive_response", "request": "1003", "response": "5003003201F4"}, "1003"),
    ("data", None, ["--data=10:03"], 0, {"request": "1003"}, "1003"),
]


@pytest.mark.parametrize("case", REQUEST_CASES, ids=[c[0] for c in REQUEST_CASES])
def test_request_against_the_node(bench, case):
    _, script, words, code, expect, seen = case
    if script:
        bench.ctl("uds", "script", "ecu", *script.split())
    r, doc = bench.uds("request", *words, *EP)
    assert r.returncode == code, r.stdout + r.stderr
    assert doc is not None, r.stdout + r.stderr
    for k, v in expect.items():
        assert doc[k] == v, (k, doc)
    assert bench.node_log() == [seen]


def test_pending_answers_are_all_sent_and_skipped(bench):
    bench.ctl("uds", "script", "ecu", "22F190", "pending=5", "gap=20")
    r, doc = bench.uds("request", "22", "F1", "90", *EP)
    assert r.returncode == 0 and doc["response"].startswith("62F190")
    assert bench.node_log(direction="tx")[:5] == ["7F2278"] * 5


# At most 30 reads: 29 response-pending answers leave room for the final
# one; from 30 on the ECU is still busy when the reads run out.
PENDING_LIMIT_CASES = [(29, 0, "positive_response"), (30, 1, "pending_timeout"), (31, 1, "pending_timeout")]


@pytest.mark.parametrize("pending,code,state", PENDING_LIMIT_CASES, ids=[str(c[0]) for c in PENDING_LIMIT_CASES])
def test_response_pending_limit(bench, pending, code, state):
    bench.ctl("uds", "script", "ecu", "22F1", f"pending={pending}", "gap=5")
    r, doc = bench.uds("request", "22", "F1", "90", *EP)
    assert r.returncode == code, r.stdout + r.stderr
    assert doc["state"] == state, doc
    assert "nrc" not in doc
    if code:
        assert doc["pending_responses"] == 30 and doc["error"] == "ECU still busy after 30 response-pending answers"
        t = bench.run("uds", "request", "22", "F1", "90", *EP)
        assert t.returncode == 1
        assert "still busy after 30 response-pending answers" in t.stdout, t.stdout
        assert "Negative response" not in t.stdout + t.stderr
    else:
        assert doc["response"].startswith("62F190")


def test_request_formats_and_verbose_lines(bench):
    r, _ = bench.uds("request", "31", "01", "FF", "00", *EP, fmt="text")
    assert r.returncode == 1
    assert r.stdout == ("TX (4 bytes): 31 01 FF 00 \nRX (3 bytes): 7F 31 11 \n"
                        "Negative response: service=0x31, NRC=0x11\n")
    r, _ = bench.uds("request", "10", "03", *EP, fmt="csv")
    assert r.returncode == 0
    assert r.stdout == "direction,bytes,data\nTX,2,10 03 \nRX,6,50 03 00 32 01 F4 \n"
    r, _ = bench.uds("request", "10", "03", *EP, fmt="jsonl")
    assert json.loads(r.stdout)["response"] == "5003003201F4"
    r, _ = bench.uds("request", "3E", "80", *EP, "--timeout=300", fmt="text")
    assert (r.returncode, r.stdout) == (0, "TX (2 bytes) sent; no positive response expected: 3E 80\n")
    bench.ctl("uds", "script", "ecu", "22F1A0", "silent")
    r = bench.run("uds", "request", "22", "F1", "A0", *EP, "--timeout=300")
    assert (r.returncode, r.stdout) == (1, "UDS request sent 3 bytes, no response (Bus timeout)\n")
    r = bench.run("uds", "request", "--verbose", "10", "03", *EP)
    assert r.returncode == 0
    assert ("UDS ISOTP: ch=10356/0 reqid=0x7E0 respid=0x7E8 padding=1 padval=0xCC testerTimeout.b=5000 "
            "ecuTimeout.b=200 reqlen=2 timeout=5000\n") in r.stderr
    assert "UDS ISOTP TX OK (2 bytes), waiting for response...\n" in r.stderr


def test_dry_run_sends_nothing(bench):
    r, doc = bench.uds("request", "11", "01", "--suppress-positive-response", "--dry-run", *EP)
    assert doc == {"status": "ok", "dry_run": True, "req_bytes": 2, "suppress_positive_response": True,
                   "request": "1181"}
    r, _ = bench.uds("request", "22", "F1", "90", "dry-run", *EP, fmt="text")
    assert r.stdout == "DRY-RUN (3 bytes): 22 F1 90 \n"
    assert bench.node_log() == []


def test_fd_request_and_answer(bench):
    bench.ctl("uds", "script", "fd", "22F1", "size=200")
    bench.ctl("log-clear", "a")
    r, doc = bench.uds("request", "22", "F1", "B0", *FD_EP)
    assert r.returncode == 0, r.stderr
    assert doc["resp_bytes"] == 200
    assert bench.node_log("fd") == ["22F1B0"]
    frames = [Frame(e["t"], e["kind"], bytes.fromhex(e["data"]["record"])) for e in bench.log("a")
              if e["kind"] == "in" and "record" in e["data"]]
    answer = [f for f in frames if f.id == 0x7E8]
    # 64-byte FD frames with bit-rate switch: a first frame and three consecutive frames.
    assert [len(f.data) for f in answer] == [64, 64, 64, 64] and all(f.fd and f.brs for f in answer)


def test_long_requests_are_sent_whole_or_refused(bench):
    words = [f"{i & 0xFF:02X}" for i in range(300)]
    r, doc = bench.uds("request", "2E", *words, *EP)
    assert doc["req_bytes"] == 301
    assert bench.node_log() == ["2E" + "".join(words)]
    bench.ctl("uds", "log-clear", "ecu")
    r, doc = bench.uds("request", "--data=" + "36" * 4095, *EP)
    assert doc["req_bytes"] == 4095 and bench.node_log() == ["36" * 4095]
    bench.ctl("uds", "log-clear", "ecu")
    for words in (["36"] * 4096, ["--data=" + "36" * 4096]):
        r = bench.run("uds", "request", *words, *EP)
        assert r.returncode == 1
        assert "UDS request is longer than 4095 bytes (one ISO-TP message); nothing was sent" in r.stderr
    assert bench.node_log() == []


REQUEST_ERRORS = [
    (["22", "--channel=10356/0", "--request-id=0x7E0x", "--response-id=0x7E8"],
     "Invalid --request-id '0x7E0x': expected a CAN identifier 0x0-0x1FFFFFFF (0x prefix for hex)"),
    (["22", "--channel=10356/0", "--request-id=0x7E0", "--response-id=-8"], "Invalid --response-id '-8'"),
    (["22", "--channel=10356/0", "--request-id=0x20000000", "--response-id=0x7E8"], "Invalid --request-id '0x20000000'"),
    (["22", "--channel=10356/0", "--request-id=+7E0", "--response-id=0x7E8"], "Invalid --request-id '+7E0'"),
    (["22", "--request-id=0x7E0", "--response-id=0x7E8"],
     "missing required parameter: --channel (e.g. --channel=10356/1, or run 'uds config set' first)"),
    (["22", "--channel=10356/0", "--response-id=0x7E8"],
     "missing required parameter: --request-id (e.g. --request-id=0x791, or run 'uds config set' first)"),
    (["22", "--channel=10356/0", "--request-id=0x7E0"],
     "missing required parameter: --response-id (e.g. --response-id=0x799, or run 'uds config set' first)"),
    ([*EP], "usage: uds request <SERVICE_OR_HEX> [PARAMS...]"),
    (["22", "--data=22", *EP], "--data cannot be combined with positional request bytes"),
    (["NoSuchService", *EP], "Unknown service or invalid data: NoSuchService"),
    (["22", "F1", "90", "--suppress-positive-response", *EP],
     "--suppress-positive-response is invalid: service 0x22 has no suppressible subfunction byte"),
    (["22", "--timeout=0", *EP], "Invalid --timeout '0'"),
]


@pytest.mark.parametrize("words,message", REQUEST_ERRORS)
def test_request_errors(bench, words, message):
    r = bench.run("uds", "request", *words)
    assert r.returncode == 1
    assert message in r.stderr
    assert bench.node_log() == []


# ---- the service database commands ----------------------------------------------------------

def test_list_filter_in_three_formats(bench):
    r = bench.run("uds", "list", "diag")
    assert r.returncode == 0
    services = [line for line in r.stdout.splitlines() if line.startswith("Service ")]
    # DiagnosticSessionControl by name, ReadDTCInformation and others by function names.
    assert "Service 0x10: DiagnosticSessionControl" in services
    doc = json.loads(bench.run("uds", "list", "DIAG", "--format=json").stdout)
    assert doc["count"] == len(services) and {s["name"] for s in doc["services"]} >= {"DiagnosticSessionControl"}
    for s in doc["services"]:
        assert "diag" in s["name"].lower() or any("diag" in f["name"].lower() for f in s["functions"])
    csv = bench.run("uds", "list", "diag", "--format=csv").stdout.splitlines()
    assert csv[0] == "sid,name,function,request"
    assert "0x10,DiagnosticSessionControl,ExtendedDiagnosticSession,StartExtendedDiagnosticSession" in csv
    assert bench.run("uds", "list", "no-such-thing").stdout == "No matching UDS services found\n"


def test_database_from_res_resolves_standard_names(bench):
    for words, request in ((["ReadVIN"], "22F190"), (["ECUSerialNumber"], "22F18C"), (["HardReset"], "1101"),
                           (["TesterPresent"], "3E00"), (["ReadDTCCount"], "1901FF"),
                           (["ReadIdentification", "F1", "97"], "22F197")):
        r, doc = bench.uds("request", *words, "--dry-run", *EP)
        assert doc["request"] == request, (words, r.stderr)
    r, doc = bench.uds("load", "--file=res/uds.xml")
    assert doc["status"] == "ok" and doc["services"] >= 25 and doc["requests"] >= 60


HOSTILE = ('<uds><services><service id="0x22"><name>Read "quoted", comma\x01</name><functions>'
           '<function><name>f,1 "x"</name><requests><request><name>back\\slash\ttab</name></request></requests>'
           '</function><function><name>lonely</name></function></functions></service></services></uds>')


def test_hostile_names_stay_valid_json_and_csv(bench):
    path = Path(bench.sandbox.dirs["TMPDIR"]) / "hostile.xml"
    path.write_text(HOSTILE)
    # uds load affects only its own process: list loads the same file first.
    r = bench.run("uds", "load", f"--file={path}")
    assert r.stdout == "UDS database loaded: 1 services, 1 requests\n"
    # Each command is its own process: list finds the hostile file as the
    # resource res/uds.xml under $ZMCLI_HOME.
    home = bench.sandbox.root / "home1"
    (home / "res").mkdir(parents=True)
    (home / "res" / "uds.xml").write_text(HOSTILE)
    env = bench.sandbox.env(LD_LIBRARY_PATH=bench.env["LD_LIBRARY_PATH"], ZMCLI_HOME=str(home))
    run = lambda *w: bench.sandbox.run([bench.zmcli, *w], env=env)
    doc = json.loads(run("uds", "list", "--format=json").stdout)
    assert doc["services"][0]["name"] == 'Read "quoted", comma\x01'
    assert doc["services"][0]["functions"][0] == {"name": 'f,1 "x"', "requests": ["back\\slash\ttab"]}
    rows = list(csv.reader(io.StringIO(run("uds", "list", "--format=csv").stdout)))
    assert rows[0] == ["sid", "name", "function", "request"]
    assert all(len(row) == 4 for row in rows)
    assert rows[1] == ["0x22", 'Read "quoted", comma\x01', 'f,1 "x"', "back\\slash\ttab"]
    assert rows[2] == ["0x22", 'Read "quoted", comma\x01', "lonely", ""]


def test_save_load_round_trip_and_failed_save(bench, tmp_path):
    out = Path(bench.sandbox.dirs["TMPDIR"]) / "copy.xml"
    r, doc = bench.uds("save", f"--file={out}")
    assert doc == {"status": "ok", "file": str(out)}
    saved = out.read_text()
    assert saved.startswith('<?xml version="1.0" encoding="UTF-8"?>\n<uds>\n\t<services>\n\t\t<service id="0x10">\n')
    assert "<description>" not in saved
    again = Path(bench.sandbox.dirs["TMPDIR"]) / "again.xml"
    home = bench.sandbox.root / "home2"
    (home / "res").mkdir(parents=True)
    (home / "res" / "uds.xml").write_text(saved)
    env = bench.sandbox.env(LD_LIBRARY_PATH=bench.env["LD_LIBRARY_PATH"], ZMCLI_HOME=str(home))
    r = bench.sandbox.run([bench.zmcli, "uds", "save", f"--file={again}"], env=env)
    assert r.returncode == 0, r.stderr
    assert again.read_text() == saved   # the tree survives save -> load -> save
    lists = [bench.sandbox.run([bench.zmcli, "uds", "list", "--format=json"], env=e, cwd=c).stdout
             for e, c in ((bench.env, bench.sandbox.root), (env, bench.sandbox.root))]
    assert json.loads(lists[0]) == json.loads(lists[1])

    # A write that fails half-way (file size limit) is reported and the old file kept.
    script = f'ulimit -f 1; trap "" XFSZ; exec {bench.zmcli} uds save --file={out}'
    r = bench.sandbox.run(["sh", "-c", script], env=bench.env)
    assert r.returncode == 1 and f"Failed to write {out}" in r.stderr, r.stderr
    assert out.read_text() == saved
    assert [p.name for p in out.parent.iterdir() if p.name.startswith("copy.xml.tmp")] == []
    r = bench.run("uds", "save", "--file=/nonexistent-dir/x.xml")
    assert r.returncode == 1 and "Failed to open /nonexistent-dir/x.xml for writing" in r.stderr
    # A directory as the target is named as one, and left as it was.
    target = Path(bench.sandbox.dirs["TMPDIR"]) / "adir"
    target.mkdir()
    for given in (str(target), f"{target}/"):
        r = bench.run("uds", "save", f"--file={given}")
        assert (r.returncode, r.stderr) == (1, f"ERROR: Failed to write {given}: Is a directory\n"), r.stderr
    assert list(target.iterdir()) == []
    assert [p.name for p in target.parent.iterdir() if ".tmp" in p.name] == []


def test_database_command_errors(bench):
    for words, message in ((["load"], "--file is required"), (["save"], "--file is required"),
                           (["load", "--file=/nope.xml"], "Failed to load UDS database from /nope.xml")):
        r = bench.run("uds", *words)
        assert r.returncode == 1 and message in r.stderr


# ---- uds dtc ------------------------------------------------------------------------------------

DTC_CASES = [
    # words, request the node sees, text output
    ([], "1902FF", "DTC Status Availability Mask: 0xFF\nDTC Count: 2\n\nDTC #1: 0x001234  status=0x09  "
                   "[testFailed|confirmed]\n\nDTC #2: 0x00C001  status=0x24  [pending|failedSinceClear]\n"),
    (["active", "--mask=0x08"], "190208", "DTC Status Availability Mask: 0xFF\nDTC Count: 1\n\nDTC #1: 0x001234  "
                                          "status=0x09  [testFailed|confirmed]\n"),
    (["count"], "1901FF", "DTC Status Availability Mask: 0xFF\nDTC Format Identifier: 0x01\nDTC Count: 2\n"),
    (["0x01", "--mask=0x20"], "190120", "DTC Status Availability Mask: 0xFF\nDTC Format Identifier: 0x01\nDTC Count: 1\n"),
    (["supported"], "190A", None),
    (["10"], "190A", None),
    (["snapshot-id"], "1903", "DTC snapshot records: 1\n  DTC 0x001234 record=0x01\n"),
    (["snapshot", "--dtc=1234", "--record=1"], "190400123401", "DTC 0x001234 status=0x09 snapshot record 0x01: 01 01 02 \n"),
    (["4", "--dtc=1234", "--record=1"], "190400123401", None),
    (["extended", "--dtc=0x1234", "--record=0xFF"], "1906001234FF", "DTC 0x001234 status=0x09 extended record 0xFF: 01 03 04 \n"),
    (["0x0B"], "190B", "DTC response (3 bytes): 59 0B FF \n"),
    (["0x15"], "1915", "DTC response (3 bytes): 59 15 FF \n"),
    (["clear", "--group=0xC001"], "1400C001", "DTC group 0x00C001 clear: success (positive response 0x54)\n"),
    (["clear"], "14FFFFFF", "DTC group 0xFFFFFF clear: success (positive response 0x54)\n"),
]


@pytest.mark.parametrize("words,sent,text", DTC_CASES, ids=[" ".join(c[0]) or "default" for c in DTC_CASES])
def test_dtc_actions(bench, words, sent, text):
    r = bench.run("uds", "dtc", *words, *EP)
    assert r.returncode == 0, r.stderr
    assert bench.node_log() == [sent]
    if text is not None:
        assert r.stdout == text


def test_dtc_json_and_verbose_exchanges(bench):
    r, doc = bench.uds("dtc", "active", *EP)
    assert doc == {"status": "ok", "action": "active", "avail_mask": "0xFF", "dtc_count": 2,
                   "dtcs": [{"code": "0x001234", "status": "0x09", "flags": "testFailed|confirmed"},
                            {"code": "0x00C001", "status": "0x24", "flags": "pending|failedSinceClear"}]}
    bench.ctl("uds", "log-clear", "ecu")
    # Each listed DTC is followed by its extended and snapshot exchanges,
    # and those follow the response-pending rule too.
    bench.ctl("uds", "script", "ecu", "1906", "pending=2", "gap=20")
    r = bench.run("uds", "dtc", "active", *EP, "--format=json", "--verbose")
    doc = json.loads(r.stdout)
    assert [(d["extended"], d["snapshot"]) for d in doc["dtcs"]] == [("010304", "010102"), (None, None)]
    assert bench.node_log() == ["1902FF", "1906001234FF", "1904001234FF", "190600C001FF",
                                "190400C001FF"]
    r = bench.run("uds", "dtc", "supported", *EP, "--verbose")
    assert "  Extended records (3 bytes): 01 03 04 \n  Snapshot records (3 bytes): 01 01 02 \n" in r.stdout
    assert "  Extended data: not available\n  Snapshot data: not available\n" in r.stdout
    r, doc = bench.uds("dtc", "count", *EP)
    assert doc == {"status": "ok", "action": "count", "avail_mask": "0xFF", "dtc_format": "0x01", "dtc_count": 2,
                   "dtcs": []}
    r, doc = bench.uds("dtc", "0x0B", *EP)
    assert doc == {"status": "ok", "action": "numeric", "subfunction": "0x0B", "response": "590BFF"}
    # JSONL prints the text forms.
    r = bench.run("uds", "dtc", "count", *EP, "--format=jsonl")
    assert r.stdout.startswith("DTC Status Availability Mask: 0xFF\n")


def test_dtc_pending_then_answer_is_not_negative(bench):
    for action, match in (("active", "1902"), ("count", "1901"), ("clear", "14")):
        bench.ctl("uds", "script-clear", "ecu")
        bench.ctl("uds", "script", "ecu", match, "pending=3", "gap=20")
        r = bench.run("uds", "dtc", action, *EP)
        assert r.returncode == 0, (action, r.stderr)
        assert "Negative response" not in r.stderr


def test_dtc_failures(bench):
    bench.ctl("uds", "dtc", "ecu", "clear")
    r, doc = bench.uds("dtc", "active", *EP)
    assert doc["dtcs"] == [] and doc["dtc_count"] == 0
    assert bench.run("uds", "dtc", *EP).stdout.endswith("DTC Count: 0\nNo DTCs found.\n")
    cases = [
        ("1902 nrc=22", ["active"], "DTC active failed (no response or negative response)", "Negative response: service=0x19 NRC=0x22"),
        ("1902 silent", ["active", "--timeout=300"], "DTC active failed (no response or negative response)", None),
        ("1902 pending=1 gap=10 silent", ["active", "--timeout=300"], "DTC active failed",
         "ECU still busy after 1 response-pending answer\n"),
        ("1902 answer=5903FF", ["active"], "Unexpected DTC response", None),
        ("1902 answer=5902FF001234", ["active"], "Incomplete DTC list response", None),
        ("1901 answer=5901FF0100", ["count"], "DTC count response must contain availability mask, format, and 16-bit count", None),
        ("1904 answer=5904001235090101", ["snapshot", "--dtc=1234", "--record=1"], "DTC response echoed 0x001235, expected 0x001234", None),
        ("1904 answer=59040012", ["snapshot", "--dtc=1234", "--record=1"], "Incomplete DTC snapshot response", None),
        ("1903 answer=59030012", ["snapshot-id"], "Incomplete DTC snapshot identification response", None),
        ("14 answer=7E00", ["clear"], "Unexpected DTC clear response", None),
    ]
    for script, words, error, stderr_too in cases:
        bench.ctl("uds", "script-clear", "ecu")
        bench.ctl("uds", "script", "ecu", *script.split())
        r = bench.run("uds", "dtc", *words, *EP)
        assert r.returncode == 1 and error in r.stderr, (script, r.stderr)
        if stderr_too:
            assert stderr_too in r.stderr


DTC_LINE_ERRORS = [
    (["5"], "DTC subfunction 0x05 is not implemented"),
    (["bogus"], "unknown DTC action 'bogus'"),
    (["--sub=2"], "--sub has been removed; use a named action or positional hex alias"),
    (["snapshot", "--dtc=1234"], "DTC action requires --dtc=<24-bit> and --record=<byte>"),
    (["supported", "--mask=0x08"], "--mask is valid only for DTC active and count"),
    (["clear", "--dtc=12", "--record=1"], "--dtc and --record are valid only for DTC snapshot and extended"),
    (["active", "--group=12"], "--group is valid only for DTC clear"),
    (["active", "--mask=0x100"], "--mask must be a byte"),
    (["snapshot", "--dtc=1000000", "--record=1"], "--dtc must be a 24-bit hexadecimal value"),
    (["snapshot", "--dtc=1", "--record=256"], "--record must be a byte"),
    (["clear", "--group=-1"], "--group must be a 24-bit hexadecimal value"),
    (["active", "--timeout=-5"], "--timeout must be a positive number of milliseconds"),
]


@pytest.mark.parametrize("words,message", DTC_LINE_ERRORS)
def test_dtc_bad_lines_are_refused_before_anything_is_sent(bench, words, message):
    r = bench.run("uds", "dtc", *words, *EP)
    assert r.returncode == 1 and message in r.stderr
    assert bench.node_log() == []


# ---- uds present send ------------------------------------------------------------------------------

def test_present_send_series(bench):
    r, doc = bench.uds("present", "send", "--count=3", "--interval=100", *EP)
    assert r.returncode == 0
    assert doc == {"status": "ok", "state": "completed", "sent": 3, "responses": 3, "requested": 3,
                   "interval_ms": 100, "timeout_ms": 1000, "request": "3E00", "suppress_positive_response": False}
    assert bench.status()["tester_present"] == 3
    r = bench.run("uds", "present", "send", "--count=2", "--interval=50", "suppress-positive-response", *EP)
    assert r.stdout == "TesterPresent: 2/2 sent, 0 response(s) (3E 80, interval=50ms)\n"
    assert bench.node_log()[-2:] == ["3E80", "3E80"]
    assert bench.node_log(direction="tx") == ["7E00"] * 3   # suppressed ones unanswered
    r, doc = bench.uds("present", "send", "--count=4", "--interval=5", "--dry-run", *EP)
    assert doc == {"status": "ok", "dry_run": True, "request": "3E00", "suppress_positive_response": False,
                   "count": 4, "interval_ms": 5, "timeout_ms": 1000}


def test_present_send_stops_at_a_missing_answer(bench):
    bench.ctl("uds", "script", "ecu", "3E00", "silent", "skip=1", "times=1")
    r, doc = bench.uds("present", "send", "--count=4", "--interval=20", "--timeout=300", *EP)
    assert r.returncode == 1
    assert doc["status"] == "error" and doc["state"] == "failed"
    assert (doc["sent"], doc["responses"], doc["transport_status"]) == (2, 1, "Bus timeout")
    assert bench.node_log() == ["3E00", "3E00"]
    r = bench.run("uds", "present", "send", "--count=0", *EP)
    assert r.returncode == 1 and "--count must be 1..100000" in r.stderr


# ---- uds discover --------------------------------------------------------------------------------

def discover(bench, *extra, channel="10357/0", fmt="json"):
    return bench.uds("discover", f"--channel={channel}", "--allow-functional", "--timeout=300", *extra, fmt=fmt)


def test_discover_one_two_three_nodes_and_scapy(bench):
    # bus E (10357/0) starts empty: nodes join one by one.
    bench.ctl("uds", "add", "e1", "E", "0x7E0", "0x7E8")
    r, doc = discover(bench)
    assert doc["status"] == "ok" and doc["count"] == 1 and doc["multiple"] is False
    assert doc["responders"] == [{"response_id": "0x7E8", "inferred_physical_request_id": "0x7E0",
                                  "response_sid": "0x7E", "responses": 3, "correlated": True}]
    # A second node refuses TesterPresent; a third misses the second probe.
    bench.ctl("uds", "add", "e2", "E", "0x7E1", "0x7E9")
    bench.ctl("uds", "script", "e2", "3E", "nrc=22")
    bench.ctl("uds", "add", "e3", "E", "0x7E2", "0x7EA")
    bench.ctl("uds", "script", "e3", "3E00", "silent", "skip=1", "times=1")
    peer = bench.peer("--bus=E", "--tx=0x7EB", "--rx=0x7DF")
    p = bench.popen("uds", "discover", "--channel=10357/0", "--allow-functional", "--timeout=600", "--format=json")
    for _ in range(3):
        assert peer.cmd(op="recv", timeout=10) == {"data": "3e00"}
        peer.cmd(op="send", data="7e00")
        # 29-bit traffic and frames on 0x7DF (our own probe's identifier)
        # that would otherwise read as answers are ignored.
        bench.ctl("inject", "b", "0", "can", "0x18DAF1EC", "027E000000000000", "ext")
        bench.ctl("inject", "b", "0", "can", "0x7DF", "027E000000000000")
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    doc = json.loads(out)
    assert doc["status"] == "needs_selection" and doc["multiple"] is True and doc["selection_required"] is True
    got = {d["response_id"]: d for d in doc["responders"]}
    assert set(got) == {"0x7E8", "0x7E9", "0x7EB"}
    assert got["0x7E9"]["nrc"] == "0x22" and "nrc" not in got["0x7E8"]
    assert doc["partial_responses"] == [{"response_id": "0x7EA", "responses": 2}]
    r, _ = discover(bench, "--probes=2", fmt="text")
    assert "Functional UDS discovery found 3 correlated responder(s) from 2 probes:\n" in r.stdout
    assert "  response=0x7E9, inferred physical request=0x7E1, SID=0x7F (2/2 responses) (negative response)\n" in r.stdout
    assert r.stdout.endswith("Multiple ECUs responded. Ask the user to select a response ID; do not auto-select.\n")


def test_discover_nobody_and_dry_run(bench):
    r, doc = discover(bench, "--probes=2")
    # A lone tester's probe is not acknowledged.
    assert r.returncode == 1 and doc["message"] == "Functional UDS probe 1/2 failed: Bus timeout"
    bench.peer("--bus=E", "--mode=mute")   # acknowledges, never answers
    r, doc = discover(bench, "--probes=2")
    assert r.returncode == 0 and doc["status"] == "not_found" and doc["responders"] == []
    r, doc = discover(bench, "--dry-run", "--data=22 F1 90 11 22 33 44 55 66")
    assert doc == {"status": "ok", "dry_run": True, "channel": "10357/0", "functional_request_id": "0x7DF",
                   "service_id": "0x22", "uds_length": 7, "probes": 3, "timeout_ms_per_probe": 300}
    r = bench.run("uds", "discover", "--channel=10357/0", "--allow-functional", "--dry-run")
    assert r.stdout == "DRY-RUN: channel=10357/0 ID=0x7DF UDS=3E 00 probes=3 timeout=1500ms/probe\n"


DISCOVER_ERRORS = [
    (["--allow-functional"], "--channel is required"),
    (["--channel=10357/0", "--allow-functional", "--tres=120"], "--tres was removed; use --termination"),
    (["--channel=10357/0"], "Functional UDS discovery transmits to 0x7DF; rerun with --allow-functional after user authorization"),
    (["--channel=10357/0", "--allow-functional", "--timeout=99"], "--timeout must be 100-5000 milliseconds"),
    (["--channel=10357/0", "--allow-functional", "--timeout=5001"], "--timeout must be 100-5000 milliseconds"),
    (["--channel=10357/0", "--allow-functional", "--probes=1"], "--probes must be 2-10"),
    (["--channel=10357/0", "--allow-functional", "--probes=11"], "--probes must be 2-10"),
    (["--channel=10357/0", "--allow-functional", "--data=zz"], "--data must contain 1-7 UDS bytes"),
]


@pytest.mark.parametrize("words,message", DISCOVER_ERRORS)
def test_discover_option_errors(bench, words, message):
    r = bench.run("uds", "discover", *words)
    assert r.returncode == 1 and message in r.stderr, r.stderr


# The removed option reaches the command (the registry declares it) and is
# refused first, ahead of every other check, with nothing put on the bus.
TRES_CASES = [
    ["--tres=120"],
    ["--tres=60", "--termination=off"],
    ["--tres=off", "--dry-run"],
    ["--tres", "0"],
    ["--tres=120", "--timeout=99", "--probes=11", "--data=zz"],
]


@pytest.mark.parametrize("words", TRES_CASES)
@pytest.mark.parametrize("authorised", [True, False])
def test_discover_tres_is_refused_before_anything_is_sent(bench, words, authorised):
    bench.ctl("uds", "add", "e1", "E", "0x7E0", "0x7E8")
    auth = ["--allow-functional"] if authorised else []
    r = bench.run("uds", "discover", "--channel=10357/0", *auth, *words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "ERROR: --tres was removed; use --termination\n")
    assert bench.status("e1")["requests"] == 0 and bench.node_log("e1") == []
    # Without it the same probes reach the node.
    r, doc = discover(bench, "--probes=2")
    assert r.returncode == 0 and doc["count"] == 1 and bench.status("e1")["requests"] == 2


def test_discover_help_lists_tres_as_removed(bench):
    doc = json.loads(bench.run("help", "uds", "discover", "--format=json").stdout)
    rows = [o for o in doc["options"] if o["syntax"].startswith("--tres")]
    assert len(rows) == 1 and "--termination" in rows[0]["description"], rows


def test_discover_refused_while_a_daemon_runs(bench):
    assert bench.run("daemon", "start").returncode == 0
    try:
        r = bench.run("uds", "discover", "--channel=10357/0", "--allow-functional")
        assert r.returncode == 1
        assert "uds discover requires exclusive hardware access; stop the daemon first" in r.stderr
    finally:
        bench.run("daemon", "stop")


# ---- scapy as the independent peer ------------------------------------------------------------------

def scapy_ecu(bench):
    return bench.peer("--bus=E", "--tx=0x7E8", "--rx=0x7E0", "--padding")


E_EP = ["--channel=10357/0", "--request-id=0x7E0", "--response-id=0x7E8"]


def test_scapy_ecu_answers_our_request_with_pending(bench):
    peer = scapy_ecu(bench)
    p = bench.popen("uds", "request", "ReadVIN", *E_EP, "--format=json")
    got = peer.cmd(op="recv", timeout=10)["data"]
    assert UDS(bytes.fromhex(got)).service == 0x22 and UDS(bytes.fromhex(got)).identifiers == [0xF190]
    for _ in range(3):
        peer.cmd(op="send", data="7f2278")
    answer = "62f190" + b"SCAPYVIN012345678".hex()
    peer.cmd(op="send", data=answer)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    assert json.loads(out)["response"] == answer.upper()


def dissect_request(bench, peer, words, answer=None, timeout="--timeout=500"):
    p = bench.popen("uds", *words, *E_EP, timeout, "--format=json")
    got = peer.cmd(op="recv", timeout=10)["data"]
    if answer is not None:
        peer.cmd(op="send", data=answer.hex())
    out, err = p.communicate(timeout=30)
    return UDS(bytes.fromhex(got)), out, p.returncode


def test_every_request_we_send_dissects_as_intended(bench):
    peer = scapy_ecu(bench)
    pkt, _, _ = dissect_request(bench, peer, ["dtc"])
    assert (pkt.service, pkt.reportType, pkt.DTCStatusMask) == (0x19, 0x02, 0xFF)
    pkt, _, _ = dissect_request(bench, peer, ["dtc", "count", "--mask=0x08"])
    assert (pkt.reportType, pkt.DTCStatusMask) == (0x01, 0x08)
    for action, sub in (("snapshot", 0x04), ("extended", 0x06)):
        pkt, _, _ = dissect_request(bench, peer, ["dtc", action, "--dtc=12AB34", "--record=2"])
        assert (pkt.reportType, pkt.DTCHighByte, pkt.DTCMiddleByte, pkt.DTCLowByte) == (sub, 0x12, 0xAB, 0x34)
        assert (pkt.DTCSnapshotRecordNumber if sub == 4 else pkt.DTCExtendedDataRecordNumber) == 2
    for action, sub in (("snapshot-id", 0x03), ("supported", 0x0A), ("0x0E", 0x0E)):
        pkt, _, _ = dissect_request(bench, peer, ["dtc", action])
        assert (pkt.service, pkt.reportType) == (0x19, sub)
    pkt, _, _ = dissect_request(bench, peer, ["dtc", "clear", "--group=FFFF33"])
    assert (pkt.service, pkt.groupOfDTCHighByte, pkt.groupOfDTCMiddleByte, pkt.groupOfDTCLowByte) == (0x14, 255, 255, 0x33)
    pkt, out, rc = dissect_request(bench, peer, ["present", "send", "--suppress-positive-response"])
    assert (pkt.service, pkt.subFunction, rc) == (0x3E, 0x80, 0)
    long = bytes([0x2E, 0xF1, 0x90]) + bytes(range(256)) * 3
    pkt, out, rc = dissect_request(bench, peer, ["request", *[f"{b:02X}" for b in long]])
    assert pkt.service == 0x2E and pkt.dataIdentifier == 0xF190 and bytes(pkt.payload.payload) == long[3:]


def test_our_dtc_json_agrees_with_scapy(bench):
    peer = scapy_ecu(bench)
    answer = bytes.fromhex("5902FB" "123456" "2F" "ABCDEF" "08" "000001" "00")
    _, out, rc = dissect_request(bench, peer, ["dtc", "active"], answer)
    assert rc == 0
    ours = json.loads(out)
    theirs = UDS(answer)
    assert theirs.service == 0x59 and theirs.reportType == 0x02
    assert ours["avail_mask"] == f"0x{theirs.DTCStatusAvailabilityMask:02X}"
    records = bytes(theirs.DTCAndStatusRecord)
    expect = [{"code": f"0x{int.from_bytes(records[i:i + 3], 'big'):06X}", "status": f"0x{records[i + 3]:02X}"}
              for i in range(0, len(records), 4)]
    assert [{"code": d["code"], "status": d["status"]} for d in ours["dtcs"]] == expect
    answer = bytes.fromhex("5901FF01002A")
    _, out, rc = dissect_request(bench, peer, ["dtc", "count"], answer)
    theirs = UDS(answer)
    ours = json.loads(out)
    assert (ours["dtc_count"], ours["dtc_format"], ours["avail_mask"]) == (
        theirs.DTCCount, f"0x{theirs.DTCFormatIdentifier:02X}", f"0x{theirs.DTCStatusAvailabilityMask:02X}")


# ---- the node itself --------------------------------------------------------------------------------

def reference():
    spec = importlib.util.spec_from_file_location("isotp_ref", SOURCE_DIR / "tests" / "diag" / "test_isotp_scapy.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_node_segmentation_matches_scapy(bench):
    ref = reference()
    lengths = [1, 6, 7, 8, 13, 62, 63, 64, 100, 255, 256, 1000, 4095]
    for n in lengths:
        data = ref.payload(n)
        frames = [bytes.fromhex(f) for f in bench.ctl("uds", "segment", "8", "classic", "nopad", data.hex()).split()]
        assert frames == [bytes(f.data) for f in ISOTP(data, rx_id=0x7E0).fragment()], n
        padded = [bytes.fromhex(f) for f in bench.ctl("uds", "segment", "8", "classic", "pad", data.hex()).split()]
        assert padded == [ref.scapy_padded(bytes(f.data)) for f in ISOTP(data, rx_id=0x7E0).fragment()], n
        for dl in ref.FD_SIZES:
            for pad in (False, True):
                got = [bytes.fromhex(f) for f in bench.ctl("uds", "segment", str(dl), "fd", "pad" if pad else "nopad",
                                                           data.hex()).split()]
                assert got == ref.reference_fragments(data, dl, True, pad), (n, dl, pad)


def test_node_flow_control_and_padding_toward_scapy(bench):
    # scapy sends a long request; the node asks for blocks of 4 after two WAITs.
    bench.ctl("uds", "add", "e1", "E", "0x7E0", "0x7E8", "bs=4", "wait=2", "pad=0x55")
    bench.ctl("uds", "script", "e1", "2E", "answer=6EF190")
    # A receiver on the bus keeps the device's view of every frame in its log.
    listener = bench.recv("--channel=10357/0", "--duration=60")
    bench.ctl("log-clear", "b")
    tester = bench.peer("--bus=E", "--tx=0x7E0", "--rx=0x7E8")
    long = "2ef190" + "11" * 100
    assert tester.cmd(op="request", data=long, timeout=10) == {"data": "6ef190"}
    assert bench.node_log("e1") == [long.upper()]
    # And its answers respect the tester's block size and STmin.
    bench.ctl("uds", "script", "e1", "22", "size=300")
    tester2 = bench.peer("--bus=E", "--tx=0x7E0", "--rx=0x7E8", "--bs=3", "--stmin=5")
    got = tester2.cmd(op="request", data="22f1a2", timeout=10)["data"]
    assert len(bytes.fromhex(got)) == 300
    fc = [bytes.fromhex(json.loads(line)["data"]["record"]) for line in bench.ctl("log", "b").splitlines()
          if json.loads(line)["kind"] == "in"]
    frames = [Frame(0, "in", r) for r in fc]
    node = [f for f in frames if f.id == 0x7E8]
    # Every node frame padded with its byte; flow controls WAIT, WAIT, CTS(BS 4) before the first block.
    assert all(len(f.data) == 8 for f in node)
    assert [f.data[:3].hex() for f in node if f.pci == 3][:3] == ["310400", "310400", "300400"]
    assert node[0].data[3:] == b"\x55" * 5
    listener.kill()


def test_node_frames_take_bus_time(bench):
    bench.ctl("timing", "on")
    bench.ctl("uds", "script", "ecu", "22F1", "size=400")
    bench.ctl("log-clear", "a")
    r, doc = bench.uds("request", "22", "F1", "A3", *EP)
    assert doc["resp_bytes"] == 400
    ins = [(e["t"], Frame(e["t"], "in", bytes.fromhex(e["data"]["record"]))) for e in bench.log("a")
           if e["kind"] == "in" and "record" in e["data"]]
    cfs = [t for t, f in ins if f.id == 0x7E8 and f.pci == 2]
    # 8-byte classic frames at 500 kbit/s: at least ~220 us of bus each,
    # in the simulator's own clock (not wall time).
    gaps = [b - a for a, b in zip(cfs, cfs[1:])]
    assert len(cfs) > 50 and min(gaps) >= 200, gaps[:10]


def test_a_fifo_as_the_database_file_is_refused_at_once(bench):
    # Opening a FIFO for reading would wait for a writer that never comes.
    fifo = bench.sandbox.root / "uds.xml"
    os.mkfifo(fifo)
    r = bench.sandbox.run([bench.zmcli, "uds", "load", f"--file={fifo}"], env=bench.env, timeout=20)
    assert (r.returncode, r.stderr) == (
        1, f"ERROR: Failed to load UDS database from {fifo}: Not a regular file: {fifo} (a FIFO)\n")
