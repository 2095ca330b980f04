#!/usr/bin/python3
"""Host logging job against python-can writing the same records.

  /usr/bin/python3 perf/daemon/jobs_bench.py [build-dir] [records] [peer-records] [flush-records]

The daemon side (perf_daemon_jobs_logging) runs the logging job from two
broker rows to an ASC and a BLF file, gapless; the peer is python-can's
ASCWriter and BLFWriter (stored containers, as ours) fed the same classic
8-byte frames on two channels. Prints records/s of each and the ratio.
Then the job's flushes (at every pause, at least once a second) against
none (ZMCLI_LOG_FLUSH_MS=0): a burst of flush-records records, seven runs
each, alternating, medians and their ratio.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import can

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build"))
records = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000
peer_records = int(sys.argv[3]) if len(sys.argv) > 3 else 200_000
flush_records = int(sys.argv[4]) if len(sys.argv) > 4 else 100_000
bench = os.path.join(build, "perf", "daemon", "perf_daemon_jobs_logging")


def ours(fmt, path, n=records, env=None):
    out = subprocess.run([bench, fmt, str(n), path], capture_output=True, text=True, timeout=600, env=env)
    line = out.stdout.strip().splitlines()[-1]
    fields = dict(w.split("=", 1) for w in line.split()[1:])
    assert out.returncode == 0 and fields["gaps"] == "0", out.stdout + out.stderr
    return float(fields["rate"])


def peer(fmt, path):
    msgs = [can.Message(timestamp=1700000000.0 + i * 1e-5, arbitration_id=0x100 + (i & 0x3FF),
                        data=i.to_bytes(8, "little"), is_extended_id=False, channel=i & 1)
            for i in range(peer_records)]
    t0 = time.perf_counter()
    w = can.BLFWriter(path, compression_level=0) if fmt == "blf" else can.ASCWriter(path)
    for m in msgs:
        w.on_message_received(m)
    w.stop()
    return peer_records / (time.perf_counter() - t0)


with tempfile.TemporaryDirectory() as d:
    for fmt in ("blf", "asc"):
        a = ours(fmt, os.path.join(d, "ours." + fmt))
        b = peer(fmt, os.path.join(d, "peer." + fmt))
        os.remove(os.path.join(d, "ours." + fmt))
        print(f"{fmt}: logging job {a / 1e6:.2f} M records/s ({records} records, 0 gaps), "
              f"python-can {b / 1e6:.3f} M records/s ({peer_records}), ratio {a / b:.1f}x")

    env_on = {k: v for k, v in os.environ.items() if k != "ZMCLI_LOG_FLUSH_MS"}
    env_off = dict(env_on, ZMCLI_LOG_FLUSH_MS="0")
    for fmt in ("blf", "asc"):
        rates = {True: [], False: []}
        for i in range(7):
            for on in ((True, False) if i % 2 == 0 else (False, True)):
                path = os.path.join(d, "flush." + fmt)
                rates[on].append(ours(fmt, path, flush_records, env_on if on else env_off))
                os.remove(path)
        a, b = statistics.median(rates[True]), statistics.median(rates[False])
        print(f"{fmt}: {flush_records} records, flushes on {a / 1e6:.2f} M records/s, off {b / 1e6:.2f} M, "
              f"on/off {a / b:.2f}")
