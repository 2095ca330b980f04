"""The python-can interface `zmapi` against python-can's BusABC conventions,
in child processes against the simulated analyzer: Ctrl+C during a wait,
what send(timeout) waits for, errors as can.CanError after shutdown, LIN
ports, and the device's periodic tasks keeping their schedule when their
data changes (gaps from the receiving port's hardware timestamps)."""
from __future__ import annotations

import json
import os
import random
import signal
import textwrap
import time

import pytest

from test_python_binding import CONFIG, Bench, installed  # noqa: F401 - installed is a fixture

# c: older firmware (no commit around table writes: a task starts when its
# record is written), four task slots; port 0 on bus A, port 3 a LIN port.
CONFIG_C = CONFIG + textwrap.indent(textwrap.dedent("""\
    - {name: c, pid: 0x0042, serial: "10358", uid: 5A4D00000003, firmware: 2.5.0.0, properties: {66: 4},
       ports: [{bus: A, cap: 0x0006}, {bus: C, cap: 0x0006}, {bus: D, cap: 0x0002}, {bus: L, cap: 0x0001}]}
    """), "  ")


@pytest.fixture
def bench(sandbox, zmcli, installed):  # noqa: F811
    return Bench(sandbox, zmcli, installed, CONFIG_C)


def port_mode(bench, device, port) -> int:
    return json.loads(bench.ctl("status", device, port))["mode"]


# ---- Ctrl+C -----------------------------------------------------------------------

WAITS = [
    ("recv()", "bus.recv()"),
    ("recv(5.0) in a loop", "while True: bus.recv(5.0)"),
    # Bus B has no other node: the confirmation never comes.
    ("send(timeout=None), nobody acknowledges", "bus.send(can.Message(arbitration_id=1, data=b'\\\\x01', "
                                               "is_extended_id=False))"),
]


@pytest.mark.parametrize("name,wait", WAITS, ids=[w[0] for w in WAITS])
def test_ctrl_c_ends_a_wait_and_the_port_leaves_the_bus(bench, name, wait):
    channel = "10356/1" if "send" in name else "10356/0"
    child = bench.popen_script(f"""
        bus = can.Bus(interface="zmapi", channel="{channel}", bitrate=500000)
        print("ready", os.getpid(), flush=True)
        try:
            {wait}
        except KeyboardInterrupt:
            out({{"interrupted": time.monotonic()}})
        """)
    ready = child.stdout.readline().split()
    assert ready and ready[0] == "ready", child.stderr.read()
    # Off any multiple of the wait's own steps.
    time.sleep(1.0 + random.uniform(0, 0.1))
    port = int(channel[-1])
    assert port_mode(bench, "a", port) == 0          # on the bus while it waits
    sent = time.monotonic()
    os.kill(int(ready[1]), signal.SIGINT)
    out, err = child.communicate(timeout=30)
    rows = [json.loads(x) for x in out.splitlines() if x.startswith("{")]
    assert rows, err
    latency = rows[0]["interrupted"] - sent
    print(f"{name}: KeyboardInterrupt {latency * 1000:.1f} ms after SIGINT")
    assert 0 <= latency < 2.0
    assert child.returncode == 0, err
    # Shut down at exit: the controller is off (mode 4).
    assert port_mode(bench, "a", port) == 4


# ---- BusABC conventions --------------------------------------------------------------

