#!/bin/sh
# Whole-process cost of zmcli's fast paths, timed with hyperfine in one run
# next to /bin/true; prints each command's mean and its ratio to /bin/true.
# Usage: perf/cli/process_bench.sh [build-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
zmcli=$build/cli/zmcli
[ -x "$zmcli" ] || { echo "zmcli not built at $zmcli" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 20 --min-runs 200 --export-json "$out" \
    -n true "/bin/true" \
    -n version "$zmcli --version" \
    -n help-json "$zmcli help --format=json" \
    -n validation-failure "$zmcli message send --channel=10356/0 --id=0x10 --foo" \
    -i >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
base = results["true"]["mean"]
print(f"{'command':<20} {'mean':>10} {'stddev':>10} {'vs /bin/true':>13}")
for name in ("true", "version", "help-json", "validation-failure"):
    r = results[name]
    print(f"{name:<20} {r['mean']*1e3:8.3f}ms {r['stddev']*1e3:8.3f}ms {r['mean']/base:12.2f}x")
PY
