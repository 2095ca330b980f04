"""Standalone `uds download` into the simulator's UDS node (its download
sink files every segment, read back with `zmsim ctl uds image`): images
made by srec_cat and python-intelhex arrive equal, segment by segment, to
srec_cat's binary of each range; the address-and-length format and its
refusals; the block lengths an ECU can announce; the block counter past 256
blocks; every error stage in JSON and text; progress; response-pending
answers during TransferData."""
from __future__ import annotations

import json
import random
import subprocess
import textwrap

import pytest
from intelhex import IntelHex

from simbench import SimBench

EP = ["--channel=10356/0", "--request-id=0x7E0", "--response-id=0x7E8"]

CONFIG = textwrap.dedent("""\
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
    uds_nodes:
      - {name: ecu, bus: A, request_id: 0x7E0, response_id: 0x7E8}
    """)


class Bench(SimBench):
    def __init__(self, sandbox, zmcli):
        super().__init__(sandbox, zmcli, CONFIG)
        self.dir = sandbox.root

    def download(self, *words, fmt="json"):
        return self.run("uds", "download", *EP, *words, f"--format={fmt}")

    def image(self) -> list[tuple[int, bytes, int]]:
        out = []
        for line in self.ctl("uds", "image", "ecu").splitlines():
            seg = json.loads(line)
            data = bytes.fromhex(seg["data"])
            assert len(data) == seg["size"]
            out.append((int(seg["address"], 16), data, seg["blocks"]))
        return out

    def requests(self, prefix="") -> list[str]:
        out = []
        for line in self.ctl("uds", "log", "ecu").splitlines():
            e = json.loads(line)
            if e["dir"] == "rx" and e["data"].upper().startswith(prefix):
                out.append(e["data"].upper())
        return out

    def answers(self) -> list[str]:
        return [json.loads(x)["data"].upper() for x in self.ctl("uds", "log", "ecu").splitlines()
                if json.loads(x)["dir"] == "tx"]

    def file(self, name, data: bytes):
        path = self.dir / name
        path.write_bytes(data)
        return path


@pytest.fixture
def bench(sandbox, zmcli):
    return Bench(sandbox, zmcli)


def payload(n, seed):
    rnd = random.Random(seed)
    return bytes(rnd.randrange(256) for _ in range(n))


def srec_range(path, fmt, start, length) -> bytes:
    """srec_cat's binary of [start, start + length) of an image."""
    r = subprocess.run(["srec_cat", str(path), fmt, "-crop", hex(start), hex(start + length), "-offset", hex(-start),
                        "-o", "-", "-binary"], capture_output=True, check=True)
    return r.stdout


def srec_write(out, fmt_args, ranges, bench):
    """An image of several (address, data) ranges written by srec_cat."""
    args = ["srec_cat"]
    for i, (addr, data) in enumerate(ranges):
        part = bench.file(f"part{i}.bin", data)
        args += [str(part), "-binary", "-offset", hex(addr)]
    subprocess.run(args + ["-o", str(out), *fmt_args], check=True, capture_output=True)
    return out


