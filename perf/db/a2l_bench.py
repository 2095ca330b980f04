#!/usr/bin/python3
"""A2L parse as a whole process, against plain tools in the same run.

    perf/db/a2l_bench.py [path/to/zmcli] [runs]

1. A generated file at the token limit (1,000,000 tokens): `zmcli a2l info`
   against `LC_ALL=C wc -w` on the same file (target at most 4x), against the
   same generator's file of half the tokens (target at most 2.2x), and its
   peak RSS above `zmcli --version`'s (target at most 8x the file size).
2. `zmcli a2l info` on the xcp_test.a2l fixture against `zmcli --version`
   (target at most 1.5x), wall and CPU time, interleaved.

Times are medians; every child's CPU and peak RSS come from wait4, so the
figures are the program's own. The load average is printed with them.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ZMCLI = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "cli" / "zmcli"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
FIXTURES = Path(os.environ.get("ZM_FIXTURES_DIR", ROOT.parent / "shared" / "fixtures"))
XCP = FIXTURES / "a2l" / "xcp_test.a2l"

TOKEN_LIMIT = 1_000_000
HEAD = '/begin PROJECT Bench "generated"\n/begin MODULE Engine "generated module"\n'
HEAD += "/begin MOD_COMMON \"\" BYTE_ORDER MSB_LAST /end MOD_COMMON\n"
HEAD += '/begin COMPU_METHOD CM_lin "linear" LINEAR "%6.2" "rpm" COEFFS_LINEAR 0.25 -10 /end COMPU_METHOD\n'
TAIL = "/end MODULE\n/end PROJECT\n"
HEAD_TOKENS, TAIL_TOKENS = len(HEAD.split()), len(TAIL.split())
TYPES = ("UBYTE", "UWORD", "ULONG", "SWORD", "FLOAT32_IEEE")


def measurement(i):
    # 16 tokens, none of them with white space inside quotes.
    return (f"/begin MEASUREMENT Signal_{i:07d} \"Signal_number_{i}\" {TYPES[i % len(TYPES)]} CM_lin 1 100 "
            f"-1000 {1000 + i} ECU_ADDRESS 0x{0x20000000 + 4 * i:08X} /end MEASUREMENT\n")


PER_OBJECT = len(measurement(0).split())


def generate(path, tokens):
    """A module of measurements whose token count is at most `tokens`."""
    count = (tokens - HEAD_TOKENS - TAIL_TOKENS) // PER_OBJECT
    with open(path, "w") as f:
        f.write(HEAD)
        for i in range(count):
            f.write(measurement(i))
        f.write(TAIL)
    return count


def run(argv, env=None):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env if env is not None else os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    _, status, ru = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed ({os.waitstatus_to_exitcode(status)}): {' '.join(map(str, argv))}")
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss * 1024


def medians(samples):
    return [statistics.median(s[k] for s in samples) for k in range(3)]


def load():
    return "%.2f" % os.getloadavg()[0]


def main():
    if not ZMCLI.exists():
        sys.exit(f"zmcli not found at {ZMCLI}")
    zmcli = str(ZMCLI)
    wc_env = dict(os.environ, LC_ALL="C")
    wc = "/usr/bin/wc"
    with tempfile.TemporaryDirectory(prefix="a2l_bench.") as tmp:
        full, half = os.path.join(tmp, "limit.a2l"), os.path.join(tmp, "half.a2l")
        n_full = generate(full, TOKEN_LIMIT)
        generate(half, TOKEN_LIMIT // 2)
        size = os.path.getsize(full)
        words = int(subprocess.run([wc, "-w", full], capture_output=True, text=True, env=wc_env).stdout.split()[0])
        info = subprocess.run([zmcli, "a2l", "info", f"--file={full}"], capture_output=True, text=True)
        if info.returncode != 0 or f"measurements={n_full}" not in info.stdout:
            sys.exit(f"a2l info on the generated file: {info.stdout}{info.stderr}")
        print(f"generated: {n_full} measurements, {words} tokens, {size} bytes (load {load()})")

        a_full, a_half, w, v = [], [], [], []
        for _ in range(RUNS):
            a_full.append(run([zmcli, "a2l", "info", f"--file={full}"]))
            w.append(run([wc, "-w", full], wc_env))
            a_half.append(run([zmcli, "a2l", "info", f"--file={half}"]))
            v.append(run([zmcli, "--version"]))
        af, ah, wm, vm = medians(a_full), medians(a_half), medians(w), medians(v)
        rss_above = max(s[2] for s in a_full) - statistics.median(s[2] for s in v)
        print(f"a2l info, token limit: wall {af[0] * 1e3:.1f} ms, cpu {af[1] * 1e3:.1f} ms, "
              f"peak RSS {max(s[2] for s in a_full) / 2**20:.1f} MiB")
        print(f"wc -w, same file:      wall {wm[0] * 1e3:.1f} ms, cpu {wm[1] * 1e3:.1f} ms")
        print(f"a2l info, half file:   wall {ah[0] * 1e3:.1f} ms, cpu {ah[1] * 1e3:.1f} ms")
        print(f"zmcli --version:       wall {vm[0] * 1e3:.1f} ms, peak RSS {vm[2] / 2**20:.1f} MiB")
        print(f"parse / wc -w: {af[0] / wm[0]:.2f} (target <= 4)")
        print(f"limit / half file: {af[0] / ah[0]:.2f} (target <= 2.2)")
        print(f"peak RSS above --version / file size: {rss_above / size:.2f} (target <= 8)  (load {load()})")

    if XCP.exists():
        ours = [zmcli, "a2l", "info", f"--file={XCP}"]
        peer = [zmcli, "--version"]
        run(ours), run(peer)
        o, p = [], []
        for _ in range(max(RUNS, 50)):
            o.append(run(ours))
            p.append(run(peer))
        om, pm = medians(o), medians(p)
        print(f"a2l info xcp_test.a2l: wall {om[0] * 1e3:.2f} ms, cpu {om[1] * 1e3:.2f} ms")
        print(f"zmcli --version:       wall {pm[0] * 1e3:.2f} ms, cpu {pm[1] * 1e3:.2f} ms")
        print(f"ratio wall {om[0] / pm[0]:.2f}, cpu {om[1] / pm[1]:.2f} (target <= 1.5)  (load {load()})")
    else:
        print(f"fixture not found at {XCP}: skipped")


if __name__ == "__main__":
    main()
