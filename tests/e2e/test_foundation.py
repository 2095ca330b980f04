"""The ground under every other suite: isolation, the binary, the library's exports."""
import os
import re
import subprocess
import sys
import time

from conftest import SOURCE_DIR, build_path
from sandbox import Sandbox

LISTENER = r"""
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 4502))
s.listen()
print("bound", flush=True)
sys.stdin.readline()
"""


def test_two_sandboxes_bind_the_same_fixed_port_at_once(tmp_path):
    a = Sandbox(tmp_path / "a")
    b = Sandbox(tmp_path / "b")
    try:
        pa = a.popen([sys.executable, "-c", LISTENER], stdin=subprocess.PIPE)
        pb = b.popen([sys.executable, "-c", LISTENER], stdin=subprocess.PIPE)
        assert pa.stdout.readline().strip() == "bound"
        assert pb.stdout.readline().strip() == "bound"
        # Inside one sandbox the port really is taken ...
        again = a.run([sys.executable, "-c", "import socket; socket.socket().bind(('127.0.0.1', 4502))"])
        assert again.returncode != 0 and "Address already in use" in again.stderr
        # ... and a sandbox cannot see the other's listener.
        probe = "import socket; s=socket.socket(); s.settimeout(2); s.connect(('127.0.0.1', 4502)); print('ok')"
        assert a.run([sys.executable, "-c", probe]).stdout.strip() == "ok"
        c = Sandbox(tmp_path / "c")
        try:
            assert c.run([sys.executable, "-c", probe]).returncode != 0
        finally:
            c.close()
    finally:
        a.close()
        b.close()


def test_sandbox_gets_private_directories(sandbox):
    out = sandbox.run(["sh", "-c", 'echo "$TMPDIR|$HOME|$ZMCLI_STATE_DIR|$ZMCLI_CONFIG_HOME"']).stdout.strip()
    parts = out.split("|")
    assert all(p.startswith(str(sandbox.root)) for p in parts), out
    assert len(set(parts)) == 4


def test_shell_helper_isolates_a_command(tmp_path):
    script = SOURCE_DIR / "tests" / "e2e" / "sandbox.sh"
    r = subprocess.run([str(script), "--dir", str(tmp_path), "--", "sh", "-c", "ip -o link | wc -l; echo $TMPDIR"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split()
    assert lines[0] == "1"  # only loopback
    assert lines[1] == str(tmp_path / "tmp")


def test_version_line(sandbox, zmcli):
    r = sandbox.run([zmcli, "--version"])
    assert r.returncode == 0
    assert re.fullmatch(r"ZMCLI v1\.2\.1 \(build 24, commit [0-9a-f]{12}, ZMAPI 0x010E002A\)\n", r.stdout), r.stdout
    assert r.stderr == ""


def test_library_exports_only_zm_functions():
    lib = build_path("zmapi", "libzmapi.so")
    out = subprocess.run(["nm", "-D", "--defined-only", str(lib)], capture_output=True, text=True, check=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert "ZM_GetErrorText" in names and "ZM_GetDataText" in names
    assert [n for n in names if not n.startswith("ZM_")] == []


def test_closing_a_sandbox_ends_what_detached_inside_it(tmp_path):
    # A daemon a failing test never stopped detaches (new session, parent
    # gone) and would outlive the test, still spinning, without this.
    sb = Sandbox(tmp_path / "sb")
    r = sb.run(["sh", "-c", "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"])
    inner = int(r.stdout.strip())
    ns = f"/proc/{sb.pid}/ns/net"
    leaked = [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) != sb.pid
              and _same_ns(f"/proc/{p}/ns/net", ns)]
    assert leaked, "the detached process is not in the sandbox's namespace"
    sb.close()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") and _alive(p) for p in leaked):
        time.sleep(0.05)
    assert not any(os.path.exists(f"/proc/{p}") and _alive(p) for p in leaked), (inner, leaked)


def _same_ns(path, ns):
    try:
        return os.readlink(path) == os.readlink(ns)
    except OSError:
        return False


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False
