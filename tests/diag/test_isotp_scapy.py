"""The ISO-TP engine against scapy's ISO-TP layer: our frames reassembled by
scapy, scapy's fragments received by us, frame-by-frame equality where scapy
fragments (classic CAN), and an ISO 15765-2 reference fragmenter written here
for the CAN FD frame sizes scapy 2.5 does not produce."""
import os
import subprocess
import types
from pathlib import Path

import pytest
from scapy.contrib.isotp import ISOTP, ISOTPMessageBuilder
from scapy.contrib.isotp.isotp_soft_socket import ISOTPSocketImplementation
from scapy.layers.can import CAN, CANFD

BUILD = Path(os.environ.get("ZM_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = Path(os.environ.get("ZM_ISOTP_FRAMES", BUILD / "tests" / "diag" / "isotp_frames"))

FD_SIZES = [12, 16, 20, 24, 32, 48, 64]
LENGTHS = sorted(set(list(range(1, 130)) + [254, 255, 256, 257, 500, 1000, 2047, 4094, 4095]))


@pytest.fixture(scope="module")
def engine():
    if not TOOL.exists():
        pytest.fail(f"helper not built: {TOOL}")
    proc = subprocess.Popen([str(TOOL)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(line):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        return proc.stdout.readline().split()

    yield ask
    proc.stdin.close()
    proc.wait(timeout=10)


def payload(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


def our_frames(engine, n, tx_dl=8, fd=False, pad=False):
    out = engine(f"send {tx_dl} {int(fd)} {int(pad)} {payload(n).hex()}")
    assert out and out[0] != "status", out
    return [bytes.fromhex(f) for f in out]


def our_receive(engine, frames, fd=False, bs=0):
    out = engine(f"recv {int(fd)} {bs} " + " ".join(f.hex() for f in frames))
    assert out[0] == "ok", out
    return bytes.fromhex(out[1]), [bytes.fromhex(f) for f in out[2:]]


def scapy_padded(load):
    """Padding exactly as scapy's soft socket puts it on the wire."""
    sent = []
    fake = types.SimpleNamespace(padding=True, tx_id=0x7E0,
                                 can_socket=types.SimpleNamespace(send=sent.append))
    ISOTPSocketImplementation.can_send(fake, load)
    return bytes(sent[0].data)


def scapy_reassemble(frames, fd):
    cls = CANFD if fd else CAN
    builder = ISOTPMessageBuilder(use_ext_address=False)
    for f in frames:
        builder.feed(cls(identifier=0x7E0, data=f))
    assert builder.count == 1
    return bytes(builder.pop().data)


def reference_fragments(data, tx_dl, fd, pad, pad_byte=0xCC):
    """ISO 15765-2 normal addressing, sender side, written from the rules."""
    def complete(frame):
        used = len(frame)
        if used <= 8:
            size = max(used, tx_dl) if pad else used
        else:
            size = next(s for s in FD_SIZES if s >= used)
            if pad:
                size = max(size, tx_dl)
        return frame + bytes([pad_byte]) * (size - used)

    n = len(data)
    if n <= 7 and not (fd and pad and tx_dl > 8) and n + 1 <= tx_dl:
        return [complete(bytes([n]) + data)]
    if (n <= 7 and fd and pad and tx_dl > 8) or (n >= 8 and n + 2 <= tx_dl and n <= 255):
        return [complete(bytes([0, n]) + data)]
    frames = [complete(bytes([0x10 | (n >> 8), n & 0xFF]) + data[:tx_dl - 2])]
    pos, sn = tx_dl - 2, 1
    while pos < n:
        chunk = data[pos:pos + tx_dl - 1]
        frames.append(complete(bytes([0x20 | sn]) + chunk))
        pos += len(chunk)
        sn = (sn + 1) & 0x0F
    return frames


@pytest.mark.parametrize("pad", [False, True])
def test_classic_frames_equal_scapy_fragments(engine, pad):
    for n in LENGTHS:
        expected = [bytes(f.data) for f in ISOTP(payload(n), rx_id=0x7E0).fragment()]
        if pad:
            expected = [scapy_padded(f) for f in expected]
        got = our_frames(engine, n, pad=pad)
        assert got == expected, f"length {n}"


@pytest.mark.parametrize("tx_dl", FD_SIZES)
@pytest.mark.parametrize("pad", [False, True])
def test_fd_frames_equal_reference_and_scapy_reassembles_them(engine, tx_dl, pad):
    for n in LENGTHS:
        data = payload(n)
        got = our_frames(engine, n, tx_dl=tx_dl, fd=True, pad=pad)
        assert got == reference_fragments(data, tx_dl, True, pad), f"length {n}"
        assert all(len(f) in range(1, 9) or len(f) in FD_SIZES for f in got)
        if got[0][0] == 0x00:
            # Escape single frame: scapy 2.5 only knows the 4-bit length.
            assert len(got) == 1 and got[0][1] == n and got[0][2:2 + n] == data
        else:
            assert scapy_reassemble(got, fd=True) == data, f"length {n}"


@pytest.mark.parametrize("tx_dl", [3, 5, 8])
def test_short_classic_frames_reassemble_in_scapy(engine, tx_dl):
    for n in [1, 2, 7, 8, 20, 300]:
        got = our_frames(engine, n, tx_dl=tx_dl, pad=True)
        assert all(len(f) == tx_dl for f in got)
        assert scapy_reassemble(got, fd=False) == payload(n), f"length {n} tx_dl {tx_dl}"


@pytest.mark.parametrize("pad", [False, True])
def test_we_receive_scapy_fragments(engine, pad):
    for n in LENGTHS:
        frames = [bytes(f.data) for f in ISOTP(payload(n), rx_id=0x7E0).fragment()]
        if pad:
            frames = [scapy_padded(f) for f in frames]
        data, fcs = our_receive(engine, frames)
        assert data == payload(n), f"length {n}"
        assert fcs == ([] if n <= 7 else [bytes([0x30, 0, 0])])


def test_we_receive_reference_fd_fragments_with_blocks(engine):
    for tx_dl in FD_SIZES:
        for n in [1, 7, 8, 62, 63, 64, 200, 4095]:
            frames = reference_fragments(payload(n), tx_dl, True, True)
            data, fcs = our_receive(engine, frames, fd=True, bs=4)
            assert data == payload(n)
            cfs = len(frames) - 1
            # CTS after the first frame, then after every 4th consecutive
            # frame that is not the last.
            expect = 0 if n == len(data) and frames[0][0] >> 4 == 0 else 1 + max(0, (cfs - 1) // 4)
            assert len(fcs) == expect, (tx_dl, n)
            assert all(fc[:3] == bytes([0x30, 4, 0]) and len(fc) == 3 for fc in fcs)
