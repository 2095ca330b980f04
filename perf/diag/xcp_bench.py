#!/usr/bin/python3
"""The daemon's XCP master against the simulator's XCP slave, in one run:

1. `xcp memory read --length=4096` at 500 kbit/s classic, simulator timing
   on: efficiency = the bus-time floor (the frame times of every CTO and
   RES of the read) / the bus window it took (start of the first CTO to the
   end of the last RES, from the log of a listening port), and the host's
   turnaround per exchange (end of a RES frame to the start of the next CTO
   on the bus), median. Compare it with the flow-control turnaround of
   perf/diag/uds_answer_bench.py (its "host" figure), asked to be at most
   1.2x that. Alternated with each read, in the same run: `uds request`
   through the same daemon channel fetching a 4,093-byte answer (BS 8), and
   the host part of each of its flow-control turnarounds (end of a block's
   last frame to the start of the flow control), the daemon's ISO-TP link
   on the same receive broker as the XCP master.
2. `xcp status` (one CTO, timing off) through the CLI: p50 against
   `zmcli daemon status` p50 (asked: at most 2x).
3. DAQ at the bus's highest DTO rate (an event channel of 1 ms at 1 Mbit/s
   classic) for ZM_XCP_DAQ_SECONDS (60 by default): a raw-IPC client calls
   `daq receive --count=1000` back to back; samples received against the
   DTOs the slave sent, dropped and route_dropped.
4. `xcp measurement read` through a generated 8 MiB A2L against
   `a2l measurement show` of the same object (the parse alone); asked: at
   most 1.5x.

Usage: perf/diag/xcp_bench.py [build-dir] [runs]
ZM_XCP_PARTS picks the parts (default 1234).
"""
from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.abspath(os.path.join(here, "..", ".."))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(source, "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
sys.path.insert(0, os.path.join(source, "tests", "e2e"))
from sandbox import Sandbox  # noqa: E402

ZMSIM = os.path.join(build, "sim", "zmsim")
ZMCLI = os.path.join(build, "cli", "zmcli")
DAQ_SECONDS = int(os.environ.get("ZM_XCP_DAQ_SECONDS", "60"))
PARTS = os.environ.get("ZM_XCP_PARTS", "1234")
UDS_ANSWER = 4093


def frame_us(nbytes: int, rate_kbit: int) -> int:
    """The simulator's time for one classic 11-bit frame (sim/model.cpp)."""
    bits = 47 + 8 * nbytes
    bits += bits // 5
    return bits * 1000 // rate_kbit + 1


# A raw-IPC client inside the sandbox (the daemon's port is the namespace's):
# `daq receive --count=1000` back to back for SECONDS, then until empty.
RECEIVER = r"""
import json, socket, sys, time
def ipc(argv):
    req = {"protocol": "zmcli-ipc", "version": 1, "format": "json", "budget_ms": 70000, "argv": argv}
    s = socket.create_connection(("127.0.0.1", 4502), timeout=120)
    s.sendall(json.dumps(req).encode() + b"\n")
    out = b""
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        out += b
    return json.loads(out.decode())
received, calls, took = 0, 0, []
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    t0 = time.monotonic()
    received += ipc(["xcp", "daq", "receive", "--count=1000", "--timeout=1000"]).get("count", 0)
    calls += 1
    took.append(time.monotonic() - t0)
took.sort()
print(received, calls, int(1000 * took[len(took) // 2]) if took else 0, int(1000 * took[-1]) if took else 0)
"""


def part1(ctl, zm, sb, env):
    """memory read at 500 kbit/s, bus timing on, alternated with the daemon's
    UDS link fetching a segmented answer on the same channel."""
    ctl("uds", "script", "ecu", "22F190", f"size={UDS_ANSWER}")
    listener = sb.popen([ZMCLI, "message", "recv", "--channel=10357/0", "--duration=3600", "--format=jsonl"],
                        env=env, stdout=subprocess.DEVNULL)
    time.sleep(1.0)
    fu = frame_us(8, 500)

    def frames_of_log(ids):
        frames = []
        for line in ctl("log", "b", "in").splitlines():
            e = json.loads(line)
            rec = bytes.fromhex(e["data"]["record"])
            ident = int.from_bytes(rec[8:12], "little") & 0x7FF
            if ident in ids:
                frames.append((e["t"], ident, rec[16] >> 4))
        return frames

    effs, hosts, per_read, uds_hosts, per_request, slaves = [], [], [], [], [], []
    for _ in range(max(3, runs // 4)):
        ctl("log-clear", "b")
        zm("xcp", "memory", "read", "--address=0x0", "--length=4096")
        frames = frames_of_log((0x600, 0x601))
        window = frames[-1][0] - (frames[0][0] - fu)
        effs.append(fu * len(frames) / window)
        h = [nxt[0] - fu - prev[0] for prev, nxt in zip(frames, frames[1:]) if prev[1] == 0x601 and nxt[1] == 0x600]
        hosts += h
        per_read.append(statistics.median(h))
        slaves += [nxt[0] - fu - prev[0] for prev, nxt in zip(frames, frames[1:])
                   if prev[1] == 0x600 and nxt[1] == 0x601]
        # the daemon's ISO-TP link on the same channel and broker
        ctl("log-clear", "b")
        out = zm("uds", "request", "22", "F1", "90", "--channel=10356/0", "--request-id=0x7E0",
                 "--response-id=0x7E8", "--format=json")
        assert json.loads(out)["resp_bytes"] == UDS_ANSWER, out
        frames = frames_of_log((0x7E0, 0x7E8))
        u = [fc[0] - fu - prev[0] for prev, fc in zip(frames, frames[1:])
             if prev[1] == 0x7E8 and fc[1] == 0x7E0 and fc[2] == 3]
        uds_hosts += u
        per_request.append(statistics.median(u))
    listener.kill()
    x, u = statistics.median(hosts), statistics.median(uds_hosts)
    print(f"xcp memory read 4096 bytes, 500 kbit/s classic, timing on ({len(effs)} reads): efficiency "
          f"{statistics.median(effs):.3f}, host turnaround per exchange (end of RES to start of next CTO) "
          f"median {x:.0f} us, mean {statistics.mean(hosts):.0f} us, p90 {statistics.quantiles(hosts, n=10)[-1]:.0f} us "
          f"over {len(hosts)} exchanges (per read: {', '.join(f'{v:.0f}' for v in per_read)}); "
          f"the simulated slave's own (end of CTO to start of RES) median {statistics.median(slaves):.0f} us")
    print(f"daemon uds request, {UDS_ANSWER}-byte answer, same channel, alternated: host part of the flow-control "
          f"turnaround median {u:.0f} us, mean {statistics.mean(uds_hosts):.0f} us, p90 "
          f"{statistics.quantiles(uds_hosts, n=10)[-1]:.0f} us over {len(uds_hosts)} blocks (per request: "
          f"{', '.join(f'{v:.0f}' for v in per_request)}); xcp / uds {x / u:.2f}")


def main():
    sb = Sandbox(tempfile.mkdtemp(prefix="zm-xcp-bench-"))
    try:
        tmp = sb.dirs["TMPDIR"]
        sock = os.path.join(tmp, "zmsim.sock")
        with open(os.path.join(tmp, "sim.yaml"), "w") as f:
            f.write("""timing: true
devices:
  - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
  - {name: b, pid: 0x5021, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{bus: A}, {bus: C}]}
xcp_nodes:
  - {name: s, bus: A, master_id: 0x600, slave_id: 0x601, counter: "0x1000:2", events: "1,10"}
uds_nodes:
  - {name: ecu, bus: A, request_id: 0x7E0, response_id: 0x7E8}
""")
        env = sb.env(ZMSIM_SOCKET=sock, LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"))
        sim = sb.popen([ZMSIM, f"--config={tmp}/sim.yaml", f"--socket={sock}"], env=env)
        assert sim.stdout.readline().startswith("zmsim ready")

        def ctl(*words):
            return subprocess.run([ZMSIM, "ctl", f"--socket={sock}", *map(str, words)], capture_output=True,
                                  text=True, check=True).stdout

        def zm(*words):
            r = sb.run([ZMCLI, *words], env=env)
            assert r.returncode == 0, (words, r.stdout, r.stderr)
            return r.stdout

        zm("daemon", "start")
        zm("channel", "open", "--channel=10356/0")
        zm("xcp", "config", "set", "--channel=10356/0", "--master-id=0x600", "--slave-id=0x601")
        zm("xcp", "connect")

        if "1" in PARTS:
            part1(ctl, zm, sb, env)

        # 2. one CTO through the CLI against daemon status (timing off)
        ctl("timing", "off")

        def p50(*words):
            t = []
            for _ in range(runs):
                t0 = time.monotonic()
                zm(*words)
                t.append(time.monotonic() - t0)
            return statistics.median(t) * 1000

        if "2" in PARTS:
            xs, ds = p50("xcp", "status"), p50("daemon", "status")
            print(f"xcp status p50 {xs:.1f} ms, daemon status p50 {ds:.1f} ms, ratio {xs / ds:.2f} (asked <= 2)")

        # 3. DAQ at 1 ms on a 1 Mbit/s bus
        if "3" in PARTS:
            ctl("xcp", "set", "s", "nbitrate=1000")
            zm("xcp", "disconnect")
            zm("channel", "close", "--channel=10356/0")
            zm("channel", "open", "--channel=10356/0", "--nbitrate=1000")
            gen = os.path.join(tmp, "daq.a2l")
            with open(gen, "w") as f:
                f.write('ASAP2_VERSION 1 71\n/begin PROJECT P ""\n/begin MODULE M ""\n'
                        '/begin MEASUREMENT Counter "" UWORD NO_COMPU_METHOD 0 0 0 65535 ECU_ADDRESS 0x1000 '
                        '/end MEASUREMENT\n/end MODULE\n/end PROJECT\n')
            zm("xcp", "config", "set", "--channel=10356/0", "--master-id=0x600", "--slave-id=0x601",
               f"--database={gen}")
            zm("xcp", "connect")
            zm("xcp", "daq", "create", "Counter", "--event-channel=0")
            before = json.loads(ctl("xcp", "status", "s"))
            zm("xcp", "daq", "start")
            r = sb.run([sys.executable, "-c", RECEIVER, str(DAQ_SECONDS)], env=env, timeout=DAQ_SECONDS + 120)
            received, calls, typical, longest = map(int, r.stdout.split())
            zm("xcp", "daq", "stop")
            time.sleep(0.2)
            r = sb.run([sys.executable, "-c", RECEIVER.replace("--timeout=1000", "--timeout=50"), "0.3"], env=env)
            received += int(r.stdout.split()[0])
            after = json.loads(ctl("xcp", "status", "s"))
            st = json.loads(zm("xcp", "daq", "status", "--format=json"))
            sent = after.get("dtos", 0) - before.get("dtos", 0)
            print(f"DAQ {DAQ_SECONDS} s at 1 ms, 1 Mbit/s classic: DTOs sent {sent}, samples received {received}, "
                  f"dropped {st['dropped']}, route_dropped {st['route_dropped']}; {calls} receive calls of 1000, "
                  f"median {typical} ms, longest {longest} ms")
            zm("xcp", "daq", "delete")

        # 4. symbol read through an 8 MiB A2L against its parse alone
        if "4" in PARTS:
            big = os.path.join(tmp, "big.a2l")
            with open(big, "w") as f:
                f.write('ASAP2_VERSION 1 71\n/begin PROJECT P ""\n/begin MODULE M ""\n')
                i = 0
                while f.tell() < 8 << 20:
                    f.write(f'/begin MEASUREMENT Filler{i} "padding object of the generated file" UWORD '
                            f'NO_COMPU_METHOD 0 0 0 65535 ECU_ADDRESS 0x{0x10000 + 2 * i:X} /end MEASUREMENT\n')
                    i += 1
                f.write('/begin MEASUREMENT Counter "" UWORD NO_COMPU_METHOD 0 0 0 65535 ECU_ADDRESS 0x1000 '
                        '/end MEASUREMENT\n/end MODULE\n/end PROJECT\n')
            n = max(3, runs // 4)

            def median_of(*words):
                t = []
                for _ in range(n):
                    t0 = time.monotonic()
                    zm(*words)
                    t.append(time.monotonic() - t0)
                return statistics.median(t) * 1000

            read = median_of("xcp", "measurement", "read", "Counter", f"--database={big}")
            parse = median_of("a2l", "measurement", "show", "Counter", f"--database={big}")
            print(f"xcp measurement read with an 8 MiB A2L: {read:.0f} ms; a2l measurement show (parse alone) "
                  f"{parse:.0f} ms; ratio {read / parse:.2f} (asked <= 1.5)")
        zm("daemon", "stop")
    finally:
        sb.close()


if __name__ == "__main__":
    main()
