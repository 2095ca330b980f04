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
def test_compressed_fixture_is_refused_at_its_short_fd_object():
    # issue_1905.blf holds zlib containers, which we inflate; its first CAN FD
    # object states 64 data bytes but holds 48. python-can fills the rest
    # from the next object's header; we refuse the object.
    msgs = pc_frames(FIXTURES / "logs" / "issue_1905.blf")
    assert len(msgs) > 0 and b"LOBJ" in bytes(msgs[0].data)
    frames, end = our_frames(FIXTURES / "logs" / "issue_1905.blf")
    assert frames == [] and end["end"] == -1
    out = run_tool("blf", FIXTURES / "logs" / "issue_1905.blf")
    assert json.loads(out.stdout.splitlines()[-1]) == {"end": -1}


# ---- failures are reported --------------------------------------------------------

@pytest.mark.parametrize("name", ["full.blf", "full.asc"])
def test_write_failure_is_reported(tmp_path, name):
    recs = [r for r in make_traffic(3000, seed=9) if not r["lin"]]
    out = run_tool("write", tmp_path / name, 0, stdin=tool_input(recs), limit_bytes=16384)
    assert out.returncode == 1
    assert "incomplete" in out.stderr
    assert os.path.getsize(tmp_path / name) <= 16384
    # The count reported is what the file holds, for our reader and python-can's.
    held = int(out.stderr.split("(")[1].split()[0])
    frames, end = our_frames(tmp_path / name)
    assert held > 0 and len(frames) == held
    assert len(pc_frames(tmp_path / name)) == held
    # Without the limit the same records are written completely.
    ok = run_tool("write", tmp_path / ("ok_" + name), 0, stdin=tool_input(recs))
    assert ok.returncode == 0 and ok.stdout.strip() == f"written {len(recs)}"


# ---- convert ------------------------------------------------------------------------

BODY = SOURCE_DIR / "examples" / "body.asc"
BODY_HEADER = BODY.read_text().split("   0.010000")[0]  # up to "Start of measurement"
BODY_START = 1736155800.0  # Mon Jan 6 09:30:00 2025 (UTC in this module)


def convert(sandbox, zmcli, *args):
    return sandbox.run([zmcli, "convert", *map(str, args)], timeout=120)


def convert_json(sandbox, zmcli, *args):
    out = convert(sandbox, zmcli, *args, "--format=json")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout), out.stderr


def big_asc(path, frames):
    rnd = random.Random(3)
    with open(path, "w") as f:
        f.write(BODY_HEADER)
        f.write("".join("%.6f 1  %-8X   Rx d 8 %s\n" % (0.02 + i * 1e-4, rnd.randrange(0x800),
                                                       " ".join("%02X" % rnd.randrange(256) for _ in range(8)))
                        for i in range(frames)))
        f.write("End TriggerBlock\n")


@pytest.fixture(scope="module")
def big_logs(tmp_path_factory):
    d = tmp_path_factory.mktemp("big")
    big_asc(d / "big.asc", 300_000)
    ok = subprocess.run([str(build_path("cli", "zmcli")), "convert", f"--input={d / 'big.asc'}",
                         f"--output={d / 'big.blf'}"], capture_output=True, text=True, timeout=300)
    assert ok.returncode == 0, ok.stderr
    return d


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
@pytest.mark.parametrize("direction", ["asc-blf", "blf-asc"])
def test_convert_interrupted_leaves_nothing_behind(sandbox, zmcli, big_logs, sig, direction):
    src, ext = (big_logs / "big.asc", "blf") if direction == "asc-blf" else (big_logs / "big.blf", "asc")
    work = sandbox.root / "work"
    work.mkdir(exist_ok=True)
    out = work / f"x.{ext}"
    for attempt in range(5):
        p = sandbox.popen([zmcli, "convert", f"--input={src}", f"--output={out}"])
        part = work / f"x.{ext}.part{p.pid}"
        # Stop it once its temporary file exists, so the signal lands mid-way
        # however fast the machine is.
        while not part.exists() and p.poll() is None:
            pass
        if p.poll() is None:
            p.send_signal(signal.SIGSTOP)
        if p.poll() is None and part.exists():
            p.send_signal(sig)
            p.send_signal(signal.SIGCONT)
            _, err = p.communicate(timeout=60)
            assert p.returncode == 1
            assert "interrupted" in err and "nothing written" in err
            assert sorted(os.listdir(work)) == [], "no output and no temporary file"
            return
        p.kill()
        p.communicate()
        for f in work.iterdir():
            f.unlink()
    pytest.fail("the conversion always finished before the signal")


