#!/usr/bin/python3
"""The daemon's table commands as clients see them.

Run inside a sandbox (the daemon binds its fixed port):
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/daemon/tables_bench.py [build-dir] [runs]

1. `txtask add` as a whole process: standalone (no daemon) against forwarded
   to the daemon, p50 of 50 runs each, with `zmcli --version` as the floor of
   any process. A standalone add is undone by an untimed `txtask remove`; a forwarded
   one by an untimed close and reopen of the slot (a daemon remove keeps the
   count, so the table would grow).
2. IPC round trips (raw structured requests on the loopback port) of
   `txtask add` and `lin schedule add`, each one table write, alternating
   with `daemon status` so all see the same load, each timed request after an
   untimed `daemon status` (so none follows another's leftover work); the peer
   is the same write made in-process through libzmapi (ctypes ZM_SetTxTasks
   of the very records the daemon wrote, taken from the simulator's control
   log) on a twin device, one write per round. Run in four placements: free,
   every process on one CPU, the simulator on a CPU of its own, and the client
   on a CPU of its own polling for its replies (and the bench for the peer's),
   which takes the client's own wake-up out of the round trips.
3. Header timing of a 64-entry system schedule on the simulated LIN bus with
   bus timing on: each header's offset from its cycle's first header, taken
   from a listening node's log, against the cumulative delays the schedule
   was built from.
ZM_BENCH_SECTIONS (default "123") picks the parts to run.
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")
libzmapi = os.path.join(build, "zmapi", "libzmapi.so")
DAEMON_PORT = 4502

tmp = tempfile.mkdtemp(prefix="zm-tables-bench-")
sock = os.path.join(tmp, "zmsim.sock")
# b: CAN ports on A and B, LIN master port on L (held by the daemon);
# e: b's twin, written in-process; c: a LIN node listening on L.
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write("""timing: false
devices:
  - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
     ports: [{bus: A, cap: 6}, {bus: B, cap: 6}, {bus: L, cap: 1}, {bus: M, cap: 1}]}
  - {name: e, pid: 0x0042, serial: "10360", uid: 5A4D00000005, firmware: 3.1.0.0,
     ports: [{bus: C, cap: 6}, {bus: D, cap: 6}, {bus: N, cap: 1}, {bus: O, cap: 1}]}
  - {name: c, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0,
     ports: [{bus: L, cap: 1}, {bus: M, cap: 1}]}
""")
env = dict(os.environ, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")


def zm(*words, check=True):
    r = subprocess.run([zmcli, *words], env=env, capture_output=True, text=True, timeout=120)
    if check and r.returncode != 0:
        raise SystemExit(f"zmcli {' '.join(words)}: {r.stdout}{r.stderr}")
    return r


def ctl(*words):
    return subprocess.run([zmsim, "ctl", f"--socket={sock}", *map(str, words)], check=True, capture_output=True,
                          text=True, timeout=60).stdout


def log(device, kind):
    return [json.loads(x) for x in ctl("log", device, kind).splitlines() if x.startswith("{")]


def c9_writes(device):
    """The 0xC9 (task table) writes to a device since the last log-clear, each a list of 128-byte records."""
    out = []
    for e in log(device, "ctrl"):
        d = e["data"]
        if d["request"] == 0xC9 and d["dir"] == "out":
            data = bytes.fromhex(d["data"])
            out.append([data[i:i + 128] for i in range(0, len(data), 128)])
    return out


def p50(v):
    return statistics.median(v)


def p99(v):
    v = sorted(v)
    return v[min(len(v) - 1, len(v) * 99 // 100)]


def timed_process_runs(words, undo=None):
    spent = []
    for _ in range(runs):
        t = time.monotonic()
        zm(*words)
        spent.append(time.monotonic() - t)
        if undo:
            zm(*undo)
    return p50(spent)


def ipc(argv, fmt="text", poll=False):
    """One structured request on its own connection, as zmcli sends it; returns (seconds, reply).
    poll: wait for the reply by polling the socket instead of sleeping in recv."""
    req = json.dumps({"protocol": "zmcli-ipc", "version": 1, "request_id": "1-1", "format": fmt, "project": "",
                      "argv": argv}, separators=(",", ":")).encode() + b"\n"
    t = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", DAEMON_PORT), timeout=30)
    s.sendall(req)
    s.shutdown(socket.SHUT_WR)
    out = b""
    s.setblocking(not poll)
    while True:
        try:
            b = s.recv(65536)
        except BlockingIOError:
            continue
        if not b:
            break
        out += b
    s.close()
    return time.perf_counter() - t, out.decode(errors="replace")


def ipc_ok(argv, poll=False):
    spent, reply = ipc(argv, poll=poll)
    if not reply.startswith("OK") and not argv[:2] == ["daemon", "status"]:
        raise SystemExit(f"{' '.join(argv)}: {reply}")
    return spent


# The in-process peer: a child process (the fake libusb must be on its loader
# path) that opens the twin's CAN and LIN channels once, then makes one timed
# ZM_SetTxTasks per line it reads ("tx" or "sch") and answers with the
# seconds it took. Driven one write per IPC round, its writes meet the
# simulator in the state the daemon's do (idle since the previous request):
# a tight loop of writes keeps both processes hot and measures something no
# IPC client sees.
PEER = r"""
import ctypes, json, sys, time
lib = ctypes.CDLL(sys.argv[1])
serial = sys.argv[2].encode()
tables = json.loads(sys.stdin.readline())
class Info(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", ctypes.c_char * 64), ("sn", ctypes.c_char * 16), ("uid", ctypes.c_char * 12),
                ("version", ctypes.c_uint32), ("vid", ctypes.c_uint16), ("pid", ctypes.c_uint16),
                ("port", ctypes.c_uint16), ("cap", ctypes.c_uint16), ("ipv4", ctypes.c_uint32)]
