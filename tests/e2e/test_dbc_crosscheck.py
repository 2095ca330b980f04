"""The DBC parser and codec against canmatrix, an independent implementation.

For every shared DBC fixture the message and signal structure must match, and
random payloads of every message must decode to canmatrix's raw and physical
values; values we encode must decode back in canmatrix.

Known differences, each handled where noted:
- Identifiers written with bit 30 set and bit 31 clear (the pseudo message
  VECTOR__INDEPENDENT_SIG_MSG at 0x40000000, and several messages of the
  Toyota file): no bus carries them, and we skip such messages with their
  signals; canmatrix reads bit 30 as a flag of its own and files the message
  under another identifier, or refuses the line and drops the message.
  canmatrix's copies of them are left out. After a refused line canmatrix
  adds the dropped message's signals to the message before it: such a
  message is compared on its own signals only and left out of the value
  comparisons.
- A message longer than 8 bytes is CAN FD for us even without a frame-format
  attribute (a classic frame cannot carry it); canmatrix marks FD only from
  the VFrameFormat attribute.
- Signals that reach past the end of their message (a few in the fixtures):
  we read the missing bits as 0, canmatrix shifts the signal or fails on the
  frame. They are left out of the value comparisons, as are the frames
  canmatrix cannot decode because of them.
- canmatrix keeps factor and offset as decimal.Decimal; physical values are
  compared after conversion to binary doubles, within 1e-9 relative.
"""
import json
import logging
import random
import subprocess
from decimal import Decimal
from pathlib import Path

import pytest

from conftest import FIXTURES, SOURCE_DIR, build_path, needs_fixtures

canmatrix_formats = pytest.importorskip("canmatrix.formats")
logging.getLogger("canmatrix").setLevel(logging.CRITICAL)

DBC_DIR = FIXTURES / "dbc"
# The shared fixtures, plus our small one with a 64-bit unsigned signal, a
# signed Motorola signal, multiplexing and an FD message with BRS.
DBC_PATHS = {p.name: p for p in sorted(DBC_DIR.glob("*.dbc"))}
DBC_PATHS["powertrain.dbc"] = SOURCE_DIR / "tests" / "db" / "data" / "powertrain.dbc"
DBC_FILES = sorted(DBC_PATHS)
PAYLOADS_PER_MESSAGE = 6
BIT30 = 0x40000000


@pytest.fixture(scope="module")
def probe() -> Path:
    path = build_path("tests", "db", "dbc_probe")
    if not path.exists():
        pytest.fail(f"dbc_probe not built at {path}")
    return path


def run_probe(probe, mode, dbc, lines=()):
    proc = subprocess.run([str(probe), mode, str(dbc)], input="".join(l + "\n" for l in lines),
                          capture_output=True, text=True, timeout=300, check=True)
    return proc.stdout.splitlines()


_loaded = {}


def load_canmatrix(name):
    if name not in _loaded:
        _loaded[name] = canmatrix_formats.loadp_flat(str(DBC_PATHS[name]))
    return _loaded[name]


def bit30(m):
    return not m["extended"] and m["id"] & BIT30


def skipped_in_file(path):
    """Messages whose identifier no bus carries (the parser skips them), with
    the names of their signals."""
    skipped, current = {}, None
    for line in Path(path).read_text(errors="replace").splitlines():
        if line.startswith("BO_ "):
            words = line.split()
            ident = int(words[1])
            carried = (ident & 0x7FFFFFFF) <= 0x1FFFFFFF if ident & 0x80000000 else ident <= 0x7FF
            current = None if carried else skipped.setdefault(words[2].rstrip(":"), [])
        elif current is not None and line.lstrip().startswith("SG_ "):
            current.append(line.split()[1].rstrip(":"))
    return skipped


def pairs(probe, name):
    """(our index, our message, canmatrix frame) for every message both read,
    plus our messages canmatrix dropped."""
    ours = [json.loads(l) for l in run_probe(probe, "structure", DBC_PATHS[name])]
    frames = load_canmatrix(name).frames
    by_id = {(f.arbitration_id.id, f.arbitration_id.extended): f for f in frames}
    by_name = {f.name: f for f in frames}
    matched, dropped, used = [], [], set()
    for i, m in enumerate(ours):
        frame = by_name.get(m["name"]) if bit30(m) else by_id.get((m["id"], m["extended"]))
        if frame is None:
            assert bit30(m), f"{name}: canmatrix has no message {m['name']} 0x{m['id']:X}"
            dropped.append(m)
            continue
        matched.append((i, m, frame))
        used.add(id(frame))
    skipped = skipped_in_file(DBC_PATHS[name])
    assert all(id(f) in used or f.name in skipped for f in frames), f"{name}: canmatrix has messages we lack"
    dropped_signals = [s["name"] for m in dropped for s in m["signals"]] + [s for v in skipped.values() for s in v]
    clean = []
    for i, m, frame in matched:
        theirs = [t.name for t in frame.signals]
        extra = theirs[len(m["signals"]):]
        if extra:
            assert extra == dropped_signals[:len(extra)] or set(extra) <= set(dropped_signals), \
                f"{name}:{frame.name} has signals we lack: {extra[:5]}"
        clean.append((i, m, frame, bool(extra)))
    return clean, dropped


def close(a, b):
    a, b = float(a), float(b)
    return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))


def to_signed(raw, length):
    return raw - (1 << length) if raw >> (length - 1) & 1 else raw