# (name, lines after the body.asc header, ids python-can-visible in the output, warned line numbers, skipped)
ASC_CASES = [
    ("d 40", "   0.1 1 123 Rx d 40 00 01 02 03 04 05 06 07\nEnd TriggerBlock\n", [], [7], 1),
    ("d 8 with two bytes", "   0.1 1 125 Rx d 8 AA BB\nEnd TriggerBlock\n", [], [7], 1),
    ("three-digit data", "   0.1 1 126 Rx d 2 AAA BBB\nEnd TriggerBlock\n", [], [7], 1),
    ("non-hex data", "   0.1 1 128 Rx d 2 GG HH\nEnd TriggerBlock\n", [], [7], 1),
    ("remote without DLC", "   0.1 1 127 Tx r\nEnd TriggerBlock\n", [0x127], [], 0),
    ("mixed", "   0.1 1 100 Rx d 1 01\n   0.2 1 125 Rx d 8 AA BB\n   0.3 1 ErrorFrame\n   0.4 1 200 Rx d 0\n"
     "End TriggerBlock\n", [0x100, 0x200], [8], 2),
]


@pytest.mark.parametrize("name,lines,ids,warned,skipped", ASC_CASES, ids=[c[0] for c in ASC_CASES])
def test_convert_asc_lines(sandbox, zmcli, name, lines, ids, warned, skipped):
    src = sandbox.root / "in.asc"
    src.write_text(BODY_HEADER + lines)
    summary, err = convert_json(sandbox, zmcli, f"--input={src}", f"--output={sandbox.root / 'out.blf'}")
    assert summary["frames"] == len(ids) and summary["skipped"] == skipped
    assert [l for l in err.splitlines() if "skipped" in l] == [f"WARN: {src} line {n}: malformed frame line, skipped"
                                                                for n in warned]
    msgs = pc_frames(sandbox.root / "out.blf")
    assert [m.arbitration_id for m in msgs] == ids
    # Nothing made up: every frame written carries the bytes of its line.
    for m in msgs:
        if m.arbitration_id == 0x127:
            assert m.is_remote_frame and m.dlc == 0 and not m.is_rx
        else:
            assert bytes(m.data) == {0x100: b"\x01", 0x200: b""}[m.arbitration_id]
    # Round trip back to ASC: the same frames, python-can reads the file.
    convert_json(sandbox, zmcli, f"--input={sandbox.root / 'out.blf'}", f"--output={sandbox.root / 'back.asc'}")
    assert [m.arbitration_id for m in pc_frames(sandbox.root / "back.asc")] == ids


