"""Channels of the analyzers over libzmapi: enumeration, selectors as
`zmcli --channel=` takes them, and a Channel object around one open handle."""
from __future__ import annotations

import atexit
import ctypes
import re
import threading
import time
import weakref
from dataclasses import dataclass

from . import _layout as L
from ._lib import library


class ZmapiError(Exception):
    """A library call failed; `status` is the status word, the message carries the library's text."""

    def __init__(self, call: str, status: int, detail: str = ""):
        self.call, self.status = call, status
        text = status_text(status)
        super().__init__(f"{call} failed: {text} (0x{status:08X})" + (f": {detail}" if detail else ""))


def status_text(status: int) -> str:
    buf = ctypes.create_string_buffer(64)
    library().ZM_GetErrorText(status, buf, len(buf))
    return buf.value.decode("ascii", "replace")


def check(call: str, status: int, detail: str = "") -> None:
    if status != L.OK:
        raise ZmapiError(call, status, detail)


# ---- channel descriptions -----------------------------------------------

def _sn_text(raw: bytes) -> str:
    raw = raw.split(b"\0", 1)[0][:16]
    if all(0x20 <= c <= 0x7E for c in raw):
        return raw.decode("ascii")
    return raw.hex().upper()


def _uid_text(raw: bytes) -> str:
    raw = raw.ljust(12, b"\0")[:12]
    if not any(raw):
        return ""
    if all(0x20 <= c <= 0x7E for c in raw):
        return raw.decode("ascii")
    return raw.hex().upper()


@dataclass(frozen=True)
class ChannelDescription:
    index: int          # position in the enumeration
    name: str
    serial: str
    uid: str
    port: int
    capability: int     # CAP_* bits
    firmware: str
    vid: int
    pid: int
    info: bytes         # the library's record, for opening

    @property
    def selector(self) -> str:
        """The selector `zmcli --channel=` takes for this channel: serial/port,
        or the name for channels without a serial (virtual ones)."""
        if _SN.fullmatch(self.serial):
            return f"{self.serial}/{self.port}"
        if _UID12.fullmatch(self.uid) or _UID24.fullmatch(self.uid):
            return f"{self.uid}/{self.port}"
        return self.name

    @property
    def fd(self) -> bool:
        return bool(self.capability & L.CAP_CANFD)


def _describe(i: int, info: L.ChannelInfo) -> ChannelDescription:
    raw = bytes(info)
    return ChannelDescription(index=i, name=info.name.decode("utf-8", "replace"), serial=_sn_text(raw[64:80]),
                              uid=_uid_text(raw[80:92]), port=info.port, capability=info.cap,
                              firmware=L.version_text(info.version), vid=info.vid, pid=info.pid, info=raw)


def enumerate() -> list[ChannelDescription]:  # noqa: A001 - the library's own word
    lib = library()
    infos = (L.ChannelInfo * 64)()
    count = ctypes.c_int32(64)
    check("ZM_Enumerate", lib.ZM_Enumerate(infos, ctypes.byref(count)))
    return [_describe(i, infos[i]) for i in range(max(0, min(count.value, 64)))]


# ---- selectors (the grammar of `zmcli --channel=`) -------------------------

_UID12 = re.compile(r"[A-Za-z0-9]{12}")
_UID24 = re.compile(r"[0-9A-Fa-f]{24}")
_SN = re.compile(r"[0-9]{4,6}")


class SelectorError(ValueError):
    pass


