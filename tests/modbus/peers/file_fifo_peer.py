"""Scripted Modbus TCP peer for Read/Write File Record and Read FIFO Queue.

A request is answered only when its PDU equals pymodbus's own encoding of the
same request; anything else gets exception 1. pymodbus 3.0 encodes the
responses of 0x14 and 0x18 out of the standard's order, so those answers are
built here in the standard layout and checked by decoding them with
pymodbus's response classes where those decoders are right.
Usage: file_fifo_peer.py <port-file>
"""
import os
import socket
import struct
import sys

from pymodbus.file_message import (FileRecord, ReadFifoQueueRequest, ReadFileRecordRequest,
                                   ReadFileRecordResponse, WriteFileRecordRequest, WriteFileRecordResponse)


def record_values(file_number, record_number, count):
    return [(file_number * 1000 + record_number + i) & 0xFFFF for i in range(count)]


def answer(pdu):
    fc = pdu[0]
    if fc == 0x14:
        req = ReadFileRecordRequest()
        req.decode(pdu[1:])
        if len(req.records) != 1 or bytes([fc]) + ReadFileRecordRequest(records=req.records).encode() != pdu:
            return bytes([fc | 0x80, 1])
        rec = req.records[0]
        data = b"".join(struct.pack(">H", v) for v in record_values(rec.file_number, rec.record_number, rec.record_length))
        body = struct.pack(">BB", len(data) + 1, 6) + data
        resp = bytes([fc, len(body)]) + body
        check = ReadFileRecordResponse()
        check.decode(resp[1:])
        assert check.records[0].record_data == data
        return resp
    if fc == 0x15:
        req = WriteFileRecordRequest()
        req.decode(pdu[1:])
        if len(req.records) != 1 or bytes([fc]) + WriteFileRecordRequest(records=req.records).encode() != pdu:
            return bytes([fc | 0x80, 1])
        rec = req.records[0]
        if rec.record_data != b"".join(struct.pack(">H", v) for v in record_values(rec.file_number, rec.record_number, rec.record_length)):
            return bytes([fc | 0x80, 3])
        return bytes([fc]) + WriteFileRecordResponse(records=req.records).encode()
    if fc == 0x18:
        req = ReadFifoQueueRequest()
        req.decode(pdu[1:])
        if bytes([fc]) + ReadFifoQueueRequest(req.address).encode() != pdu:
            return bytes([fc | 0x80, 1])
        values = [(req.address + i) & 0xFFFF for i in range(req.address % 32)]
        return bytes([fc]) + struct.pack(">HH", 2 + 2 * len(values), len(values)) + b"".join(struct.pack(">H", v) for v in values)
    return bytes([fc | 0x80, 1])


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, sys.argv[1])
    while True:
        conn, _ = srv.accept()
        try:
            while True:
                tid, pid, length, unit = struct.unpack(">HHHB", recv_exact(conn, 7))
                pdu = recv_exact(conn, length - 1)
                resp = answer(pdu)
                conn.sendall(struct.pack(">HHHB", tid, pid, len(resp) + 1, unit) + resp)
        except EOFError:
            conn.close()


main()
