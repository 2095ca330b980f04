"""zmcli checksum, black box: built-in CRCs against Python's own CRC code
(binascii.crc32 and a bitwise reference written here), images written by
python-intelhex and srec_cat, and the project's test plug-in."""
import binascii
import json
import os
import pty
import re
import socket
import subprocess

import pytest
from intelhex import IntelHex

from conftest import build_path

PLUGIN = build_path("tests", "tools", "libzm_checksum_plugin.so")


def crc_ref(data, poly, init, refin, refout, xorout, width):
    """The catalogue CRC definition, bit by bit (crcmod-style)."""
    mask = (1 << width) - 1
    top = 1 << (width - 1)

    def refl(v, bits):
        return int(f"{v:0{bits}b}"[::-1], 2)

    reg = init & mask
    for b in data:
        reg ^= (refl(b, 8) if refin else b) << (width - 8)
        for _ in range(8):
            reg = ((reg << 1) ^ poly) & mask if reg & top else (reg << 1) & mask
    if refout:
        reg = refl(reg, width)
    return (reg ^ xorout) & mask


ALGOS = {
    "crc32-ieee": (0x04C11DB7, 0xFFFFFFFF, True, True, 0xFFFFFFFF, 32),
    "crc16-ccitt": (0x1021, 0xFFFF, False, False, 0, 16),
    "crc16-xmodem": (0x1021, 0, False, False, 0, 16),
    "crc16-modbus": (0x8005, 0xFFFF, True, True, 0, 16),
}


@pytest.fixture
def run(sandbox, zmcli):
    probe = sandbox.run([zmcli, "checksum", "--self-test"])
    if "CRC self-test" not in probe.stdout:
        pytest.skip("zmcli does not dispatch checksum yet")

    def call(*args):
        return sandbox.run([zmcli, *map(str, args)])

    return call


@pytest.fixture
def two_segments(tmp_path):
    ih = IntelHex()
    seg_a = bytes((i * 13 + 5) & 0xFF for i in range(700))
    seg_b = bytes((255 - i) & 0xFF for i in range(333))
    ih.puts(0x08000000, seg_a)
    ih.puts(0x08010000, seg_b)
    path = tmp_path / "app.hex"
    ih.write_hex_file(str(path))
    return path, seg_a, seg_b


def test_self_test(run):
    r = run("checksum", "--self-test")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "CRC self-test: all 4 algorithms passed (check values match).",
        "  crc32-ieee     poly=0x04C11DB7 init=0xFFFFFFFF check=0xCBF43926",
        "  crc16-ccitt    poly=0x00001021 init=0x0000FFFF check=0x000029B1",
        "  crc16-xmodem   poly=0x00001021 init=0x00000000 check=0x000031C3",
        "  crc16-modbus   poly=0x00008005 init=0x0000FFFF check=0x00004B37",
    ]


def test_two_segment_image_matches_python(run, two_segments):
    path, a, b = two_segments
    r = run("checksum", f"--file={path}")
    assert r.returncode == 0, r.stderr
    # Combined over both segments back to back, whatever the gap.
    assert r.stdout == f"{binascii.crc32(a + b):08X}\n"

    r = run("checksum", f"--file={path}", "--format=json")
    doc = json.loads(r.stdout)
    assert doc["status"] == "ok" and doc["format"] == "hex" and doc["segments"] == 2 and doc["bytes"] == 1033
    assert doc["checksum"] == f"{binascii.crc32(a + b):08X}"
    assert doc["per_segment"] == [
        {"seg": 0, "addr": "0x08000000", "bytes": 700, "crc": f"{binascii.crc32(a):08X}"},
        {"seg": 1, "addr": "0x08010000", "bytes": 333, "crc": f"{binascii.crc32(b):08X}"},
    ]

    for name, params in ALGOS.items():
        r = run("checksum", f"--file={path}", f"--algo={name}", "--segment=1", "--format=json")
        doc = json.loads(r.stdout)
        assert doc["segment_crc"] == f"{crc_ref(b, *params):08X}", name
        assert doc["segment_addr"] == "0x08010000" and doc["segments"] == 1 and doc["bytes"] == 333

    r = run("--verbose", "checksum", f"--file={path}", "--algo=crc16-modbus", "--init=0")
    assert r.stdout.splitlines()[:4] == [
        f"File:    {path} (detected hex)",
        "Algo:    crc16-modbus",
        "Bytes:   1033  (2 segments)",
        f"Combined checksum (all segments, streaming): {crc_ref(a + b, 0x8005, 0, True, True, 0, 16):08X}",
    ]


