"""update, doctor and ai: the packaged helpers against our release server on
the sandbox's loopback, doctor against the simulated analyzers, and the skill
files installed into the sandbox's own HOME."""
from __future__ import annotations

import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile
import textwrap
import time
from pathlib import Path

import pytest

from conftest import build_path
from simbench import SimBench

STAGED = build_path("share", "zmcli")
PORT = 8124
SKILL_FILES = ["SKILL.md", "references/environment.md", "references/command-discovery.md",
               "references/development.md", "references/web-automation.md", "references/modbus.md",
               "references/verification-validation.md", "references/debugging.md"]
CODEX_EXTRA = "agents/openai.yaml"
CURRENT = "1.2.1"   # the version this build reports
ZM_CAN_MODE_LISTEN_ONLY, ZM_CAN_MODE_CONFIG = 3, 4
ZM_LIN_MODE_LISTEN_ONLY = 3


def clean_env(sandbox, **extra):
    env = sandbox.env(**extra)
    for var in ("AGENTS_HOME", "CLAUDE_CONFIG_DIR", "ZMCLI_HOME", "ZMCLI_RELEASE_URL", "http_proxy", "https_proxy",
                "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        if var not in extra:
            env.pop(var, None)
    return env


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_for(predicate, what, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    pytest.fail(f"gave up waiting for {what}")


class Release:
    """An install tree under $ZMCLI_HOME (helpers, current-version marker), a
    release server directory served on loopback, and zmcli's environment."""

    def __init__(self, sandbox, zmcli, server=True):
        self.sandbox, self.zmcli = sandbox, zmcli
        root = Path(sandbox.root)
        self.home = root / "zmhome"
        self.packaging = self.home / "share" / "zmcli" / "packaging"
        self.packaging.mkdir(parents=True)
        (self.home / "current-version").write_text(CURRENT + "\n")
        self.www = root / "www"
        self.www.mkdir()
        self.dpkg = root / "dpkg-info"
        self.dpkg.mkdir()
        self.log = Path(sandbox.dirs["ZMCLI_STATE_DIR"]) / "update.log"
        self.env = clean_env(sandbox, ZMCLI_HOME=str(self.home), ZMCLI_RELEASE_URL=f"http://127.0.0.1:{PORT}",
                             ZMCLI_DPKG_INFO_DIR=str(self.dpkg))
        self.server = None
        if server:
            self.server = sandbox.popen(["/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                         str(PORT), "--directory", str(self.www)], env=self.env)
            line = self.server.stdout.readline()
            assert "Serving HTTP" in line, line

    def real_helpers(self, *names):
        for name in names or ("check-update", "install"):
            shutil.copy2(STAGED / "packaging" / name, self.packaging / name)

    def fake_helper(self, name, body):
        p = self.packaging / name
        p.write_text("#!/bin/sh\n" + textwrap.dedent(body))
        p.chmod(0o755)
        return p

    def latest(self, version, notes=None, url=None):
        record = {"version": version}
        if notes is not None:
            record["release_notes"] = notes
        if url is not None:
            record["release_notes_url"] = url
        (self.www / "latest.json").write_text(json.dumps(record))

    def publish(self, version, files: dict[str, bytes], sha="right"):
        """A release package (tar.gz of files) and its record; sha is "right",
        None (no digest) or a digest text."""
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as tar:
            for name, data in files.items():
                info = tarfile.TarInfo(name)
                info.size, info.mode = len(data), 0o755
                tar.addfile(info, io.BytesIO(data))
        package = buf.getvalue()
        d = self.www / version
        d.mkdir()
        (d / f"zmcli-{version}.tar.gz").write_bytes(package)
        record = {"version": version, "package": f"zmcli-{version}.tar.gz"}
        if sha == "right":
            record["sha256"] = hashlib.sha256(package).hexdigest()
        elif sha is not None:
            record["sha256"] = sha
        (d / "release.json").write_text(json.dumps(record))
        return package

    def run(self, *words, env=None, cwd=None, timeout=60, exe=None):
        return self.sandbox.run([str(exe or self.zmcli), *words], env=env or self.env, cwd=cwd, timeout=timeout)

    def rundir_files(self):
        d = Path(self.sandbox.dirs["TMPDIR"]) / "zmcli-0"
        return sorted(p.name for p in d.iterdir() if p.name.startswith("zmu")) if d.exists() else []

    def log_text(self):
        return self.log.read_text() if self.log.exists() else ""


@pytest.fixture
def rel(sandbox, zmcli):
    return Release(sandbox, zmcli)


# ---------------------------------------------------------------- update: options

@pytest.mark.parametrize("words, message", [
    (["--version=1.2"], "Invalid --version value; expected X.Y.Z"),
    (["--version=1.2.3.4"], "Invalid --version value; expected X.Y.Z"),
    (["--version", "1..3"], "Invalid --version value; expected X.Y.Z"),
    (["--version=v1.2.3"], "Invalid --version value; expected X.Y.Z"),
    (["--check", "--version=1.3.0"], "--check cannot be combined with --version or --package"),
    (["--check", "--package=/tmp/p.tar.gz"], "--check cannot be combined with --version or --package"),
    (["--package="], "Invalid --package path"),
    (['--package=/tmp/a"b.tar.gz'], "Invalid --package path"),
    (["--package=/tmp/a\nb.tar.gz"], "Invalid --package path"),
])
def test_update_option_errors(rel, words, message):
    rel.real_helpers()
    marker = rel.fake_helper("install", "touch \"$0.ran\"\n")
    r = rel.run("update", *words)
    assert r.returncode == 1
    assert r.stderr.strip() == f"ERROR: {message}", r.stderr
    assert r.stdout == ""
    time.sleep(0.2)
    assert not Path(str(marker) + ".ran").exists()


def test_update_dry_run_is_refused(rel):
    r = rel.run("update", "--dry-run")
    assert r.returncode == 1 and "--check" in r.stderr and "dry-run" in r.stderr


# ---------------------------------------------------------------- update: check

@pytest.mark.parametrize("latest, text", [
    (CURRENT, f"ZMCLI {CURRENT} is already up to date.\n"),
    ("1.0.9", f"Installed ZMCLI {CURRENT} is newer than the latest published version 1.0.9.\n"),
    ("1.10.0", f"ZMCLI update available: {CURRENT} -> 1.10.0\n\nFaster doctor.\n"),
])
def test_update_check_states(rel, latest, text):
    rel.real_helpers()
    rel.latest(latest, notes="Faster doctor.", url="http://x/notes")
    r = rel.run("update", "--check")
    assert (r.returncode, r.stdout) == (0, text), r.stderr
    j = rel.run("update", "--check", "--format=json")
    assert j.returncode == 0, j.stderr
    doc = json.loads(j.stdout)
    assert doc["current_version"] == CURRENT and doc["latest_version"] == latest
    assert doc["release_notes"] == "Faster doctor." and doc["release_notes_url"] == "http://x/notes"
    assert rel.rundir_files() == []


def test_update_json_is_the_result_file_unchanged(rel):
    raw = '{"current_version": "1.2.1", "latest_version": "1.2.1",  "state": "up_to_date", "extra": [1, 2]}\n'
    rel.fake_helper("check-update", f"""\
        while [ $# -gt 0 ]; do [ "$1" = --result-path ] && out=$2; shift; done
        printf '%s' '{raw.strip()}' > "$out"; echo >> "$out"
        """)
    r = rel.run("update", "--check", "--format=json")
    assert (r.returncode, r.stdout) == (0, raw), r.stderr


@pytest.mark.parametrize("body, message", [
    ("exit 3", "Unable to query the ZMCLI release server"),
    ('echo \'{"current_version":"1.2.1","latest_version":"1.3","state":"up_to_date"}\' > "$out"',
     "The ZMCLI release server returned an invalid update response"),
    ('echo \'{"current_version":"1.2.1","latest_version":"1.3.0","state":"maybe"}\' > "$out"',
     "The ZMCLI release server returned an invalid update response"),
    ('echo \'{"current_version":"1.2.1","state":"up_to_date"}\' > "$out"',
     "The ZMCLI release server returned an invalid update response"),
    ('echo "not json" > "$out"', "The ZMCLI release server returned an invalid update response"),
])
def test_update_check_failures(rel, body, message):
    rel.fake_helper("check-update", 'while [ $# -gt 0 ]; do [ "$1" = --result-path ] && out=$2; shift; done\n' + body)
    r = rel.run("update", "--check")
    assert (r.returncode, r.stderr.splitlines()) == (1, [PROGRESS.format("60"), f"ERROR: {message}"])
    assert rel.rundir_files() == []


PROGRESS = "Checking the ZMCLI release server for updates (timeout {} s)..."


def test_update_check_server_unreachable(rel):
    rel.real_helpers()
    rel.server.terminate()
    rel.server.wait(timeout=10)
    r = rel.run("update", "--check")
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[0] == PROGRESS.format("60") and len(lines) == 2, r.stderr
    # the helper's reason, without --verbose
    assert lines[1].startswith(f"ERROR: Unable to query the ZMCLI release server: GET http://127.0.0.1:{PORT}/"
                               "latest.json failed: ") and "Connection refused" in lines[1], r.stderr


def test_update_check_names_the_missing_release_server(rel):
    rel.real_helpers()
    env = dict(rel.env)
    env.pop("ZMCLI_RELEASE_URL")
    for verbose in ([], ["--verbose"]):
        r = rel.run("update", "--check", *verbose, env=env)
        assert r.returncode == 1
        assert r.stderr.splitlines()[-1] == ("ERROR: Unable to query the ZMCLI release server: no release server "
                                             "configured (set ZMCLI_RELEASE_URL)"), r.stderr
    assert rel.rundir_files() == []


SILENT_SERVER = """\
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
print("listening", flush=True)
held = []
while True:
    c, _ = s.accept()
    held.append(c)   # accepted, never answered
"""


def test_update_check_against_a_silent_server_ends_within_its_stated_timeout(sandbox, zmcli):
    rel = Release(sandbox, zmcli, server=False)
    rel.real_helpers()
    server = sandbox.popen(["/usr/bin/python3", "-u", "-c", SILENT_SERVER, str(PORT)], env=rel.env)
    try:
        assert server.stdout.readline().strip() == "listening"
        env = dict(rel.env, ZMCLI_UPDATE_HELPER_TIMEOUT_MS="3000")
        t0 = time.monotonic()
        r = rel.run("update", "--check", env=env, timeout=120)
        took = time.monotonic() - t0
        assert r.returncode == 1
        lines = r.stderr.splitlines()
        assert lines[0] == PROGRESS.format("3"), r.stderr
        assert lines[1].startswith("ERROR: Unable to query the ZMCLI release server") and "timed out" in lines[1]
        # the stated 3 s, with room for a loaded machine; the helper's own
        # default would have waited 30 s
        assert took < 20, took
        assert rel.rundir_files() == []
    finally:
        server.kill()
        server.wait(timeout=10)


def test_update_from_the_build_tree_is_not_called_a_package_install(rel):
    """The build tree's own helpers (build/share/zmcli/packaging): no
    current-version marker and no package, so neither an install nor a
    package-manager refusal."""
    env = dict(rel.env)
    env.pop("ZMCLI_HOME")
    r = rel.run("update", "--version=9.9.9", env=env)
    assert r.returncode == 1
    assert "package manager" not in r.stderr, r.stderr
    assert r.stderr.startswith(f"ERROR: This ZMCLI runs from the build tree {os.path.realpath(STAGED.parents[1])}"), \
        r.stderr


def test_up_to_date_schedules_nothing(rel):
    rel.real_helpers("check-update")
    ran = rel.fake_helper("install", 'touch "$0.ran"\n')
    rel.latest(CURRENT)
    for fmt in ("text", "json"):
        r = rel.run("update", f"--format={fmt}")
        assert r.returncode == 0, r.stderr
        assert "scheduled" not in r.stdout
    time.sleep(0.3)
    assert not Path(str(ran) + ".ran").exists()


def test_sleeping_checker_is_killed_at_its_limit(rel):
    pidfile = Path(rel.sandbox.root) / "sleeper.pid"
    rel.fake_helper("check-update", f"""\
        sleep 300 &
        echo $! > {pidfile}
        wait
        """)
    env = dict(rel.env, ZMCLI_UPDATE_HELPER_TIMEOUT_MS="1500")
    t0 = time.monotonic()
    r = rel.run("update", "--check", env=env, timeout=120)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[0] == PROGRESS.format("1.5"), r.stderr
    assert lines[1].startswith("ERROR: Unable to query the ZMCLI release server") and "timed out" in lines[1]
    assert time.monotonic() - t0 < 60
    sleeper = int(pidfile.read_text())
    wait_for(lambda: not alive(sleeper), "the helper's child to be gone", 10)
    assert rel.rundir_files() == []


# ---------------------------------------------------------------- update: install

RECORDER = """\
    # Written aside and renamed: the file appears whole (a reader polling for
    # it could otherwise find it created by the redirection but still empty).
    printf '%s\\n' "$0" "$@" > "$0.argv.part" && mv "$0.argv.part" "$0.argv"
    while [ $# -gt 0 ]; do [ "$1" = --wait-for-pid ] && pid=$2; shift; done
    alive() { [ -d /proc/$1 ] && ! grep -q '^State:.*Z' /proc/$1/status 2>/dev/null; }
    while alive "$pid"; do sleep 0.05; done
    echo done >> "$0.order"
    """


@pytest.mark.parametrize("words, expect", [
    (["--version=1.3.0"], ["--version", "1.3.0"]),
    (["--package", "/srv/zmcli-1.3.0.tar.gz"], ["--package-path", "/srv/zmcli-1.3.0.tar.gz"]),
    (["--version=1.3.0", "--package=/srv/p.tar.gz"], ["--version", "1.3.0", "--package-path", "/srv/p.tar.gz"]),
])
def test_install_is_scheduled_with_its_argument_vector(rel, words, expect):
    helper = rel.fake_helper("install", RECORDER)
    p = rel.sandbox.popen([str(rel.zmcli), "update", *words, "--verbose", "--format=json"], env=rel.env)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    doc = json.loads(out)
    shown = expect[1] if expect[0] == "--version" else expect[-1]
    assert doc == {"status": "ok", "action": "update", "state": "scheduled", "version": shown,
                   "current_version": CURRENT}
    wait_for(lambda: Path(str(helper) + ".order").exists() and "done" in Path(str(helper) + ".order").read_text(),
             "the install helper to see zmcli exit")
    argv = Path(str(helper) + ".argv").read_text().splitlines()
    assert argv[0] == str(helper)
    pid = argv[-1]
    assert argv[1:] == expect + ["--install-root", str(rel.home), "--log-path", str(rel.log), "--wait-for-pid", pid]
    assert pid == str(p.pid)   # nsenter execs zmcli: the pid it waits for is ours
    note = [line for line in err.splitlines() if line.startswith("NOTE: updater command: ")]
    assert len(note) == 1 and note[0].startswith(f"NOTE: updater command: {helper} {expect[0]} \"{expect[1]}\"")
    assert note[0].endswith(f' --install-root "{rel.home}" --log-path "{rel.log}" --wait-for-pid {pid}')


def test_update_available_in_text_goes_on_to_install_latest(rel):
    rel.real_helpers("check-update")
    helper = rel.fake_helper("install", RECORDER)
    rel.latest("1.4.0", notes="Notes.")
    r = rel.run("update")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"ZMCLI update available: {CURRENT} -> 1.4.0\n\nNotes.\n"
                        "Update scheduled for 1.4.0; the installer will continue after ZMCLI exits.\n")
    wait_for(lambda: Path(str(helper) + ".argv").exists(), "the helper's argv")
    assert Path(str(helper) + ".argv").read_text().splitlines()[1:3] == ["--version", "1.4.0"]


def installed(rel):
    return (rel.home / "current-version").read_text().strip(), (rel.home / "bin" / "zmcli-tool").read_bytes() \
        if (rel.home / "bin" / "zmcli-tool").exists() else None


@pytest.mark.parametrize("sha, reason", [
    ("0" * 64, "sha256 mismatch"),
    (None, "carries no sha256"),
])
def test_downloaded_package_with_wrong_or_no_digest_is_not_installed(rel, sha, reason):
    rel.real_helpers()
    rel.publish("1.3.0", {"bin/zmcli-tool": b"new\n", "current-version": b"1.3.0\n"}, sha=sha)
    before = installed(rel)
    r = rel.run("update", "--version=1.3.0")
    assert r.returncode == 0, r.stderr
    wait_for(lambda: "not installed" in rel.log_text(), "the installer's verdict")
    assert reason in rel.log_text()
    assert installed(rel) == before == (CURRENT, None)


def test_downloaded_package_with_its_digest_is_installed(rel):
    rel.real_helpers()
    rel.publish("1.3.0", {"bin/zmcli-tool": b"new\n", "current-version": b"1.3.0\n"})
    r = rel.run("update", "--version=1.3.0")
    assert r.returncode == 0, r.stderr
    wait_for(lambda: "installed 1.3.0" in rel.log_text(), "the installation")
    assert installed(rel) == ("1.3.0", b"new\n")
    assert "sha256" in rel.log_text() and "verified" in rel.log_text()


def test_local_package_is_installed_as_given(rel):
    rel.real_helpers()
    pkg = Path(rel.sandbox.root) / "local.tar.gz"
    with tarfile.open(pkg, "w:gz") as tar:
        data = b"local\n"
        info = tarfile.TarInfo("bin/zmcli-tool")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    r = rel.run("update", f"--package={pkg}")
    assert r.returncode == 0, r.stderr
    wait_for(lambda: "installed " in rel.log_text(), "the installation")
    assert (rel.home / "bin" / "zmcli-tool").read_bytes() == b"local\n"


@pytest.mark.parametrize("how", ["no-marker", "dpkg-list"])
def test_package_manager_install_is_refused_but_check_works(rel, how):
    rel.real_helpers("check-update")
    ran = rel.fake_helper("install", 'touch "$0.ran"\n')
    if how == "no-marker":
        (rel.home / "current-version").unlink()
    else:
        (rel.dpkg / "zmcli.list").write_text(f"/.\n/usr\n{os.path.realpath(rel.zmcli)}\n")
    r = rel.run("update", "--version=1.3.0")
    assert r.returncode == 1
    assert "package manager" in r.stderr and "apt" in r.stderr, r.stderr
    rel.latest("1.4.0")
    r = rel.run("update")   # update available: goes on to install, refused the same way
    assert r.returncode == 1 and "package manager" in r.stderr
    rel.latest(CURRENT)
    r = rel.run("update", "--check")
    assert (r.returncode, r.stdout) == (0, f"ZMCLI {CURRENT} is already up to date.\n")
    time.sleep(0.2)
    assert not Path(str(ran) + ".ran").exists()


def test_lookalikes_in_the_current_directory_are_never_used(rel, sandbox, tmp_path):
    # A copy of zmcli with no share/zmcli beside it: only the current
    # directory would offer helpers and skill files.
    bindir = Path(sandbox.root) / "lonely" / "bin"
    bindir.mkdir(parents=True)
    exe = bindir / "zmcli"
    shutil.copy2(rel.zmcli, exe)
    cwd = Path(sandbox.root) / "work"
    (cwd / "packaging").mkdir(parents=True)
    trap = cwd / "trap-ran"
    for name in ("check-update", "install"):
        p = cwd / "packaging" / name
        p.write_text(f"#!/bin/sh\ntouch {trap}\n")
        p.chmod(0o755)
    (cwd / "skills" / "zmcli").mkdir(parents=True)
    (cwd / "skills" / "zmcli" / "SKILL.md").write_text("not ours\n")
    env = dict(rel.env)
    env.pop("ZMCLI_HOME")
    env["LD_LIBRARY_PATH"] = str(build_path("zmapi"))
    r = rel.run("update", "--check", env=env, cwd=cwd, exe=exe)
    assert r.returncode == 1 and "Bundled update checker not found; reinstall ZMCLI from" in r.stderr, r.stderr
    r = rel.run("update", "--version=1.3.0", env=env, cwd=cwd, exe=exe)
    assert r.returncode == 1 and "Bundled updater not found; reinstall ZMCLI from" in r.stderr, r.stderr
    r = rel.run("ai", "setup", "--format=json", env=env, cwd=cwd, exe=exe)
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert doc["codex"]["source_available"] is False and doc["claude"]["source_available"] is False
    assert not Path(doc["claude"]["path"], "SKILL.md").exists()
    assert not trap.exists()


# ---------------------------------------------------------------- ai

def ai(sandbox, zmcli, *words, env=None):
    return sandbox.run([str(zmcli), "ai", *words], env=env or clean_env(sandbox))


def test_ai_status_on_an_empty_home(sandbox, zmcli):
    r = ai(sandbox, zmcli, "status", "--format=json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    home = sandbox.dirs["HOME"]
    assert doc["status"] == "ok"
    assert doc["codex"] == {"selected": True, "installed": False, "source_available": True, "up_to_date": False,
                            "path": f"{home}/.agents/skills/zmcli"}
    assert doc["claude"] == {"selected": True, "installed": False, "source_available": True, "up_to_date": False,
                             "path": f"{home}/.claude/skills/zmcli"}
    t = ai(sandbox, zmcli, "status")
    assert t.stdout == (f"Codex skill: not installed ({home}/.agents/skills/zmcli)\n"
                        f"Claude skill: not installed ({home}/.claude/skills/zmcli)\n")


@pytest.mark.parametrize("where", ["home", "variables"])
def test_ai_setup_installs_identical_files_for_both_targets(sandbox, zmcli, where):
    env = clean_env(sandbox)
    if where == "variables":
        env["AGENTS_HOME"] = str(Path(sandbox.root) / "agents-home")
        env["CLAUDE_CONFIG_DIR"] = str(Path(sandbox.root) / "claude-config")
        dirs = {"codex": Path(env["AGENTS_HOME"]) / "skills" / "zmcli",
                "claude": Path(env["CLAUDE_CONFIG_DIR"]) / "skills" / "zmcli"}
    else:
        home = Path(sandbox.dirs["HOME"])
        dirs = {"codex": home / ".agents" / "skills" / "zmcli", "claude": home / ".claude" / "skills" / "zmcli"}
    r = ai(sandbox, zmcli, "setup", env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"Codex skill: installed, up to date ({dirs['codex']})\n"
                        f"Claude skill: installed, up to date ({dirs['claude']})\n")
    for target, d in dirs.items():
        files = SKILL_FILES + ([CODEX_EXTRA] if target == "codex" else [])
        for name in files:
            assert (d / name).read_bytes() == (STAGED / "skills" / "zmcli" / name).read_bytes(), name
        assert (d / CODEX_EXTRA).exists() == (target == "codex")
    doc = json.loads(ai(sandbox, zmcli, "status", "--format=json", env=env).stdout)
    assert all(doc[t]["installed"] and doc[t]["up_to_date"] for t in ("codex", "claude"))


def test_ai_changed_byte_is_not_up_to_date_and_setup_restores_it(sandbox, zmcli):
    home = Path(sandbox.dirs["HOME"])
    assert ai(sandbox, zmcli, "setup", "--target=claude").returncode == 0
    ref = home / ".claude" / "skills" / "zmcli" / "references" / "debugging.md"
    data = bytearray(ref.read_bytes())
    data[10] ^= 0x01
    ref.write_bytes(bytes(data))
    r = ai(sandbox, zmcli, "status", "--target", "claude")
    assert r.stdout == f"Claude skill: installed, update required ({home}/.claude/skills/zmcli)\n"
    doc = json.loads(ai(sandbox, zmcli, "status", "--format=json").stdout)
    assert (doc["claude"]["installed"], doc["claude"]["up_to_date"], doc["codex"]["selected"]) == (True, False, True)
    assert ai(sandbox, zmcli, "setup", "--target=claude-code").returncode == 0
    assert ref.read_bytes() == (STAGED / "skills" / "zmcli" / "references" / "debugging.md").read_bytes()
    doc = json.loads(ai(sandbox, zmcli, "status", "--target=claude", "--format=json").stdout)
    assert doc["claude"]["up_to_date"] is True and doc["codex"]["selected"] is False


def test_ai_setup_without_sources_fails(sandbox, zmcli):
    # An install tree whose skill directory lost a file.
    root = Path(sandbox.root) / "inst"
    (root / "bin").mkdir(parents=True)
    shutil.copytree(STAGED / "skills", root / "share" / "zmcli" / "skills")
    (root / "share" / "zmcli" / "skills" / "zmcli" / "references" / "modbus.md").unlink()
    exe = root / "bin" / "zmcli"
    shutil.copy2(zmcli, exe)
    env = clean_env(sandbox, LD_LIBRARY_PATH=str(build_path("zmapi")))
    r = sandbox.run([str(exe), "ai", "setup", "--format=json"], env=env)
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert doc["status"] == "error"
    assert doc["codex"]["source_available"] is False and doc["codex"]["up_to_date"] is False
    t = sandbox.run([str(exe), "ai", "setup", "--target=codex"], env=env)
    assert t.returncode == 1 and t.stdout.startswith("Codex skill: failed (")


@pytest.mark.parametrize("words", [["--target=gemini"], ["--target", "Claude"], ["--target="]])
def test_ai_target_errors(sandbox, zmcli, words):
    for action in ("setup", "status"):
        r = ai(sandbox, zmcli, action, *words)
        assert (r.returncode, r.stderr.strip()) == (1, "ERROR: --target must be all, codex, or claude"), r.stderr
    assert not (Path(sandbox.dirs["HOME"]) / ".claude").exists()


# ---------------------------------------------------------------- doctor

TWO = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: a, pid: 0x5021, serial: "20001", uid: 5A4D00000011, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x5021, serial: "20002", uid: 5A4D00000012, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
    """)
THREE = TWO + '  - {name: c, pid: 0x5021, serial: "20003", uid: 5A4D00000013, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}\n'


def doctor(bench, *words):
    r = bench.run("doctor", "--format=json", *words)
    return r.returncode, json.loads(r.stdout)


def test_doctor_json_with_two_devices(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, TWO, env={"AGENTS_HOME": ""})
    code, doc = doctor(bench)
    assert code == 0 and doc["status"] == "ok"
    assert doc["platform"] == "linux" and doc["compiler"].startswith("gcc-")
    assert doc["zmcli_version"] == CURRENT and doc["versions_match"] is True
    assert doc["zmapi_runtime_version"] == doc["zmapi_header_version"]
    assert os.path.basename(doc["runtime_path"]).startswith("libzmapi.so") and os.path.isabs(doc["runtime_path"])
    enum = doc["enumeration"]
    assert (enum["ok"], enum["real_devices"]) == (True, 4)
    assert enum["channels"] == 4 + enum["virtual_channels"]
    assert doc["requested_channel"] is None and doc["hints"] == []
    assert doc["os"].startswith("Linux ")
    text = bench.run("doctor")
    assert text.returncode == 0
    assert text.stdout.startswith("=== zmcli doctor ===\n\n")
    assert f"Channels found:  {enum['channels']}\n\n  [0] " in text.stdout and "       SN: 20001  UID: " in text.stdout
    assert f"\nReal devices: 4, Virtual: {enum['virtual_channels']}\n" in text.stdout
    assert text.stdout.endswith("\nDoctor OK: DLL and header versions match.\n")


def test_doctor_probe_passes_and_fails(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, TWO)
    code, doc = doctor(bench, "--channel=20002/1")
    assert (code, doc["status"], doc["requested_channel"], doc["channel_accessible"]) == (0, "ok", "20002/1", True)
    text = bench.run("doctor", "--channel=20002/1")
    assert text.returncode == 0
    section = text.stdout.split("\n--- Channel state: 20002/1 ---\n")[1]
    for label in ("CAN mode:", "Bit rate:", "Terminal resistor:", "Receive filters:", "CAN status:",
                  "Transmit tasks:", "Routes:", "Logging:", "Replay:"):
        assert f"  {label}" in section, label
    assert "mode=3" in section and "nominal=500 kbit/s data=2000 kbit/s" in section
    code, doc = doctor(bench, "--channel=29999/0")
    assert (code, doc["status"], doc["channel_accessible"]) == (1, "error", False)
    text = bench.run("doctor", "--channel=29999/0")
    assert text.returncode == 1 and text.stdout.endswith("\n*** DOCTOR RESULT: ENVIRONMENT CHECK FAILED ***\n")


def test_doctor_hint_without_usb(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, TWO, env={"ZMSIM_LIBUSB_INIT": "fail"})
    code, doc = doctor(bench)
    assert code == 0 and doc["enumeration"]["real_devices"] == 0
    assert len(doc["hints"]) == 1 and "libusb cannot start" in doc["hints"][0]
    text = bench.run("doctor")
    assert "\n--- Hints ---\n  - libusb cannot start" in text.stdout


def test_doctor_hint_for_denied_access(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, TWO)
    bench.ctl("access", "b", "deny")
    code, doc = doctor(bench)
    assert code == 0
    assert doc["enumeration"]["real_devices"] == 2      # only a is openable
    assert len(doc["hints"]) == 1 and "1 analyzer(s) visible on USB but not openable" in doc["hints"][0]
    assert "udev rule" in doc["hints"][0] and "plugdev" in doc["hints"][0]
    bench.ctl("access", "b", "allow")
    code, doc = doctor(bench)
    assert doc["hints"] == [] and doc["enumeration"]["real_devices"] == 4


def test_doctor_hint_for_a_channel_held_by_the_daemon(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, TWO)
    r = bench.run("daemon", "start", "--channel=20001/0")
    assert r.returncode == 0, r.stderr
    try:
        code, doc = doctor(bench, "--channel=20001/1")
        assert (code, doc["channel_accessible"]) == (1, False)
        assert any("held by another process" in h and "daemon" in h for h in doc["hints"]), doc["hints"]
    finally:
        bench.run("daemon", "stop")


def test_doctor_probe_leaves_a_live_bus_alone(sandbox, zmcli):
    """Nodes a/0 and b/0 talk at 250 kbit/s on bus A; doctor probes c/0, a
    third node on A, at its own 500/2000 while they do: none of their frames
    is destroyed, and the probe put c/0 in listen-only mode only."""
    bench = SimBench(sandbox, zmcli, THREE)
    recv = bench.recv("--channel=20002/0", "--bitrate=250", "--count=0", "--format=jsonl")
    try:
        sender = bench.popen("message", "send", "--channel=20001/0", "--bitrate=250", "--id=0x321", "--data=11 22",
                             "--count=4000", "--cycle=0")
        probes = 0
        while sender.poll() is None and probes < 40:
            r = bench.run("doctor", "--channel=20003/0")
            assert r.returncode == 0, r.stdout + r.stderr
            probes += 1
        out, err = sender.communicate(timeout=120)
        assert sender.returncode == 0, err
        assert probes >= 1
    finally:
        recv.terminate()
        recv.communicate(timeout=10)
    destroyed = [e for e in bench.log("a", "drop") if "error frames" in json.dumps(e)]
    assert destroyed == []
    status = json.loads(bench.ctl("status", "a", "0"))
    assert (status["tx_frames"], status["busoff"], status["tec"]) == (4000, False, 0)
    # The mode requests (0xC0) the probe sent to c/0: listen-only, then the
    # configuration mode of a close; never an active mode.
    modes = {e["value"] for e in bench.ctrl_requests("c", request=0xC0, direction="out") if e["index"] == 0}
    assert modes and modes <= {ZM_CAN_MODE_LISTEN_ONLY, ZM_CAN_MODE_CONFIG}, modes


def test_doctor_probes_a_lin_port_as_lin(sandbox, zmcli):
    """The default bench's 10357/3 is LIN: probed as a LIN monitor (mode 3,
    pull-up off, 19200 bit/s), never with CAN bit rates; a LIN master on the
    bus is not disturbed by it and no CAN query is shown."""
    bench = SimBench(sandbox, zmcli, None)
    code, doc = doctor(bench, "--channel=10357/3")
    assert (code, doc["status"], doc["channel_accessible"]) == (0, "ok", True), doc
    text = bench.run("doctor", "--channel=10357/3")
    assert text.returncode == 0, text.stdout + text.stderr
    section = text.stdout.split("\n--- Channel state: 10357/3 ---\n")[1]
    assert section.startswith("  Open (LIN listen-only, 19200 bit/s): "), section
    assert "CAN mode:" not in section and "Bit rate:" not in section and "  LIN status:" in section
    port3 = [e for e in bench.ctrl_requests("mix4", direction="out") if e["index"] == 3]
    assert {e["value"] for e in port3 if e["request"] == 0xC0} <= {ZM_LIN_MODE_LISTEN_ONLY, 0}, port3
    assert {e["value"] for e in port3 if e["request"] == 0xC3} == {0xFFFF}, port3
    rates = [bytes.fromhex(e["data"]) for e in port3 if e["request"] == 0xC2]
    assert rates and all(int.from_bytes(r[:2], "little") == 19200 for r in rates), rates


def test_doctor_exit_code_on_enumeration_of_nothing(sandbox, zmcli):
    bench = SimBench(sandbox, zmcli, start=False)
    code, doc = doctor(bench)
    assert code == 0 and doc["enumeration"]["ok"] is True and doc["enumeration"]["real_devices"] == 0
    code, doc = doctor(bench, "--channel=20001/0")
    assert code == 1 and doc["channel_accessible"] is False


# ---------------------------------------------------------------- installed tree

def test_installed_tree_finds_helpers_and_skills(sandbox, zmcli, tmp_path):
    prefix = Path(sandbox.root) / "prefix"
    r = subprocess.run(["cmake", "--install", str(build_path()), "--prefix", str(prefix)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    for rel_path in ["packaging/check-update", "packaging/install", *[f"skills/zmcli/{f}" for f in SKILL_FILES],
                     f"skills/zmcli/{CODEX_EXTRA}"]:
        assert (prefix / "share" / "zmcli" / rel_path).is_file(), rel_path
    assert os.access(prefix / "share" / "zmcli" / "packaging" / "check-update", os.X_OK)
    exe = prefix / "bin" / "zmcli"
    if not exe.exists():
        # Until the install layout installs the program, stand a copy beside the tree.
        exe.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(zmcli, exe)
    rel = Release(sandbox, zmcli)
    rel.latest(CURRENT)
    env = clean_env(sandbox, ZMCLI_RELEASE_URL=f"http://127.0.0.1:{PORT}",
                    LD_LIBRARY_PATH=str(prefix / "lib") + ":" + str(build_path("zmapi")))
    r = sandbox.run([str(exe), "update", "--check", "--format=json"], env=env)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["state"] == "up_to_date"
    r = sandbox.run([str(exe), "ai", "status", "--format=json"], env=env)
    doc = json.loads(r.stdout)
    assert doc["codex"]["source_available"] is True and doc["claude"]["source_available"] is True
