"""Peer figures for perf_modbus, printed as one number (operations/s).

  modbus_peer_bench.py tcp-client <port> <seconds>   pymodbus sync client, 10 holding registers
  modbus_peer_bench.py decode <count>                pymodbus BinaryPayloadDecoder, mixed types
  modbus_peer_bench.py yaml <path> <count>           python3-yaml's C loader (CSafeLoader)
"""
import logging
import sys
import time
import types

# Debian's pymodbus 3.0 imports serial_asyncio, which Debian does not package;
# only its TCP client is used here.
sys.modules.setdefault("serial_asyncio", types.SimpleNamespace(create_serial_connection=None))


def tcp_client(port, seconds):
    from pymodbus.client import ModbusTcpClient
    client = ModbusTcpClient("127.0.0.1", port=port)
    client.connect()
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        rr = client.read_holding_registers(0, 10, slave=1)
        if rr.isError() or len(rr.registers) != 10:
            raise SystemExit("bad answer")
        n += 1
    elapsed = time.perf_counter() - start
    client.close()
    return n / elapsed


def decode(count):
    from pymodbus.constants import Endian
    from pymodbus.payload import BinaryPayloadDecoder
    # The same mix as the C++ benchmark: Int16, Uint32 (word swap), Float32, Int64.
    cases = [([0xFFFF], "decode_16bit_int", Endian.Big), ([1, 2], "decode_32bit_uint", Endian.Little),
             ([0x4049, 0x0FDB], "decode_32bit_float", Endian.Big), ([0x8000, 0, 0, 5], "decode_64bit_int", Endian.Big)]
    start = time.perf_counter()
    n = 0
    for _ in range(count // len(cases)):
        for regs, fn, wordorder in cases:
            value = getattr(BinaryPayloadDecoder.fromRegisters(regs, byteorder=Endian.Big, wordorder=wordorder), fn)()
            str(value)  # the raw text, as ours produces
            n += 1
    return n / (time.perf_counter() - start)


def yaml_load(path, count):
    import yaml
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = time.perf_counter()
    for _ in range(count):
        yaml.load(text, Loader=yaml.CSafeLoader)
    return count / (time.perf_counter() - start)


logging.disable(logging.CRITICAL)
cmd = sys.argv[1]
if cmd == "tcp-client":
    print(tcp_client(int(sys.argv[2]), float(sys.argv[3])))
elif cmd == "decode":
    print(decode(int(sys.argv[2])))
elif cmd == "yaml":
    print(yaml_load(sys.argv[2], int(sys.argv[3])))
