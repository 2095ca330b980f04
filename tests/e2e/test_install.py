"""The project as a user meets it: installed into a staging prefix, linked
against from C and C++, packaged as Debian packages, completed in bash, read
as a manual page, and cloned alone.

Nothing is installed into the machine that runs the tests: the install goes
to a DESTDIR tree and the packages are only unpacked (dpkg-deb -x) and
simulated (apt-get --simulate).
"""
from __future__ import annotations

import csv
import io
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, build_path
from sandbox import Sandbox
from simbench import SimBench

LD_SO = "/lib64/ld-linux-x86-64.so.2"
PREFIX = "/usr"


def _sh(argv, *, env=None, cwd=None, timeout=300, check=True):
    r = subprocess.run([str(a) for a in argv], env=env, cwd=cwd, timeout=timeout, capture_output=True, text=True)
    if check:
        assert r.returncode == 0, f"{argv}: rc={r.returncode}\n{r.stdout}\n{r.stderr}"
    return r


def _clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "ZMCLI_HOME", "PKG_CONFIG_PATH", "ZM_FIXTURES_DIR", "ZM_FIXTURES")}
    env.update(extra)
    return env


def _help(zmcli, *path):
    return json.loads(_sh([zmcli, "help", *path, "--format=json"]).stdout)


def _option_flags(doc):
    """Long option spellings of a help document as the user types them:
    "--name=" for options taking a value, "--name" for switches."""
    flags = []
    for o in (doc.get("options") or []) + (doc.get("global_options") or []):
        for part in o["syntax"].split(","):
            m = re.match(r"^\s*(--[A-Za-z0-9-]+)(=?)", part)
            if m and m.group(1) + m.group(2) not in flags:
                flags.append(m.group(1) + m.group(2))
    return flags


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    sb = Sandbox(tmp_path_factory.mktemp("install") / "sandbox")
    try:
        yield sb
    finally:
        sb.close()


@pytest.fixture(scope="module")
def stage(tmp_path_factory):
    """cmake --install into DESTDIR=<stage> with the system prefix /usr."""
    root = tmp_path_factory.mktemp("stage")
    _sh(["cmake", "--install", BUILD_DIR, "--prefix", PREFIX], env=_clean_env(DESTDIR=str(root)))
    usr = root / PREFIX.lstrip("/")
    libs = list(usr.glob("lib*/**/libzmapi.so.1.*.*")) + list(usr.glob("lib*/libzmapi.so.1.*.*"))
    assert libs, sorted(str(p) for p in usr.rglob("*"))
    return root, usr, libs[0].parent


# ---- Install layout -------------------------------------------------------

def test_staged_layout_runs_without_library_path_settings(stage, box):
    root, usr, libdir = stage
    zmcli = usr / "bin" / "zmcli"
    for rel in ["include/zmapi.h", "share/zmcli/res/uds.xml", "share/zmcli/web/index.html",
                "share/zmcli/packaging/firmware-release", "share/bash-completion/completions/zmcli",
                "share/man/man1/zmcli.1"]:
        assert (usr / rel).is_file(), rel
    rule = [x for x in (usr / "lib/udev/rules.d/60-zm-analyzers.rules").read_text().splitlines()
            if x and not x.startswith("#")]
    assert len(rule) == 1 and rule[0] in (SOURCE_DIR / "README.md").read_text() and 'ATTR{idVendor}=="0810"' in rule[0]
    assert (libdir / "pkgconfig" / "zmapi.pc").is_file()
    assert (libdir / "cmake" / "zmapi" / "zmapiConfig.cmake").is_file()

    # libzmapi.so -> libzmapi.so.1 -> libzmapi.so.1.x.y, SONAME libzmapi.so.1
    real = next(libdir.glob("libzmapi.so.1.*.*"))
    assert re.fullmatch(r"libzmapi\.so\.1\.\d+\.\d+", real.name)
    assert os.readlink(libdir / "libzmapi.so") == "libzmapi.so.1"
    assert os.readlink(libdir / "libzmapi.so.1") == real.name
    dyn = _sh(["readelf", "-d", real]).stdout
    assert "Library soname: [libzmapi.so.1]" in dyn

    # The installed program carries no path into the build tree: at a system
    # prefix the dynamic loader alone finds the library (here: the stage's).
    prog = _sh(["readelf", "-d", zmcli]).stdout
    assert str(BUILD_DIR) not in prog and "RUNPATH" not in prog and "RPATH" not in prog, prog
    r = box.run([LD_SO, "--library-path", libdir, zmcli, "--version"], env=box.env(**{"LD_LIBRARY_PATH": ""}))
    assert r.returncode == 0 and r.stdout.startswith("ZMCLI v"), r.stdout + r.stderr
    listed = box.run([LD_SO, "--list", "--library-path", libdir, zmcli], env=box.env(LD_LIBRARY_PATH=""))
    assert f"libzmapi.so.1 => {libdir}/libzmapi.so.1" in listed.stdout, listed.stdout