def test_s_records_from_srec_cat(run, tmp_path):
    data = bytes((i * 31) & 0xFF for i in range(5000))
    raw = tmp_path / "raw.bin"
    raw.write_bytes(data)
    out = tmp_path / "app.s37"
    subprocess.run(["srec_cat", str(raw), "-binary", "-offset", "0x20000000", "-o", str(out), "-Motorola",
                    "-address-length=4"], check=True)
    r = run("checksum", f"--file={out}", "--algo=crc16-xmodem")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{binascii.crc_hqx(data, 0):08X}\n"


def test_check_value_and_errors(run, tmp_path, two_segments):
    check = tmp_path / "check.dat"
    check.write_bytes(b"123456789")
    assert run("checksum", f"--file={check}", "--algo=crc16-modbus").stdout == "00004B37\n"

    path, _, _ = two_segments
    r = run("checksum", f"--file={path}", "--segment=2")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == "ERROR: --segment=2 out of range (image has 2 segments, 0..1)\n"
    r = run("checksum", f"--file={path}", "--segment=2", "--format=json")
    assert r.returncode == 1
    assert json.loads(r.stdout)["status"] == "error"
    r = run("checksum")
    assert r.returncode == 1 and r.stderr == "ERROR: --file is required (or use --self-test)\n"
    r = run("checksum", f"--file={path}", "--algo=crc32")
    assert r.returncode == 1
    assert r.stderr == "ERROR: Unknown --algo 'crc32': not a builtin name and not a loadable DLL/.so file\n"


def test_plugin(run, two_segments):
    path, a, b = two_segments
    r = run("checksum", f"--file={path}", f"--algo={PLUGIN}", "--poly=0x1021", "--xorout=0xFFFF", "--format=json")
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)

    def echo(poly, init, xorout, data):
        return f"{poly:08X}{init:08X}{xorout:08X}{sum(data) & 0xFFFFFFFF:08X}"

    # --init absent: the plug-in receives 0.
    assert doc["checksum"] == echo(0x1021, 0, 0xFFFF, a + b)
    assert [s["crc"] for s in doc["per_segment"]] == [echo(0x1021, 0, 0xFFFF, a), echo(0x1021, 0, 0xFFFF, b)]
    # A plug-in that claims more than the 16-byte buffer is refused.
    r = run("checksum", f"--file={path}", f"--algo={PLUGIN}", "--poly=0x0B16")
    assert r.returncode == 1
    assert r.stderr == "ERROR: external ComputeChecksum failed on segment 0\n"


@pytest.mark.parametrize("kind", ["fifo", "directory", "device"])
def test_only_regular_files_are_read(run, tmp_path, kind):
    if kind == "fifo":
        path = tmp_path / "image.bin"
        os.mkfifo(path)  # reading it used to wait for ever for a writer
        what = "a FIFO"
    elif kind == "directory":
        path = tmp_path / "image.hex"
        path.mkdir()  # used to answer "Out of memory reading"
        what = "a directory"
    else:
        path, what = "/dev/zero", "a character device"
    r = run("checksum", f"--file={path}")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"ERROR: Not a regular file: {path} ({what})\n")


INPUT_COMMANDS = {
    "checksum": lambda path: ["checksum", f"--file={path}"],
    "uds load": lambda path: ["uds", "load", f"--file={path}"],
    "device update": lambda path: ["device", "update", f"--file={path}", "--force"],
}


