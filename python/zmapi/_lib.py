"""Finding libzmapi and declaring the prototypes of the calls the binding
makes. The library is looked up through ZMAPI_LIBRARY, then the build tree
this package sits in, then the system's loader path."""
from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path

from . import _layout as L

SONAME = "libzmapi.so.1"

_P = ctypes.POINTER
_vp = ctypes.c_void_p
_st = ctypes.c_uint32

# name -> (result type, argument types)
_PROTOTYPES = {
    "ZM_GetErrorText": (ctypes.c_char_p, [_st, ctypes.c_char_p, ctypes.c_uint32]),
    "ZM_GetVersion": (ctypes.c_uint32, []),
    "ZM_Init": (_st, []),
    "ZM_UnInit": (_st, []),
    "ZM_Enumerate": (_st, [_P(L.ChannelInfo), _P(ctypes.c_int32)]),
    "ZM_GetChannelInfo": (_st, [_vp, _P(L.ChannelInfo)]),
    "ZM_OpenEx": (_st, [_P(_vp), _P(L.ChannelInfo), ctypes.c_uint16, ctypes.c_uint16, _P(L.Bitrate),
                        _P(L.RxFilter), ctypes.c_int32]),
    "ZM_Close": (_st, [_vp]),
    "ZM_SetCanMode": (_st, [_vp, ctypes.c_uint16]),
    "ZM_GetCanMode": (_st, [_vp, _P(ctypes.c_uint16)]),
    "ZM_GetBitrate": (_st, [_vp, _P(L.Bitrate)]),
    "ZM_SetRxFilters": (_st, [_vp, _P(L.RxFilter), ctypes.c_int32]),
    "ZM_SetTxTasks": (_st, [_vp, _P(L.TxTask), ctypes.c_int32]),
    "ZM_GetTxTasks": (_st, [_vp, _P(L.TxTask), ctypes.c_int32]),
    "ZM_Activate": (_st, [_vp]),
    "ZM_ClearBuffer": (_st, [_vp]),
    "ZM_CancelWrite": (_st, [_vp]),
    "ZM_GetCanStatus": (_st, [_vp, _P(L.CanStatusInfo)]),
    "ZM_Control": (_st, [_vp, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint16, _vp, ctypes.c_uint16]),
    "ZM_ReadMultiple": (_st, [_vp, _P(L.DataRecord), _P(ctypes.c_int32), ctypes.c_int32]),
    "ZM_ReadMultipleCanMessage": (_st, [_vp, _P(L.CanMessage), _P(ctypes.c_int32), ctypes.c_int32,
                                        _P(ctypes.c_int32), _P(ctypes.c_uint32)]),
    "ZM_WriteCanMessage": (_st, [_vp, _P(L.CanMessage), ctypes.c_int32, ctypes.c_int32, _P(ctypes.c_uint32)]),
    "ZM_WriteMultipleCanMessage": (_st, [_vp, _P(L.CanMessage), _P(ctypes.c_int32), ctypes.c_int32,
                                         ctypes.c_int32, _P(ctypes.c_uint32)]),
    "ZM_GetNotification": (_st, [_vp, _P(_vp)]),
    "ZM_WaitForNotifications": (ctypes.c_int32, [_P(_vp), ctypes.c_int32, ctypes.c_int32]),
    "ZM_MapTimestamp": (_st, [_vp, ctypes.c_uint32, _P(ctypes.c_uint64)]),
    "ZM_GetTimestamp": (_st, [_vp, _P(ctypes.c_uint32)]),
}


def candidates() -> list[str]:
    """Where the library is looked for, in order."""
    out = []
    env = os.environ.get("ZMAPI_LIBRARY")
    if env:
        out.append(env)
    # Running from the source checkout: python/zmapi/ -> build/zmapi/ (or
    # the build directory the tests name).
    builds = [Path(os.environ["ZM_BUILD_DIR"])] if os.environ.get("ZM_BUILD_DIR") else []
    builds.append(Path(__file__).resolve().parents[2] / "build")
    for build in builds:
        p = build / "zmapi" / SONAME
        if p.exists():
            out.append(str(p))
            break
    out.append(SONAME)
    return out


_lib = None
_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """The loaded library (loaded and initialised on first use)."""
    global _lib
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is not None:
            return _lib
        errors = []
        lib = None
        for path in candidates():
            try:
                lib = ctypes.CDLL(path)
                break
            except OSError as e:
                errors.append(f"{path}: {e}")
                if path == os.environ.get("ZMAPI_LIBRARY"):
                    # An explicit choice that fails is not silently replaced.
                    break
        if lib is None:
            raise OSError("libzmapi not found (" + "; ".join(errors) + ")")
        for name, (res, args) in _PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = res, args
        st = lib.ZM_Init()
        # Already initialised by another user of the library in this process.
        if st not in (L.OK, L.ERROR_ILLOPERATION):
            raise OSError(f"ZM_Init failed: 0x{st:08X}")
        _lib = lib
        return lib
