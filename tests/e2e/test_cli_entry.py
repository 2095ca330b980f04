"""Start-up order, global options, validation and the error contract of zmcli."""
import json
import re

import pytest

VERSION_TEXT = re.compile(r"^ZMCLI v1\.2\.1 \(build 24, commit [0-9a-f]{12}, ZMAPI 0x010E002A\)\n$")


def run(sandbox, zmcli, *args):
    return sandbox.run([zmcli, *args])


def error_doc(message, code="command_failed"):
    body = json.dumps(message)
    return ('{"status":"error","message":%s,"error":{"code":"%s","message":%s,"details":{},"retryable":false}}\n'
            % (body, code, body))


def test_version_forms(sandbox, zmcli):
    r = run(sandbox, zmcli, "--version", "--format=json")  # globals not read yet: always text
    assert r.returncode == 0 and VERSION_TEXT.match(r.stdout)
    assert VERSION_TEXT.match(run(sandbox, zmcli, "-v").stdout)
    r = run(sandbox, zmcli, "--format=json", "version")
    doc = json.loads(r.stdout)
    assert r.stdout.count("\n") == 1 and list(doc) == ["status", "version", "build_number", "git_commit",
                                                        "zmapi_header_version"]
    assert doc["zmapi_header_version"] == "0x010E002A" and doc["build_number"] == "24"
    assert VERSION_TEXT.match(run(sandbox, zmcli, "version", "--to=anything:1").stdout)
    # Only the first position is a version request.
    r = run(sandbox, zmcli, "channel", "--version")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "ERROR: unknown channel action '--version'\n")


def test_no_words_prints_root_help(sandbox, zmcli):
    r = run(sandbox, zmcli)
    assert r.returncode == 0 and r.stdout.startswith("ZMCLI v1.2.1 - ZEMTRAX Command Line Interface\n")
    only_globals = run(sandbox, zmcli, "--verbose")
    assert only_globals.returncode == 1 and only_globals.stdout == r.stdout


@pytest.mark.parametrize("args", [("version", "--project"), ("--project=", "version"), ("--project", "", "version")])
def test_project_requires_a_directory(sandbox, zmcli, args):
    r = run(sandbox, zmcli, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "ERROR: --project requires a directory\n")


def test_project_error_uses_the_format_read_so_far(sandbox, zmcli):
    r = run(sandbox, zmcli, "--format=json", "--project")
    assert (r.returncode, r.stderr, r.stdout) == (1, "", error_doc("--project requires a directory"))


@pytest.mark.parametrize("args,message", [
    (("message", "send", "--channel=10356/0", "--id=0x10", "--foo"), "unknown option '--foo' for message.send"),
    (("message", "send", "--channel=10356/0", "--id=0x10", "--request"),
     "--request was removed; use --type=<operation>"),
    (("message", "send", "--sync-break"), "--sync-break was removed; use --type=<operation>"),
    (("update", "--dry-run"), "--dry-run was removed; use update --check"),
    (("message", "send", "--data", "--x"), "--data requires a value"),
    (("message", "send", "--channel=10356/0", "--id=0x1", "--count"), "--count requires a value"),
    (("message", "send", "--channel", "--id=0x1"), "--channel requires a value"),
    (("message", "recv", "--channel=10356/0", "--duration"), "--duration requires a value"),
    (("message", "send", "--channel=1", "--format=xml"), "invalid --format value 'xml' (text, json, jsonl, csv)"),
    (("--format=xml", "message", "send"), "invalid --format value 'xml' (text, json, jsonl, csv)"),
    (("channel", "enumerate", "--format", "xml"), "invalid --format value 'xml' (text, json, jsonl, csv)"),
    (("--format", "xml", "channel", "enumerate"), "invalid --format value 'xml' (text, json, jsonl, csv)"),
    (("channel", "enumerate", "--format="), "invalid --format value '' (text, json, jsonl, csv)"),
    (("--format=xml",), "invalid --format value 'xml' (text, json, jsonl, csv)"),
    (("--format=xml", "nosuch"), "invalid --format value 'xml' (text, json, jsonl, csv)"),
    (("help", "--format=yaml"), "invalid --format value 'yaml' (text, json, jsonl, csv)"),
    (("channel", "enumerate", "--format"), "--format requires a value"),
    (("xcp", "daq", "receive", "--format=csv"), "xcp daq receive supports text or bounded JSON; use --format=json, not csv"),
    (("xcp", "daq", "receive", "--format=jsonl"),
     "xcp daq receive supports text or bounded JSON; use --format=json, not jsonl"),
    # Modbus commands answer in JSON only.
    (("modbus", "read", "--transport=tcp", "--host=127.0.0.1", "--unit-id=1"),
     "Modbus commands return structured JSON; use --format=json, not text"),
    (("modbus", "status", "--format=csv"), "Modbus commands return structured JSON; use --format=json, not csv"),
])
def test_validation_messages(sandbox, zmcli, args, message):
    r = run(sandbox, zmcli, *args)
    if "--format=jsonl" in args:
        code = "not_implemented" if message.endswith("is not implemented in this build") else "command_failed"
        assert (r.returncode, r.stderr, r.stdout) == (1, "", error_doc(message, code))
    else:
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"ERROR: {message}\n")