def test_send_timeout_none_waits_for_the_confirmation(bench):
    # Bus B: 10356/1 alone until 10357/1 joins.
    rows = bench.script("""
        lone = can.Bus(interface="zmapi", channel="10356/1")
        msg = can.Message(arbitration_id=0x77, data=b"\\x01", is_extended_id=False)
        result = []
        def sender(timeout, bus=lone):
            t = time.monotonic()
            try:
                bus.send(msg, timeout=timeout)
                result.append(["ok", time.monotonic() - t])
            except can.CanError as e:
                result.append([type(e).__name__, time.monotonic() - t])
        # Nobody acknowledges: None waits (ended here by the shutdown), a
        # timeout ends with CanTimeoutError, 0 only queues.
        th = threading.Thread(target=sender, args=(None,))
        th.start()
        th.join(1.5)
        out({"case": "unacknowledged None", "waiting after 1.5 s": th.is_alive()})
        sender(0.3)
        out({"case": "unacknowledged 0.3", "result": result.pop()})
        sender(0)
        out({"case": "unacknowledged 0", "result": result.pop()})
        lone.shutdown()
        th.join(10)
        out({"case": "unacknowledged None after shutdown", "alive": th.is_alive(), "result": result})
        # With a node that acknowledges, None returns once the frame is on the bus.
        tx = can.Bus(interface="zmapi", channel="10356/1")
        rx = can.Bus(interface="zmapi", channel="10357/1")
        result.clear()
        sender(None, tx)
        got = rx.recv(2)
        out({"case": "acknowledged None", "result": result.pop()[0], "received": got is not None})
        tx.shutdown(); rx.shutdown()
        """)
    by_case = {r["case"]: r for r in rows}
    assert by_case["unacknowledged None"]["waiting after 1.5 s"] is True
    assert by_case["unacknowledged 0.3"]["result"][0] == "CanTimeoutError"
    assert 0.25 <= by_case["unacknowledged 0.3"]["result"][1] < 3
    assert by_case["unacknowledged 0"]["result"][0] == "ok"
    after = by_case["unacknowledged None after shutdown"]
    assert after["alive"] is False and after["result"][0][0] == "CanOperationError"
    assert by_case["acknowledged None"] == {"case": "acknowledged None", "result": "ok", "received": True}


def test_send_waiting_for_a_confirmation_ends_when_the_channel_goes_bus_off(bench):
    proc = bench.popen_script("""
        bus = can.Bus(interface="zmapi", channel="10356/1")
        print("sending", flush=True)
        t = time.monotonic()
        try:
            bus.send(can.Message(arbitration_id=0x55, data=b"\\x01", is_extended_id=False))
            out(["ok"])
        except can.CanError as e:
            out([type(e).__name__, str(e), time.monotonic() - t])
        """)
    assert proc.stdout.readline().strip() == "sending"
    time.sleep(0.5)
    bench.ctl("busoff", "a", "1")
    out, err = proc.communicate(timeout=30)
    rows = [json.loads(x) for x in out.splitlines() if x.startswith("[")]
    assert rows and rows[0][0] == "CanOperationError" and "bus-off" in rows[0][1], out + err
    assert proc.returncode == 0, err


SHUT_DOWN_CASES = [
    ("send", "bus.send(msg)"),
    ("send without confirmation", "bus.send(msg, timeout=0)"),
    ("send_periodic", "bus.send_periodic(msg, 0.01)"),
    ("send_periodic in software", "bus.send_periodic([msg, msg], 0.01)"),
    ("recv", "bus.recv(0.1)"),
    ("recv without timeout", "bus.recv()"),
    ("state", "bus.state"),
    ("set state", "setattr(bus, 'state', can.BusState.PASSIVE)"),
    ("flush_tx_buffer", "bus.flush_tx_buffer()"),
    ("task restart", "task.start()"),
    ("task modify_data", "task.modify_data(can.Message(arbitration_id=0x100, data=b'\\\\x02', is_extended_id=False))"),
]


def test_after_shutdown_every_operation_raises_a_can_error(bench):
    rows = bench.script(f"""
        bus = can.Bus(interface="zmapi", channel="10356/0")
        msg = can.Message(arbitration_id=0x100, data=b"\\x01", is_extended_id=False)
        task = bus.send_periodic(msg, 0.01)
        bus.shutdown()
        bus.shutdown()   # twice is fine
        for name, expr in {SHUT_DOWN_CASES!r}:
            try:
                eval(expr)
                out([name, "no error"])
            except Exception as e:
                out([name, isinstance(e, can.CanError), type(e).__name__, str(e)])
        """)
    assert [r[0] for r in rows] == [c[0] for c in SHUT_DOWN_CASES]
    for r in rows:
        assert r[1] is True, r


def test_frames_a_bus_cannot_carry_are_can_errors_and_value_errors(bench):
    rows = bench.script("""
        bus = can.Bus(interface="zmapi", channel="10356/0")
        for kw in (dict(arbitration_id=0x800, is_extended_id=False, check=False), dict(arbitration_id=1, data=bytes(12), is_fd=True)):
            try:
                bus.send(can.Message(**kw), timeout=0)
                out("sent")
            except Exception as e:
                out([isinstance(e, can.CanOperationError), isinstance(e, ValueError)])
        bus.shutdown()
        """)
    assert rows == [[True, True], [True, True]]


