"""Log files against an independent implementation: python-can reads the BLF
and ASC files our writers produce, our readers read what python-can writes,
and both read the third-party fixtures alike."""
import json
import os
import random
import resource
import signal
import subprocess
from pathlib import Path

import can
import pytest

from conftest import FIXTURES, SOURCE_DIR, build_path, needs_fixtures

LOGTOOL = build_path("tests", "logging", "zm_logtool")
GOLDEN = SOURCE_DIR / "tests" / "logging" / "golden"
T0 = 1767323045678000000  # 2026-01-02 03:04:05.678 UTC
DLC_LEN = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]


@pytest.fixture(scope="module", autouse=True)
def utc():
    if not LOGTOOL.exists():
        pytest.fail(f"zm_logtool not built at {LOGTOOL}")
    old = os.environ.get("TZ")
    os.environ["TZ"] = "UTC"
    yield
    if old is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = old


def run_tool(*args, stdin=None, limit_bytes=None):
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_bytes, limit_bytes))

    return subprocess.run([str(LOGTOOL), *map(str, args)], input=stdin, capture_output=True, text=True,
                          timeout=120, preexec_fn=limit if limit_bytes else None)


def our_frames(path):
    out = run_tool("read", path)
    assert out.returncode == 0, out.stderr
    lines = [json.loads(l) for l in out.stdout.splitlines()]
    return lines[:-1], lines[-1]


def pc_frames(path):
    reader = can.BLFReader(str(path)) if str(path).lower().endswith(".blf") else can.ASCReader(str(path))
    return list(reader)


# ---- traffic described once, written by both sides ---------------------------

def make_traffic(count, seed=7):
    rnd = random.Random(seed)
    recs = []
    t = T0
    for i in range(count):
        t += rnd.randrange(1, 3_000_000)
        kind = i % 8
        ch = 1 + rnd.randrange(3)
        if kind == 7:
            data = bytes(rnd.randrange(256) for _ in range(rnd.randrange(9)))
            recs.append(dict(lin=True, ch=ch, t=t, id=rnd.randrange(64), data=data, cks=rnd.randrange(256),
                             enh=rnd.randrange(2), tx=bool(rnd.randrange(2))))
            continue
        ext = kind in (1, 4)
        fd = kind in (3, 4, 5)
        rtr = kind == 2
        dlc = rnd.randrange(16) if fd else (rnd.randrange(9, 16) if kind == 6 else rnd.randrange(9))
        n = DLC_LEN[dlc] if fd else min(8, DLC_LEN[dlc])
        recs.append(dict(lin=False, ch=ch, t=t, id=rnd.randrange(1 << 29) if ext else rnd.randrange(1 << 11), ext=ext,
                         fd=fd, rtr=rtr, brs=fd and bool(rnd.randrange(2)), esi=fd and bool(rnd.randrange(2)),
                         tx=bool(rnd.randrange(2)), dlc=dlc, data=b"" if rtr else bytes(rnd.randrange(256) for _ in range(n))))
    return recs


def tool_input(recs):
    lines = []
    for r in recs:
        data = r["data"].hex() or "-"
        if r["lin"]:
            lines.append(f"lin {r['ch']} {r['t']} {r['id']:x} {r['cks']:x} {r['enh']} {'t' if r['tx'] else 'r'} {data}")
        else:
            flags = "".join(c for c, on in (("x", r["ext"]), ("r", r["rtr"]), ("f", r["fd"]), ("b", r["brs"]),
                                            ("e", r["esi"]), ("t", r["tx"])) if on) or "-"
            lines.append(f"can {r['ch']} {r['t']} {r['id']:x} {flags} {r['dlc']} {data}")
    return "\n".join(lines) + "\n"


def write_ours(path, recs, start=0):
    out = run_tool("write", path, start, stdin=tool_input(recs))
    assert out.returncode == 0, out.stderr
    return out


