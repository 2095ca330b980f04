"""python-can interface `zmapi`: the analyzers' CAN and CAN FD channels as a
can.BusABC.

    bus = can.Bus(interface="zmapi", channel="10356/0", bitrate=500000,
                  fd=True, data_bitrate=2000000)
"""
from __future__ import annotations

import atexit
import collections
import ctypes
import logging
import struct
import threading
import time
import weakref
from typing import Any, List, Optional, Sequence, Tuple, Union

import can
from can import (BusState, CanError, CanInitializationError, CanOperationError, CanTimeoutError, Message)
from can.broadcastmanager import (LimitedDurationCyclicSendTaskABC, ModifiableCyclicTaskABC,
                                  RestartableCyclicTaskABC, ThreadBasedCyclicSendTask)

from . import _layout as L
from .binding import Channel, SelectorError, ZmapiError, enumerate as zm_enumerate

_CAN_MESSAGE = struct.Struct("<II64s")   # ZM_CanMessageTypeDef: id word, ctrl word, payload (zero padded)
_RECORD = ctypes.sizeof(L.DataRecord)
# One 96-byte data record: type byte, (channel, len), timestamp, id word, ctrl word, the rest.
_RECORD_HEAD = struct.Struct("<B3xIII80x")
_WRAP = 1 << 32
_LOG = logging.getLogger("can.bus")     # where BusABC.recv logs received frames
_MAIN = threading.main_thread()

# A wait in the main thread returns to Python this often, so that Ctrl+C
# (raised only between bytecodes) is not held up by a wait inside the library.
INTERRUPT_SLICE = 0.05

# Buses not shut down by their owner: interpreter exit stops their tasks and
# closes them (the library drains what is queued).
_live: "weakref.WeakSet[ZmapiBus]" = weakref.WeakSet()


@atexit.register
def _shutdown_all() -> None:
    for bus in list(_live):
        try:
            bus.shutdown()
        except Exception:
            pass


class ZmapiFrameError(CanOperationError, ValueError):
    """A frame this bus cannot carry; refused before it reaches the library."""


def _can_error(e: Exception, what: str) -> CanError:
    """The python-can error for a failure of the binding."""
    if isinstance(e, CanError):
        return e
    if isinstance(e, ZmapiError):
        cls = CanTimeoutError if e.status == L.ERROR_BUSTIMEOUT else CanOperationError
        return cls(f"{what}: {e}", error_code=e.status)
    return CanOperationError(f"{what}: {e}")


# ---- received records to can.Message ---------------------------------------

# ctrl bits 0-8 -> (extended, remote, FD, BRS, ESI, dlc, payload bytes)
_CTRL = []
for _c in range(512):
    _fdf = _c & 0x80 != 0
    _rtr = _c & 0x20 != 0 and not _fdf
    _n = L.DLC_LENGTHS[_c & 0xF]
    if _n > 8 and not _fdf:
        _n = 8
    _CTRL.append((_c & 0x10 != 0, _rtr, _fdf, _c & 0x40 != 0, _c & 0x100 != 0, _n, 0 if _rtr else _n))
del _c, _fdf, _rtr, _n

# Messages are built without Message.__init__ (its argument handling is most
# of the cost of a received frame); only when every slot is one we fill.
_FILLED = {"timestamp", "arbitration_id", "is_extended_id", "is_remote_frame", "is_error_frame", "channel", "dlc",
           "data", "is_fd", "is_rx", "bitrate_switch", "error_state_indicator"}
_FAST_MESSAGES = set(getattr(Message, "__slots__", ())) - {"__weakref__"} == _FILLED


# ---- periodic sends on the device's transmit tasks ------------------------

_TASK_FIXED = 1
_TASK_FLAG_IDE, _TASK_FLAG_RTR, _TASK_FLAG_BRS, _TASK_FLAG_FDF = 0x01, 0x02, 0x04, 0x08
_ROUNDS_UNLIMITED = 0xFFFF
_EMPTY_TASK = bytes(128)


