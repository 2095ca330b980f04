"""Standalone `uds unlock` against the simulator's UDS node, which checks the
key with its own copy of the test algorithm: the level table, the refusals
that send nothing, key libraries that fail (a failure sends no key), the
node's wrong-key, attempt-limit and delay answers, and no seed or key byte
in anything zmcli prints."""
from __future__ import annotations

import json
import os
import textwrap
import time

import pytest

from conftest import build_path
from simbench import SimBench

EP = ["--channel=10356/0", "--request-id=0x7E0", "--response-id=0x7E8"]

CONFIG = textwrap.dedent("""\
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
    uds_nodes:
      - {name: ecu, bus: A, request_id: 0x7E0, response_id: 0x7E8, attempts: 2, lockout_ms: 600}
    """)


def lib(kind: str) -> str:
    path = build_path("tests", "tools", f"libzm_seedkey_{kind}.so")
    assert path.exists(), f"{path} not built (target zm_seedkey_plugins)"
    return str(path)


def expected_key(seed: bytes, level: int) -> bytes:
    return bytes(((b ^ 0x5A) + (level | 1) + 7 * i) & 0xFF for i, b in enumerate(seed))


class Bench(SimBench):
    def __init__(self, sandbox, zmcli):
        super().__init__(sandbox, zmcli, CONFIG)

    def node_log(self) -> list[tuple[str, str]]:
        return [(e["dir"], e["data"].upper()) for e in map(json.loads, self.ctl("uds", "log", "ecu").splitlines())]

    def unlock(self, *words, fmt="json"):
        return self.run("uds", "unlock", *EP, *words, f"--format={fmt}")


@pytest.fixture
def bench(sandbox, zmcli):
    return Bench(sandbox, zmcli)


def secrets_of(log):
    """Seeds the node handed out and keys the tester sent, as hex."""
    out = []
    for direction, data in log:
        if direction == "tx" and data.startswith("67") and len(data) > 4:
            out.append(data[4:])
        if direction == "rx" and data.startswith("27") and int(data[2:4], 16) % 2 == 0 and len(data) > 4:
            out.append(data[4:])
    return out


@pytest.mark.parametrize("level,seed_sub", [("0x11", 0x11), ("0x01", 0x01), ("0x10", 0x11), ("3", 0x03),
                                            ("0x7D", 0x7D)])
def test_levels_unlock_with_the_key_the_node_checks(bench, level, seed_sub):
    r = bench.unlock(f"--level={level}", f"--algo={lib('both')}")
    assert r.returncode == 0, (r.stdout, r.stderr)
    doc = json.loads(r.stdout)
    assert doc == {"status": "ok", "level": int(level, 0), "algo": lib("both"), "seed_size": 4, "key_size": 4}
    log = bench.node_log()
    assert [d for d, _ in log] == ["rx", "tx", "rx", "tx"]
    seed = bytes.fromhex(log[1][1][4:])
    assert log[0][1] == f"27{seed_sub:02X}"
    assert log[2][1] == f"27{seed_sub + 1:02X}" + expected_key(seed, seed_sub).hex().upper()
    assert log[3][1] == f"67{seed_sub + 1:02X}"
    assert json.loads(bench.ctl("uds", "status", "ecu"))["unlocked"] == seed_sub
    for secret in secrets_of(log):
        assert secret not in (r.stdout + r.stderr).upper()


def test_text_output_and_pending_seed_answer_and_escaped_path(bench, sandbox):
    # The plain entry point alone, a path JSON must escape, and an ECU busy
    # twice before handing out the seed.
    odd = sandbox.root / 'key "lib"\\dir'
    odd.mkdir()
    (odd / "k.so").symlink_to(lib("ex"))
    bench.ctl("uds", "script", "ecu", "2711", "pending=2", "gap=20", "times=1", "builtin")
    r = bench.unlock("--level=0x11", f"--algo={odd / 'k.so'}")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert json.loads(r.stdout)["algo"] == str(odd / "k.so")
    r = bench.unlock("--level=0x03", f"--algo={lib('both')}", fmt="text")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"Security level 0x3 unlocked via {lib('both')} (seed=4 bytes, key=4 bytes)\n"
    log = bench.node_log()
    assert [d for d, x in log if x == "7F2778"] == ["tx", "tx"]
    for secret in secrets_of(log):
        assert secret != "00000000"  # an unlocked level hands out zeros; these were fresh
        assert secret not in (r.stdout + r.stderr).upper()