def parse_selector(text: str) -> tuple[str, str, int]:
    """("index", "", n) | ("name", name, 0) | ("sn"|"uid", identity, port)."""
    if not isinstance(text, str) or text == "":
        raise SelectorError(f"invalid channel selector {text!r}")
    if "/" not in text:
        if text.isascii() and text.isdigit():
            if int(text) > 0x7FFFFFFF:
                raise SelectorError(f"invalid channel selector {text!r}")
            return ("index", "", int(text))
        return ("name", text[:31], 0)
    ident, port = text.split("/", 1)
    if not (port.isascii() and port.isdigit()) or len(port) > 3 or int(port) > 7:
        raise SelectorError(f"invalid channel selector {text!r}: port must be 0-7")
    if _UID12.fullmatch(ident) or _UID24.fullmatch(ident):
        return ("uid", ident, int(port))
    if _SN.fullmatch(ident):
        return ("sn", ident, int(port))
    raise SelectorError(f"invalid channel selector {text!r}: expected SERIAL/PORT or UID/PORT")


def resolve(selector: str, entries: list[ChannelDescription] | None = None) -> ChannelDescription:
    """The enumerated channel a selector names; SelectorError when none does."""
    kind, ident, n = parse_selector(selector)
    entries = enumerate() if entries is None else entries
    if kind == "index":
        if n < len(entries):
            return entries[n]
        for e in entries:
            if e.port == n:
                return e
    elif kind == "name":
        for e in entries:
            if e.name[:64] == ident:
                return e
    else:
        for e in entries:
            if e.port != n:
                continue
            if (kind == "sn" and e.serial == ident) or (kind == "uid" and e.uid.lower() == ident.lower()):
                return e
    raise SelectorError(f"no channel matches {selector!r} (enumerated {len(entries)} channel(s))")


# ---- open channels ---------------------------------------------------------

# Every open channel, so that interpreter exit closes (and so drains) what
# its owner left open.
_open: "weakref.WeakSet[Channel]" = weakref.WeakSet()
_open_lock = threading.Lock()


def _close_all_at_exit() -> None:
    with _open_lock:
        channels = list(_open)
    for ch in channels:
        ch.close()


atexit.register(_close_all_at_exit)


def bitrate_kbps(value: int | float, what: str) -> int:
    """bit/s -> the record's whole kbit/s (1..65535)."""
    try:
        kbps = float(value) / 1000.0
    except (TypeError, ValueError):
        raise ValueError(f"{what} {value!r} is not a number") from None
    if not (1 <= kbps <= 65535) or abs(kbps - round(kbps)) > 1e-9:
        raise ValueError(f"{what} {value!r} bit/s is not a whole number of kbit/s between 1 and 65535")
    return int(round(kbps))