# ---- our files, python-can reads ---------------------------------------------

def test_our_blf_is_read_by_python_can(tmp_path):
    recs = make_traffic(1200)
    path = tmp_path / "ours.blf"
    write_ours(path, recs, T0)
    can_recs = [r for r in recs if not r["lin"]]
    msgs = pc_frames(path)
    # python-can has no LIN objects: it passes over them and sees every CAN frame.
    assert len(msgs) == len(can_recs)
    assert os.path.getsize(path) > 20 * 2560, "many containers"
    for r, m in zip(can_recs, msgs):
        assert m.arbitration_id == r["id"]
        assert m.is_extended_id == r["ext"]
        assert m.is_remote_frame == r["rtr"]
        assert m.is_fd == r["fd"]
        assert m.bitrate_switch == r["brs"]
        assert m.error_state_indicator == r["esi"]
        assert m.is_rx == (not r["tx"])
        assert m.channel == r["ch"] - 1
        assert m.dlc == (DLC_LEN[r["dlc"]] if r["fd"] else min(8, DLC_LEN[r["dlc"]]))
        if not r["rtr"]:
            assert bytes(m.data) == r["data"]
        assert abs((m.timestamp - msgs[0].timestamp) - (r["t"] - can_recs[0]["t"]) / 1e9) < 2e-6
    # The header's measurement start is the start time we gave.
    assert abs(can.BLFReader(str(path)).start_timestamp - T0 / 1e9) < 1e-3

    # Our own reader gives back the LIN frames and their checksum models too.
    frames, end = our_frames(path)
    assert end["end"] == 0
    lin = [f for f in frames if f["lin"]]
    lin_recs = [r for r in recs if r["lin"]]
    assert [(f["id"], f["data"], f["checksum"], f["enhanced"], f["channel"]) for f in lin] == \
        [(r["id"], r["data"].hex(), r["cks"], r["enh"], r["ch"]) for r in lin_recs]


def test_our_asc_is_read_by_python_can(tmp_path):
    recs = [r for r in make_traffic(400, seed=3) if not r["lin"]]
    path = tmp_path / "ours.asc"
    write_ours(path, recs)
    msgs = pc_frames(path)
    assert len(msgs) == len(recs)
    for r, m in zip(recs, msgs):
        assert m.arbitration_id == r["id"]
        assert m.is_extended_id == r["ext"]
        # python-can takes an FD line without data bytes for a remote frame.
        assert m.is_remote_frame == (r["rtr"] or (r["fd"] and r["dlc"] == 0))
        assert m.is_fd == r["fd"]
        assert m.bitrate_switch == r["brs"]
        assert m.error_state_indicator == r["esi"]
        assert m.is_rx == (not r["tx"])
        assert m.channel == r["ch"] - 1
        if not r["rtr"]:
            assert bytes(m.data) == r["data"]
        assert abs(m.timestamp - (r["t"] - recs[0]["t"]) / 1e9) < 1.5e-6


def test_golden_files_are_read_by_python_can():
    # The committed golden files (compared byte for byte by the unit tests)
    # describe these frames to an independent reader as well.
    msgs = pc_frames(GOLDEN / "small.blf")
    assert len(msgs) == 25
    assert [m.arbitration_id for m in msgs[:3]] == [0x123, 0x18FF00F1, 0x100]
    assert msgs[2].is_remote_frame and msgs[1].is_extended_id and not msgs[1].is_rx
    assert all(m.is_fd and m.dlc == 64 and m.bitrate_switch for m in msgs[3:])
    assert abs(can.BLFReader(str(GOLDEN / "small.blf")).start_timestamp - T0 / 1e9) < 1e-3
    asc = pc_frames(GOLDEN / "small.asc")
    assert [(m.arbitration_id, m.is_fd, m.is_remote_frame, bytes(m.data)) for m in asc] == \
        [(m.arbitration_id, m.is_fd, m.is_remote_frame, bytes(m.data)) for m in msgs]


