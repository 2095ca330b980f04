"""The library's side of the device ISO-TP tests and benchmarks: a ctypes
process holding channels of libzmapi, driven by one JSON command per line on
stdin, answering each with one JSON line (after printing "ready").

  {"op": "open", "key": k, "sn": "10356", "port": 0}   a USB channel
  {"op": "open", "key": k, "name": "Virtual Channel 1"}
  {"op": "open", "key": k, "remote": "127.0.0.1"}      the endpoint's first remote channel
  {"op": "close", "key": k}
  {"op": "clear", "key": k}                            ZM_ClearBuffer (frames queued so far are gone)
  {"op": "cfg", "key": k, "cfg": hex}                  the 224-byte record used with k
  {"op": "write", "key": k, "data": hex, "timeout": ms}
  {"op": "read", "key": k, "cap": n, "timeout": ms}
  {"op": "xfer", "writer": k1, "reader": k2, "data": hex, "timeout": ms}
      ZM_ReadIsotp on k2 in a thread while k1 writes; both results and the
      monotonic seconds the write took
  {"op": "loglevel", "level": n}

Usage: isotp_driver.py LIBZMAPI
"""
from __future__ import annotations

import ctypes
import json
import sys
import threading
import time


class Info(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", ctypes.c_char * 64), ("sn", ctypes.c_char * 16), ("uid", ctypes.c_char * 12),
                ("version", ctypes.c_uint32), ("vid", ctypes.c_uint16), ("pid", ctypes.c_uint16),
                ("port", ctypes.c_uint16), ("cap", ctypes.c_uint16), ("ipv4", ctypes.c_uint32)]


lib = ctypes.CDLL(sys.argv[1])
lib.ZM_OpenRemote.restype = ctypes.c_void_p
assert lib.ZM_Init() == 0
handles: dict[str, ctypes.c_void_p] = {}
configs: dict[str, ctypes.Array] = {}


def entries():
    infos = (Info * 64)()
    n = ctypes.c_int32(64)
    assert lib.ZM_Enumerate(infos, ctypes.byref(n)) == 0
    return [infos[i] for i in range(n.value)]


def open_channel(cmd):
    if "remote" in cmd:
        remote = (Info * 8)()
        m = ctypes.c_int32(8)
        st = lib.ZM_EnumerateRemote(remote, ctypes.byref(m), cmd["remote"].encode(), 500)
        if st != 0 or m.value == 0:
            return {"status": st or -1}
        h = lib.ZM_OpenRemote(cmd["remote"].encode(), ctypes.byref(remote[0]))
        if not h:
            return {"status": -1}
        handles[cmd["key"]] = ctypes.c_void_p(h)
        return {"status": 0, "name": remote[0].name.decode()}
    if "name" in cmd:
        e = next(x for x in entries() if x.name == cmd["name"].encode())
    else:
        e = next(x for x in entries() if x.sn.startswith(cmd["sn"].encode()) and x.port == cmd["port"])
    h = ctypes.c_void_p()
    st = lib.ZM_OpenEx(ctypes.byref(h), ctypes.byref(e), 0, 0xFFFF, None, None, 0)
    if st == 0:
        handles[cmd["key"]] = h
    return {"status": st}


def write(key, data, timeout):
    return lib.ZM_WriteIsotp(handles[key], data, len(data), timeout, configs[key])


def read(key, cap, timeout):
    buf = (ctypes.c_uint8 * cap)()
    length = ctypes.c_uint32(cap)
    st = lib.ZM_ReadIsotp(handles[key], buf, ctypes.byref(length), timeout, configs[key])
    return {"status": st, "length": length.value, "data": bytes(buf[:min(cap, length.value)]).hex()}


def main():
    print("ready", flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "open":
            out = open_channel(cmd)
        elif op == "clear":
            out = {"status": lib.ZM_ClearBuffer(handles[cmd["key"]])}
        elif op == "close":
            out = {"status": lib.ZM_Close(handles.pop(cmd["key"]))}
        elif op == "cfg":
            cfg = (ctypes.c_uint8 * 224)()
            ctypes.memmove(cfg, bytes.fromhex(cmd["cfg"]), 224)
            configs[cmd["key"]] = cfg
            out = {}
        elif op == "write":
            out = {"status": write(cmd["key"], bytes.fromhex(cmd["data"]), cmd.get("timeout", 5000))}
        elif op == "read":
            out = read(cmd["key"], cmd["cap"], cmd.get("timeout", 5000))
        elif op == "xfer":
            got = {}
            data = bytes.fromhex(cmd["data"])
            t = threading.Thread(target=lambda: got.update(read(cmd["reader"], max(len(data), 8),
                                                                cmd.get("timeout", 5000))))
            t.start()
            time.sleep(cmd.get("settle", 0.05))  # the reader waits before the first frame goes
            start = time.monotonic()
            st = write(cmd["writer"], data, cmd.get("timeout", 5000))
            took = time.monotonic() - start
            t.join()
            out = {"write": st, "read": got, "seconds": took}
        elif op == "loglevel":
            lib.ZM_SetLogLevel(cmd["level"])
            out = {}
        else:
            out = {"error": f"unknown op {op}"}
        print(json.dumps(out), flush=True)
    for h in handles.values():
        lib.ZM_Close(h)
    lib.ZM_UnInit()


main()