def test_library_exports_only_zm_functions(stage):
    _, _, libdir = stage
    out = _sh(["nm", "-D", "--defined-only", libdir / "libzmapi.so.1"]).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert len([n for n in names if n.startswith("ZM_")]) > 20
    assert [n for n in names if not n.startswith("ZM_")] == []


def test_installed_zmcli_finds_its_resources_under_share(stage, box, tmp_path):
    """The resource lookup of the installed program: <bin>/../share/zmcli.
    Run from an empty directory with no ZMCLI_HOME, it loads the staged
    UDS database; without that file it fails, so nothing else served it."""
    _, usr, libdir = stage
    cwd = tmp_path / "elsewhere"
    cwd.mkdir()
    env = box.env(LD_LIBRARY_PATH=str(libdir))
    argv = [usr / "bin" / "zmcli", "uds", "load", "--file=res/uds.xml", "--format=json"]
    r = box.run(argv, env=env, cwd=cwd)
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["services"] > 0
    uds = usr / "share/zmcli/res/uds.xml"
    uds.rename(uds.with_suffix(".away"))
    try:
        assert box.run(argv, env=env, cwd=cwd).returncode == 1
    finally:
        uds.with_suffix(".away").rename(uds)


C_PROGRAM = r"""
#include <zmapi.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    ZM_ChannelInfoTypeDef infos[32];
    int32_t count = 32;
    if (ZM_Init() != 0 || ZM_Enumerate(infos, &count) != 0) return 2;
    int virt = 0;
    for (int32_t i = 0; i < count; i++)
        if (strstr(infos[i].name, "Virtual") != NULL) { printf("%s\n", infos[i].name); virt++; }
    ZM_UnInit();
    return virt > 0 ? 0 : 3;
}
"""

CXX_PROGRAM = r"""
#include <zmapi.h>
#include <iostream>
#include <string>
#include <vector>

int main() {
    std::vector<ZM_ChannelInfoTypeDef> infos(32);
    int32_t count = static_cast<int32_t>(infos.size());
    if (ZM_Init() != 0 || ZM_Enumerate(infos.data(), &count) != 0) return 2;
    int virt = 0;
    for (int32_t i = 0; i < count; i++)
        if (std::string(infos[i].name).find("Virtual") != std::string::npos) { std::cout << infos[i].name << "\n"; virt++; }
    ZM_UnInit();
    return virt > 0 ? 0 : 3;
}
"""


def _pkg_config_env(root, libdir):
    return _clean_env(PKG_CONFIG_PATH="", PKG_CONFIG_LIBDIR=str(libdir / "pkgconfig"), PKG_CONFIG_SYSROOT_DIR=str(root))