def intel_hex_02(ranges) -> str:
    """Intel HEX with extended segment address (02) records."""
    lines = []

    def rec(kind, addr, data):
        body = bytes([len(data), addr >> 8, addr & 0xFF, kind]) + data
        lines.append(":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper())

    for addr, data in ranges:
        base = addr & ~0xFFFF
        rec(0x02, 0, (base >> 4).to_bytes(2, "big"))
        for off in range(0, len(data), 16):
            rec(0x00, (addr - base + off), data[off:off + 16])
    rec(0x01, 0, b"")
    return "\n".join(lines) + "\n"


def build_images(bench):
    """(name, path, extra words, srec_cat input format, expected ranges)."""
    images = []
    ih = IntelHex()
    ranges = [(0x1000, payload(3000, 1)), (0x23456, payload(700, 2)), (0x80000000, payload(100, 3))]
    for addr, data in ranges:
        for i, b in enumerate(data):
            ih[addr + i] = b
    path = bench.dir / "app04.hex"
    ih.write_hex_file(str(path))
    assert ":02000004" in path.read_text()
    images.append(("hex-04", path, [], "-Intel", ranges))

    for name, length, ranges in (("s19", 2, [(0x0400, payload(500, 6))]),
                                 ("s28", 3, [(0x123400, payload(600, 7)), (0x130000, payload(64, 8))]),
                                 ("s37", 4, [(0x12345600, payload(900, 9)), (0x7FFF0000, payload(33, 10))])):
        path = srec_write(bench.dir / f"app.{name}", ["-Motorola", f"-address-length={length}"], ranges, bench)
        images.append((name, path, ["--format=s19"], "-Motorola", ranges))

    data = payload(1500, 11)
    path = bench.file("app.bin", data)
    images.append(("bin", path, ["--addr=0x8000", "--size=1000"], None, [(0x8000, data[:1000])]))
    return images


def test_images_arrive_equal_to_srec_cat_ranges(bench):
    for name, path, words, fmt, ranges in build_images(bench):
        bench.ctl("uds", "image-clear", "ecu")
        r = bench.download(f"--file={path}", *words)
        assert r.returncode == 0, (name, r.stdout, r.stderr)
        got = bench.image()
        assert [(a, len(d)) for a, d, _ in got] == [(a, len(d)) for a, d in ranges], name
        for (addr, data, _), (want_addr, want) in zip(got, ranges):
            if fmt is None:  # the binary: srec_cat's first 1000 bytes of the file
                want_bytes = srec_range(path, "-binary", 0, len(want))
            else:
                want_bytes = srec_range(path, fmt, addr, len(data))
            assert data == want_bytes == want, (name, hex(addr))
        doc = json.loads(r.stdout)
        assert doc == {"status": "ok", "segments": len(ranges), "blocks": len(ranges),
                       "bytes": sum(len(d) for _, d in ranges)}, name
    # Every segment ran its own RequestDownload .. RequestTransferExit, counters from 01.
    assert [x[:4] for x in bench.requests("36")][-2:] == ["3601", "3601"]


@pytest.mark.parametrize("alf,addr,size,sent", [
    (None, 0x1234, 40, "34004400001234" + "00000028"),
    ("0x24", 0x1234, 40, "34002400001234" + "0028"),
    ("0x11", 0x80, 40, "3400118028"),
    ("0x32", 0x1234, 40, "3400321234" + "000028"),
    ("0x13", 0x012345, 40, "340013012345" + "28"),
])
def test_alf_fields(bench, alf, addr, size, sent):
    path = bench.file("app.bin", payload(size, 12))
    words = [f"--file={path}", f"--addr={addr}"] + ([f"--alf={alf}"] if alf else [])
    r = bench.download(*words)
    assert r.returncode == 0, r.stdout
    assert bench.requests("34") == [sent]
    assert bench.image()[0][0] == addr


@pytest.mark.parametrize("words,message", [
    (["--alf=0x50"], "invalid --alf=0x50: addr/size nibbles must be 1..4"),
    (["--alf=0x05"], "invalid --alf=0x05: addr/size nibbles must be 1..4"),
    (["--alf=0x100"], "invalid --alf '0x100'"),
    (["--alf=0x12", "--addr=0x12345"], "address 0x00012345 does not fit the 2 address bytes of --alf=0x12"),
    (["--alf=0x11", "--addr=0x100"], "address 0x00000100 does not fit the 1 address byte of --alf=0x11"),
    (["--alf=0x14", "--size=300"], "length 300 does not fit the 1 size byte of --alf=0x14"),
    (["--size=0"], "invalid --size '0'"),
    (["--addr=0xFFFFFF00"], "segment 0: 0xFFFFFF00 + 400 bytes runs past the 32-bit address space"),
    (["--addr=0x100000000"], "invalid --addr '0x100000000'"),
    (["--maxblock=x"], "invalid --maxblock 'x'"),
    (["--timeout=0"], "--timeout must be 1..600000 ms"),
])
def test_refusals_send_nothing(bench, words, message):
    path = bench.file("app.bin", payload(400, 13))
    r = bench.download(f"--file={path}", *words, fmt="text")
    assert r.returncode == 1 and message in r.stderr, r.stderr
    assert bench.requests() == []


def test_file_refusals(bench):
    hexfile = bench.dir / "a.hex"
    hexfile.write_text(":020000040001F9\n:0400000001020304F2\n:00000001FF\n")
    empty = bench.dir / "empty.hex"
    empty.write_text(":00000001FF\n")
    # The loader takes linear (04) records only: a segmented image is refused
    # with its line, although srec_cat reads it.
    seg02 = bench.dir / "app02.hex"
    seg02.write_text(intel_hex_02([(0x10100, payload(200, 4)), (0x2F000, payload(300, 5))]))
    assert len(srec_range(seg02, "-Intel", 0x2F000, 300)) == 300
    for words, message in (([], "--file is required"),
                           ([f"--file={seg02}"], "Intel HEX line 1: Extended Segment Address (type 02) not supported"),
                           ([f"--file={hexfile}", "--addr=0x10"], "--addr and --size apply to binary images only"),
                           ([f"--file={empty}"], "image contains no data segments"),
                           ([f"--file={bench.dir / 'missing.bin'}"], "missing.bin")):
        r = bench.download(*words, fmt="text")
        assert r.returncode == 1 and message in r.stderr, (words, r.stderr)
    assert bench.requests() == []


@pytest.mark.parametrize("answer,words,per_block", [
    ("7410FF", [], 253),                 # N = 1
    ("74200100", [], 254),               # N = 2
    ("7430000101", [], 255),             # N = 3
    ("744000000102", [], 256),           # N = 4
    ("742000FF", ["--maxblock=34"], 32),  # --maxblock replaces the ECU's value
    ("74200F", [], 4093),                # N = 2 with a byte missing: the default
    ("7400", [], 4093),                  # N = 0
    ("7400", ["--maxblock=102"], 100),
    ("7420FFFF", [], 4093),              # more than one ISO-TP message: 4093 still
    ("744000010000", [], 4093),
])
def test_block_lengths(bench, answer, words, per_block):
    data = payload(9000, 15)
    path = bench.file("app.bin", data)
    bench.ctl("uds", "script", "ecu", "34", f"answer={answer}")
    r = bench.download(f"--file={path}", "--addr=0x4000", *words)
    assert r.returncode == 0, r.stdout
    blocks = bench.requests("36")
    sizes = [len(b) // 2 - 2 for b in blocks]
    assert sizes == [per_block] * (len(data) // per_block) + ([len(data) % per_block] if len(data) % per_block else [])
    assert bench.image() == [(0x4000, data, len(sizes))]


def test_counter_wraps_past_256_blocks_and_restarts_per_segment(bench):
    bench.ctl("uds", "set", "ecu", "maxblock=10")  # 8 data bytes a block
    ranges = [(0x1000, payload(2400, 16)), (0x9000, payload(24, 17))]
    path = srec_write(bench.dir / "two.s37", ["-Motorola", "-address-length=4"], ranges, bench)
    r = bench.download(f"--file={path}")
    assert r.returncode == 0, r.stdout
    counters = [int(b[2:4], 16) for b in bench.requests("36")]
    first = [(i + 1) & 0xFF for i in range(300)]
    assert counters == first + [1, 2, 3]
    assert bench.image() == [(a, d, len(d) // 8) for a, d in ranges]
    assert json.loads(r.stdout)["blocks"] == 303


def test_pending_answers_during_transfer_data(bench):
    bench.ctl("uds", "set", "ecu", "maxblock=102")
    bench.ctl("uds", "script", "ecu", "3602", "pending=3", "gap=20", "times=1", "builtin")
    data = payload(500, 18)
    r = bench.download(f"--file={bench.file('app.bin', data)}")
    assert r.returncode == 0, r.stdout
    assert bench.answers().count("7F3678") == 3
    assert bench.image() == [(0, data, 5)]


# (script words, extra options, stage, percent, expect, actual, message)
ERRORS = [
    (["34", "nrc=70"], [], "request_download", 0, "74 <lf> <maxBlock>", "7F3470", "ECU rejected RequestDownload (NRC)"),
    (["34", "silent"], ["--timeout=300"], "request_download", 0, "74 <lf> <maxBlock>", "",
     "no/invalid response to RequestDownload"),
    (["34", "answer=7201"], [], "request_download", 0, "74 <lf> <maxBlock>", "7201",
     "no/invalid response to RequestDownload"),
    (["34", "answer=74200002"], [], "request_download", 0, "maxBlock > 2", "74200002", "ECU maxBlock too small"),
    ([], ["--maxblock=2"], "request_download", 0, "maxBlock > 2", "74200066", "ECU maxBlock too small"),
    (["36", "skip=2", "nrc=72"], [], "transfer_data", 20, "76 03", "7F3672",
     "TransferData seq=3 rejected: ECU NRC during TransferData"),
    (["36", "skip=1", "answer=7605"], [], "transfer_data", 10, "76 02", "7605",
     "TransferData seq=2 rejected: blockSequenceCounter mismatch"),
    (["36", "skip=9", "silent"], ["--timeout=300"], "transfer_data", 90, "76 0A", "",
     "TransferData seq=10 rejected: no/invalid response"),
    (["37", "nrc=24"], [], "transfer_exit", 100, "77", "7F3724", "TransferExit rejected"),
]


@pytest.mark.parametrize("script,words,stage,percent,expect,actual,message", ERRORS)
def test_error_stages(bench, script, words, stage, percent, expect, actual, message):
    bench.ctl("uds", "set", "ecu", "maxblock=102")  # 10 blocks of 100 bytes
    if script:
        bench.ctl("uds", "script", "ecu", *script)
    path = bench.file("app.bin", payload(1000, 19))
    r = bench.download(f"--file={path}", "--addr=0x1000", *words)
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"status": "error", "stage": stage, "segment": 0, "total_segments": 1,
                                    "segment_addr": "0x00001000", "percent": percent, "expect": expect,
                                    "actual": actual, "message": message}
    # The failed transfer left the download open: an ECU reset ends it.
    assert bench.run("uds", "request", "11", "01", *EP).returncode == 0
    bench.ctl("uds", "script-clear", "ecu")
    if script:
        bench.ctl("uds", "script", "ecu", *script)
    r = bench.download(f"--file={path}", "--addr=0x1000", *words, fmt="text")
    assert r.returncode == 1 and r.stdout == ""
    lines = [f"ERROR [{stage}] segment 0/1 @ 0x00001000 ({percent}%): {message}", f"  expected: {expect}"]
    if actual:
        spaced = " ".join(actual[i:i + 2] for i in range(0, len(actual), 2))
        lines.append(f"  actual:   {spaced} ({len(actual) // 2} bytes)")
    assert r.stderr.splitlines() == lines


def test_error_in_a_later_segment_names_it(bench):
    bench.ctl("uds", "script", "ecu", "34", "skip=1", "nrc=31")
    ranges = [(0x1000, payload(100, 20)), (0x2000, payload(300, 21))]
    path = srec_write(bench.dir / "two.s28", ["-Motorola", "-address-length=3"], ranges, bench)
    r = bench.download(f"--file={path}", "--format=s19")
    doc = json.loads(r.stdout)
    assert (doc["stage"], doc["segment"], doc["total_segments"], doc["segment_addr"], doc["percent"]) == \
        ("request_download", 1, 2, "0x00002000", 25)
    assert bench.image() == [(0x1000, ranges[0][1], 1)]  # the first segment stays on the ECU


def test_progress_jsonl_and_text(bench):
    bench.ctl("uds", "set", "ecu", "maxblock=12")  # 10 bytes a block
    data = payload(1000, 22)  # 100 blocks
    path = bench.file("app.bin", data)
    r = bench.download(f"--file={path}", fmt="jsonl")
    assert r.returncode == 0, r.stdout
    lines = [json.loads(x) for x in r.stdout.splitlines()]
    progress, final = lines[:-1], lines[-1]
    assert len(progress) == 100
    assert progress[0] == {"status": "ok", "event": "progress", "segment": 0, "block": 1, "total_bytes": 1000,
                           "done_bytes": 10, "percent": 1}
    assert [p["done_bytes"] for p in progress] == list(range(10, 1001, 10))
    assert progress[-1]["percent"] == 100
    assert final == {"status": "ok", "segments": 1, "blocks": 100, "bytes": 1000}
    r = bench.download(f"--file={path}", fmt="text")
    assert r.returncode == 0
    assert r.stdout.splitlines() == ["  Progress: seg 1/1  320/1000 bytes (32%)",
                                     "  Progress: seg 1/1  640/1000 bytes (64%)",
                                     "  Progress: seg 1/1  960/1000 bytes (96%)",
                                     "Download complete: 1 segment(s), 100 blocks, 1000 bytes"]


def test_send_failure_expects_tx_ok(bench):
    # Nobody left on the bus acknowledges the RequestDownload frame.
    bench.ctl("uds", "remove", "ecu")
    path = bench.file("app.bin", payload(100, 23))
    r = bench.download(f"--file={path}", "--timeout=300")
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert (doc["stage"], doc["expect"], doc["actual"], doc["percent"]) == ("request_download", "TX ok", "", 0)
    assert doc["message"]  # the transport's status text