def fits_in_frame(signal, size):
    """Whether every bit of a canmatrix signal lies inside `size` bytes."""
    if signal.is_little_endian:
        return signal.start_bit + signal.size <= size * 8
    msb = signal.get_startbit(bit_numbering=1)
    return 8 * (msb // 8) + 7 - (msb % 8) + signal.size <= size * 8


@needs_fixtures
def test_fixtures_present():
    assert len(DBC_FILES) >= 11


@pytest.mark.parametrize("name", DBC_FILES)
def test_structure_matches_canmatrix(probe, name):
    matched, dropped = pairs(probe, name)
    assert len(dropped) <= 30 and len(matched) >= 4
    for _, m, frame, polluted in matched:
        where = f"{name}:{frame.name}"
        assert m["name"] == frame.name, where
        assert m["dlc"] == frame.size, where
        assert m["fd"] == (bool(frame.is_fd) or frame.size > 8), where
        theirs = frame.signals[:len(m["signals"])] if polluted else frame.signals
        assert [s["name"] for s in m["signals"]] == [s.name for s in theirs], where
        for s, t in zip(m["signals"], theirs):
            w = f"{where}.{t.name}"
            assert s["start_bit"] == t.get_startbit(bit_numbering=1), w
            assert s["length"] == t.size, w
            assert s["little_endian"] == bool(t.is_little_endian), w
            assert s["signed"] == bool(t.is_signed), w
            for field, value in (("factor", t.factor), ("offset", t.offset), ("minimum", t.min), ("maximum", t.max)):
                assert close(s[field], value), f"{w} {field}: {s[field]} vs {value}"
            assert s["unit"] == t.unit, w
            if t.is_multiplexer:
                assert s["multiplexor"] == 2, w
            elif t.mux_val is not None:
                assert (s["multiplexor"], s["multiplexed_value"]) == (1, int(t.mux_val)), w
            else:
                assert s["multiplexor"] == 0, w


@pytest.mark.parametrize("name", DBC_FILES)
def test_random_payloads_decode_like_canmatrix(probe, name):
    matched, _ = pairs(probe, name)
    rng = random.Random(name)
    requests, expected = [], []
    for index, m, frame, polluted in matched:
        if polluted:
            continue
        for _ in range(PAYLOADS_PER_MESSAGE):
            data = bytes(rng.randrange(256) for _ in range(frame.size))
            requests.append(f"{index} {data.hex()}")
            expected.append((frame, m, data))
    results = run_probe(probe, "decode", DBC_PATHS[name], requests)
    assert len(results) == len(expected)
    compared = skipped_frames = 0
    for line, (frame, m, data) in zip(results, expected):
        ours = json.loads(line)
        outside = {t.name for t in frame.signals if not fits_in_frame(t, frame.size)}
        try:
            theirs = frame.decode(data)
        except ValueError:
            assert outside, f"canmatrix failed on {name}:{frame.name} without a cause we know"
            skipped_frames += 1
            continue
        where = f"{name}:{frame.name} {data.hex()}"
        assert set(ours) == set(theirs), where
        lengths = {s["name"]: (s["length"], s["signed"]) for s in m["signals"]}
        for sig, (raw, physical) in ours.items():
            if sig in outside:
                continue
            length, signed = lengths[sig]
            ours_raw = to_signed(raw, length) if signed else raw
            assert ours_raw == theirs[sig].raw_value, f"{where} {sig}"
            assert close(physical, theirs[sig].phys_value), f"{where} {sig}: {physical} vs {theirs[sig].phys_value}"
            compared += 1
    assert compared > 0
    assert skipped_frames <= 3 * PAYLOADS_PER_MESSAGE


@pytest.mark.parametrize("name", DBC_FILES)
def test_encoded_values_decode_back_in_canmatrix(probe, name):
    """One signal at a time (with its multiplexor), a random raw value on the
    signal's grid: canmatrix reads back exactly that raw value."""
    matched, _ = pairs(probe, name)
    rng = random.Random("encode" + name)
    requests, expected = [], []
    for index, m, frame, polluted in matched:
        if polluted or not all(fits_in_frame(t, frame.size) for t in frame.signals):
            continue
        mux = next((s for s in frame.signals if s.is_multiplexer), None)
        for t in frame.signals:
            if t.factor == 0:
                continue
            lo, hi = (-(1 << (t.size - 1)), (1 << (t.size - 1)) - 1) if t.is_signed else (0, (1 << t.size) - 1)
            # Beyond 2^52 a double no longer holds every raw step.
            raw = rng.randint(max(lo, -(1 << 52)), min(hi, 1 << 52))
            physical = float(Decimal(raw) * t.factor + t.offset)
            words = [f"{t.name}={physical!r}"]
            if t.mux_val is not None and mux is not None:
                words.insert(0, f"{mux.name}={float(Decimal(int(t.mux_val)) * mux.factor + mux.offset)!r}")
            requests.append(f"{index} " + " ".join(words))
            expected.append((frame, t, raw))
    results = run_probe(probe, "encode", DBC_PATHS[name], requests)
    assert len(results) == len(expected)
    assert len(expected) >= 8
    for line, (frame, t, raw) in zip(results, expected):
        where = f"{name}:{frame.name}.{t.name} raw {raw}"
        assert not line.startswith("ERR"), f"{where}: {line}"
        decoded = frame.decode(bytes.fromhex(line))
        assert t.name in decoded, where
        assert decoded[t.name].raw_value == raw, f"{where}: got {decoded[t.name].raw_value}"