def _task_record(msg: Message, cycle_ms: int, rounds: int, delay_ms: int = 0) -> bytes:
    raw = bytearray(128)
    raw[0] = _TASK_FIXED
    raw[1] = 1
    raw[2] = ((_TASK_FLAG_IDE if msg.is_extended_id else 0) | (_TASK_FLAG_RTR if msg.is_remote_frame else 0) |
              (_TASK_FLAG_FDF if msg.is_fd else 0) | (_TASK_FLAG_BRS if msg.is_fd and msg.bitrate_switch else 0))
    length = msg.dlc if msg.is_remote_frame else len(msg.data)
    raw[3] = length
    struct.pack_into("<HHHH", raw, 4, delay_ms, cycle_ms, rounds, 1)
    struct.pack_into("<I", raw, 12, L.can_id_encode(msg.arbitration_id, msg.is_extended_id))
    if not msg.is_remote_frame:
        raw[64:64 + length] = bytes(msg.data)
    return bytes(raw)


def _since(a: int, b: int) -> int:
    """a - b on the device's 32-bit µs clock (signed)."""
    d = (a - b) & 0xFFFFFFFF
    return d - _WRAP if d >= 0x80000000 else d


class _DeviceClock:
    """The device's µs clock against the host's monotonic clock, from the
    reading with the shortest round trip of a few."""

    def __init__(self, channel: Channel):
        self.channel = channel

    def sample(self, tries: int = 3) -> Tuple[int, float, float]:
        """(device µs, host s at the middle of the request, round trip s)."""
        best = None
        for _ in range(tries):
            t1 = time.perf_counter()
            dev = self.channel.device_time()
            t2 = time.perf_counter()
            if best is None or t2 - t1 < best[2]:
                best = (dev, (t1 + t2) / 2, t2 - t1)
        return best


def _sleep_until(t: float) -> None:
    """Sleeps to host time t; the last fraction of a millisecond is spun."""
    left = t - time.perf_counter()
    if left > 0.0006:
        time.sleep(left - 0.0005)
    while time.perf_counter() < t:
        pass