# ---- python-can's files, we read ----------------------------------------------

def pc_messages(count, seed=11):
    rnd = random.Random(seed)
    msgs = []
    t = 1000.0
    for i in range(count):
        t += rnd.randrange(1, 5000) / 1e6
        kind = i % 5
        ext = kind in (1, 3)
        if kind == 2:
            msgs.append(can.Message(timestamp=t, arbitration_id=rnd.randrange(0x800), is_extended_id=False,
                                    is_remote_frame=True, dlc=rnd.randrange(9), channel=i % 3))
        elif kind >= 3:
            n = DLC_LEN[rnd.randrange(16)]
            msgs.append(can.Message(timestamp=t, arbitration_id=rnd.randrange(1 << 29 if ext else 1 << 11),
                                    is_extended_id=ext, is_fd=True, bitrate_switch=bool(rnd.randrange(2)),
                                    error_state_indicator=bool(rnd.randrange(2)), is_rx=bool(rnd.randrange(2)),
                                    data=bytes(rnd.randrange(256) for _ in range(n)), channel=i % 3))
        else:
            msgs.append(can.Message(timestamp=t, arbitration_id=rnd.randrange(1 << 29 if ext else 1 << 11),
                                    is_extended_id=ext, is_rx=bool(rnd.randrange(2)),
                                    data=bytes(rnd.randrange(256) for _ in range(rnd.randrange(9))), channel=i % 3))
    return msgs


def assert_same(msgs, frames, tol):
    assert len(frames) == len(msgs)
    for m, f in zip(msgs, frames):
        assert f["id"] == m.arbitration_id
        assert f["ext"] == int(m.is_extended_id)
        assert f["remote"] == int(m.is_remote_frame)
        assert f["fd"] == int(m.is_fd)
        assert f["brs"] == int(m.bitrate_switch)
        assert f["channel"] == m.channel + 1
        assert f["data"] == ("" if m.is_remote_frame else bytes(m.data).hex())
        if not m.is_remote_frame:
            assert f["length"] == len(m.data)
        assert abs((f["time"] - frames[0]["time"]) - (m.timestamp - msgs[0].timestamp)) < tol


def write_pc_blf(path, msgs, container):
    w = can.BLFWriter(str(path), compression_level=0)
    w.max_container_size = container
    for m in msgs:
        w.on_message_received(m)
    # An error frame (CAN_ERROR_EXT) is passed over by the replay stream.
    w.on_message_received(can.Message(timestamp=msgs[-1].timestamp + 1, is_error_frame=True, channel=0))
    w.stop()


# Objects straddle container boundaries at all of these sizes; 1001 also gets
# python-can's padding of size % 4 behind its containers.
@pytest.mark.parametrize("container", [101, 1000, 1001, 4096, 128 * 1024])
def test_python_can_blf_is_read_by_ours(tmp_path, container):
    msgs = pc_messages(600)
    path = tmp_path / "pc.blf"
    write_pc_blf(path, msgs, container)
    frames, end = our_frames(path)
    assert end["end"] == 0
    assert_same(msgs, frames, 2e-6)


def test_python_can_blf_with_tiny_containers(tmp_path):
    # With containers smaller than one object python-can's writer drops the
    # tail of its buffer and leaves the last object cut short. We read what
    # python-can's own reader reads, then report the cut object.
    msgs = pc_messages(600)
    path = tmp_path / "pc.blf"
    write_pc_blf(path, msgs, 48)
    theirs = [m for m in pc_frames(path) if not m.is_error_frame]
    assert 0 < len(theirs) < len(msgs)
    frames, end = our_frames(path)
    assert end["end"] == -1
    assert_same(theirs, frames, 2e-6)


