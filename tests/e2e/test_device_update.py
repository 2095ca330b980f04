"""device update against the simulated generation-3 analyzer and its loader,
with our release helper talking to a release server on the sandbox's
loopback: UF2 rules, the release check, full updates (downloaded and local),
refused downloads, loader and re-enumeration failures, boot-volume rules,
selector and option errors, and the helper's time limit."""
from __future__ import annotations

import hashlib
import json
import os
import stat
import struct
import textwrap
import time
from pathlib import Path

import pytest

from conftest import build_path
from simbench import SimBench

LIBZMAPI = build_path("zmapi", "libzmapi.so")

MAGIC0, MAGIC1, MAGIC_END, FAMILY = 0x0A324655, 0x9E5D5157, 0x0AB16F30, 0x0A4D5048
BASE = 0x80020000
PORT = 8123

CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: g3, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 3.1.0.0, loader_delay_ms: 300}
    """)
# Another generation-3 device, a generation-2 device.
MORE = CONFIG + (
    '  - {name: g3b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 3.0.5.0}\n'
    '  - {name: g2, pid: 0x5021, serial: "10358", uid: 5A4D00000003, firmware: 2.6.0.0}\n')


def marker(version):
    return bytes(version) + b"\xff" * 12 + b"\x00" * 16


def uf2(nblocks=4, version=(3, 2, 0, 0), at=((1, 40),), tweak=None) -> bytes:
    """A valid image of nblocks with a marker at (block, payload offset) places;
    tweak(k, fields) may change a block's header words before packing."""
    out = bytearray()
    for k in range(nblocks):
        fields = [MAGIC0, MAGIC1, 0x2000, BASE + 256 * k, 256, k, nblocks, FAMILY]
        if tweak:
            tweak(k, fields)
        payload = bytearray((k * 7 + i) & 0xFF for i in range(256))
        payload = bytearray(b if b != 3 else 4 for b in payload)   # no accidental marker start
        for blk, off in at:
            if blk == k:
                m = marker(version)
                payload[off:off + len(m)] = m[:256 - off]
            if blk == k - 1 and off > 224:   # the marker's tail in the next payload
                payload[0:off + 32 - 256] = marker(version)[256 - off:]
        block = struct.pack("<8I", *fields) + bytes(payload) + bytes(476 - 256) + struct.pack("<I", MAGIC_END)
        out += block
    return bytes(out)


def set_field(index, value, block=None):
    def tweak(k, f):
        if block is None or k == block:
            f[index] = value(f[index]) if callable(value) else value
    return tweak


