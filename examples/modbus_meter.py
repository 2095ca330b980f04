#!/usr/bin/python3
"""A stand-in for the meter of meter.yaml: a small Modbus TCP server (Python
standard library only) to try the Modbus commands and the Web API on.

Holding registers: 100 holds the line voltage in 0.1 V steps (2305, 230.5 V,
moving by a step now and then), 200-201 the setpoint (Float32, big-endian
words), 210 and 211 the limits; everything else reads 0. Function codes 3
and 4 (read), 6 and 16 (write); any other gets exception 1, an address out of
range exception 2. Any unit id is answered.

Usage: examples/modbus_meter.py [--port=1502]   (Ctrl-C ends it)
"""
import random
import socketserver
import struct
import sys
import threading

registers = [0] * 65536
registers[100] = 2305
registers[200:202] = struct.unpack(">HH", struct.pack(">f", 230.0))
registers[210], registers[211] = 207, 253
lock = threading.Lock()


def answer(pdu):
    fc = pdu[0]
    if fc in (3, 4) and len(pdu) == 5:
        address, count = struct.unpack(">HH", pdu[1:5])
        if not 1 <= count <= 125 or address + count > 65536:
            return bytes([fc | 0x80, 2])
        with lock:
            if address <= 100 < address + count:
                registers[100] = max(2280, min(2330, registers[100] + random.choice((-1, 0, 0, 1))))
            values = registers[address:address + count]
        return bytes([fc, 2 * count]) + struct.pack(">%dH" % count, *values)
    if fc == 6 and len(pdu) == 5:
        address, value = struct.unpack(">HH", pdu[1:5])
        with lock:
            registers[address] = value
        return pdu
    if fc == 16 and len(pdu) >= 6:
        address, count, size = struct.unpack(">HHB", pdu[1:6])
        if not 1 <= count <= 123 or size != 2 * count or len(pdu) != 6 + size or address + count > 65536:
            return bytes([fc | 0x80, 3 if address + count <= 65536 else 2])
        with lock:
            registers[address:address + count] = struct.unpack(">%dH" % count, pdu[6:])
        return pdu[:5]
    return bytes([fc | 0x80, 1])


class Client(socketserver.BaseRequestHandler):
    def handle(self):
        buf = b""
        while True:
            data = self.request.recv(4096)
            if not data:
                return
            buf += data
            while len(buf) >= 7:
                transaction, protocol, length, unit = struct.unpack(">HHHB", buf[:7])
                if length < 2 or len(buf) < 6 + length:
                    break
                pdu, buf = buf[7:6 + length], buf[6 + length:]
                reply = answer(pdu)
                self.request.sendall(struct.pack(">HHHB", transaction, protocol, len(reply) + 1, unit) + reply)


def main():
    port = 1502
    for arg in sys.argv[1:]:
        if arg.startswith("--port="):
            port = int(arg.split("=", 1)[1])
        else:
            sys.exit(__doc__)
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.daemon_threads = True
    with socketserver.ThreadingTCPServer(("127.0.0.1", port), Client) as server:
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
