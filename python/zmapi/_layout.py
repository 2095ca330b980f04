"""The records of zmapi.h as ctypes structures, declared here and nowhere
else. Every record is packed and little-endian; the test suite compiles a
probe against the header and compares each size and offset below."""
from __future__ import annotations

import ctypes

u8, u16, u32, u64, i32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_int32


class _Packed(ctypes.LittleEndianStructure):
    _pack_ = 1


class ChannelInfo(_Packed):
    _fields_ = [("name", ctypes.c_char * 64), ("sn", ctypes.c_char * 16), ("uid", ctypes.c_char * 12),
                ("version", u32), ("vid", u16), ("pid", u16), ("port", u16), ("cap", u16), ("ipv4", u32)]


class CanMessage(_Packed):
    # id: the SID/EID word (see can_id_encode); ctrl: CTRL_* bits and the DLC in bits 0-3.
    _fields_ = [("id", u32), ("ctrl", u32), ("payload", u8 * 64)]


class LinMessage(_Packed):
    _fields_ = [("id", u8), ("reserved", u8 * 3), ("ctrl", u8), ("flags", u8), ("err", u8), ("checksum", u8),
                ("data", u8 * 8)]


class _DataPayload(ctypes.Union):
    _pack_ = 1
    _fields_ = [("can", CanMessage), ("lin", LinMessage), ("data", u8 * 88)]


class DataRecord(_Packed):
    _fields_ = [("type", u8, 4), ("trailer", u8, 1), ("group", u8, 3), ("dchn", u8, 4), ("schn", u8, 4),
                ("len", u16), ("timestamp", u32), ("payload", _DataPayload)]


class Bitrate(_Packed):
    _fields_ = [("nbitrate", u16), ("dbitrate", u16), ("nsamplepos", u8), ("dsamplepos", u8), ("clockfreq", u8),
                ("reserved", u8), ("nbtr", u16), ("dbtr", u16)]


class CanStatusInfo(_Packed):
    _fields_ = [("busoff", u8), ("config_fault", u8), ("txbp", u8), ("rxbp", u8), ("txwarn", u8), ("rxwarn", u8),
                ("tec", u8), ("rec", u8)]


class RxFilter(_Packed):
    _fields_ = [("raw", u8 * 32)]


class TxTask(_Packed):
    _fields_ = [("raw", u8 * 128)]


# Record name in the header -> ctypes class; the layout probe walks this table.
RECORDS = {
    "ZM_ChannelInfoTypeDef": ChannelInfo,
    "ZM_CanMessageTypeDef": CanMessage,
    "ZM_LinMessageTypeDef": LinMessage,
    "ZM_DataTypeDef": DataRecord,
    "ZM_BitrateTypeDef": Bitrate,
    "ZM_CanStatusInfoTypeDef": CanStatusInfo,
    "ZM_RxFilterTypeDef": RxFilter,
    "ZM_TxTaskTypeDef": TxTask,
}


def byte_fields(cls) -> list[tuple[str, int]]:
    """(field, offset) of every field that is not a bit field."""
    return [(f[0], getattr(cls, f[0]).offset) for f in cls._fields_ if len(f) == 2]


# ---- constants of the header --------------------------------------------

OK = 0x00000000
ERROR_QRCVEMPTY = 0x00000020
ERROR_HWINUSE = 0x00000400
ERROR_ILLOPERATION = 0x08000000
ERROR_BUSTIMEOUT = 0x00080000
ERROR_BUSOFF = 0x00000010
ERROR_BUSPASSIVE = 0x00040000

CAP_LIN, CAP_CAN, CAP_CANFD, CAP_VIRTUAL, CAP_REMOTE = 0x0001, 0x0002, 0x0004, 0x4000, 0x8000

CTRL_DLC_MASK = 0x0F
CTRL_IDE = 1 << 4
CTRL_RTR = 1 << 5
CTRL_BRS = 1 << 6
CTRL_FDF = 1 << 7
CTRL_ESI = 1 << 8          # reserved0 in the header: the FD error state indicator on received frames
CTRL_ECHO_RX = 1 << 17

DATA_TYPE_LIN, DATA_TYPE_CAN = 1, 2
DATA_FLAG_ECHO = 0x08
DATA_TYPE_MASK = 0x07

MODE_NORMAL, MODE_LOOPBACK, MODE_LISTEN_ONLY, MODE_CONFIG = 0, 2, 3, 4
MODE_NO_TX_EVENTS = 0x20
TERMINATION_OFF, TERMINATION_120 = 0xFFFF, 120

MAX_FILTERS = 32
MAX_TASKS = 64

DLC_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)


def dlc_for_length(n: int) -> int:
    for code, length in enumerate(DLC_LENGTHS):
        if length >= n:
            return code
    raise ValueError(f"{n} bytes do not fit a CAN frame")


def can_id_encode(ident: int, extended: bool) -> int:
    return (((ident >> 18) & 0x7FF) | ((ident & 0x3FFFF) << 11)) if extended else ident & 0x7FF


def can_id_decode(raw: int, extended: bool) -> int:
    return (((raw & 0x7FF) << 18) | ((raw >> 11) & 0x3FFFF)) if extended else raw & 0x7FF


def version_text(version: int) -> str:
    return ".".join(str((version >> s) & 0xFF) for s in (0, 8, 16, 24))
