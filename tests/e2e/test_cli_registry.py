"""Cross-checks between the command registry and the handlers of this build.

Every `--name` a handler reads with zmcli_get_option / zmcli_has_flag must be
declared in the registry for an operation that handler serves, or option
validation would reject the option before the handler ever saw it. The check
reads the handler table (cli/zmcli_handlers.cpp), finds each handler's source
file and collects the names it reads there; it extends itself as handlers
join the table.
"""
import json
import re
from pathlib import Path

from conftest import SOURCE_DIR

# The floors that hold command handlers (searched below their folders).
MODULE_DIRS = ["commands", "daemon"]
HANDLER_LINE = re.compile(r'\{\s*"([a-z0-9.-]+)"\s*,\s*([A-Za-z_]\w*)\s*\}')
READ_CALL = re.compile(r'zmcli_(?:get_option|has_flag)\s*\([^;()]*?"([^"]+)"\s*\)', re.S)
# Names the front end removes before any handler runs.
GLOBAL = {"verbose", "project", "to"}
# Options a handler looks for only to refuse them with a pointed message.
REFUSED = {
    "message.send": {"request", "sync-break", "master-read", "bus", "tres", "voltage"},
    "message.recv": {"bus", "tres", "voltage"},
    "channel.open": {"bus", "tres", "voltage"},
    "daemon.start": {"bus", "tres", "voltage"},
    "daemon.restart": {"bus", "tres", "voltage"},
    "channel.release": {"timeout"},
    "uds.discover": {"tres"},
    "uds.dtc": {"sub"},
    "update": {"dry-run"},
}


def declared_names(syntax):
    """Option names in a syntax text, by the registry's own rule."""
    names = set()
    for m in re.finditer(r"--([^)\],|= ][^)\],|= ]*)", syntax):
        names.add(m.group(1))
    return names


def handler_table(root):
    text = (root / "cli" / "zmcli_handlers.cpp").read_text()
    return [(op, sym) for op, sym in HANDLER_LINE.findall(text)]


def find_definition(root, symbol):
    # Parameter names are optional: a handler that ignores its words may leave them unnamed.
    pattern = re.compile(r"\b%s\s*\(\s*int(\s+\w+)?\s*,\s*char\s*\*\s*\*\s*(\w+)?\s*\)\s*\{" % re.escape(symbol))
    for d in MODULE_DIRS:
        for f in sorted((root / d).rglob("*.cpp")) if (root / d).is_dir() else []:
            if pattern.search(f.read_text(errors="replace")):
                return f
    return None


def options_of(sandbox, zmcli, op_id, cache):
    """Declared names of op_id, or of every operation under a group id."""
    if op_id not in cache:
        root = json.loads(sandbox.run([zmcli, "help", "--format=json"]).stdout)
        ops = [c["path"] for c in root["commands"]
               if c["kind"] == "operation" and (c["path"].replace(" ", ".") == op_id
                                                or c["path"].replace(" ", ".").startswith(op_id + "."))]
        assert ops, f"handler table names {op_id}, which is not in the registry"
        names = set()
        for path in ops:
            doc = json.loads(sandbox.run([zmcli, "help", *path.split(), "--format=json"]).stdout)
            for o in doc["options"]:
                names |= declared_names(o["syntax"])
        cache[op_id] = names
    return cache[op_id]


def undeclared_reads(sandbox, zmcli, root):
    problems = []
    by_file = {}
    for op, sym in handler_table(root):
        f = find_definition(root, sym)
        assert f is not None, f"handler {sym} of {op} is not defined under {MODULE_DIRS}"
        by_file.setdefault(f, []).append(op)
    cache = {}
    for f, ops in by_file.items():
        allowed = set(GLOBAL)
        for op in ops:
            allowed |= options_of(sandbox, zmcli, op, cache) | REFUSED.get(op, set())
        for name in READ_CALL.findall(f.read_text(errors="replace")):
            name = name[2:] if name.startswith("--") else name
            if name not in allowed:
                problems.append((f.name, ",".join(ops), name))
    return problems


