"""Help is the command contract scripts and agents read: exact texts and JSON."""
import json

import pytest

CATEGORIES = [
    ("help", "Discover ZMCLI commands and their current parameter contract."),
    ("version", "Print ZMCLI and compile-time ZMAPI versions."),
    ("doctor", "Check runtime, ZMAPI, USB permissions, and optional channel state."),
    ("ai", "Install or inspect the portable ZMCLI AI skill."),
    ("bench", "Create, inspect, and validate shared project bench configuration."),
    ("update", "Update through the verified bundled installer."),
    ("device", "Maintain physical ZEMTRAX hardware."),
    ("channel", "Enumerate, inspect, and control protocol-independent analyzer channel resources."),
    ("can", "Configure CAN and CAN FD protocol-specific behavior."),
    ("lin", "Configure LIN roles, slave responses, and master schedules."),
    ("message", "Send and receive capability-selected CAN, CAN FD, or LIN frames."),
    ("txtask", "Manage CAN periodic tasks and LIN slave response tables."),
    ("route", "Manage same-device hardware message routes."),
    ("isotp", "Send, receive, or simulate ISO 15765-2 traffic."),
    ("uds", "Run ISO 14229 diagnostics over ISOTP."),
    ("xcp", "Observe and calibrate ECU memory through XCP on CAN/CAN FD."),
    ("modbus", "Read, write, and monitor industrial devices over Modbus RTU, ASCII, or TCP."),
    ("database", "Register and inspect typed automotive database resources."),
    ("dbc", "Decode, encode, and inspect CAN messages and signals from a DBC."),
    ("ldf", "Inspect LIN database objects and materialize named LDF schedules."),
    ("a2l", "Inspect the bounded ASAM MCD-2 MC model used by XCP."),
    ("logging", "Record host-side or on-device CAN traffic."),
    ("replay", "Replay ASC/BLF traffic and inspect replay state."),
    ("offline", "Use device storage for logging, replay, and configuration."),
    ("checksum", "Calculate built-in or external file checksums."),
    ("convert", "Convert supported automotive log formats."),
    ("daemon", "Keep channels and protocol state open for low-latency workflows."),
    ("gateway", "Expose local CAN FD and LIN channels through the VTN-compatible remote ZMAPI protocol."),
    ("socketcand", "Export daemon channels over the socketcand protocol to python-can, scapy and trace tools."),
    ("web", "Host static dashboards and the versioned ZMCLI automation API."),
]

ROOT_TEXT = (
    "ZMCLI v1.2.1 - ZEMTRAX Command Line Interface\n"
    "Usage: zmcli <category> <action> [options]\n"
    "       zmcli help [category [action [subaction]]]\n\n"
    "Categories:\n"
    + "".join(f"  {name:<10} {summary}\n" for name, summary in CATEGORIES)
    + "\nTime units: timeout/cycle/interval/delay are milliseconds; duration is seconds.\n"
    "Channel selection: SN/port is recommended; UID/port and legacy index are supported.\n"
    "Use 'zmcli help <category>' or 'zmcli <category> <action> --help'.\n"
    "Use '--format=json' for the machine-readable command contract.\n"
    "Bounded JSON is one status=ok|error document; public exit codes are 0 and 1.\n"
)

GLOBAL_LINE = "\nGlobal options: --format=<text|json|jsonl|csv>, --to=<URL>, --project=<directory>, --verbose, --help\n"

ROUTE_CATEGORY_TEXT = (
    "zmcli route - Manage same-device hardware message routes.\n\n"
    "Commands:\n"
    "  zmcli route add --src=<spec> --dst=<spec|mask> [options] Add a same-device hardware route.\n"
    "  zmcli route remove --src=<spec> [filters] Remove matching hardware routes.\n"
    "  zmcli route list --channel=<spec> List hardware routes on a device.\n"
    "\nUse 'zmcli route <action> [subaction] --help' for command options.\n"
)

