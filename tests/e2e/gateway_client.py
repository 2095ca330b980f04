"""The remote side of the gateway tests: our own libzmapi through ctypes,
run inside the peer namespace. The scenario is Python read from stdin,
run with `zm` (this module's helpers) and `out` (prints one JSON line)."""
from __future__ import annotations

import ctypes
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
from zmapi import _layout as L  # noqa: E402

BUILD = os.environ.get("ZM_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
lib = ctypes.CDLL(os.path.join(BUILD, "zmapi", "libzmapi.so.1"))
vp = ctypes.c_void_p


class SessionRequest(L._Packed):
    _fields_ = [("size", L.u32), ("version", L.u32), ("lease_ms", L.u32), ("heartbeat_ms", L.u32),
                ("reserved", L.u32), ("owner", ctypes.c_char * 28), ("client_word", L.u16),
                ("client_byte", L.u8), ("tail", L.u8 * 45)]


class SessionInfo(L._Packed):
    _fields_ = [("size", L.u32), ("version", L.u32), ("limit", L.u32), ("state", L.u32), ("status", L.u32),
                ("claimed", L.u32), ("lease_left_ms", L.u32), ("generation", L.u32), ("token", L.u32 * 4),
                ("owner_ipv4", L.u32), ("claimed_flag", L.u8), ("r0", L.u8 * 3), ("owner", ctypes.c_char * 32),
                ("r1", L.u8 * 32)]


assert ctypes.sizeof(SessionRequest) == 96 and ctypes.sizeof(SessionInfo) == 120

lib.ZM_Init.restype = L.u32
lib.ZM_UnInit.restype = L.u32
lib.ZM_EnumerateRemote.argtypes = [vp, ctypes.POINTER(L.i32), ctypes.c_char_p, L.i32]
lib.ZM_EnumerateRemote.restype = L.u32
lib.ZM_OpenEx.argtypes = [ctypes.POINTER(vp), ctypes.POINTER(L.ChannelInfo), L.u16, L.u16, vp, vp, L.u32]
lib.ZM_OpenEx.restype = L.u32
lib.ZM_Close.argtypes = [vp]
lib.ZM_Close.restype = L.u32
lib.ZM_Control.argtypes = [vp, L.u8, L.u16, L.u16, vp, L.u16]
lib.ZM_Control.restype = L.u32
lib.ZM_Write.argtypes = [vp, ctypes.POINTER(L.DataRecord), L.i32, ctypes.POINTER(L.u32)]
lib.ZM_Write.restype = L.u32
lib.ZM_Read.argtypes = [vp, ctypes.POINTER(L.DataRecord)]
lib.ZM_Read.restype = L.u32
lib.ZM_ClaimRemoteSession.argtypes = [ctypes.POINTER(vp), ctypes.c_char_p, ctypes.POINTER(SessionRequest),
                                      ctypes.POINTER(SessionInfo)]
lib.ZM_ClaimRemoteSession.restype = L.u32
lib.ZM_GetRemoteSessionInfo.argtypes = [vp, ctypes.POINTER(SessionInfo)]
lib.ZM_GetRemoteSessionInfo.restype = L.u32
lib.ZM_QueryRemoteSession.argtypes = [ctypes.c_char_p, L.i32, ctypes.POINTER(SessionInfo)]
lib.ZM_QueryRemoteSession.restype = L.u32
lib.ZM_ReleaseRemoteSession.argtypes = [vp]
lib.ZM_ReleaseRemoteSession.restype = L.u32


def out(**kw):
    print(json.dumps(kw), flush=True)


def enumerate_remote(ip, capacity=32, timeout=500):
    infos = (L.ChannelInfo * capacity)()
    count = L.i32(capacity)
    st = lib.ZM_EnumerateRemote(infos, ctypes.byref(count), ip.encode(), timeout)
    return st, [infos[i] for i in range(count.value)]


def open_entry(entry, bitrate=500, dbitrate=2000):
    h = vp()
    st = lib.ZM_OpenEx(ctypes.byref(h), ctypes.byref(entry), 0, 0xFFFF, None, None, 0)
    return st, h


def can_record(can_id, data, fd=False, brs=False):
    d = L.DataRecord()
    d.type = 2
    dlc = L.dlc_for_length(len(data))
    d.payload.can.id = L.can_id_encode(can_id, can_id > 0x7FF)
    d.payload.can.ctrl = dlc | (0x80 if fd else 0) | (0x40 if brs else 0) | (0x10 if can_id > 0x7FF else 0)
    for i, b in enumerate(data):
        d.payload.can.payload[i] = b
    d.len = (8 + len(data) + 3) & ~3
    return d


def write(h, rec, timeout=0):
    ts = L.u32(0)
    st = lib.ZM_Write(h, ctypes.byref(rec), timeout, ctypes.byref(ts))
    return st, ts.value


def read_all(h, wait_ms=1000, until=None):
    """Records read within wait_ms (stops early once until(list) is true)."""
    got = []
    end = time.monotonic() + wait_ms / 1000
    while time.monotonic() < end:
        d = L.DataRecord()
        if lib.ZM_Read(h, ctypes.byref(d)) == 0:
            got.append({"type": d.type, "id": L.can_id_decode(d.payload.can.id, bool(d.payload.can.ctrl & 0x10)),
                        "ctrl": d.payload.can.ctrl, "ts": d.timestamp,
                        "data": bytes(d.payload.can.payload[:8]).hex()})
            if until and until(got):
                break
        else:
            time.sleep(0.002)
    return got


def claim(ip, lease=0, owner=b"bench-b"):
    req = SessionRequest(size=96, version=1, lease_ms=lease, heartbeat_ms=0, owner=owner)
    info = SessionInfo(size=120, version=1)
    s = vp()
    st = lib.ZM_ClaimRemoteSession(ctypes.byref(s), ip.encode(), ctypes.byref(req), ctypes.byref(info))
    return st, s, info


def session_info(s):
    info = SessionInfo(size=120, version=1)
    return lib.ZM_GetRemoteSessionInfo(s, ctypes.byref(info)), info


def query(ip):
    info = SessionInfo(size=120, version=1)
    return lib.ZM_QueryRemoteSession(ip.encode(), 1000, ctypes.byref(info)), info


# ---- raw control datagrams (no library record open in this process) --------

def raw_socket(bind_ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((bind_ip, 3502))
    s.settimeout(2.0)
    return s


def raw_request(sock, gw_ip, logical, cmd, value, index, data=b"", read=False, pdu_len=None):
    group, dchn = logical // 16, logical % 16
    plen = len(data) if pdu_len is None else pdu_len
    hdr = struct.pack("<BBHIHBBHH", 0x0F | (group << 5), dchn | 0xF0, 8 + plen, 0, plen, cmd,
                      0x80 if read else 0, index, value)
    sock.sendto(hdr + data, (gw_ip, 3502))
    try:
        reply, _ = sock.recvfrom(2048)
    except socket.timeout:
        return None
    seq = reply[11]
    body = reply[16:]
    code = struct.unpack("<I", body[8:12])[0] if len(body) >= 16 and body[:4] == b"ZMLK" else None
    return {"failed": bool(seq & 0x40), "code": code, "len": len(body)}


if __name__ == "__main__":
    lib.ZM_Init()
    zm = sys.modules[__name__]
    try:
        exec(compile(sys.stdin.read(), "scenario", "exec"), {"zm": zm, "out": out, "lib": lib, "L": L,
                                                             "time": time, "ctypes": ctypes})
    finally:
        lib.ZM_UnInit()