def test_convert_logs_without_trigger_block_or_cut_by_a_crash(sandbox, zmcli):
    no_block = sandbox.root / "plain.asc"
    no_block.write_text("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\n"
                        "no internal events logged\n   0.1 1 100 Rx d 1 01\n   0.2 1 200 Rx d 2 02 03\n")
    assert [m.arbitration_id for m in pc_frames(no_block)] == [0x100, 0x200]
    summary, err = convert_json(sandbox, zmcli, f"--input={no_block}", f"--output={sandbox.root / 'plain.blf'}")
    assert summary["frames"] == 2 and not summary["truncated"] and "WARNING" not in err
    assert [bytes(m.data) for m in pc_frames(sandbox.root / "plain.blf")] == [b"\x01", b"\x02\x03"]

    # Our own ASC, cut short by a crash inside a line.
    full = sandbox.root / "full.asc"
    write_ours(full, [r for r in make_traffic(200, seed=4) if not r["lin"]], T0)
    text = full.read_text()
    cut = sandbox.root / "cut.asc"
    cut.write_text(text[:len(text) * 2 // 3].rstrip("\n")[:-3])
    whole_lines = cut.read_text().count("\n") - 6  # header lines and Begin Triggerblock
    summary, err = convert_json(sandbox, zmcli, f"--input={cut}", f"--output={sandbox.root / 'cut.blf'}")
    assert summary["truncated"] and summary["frames"] == whole_lines
    assert "ends before \"End TriggerBlock\"" in err and "line cut short" in err
    assert len(pc_frames(sandbox.root / "cut.blf")) == whole_lines


def asc_date(path):
    return next(l for l in Path(path).read_text().splitlines() if l.startswith("date "))


def test_convert_keeps_the_recording_date(sandbox, zmcli):
    blf, asc = sandbox.root / "body.blf", sandbox.root / "back.asc"
    convert_json(sandbox, zmcli, f"--input={BODY}", f"--output={blf}")
    reader = can.BLFReader(str(blf))
    assert reader.start_timestamp == BODY_START
    msgs = list(reader)
    assert abs(msgs[0].timestamp - (BODY_START + 0.01)) < 1e-6
    convert_json(sandbox, zmcli, f"--input={blf}", f"--output={asc}")
    assert asc_date(asc) == "date Mon Jan 6 9:30:00 am 2025"
    assert [(m.arbitration_id, bytes(m.data)) for m in pc_frames(asc)] == \
        [(m.arbitration_id, bytes(m.data)) for m in pc_frames(BODY)]
    # python-can's BLF: its measurement start becomes the ASC date, to the millisecond.
    start = 1767323045.678
    pc = sandbox.root / "pc.blf"
    with can.Logger(str(pc)) as w:
        for m in pc_messages(50):
            m.timestamp += start - 1000.0
            w.on_message_received(m)
    assert abs(can.BLFReader(str(pc)).start_timestamp - (start + 0.000001)) < 0.01
    convert_json(sandbox, zmcli, f"--input={pc}", f"--output={sandbox.root / 'pc.asc'}")
    assert asc_date(sandbox.root / "pc.asc").startswith("date Fri Jan 2 3:04:05.")


def test_python_can_default_blf_is_read_by_replay_input_and_convert(sandbox, zmcli):
    # can.Logger writes zlib-compressed containers by default.
    msgs = pc_messages(3000, seed=21)
    pc = sandbox.root / "pc.blf"
    with can.Logger(str(pc)) as w:
        for m in msgs:
            w.on_message_received(m)
    raw = pc.read_bytes()
    assert raw[144 + 16] == 2, "the first container is zlib-compressed"
    frames, end = our_frames(pc)
    assert end["end"] == 0
    assert_same(msgs, frames, 2e-6)
    summary, _ = convert_json(sandbox, zmcli, f"--input={pc}", f"--output={sandbox.root / 'pc.asc'}")
    assert summary["frames"] == len(msgs)
    frames, end = our_frames(sandbox.root / "pc.asc")
    assert end["end"] == 0
    assert_same(msgs, frames, 2e-6)


@pytest.mark.parametrize("compress", [False, True], ids=["stored", "compressed"])
def test_our_converted_blf_is_read_by_python_can(sandbox, zmcli, compress):
    msgs = pc_messages(2000, seed=22)
    src = sandbox.root / "pc.asc"
    w = can.ASCWriter(str(src))
    for m in msgs:
        w.on_message_received(m)
    w.stop()
    out = sandbox.root / "ours.blf"
    convert_json(sandbox, zmcli, f"--input={src}", f"--output={out}", *(["--compress"] if compress else []))
    assert (out.read_bytes()[144 + 16] == 2) == compress
    theirs = pc_frames(out)
    assert len(theirs) == len(msgs)
    for m, t in zip(msgs, theirs):
        assert (t.arbitration_id, t.is_extended_id, t.is_remote_frame, t.is_fd, t.channel) == \
            (m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_fd, m.channel)
        if not m.is_remote_frame:
            assert bytes(t.data) == bytes(m.data)


def test_convert_refusals(sandbox, zmcli):
    fifo = sandbox.root / "f.bin"
    os.mkfifo(fifo)
    asc_as_blf = sandbox.root / "text.blf"
    asc_as_blf.write_text(BODY.read_text())
    cases = [
        ([f"--input={fifo}", "--input-format=asc", f"--output={sandbox.root / 'x.blf'}"],
         f"Not a regular file: {fifo} (a FIFO)"),
        (["--input=/dev/zero", "--input-format=asc", f"--output={sandbox.root / 'x.blf'}"],
         "Not a regular file: /dev/zero (a character device)"),
        ([f"--input={BODY}", f"--output={sandbox.root / 'x.mf4'}"], "Cannot tell the output format of"),
        ([f"--input={BODY}", f"--output={sandbox.root / 'x.txt'}"], "Cannot tell the output format of"),
        ([f"--input={BODY}", "--input-format=blf", f"--output={sandbox.root / 'x.asc'}"],
         "does not match --input-format=blf: its content is not BLF"),
        ([f"--input={asc_as_blf}", f"--output={sandbox.root / 'x.asc'}"], "does not match its extension"),
        ([f"--input={BODY}", f"--output={sandbox.root / 'x.asc'}", "--compress"], "--compress applies to BLF output"),
    ]
    for args, message in cases:
        out = convert(sandbox, zmcli, *args)
        assert out.returncode == 1, args
        assert message in out.stderr, (args, out.stderr)
    assert not list(sandbox.root.glob("x.*"))
    # An explicit output format takes any name.
    summary, _ = convert_json(sandbox, zmcli, f"--input={BODY}", f"--output={sandbox.root / 'x.txt'}",
                              "--output-format=asc")
    assert summary["frames"] == 6


SIM_CONFIG = """
socketcand: {host: 127.0.0.1, port: 0}
devices:
  - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
"""


def test_replay_plays_python_can_default_blf(sandbox, zmcli):
    from simbench import SimBench
    bench = SimBench(sandbox, zmcli, SIM_CONFIG)
    pc = sandbox.root / "pc.blf"
    with can.Logger(str(pc)) as w:
        for i in range(50):
            w.on_message_received(can.Message(timestamp=1000 + i / 1000, arbitration_id=0x100 + i,
                                              data=bytes([i]) * (i % 9), channel=0))
    assert pc.read_bytes()[144 + 16] == 2, "zlib containers"
    r = bench.run("replay", "start", "--channel=10356/0", f"--file={pc}", "--ignore-timestamp")
    assert (r.returncode, r.stdout) == (0, f"Replayed 50 message(s) from {pc} on 1 channel(s)\n"), r.stderr