assert ctypes.sizeof(Info) == 108
lib.ZM_OpenEx.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(Info), ctypes.c_uint16, ctypes.c_uint16,
                          ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32]
lib.ZM_SetTxTasks.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32]
lib.ZM_Close.argtypes = [ctypes.c_void_p]
assert lib.ZM_Init() == 0
infos = (Info * 64)()
count = ctypes.c_int32(64)
assert lib.ZM_Enumerate(infos, ctypes.byref(count)) == 0
writes = {}
for name, (port, mode, records) in tables.items():
    info = next(i for i in infos[:count.value] if i.sn.rstrip(b"\0") == serial and i.port == port)
    h = ctypes.c_void_p()
    rc = lib.ZM_OpenEx(ctypes.byref(h), ctypes.byref(info), mode, 0, None, None, 0)
    assert rc == 0, rc
    writes[name] = (h, b"".join(bytes.fromhex(x) for x in records), len(records))
print("ready", flush=True)
for line in sys.stdin:
    h, blob, n = writes[line.strip()]
    t = time.perf_counter()
    rc = lib.ZM_SetTxTasks(h, blob, n)
    dt = time.perf_counter() - t
    assert rc == 0, rc
    print(dt, flush=True)
for h, _, _ in writes.values():
    lib.ZM_Close(h)