class HardwareCyclicTask(LimitedDurationCyclicSendTaskABC, ModifiableCyclicTaskABC, RestartableCyclicTaskABC):
    """One message sent by the device itself from one of its transmit task slots.

    The device restarts a task whenever its record is written (the first frame
    `delay` ms after the write, or after the commit that closes the write on
    firmware that brackets table writes). modify_data therefore re-arms the
    task so that its first frame falls on the old schedule: the request that
    starts it goes out a whole number of milliseconds before the next frame
    was due, timed against the device's clock."""

    # A start request whose round trip or timing error exceeds this is redone
    # before its first frame goes out (or, if too late for that, at the next
    # frame), so that the schedule stays within it.
    TOLERANCE_S = 0.00025
    ATTEMPTS = 12

    def __init__(self, bus: "ZmapiBus", slot: int, message: Message, period: float, duration: Optional[float]):
        super().__init__([message], period, duration)
        self.bus, self.slot = bus, slot
        self.cycle_ms = int(round(period * 1000))
        self.rounds = _ROUNDS_UNLIMITED if duration is None else max(1, int(round(duration / period)))
        self.running = False
        self._anchor: Optional[Tuple[int, float]] = None   # first frame: device µs, host s
        self.start()

    # -- schedule
    def _due_after(self, dev: int, host: float, lead_us: int) -> Tuple[int, int]:
        """(index, device µs) of the first frame of the schedule at least lead_us after dev."""
        a_dev, a_host = self._anchor
        elapsed = _since(dev, a_dev)
        # Past one wrap of the 32-bit clock the host's clock says how many.
        elapsed += round(((host - a_host) * 1e6 - elapsed) / _WRAP) * _WRAP
        cycle = self.cycle_ms * 1000
        k = max(0, -(-(elapsed + lead_us) // cycle))
        return k, (a_dev + k * cycle) & 0xFFFFFFFF

    def _arm(self, keep_schedule: bool) -> None:
        """Writes the task so that it starts, or goes on along its schedule."""
        bus = self.bus
        commit = bus._commits
        msg = self.messages[0]
        cycle = self.cycle_ms * 1000
        for attempt in range(self.ATTEMPTS):
            last = attempt == self.ATTEMPTS - 1
            dev, host, rtt = bus._clock.sample()
            # Time to write the record and send the start request, with room
            # for a late wake-up; the delay is at least a millisecond.
            prep = int(2 * rtt * 1e6) + 400
            rounds = self.rounds
            if keep_schedule and self._anchor is not None and cycle > prep + 1000:
                _, due = self._due_after(dev, host, 0)
                if _since(due, dev) < prep + 1000 and not last:
                    # A frame is due before a start could be: let it go out
                    # with the old data (writing now would drop it).
                    _sleep_until(host + _since(due, dev) / 1e6 + 0.0003)
                    continue
                k, due = self._due_after(dev, host, prep + 1000)
                if rounds != _ROUNDS_UNLIMITED:
                    rounds -= k
                    if rounds <= 0:
                        return          # the device has sent them all already
                lead = _since(due, dev)
                fresh = False
            else:
                # A few milliseconds ahead: room to write it again before its
                # first frame when this start's moment is not known well enough.
                lead = prep + 5000
                due = (dev + lead) & 0xFFFFFFFF
                fresh = True
            delay_ms = (lead - prep) // 1000
            start_host = host + (lead - delay_ms * 1000) / 1e6
            record = _task_record(msg, self.cycle_ms, rounds, delay_ms)
            # The write stops the running task (on firmware with commits, until
            # the commit): it goes out just before the start request, and not
            # at all when this thread woke too late for the start.
            _sleep_until(start_host - rtt / 2 - (rtt if commit else 0))
            if not fresh and not last and time.perf_counter() > start_host - rtt / 2 + self.TOLERANCE_S:
                continue
            if commit:
                bus._task_request(0xC9, self.slot, record)
            t1 = time.perf_counter()
            if commit:
                bus._task_request(0xFE, 0x2222)
            else:
                bus._task_request(0xC9, self.slot, record)
            t2 = time.perf_counter()
            # The device took the start somewhere between t1 and t2.
            error = (t1 + t2) / 2 - start_host
            first_host = host + lead / 1e6 + error
            precise = t2 - t1 <= 2 * self.TOLERANCE_S
            # Host time of the first frame for a start taken at host time t.
            shift = lead / 1e6 - start_host + host
            if fresh:
                if precise or last:
                    # A new schedule runs from where this start put it.
                    self._anchor = ((due + int(error * 1e6)) & 0xFFFFFFFF, first_host)
                    return
                if t1 + shift - time.perf_counter() >= 0.002 + 2 * rtt:
                    continue    # written again before its first frame
                # Its first frame may have gone out: the schedule goes on from
                # the latest moment it can have, so no gap is short.
                late = t2 - start_host
                self._anchor = ((due + int(late * 1e6)) & 0xFFFFFFFF, host + lead / 1e6 + late)
                _sleep_until(t2 + shift + 0.0003)
                keep_schedule = True
                continue
            if last or (precise and abs(error) <= self.TOLERANCE_S):
                return
            # Off the schedule, or not known to be on it: rewrite before the
            # first frame can have gone out if there is time, else once it
            # surely has (one irregular gap).
            if t1 + shift - time.perf_counter() < 0.002 + 2 * rtt:
                _sleep_until(t2 + shift + 0.0003)

    def start(self) -> None:
        with self.bus._task_lock:
            self.bus._require_open()
            try:
                self._arm(keep_schedule=False)
            except ZmapiError as e:
                raise _can_error(e, "starting a transmit task") from None
            self.running = True

    def stop(self) -> None:
        if self.running:
            self.running = False
            self.bus._release_task(self.slot)

    def modify_data(self, messages: Union[Sequence[Message], Message]) -> None:
        self.bus._require_open()
        msgs = self._check_and_convert_messages(messages)
        self._check_modified_messages(msgs)
        self.bus._check(msgs[0])
        self.messages = msgs
        if not self.running:
            return
        with self.bus._task_lock:
            self.bus._require_open()
            try:
                self._arm(keep_schedule=True)
            except ZmapiError as e:
                raise _can_error(e, "modifying a transmit task") from None


class _QueueOnly:
    """What python-can's own cyclic thread sends through: queued without
    waiting for the confirmation, as the device's own tasks do."""

    def __init__(self, bus: "ZmapiBus"):
        self._bus = bus

    def send(self, msg: Message, timeout: Optional[float] = None) -> None:
        self._bus.send(msg, timeout=0)


# ---- confirmed sends --------------------------------------------------------

class _SendJob:
    __slots__ = ("record", "timeout_ms", "done", "started", "status", "thread")

    def __init__(self, record: bytes, timeout_ms: int):
        self.record, self.timeout_ms = record, timeout_ms
        self.done = threading.Event()
        self.started = False
        self.status = L.OK
        self.thread: Optional[threading.Thread] = None


class _Confirmer:
    """Sends that wait for the device's transmit confirmation run here, on a
    thread of the bus, while the caller waits on an event: that wait ends
    on Ctrl+C, on the bus going off, or at the caller's deadline, none of
    which ends a wait inside the library. A thread whose frame was given up
    leaves when that wait ends (at the latest when the channel closes); the
    next frame gets a fresh thread. The thread ends when no frame is left."""

    def __init__(self, write):
        self._write = write
        self._jobs: "collections.deque[_SendJob]" = collections.deque()
        self._cv = threading.Condition()
        self._worker: Optional[threading.Thread] = None
        self._closed = False

    def submit(self, job: _SendJob) -> None:
        with self._cv:
            if self._closed:
                raise CanOperationError("the bus is shut down")
            self._jobs.append(job)
            if self._worker is None:
                self._worker = threading.Thread(target=self._run, name="zmapi confirmed send", daemon=True)
                self._worker.start()
            self._cv.notify()

    def give_up(self, job: _SendJob) -> None:
        """The caller stops waiting for job."""
        with self._cv:
            if not job.started:
                try:
                    self._jobs.remove(job)
                except ValueError:
                    pass
                return
            if not job.done.is_set():
                # That thread stays in the library's wait: the next frame gets another.
                self._worker = None
                if self._jobs:
                    self._worker = threading.Thread(target=self._run, name="zmapi confirmed send", daemon=True)
                    self._worker.start()

    def close(self) -> None:
        with self._cv:
            self._closed = True

    def _take(self, me: threading.Thread) -> Optional[_SendJob]:
        """The next frame for thread `me` (under the lock); None: it is to end."""
        if self._worker is not me:
            return None
        if not self._jobs:
            self._worker = None
            return None
        job = self._jobs.popleft()
        job.started = True
        return job

    def _run(self) -> None:
        me = threading.current_thread()
        with self._cv:
            job = self._take(me)
        while job is not None:
            try:
                job.status = self._write(job.record, job.timeout_ms)
            except BaseException:   # interpreter teardown
                job.status = L.ERROR_ILLOPERATION
            with self._cv:
                done, job = job, self._take(me)
            # The caller of the last frame joins this thread: no thread
            # stays behind a confirmed send.
            done.thread = me if job is None else None
            done.done.set()


# ---- the bus ----------------------------------------------------------------

class ZmapiBus(can.BusABC):
    """A CAN or CAN FD channel of an analyzer.

    channel: a selector as `zmcli --channel=` takes it (serial/port, uid/port,
    enumeration index, channel name). bitrate / data_bitrate in bit/s.
    """

    RX_BATCH = 256
    # How often a confirmed send that is still waiting looks at the bus state.
    CONFIRM_POLL = 0.1

    def __init__(self, channel: Any, can_filters=None, bitrate: int = 500000, data_bitrate: Optional[int] = None,
                 fd: bool = False, receive_own_messages: bool = False, listen_only: bool = False,
                 termination: bool = True, hardware_tasks: bool = True, **kwargs: object):
        self._channel = None
        self._is_shutdown = False
        self.receive_own_messages = bool(receive_own_messages)
        self.fd = bool(fd or data_bitrate)
        selector = str(channel)
        if self.fd and not data_bitrate:
            data_bitrate = bitrate
        try:
            self._channel = Channel(selector, bitrate=bitrate, data_bitrate=data_bitrate if self.fd else None,
                                    mode=L.MODE_LISTEN_ONLY if listen_only else L.MODE_NORMAL,
                                    termination=L.TERMINATION_120 if termination else L.TERMINATION_OFF)
        except (SelectorError, ValueError) as e:
            raise CanInitializationError(f"zmapi channel {selector!r}: {e}") from None
        except ZmapiError as e:
            rates = f"bitrate {bitrate}" + (f"/data_bitrate {data_bitrate}" if self.fd else "")
            raise CanInitializationError(f"zmapi channel {selector!r} at {rates}: {e}", error_code=e.status) from None
        except OSError as e:
            raise can.CanInterfaceNotImplementedError(f"zmapi: {e}") from None
        desc = self._channel.description
        if self.fd and not desc.fd:
            self._channel.close()
            raise CanInitializationError(f"zmapi channel {selector!r} ({desc.name}) has no CAN FD")
        # Hardware tasks need the device's own clock and raw table writes: USB channels only.
        self.hardware_tasks = hardware_tasks and not desc.capability & (L.CAP_VIRTUAL | L.CAP_REMOTE)
        try:
            fw = tuple(int(x) for x in desc.firmware.split("."))
        except ValueError:
            fw = (0,)
        self._commits = fw >= (2, 6, 0, 0)
        self._clock = _DeviceClock(self._channel)
        # ZM_WriteCanMessage taking the record as bytes (no ctypes object per frame).
        self._write_now = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                           ctypes.c_int32, ctypes.c_void_p)(("ZM_WriteCanMessage", self._channel._lib))
        self._confirmer = _Confirmer(self._write_confirmed)
        self.channel_name = selector
        self.channel_info = f"zmapi {desc.selector} {desc.name}"
        self._rx_lock = threading.Lock()
        self._task_lock = threading.RLock()
        self._pending: "collections.deque[Message]" = collections.deque()
        # The library reads straight into this buffer; payloads are sliced from it.
        self._rx_raw = bytearray(self.RX_BATCH * _RECORD)
        self._rx_records = (L.DataRecord * self.RX_BATCH).from_buffer(self._rx_raw)
        self._log_rx = False
        self._last_ts = 0.0
        self._task_capacity = None
        self._tasks_used: set[int] = set()
        self._last_state = BusState.ACTIVE
        self._state_lock = threading.Lock()
        try:
            super().__init__(channel=channel, can_filters=can_filters, **kwargs)
        except Exception:
            self._channel.close()
            raise
        _live.add(self)

    def _require_open(self) -> Channel:
        ch = self._channel
        if ch is None or ch.closed or self._is_shutdown:
            raise CanOperationError("the bus is shut down")
        return ch

    # -- filters
    def _apply_filters(self, filters) -> None:
        # The device's filter record is defined only in its accept-all form,
        # which the open installed: BusABC.recv tests every frame in Python.
        pass

    # -- receive
    def _convert(self, n: int) -> None:
        """The first n records of the receive buffer to messages on the pending queue."""
        raw = self._rx_raw
        ch = self._channel
        own = self.receive_own_messages
        append = self._pending.append
        ctrl_table = _CTRL
        channel = self.channel_name
        last = self._last_ts
        ts0 = raw[4] | raw[5] << 8 | raw[6] << 16 | raw[7] << 24
        base = ch.map_timestamp(ts0) / 1e6
        new = object.__new__
        fast = _FAST_MESSAGES
        off = 16 - _RECORD
        for kind, ts, ident, ctrl in _RECORD_HEAD.iter_unpack(memoryview(raw)[:n * _RECORD]):
            off += _RECORD
            if kind == 2:                   # a received CAN record (ZM_DATA_TYPE_CAN)
                echo = False
            else:
                if kind & 0x07 != 2:        # CAN records only
                    continue
                echo = kind & 0x08 != 0     # transmit event
                if echo and not own:
                    continue
            d = (ts - ts0) & 0xFFFFFFFF
            if d >= 0x80000000:
                d -= _WRAP
            t = base + d * 1e-6
            # Records of one channel arrive in device order; a host-side
            # remap never moves time backwards.
            if t < last:
                t = last
            last = t
            ext, rtr, fdf, brs, esi, dlc, size = ctrl_table[ctrl & 0x1FF]
            ident = (((ident & 0x7FF) << 18) | ((ident >> 11) & 0x3FFFF)) if ext else ident & 0x7FF
            if fast:
                m = new(Message)
                m.timestamp = t
                m.arbitration_id = ident
                m.is_extended_id = ext
                m.is_remote_frame = rtr
                m.is_error_frame = False
                m.channel = channel
                m.dlc = dlc
                m.data = raw[off:off + size]
                m.is_fd = fdf
                m.is_rx = not echo
                m.bitrate_switch = brs
                m.error_state_indicator = esi
            else:
                m = Message(timestamp=t, arbitration_id=ident, is_extended_id=ext, is_remote_frame=rtr,
                            is_fd=fdf, bitrate_switch=brs, error_state_indicator=esi, dlc=dlc,
                            data=raw[off:off + size], channel=channel, is_rx=not echo, check=False)
            append(m)
        self._last_ts = last
        self._log_rx = _LOG.isEnabledFor(self.RECV_LOGGING_LEVEL)

    def _read(self, ch: Channel, wait_ms: int, count: int) -> int:
        try:
            return ch.read_into(self._rx_records, count, wait_ms)
        except ZmapiError as e:
            if ch.closed:
                raise CanOperationError("the bus is shut down") from None
            raise _can_error(e, "reading") from None

    def recv(self, timeout: Optional[float] = None) -> Optional[Message]:
        # A frame already taken from the library and no filter to test: the
        # common case of a busy bus skips BusABC.recv's bookkeeping.
        if self._filters is None:
            try:
                msg = self._pending.popleft()
            except IndexError:
                pass
            else:
                if self._log_rx:
                    _LOG.log(self.RECV_LOGGING_LEVEL, "Received: %s", msg)
                return msg
        return super().recv(timeout)

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[Message], bool]:
        pending = self._pending
        if pending:
            try:
                return pending.popleft(), False
            except IndexError:
                pass
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        # Only the main thread gets signals: elsewhere the library may wait
        # without limit (a shutdown from another thread ends that wait).
        step = INTERRUPT_SLICE if threading.current_thread() is _MAIN else None
        while True:
            with self._rx_lock:
                while True:
                    if pending:
                        # Not filtered yet: the device accepts everything and
                        # the exact test runs in BusABC.recv.
                        return pending.popleft(), False
                    ch = self._require_open()
                    n = self._read(ch, 0, self.RX_BATCH)
                    if n:
                        self._convert(n)
                        continue
                    if deadline is None:
                        wait = step
                    else:
                        wait = deadline - time.monotonic()
                        if wait <= 0:
                            return None, False
                        if step is not None and step < wait:
                            wait = step
                    wait_ms = -1 if wait is None else max(1, int(wait * 1000 + 0.999))
                    # Blocks on the channel's receive notification inside the
                    # library until one record is there; the library holds the
                    # device while it waits, so a close from another thread ends
                    # the wait safely. The rest of the batch follows without waiting.
                    n = self._read(ch, wait_ms, 1)
                    if n:
                        self._convert(n)
                        continue
                    break
            # The lock is let go between slices: a signal handler that raised
            # has run by now, and other readers get their turn.

    # -- send
    def _check(self, msg: Message) -> Tuple[int, bytes]:
        """The DLC code and payload of a frame the channel can carry; ZmapiFrameError otherwise."""
        limit_id = 0x1FFFFFFF if msg.is_extended_id else 0x7FF
        if not 0 <= msg.arbitration_id <= limit_id:
            raise ZmapiFrameError(f"identifier 0x{msg.arbitration_id:X} does not fit a "
                                  f"{'29' if msg.is_extended_id else '11'}-bit identifier")
        data = bytes(msg.data or b"")
        if msg.is_fd:
            if not self.fd:
                raise ZmapiFrameError("CAN FD frame on a bus opened without fd=True")
            if msg.is_remote_frame:
                raise ZmapiFrameError("CAN FD has no remote frames")
            if len(data) > 64 or msg.dlc > 64:
                raise ZmapiFrameError(f"CAN FD frame of {max(len(data), msg.dlc)} bytes (at most 64)")
            if msg.dlc not in L.DLC_LENGTHS and msg.dlc != len(data):
                raise ZmapiFrameError(f"dlc {msg.dlc} is not a CAN FD length")
            code = L.dlc_for_length(max(len(data), msg.dlc))
            return code, data.ljust(L.DLC_LENGTHS[code], b"\0")
        if msg.bitrate_switch:
            raise ZmapiFrameError("bit-rate switch on a classic frame")
        if msg.dlc > 8 or len(data) > 8:
            raise ZmapiFrameError(f"classic frame with dlc {msg.dlc} / {len(data)} data bytes (at most 8)")
        if msg.is_remote_frame:
            return msg.dlc, b""
        if msg.dlc < len(data):
            raise ZmapiFrameError(f"dlc {msg.dlc} shorter than the {len(data)} data bytes")
        return msg.dlc, data.ljust(msg.dlc, b"\0")

    def _record(self, msg: Message) -> bytes:
        """The 72-byte ZM_CanMessageTypeDef of a frame."""
        code, data = self._check(msg)
        ctrl = (code | (L.CTRL_IDE if msg.is_extended_id else 0) | (L.CTRL_RTR if msg.is_remote_frame else 0) |
                (L.CTRL_FDF if msg.is_fd else 0) | (L.CTRL_BRS if msg.is_fd and msg.bitrate_switch else 0) |
                (L.CTRL_ECHO_RX if self.receive_own_messages else 0))
        # ESI is not sent: the transmitting controller sets it from its own error state.
        return _CAN_MESSAGE.pack(L.can_id_encode(msg.arbitration_id, msg.is_extended_id), ctrl, data)

    def send(self, msg: Message, timeout: Optional[float] = None) -> None:
        """Sends a frame. timeout=None waits for the device's transmit
        confirmation (the frame was acknowledged on the bus) as long as it
        takes; timeout > 0 waits up to that long (CanTimeoutError without
        one); timeout=0 only queues it."""
        rec = self._record(msg)
        ch = self._require_open()
        if timeout is not None and timeout <= 0:
            # The hot path: the record as bytes straight to the library, no confirmation.
            st = self._write_now(ch._handle.value, rec, 0, 0, None)
            if st:
                raise _can_error(ZmapiError("ZM_WriteCanMessage", st), "sending")
            return
        self._send_confirmed(ch, rec, timeout)

    def _write_confirmed(self, rec: bytes, timeout_ms: int) -> int:
        ch = self._channel
        if ch is None or ch.closed:
            return L.ERROR_ILLOPERATION
        ts = ctypes.c_uint32(0)
        return self._write_now(ch._handle.value, rec, 0, timeout_ms, ctypes.byref(ts))

    def _bus_off(self) -> bool:
        try:
            flags, _ = self._channel.status()
        except (ZmapiError, AttributeError):
            return False
        return bool(flags & L.ERROR_BUSOFF)

    def _send_confirmed(self, ch: Channel, rec: bytes, timeout: Optional[float]) -> None:
        deadline = None if timeout is None else time.monotonic() + timeout
        job = _SendJob(rec, -1 if timeout is None else max(1, int(timeout * 1000 + 0.999)))
        confirmer = self._confirmer
        confirmer.submit(job)
        try:
            while not job.done.wait(self.CONFIRM_POLL):
                if ch.closed:
                    raise CanOperationError("the bus was shut down before the frame was confirmed")
                if deadline is not None and not job.started and time.monotonic() > deadline:
                    # Still behind an earlier frame that the bus does not take.
                    raise CanTimeoutError(f"no transmit confirmation within {timeout} s (an earlier frame is "
                                          f"still waiting for its own)", error_code=L.ERROR_BUSTIMEOUT)
                if self._bus_off():
                    raise CanOperationError("the channel is bus-off: the frame cannot be sent",
                                            error_code=L.ERROR_BUSOFF)
        except BaseException:
            confirmer.give_up(job)
            raise
        if job.thread is not None:
            job.thread.join()
        st = job.status
        if st == L.OK:
            return
        if st == L.ERROR_BUSTIMEOUT:
            raise CanTimeoutError(f"no transmit confirmation within {timeout} s: "
                                  f"{ZmapiError('ZM_WriteCanMessage', st)}", error_code=st)
        if ch.closed:
            raise CanOperationError("the bus was shut down before the frame was confirmed")
        raise _can_error(ZmapiError("ZM_WriteCanMessage", st), "sending")

    def flush_tx_buffer(self) -> None:
        """Discards frames not yet sent; frames already received stay readable."""
        ch = self._require_open()
        try:
            with self._rx_lock:
                while True:
                    n = self._read(ch, 0, self.RX_BATCH)
                    if not n:
                        break
                    self._convert(n)
                ch.clear_buffer()
        except ZmapiError as e:
            raise _can_error(e, "flushing the transmit buffer") from None

    # -- periodic sends
    def _task_slots(self) -> int:
        if self._task_capacity is None:
            n = self._channel.device_property(66)
            if n == 0:
                major = int(self._channel.description.firmware.split(".")[0])
                n = 1 if major < 3 else L.MAX_TASKS
            self._task_capacity = min(n, L.MAX_TASKS)
        return self._task_capacity

    def _claim_task(self) -> Optional[int]:
        with self._task_lock:
            capacity = self._task_slots()
            table = self._channel.get_tasks(capacity)
            for slot in range(capacity):
                if slot not in self._tasks_used and not 1 <= table[slot].raw[0] <= 5:
                    self._tasks_used.add(slot)
                    return slot
        return None

    def _task_request(self, code: int, value: int, data: Optional[bytes] = None) -> None:
        # One slot at a time: a table write through ZM_SetTxTasks rewrites, and
        # so restarts, every slot below it.
        self._require_open().control(code, value, data)

    def _release_task(self, slot: int) -> None:
        ch = self._channel
        if ch is None or ch.closed:
            return
        try:
            with self._task_lock:
                self._task_request(0xC9, slot, _EMPTY_TASK)
                if self._commits:
                    self._task_request(0xFE, 0x2222)
        except (ZmapiError, CanError) as e:
            raise _can_error(e, "stopping a transmit task") from None
        finally:
            with self._task_lock:
                self._tasks_used.discard(slot)

    def _send_periodic_internal(self, msgs, period: float, duration: Optional[float] = None):
        self._require_open()
        msgs = [msgs] if isinstance(msgs, Message) else list(msgs)
        for m in msgs:
            self._check(m)
        cycle_ms = period * 1000
        hardware = (self.hardware_tasks and len(msgs) == 1 and 1 <= round(cycle_ms) <= 0xFFFF and
                    abs(cycle_ms - round(cycle_ms)) < 1e-6 and
                    (duration is None or duration / period < _ROUNDS_UNLIMITED))
        if hardware:
            try:
                slot = self._claim_task()
            except ZmapiError as e:
                raise _can_error(e, "reading the transmit task table") from None
            if slot is not None:
                try:
                    return HardwareCyclicTask(self, slot, msgs[0], period, duration)
                except CanError:
                    with self._task_lock:
                        self._tasks_used.discard(slot)
                    self._require_open()
        # Several messages in turn, a period the device cannot keep, or no
        # free task slot: python-can's own thread sends them.
        if not hasattr(self, "_lock_send_periodic"):
            self._lock_send_periodic = threading.Lock()
        return ThreadBasedCyclicSendTask(_QueueOnly(self), self._lock_send_periodic, msgs, period, duration)

    # -- state
    @property
    def state(self) -> BusState:
        ch = self._require_open()
        try:
            flags, info = ch.status()
        except ZmapiError as e:
            raise _can_error(e, "reading the channel status") from None
        if flags & L.ERROR_BUSOFF:
            state = BusState.ERROR
        elif flags & L.ERROR_BUSPASSIVE:
            state = BusState.PASSIVE
        else:
            state = BusState.ACTIVE
        self._note_state(state, info)
        return state

    def _note_state(self, state: BusState, info: L.CanStatusInfo) -> None:
        """The records carry no error frames: a worse state seen in the
        channel status is handed to readers as one, in SocketCAN's error
        classes (0x40 bus-off, 0x04 controller with the passive bits in byte 1,
        the counters in bytes 6/7)."""
        rank = {BusState.ACTIVE: 0, BusState.PASSIVE: 1, BusState.ERROR: 2}
        with self._state_lock:
            worse = rank[state] > rank[self._last_state]
            self._last_state = state
        if not worse:
            return
        data = bytearray(8)
        if state == BusState.ERROR:
            ident = 0x40
        else:
            ident = 0x04
            data[1] = (0x10 if info.rxbp else 0) | (0x20 if info.txbp else 0)
        data[6], data[7] = info.tec, info.rec
        self._pending.append(Message(timestamp=time.time(), arbitration_id=ident, is_error_frame=True,
                                     is_extended_id=False, dlc=8, data=bytes(data), channel=self.channel_name))

    @state.setter
    def state(self, new_state: BusState) -> None:
        if new_state == BusState.ERROR:
            raise ValueError("the error state cannot be set")
        ch = self._require_open()
        mode = L.MODE_LISTEN_ONLY if new_state == BusState.PASSIVE else L.MODE_NORMAL
        try:
            ch.set_mode(mode)
        except ZmapiError as e:
            raise _can_error(e, "setting the mode") from None

    # -- discovery and lifetime
    @staticmethod
    def _detect_available_configs() -> List[dict]:
        try:
            entries = zm_enumerate()
        except (OSError, ZmapiError):
            return []
        return [{"interface": "zmapi", "channel": e.selector, "fd": e.fd, "name": e.name, "serial": e.serial,
                 "uid": e.uid, "port": e.port}
                for e in entries if e.capability & (L.CAP_CAN | L.CAP_CANFD)]

    def fileno(self) -> int:
        raise NotImplementedError("the zmapi interface has no file descriptor to select on")

    def shutdown(self) -> None:
        if self._is_shutdown:
            return
        try:
            super().shutdown()   # stops periodic tasks, freeing the device's slots
        except CanError:
            pass
        finally:
            self._is_shutdown = True
            self._confirmer.close()
            if self._channel is not None:
                # Ends every wait inside the library, confirmed sends included.
                self._channel.close()
            _live.discard(self)

    def __del__(self):
        try:
            if not getattr(self, "_is_shutdown", True):
                self.shutdown()
        except Exception:
            pass
