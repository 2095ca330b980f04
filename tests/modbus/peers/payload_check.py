"""Checks decoded register values against pymodbus's payload decoder and
builder. Each input line: TYPE BYTE_SWAP WORD_SWAP RAW_TEXT REG...
For every line the registers are decoded by BinaryPayloadDecoder with the
matching byte and word order and compared with RAW_TEXT; the decoded value
is then rebuilt with BinaryPayloadBuilder and must give the same registers.
Prints one line per mismatch and a summary; exit status 1 on any mismatch.
"""
import math
import sys

from pymodbus.constants import Endian
from pymodbus.payload import BinaryPayloadBuilder, BinaryPayloadDecoder

OPS = {
    "Int16": ("decode_16bit_int", "add_16bit_int", int),
    "Uint16": ("decode_16bit_uint", "add_16bit_uint", int),
    "Int32": ("decode_32bit_int", "add_32bit_int", int),
    "Uint32": ("decode_32bit_uint", "add_32bit_uint", int),
    "Int64": ("decode_64bit_int", "add_64bit_int", int),
    "Uint64": ("decode_64bit_uint", "add_64bit_uint", int),
    "Float32": ("decode_32bit_float", "add_32bit_float", float),
    "Float64": ("decode_64bit_float", "add_64bit_float", float),
}


def main():
    checked = bad = 0
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        typ, bs, ws, raw = parts[0], parts[1] == "1", parts[2] == "1", parts[3]
        regs = [int(x) for x in parts[4:]]
        byteorder = Endian.Little if bs else Endian.Big
        wordorder = Endian.Little if ws else Endian.Big
        dec, add, conv = OPS[typ]
        value = getattr(BinaryPayloadDecoder.fromRegisters(regs, byteorder=byteorder, wordorder=wordorder), dec)()
        ours = conv(raw)
        same = (math.isnan(value) and math.isnan(ours)) if conv is float and math.isnan(value) else value == ours
        if not same:
            bad += 1
            print(f"decode {typ} bs={bs} ws={ws} regs={regs}: pymodbus {value!r} ours {raw}")
            continue
        if not (conv is float and math.isnan(value)):
            builder = BinaryPayloadBuilder(byteorder=byteorder, wordorder=wordorder)
            getattr(builder, add)(value)
            built = builder.to_registers()
            if built != regs:
                bad += 1
                print(f"build {typ} bs={bs} ws={ws} value={value!r}: pymodbus {built} expected {regs}")
                continue
        checked += 1
    print(f"checked {checked} mismatches {bad}")
    sys.exit(1 if bad or checked == 0 else 0)


main()