"""


class Peer:
    def __init__(self, serial, tables):
        self.p = subprocess.Popen(["/usr/bin/python3", "-c", PEER, libzmapi, serial], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=env, text=True)
        self.p.stdin.write(json.dumps(tables) + "\n")
        self.p.stdin.flush()
        if self.p.stdout.readline().strip() != "ready":
            raise SystemExit("in-process peer did not start")

    def write(self, name, poll=False):
        """The peer's own timing of one write; poll: wait for it as a polling IPC client waits."""
        self.p.stdin.write(name + "\n")
        self.p.stdin.flush()
        fd = self.p.stdout.fileno()
        os.set_blocking(fd, not poll)
        line = b""
        while not line.endswith(b"\n"):
            try:
                got = os.read(fd, 256)
            except BlockingIOError:
                continue
            if not got:
                raise SystemExit("in-process peer failed")
            line += got
        return float(line)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def pin(pid, cpus):
    """Every thread of a process onto `cpus` (threads started later inherit it from their creator)."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except (ProcessLookupError, OSError):
            pass


try:
    # 1. whole processes
    add = ["txtask", "add", "--channel=10357/0", "--id=0x123", "--data=01 02 03 04", "--cycle=100"]
    undo = ["txtask", "remove", "--channel=10357/0", "--taskid=0"]
    sections = os.environ.get("ZM_BENCH_SECTIONS", "123")
    if "1" in sections:
        standalone = timed_process_runs(add, undo)
    zm("daemon", "start")
    zm("channel", "open", "--channel=10357/0")
    zm("channel", "open", "--channel=10357/2", "--mode=master")
    # remove keeps a task's index and the count, so the table would grow by one
    # record per add: reopening the slot starts each forwarded add from an empty table.
    reopen = ["channel", "close", "--channel=10357/0"]
    forwarded = []
    for _ in range(runs if "1" in sections else 0):
        t = time.monotonic()
        zm(*add)
        forwarded.append(time.monotonic() - t)
        zm(*reopen)
        zm("channel", "open", "--channel=10357/0")
    if "1" in sections:
        forwarded = p50(forwarded)
        version = timed_process_runs(["--version"])
        print(f"1. txtask add, whole process, p50 of {runs}: standalone {standalone * 1e3:.2f} ms, "
              f"forwarded {forwarded * 1e3:.2f} ms, forwarded {standalone / forwarded:.1f}x faster (target >= 3x); "
              f"zmcli --version {version * 1e3:.2f} ms; above that floor: standalone "
              f"{(standalone - version) * 1e3:.2f} ms, forwarded {(forwarded - version) * 1e3:.2f} ms, "
              f"{(standalone - version) / max(forwarded - version, 1e-6):.1f}x")

    # 2. IPC round trips against the in-process write of the same records
    n = max(runs, 200) if "2" in sections else 0
    tx_argv = add[:1] + add[1:]
    ctl("log-clear", "b")
    ipc_ok(tx_argv)
    tx_writes = c9_writes("b")
    ipc_ok(reopen)
    ipc_ok(["channel", "open", "--channel=10357/0"])
    sch_argv = ["lin", "schedule", "add", "--channel=10357/2", "--id=0x10", "--type=master-write", "--delay=10",
                "--data=01 02"]
    sch_undo = ["lin", "schedule", "clear", "--channel=10357/2"]
    ctl("log-clear", "b")
    ipc_ok(sch_argv)
    sch_writes = c9_writes("b")
    ipc_ok(sch_undo)
    assert tx_writes and sch_writes, (tx_writes, sch_writes)
    # the write the daemon made for each add: its last 0xC9 table write
    peer = Peer("10360", {"tx": [0, 0, [x.hex() for x in tx_writes[-1]]],
                          "sch": [2, 8, [x.hex() for x in sch_writes[-1]]]})
    daemon_pid = int(ipc(["daemon", "status"])[1].split("pid=")[1].split(",")[0])
    allowed = sorted(os.sched_getaffinity(0))
    # Where the processes run decides what a device exchange costs: each is
    # two wake-ups between the caller and the simulator, cheap on one CPU and
    # an inter-processor wake-up across two. The daemon and the peer are
    # always measured in the same placement.
    # "client polls": the client alone on one CPU, polling for the daemon's
    # reply (and the bench for the peer's answer) instead of sleeping, every
    # other process on the other CPU: no round trip pays for waking the
    # client's CPU from idle (on a virtual machine that cost grows with the
    # wait, and a table write waits longer than a status).
    # (label, simulator CPUs, daemon and peer CPUs, client CPUs, poll)
    everyone = set(allowed)
    placements = [("free", everyone, everyone, everyone, False)] if n else []
    if n and len(allowed) >= 2:
        one, other = {allowed[-1]}, {allowed[0]}
        placements += [("one CPU", one, one, one, False),
                       ("simulator apart", other, one, one, False),
                       ("client polls", one, one, other, True)]
    print(f"2. IPC round trips, p50 of {n} (p99); each timed request follows an untimed daemon status; "
          f"in-process ZM_SetTxTasks of the same records on a twin device, one write per round")
    print(f"   {'placement':<16} {'request':<17} {'IPC p50 µs':>10} {'p99':>6} {'in-proc p50 µs':>14} {'p99':>6} "
          f"{'status p50':>10} {'excess µs':>9} {'excess/status':>13}")
    for label, sim_cpus, rest, client_cpus, poll in placements:
        pin(sim.pid, sim_cpus)
        for pid in (daemon_pid, peer.p.pid):
            pin(pid, rest)
        pin(os.getpid(), client_cpus)
        tx_rt, sch_rt, st_rt, tx_in, sch_in = [], [], [], [], []
        barrier = ["daemon", "status"]
        for i in range(n + 20):
            # both adds after the same requests; the undoing (a slot closed
            # and opened, the schedule cleared) after both
            ipc_ok(barrier)
            a = ipc_ok(tx_argv, poll)
            ipc_ok(barrier)
            b = ipc_ok(sch_argv, poll)
            ipc_ok(reopen)
            ipc_ok(["channel", "open", "--channel=10357/0"])
            ipc_ok(sch_undo)
            ipc_ok(barrier)
            c = ipc_ok(["daemon", "status"], poll)
            # the peer's writes follow what the daemon's do: the untimed
            # status, with the simulator idle since the previous table write
            # (back to back, the second would meet a simulator the first
            # just woke, which no IPC request here does)
            ipc_ok(barrier)
            d = peer.write("tx", poll)
            ipc_ok(barrier)
            e = peer.write("sch", poll)
            if i >= 20:
                tx_rt.append(a)
                sch_rt.append(b)
                st_rt.append(c)
                tx_in.append(d)
                sch_in.append(e)
        st = p50(st_rt)
        for name, rt, inp in (("txtask add", tx_rt, tx_in), ("lin schedule add", sch_rt, sch_in)):
            excess = p50(rt) - p50(inp)
            print(f"   {label:<16} {name:<17} {p50(rt) * 1e6:10.0f} {p99(rt) * 1e6:6.0f} {p50(inp) * 1e6:14.0f} "
                  f"{p99(inp) * 1e6:6.0f} {st * 1e6:10.0f} {excess * 1e6:9.0f} {excess / st:13.2f}")
    everyone = set(allowed)
    for pid in (sim.pid, daemon_pid, os.getpid()):
        pin(pid, everyone)
    peer.close()
    print("   target: excess (IPC p50 - in-process p50) at most one daemon status round trip (excess/status <= 1)")

    # 3. header timing of a 64-entry system schedule, bus timing on
    if "3" not in sections:
        raise SystemExit(0)
    # The listening node joins only now: during the IPC rounds it would answer
    # every header of b's schedule, a wake-up the in-process peer's bus lacks.
    zm("channel", "open", "--channel=10358/0", "--mode=slave")
    delays = [(5, 7, 10, 15)[i % 4] for i in range(64)]
    for i, d in enumerate(delays):
        zm("lin", "schedule", "add", "--channel=10357/2", f"--id=0x{i:02X}", "--type=master-write",
           f"--delay={d}", "--data=A5")
    shown = json.loads(zm("lin", "schedule", "show", "--channel=10357/2", "--format=json").stdout)
    assert shown["active"] and [e["delay_ms"] for e in shown["entries"]] == delays, shown
    expect, acc = [], 0
    for d in delays:
        expect.append(acc * 1000)
        acc += d
    period = acc * 1000
    ctl("timing", "on")
    time.sleep(1.0)
    ctl("log-clear", "c")
    seconds = float(os.environ.get("ZM_BENCH_LIN_SECONDS", "6"))
    time.sleep(seconds)
    heard = []
    for e in log("c", "in"):
        rec = bytes.fromhex(e["data"]["record"])
        heard.append((e["t"], rec[8] & 0x3F))
    ctl("timing", "off")
    zm("lin", "schedule", "clear", "--channel=10357/2")
    errors, periods, cycles, missing = [], [], 0, 0
    starts = [k for k, (_, x) in enumerate(heard) if x == 0]
    for a, b in zip(starts, starts[1:]):
        t0 = heard[a][0]
        got = {x: t - t0 for t, x in heard[a:b]}
        missing += 64 - len(got)
        errors += [abs(got[i] - expect[i]) for i in range(1, 64) if i in got]
        periods.append(abs(heard[b][0] - t0 - period))
        cycles += 1
    if not errors:
        raise SystemExit(f"no complete schedule cycle heard: {heard[:10]}")
    print(f"3. 64-entry system schedule, bus timing on, {seconds:.0f} s, {cycles} full cycles of {period / 1e3:.0f} "
          f"ms, {len(heard)} headers heard, {missing} missing in full cycles: offset error p50 "
          f"{p50(errors) / 1e3:.3f} ms, p99 {p99(errors) / 1e3:.3f} ms, max {max(errors) / 1e3:.3f} ms "
          f"(target p99 < 1 ms); period error p50 {p50(periods) / 1e3:.3f} ms, max {max(periods) / 1e3:.3f} ms")
finally:
    zm("daemon", "stop", check=False)
    sim.terminate()
    sim.wait()