@pytest.mark.parametrize("fmt", ["json", "jsonl"])
def test_error_document_is_one_line_on_stdout(sandbox, zmcli, fmt):
    # --format placed after the command's options still selects the format.
    r = run(sandbox, zmcli, "message", "send", "--channel=10356/0", "--bogus=\"q\"", f"--format={fmt}")
    assert r.returncode == 1 and r.stderr == ""
    assert r.stdout == error_doc("unknown option '--bogus' for message.send")
    doc = json.loads(r.stdout)
    assert list(doc) == ["status", "message", "error"]
    assert list(doc["error"]) == ["code", "message", "details", "retryable"]


def test_format_given_as_a_separate_word(sandbox, zmcli):
    r = run(sandbox, zmcli, "--format", "json", "version")
    assert r.returncode == 0 and json.loads(r.stdout)["status"] == "ok"
    # A --format of the command's own (an image format) is the command's.
    r = run(sandbox, zmcli, "checksum", "--file=nonexistent.bin", "--format=bin")
    assert "invalid --format value" not in r.stdout + r.stderr


def test_format_passes_for_modbus_json(sandbox, zmcli):
    # Validation lets a json-format Modbus read through; what follows is the
    # Modbus command's business, but it is never the format error.
    r = run(sandbox, zmcli, "modbus", "read", "--format=jsonl")
    assert "use --format=json" not in r.stdout + r.stderr


def test_unknown_category(sandbox, zmcli):
    r = run(sandbox, zmcli, "nosuch")
    assert r.returncode == 1 and r.stderr == "ERROR: unknown category 'nosuch'\n"
    assert r.stdout.startswith("ZMCLI v1.2.1 - ZEMTRAX Command Line Interface\n")
    r = run(sandbox, zmcli, "nosuch", "--format=csv")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "ERROR: unknown category 'nosuch'\n")
    r = run(sandbox, zmcli, "nosuch", "--format=json")
    assert (r.returncode, r.stderr, r.stdout) == (1, "", error_doc("unknown category 'nosuch'"))


@pytest.mark.parametrize("args,message", [
    (("channel", "open", "--channel=10356/0"), "channel open requires daemon mode; start daemon first"),
    # Commands only a daemon carries out, with none running.
    (("xcp", "connect"), "xcp connect requires daemon mode; start daemon and configure an open channel first"),
    (("web", "restart"), "web requires start, stop, or status"),
    (("xcp", "disconnect"), "xcp disconnect requires daemon mode; start daemon and configure an open channel first"),
    (("replay", "stop"), "replay stop requires daemon mode; standalone replay is stopped with Ctrl+C"),
    (("xcp",), "xcp operation requires daemon mode; start daemon and configure an open channel first"),
    (("ai",), "ai requires an action"),
    (("bench", "wipe"), "unknown bench action 'wipe'"),
])
def test_fixed_routing_messages(sandbox, zmcli, args, message):
    r = run(sandbox, zmcli, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"ERROR: {message}\n")
