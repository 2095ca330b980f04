"""Scripted Modbus TCP peer for the command tests.

Serves unit 1 (and any other unit) with the same table contents as the
pymodbus peer (coils i%3==0, discrete inputs i%5==0, holding registers
i*7+3, input registers i*11+5), and lets a test change its behaviour while it
runs through a JSON control file read before every answer:
  {"swallow_writes": true}   write requests get no answer
  {"silent": true}           no request gets an answer
  {"delay_s": 35}            answers come after this many seconds
  {"exception": 4}           write requests get this exception code
  {"close_after_write": true} the connection closes after a write request
  {"fail_address": 65535}     requests at this address get exception 2
  {"reply_pdu": "0302002a"}   every request gets this PDU (hex) as its answer
It logs one line per accepted connection ("accept") and per request
("<fc> <address> <count>") to the log file, and counts requests that overlap
in time ("overlap" lines), so a test can see that commands reach the peer one
transaction at a time.
Usage: modbus_script_peer.py <port-file> <control-file> <log-file>
"""
import json
import os
import socket
import struct
import sys
import threading
import time

SIZE = 65536
coils = [i % 3 == 0 for i in range(SIZE)]
discrete = [i % 5 == 0 for i in range(SIZE)]
holding = [(i * 7 + 3) & 0xFFFF for i in range(SIZE)]
inputs = [(i * 11 + 5) & 0xFFFF for i in range(SIZE)]

lock = threading.Lock()
busy = [0]


def control(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def log(path, text):
    with lock:
        with open(path, "a") as f:
            f.write(text + "\n")


def pack_bits(values):
    out = bytearray((len(values) + 7) // 8)
    for i, v in enumerate(values):
        if v:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def answer(pdu):
    fc = pdu[0]
    if fc in (1, 2, 3, 4):
        address, count = struct.unpack(">HH", pdu[1:5])
        if fc in (1, 2):
            table = coils if fc == 1 else discrete
            data = pack_bits(table[address:address + count])
            return bytes([fc, len(data)]) + data, address, count
        table = holding if fc == 3 else inputs
        data = b"".join(struct.pack(">H", v) for v in table[address:address + count])
        return bytes([fc, len(data)]) + data, address, count
    if fc == 5:
        address, value = struct.unpack(">HH", pdu[1:5])
        coils[address] = value == 0xFF00
        return pdu[:5], address, 1
    if fc == 6:
        address, value = struct.unpack(">HH", pdu[1:5])
        holding[address] = value
        return pdu[:5], address, 1
    if fc == 15:
        address, count = struct.unpack(">HH", pdu[1:5])
        data = pdu[6:]
        for i in range(count):
            coils[address + i] = bool(data[i // 8] >> (i % 8) & 1)
        return pdu[:5], address, count
    if fc == 16:
        address, count = struct.unpack(">HH", pdu[1:5])
        for i in range(count):
            holding[address + i] = struct.unpack(">H", pdu[6 + 2 * i:8 + 2 * i])[0]
        return pdu[:5], address, count
    return bytes([fc | 0x80, 1]), 0, 0


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, control_path, log_path):
    with conn:
        while True:
            head = recv_exact(conn, 7)
            if head is None:
                return
            tid, proto, length, unit = struct.unpack(">HHHB", head)
            pdu = recv_exact(conn, length - 1)
            if pdu is None:
                return
            with lock:
                busy[0] += 1
                overlap = busy[0] > 1
            try:
                fc = pdu[0]
                write = fc in (5, 6, 15, 16)
                if overlap:
                    log(log_path, "overlap")
                ctl = control(control_path)
                address = struct.unpack(">H", pdu[1:3])[0] if len(pdu) >= 3 else 0
                log(log_path, "%d %d" % (fc, address))
                if ctl.get("silent") or (write and ctl.get("swallow_writes")):
                    if write and ctl.get("close_after_write"):
                        return
                    continue
                if ctl.get("delay_s"):
                    time.sleep(float(ctl["delay_s"]))
                if ctl.get("reply_pdu") is not None:
                    body = bytes.fromhex(ctl["reply_pdu"])
                elif ctl.get("fail_address") == address:
                    body = bytes([fc | 0x80, 2])
                elif write and ctl.get("exception"):
                    body = bytes([fc | 0x80, int(ctl["exception"])])
                else:
                    body, _, _ = answer(pdu)
                conn.sendall(struct.pack(">HHHB", tid, 0, len(body) + 1, unit) + body)
            finally:
                with lock:
                    busy[0] -= 1


def main():
    port_file, control_path, log_path = sys.argv[1:4]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("", 0))  # every loopback address: one host per endpoint in the limit test
    srv.listen(64)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, port_file)
    while True:
        conn, _ = srv.accept()
        log(log_path, "accept")
        threading.Thread(target=serve, args=(conn, control_path, log_path), daemon=True).start()


main()