class Channel:
    """One open CAN channel. Use as a context manager, or call close()."""

    BATCH = 256

    def __init__(self, channel: str | ChannelDescription, bitrate: int = 500_000, data_bitrate: int | None = None,
                 mode: int = L.MODE_NORMAL, termination: int = L.TERMINATION_120,
                 filters: list[L.RxFilter] | None = None):
        self._lib = library()
        self.description = channel if isinstance(channel, ChannelDescription) else resolve(channel)
        if not self.description.capability & (L.CAP_CAN | L.CAP_CANFD):
            # ZM_OpenEx would take a LIN port with a CAN bit rate and put it in CAN mode.
            raise SelectorError(f"{self.description.selector} ({self.description.name}) is not a CAN channel")
        rate = L.Bitrate()
        rate.nbitrate = bitrate_kbps(bitrate, "bitrate")
        rate.dbitrate = bitrate_kbps(data_bitrate, "data_bitrate") if data_bitrate else rate.nbitrate
        rate.nsamplepos = rate.dsamplepos = 75
        info = L.ChannelInfo.from_buffer_copy(self.description.info)
        handle = ctypes.c_void_p()
        if filters is None:
            # The accept-all filter zmcli installs: first word 1.
            accept = L.RxFilter()
            accept.raw[0] = 1
            filters = [accept]
        farr = (L.RxFilter * len(filters))(*filters)
        st = self._lib.ZM_OpenEx(ctypes.byref(handle), ctypes.byref(info), mode, termination, ctypes.byref(rate),
                                 farr, len(filters))
        if st != L.OK:
            if handle.value:
                self._lib.ZM_Close(handle)
            raise ZmapiError("ZM_OpenEx", st, f"{self.description.selector} at {rate.nbitrate}/{rate.dbitrate} kbit/s")
        self._handle = handle
        self._close_lock = threading.Lock()
        self.closed = False
        event = ctypes.c_void_p()
        st = self._lib.ZM_GetNotification(handle, ctypes.byref(event))
        if st != L.OK:
            self.closed = True
            self._lib.ZM_Close(handle)
            raise ZmapiError("ZM_GetNotification", st)
        self._events = (ctypes.c_void_p * 1)(event.value)
        self._rx = (L.DataRecord * self.BATCH)()
        self._rx_count = ctypes.c_int32(0)
        with _open_lock:
            _open.add(self)

    # -- lifecycle
    @property
    def handle(self) -> ctypes.c_void_p:
        if self.closed:
            raise ZmapiError("channel", L.ERROR_ILLOPERATION, "the channel is closed")
        return self._handle

    def close(self) -> None:
        """Closes the channel; the library sends what is still queued first. Safe to call twice."""
        with self._close_lock:
            if self.closed:
                return
            self._settle_device_buffer()
            self.closed = True
            self._lib.ZM_Close(self._handle)
        with _open_lock:
            _open.discard(self)

    DRAIN_LIMIT_S = 2.0

    def _settle_device_buffer(self) -> None:
        """Waits (bounded) until the device's transmit buffer is empty: the
        library's close sends what the host still queues, but switching the
        controller off drops what waits in the device. Two empty readings in
        a row: the host queue has nothing left to refill it."""
        if self.description.capability & (L.CAP_VIRTUAL | L.CAP_REMOTE):
            return
        deadline = time.monotonic() + self.DRAIN_LIMIT_S
        empty = 0
        while empty < 2 and time.monotonic() < deadline:
            answer = (ctypes.c_uint8 * 4)()
            if self._lib.ZM_Control(self._handle, 0xF4, 135, self.description.port, answer, 4) != L.OK:
                return   # not reported: nothing to wait for
            empty = empty + 1 if not any(answer) else 0
            if empty < 2:
                time.sleep(0.005)

    def __enter__(self) -> "Channel":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:  # interpreter teardown
            pass

    # -- write
    def write(self, msg: L.CanMessage, timeout_ms: int = 0) -> int | None:
        """Queues one frame; with a timeout, waits for the device's transmit
        confirmation and returns its device timestamp (µs)."""
        ts = ctypes.c_uint32(0)
        check("ZM_WriteCanMessage", self._lib.ZM_WriteCanMessage(self.handle, ctypes.byref(msg), 0, timeout_ms,
                                                                  ctypes.byref(ts)))
        return ts.value if timeout_ms else None

    def write_many(self, msgs, timeout_ms: int = 0) -> int:
        """Queues several frames (a ctypes array or a list of CanMessage); the number queued."""
        if not isinstance(msgs, ctypes.Array):
            msgs = (L.CanMessage * len(msgs))(*msgs)
        count = ctypes.c_int32(len(msgs))
        st = self._lib.ZM_WriteMultipleCanMessage(self.handle, msgs, ctypes.byref(count), 0, timeout_ms, None)
        check("ZM_WriteMultipleCanMessage", st, f"{count.value} of {len(msgs)} queued")
        return count.value

    # -- read
    def wait(self, timeout_ms: int) -> bool:
        """Waits on the receive notification; True when it was signalled."""
        return self._lib.ZM_WaitForNotifications(self._events, 1, int(timeout_ms)) == 0

    def read_records(self, timeout_ms: int = 0, count: int | None = None) -> tuple[ctypes.Array, int]:
        """Reads up to `count` records (the batch size by default) into the
        channel's own buffer; returns (buffer, n). The buffer is reused by the
        next call: take what you need first."""
        n = self.BATCH if count is None else min(count, self.BATCH)
        self._rx_count.value = n
        st = self._lib.ZM_ReadMultiple(self.handle, self._rx, ctypes.byref(self._rx_count), timeout_ms)
        # A timeout with records read is a partial batch, not a failure.
        if st not in (L.OK, L.ERROR_BUSTIMEOUT, L.ERROR_QRCVEMPTY):
            raise ZmapiError("ZM_ReadMultiple", st)
        return self._rx, self._rx_count.value

    def read_into(self, records: ctypes.Array, count: int, timeout_ms: int = 0) -> int:
        """Reads up to `count` records into the caller's array (at least that
        long); the number read."""
        n = ctypes.c_int32(min(count, len(records)))
        st = self._lib.ZM_ReadMultiple(self.handle, records, ctypes.byref(n), timeout_ms)
        if st not in (L.OK, L.ERROR_BUSTIMEOUT, L.ERROR_QRCVEMPTY):
            raise ZmapiError("ZM_ReadMultiple", st)
        return n.value

    def read(self, timeout_ms: int = 0) -> L.DataRecord | None:
        """One record (a copy), or None when nothing arrived in time."""
        buf, n = self.read_records(timeout_ms, 1)
        return L.DataRecord.from_buffer_copy(buf[0]) if n else None

    def map_timestamp(self, device_us: int) -> int:
        """Host time (µs since the epoch) of a device timestamp."""
        out = ctypes.c_uint64(0)
        check("ZM_MapTimestamp", self._lib.ZM_MapTimestamp(self.handle, device_us & 0xFFFFFFFF, ctypes.byref(out)))
        return out.value

    # -- status and control
    def status(self) -> tuple[int, L.CanStatusInfo]:
        """(status flags, the device's status record)."""
        info = L.CanStatusInfo()
        flags = self._lib.ZM_GetCanStatus(self.handle, ctypes.byref(info))
        if flags == L.ERROR_ILLOPERATION:
            raise ZmapiError("ZM_GetCanStatus", flags)
        return flags, info

    def set_mode(self, mode: int) -> None:
        check("ZM_SetCanMode", self._lib.ZM_SetCanMode(self.handle, mode))

    def set_filters(self, filters: list[L.RxFilter]) -> None:
        arr = (L.RxFilter * len(filters))(*filters)
        check("ZM_SetRxFilters", self._lib.ZM_SetRxFilters(self.handle, arr, len(filters)))

    def clear_buffer(self) -> None:
        check("ZM_ClearBuffer", self._lib.ZM_ClearBuffer(self.handle))

    def device_time(self) -> int:
        """The device's free-running µs clock (32 bits)."""
        out = ctypes.c_uint32(0)
        check("ZM_GetTimestamp", self._lib.ZM_GetTimestamp(self.handle, ctypes.byref(out)))
        return out.value

    def control(self, code: int, value: int, data: bytes | None = None) -> None:
        """One raw control request to this channel's port (OUT data, or none)."""
        buf = ctypes.create_string_buffer(data, len(data)) if data else None
        check(f"ZM_Control 0x{code:02X}", self._lib.ZM_Control(self.handle, code, value, self.description.port, buf,
                                                              len(data) if data else 0))

    def device_property(self, ident: int) -> int:
        """A device property (statistics request 0xF4); 0 when not reported."""
        answer = (ctypes.c_uint8 * 4)()
        if self._lib.ZM_Control(self.handle, 0xF4, ident, self.description.port, answer, 4) != L.OK:
            return 0
        return int.from_bytes(bytes(answer), "little")

    def get_tasks(self, count: int) -> ctypes.Array:
        tasks = (L.TxTask * count)()
        check("ZM_GetTxTasks", self._lib.ZM_GetTxTasks(self.handle, tasks, count))
        return tasks

    def set_tasks(self, tasks: ctypes.Array, count: int) -> None:
        check("ZM_SetTxTasks", self._lib.ZM_SetTxTasks(self.handle, tasks, count))

    def activate(self) -> None:
        check("ZM_Activate", self._lib.ZM_Activate(self.handle))