class Rig:
    """Simulator with a boot-volume directory, a release server directory and
    the environment zmcli needs to find both."""

    def __init__(self, sandbox, zmcli, config=CONFIG, server=True):
        self.sandbox = sandbox
        root = Path(sandbox.root)
        self.boot = root / "boot"
        self.www = root / "www"
        self.boot.mkdir()
        (self.boot / "by-label").mkdir()
        (self.boot / "mountinfo").write_text("21 1 8:2 / / rw - ext4 /dev/sda2 rw\n")
        (self.www / "5021").mkdir(parents=True)
        env = {"ZMSIM_BOOT_DIR": str(self.boot), "ZMCLI_DISK_LABEL_DIR": str(self.boot / "by-label"),
               "ZMCLI_MOUNTINFO": str(self.boot / "mountinfo"),
               "ZMCLI_FIRMWARE_RELEASE_URL": f"http://127.0.0.1:{PORT}"}
        self.bench = SimBench(sandbox, zmcli, config, env=env)
        for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            self.bench.env.pop(var, None)
        self.server = None
        if server:
            self.server = sandbox.popen(["/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                         str(PORT), "--directory", str(self.www)], env=self.bench.env)
            line = self.server.stdout.readline()
            assert "Serving HTTP" in line, line

    def publish(self, latest="3.2.0.0", image: bytes | None = None, sha=True, notes="Fixes.", **extra):
        record = {"latest_version": latest, "changelist_url": "http://x/changes", "release_notes": notes}
        if image is not None:
            (self.www / "5021" / "fw.uf2").write_bytes(image)
            record["image"] = "fw.uf2"
            if sha is True:
                record["sha256"] = hashlib.sha256(image).hexdigest()
            elif sha:
                record["sha256"] = sha
        record.update(extra)
        (self.www / "5021" / "release.json").write_text(json.dumps(record))

    def run(self, *words, timeout=60):
        return self.bench.run("device", "update", *words, timeout=timeout)

    def requests(self):
        """Stops the release server; the paths it was asked for."""
        self.server.terminate()
        err = self.server.communicate(timeout=10)[1]
        return [line.split('"GET ')[1].split()[0] for line in err.splitlines() if '"GET ' in line]

    def boot_requests(self, dev="g3"):
        return self.bench.ctrl_requests(dev, request=255)

    def rundir_files(self):
        d = Path(self.sandbox.dirs["TMPDIR"]) / "zmcli-0"
        return sorted(p.name for p in d.iterdir() if p.name.startswith(("zmw", "zmf"))) if d.exists() else []

    def firmware(self, dev="g3"):
        return json.loads(self.bench.ctl("loader", dev, "status"))["firmware"]


def install_helper(rig, body: str) -> Path:
    """A release helper look-alike under $ZMCLI_HOME (first in the lookup)."""
    home = Path(rig.sandbox.root) / "zmhome"
    helper = home / "share" / "zmcli" / "packaging" / "firmware-release"
    helper.parent.mkdir(parents=True)
    helper.write_text("#!/bin/sh\n" + body)
    helper.chmod(0o755)
    rig.bench.env["ZMCLI_HOME"] = str(home)
    return helper


# ---------------------------------------------------------------- UF2 rules

UF2_BAD = {
    "513 bytes": uf2() + b"\0",
    "empty": b"",
    "address gap": uf2(tweak=set_field(3, BASE + 256 * 2, block=1)),
    "first address": uf2(tweak=set_field(3, lambda a: a + 0x100)),
    "magic 0": uf2(tweak=set_field(0, 0, block=2)),
    "magic 1": uf2(tweak=set_field(1, 0, block=0)),
    "final magic": uf2()[:-4] + b"\0\0\0\0",
    "not-main-flash flag": uf2(tweak=set_field(2, 0x2001)),
    "family flag missing": uf2(tweak=set_field(2, 0)),
    "payload size": uf2(tweak=set_field(4, 128, block=1)),
    "block number": uf2(tweak=set_field(5, 7, block=2)),
    "zero block count": uf2(tweak=set_field(6, 0)),
    "block count changes": uf2(tweak=set_field(6, 5, block=3)),
    "block count mismatch": uf2(tweak=set_field(6, 5)),
    "family id": uf2(tweak=set_field(7, 0x12345678, block=1)),
    "end above 0x80100000": uf2(nblocks=(0x80100000 - BASE) // 256 + 1, at=((0, 0),)),
    "marker absent": uf2(at=()),
    "marker twice": uf2(at=((0, 0), (2, 100))),
    "marker twice, same block": uf2(at=((1, 0), (1, 200))),
    "marker across payloads": uf2(at=((1, 240),)),
    "marker first byte 2": uf2(version=(2, 9, 0, 0)),
}


def test_uf2_rules_refuse_before_any_device_request(sandbox, zmcli):
    rig = Rig(sandbox, zmcli, server=False)
    bench = rig.bench
    files = Path(sandbox.root) / "img"
    files.mkdir()
    # The largest image that still ends at 0x80100000 is fine for the rules.
    good = uf2(nblocks=(0x80100000 - BASE) // 256, at=((5, 224),))
    (files / "good.uf2").write_bytes(good)
    for i, (name, data) in enumerate(UF2_BAD.items()):
        path = files / f"bad{i}.uf2"
        path.write_bytes(data)
        bench.ctl("log-clear", "g3")
        r = rig.run("10356", f"--file={path}", "--force")
        assert r.returncode == 1, name
        assert r.stderr == (f"ERROR: Local image {path} failed VEV UF2 safety validation (family flags, 256-byte "
                            "payloads, contiguous application range, and exactly one embedded version are "
                            "required)\n"), name
        assert bench.log("g3", "ctrl") == [], name
    # The valid one passes the rules and goes on to the device.
    bench.ctl("stall", "g3", "255", "on")
    r = rig.run("10356", f"--file={files / 'good.uf2'}", "--force", "--timeout=1000")
    assert "failed VEV UF2" not in r.stderr and len(rig.boot_requests()) == 1


# ---------------------------------------------------------------- check

def test_check_states_in_text_and_json(sandbox, zmcli):
    rig = Rig(sandbox, zmcli)
    cases = [
        ("3.2.0.0", "update_available",
         "Device 10356 firmware update available: 3.1.0.0 -> 3.2.0.0 (CID 5021)\n\nFixes.\n"),
        ("3.1.0.0", "up_to_date", "Device 10356 firmware 3.1.0.0 is already up to date (CID 5021).\n"),
        ("3.0.9.0", "local_newer",
         "Device 10356 firmware 3.1.0.0 is newer than the latest published version 3.0.9.0 (CID 5021).\n"),
    ]
    for latest, state, text in cases:
        rig.publish(latest, image=uf2(version=tuple(map(int, latest.split(".")))))
        r = rig.run("10356", "--check")
        assert (r.returncode, r.stdout, r.stderr) == (0, text, ""), state
        r = rig.run("--device=5A4D00000001", "--check", "--format=json")
        assert r.returncode == 0, r.stderr
        doc = json.loads(r.stdout)
        assert doc == {"status": "ok", "action": "device_update_check", "device": "5A4D00000001",
                       "uid": "5A4D00000001", "cid": "5021", "current_version": "3.1.0.0", "latest_version": latest,
                       "update_available": state == "update_available", "state": state,
                       "changelist_url": "http://x/changes", "release_notes": "Fixes."}
    assert rig.boot_requests() == [] and rig.rundir_files() == []


@pytest.mark.parametrize("record", [
    '{"latest_version": "3.2"}',
    '{"latest_version": "3.2.0.256"}',
    '{"latest_version": "3.2.0.0 "}',
    'not json',
    '[]',
])
def test_malformed_release_record(sandbox, zmcli, record):
    rig = Rig(sandbox, zmcli)
    (rig.www / "5021" / "release.json").write_text(record)
    for words in (["--check"], []):
        r = rig.run("10356", *words)
        assert r.returncode == 1
        assert r.stderr.startswith("ERROR: Unable to read or validate the CID 5021 firmware changelist"), r.stderr
    assert rig.boot_requests() == [] and rig.rundir_files() == []


def test_up_to_date_downloads_nothing_unless_forced(sandbox, zmcli):
    rig = Rig(sandbox, zmcli)
    rig.publish("3.1.0.0", image=uf2(version=(3, 1, 0, 0)))
    r = rig.run("10356")
    assert (r.returncode, r.stdout) == (0, "Device 10356 firmware 3.1.0.0 is already up to date (CID 5021).\n")
    assert rig.boot_requests() == []
    r = rig.run("10356", "--force", "--format=json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert (doc["previous_version"], doc["current_version"], doc["forced"], doc["source"]) == \
        ("3.1.0.0", "3.1.0.0", True, "cid_server")
    assert len(rig.boot_requests()) == 1
    # Only the forced run fetched the image.
    assert rig.requests().count("/5021/fw.uf2") == 1


# ---------------------------------------------------------------- full updates

def test_downloaded_update(sandbox, zmcli):
    rig = Rig(sandbox, zmcli)
    rig.publish("3.2.0.0", image=uf2(nblocks=64, version=(3, 2, 0, 0)))
    r = rig.run("10356", "--format=json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"status": "ok", "action": "device_update", "state": "completed",
                                    "device": "10356", "uid": "5A4D00000001", "cid": "5021",
                                    "previous_version": "3.1.0.0", "current_version": "3.2.0.0", "forced": False,
                                    "source": "cid_server"}
    assert len(rig.boot_requests()) == 1
    assert rig.firmware() == "3.2.0.0"
    events = [e["data"] for e in rig.bench.log("g3", "event") if "loader" in e["data"]]
    assert events == [{"loader": "entered"}, {"loader": "accepted", "version": "3.2.0.0"}]
    # The volume is gone with the loader; the download was removed.
    assert list((rig.boot / "by-label").iterdir()) == [] and rig.rundir_files() == []


def test_local_file_forced_update(sandbox, zmcli):
    rig = Rig(sandbox, zmcli, server=False)
    image = Path(sandbox.root) / "fw.uf2"
    image.write_bytes(uf2(version=(3, 0, 7, 1)))
    r = rig.run("10356", f"--file={image}", "--force")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "Device 10356 firmware updated successfully: 3.1.0.0 -> 3.0.7.1 (CID 5021).\n"
    assert rig.firmware() == "3.0.7.1" and image.exists()


@pytest.mark.parametrize("case", ["wrong digest", "wrong marker version", "no sha256", "bad UF2", "missing image"])
def test_refused_downloads(sandbox, zmcli, case):
    rig = Rig(sandbox, zmcli)
    good = uf2(version=(3, 2, 0, 0))
    if case == "wrong digest":
        rig.publish(image=good, sha="0" * 64)
        why = f"sha256 {hashlib.sha256(good).hexdigest()} does not match the release's {'0' * 64}"
    elif case == "wrong marker version":
        rig.publish(image=uf2(version=(3, 3, 0, 0)))
        why = "the image carries version 3.3.0.0, not the release's 3.2.0.0"
    elif case == "no sha256":
        rig.publish(image=good, sha=None)
        why = "the release record carries no sha256"
    elif case == "bad UF2":
        rig.publish(image=good + b"\0" * 512)
        why = "the image failed VEV UF2 safety validation"
    else:
        rig.publish(image=good)
        (rig.www / "5021" / "fw.uf2").unlink()
        why = "release helper exited with code 1"
    r = rig.run("10356")
    assert r.returncode == 1
    assert r.stderr.startswith(f"ERROR: Unable to download firmware 3.2.0.0 for CID 5021: {why}"), r.stderr
    assert rig.boot_requests() == [] and rig.rundir_files() == []
    assert rig.firmware() == "3.1.0.0"


def test_loader_and_return_failures_keep_the_recovery_file(sandbox, zmcli):
    rig = Rig(sandbox, zmcli)
    bench = rig.bench
    rig.publish(image=uf2(version=(3, 2, 0, 0)))

    bench.ctl("stall", "g3", "255", "on")   # no loader
    r = rig.run("10356", "--timeout=1000")
    assert r.returncode == 1
    assert r.stderr.startswith("ERROR: Device 10356 did not enter RAREZER/ZMBOOT after the generation-3 boot "
                               "command: "), r.stderr
    assert rig.rundir_files() == []
    bench.ctl("stall", "g3", "255", "off")

    bench.ctl("loader", "g3", "old-version", "on")   # back, but with the old firmware
    r = rig.run("10356", "--timeout=1500")
    assert r.returncode == 1
    prefix = ("ERROR: Firmware was copied but device 10356 did not re-enumerate as 3.2.0.0 (last observed: 3.1.0.0); "
              "recovery file preserved at ")
    assert r.stderr.startswith(prefix), r.stderr
    kept = Path(r.stderr[len(prefix):].strip())
    assert kept.read_bytes() == uf2(version=(3, 2, 0, 0))
    kept.unlink()
    bench.ctl("loader", "g3", "old-version", "off")

    bench.ctl("delay", "g3", "300", "-1")   # never back
    r = rig.run("10356", "--timeout=1000")
    assert r.returncode == 1
    prefix = ("ERROR: Firmware was copied but device 10356 did not re-enumerate as 3.2.0.0 (last observed: not seen); "
              "recovery file preserved at ")
    assert r.stderr.startswith(prefix), r.stderr
    assert Path(r.stderr[len(prefix):].strip()).is_file()


BOOT_COMMAND = """\
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.ZM_OpenCan.restype = ctypes.c_void_p
assert lib.ZM_Init() == 0
h = lib.ZM_OpenCan(0)
assert h
dev = ctypes.c_void_p()
assert lib.ZM_GetDevice(ctypes.c_void_p(h), ctypes.byref(dev)) == 0
print(lib.ZM_Control(dev, 255, 0, 0, None, 0))
"""


def wait_for(predicate, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def test_loader_checks_what_lands_on_its_volume(sandbox, zmcli):
    rig = Rig(sandbox, zmcli, server=False)
    bench = rig.bench
    r = sandbox.run(["/usr/bin/python3", "-c", BOOT_COMMAND, str(LIBZMAPI)], env=bench.env)
    assert r.returncode == 0, r.stderr
    status = lambda: json.loads(bench.ctl("loader", "g3", "status"))
    volume = Path(status()["volumes"][0])
    assert os.readlink(rig.boot / "by-label" / "RAREZER") == str(rig.boot / "dev" / "g3-RAREZER")
    assert f" {volume} " in (rig.boot / "mountinfo").read_text()
    for bad in (uf2(at=()), uf2(tweak=set_field(3, BASE + 512, block=1)), uf2()[:-1]):
        (volume / "ZMCLI_UPDATE.BIN").write_bytes(bad)
        n = status()["rejected"]
        assert wait_for(lambda: status()["rejected"] > n)
        assert status()["active"] and '"present":false' in bench.ctl("devices")
    (volume / "ZMCLI_UPDATE.BIN").write_bytes(uf2(version=(3, 4, 5, 6)))
    assert wait_for(lambda: not status()["active"])
    assert not volume.exists() and not (rig.boot / "by-label" / "RAREZER").exists()
    assert wait_for(lambda: '"present":true' in bench.ctl("devices").replace(" ", ""))
    assert status()["firmware"] == "3.4.5.6"


def test_boot_volume_rules(sandbox, zmcli):
    rig = Rig(sandbox, zmcli, server=False)
    bench = rig.bench
    img = Path(sandbox.root) / "fw.uf2"
    img.write_bytes(uf2(version=(3, 2, 0, 0)))
    labels = rig.boot / "by-label"

    # A labelled device that nobody mounted.
    (rig.boot / "sdz1").write_text("")
    (labels / "ZMBOOT").symlink_to(rig.boot / "sdz1")
    r = rig.run("10356", f"--file={img}", "--force")
    assert r.returncode == 1
    assert r.stderr == (f"ERROR: Boot volume ZMBOOT ({rig.boot / 'sdz1'}) is not mounted; mount or disconnect it "
                        "before updating 10356\n")
    # The same device mounted: an existing boot volume.
    mnt = rig.boot / "mnt"
    mnt.mkdir()
    with open(rig.boot / "mountinfo", "a") as f:
        f.write(f"40 21 8:9 / {mnt} rw - vfat {rig.boot / 'sdz1'} rw\n")
    r = rig.run("10356", f"--file={img}", "--force")
    assert r.stderr == ("ERROR: An RAREZER/ZMBOOT volume already exists; disconnect or recover it before updating "
                        "10356\n")
    assert rig.boot_requests() == []
    (labels / "ZMBOOT").unlink()

    # Two volumes appear: nothing is copied, the image stays where it was.
    bench.ctl("loader", "g3", "second-volume", "on")
    r = rig.run("10356", f"--file={img}", "--force", "--timeout=2000")
    assert r.returncode == 1
    assert r.stderr.startswith("ERROR: Found 2 RAREZER/ZMBOOT volumes (RAREZER at "), r.stderr
    assert r.stderr.endswith(f"; refusing to copy to any; recovery file preserved at {img}\n")
    status = json.loads(bench.ctl("loader", "g3", "status"))
    assert status["active"] and len(status["volumes"]) == 2
    assert not any(os.path.exists(os.path.join(v, "ZMCLI_UPDATE.BIN")) for v in status["volumes"])


# ---------------------------------------------------------------- selection and options

@pytest.mark.parametrize("words,error", [
    (["--check", "--force"], "--check cannot be combined with --force"),
    (["--check", "--file=x.uf2"], "--check cannot be combined with --file"),
    (["--file=x.uf2"], "--file requires --force to authorize a local firmware installation"),
    (["--file"], "--file requires a value"),   # the registry answers first
    (["--file=a", "--file=b", "--force"], "Conflicting or empty --file values"),
    (["--file=", "--force"], "Conflicting or empty --file values"),
    (["--timeout"], "--timeout requires a value"),
    (["--timeout=1000", "--timeout=2000"], "Conflicting --timeout values"),
    (["--timeout=1e3"], "--timeout must be an integer number of milliseconds"),
    (["--timeout=999"], "--timeout must be between 1000 and 120000 ms"),
    (["--timeout=120001"], "--timeout must be between 1000 and 120000 ms"),
    (["--bogus"], "unknown option '--bogus' for device.update"),
    (["--device"], "--device requires a value"),
    (["12"], "Invalid device selector '12'; use a 4-6 digit serial, 12-character UID, or either followed by /port"),
    (["10356", "--device=10357"], "Conflicting device selectors '10356' and '10357'"),
    (["10356/0", "--channel=10356/1"], "Conflicting device selectors '10356/0' and '10356/1'"),
    ([], "Multiple generation-3 devices are connected; specify a serial or UID"),
    (["99999", "--check"], "Device '99999' was not found"),
    (["10358", "--check"], "Device 10358 uses generation-2 firmware; this release supports VEV generation 3 only"),
])
def test_selector_and_option_errors(sandbox, zmcli, words, error):
    rig = Rig(sandbox, zmcli, MORE, server=False)
    r = rig.run(*words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"ERROR: {error}\n")
    assert all(rig.boot_requests(d) == [] for d in ("g3", "g3b", "g2"))


def test_no_generation3_device(sandbox, zmcli):
    rig = Rig(sandbox, zmcli, "socketcand: {port: 0}\ndevices:\n  - {name: g2, pid: 0x5021, serial: \"10358\", "
              "firmware: 2.6.0.0}\n", server=False)
    r = rig.run("--check")
    assert r.stderr == "ERROR: No supported local generation-3 device was found\n"


# ---------------------------------------------------------------- the helper

def test_sleeping_helper_is_killed_at_its_limit(sandbox, zmcli):
    rig = Rig(sandbox, zmcli, server=False)
    pids = Path(sandbox.root) / "pids"
    install_helper(rig, f'sleep 300 & echo $! > {pids}\necho $$ >> {pids}\nwait\n')
    rig.bench.env["ZMCLI_FIRMWARE_HELPER_TIMEOUT_MS"] = "1000"
    start = time.monotonic()
    r = rig.run("10356", "--check")
    assert time.monotonic() - start < 30
    assert r.returncode == 1
    assert r.stderr == ("ERROR: Unable to read or validate the CID 5021 firmware changelist: release helper timed "
                        "out after 1000 ms\n")
    def gone(pid):
        try:
            return "Z" in Path(f"/proc/{pid}/stat").read_text().split()[2]
        except FileNotFoundError:
            return True

    # SIGKILL is delivered at once but a process on another CPU takes a
    # moment to end: allow that, never the helper's 300 s.
    deadline = time.monotonic() + 10
    for pid in map(int, pids.read_text().split()):
        while not gone(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert gone(pid), pid
    assert rig.rundir_files() == []


def test_helper_in_current_directory_is_never_run(sandbox, zmcli):
    # A copy of the program with no packaged helper beside it: only the
    # look-alike in the current directory could be found.
    bindir = Path(sandbox.root) / "bin"
    bindir.mkdir()
    lone = bindir / "zmcli"
    lone.write_bytes(Path(zmcli).read_bytes())
    lone.chmod(0o755)
    rig = Rig(sandbox, lone, server=False)
    cwd = Path(sandbox.root) / "work"
    ran = Path(sandbox.root) / "ran"
    (cwd / "packaging").mkdir(parents=True)
    fake = cwd / "packaging" / "firmware-release"
    fake.write_text(f"#!/bin/sh\ntouch {ran}\nexit 0\n")
    fake.chmod(0o755)
    rig.bench.cwd = str(cwd)
    r = rig.run("10356", "--check")
    assert r.returncode == 1
    assert r.stderr == ("ERROR: Unable to read or validate the CID 5021 firmware changelist: release helper "
                        "packaging/firmware-release was not found\n")
    assert not ran.exists()


def test_helper_output_stays_off_stdout(sandbox, zmcli):
    rig = Rig(sandbox, zmcli, server=False)
    install_helper(rig, textwrap.dedent("""\
        echo "chatter on stdout"; echo "chatter on stderr" >&2
        while [ $# -gt 0 ]; do [ "$1" = --result-path ] && out=$2; shift; done
        printf '{"cid":"5021","current_version":"3.1.0.0","latest_version":"3.1.0.0","state":"up_to_date"}' > "$out"
        """))
    r = rig.run("10356", "--check", "--format=json")
    assert r.returncode == 0 and json.loads(r.stdout)["state"] == "up_to_date"
    assert "chatter" not in r.stdout + r.stderr


def test_a_fifo_as_the_local_image_is_refused_at_once(sandbox, zmcli):
    # Opening a FIFO for reading would wait for a writer that never comes.
    rig = Rig(sandbox, zmcli, MORE, server=False)
    fifo = sandbox.root / "image.uf2"
    os.mkfifo(fifo)
    r = rig.run("10357", f"--file={fifo}", "--force")
    assert r.returncode == 1 and str(fifo) in r.stderr, r.stderr
    assert all(rig.boot_requests(d) == [] for d in ("g3", "g3b", "g2"))


def test_check_without_a_release_server_says_so(sandbox, zmcli):
    """The helper's own reason reaches the error, with or without --verbose."""
    rig = Rig(sandbox, zmcli, server=False)
    rig.bench.env.pop("ZMCLI_FIRMWARE_RELEASE_URL")
    for verbose in ([], ["--verbose"]):
        r = rig.bench.run(*verbose, "device", "update", "10356", "--check")
        assert r.returncode == 1
        assert r.stderr.splitlines()[-1] == (
            "ERROR: Unable to read or validate the CID 5021 firmware changelist: release helper exited with code 1: "
            "no release server configured (set ZMCLI_FIRMWARE_RELEASE_URL)"), r.stderr
    assert rig.boot_requests() == [] and rig.rundir_files() == []