def _build_with_pkg_config(root, libdir, work):
    """Compiles the C program as C11 and the C++ one as C++17 with the
    flags pkg-config gives for the tree at root; returns the programs."""
    env = _pkg_config_env(root, libdir)
    flags = _sh(["pkg-config", "--cflags", "--libs", "zmapi"], env=env).stdout.split()
    assert f"-I{root}{PREFIX}/include" in flags, flags
    progs = []
    for name, src, cc, std in (("c_enum", C_PROGRAM, "cc", "-std=c11"), ("cxx_enum", CXX_PROGRAM, "c++", "-std=c++17")):
        ext = ".c" if cc == "cc" else ".cpp"
        (work / (name + ext)).write_text(src)
        _sh([cc, std, "-Wall", "-Wextra", "-Werror", "-pedantic", work / (name + ext), "-o", work / name, *flags],
            env=env)
        progs.append(work / name)
    return progs


def _run_enumerators(box, libdir, progs):
    for prog in progs:
        r = box.run([LD_SO, "--library-path", libdir, prog], env=box.env(LD_LIBRARY_PATH=""))
        assert r.returncode == 0, f"{prog.name}: rc={r.returncode} {r.stdout}{r.stderr}"
        assert "Virtual Channel 1" in r.stdout


def test_c_and_cxx_programs_link_with_pkg_config(stage, box, tmp_path):
    root, _, libdir = stage
    _run_enumerators(box, libdir, _build_with_pkg_config(root, libdir, tmp_path))


