#!/usr/bin/python3
"""What flushing a log while traffic runs costs: a burst of FRAMES classic
frames logged to BLF and ASC, with the flushes on (the default: at every
pause and at least once a second) and off (ZMCLI_LOG_FLUSH_MS=0), by the
standalone `zmcli logging start` and by the daemon's logging job.

Run inside a sandbox (the daemon's port is fixed):
  tests/e2e/sandbox.sh -- /usr/bin/python3 perf/logging/logging_flush_bench.py [build-dir] [frames] [rounds]
      [standalone|daemon|both]

The burst is `zmcli replay start` of a file with a frame every 100 us (10,000
frames/s, above what a 1 Mbit/s bus carries) from device a onto bus A with
bus timing off; the logger holds b/0 on the same bus. Figure: frames
per CPU second of the logging process (all its threads: the standalone
logger's from wait4, the daemon's from its tasks' schedstat, measured from
before the burst until every frame is logged), so the sender's speed and the
machine's other load count as little as possible. Rounds alternate on and
off; the medians and their ratio are printed. The standalone logger must log
every frame; frames the daemon's job lost to its ring on a starved machine
are reported.
"""
import glob
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
which = sys.argv[4] if len(sys.argv) > 4 else "both"  # standalone, daemon or both
zmsim = os.path.join(build, "sim", "zmsim")
zmcli = os.path.join(build, "cli", "zmcli")

tmp = tempfile.mkdtemp(prefix="zm-flush-bench-")
sock = os.path.join(tmp, "zmsim.sock")
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write(f"""timing: false
socketcand: {{host: 127.0.0.1, port: {port}}}
devices:
  - {{name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
  - {{name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{{bus: A}}, {{bus: B}}]}}
""")
env = dict(os.environ, ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
env.pop("ZMCLI_LOG_FLUSH_MS", None)
sim = subprocess.Popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], stdout=subprocess.PIPE, text=True,
                       env=env)
assert sim.stdout.readline().startswith("zmsim ready")
subprocess.run([zmsim, "ctl", f"--socket={sock}", "logging", "b", "off"], env=env, capture_output=True)

burst = os.path.join(tmp, "burst.asc")
with open(burst, "w") as f:
    f.write("date Mon Jan 6 09:30:00.000 am 2025\nbase hex  timestamps absolute\nBegin Triggerblock\n")
    for i in range(frames):
        f.write(f"{i * 1e-4:.6f} 1  {0x100 + (i & 0x3FF):X} Rx d 8 " +
                " ".join(f"{(i + k) & 0xFF:02X}" for k in range(8)) + "\n")
    f.write("End TriggerBlock\n")


def flush_env(on):
    return env if on else dict(env, ZMCLI_LOG_FLUSH_MS="0")


def send_burst():
    # From a network namespace and runtime directory of its own: no daemon
    # is seen there, so the replay runs standalone beside it (the simulator
    # is a Unix socket).
    runtime = os.path.join(tmp, "sender")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    r = subprocess.run(["unshare", "-n", zmcli, "replay", "start", "--channel=10356/0", f"--file={burst}"],
                       env=dict(env, TMPDIR=runtime), capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr


def standalone(fmt, on):
    out = os.path.join(tmp, f"s.{fmt}")
    p = subprocess.Popen([zmcli, "logging", "start", "--verbose", "--channel=10357/0", f"--output={out}"],
                         env=flush_env(on), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert p.stderr.readline().startswith("Software logging started")
    send_burst()
    time.sleep(1.0)  # the logger takes what is still queued
    p.send_signal(signal.SIGINT)
    _, status, usage = os.wait4(p.pid, 0)
    text = p.stdout.read()
    assert os.waitstatus_to_exitcode(status) == 0 and text == f"Logging stopped. {frames} messages captured.\n", text
    os.remove(out)
    return frames / (usage.ru_utime + usage.ru_stime)


def cpu_ns(pid):
    total = 0
    for stat in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(stat) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def zm(*words, e=env):
    r = subprocess.run([zmcli, *words], env=e, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (words, r.stdout, r.stderr)
    return r.stdout


def daemon(fmt, on):
    out = os.path.join(tmp, f"d.{fmt}")
    zm("daemon", "start", "--channel=10357/0", e=flush_env(on))
    pid = int(zm("daemon", "status").split("pid=")[1].split(",")[0])
    zm("logging", "start", "--channel=10357/0", f"--output={out}")
    time.sleep(0.5)
    before = cpu_ns(pid)
    send_burst()
    deadline = time.monotonic() + 120
    while True:
        st = json.loads(zm("--format=json", "logging", "status"))["host"]
        if st["messages"] + st["dropped"] >= frames:
            break
        assert time.monotonic() < deadline, f"the job did not log the burst: {st}"
        time.sleep(0.25)  # each look costs the daemon a little: seldom
    used = cpu_ns(pid) - before
    zm("logging", "stop")
    st = json.loads(zm("--format=json", "logging", "status"))["host"]
    assert st["errors"] == 0, st
    # A loaded machine can starve the job past its ring (8,192 records, 0.8 s
    # of this burst): such runs are counted and reported, not hidden.
    dropped[on] += st["dropped"]
    zm("daemon", "stop")
    os.remove(out)
    return st["messages"] / (used / 1e9)


try:
    print(f"{frames:,} classic frames per burst, {rounds} rounds alternating flush on / off")
    print("| Logger | Format | flush on (frames/CPU-s) | flush off | on / off | frames dropped on / off |")
    print("|---|---|---|---|---|---|")
    for name, fn in (("standalone logging start", standalone), ("daemon logging job", daemon)):
        if which not in ("both", fn.__name__):
            continue
        for fmt in ("blf", "asc"):
            got = {True: [], False: []}
            dropped = {True: 0, False: 0}
            for i in range(rounds):
                for on in ((True, False) if i % 2 == 0 else (False, True)):
                    got[on].append(fn(fmt, on))
            a, b = statistics.median(got[True]), statistics.median(got[False])
            print(f"| {name} | {fmt} | {a:,.0f} | {b:,.0f} | {a / b:.2f} | {dropped[True]:,} / {dropped[False]:,} |",
                  flush=True)
finally:
    subprocess.run([zmcli, "daemon", "stop"], env=env, capture_output=True)
    sim.terminate()
    sim.wait(timeout=10)