def test_handlers_read_only_declared_options(sandbox, zmcli):
    assert undeclared_reads(sandbox, zmcli, SOURCE_DIR) == []


def test_cross_check_catches_an_undeclared_read(sandbox, zmcli, tmp_path):
    (tmp_path / "cli").mkdir()
    (tmp_path / "commands" / "bus").mkdir(parents=True)
    (tmp_path / "cli" / "zmcli_handlers.cpp").write_text('{"route.add", fake_route_add},\n')
    (tmp_path / "commands" / "bus" / "fake.cpp").write_text(
        'int fake_route_add(int argc, char** argv) {\n'
        '    const char* s = zmcli_get_option(argc, argv, "src");\n'
        '    if (zmcli_has_flag(argc, argv,\n "bogus")) return 1;\n'
        '    return zmcli_get_option(argc, argv, "verbose") != nullptr;\n}\n')
    assert undeclared_reads(sandbox, zmcli, tmp_path) == [("fake.cpp", "route.add", "bogus")]


# The Modbus commands reach their module through a hook, not the handler
# table; that module reads its options through its own lookup, so every
# "--name" literal in the hook's source counts as a read.
MODBUS_HOOK = re.compile(r"(\w+),\s*// modbus_command\b")
OPTION_LITERAL = re.compile(r'"--([a-z0-9][a-z0-9-]*)')


def modbus_undeclared_reads(sandbox, zmcli, root):
    m = MODBUS_HOOK.search((root / "cli" / "zmcli_handlers.cpp").read_text())
    assert m is not None, "no modbus_command line in the program's hook table"
    sym = m.group(1)
    pattern = re.compile(r"\b%s\s*\(\s*const\s+char\s*\*\s*\w*\s*,\s*const\s+char\s*\*\s*\w*\s*,"
                         r"\s*int\s*\w*\s*,\s*char\s*\*\s*\*\s*\w*\s*\)\s*\{" % re.escape(sym))
    source = None
    for d in MODULE_DIRS:
        for f in sorted((root / d).rglob("*.cpp")) if (root / d).is_dir() else []:
            if pattern.search(f.read_text(errors="replace")):
                source = f
    assert source is not None, f"Modbus hook {sym} is not defined under {MODULE_DIRS}"
    root_doc = json.loads(sandbox.run([zmcli, "help", "--format=json"]).stdout)
    served = {c["path"].replace(" ", ".") for c in root_doc["commands"] if c["kind"] == "operation"
              and c["path"].startswith("modbus ") and not c["path"].startswith(("modbus poll", "modbus value"))}
    assert served, "the registry has no Modbus operations"
    allowed = set(GLOBAL)
    cache = {}
    for op in served:
        allowed |= options_of(sandbox, zmcli, op, cache)
    text = source.read_text(errors="replace")
    names = set(OPTION_LITERAL.findall(text)) | {n[2:] if n.startswith("--") else n for n in READ_CALL.findall(text)}
    return sorted((source.name, n) for n in names if n not in allowed)


def test_modbus_hook_reads_only_declared_options(sandbox, zmcli):
    assert modbus_undeclared_reads(sandbox, zmcli, SOURCE_DIR) == []


def test_modbus_cross_check_catches_an_undeclared_read(sandbox, zmcli, tmp_path):
    (tmp_path / "cli").mkdir()
    (tmp_path / "commands" / "modbus").mkdir(parents=True)
    (tmp_path / "cli" / "zmcli_handlers.cpp").write_text("    fake_modbus,                 // modbus_command\n")
    (tmp_path / "commands" / "modbus" / "fake.cpp").write_text(
        "int fake_modbus(const char* action, const char* sub, int argc, char** argv) {\n"
        '    return get("--table") != nullptr && get("--speed") != nullptr;\n}\n')
    assert modbus_undeclared_reads(sandbox, zmcli, tmp_path) == [("fake.cpp", "speed")]


def test_declared_name_rule():
    assert declared_names("--message=<id|DBC-name>, --id=<id>") == {"message", "id"}
    assert declared_names("[--check|--force]") == {"check", "force"}
    assert declared_names("<device>, --device=<SN|UID>") == {"device"}
