"""pymodbus server for the client tests: TCP with socket, RTU or ASCII framing.

Serial cases put a socat pty in front of it, so the client sees a real
pseudo-terminal while pymodbus does the framing and the data model.
Usage: pymodbus_server.py <socket|rtu|ascii> <port-file>
"""
import asyncio
import logging
import os
import sys
import types

# Debian's pymodbus 3.0 imports serial_asyncio at server import time, and
# Debian does not package it. Serial lines here are socat ptys in front of a
# TCP server, so the serial server is never used.
sys.modules.setdefault("serial_asyncio", types.SimpleNamespace(create_serial_connection=None))

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer, ModbusSocketFramer

# Contents shared with the C++ tests (see pattern_* in peer_util.h).
SIZE = 65536


def store():
    return ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(SIZE)]),
        di=ModbusSequentialDataBlock(0, [i % 5 == 0 for i in range(SIZE)]),
        hr=ModbusSequentialDataBlock(0, [(i * 7 + 3) & 0xFFFF for i in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [(i * 11 + 5) & 0xFFFF for i in range(SIZE)]),
        zero_mode=True,
    )


async def main():
    framer = {"socket": ModbusSocketFramer, "rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer}[sys.argv[1]]
    context = ModbusServerContext(slaves={1: store(), 17: store()}, single=False)
    server = ModbusTcpServer(context, framer=framer, address=("127.0.0.1", 0), allow_reuse_address=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    tmp = sys.argv[2] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, sys.argv[2])
    await task


logging.disable(logging.CRITICAL)
asyncio.run(main())