@pytest.mark.parametrize("words,message", [
    (["--level=0x7E", "--algo=LIB"], "--level 0x7E out of range (expected e.g. 0x11)"),
    (["--level=0x7F", "--algo=LIB"], "--level 0x7F out of range (expected e.g. 0x11)"),
    (["--level=0", "--algo=LIB"], "--level 0 out of range (expected e.g. 0x11)"),
    (["--level=0x11x", "--algo=LIB"], "--level 0x11x out of range (expected e.g. 0x11)"),
    (["--algo=LIB"], "--level is required"),
    ([], "--level is required"),
    (["--level=0x11"], "--algo is required (path to security DLL/.so)"),
    (["--level=0x11", "--algo=libzm_seedkey_both.so"], "could not be loaded as a DLL (not a library path"),
    (["--level=0x11", "--algo=/nonexistent/key.so"], "could not be loaded as a DLL (/nonexistent/key.so: cannot open"),
    (["--level=0x11", "--algo=NONE"], "does not export GenerateKeyEx or GenerateKeyExOpt"),
])
def test_refusals_send_nothing(bench, words, message):
    words = [w.replace("LIB", lib("both")).replace("NONE", lib("none")) for w in words]
    r = bench.unlock(*words, fmt="text")
    assert r.returncode == 1
    assert message in r.stderr, r.stderr
    assert bench.node_log() == []


@pytest.mark.parametrize("kind,message", [
    ("error", "failed with result 5; no key sent"),
    ("empty", "returned an empty key; no key sent"),
    ("oversize", "reported a 65-byte key, more than the 64-byte buffer; no key sent"),
    ("crash", "the library crashed the key process (signal 11); no key sent"),
    ("hang", "gave no key: no answer within 500 ms (stopped); no key sent"),
])
def test_failing_libraries_send_no_key(bench, kind, message):
    r = bench.unlock("--level=0x11", f"--algo={lib(kind)}", "--timeout=500")
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert message in doc["message"], doc
    log = bench.node_log()
    assert [x for _, x in log][:1] == ["2711"]
    assert not any(x.startswith("2712") for _, x in log), log
    seed = log[1][1][4:]
    assert seed not in (r.stdout + r.stderr).upper()


def test_node_checks_keys_attempts_and_delay(bench):
    def request(*hexwords):
        r = bench.run("uds", "request", *hexwords, *EP, "--format=json")
        return json.loads(r.stdout) if r.stdout.startswith("{") else {"raw": r.stdout + r.stderr}

    def answer(*hexwords):
        bench.ctl("uds", "log-clear", "ecu")
        request(*hexwords)
        tx = [x for d, x in bench.node_log() if d == "tx"]
        return tx[-1] if tx else None

    assert answer("27", "12", "00", "00", "00", "00") == "7F2724"  # no seed asked for
    assert answer("27", "11").startswith("6711")
    assert answer("27", "12", "00", "00", "00", "00") == "7F2735"  # wrong key
    assert answer("27", "11").startswith("6711")
    assert answer("27", "12", "00", "00", "00", "00") == "7F2736"  # second wrong key: attempts exceeded
    assert answer("27", "11") == "7F2737"                           # delay not expired
    # The unlock command says what went wrong without printing the answer's secret.
    r = bench.unlock("--level=0x11", f"--algo={lib('both')}", fmt="text")
    assert r.returncode == 1 and "invalid seed response (expected 67 11)" in r.stderr
    # After the delay (600 ms) a rejected key (scripted) is reported as such.
    time.sleep(0.8)
    bench.ctl("uds", "script", "ecu", "2712", "nrc=35", "times=1")
    r = bench.unlock("--level=0x11", f"--algo={lib('both')}", fmt="text")
    assert r.returncode == 1 and "security unlock rejected (key not accepted by ECU)" in r.stderr, r.stderr
    # A correct key unlocks, and the level's next seed is zero.
    r = bench.unlock("--level=0x11", f"--algo={lib('both')}")
    assert r.returncode == 0, r.stdout
    assert answer("27", "11") == "671100000000"
