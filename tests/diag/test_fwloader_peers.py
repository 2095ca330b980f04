"""The image loader against images written by srecord's srec_cat and by
python-intelhex, and against the ranges srec_info reports."""
import os
import random
import re
import subprocess
from pathlib import Path

import pytest
from intelhex import IntelHex

BUILD = Path(os.environ.get("ZM_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
DUMP = Path(os.environ.get("ZM_FW_DUMP", BUILD / "tests" / "diag" / "fw_dump"))


def load(path, fmt=None):
    args = [str(DUMP), str(path)] + ([fmt] if fmt else [])
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return None, r.stderr
    lines = r.stdout.splitlines()
    segs = []
    for line in lines[1:]:
        start, length, data = (line.split() + [""])[:3]
        data = bytes.fromhex(data)
        assert len(data) == int(length)
        segs.append((int(start, 16), data))
    return lines[0], segs


def srec_info_ranges(path, kind):
    out = subprocess.run(["srec_info", str(path), kind], capture_output=True, text=True, check=True).stdout
    m = re.search(r"Data:\s+(.*)", out, re.S)
    ranges = []
    for lo, hi in re.findall(r"([0-9A-F]+) - ([0-9A-F]+)", m.group(1)):
        ranges.append((int(lo, 16), int(hi, 16) - int(lo, 16) + 1))
    return ranges


@pytest.fixture
def image(tmp_path):
    """Regions that cross a 64 KiB boundary and sit high in the address space."""
    rnd = random.Random(5)
    regions = {0x0000: 300, 0x1000: 17, 0x1FFF0: 64, 0x08000000: 1000}
    ih = IntelHex()
    for addr, n in regions.items():
        for i in range(n):
            ih[addr + i] = rnd.randrange(256)
    ih.start_addr = {"EIP": 0x08000000}
    path = tmp_path / "image.hex"
    ih.write_hex_file(str(path))
    return ih, path


def expected_segments(ih):
    return [(lo, bytes(ih.tobinarray(start=lo, end=hi - 1))) for lo, hi in ih.segments()]


def test_intelhex_image(image):
    ih, path = image
    fmt, segs = load(path)
    assert fmt == "hex"
    assert segs == expected_segments(ih)
    assert [(a, len(d)) for a, d in segs] == srec_info_ranges(path, "-Intel")


@pytest.mark.parametrize("width,ext,block", [(2, "s19", 16), (3, "s28", 32), (4, "s37", 250), (4, "srec", 1)])
def test_srec_cat_s_records(image, tmp_path, width, ext, block):
    ih, hexpath = image
    src = [str(hexpath), "-Intel"]
    if width == 2:
        src += ["-crop", "0", "0x10000"]  # S1 holds 16-bit addresses only
    elif width == 3:
        src += ["-crop", "0", "0x1000000"]
    out = tmp_path / f"image.{ext}"
    subprocess.run(["srec_cat", *src, "-o", str(out), "-Motorola", f"-address-length={width}",
                    f"-Output_Block_Size={block}"], check=True)
    text = out.read_text()
    assert re.search(rf"^S{width - 1}", text, re.M)
    fmt, segs = load(out)
    assert fmt == "s19"
    assert [(a, len(d)) for a, d in segs] == srec_info_ranges(out, "-Motorola")
    limit = {2: 0x10000, 3: 0x1000000, 4: 1 << 32}[width]
    want = []
    for lo, data in expected_segments(ih):
        if lo < limit:
            want.append((lo, data[:limit - lo]))
    assert segs == want


def test_srec_cat_intel_record_sizes_and_explicit_format(image, tmp_path):
    ih, hexpath = image
    out = tmp_path / "image.txt"
    subprocess.run(["srec_cat", str(hexpath), "-Intel", "-o", str(out), "-Intel", "-Output_Block_Size=7"], check=True)
    fmt, segs = load(out, "ihex")
    assert fmt == "hex"
    assert segs == expected_segments(ih)


def test_segment_address_records_are_refused_with_their_line(tmp_path):
    data = bytes(random.Random(1).randrange(256) for _ in range(0x12000))
    binpath = tmp_path / "a.bin"
    binpath.write_bytes(data)
    out = tmp_path / "seg.hex"
    subprocess.run(["srec_cat", str(binpath), "-binary", "-o", str(out), "-Intel", "-address-length=3"], check=True)
    lines = out.read_text().splitlines()
    first02 = next(i for i, l in enumerate(lines, 1) if l[7:9] == "02")
    fmt, err = load(out)
    assert fmt is None
    assert err == (f"ERROR: Intel HEX line {first02}: Extended Segment Address (type 02) not supported, "
                   "use Linear (type 04)\n")
    # The same data with linear records loads whole.
    out4 = tmp_path / "lin.hex"
    subprocess.run(["srec_cat", str(binpath), "-binary", "-o", str(out4), "-Intel", "-address-length=4"], check=True)
    fmt, segs = load(out4)
    assert segs == [(0, data)]