def test_lin_ports_are_refused_and_left_alone(bench):
    rows = bench.script("""
        try:
            can.Bus(interface="zmapi", channel="10358/3", bitrate=19200)
            out(["opened"])
        except can.CanInitializationError as e:
            out(["refused", str(e)])
        configs = can.detect_available_configs(interfaces=["zmapi"])
        out([c["channel"] for c in configs])
        """)
    assert rows[0][0] == "refused" and "10358/3" in rows[0][1] and "not a CAN channel" in rows[0][1], rows
    assert "10358/3" not in rows[1] and "10358/0" in rows[1]
    # Nothing was set on the port (enumeration only reads it): no mode, no bit rate.
    assert not [r for r in bench.ctrl_requests("c", direction="out") if r["index"] == 3]


# ---- hardware tasks keep their schedule --------------------------------------------------

@pytest.mark.parametrize("tx", ["10356/0", "10358/0"], ids=["commit-firmware", "write-starts-firmware"])
def test_modify_data_keeps_the_schedule_of_the_task_and_of_the_others(bench, tx):
    rows = bench.script(f"""
        from zmapi.can_interface import HardwareCyclicTask
        rx = can.Bus(interface="zmapi", channel="10357/0")
        bus = can.Bus(interface="zmapi", channel="{tx}")
        mod = bus.send_periodic(can.Message(arbitration_id=0x321, data=b"\\x00", is_extended_id=False), 0.010)
        other = bus.send_periodic(can.Message(arbitration_id=0x322, data=b"\\xAA", is_extended_id=False), 0.010)
        out({{"hardware": [isinstance(t, HardwareCyclicTask) for t in (mod, other)]}})
        frames = {{0x321: [], 0x322: []}}
        def collect(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                m = rx.recv(0.05)
                if m is not None and m.arbitration_id in frames:
                    frames[m.arbitration_id].append([m.timestamp, m.data[0]])
        collect(0.2)
        for i in range(1, 11):
            mod.modify_data(can.Message(arbitration_id=0x321, data=bytes([i]), is_extended_id=False))
            collect(0.037 * (1 + i % 3))
        collect(0.2)
        mod.stop(); other.stop()
        out(frames)
        rx.shutdown(); bus.shutdown()
        """, timeout=120)
    assert rows[0] == {"hardware": [True, True]}
    frames = rows[1]
    for ident, series in frames.items():
        gaps = [(b[0] - a[0]) * 1000 for a, b in zip(series, series[1:])]
        print(f"{tx} task {ident}: {len(series)} frames, gaps {min(gaps):.3f} .. {max(gaps):.3f} ms")
        assert len(series) > 60
        # No extra frame at a change and none left out: every gap is the period.
        assert all(9.0 <= g <= 11.0 for g in gaps), (ident, [round(g, 3) for g in gaps])
    payloads = [p for _, p in frames["801"]]
    # Each change took effect once and in order.
    assert payloads == sorted(payloads) and set(payloads) == set(range(11))
    assert {p for _, p in frames["802"]} == {0xAA}


# ---- an idle receiver sleeps ---------------------------------------------------------------

def context_switches(pid: int) -> dict[str, int]:
    """Context switches of each thread of a process, by thread name."""
    out: dict[str, int] = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            name = f.read().strip()
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            n = sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        out[name] = out.get(name, 0) + n
    return out


@pytest.mark.parametrize("where", ["main thread", "other thread"])
def test_an_idle_recv_and_the_library_threads_sleep(bench, where):
    child = bench.popen_script(f"""
        bus = can.Bus(interface="zmapi", channel="10356/0")
        if {where == "main thread"!r}:
            print("ready", os.getpid(), flush=True)
            out({{"got": repr(bus.recv(4.0))}})
        else:
            t = threading.Thread(target=lambda: out({{"got": repr(bus.recv())}}))
            t.start()
            print("ready", os.getpid(), flush=True)
            t.join()
        bus.shutdown()
        """)
    ready = child.stdout.readline().split()
    assert ready and ready[0] == "ready", child.stderr.read()
    pid = int(ready[1])
    time.sleep(0.5)
    before = context_switches(pid)
    time.sleep(2.0)
    after = context_switches(pid)
    if where == "other thread":
        bench.ctl("inject", "a", "0", "can", "0x123", "01")
    out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err
    wakeups = {name: after.get(name, 0) - before.get(name, 0) for name in after}
    print(f"{where}: context switches in 2 s of an idle recv: {wakeups}")
    # A thread that wakes every millisecond shows about 2,000 here; the
    # waits left (the main thread's Ctrl+C slices, the USB event handling
    # slices, the write thread's idle check) are tens.
    assert sum(wakeups.values()) < 400, wakeups