def test_concurrent_installs_each_get_their_own_prefix_in_zmapi_pc(tmp_path):
    """zmapi.pc depends on the prefix: installs to two prefixes at once must
    each write their own, and none through the shared build tree."""
    shared = BUILD_DIR / "install" / "zmapi.pc"
    before = shared.stat().st_mtime_ns if shared.exists() else None
    for round_ in range(4):
        prefixes = [tmp_path / f"r{round_}" / name for name in ("alpha", "beta-with-a-longer-name")]
        procs = [subprocess.Popen(["cmake", "--install", str(BUILD_DIR), "--prefix", str(p), "--component",
                                   "libzmapi-dev"], env=_clean_env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for p in prefixes]
        for p in procs:
            out, err = p.communicate(timeout=300)
            assert p.returncode == 0, out + err
        for p in prefixes:
            pcs = list(p.glob("lib*/**/pkgconfig/zmapi.pc")) + list(p.glob("lib*/pkgconfig/zmapi.pc"))
            assert len(set(pcs)) == 1, pcs
            assert pcs[0].read_text().splitlines()[0] == f"prefix={p}", (round_, pcs[0].read_text())
    assert (shared.stat().st_mtime_ns if shared.exists() else None) == before


LOADER_CASES = [
    # library directory, ld.so.conf lines, DESTDIR, ldconfig expected to run
    ("listed", ["include conf.d/*.conf"], "", True),
    ("unlisted", ["include conf.d/*.conf"], "", False),
    ("listed", ["include conf.d/*.conf"], "/tmp/stage", False),   # staged: the tree is not in use
    ("listed", ["# nothing"], "", False),
]


@pytest.mark.parametrize("libdir,conf,destdir,runs", LOADER_CASES)
def test_install_into_a_loader_directory_refreshes_its_cache(tmp_path, libdir, conf, destdir, runs):
    """The install step that runs ldconfig after the library lands in a
    directory the dynamic loader searches (ld.so.conf and its includes)."""
    (tmp_path / "listed").mkdir()
    (tmp_path / "unlisted").mkdir()
    (tmp_path / "conf.d").mkdir()
    (tmp_path / "conf.d" / "zm.conf").write_text(f"# local\n{tmp_path / 'listed'}\n")
    (tmp_path / "ld.so.conf").write_text("\n".join(conf) + "\n")
    marker = tmp_path / "ran"
    recorder = tmp_path / "ldconfig"
    recorder.write_text(f"#!/bin/sh\necho \"$@\" >> {marker}\n")
    recorder.chmod(0o755)
    env = _clean_env(DESTDIR=destdir) if destdir else {k: v for k, v in _clean_env().items() if k != "DESTDIR"}
    r = _sh(["cmake", f"-DZM_LIBDIR={tmp_path / libdir}", f"-DZM_LDSO_CONF={tmp_path / 'ld.so.conf'}",
             f"-DZM_LDCONFIG={recorder}", "-P", SOURCE_DIR / "cmake" / "install" / "RefreshLoaderCache.cmake"],
            env=env)
    assert marker.exists() == runs, r.stdout + r.stderr
    if runs:
        assert marker.read_text() == "\n" and "Refreshing the dynamic loader cache" in r.stdout + r.stderr


def test_cmake_find_package_gives_zmapi_target(stage, box, tmp_path):
    root, usr, libdir = stage
    src = tmp_path / "src"
    src.mkdir()
    (src / "main.cpp").write_text(CXX_PROGRAM)
    (src / "main.c").write_text(C_PROGRAM)
    (src / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(consumer C CXX)\nset(CMAKE_C_STANDARD 11)\n"
        "find_package(zmapi 1 REQUIRED)\n"
        "add_executable(cxx_enum main.cpp)\ntarget_link_libraries(cxx_enum PRIVATE zmapi::zmapi)\n"
        "add_executable(c_enum main.c)\ntarget_link_libraries(c_enum PRIVATE zmapi::zmapi)\n")
    _sh(["cmake", "-S", src, "-B", tmp_path / "b", "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={usr}",
         "-DCMAKE_C_COMPILER_LAUNCHER=", "-DCMAKE_CXX_COMPILER_LAUNCHER="], env=_clean_env())
    _sh(["cmake", "--build", tmp_path / "b"], env=_clean_env())
    _run_enumerators(box, libdir, [tmp_path / "b" / "cxx_enum", tmp_path / "b" / "c_enum"])


# ---- Completion and manual page -------------------------------------------

COMP_DRIVER = r"""
source /usr/share/bash-completion/bash_completion
source "$1"; shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
_zmcli
printf '%s\n' "${COMPREPLY[@]}"
"""


def _complete(box, script, words, env=None, trace=None):
    driver = Path(box.dirs["TMPDIR"]) / "complete.sh"
    driver.write_text(COMP_DRIVER)
    argv = ["bash", "--norc", "--noprofile", driver, script, *words]
    if trace:
        argv = ["strace", "-f", "-e", "trace=execve", "-o", trace, *argv]
    r = box.run(argv, env=env or box.env())
    assert r.returncode == 0, r.stderr
    return [w for w in r.stdout.splitlines() if w]


def _execs(trace):
    return [line for line in Path(trace).read_text().splitlines() if "execve(" in line and "= 0" in line]


@pytest.fixture(scope="module")
def contract(zmcli):
    root = _help(zmcli)
    return {
        "root": root,
        "channel": [c["path"].split()[1] for c in root["commands"] if c["path"].startswith("channel ")
                    and len(c["path"].split()) == 2],
        "message send": _help(zmcli, "message", "send"),
        "dbc message": [c["path"].split()[2] for c in root["commands"]
                        if c["path"].startswith("dbc message ")],
    }


def test_completion_offers_the_help_contract_and_starts_no_process(stage, box, contract, tmp_path):
    _, usr, _ = stage
    script = usr / "share/bash-completion/completions/zmcli"
    send_flags = _option_flags(contract["message send"])
    cases = [
        (["zmcli", ""], [c["name"] for c in contract["root"]["categories"]]),
        (["zmcli", "channel", ""], contract["channel"]),
        (["zmcli", "message", "send", "--"], send_flags),
        # As readline splits it ("--format" "=" "") and as one word.
        (["zmcli", "message", "send", "--format", "=", ""], ["text", "json", "jsonl", "csv"]),
        (["zmcli", "message", "send", "--format="], ["--format=text", "--format=json", "--format=jsonl",
                                                      "--format=csv"]),
        (["zmcli", "message", "send", "--checksum", "=", "e"], ["enhanced"]),
        (["zmcli", "dbc", "message", ""], contract["dbc message"]),
        (["zmcli", "--verbose", "dbc", "message", "s"], ["show"]),
    ]
    assert "--channel=" in send_flags and "--checksum=" in send_flags and "--format=" in send_flags
    assert sorted(contract["dbc message"]) == ["list", "show"]
    for i, (words, expected) in enumerate(cases):
        trace = tmp_path / f"trace{i}"
        got = _complete(box, script, words, trace=trace)
        assert sorted(got) == sorted(expected), words
        # Only bash itself was executed: every word lives in the script.
        assert len(_execs(trace)) == 1, (words, _execs(trace))


def test_completion_of_channel_values_asks_zmcli(stage, box, zmcli, tmp_path):
    _, usr, _ = stage
    bench = SimBench(box, zmcli)
    rows = list(csv.DictReader(io.StringIO(bench.run("channel", "enumerate", "--format=csv").stdout)))
    expected = [f"{r['sn']}/{r['port']}" if r["sn"] else str(i) for i, r in enumerate(rows)]
    assert any("/" in e for e in expected), rows
    env = dict(bench.env, PATH=f"{zmcli.parent}:{os.environ['PATH']}")
    trace = tmp_path / "trace"
    got = _complete(box, usr / "share/bash-completion/completions/zmcli",
                    ["zmcli", "message", "send", "--channel", "=", ""], env=env, trace=trace)
    assert got == expected
    assert any(str(zmcli) in line for line in _execs(trace))


def test_manual_page_renders_without_warnings(stage, contract):
    _, usr, _ = stage
    page = usr / "share/man/man1/zmcli.1"
    for width in ("80", "60"):
        r = _sh(["man", "--warnings", "-l", page], env=_clean_env(MANWIDTH=width, MAN_KEEP_FORMATTING="0"))
        assert r.stderr == "", r.stderr
        text = re.sub(r".\x08", "", r.stdout).replace("\u2010", "-")  # overstrike bold, hyphens
        assert "message send" in text and "--checksum=<auto|classic|enhanced>" in text
    source = page.read_text()
    for c in contract["root"]["categories"]:
        assert f".SS {c['name'].replace('-', chr(92) + '-')}" in source


# ---- Debian packages (slow: CPack, lintian) -------------------------------

PACKAGES = ("zmcli", "libzmapi1", "libzmapi-dev")


@pytest.fixture(scope="module")
def debs():
    _sh([SOURCE_DIR / "scripts" / "package", "--no-build"], timeout=900, env=_clean_env())
    found = {}
    for p in PACKAGES:
        hits = list(build_path("packages").glob(f"{p}_*.deb"))
        assert len(hits) == 1, (p, hits)
        found[p] = hits[0]
    return found


def test_packages_layout_and_metadata(debs):
    contents = {p: _sh(["dpkg-deb", "-c", d]).stdout for p, d in debs.items()}
    expect = {
        "zmcli": [r"\./usr/bin/zmcli$", r"\./usr/share/zmcli/res/uds\.xml$", r"\./usr/share/zmcli/web/index\.html$",
                  r"\./usr/lib/udev/rules\.d/60-zm-analyzers\.rules$",
                  r"\./usr/share/bash-completion/completions/zmcli$", r"\./usr/share/man/man1/zmcli\.1\.gz$"],
        "libzmapi1": [r"\./usr/lib/libzmapi\.so\.1\.\d+\.\d+$", r"\./usr/lib/libzmapi\.so\.1 -> libzmapi\.so\.1\.\d+\.\d+$"],
        "libzmapi-dev": [r"\./usr/include/zmapi\.h$", r"\./usr/lib/libzmapi\.so -> libzmapi\.so\.1$",
                         r"\./usr/lib/pkgconfig/zmapi\.pc$", r"\./usr/lib/cmake/zmapi/zmapiConfig\.cmake$"],
    }
    for p, patterns in expect.items():
        for pat in patterns:
            assert re.search(pat, contents[p], re.M), (p, pat, contents[p])
    # Each file ships in one package only.
    assert "libzmapi.so.1." not in contents["zmcli"] + contents["libzmapi-dev"].replace("-> libzmapi.so.1", "")
    version = re.search(r"VERSION (\d+\.\d+\.\d+)", (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)
    for p, d in debs.items():
        fields = _sh(["dpkg-deb", "-f", d, "Package", "Version", "Depends"]).stdout
        assert f"Package: {p}\n" in fields and f"Version: {version}\n" in fields, fields
    depends = _sh(["dpkg-deb", "-f", debs["zmcli"], "Depends"]).stdout
    # Computed by dpkg-shlibdeps, plus the library package of this tree.
    assert "libc6" in depends and "libyaml-0-2" in depends and "libzmapi1" in depends, depends
    assert "libusb-1.0-0" in _sh(["dpkg-deb", "-f", debs["libzmapi1"], "Depends"]).stdout


def test_packages_resolve_and_unpacked_tree_works(debs, box, tmp_path):
    r = box.run(["apt-get", "install", "--simulate", "-o", "Debug::NoLocking=1", *debs.values()],
                env=box.env(), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    for p in PACKAGES:
        assert re.search(rf"^Inst {re.escape(p)} ", r.stdout, re.M), r.stdout

    root = tmp_path / "root"
    for d in debs.values():
        _sh(["dpkg-deb", "-x", d, root])
    libdir = root / "usr/lib"
    v = box.run([LD_SO, "--library-path", libdir, root / "usr/bin/zmcli", "--version"], env=box.env(LD_LIBRARY_PATH=""))
    assert v.returncode == 0 and v.stdout.startswith("ZMCLI v"), v.stdout + v.stderr
    work = tmp_path / "work"
    work.mkdir()
    _run_enumerators(box, libdir, _build_with_pkg_config(root, libdir, work))


def test_lintian_reports_no_errors(debs):
    r = _sh(["lintian", "--no-tag-display-limit", *debs.values()], check=False, timeout=600)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], r.stdout
    assert r.returncode in (0, 2), r.stdout + r.stderr


# ---- A clone on its own ---------------------------------------------------

def test_clone_alone_runs_the_demo_and_skips_fixture_suites(box, tmp_path):
    """A clone of HEAD with nothing beside it. The demo runs from the clone
    (its scripts, its examples) with the already built programs: build/ is a
    link to this tree's build, so no second tree is compiled here. The
    clone's own configuration (no build) points its fixture setting at the
    missing ../shared/fixtures, and CTest reports the suites that need them
    as skipped with the reason."""
    empty = tmp_path / "empty"
    empty.mkdir()
    clone = empty / "zmcli"
    _sh(["git", "clone", "-q", "--no-local", SOURCE_DIR, clone])
    assert sorted(os.listdir(empty)) == ["zmcli"]
    assert not (empty / "shared").exists()
    (clone / "build").symlink_to(BUILD_DIR)
    r = box.run([clone / "scripts" / "demo"], env=box.env(), cwd=clone, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    # The frame encoded from the clone's example DBC came back decoded.
    received = [json.loads(x) for x in r.stdout.splitlines() if x.startswith("{")]
    decoded = [x["decoded"] for x in received if "decoded" in x]
    assert decoded and decoded[0]["message"] == "SeatMotorCmd", r.stdout
    assert decoded[0]["signals"]["MotorTorqueL"]["physical"] == -250, r.stdout

    tree = tmp_path / "clone-build"
    _sh(["cmake", "-S", clone, "-B", tree, "-G", "Ninja", "-DZM_BUILD_PERF=OFF"], env=_clean_env(), timeout=300)
    listed = _sh(["ctest", "--test-dir", tree, "-N"]).stdout
    assert "e2e_ldf_commands" in listed
    run = _sh(["ctest", "--test-dir", tree, "-R", "^e2e_ldf_commands$", "--output-on-failure", "-V"],
              env=_clean_env(), check=False)
    assert run.returncode == 0, run.stdout
    assert re.search(r"e2e_ldf_commands .*Skipped", run.stdout), run.stdout
    assert f"public fixtures not found at {empty}/shared/fixtures" in run.stdout