@pytest.fixture
def input_kinds(tmp_path):
    """One path of every kind an input option may name, and its wording."""
    fifo = tmp_path / "f.bin"
    os.mkfifo(fifo)
    directory = tmp_path / "d.bin"
    directory.mkdir()
    sock_path = tmp_path / "s.bin"
    sock = socket.socket(socket.AF_UNIX)
    old = os.getcwd()
    os.chdir(tmp_path)   # a short relative name: the socket path limit
    try:
        sock.bind("s.bin")
    finally:
        os.chdir(old)
    missing = tmp_path / "missing.bin"
    yield {
        "socket": (sock_path, f"Not a regular file: {sock_path} (a socket)"),
        "fifo": (fifo, f"Not a regular file: {fifo} (a FIFO)"),
        "directory": (directory, f"Not a regular file: {directory} (a directory)"),
        "dev-null": ("/dev/null", "Not a regular file: /dev/null (a character device)"),
        "missing": (missing, f"Cannot open file: {missing}"),
    }
    sock.close()


@pytest.mark.parametrize("command", list(INPUT_COMMANDS))
def test_every_input_kind_is_named_by_every_reader(sandbox, zmcli, input_kinds, command):
    """checksum, uds load and device update --file share one open: each
    kind of path gets the same words from all three, at once."""
    for kind, (path, message) in input_kinds.items():
        r = sandbox.run([zmcli, *INPUT_COMMANDS[command](path)], timeout=20)
        assert r.returncode == 1, (kind, r.stdout, r.stderr)
        assert message in r.stderr, (kind, r.stderr)
        assert r.stderr.count("ERROR:") == 1, (kind, r.stderr)


def read_pty(fd):
    chunks = []
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:  # EIO once the other side is closed
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks).decode()


def test_binary_over_4_gib_streams_with_progress_on_a_terminal(sandbox, zmcli, tmp_path):
    """A sparse 4 GiB + 3 byte image (it used to fail with "Out of memory
    reading"): the CRC of all its bytes, their 64-bit count, and a progress
    line on stderr when stderr is a terminal (the run takes seconds)."""
    path = tmp_path / "huge.bin"
    size = (4 << 30) + 3
    with open(path, "wb") as f:
        f.write(b"head")
        f.seek(size - 3)
        f.write(b"end")
    expected = binascii.crc32(b"head")
    zeros = bytes(1 << 24)
    remaining = size - 7
    while remaining:
        n = min(remaining, len(zeros))
        expected = binascii.crc32(zeros[:n], expected)
        remaining -= n
    expected = binascii.crc32(b"end", expected)

    master, slave = pty.openpty()
    try:
        p = sandbox.popen([zmcli, "checksum", f"--file={path}", "--format=json"], stderr=slave)
        os.close(slave)
        slave = None
        out, _ = p.communicate(timeout=300)
        progress = read_pty(master)
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
        path.unlink()  # pytest keeps recent tmp_path directories
    assert p.returncode == 0, progress
    doc = json.loads(out)
    assert doc["bytes"] == size and doc["segments"] == 1 and doc["format"] == "bin"
    assert doc["checksum"] == f"{expected:08X}"
    assert doc["per_segment"] == [{"seg": 0, "addr": "0x00000000", "bytes": size, "crc": f"{expected:08X}"}]
    # "\rchecksum: 1234.0 of 4096.0 MiB (30%)" updates, the line cleared at the end.
    assert re.search(r"\rchecksum: [0-9.]+ of 4096\.0 MiB \(\d+%\)", progress), repr(progress)
    assert progress.endswith("\r\x1b[K")


def test_no_progress_when_stderr_is_no_terminal_or_the_input_is_quick(sandbox, zmcli, tmp_path):
    path = tmp_path / "small.bin"
    path.write_bytes(b"123456789")
    master, slave = pty.openpty()
    try:
        p = sandbox.popen([zmcli, "checksum", f"--file={path}"], stderr=slave)
        os.close(slave)
        slave = None
        out, _ = p.communicate(timeout=60)
        err = read_pty(master)
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    assert (p.returncode, out, err) == (0, "CBF43926\n", "")