CHANNEL_POWER_TEXT = (
    "Usage: zmcli channel power <status|on|off|cycle> --channel=<spec> [options]\n\n"
    "Read or control channel power output.\n"
    "\nArguments:\n  status, on, off, or cycle\n"
    "\nOptions:\n"
    "  --channel=<spec>                           LIN channel open in the daemon. [required: yes]\n"
    "  --off-duration=<milliseconds>              How long the output stays off during a power cycle."
    " [required: cycle only] [default: 1000] [unit: ms]\n"
    "\nExample:\n  zmcli channel power cycle --channel=10357/3 --off-duration=500\n"
    "\nNotes:\n  Current hardware support is the LIN 12 V output. Off disables this device's output but does"
    " not prove the bus is unpowered externally.\n"
    + GLOBAL_LINE
)

TXTASK_REMOVE_TEXT = (
    "Usage: zmcli txtask remove --channel=<spec> --taskid=<index>\n\n"
    "Remove a transmit task slot.\n"
    "\nOptions:\n"
    "  --channel=<spec>                           Task channel. [required: yes]\n"
    "  --taskid=<index>                           Task slot to remove. [required: yes]\n"
    "\nExample:\n  zmcli txtask remove --channel=10356/0 --taskid=0\n"
    + GLOBAL_LINE
)

VERSION_TEXT = (
    "Usage: zmcli version\n\n"
    "Print ZMCLI and ZMAPI header versions.\n"
    "\nExample:\n  zmcli --version\n"
    + GLOBAL_LINE
)


def run(sandbox, zmcli, *args):
    return sandbox.run([zmcli, *args])


@pytest.mark.parametrize("args,expected", [
    ((), ROOT_TEXT),
    (("help",), ROOT_TEXT),
    (("--help", "channel"), ROOT_TEXT),          # words after --help are ignored
    (("help", "route"), ROUTE_CATEGORY_TEXT),
    (("route", "--help"), ROUTE_CATEGORY_TEXT),
    (("help", "channel", "power"), CHANNEL_POWER_TEXT),
    (("channel", "power", "-h", "--channel=1"), CHANNEL_POWER_TEXT),
    (("help", "txtask", "remove"), TXTASK_REMOVE_TEXT),
    (("txtask", "remove", "--taskid=3", "--help"), TXTASK_REMOVE_TEXT),
    (("help", "version"), VERSION_TEXT),           # one-word commands resolve before categories
    (("--format=csv", "help", "version"), VERSION_TEXT),
])
def test_text_help_is_exact(sandbox, zmcli, args, expected):
    r = run(sandbox, zmcli, *args)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == expected


def test_root_json_is_the_contract(sandbox, zmcli):
    r = run(sandbox, zmcli, "help", "--format=json")
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout.endswith("}\n") and r.stdout.count("\n") == 1
    doc = json.loads(r.stdout)
    assert doc["status"] == "ok" and doc["level"] == "root" and doc["program"] == "zmcli"
    assert doc["version"] == "1.2.1"
    assert doc["time_units"] == {"timeout": "ms", "cycle": "ms", "interval": "ms", "delay": "ms", "duration": "s"}
    assert doc["output_contract"]["exit_codes"] == [0, 1]
    assert [(c["name"], c["summary"]) for c in doc["categories"]] == CATEGORIES
    assert all(c["aliases"] is None for c in doc["categories"])

    commands = doc["commands"]
    groups = [c for c in commands if c["kind"] == "group"]
    ops = [c for c in commands if c["kind"] == "operation"]
    assert (len(commands), len(groups), len(ops)) == (205, 31, 174)
    assert all(not g["callable"] and g["metadata"] is None for g in groups)
    assert all(o["callable"] and o["metadata"]["operation_id"] == o["path"].replace(" ", ".") for o in ops)
    assert [c["path"] for c in commands[:12]] == [
        "help", "version", "doctor", "ai setup", "ai status", "bench init", "bench show", "bench validate",
        "bench import", "update", "channel enumerate", "device reset"]
    assert [c["path"] for c in commands[-9:]] == [
        "gateway start", "gateway stop", "gateway status", "socketcand start", "socketcand stop", "socketcand status",
        "web start", "web stop", "web status"]

    def count(field):
        out = {}
        for o in ops:
            out[o["metadata"][field]] = out.get(o["metadata"][field], 0) + 1
        return out

    assert count("permission") == {"read": 81, "bus-write": 66, "host-file-write": 11, "service-admin": 14,
                                   "device-disruptive": 2}
    assert count("execution") == {"local": 54, "daemon": 118, "job": 2}
    assert count("http_policy") == {"disabled": 111, "read": 32, "mutate": 31}
    assert sum(o["metadata"]["migrated"] for o in ops) == 63
    assert [g["syntax"] for g in doc["global_options"]] == [
        "--version, -v", "--format=<text|json|jsonl|csv>", "--to=<URL>", "--project=<directory>", "--verbose",
        "--help, -h"]


