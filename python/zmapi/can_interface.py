"""python-can interface `zmapi`: the analyzers' CAN and CAN FD channels as a
can.BusABC.

    bus = can.Bus(interface="zmapi", channel="10356/0", bitrate=500000,
                  fd=True, data_bitrate=2000000)
"""
from __future__ import annotations

import atexit
import collections
import ctypes
import struct
import threading
import time
import weakref
from typing import Any, List, Optional, Sequence, Tuple, Union

import can
from can import BusState, CanInitializationError, CanOperationError, CanTimeoutError, Message
from can.broadcastmanager import (LimitedDurationCyclicSendTaskABC, ModifiableCyclicTaskABC,
                                  RestartableCyclicTaskABC)

from . import _layout as L
from .binding import Channel, SelectorError, ZmapiError, enumerate as zm_enumerate

_CAN_MESSAGE = struct.Struct("<II64s")   # ZM_CanMessageTypeDef: id word, ctrl word, payload (zero padded)
_HEAD = struct.Struct("<BBHIII")   # type byte, channel byte, len, timestamp, id word, ctrl word
_RECORD = ctypes.sizeof(L.DataRecord)
_WRAP = 1 << 32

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


# ---- hardware filters ----------------------------------------------------

# The device's receive filter record is defined only in its accept-all form
# (first word 1); an identifier match layout is not part of the device's
# interface, so the channel receives everything and python-can's software
# filters (BusABC.recv) do the exact test.
_FILTER_ACCEPT_ALL = 1


# ---- periodic sends on the device's transmit tasks ------------------------

_TASK_FIXED = 1
_TASK_FLAG_IDE, _TASK_FLAG_RTR, _TASK_FLAG_BRS, _TASK_FLAG_FDF = 0x01, 0x02, 0x04, 0x08
_ROUNDS_UNLIMITED = 0xFFFF


def _task_record(msg: Message, cycle_ms: int, rounds: int) -> L.TxTask:
    raw = bytearray(128)
    raw[0] = _TASK_FIXED
    raw[1] = 1
    raw[2] = ((_TASK_FLAG_IDE if msg.is_extended_id else 0) | (_TASK_FLAG_RTR if msg.is_remote_frame else 0) |
              (_TASK_FLAG_FDF if msg.is_fd else 0) | (_TASK_FLAG_BRS if msg.is_fd and msg.bitrate_switch else 0))
    length = msg.dlc if msg.is_remote_frame else len(msg.data)
    raw[3] = length
    struct.pack_into("<HHHH", raw, 4, 0, cycle_ms, rounds, 1)
    struct.pack_into("<I", raw, 12, L.can_id_encode(msg.arbitration_id, msg.is_extended_id))
    if not msg.is_remote_frame:
        raw[64:64 + length] = bytes(msg.data)
    task = L.TxTask()
    ctypes.memmove(task.raw, bytes(raw), 128)
    return task


class HardwareCyclicTask(LimitedDurationCyclicSendTaskABC, ModifiableCyclicTaskABC, RestartableCyclicTaskABC):
    """One message sent by the device itself from one of its transmit task slots."""

    def __init__(self, bus: "ZmapiBus", slot: int, message: Message, period: float, duration: Optional[float]):
        super().__init__([message], period, duration)
        self.bus, self.slot = bus, slot
        self.cycle_ms = int(round(period * 1000))
        self.rounds = _ROUNDS_UNLIMITED if duration is None else max(1, int(round(duration / period)))
        self.running = False
        self.start()

    def start(self) -> None:
        self.bus._write_task(self.slot, _task_record(self.messages[0], self.cycle_ms, self.rounds))
        self.running = True

    def stop(self) -> None:
        if self.running:
            self.running = False
            self.bus._release_task(self.slot)

    def modify_data(self, messages: Union[Sequence[Message], Message]) -> None:
        super().modify_data(messages)   # checks: same identifier, same count
        if self.running:
            self.bus._write_task(self.slot, _task_record(self.messages[0], self.cycle_ms, self.rounds))