def test_python_can_asc_is_read_by_ours(tmp_path):
    msgs = pc_messages(500, seed=5)
    path = tmp_path / "pc.asc"
    w = can.ASCWriter(str(path))
    for m in msgs:
        w.on_message_received(m)
    w.stop()
    frames, end = our_frames(path)
    assert end["end"] == 0
    assert_same(msgs, frames, 2e-6)


# ---- third-party fixtures ------------------------------------------------------

# Where we deliberately read less than python-can, per file: a predicate on
# python-can's message selecting what we do not deliver, and why.
FIXTURE_CASES = {
    "logfile.asc": [
        (lambda m: m.is_error_frame, "error frames are not replayed"),
        (lambda m: m.is_remote_frame and not m.is_fd and m.dlc == 0,
         "a classic remote frame needs its DLC column ('100 Tx r' without one is not a frame)"),
    ],
    "test_CanRemoteMessage.asc": [
        (lambda m: m.is_remote_frame and m.dlc == 0, "a classic remote frame needs its DLC column"),
    ],
    "test_CanErrorFrameExt.blf": [
        (lambda m: m.is_error_frame, "CAN_ERROR_EXT objects are passed over by replay"),
    ],
}


@pytest.mark.parametrize("name", ["logfile.asc", "test_CanFdMessage.asc", "test_CanMessage.asc",
                                  "test_CanRemoteMessage.asc", "test_CanMessage.blf", "test_CanFdMessage.blf",
                                  "test_CanFdMessage64.blf", "test_CanErrorFrameExt.blf"])
@needs_fixtures
def test_fixture_reads_like_python_can(name):
    path = FIXTURES / "logs" / name
    msgs = pc_frames(path)
    skipped = FIXTURE_CASES.get(name, [])
    expect = [m for m in msgs if not any(pred(m) for pred, _ in skipped)]
    frames, end = our_frames(path)
    assert end["end"] == 0
    assert len(frames) == len(expect)
    for m, f in zip(expect, frames):
        # The BLF files fill the identifier word with 0x44.. / 0x55..: only
        # 29 bits are identifier, as python-can reads them.
        assert f["id"] == m.arbitration_id
        assert f["ext"] == int(m.is_extended_id)
        assert f["fd"] == int(m.is_fd)
        assert f["brs"] == int(m.bitrate_switch)
        assert f["channel"] == m.channel + 1
        # "CANFD ... 5 0" (DLC 5, no data) is a remote frame; a classic
        # CAN_MESSAGE with DLC code 0x33 carries its 8 bytes.
        assert f["remote"] == int(m.is_remote_frame)
        if m.is_remote_frame:
            assert f["length"] == 0
        else:
            assert f["data"] == bytes(m.data).hex()
        if name.endswith(".asc"):
            assert abs(f["time"] - m.timestamp) < 1e-9


@needs_fixtures
def test_compressed_fixture_is_refused_after_no_frames():
    # issue_1905.blf holds zlib containers: unsupported, reported as an error
    # at the first one (python-can inflates them).
    assert len(pc_frames(FIXTURES / "logs" / "issue_1905.blf")) > 0
    frames, end = our_frames(FIXTURES / "logs" / "issue_1905.blf")
    assert frames == [] and end["end"] == -1


# ---- failures are reported --------------------------------------------------------

@pytest.mark.parametrize("name", ["full.blf", "full.asc"])
def test_write_failure_is_reported(tmp_path, name):
    recs = [r for r in make_traffic(3000, seed=9) if not r["lin"]]
    out = run_tool("write", tmp_path / name, 0, stdin=tool_input(recs), limit_bytes=16384)
    assert out.returncode == 1
    assert "incomplete" in out.stderr
    assert os.path.getsize(tmp_path / name) <= 16384
    # Without the limit the same records are written completely.
    ok = run_tool("write", tmp_path / ("ok_" + name), 0, stdin=tool_input(recs))
    assert ok.returncode == 0 and ok.stdout.strip() == f"written {len(recs)}"
