#!/bin/sh
# Runs a command inside its own user+network namespace (loopback up) with its
# own TMPDIR, HOME, ZMCLI_STATE_DIR and ZMCLI_CONFIG_HOME.
#   tests/e2e/sandbox.sh [--dir DIR] -- command [args...]
# Without --dir a fresh directory under /tmp is used (and printed on stderr).
set -eu
dir=""
if [ "${1:-}" = "--dir" ]; then dir=$2; shift 2; fi
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || { echo "usage: $0 [--dir DIR] -- command [args...]" >&2; exit 2; }
if [ -z "$dir" ]; then
  dir=$(mktemp -d /tmp/zm-sandbox-XXXXXX)
  echo "sandbox: $dir" >&2
fi
for d in tmp home state config; do mkdir -p "$dir/$d"; chmod 700 "$dir/$d"; done
unset ZMCLI_HOME LOCALAPPDATA USERPROFILE XDG_STATE_HOME XDG_CONFIG_HOME ZMCLI_PROJECT ZMAPI_TRACE
export TMPDIR="$dir/tmp" HOME="$dir/home" ZMCLI_STATE_DIR="$dir/state" ZMCLI_CONFIG_HOME="$dir/config"
exec unshare -rn -- sh -c 'ip link set lo up && exec "$@"' sandbox "$@"