# ---- the bus ----------------------------------------------------------------

class ZmapiBus(can.BusABC):
    """A CAN or CAN FD channel of an analyzer.

    channel: a selector as `zmcli --channel=` takes it (serial/port, uid/port,
    enumeration index, channel name). bitrate / data_bitrate in bit/s.
    """

    RX_BATCH = 256

    def __init__(self, channel: Any, can_filters=None, bitrate: int = 500000, data_bitrate: Optional[int] = None,
                 fd: bool = False, receive_own_messages: bool = False, listen_only: bool = False,
                 termination: bool = True, hardware_tasks: bool = True, **kwargs: object):
        self._channel = None
        self._is_shutdown = False
        self._hw_filter_set = False
        self.receive_own_messages = bool(receive_own_messages)
        self.fd = bool(fd or data_bitrate)
        self.hardware_tasks = hardware_tasks
        selector = str(channel)
        if self.fd and not data_bitrate:
            data_bitrate = bitrate
        try:
            self._channel = Channel(selector, bitrate=bitrate, data_bitrate=data_bitrate if self.fd else None,
                                    mode=L.MODE_LISTEN_ONLY if listen_only else L.MODE_NORMAL,
                                    termination=L.TERMINATION_120 if termination else L.TERMINATION_OFF)
        except SelectorError as e:
            raise CanInitializationError(f"zmapi channel {selector!r}: {e}") from None
        except ValueError as e:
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
        # ZM_WriteCanMessage taking the record as bytes (no ctypes object per frame).
        self._write_now = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                           ctypes.c_int32, ctypes.c_void_p)(("ZM_WriteCanMessage", self._channel._lib))
        self.channel_name = selector
        self.channel_info = f"zmapi {desc.selector} {desc.name}"
        self._rx_lock = threading.Lock()
        self._task_lock = threading.Lock()
        self._pending: "collections.deque[Message]" = collections.deque()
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

    # -- filters
    def _apply_filters(self, filters) -> None:
        # BusABC keeps `filters` and tests every frame against them; the
        # device gets its one defined filter, accept-all, once at open.
        if self._channel is None or self._channel.closed or self._hw_filter_set:
            return
        record = L.RxFilter()
        record.raw[0] = _FILTER_ACCEPT_ALL
        try:
            self._channel.set_filters([record])
        except ZmapiError as e:
            raise CanOperationError(f"setting receive filters: {e}", error_code=e.status) from None
        self._hw_filter_set = True

    # -- receive
    def _convert(self, buf, n: int) -> None:
        """Records of one read to messages, appended to the pending queue."""
        raw = ctypes.string_at(buf, n * _RECORD)
        anchor_dev = anchor_host = None
        own = self.receive_own_messages
        append = self._pending.append
        unpack = _HEAD.unpack_from
        lengths = L.DLC_LENGTHS
        channel = self.channel_name
        last = self._last_ts
        for off in range(0, n * _RECORD, _RECORD):
            kind, _chn, _len, ts, ident, ctrl = unpack(raw, off)
            if kind & 0x07 != 2:            # CAN records only (ZM_DATA_TYPE_CAN)
                continue
            echo = kind & 0x08 != 0         # transmit event
            if echo and not own:
                continue
            if anchor_dev is None:
                anchor_dev, anchor_host = ts, self._channel.map_timestamp(ts)
            delta = (ts - anchor_dev) & 0xFFFFFFFF
            if delta >= 0x80000000:
                delta -= _WRAP
            t = (anchor_host + delta) / 1e6
            # Records of one channel arrive in device order; a host-side
            # remap never moves time backwards.
            if t < last:
                t = last
            last = t
            ext = ctrl & 0x10 != 0          # IDE
            fdf = ctrl & 0x80 != 0          # FDF
            rtr = ctrl & 0x20 != 0 and not fdf
            length = lengths[ctrl & 0xF]
            if length > 8 and not fdf:
                length = 8
            append(Message(timestamp=t,
                           arbitration_id=(((ident & 0x7FF) << 18) | ((ident >> 11) & 0x3FFFF)) if ext
                           else ident & 0x7FF,
                           is_extended_id=ext, is_remote_frame=rtr, is_fd=fdf, bitrate_switch=ctrl & 0x40 != 0,
                           error_state_indicator=ctrl & 0x100 != 0, dlc=length,
                           data=b"" if rtr else raw[off + 16:off + 16 + length],
                           channel=channel, is_rx=not echo, check=False))
        self._last_ts = last

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[Message], bool]:
        with self._rx_lock:
            if self._pending:
                return self._pending.popleft(), False
            deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
            while True:
                if self._pending:
                    # Not filtered yet: the device accepts everything and
                    # the exact test runs in BusABC.recv.
                    return self._pending.popleft(), False
                ch = self._channel
                if ch is None or ch.closed:
                    raise CanOperationError("the bus is shut down")
                try:
                    buf, n = ch.read_records(0, self.RX_BATCH)
                except ZmapiError as e:
                    if ch.closed:
                        raise CanOperationError("the bus is shut down") from None
                    raise CanOperationError(str(e), error_code=e.status) from None
                if n:
                    self._convert(buf, n)
                    continue
                if deadline is None:
                    wait_ms = -1
                else:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None, False
                    wait_ms = max(1, int(left * 1000 + 0.999))
                # Blocks on the channel's receive notification inside the
                # library until one record is there; the library holds the
                # device while it waits, so a close from another thread ends
                # the wait safely. The rest of the batch follows without waiting.
                try:
                    buf, n = ch.read_records(wait_ms, 1)
                except ZmapiError as e:
                    if ch.closed:
                        raise CanOperationError("the bus is shut down") from None
                    raise CanOperationError(str(e), error_code=e.status) from None
                if n:
                    self._convert(buf, n)

    # -- send
    def _check(self, msg: Message) -> Tuple[int, bytes]:
        """The DLC code and payload of a frame the channel can carry; ValueError otherwise."""
        limit_id = 0x1FFFFFFF if msg.is_extended_id else 0x7FF
        if not 0 <= msg.arbitration_id <= limit_id:
            raise ValueError(f"identifier 0x{msg.arbitration_id:X} does not fit a "
                             f"{'29' if msg.is_extended_id else '11'}-bit identifier")
        data = bytes(msg.data or b"")
        if msg.is_fd:
            if not self.fd:
                raise ValueError("CAN FD frame on a bus opened without fd=True")
            if msg.is_remote_frame:
                raise ValueError("CAN FD has no remote frames")
            if len(data) > 64 or msg.dlc > 64:
                raise ValueError(f"CAN FD frame of {max(len(data), msg.dlc)} bytes (at most 64)")
            if msg.dlc not in L.DLC_LENGTHS and msg.dlc != len(data):
                raise ValueError(f"dlc {msg.dlc} is not a CAN FD length")
            code = L.dlc_for_length(max(len(data), msg.dlc))
            return code, data.ljust(L.DLC_LENGTHS[code], b"\0")
        if msg.bitrate_switch:
            raise ValueError("bit-rate switch on a classic frame")
        if msg.dlc > 8 or len(data) > 8:
            raise ValueError(f"classic frame with dlc {msg.dlc} / {len(data)} data bytes (at most 8)")
        if msg.is_remote_frame:
            return msg.dlc, b""
        if msg.dlc < len(data):
            raise ValueError(f"dlc {msg.dlc} shorter than the {len(data)} data bytes")
        return msg.dlc, data.ljust(msg.dlc, b"\0")

    def _record(self, msg: Message) -> bytes:
        """The 72-byte ZM_CanMessageTypeDef of a frame."""
        code, data = self._check(msg)
        ctrl = (code | (L.CTRL_IDE if msg.is_extended_id else 0) | (L.CTRL_RTR if msg.is_remote_frame else 0) |
                (L.CTRL_FDF if msg.is_fd else 0) | (L.CTRL_BRS if msg.is_fd and msg.bitrate_switch else 0) |
                (L.CTRL_ECHO_RX if self.receive_own_messages else 0))
        return _CAN_MESSAGE.pack(L.can_id_encode(msg.arbitration_id, msg.is_extended_id), ctrl, data)

    def send(self, msg: Message, timeout: Optional[float] = None) -> None:
        """Queues the frame; with a timeout, waits up to that long for the
        device's transmit confirmation (CanTimeoutError when none comes)."""
        rec = self._record(msg)
        ch = self._channel
        if ch is None or ch.closed:
            raise CanOperationError("the bus is shut down")
        if not timeout:
            # The hot path: the record as bytes straight to the library, no confirmation.
            st = self._write_now(ch._handle.value, rec, 0, 0, None)
            if st:
                e = ZmapiError("ZM_WriteCanMessage", st)
                raise CanOperationError(str(e), error_code=st)
            return
        try:
            ch.write(L.CanMessage.from_buffer_copy(rec), max(1, int(timeout * 1000 + 0.999)))
        except ZmapiError as e:
            if e.status == L.ERROR_BUSTIMEOUT:
                raise CanTimeoutError(f"no transmit confirmation within {timeout} s: {e}", error_code=e.status) \
                    from None
            raise CanOperationError(str(e), error_code=e.status) from None

    def flush_tx_buffer(self) -> None:
        """Discards frames not yet sent; frames already received stay readable."""
        ch = self._channel
        if ch is None or ch.closed:
            return
        with self._rx_lock:
            while True:
                buf, n = ch.read_records(0, self.RX_BATCH)
                if not n:
                    break
                self._convert(buf, n)
            ch.clear_buffer()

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

    def _write_task(self, slot: int, task: L.TxTask) -> None:
        with self._task_lock:
            ch = self._channel
            # The library writes slots 0..n-1: keep the others as the device has them.
            table = ch.get_tasks(slot + 1)
            table[slot] = task
            ch.set_tasks(table, slot + 1)
            ch.activate()

    def _release_task(self, slot: int) -> None:
        ch = self._channel
        if ch is None or ch.closed:
            return
        try:
            self._write_task(slot, L.TxTask())
        finally:
            with self._task_lock:
                self._tasks_used.discard(slot)

    def _send_periodic_internal(self, msgs, period: float, duration: Optional[float] = None):
        msgs = [msgs] if isinstance(msgs, Message) else list(msgs)
        cycle_ms = period * 1000
        hardware = (self.hardware_tasks and len(msgs) == 1 and 1 <= round(cycle_ms) <= 0xFFFF and
                    abs(cycle_ms - round(cycle_ms)) < 1e-6 and
                    (duration is None or duration / period < _ROUNDS_UNLIMITED))
        if hardware:
            self._check(msgs[0])
            slot = self._claim_task()
            if slot is not None:
                try:
                    return HardwareCyclicTask(self, slot, msgs[0], period, duration)
                except ZmapiError:
                    with self._task_lock:
                        self._tasks_used.discard(slot)
        # Several messages in turn, a period the device cannot keep, or no
        # free task slot: python-can's own thread sends them.
        return super()._send_periodic_internal(msgs, period, duration)

    # -- state
    @property
    def state(self) -> BusState:
        try:
            flags, info = self._channel.status()
        except (ZmapiError, AttributeError) as e:
            raise CanOperationError(f"reading the channel status: {e}") from None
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
        mode = L.MODE_LISTEN_ONLY if new_state == BusState.PASSIVE else L.MODE_NORMAL
        try:
            self._channel.set_mode(mode)
        except ZmapiError as e:
            raise CanOperationError(str(e), error_code=e.status) from None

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
        self._is_shutdown = True
        try:
            super().shutdown()   # stops periodic tasks, freeing the device's slots
        finally:
            if self._channel is not None:
                self._channel.close()
            _live.discard(self)

    def __del__(self):
        try:
            if not getattr(self, "_is_shutdown", True):
                self.shutdown()
        except Exception:
            pass