def test_group_command_json(sandbox, zmcli):
    r = run(sandbox, zmcli, "help", "channel", "power", "--format=json")
    assert r.returncode == 0
    assert '"path":"channel power","kind":"group","callable":false,"metadata":null,"implemented":false' in r.stdout
    doc = json.loads(r.stdout)
    assert doc["level"] == "command" and doc["arguments"] == "status, on, off, or cycle"
    assert [o["name"] for o in doc["options"]] == ["channel", "off-duration"]
    off = doc["options"][1]
    assert off == {"syntax": "--off-duration=<milliseconds>", "name": "off-duration", "value_type": "integer",
                   "required": "cycle only", "default": "1000", "unit": "ms", "constraints": "1..60000",
                   "mutually_exclusive_with": [], "description": "How long the output stays off during a power cycle."}


def test_operation_json_metadata_and_options(sandbox, zmcli):
    doc = json.loads(run(sandbox, zmcli, "--format=jsonl", "help", "message", "send").stdout)
    assert doc["metadata"] == {"operation_id": "message.send", "permission": "bus-write", "execution": "daemon",
                               "http_policy": "mutate", "migrated": True, "retryable": False,
                               "exposure_reason": "typed REST resource"}
    names = [o["name"] for o in doc["options"]]
    assert names[:2] == ["channel", "message"] and "timeout" in names
    types = {o["name"]: o["value_type"] for o in doc["options"]}
    assert types["channel"] == "string" and types["cycle"] == "integer" and types["checksum"] == "enum"
    cat = json.loads(run(sandbox, zmcli, "help", "route", "--format=json").stdout)
    assert cat["level"] == "category" and [c["path"] for c in cat["commands"]] == ["route add", "route remove",
                                                                                    "route list"]


@pytest.mark.parametrize("args,rc,err,out_start", [
    (("help", "nosuch"), 1, "ERROR: unknown help category 'nosuch'\n", ROOT_TEXT),
    (("help", "route", "nosuch"), 1, "ERROR: unknown route action 'nosuch'\n", ROUTE_CATEGORY_TEXT),
    (("--format=csv", "help", "nosuch"), 1, "ERROR: unknown help category 'nosuch'\n", ROOT_TEXT),
])
def test_unknown_help_target_text(sandbox, zmcli, args, rc, err, out_start):
    r = run(sandbox, zmcli, *args)
    assert (r.returncode, r.stderr, r.stdout) == (rc, err, out_start)


@pytest.mark.parametrize("args,line", [
    (("help", "nosuch"),
     '{"status":"error","message":"unknown help target","category":"nosuch","action":null,"subaction":null}\n'),
    (("help", "route", "nosuch", "deeper"),
     '{"status":"error","message":"unknown help target","category":"route","action":"nosuch","subaction":"deeper"}\n'),
])
def test_unknown_help_target_json(sandbox, zmcli, args, line):
    r = run(sandbox, zmcli, *args, "--format=json")
    assert (r.returncode, r.stderr, r.stdout) == (1, "", line)


def test_every_row_has_parseable_command_help(sandbox, zmcli):
    root = json.loads(run(sandbox, zmcli, "help", "--format=json").stdout)
    for row in root["commands"]:
        words = row["path"].split()
        r = run(sandbox, zmcli, "help", *words, "--format=json")
        assert r.returncode == 0, row["path"]
        doc = json.loads(r.stdout)
        assert doc["path"] == row["path"] and doc["metadata"] == row["metadata"]
        assert all(o["name"] and o["value_type"] in ("string", "integer", "boolean", "enum") for o in doc["options"])
        text = run(sandbox, zmcli, "help", *words)
        assert text.returncode == 0 and text.stdout.startswith(f"Usage: {doc['usage']}\n\n{doc['summary']}\n")
