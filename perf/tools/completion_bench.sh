#!/usr/bin/env bash
# Bash completion of zmcli against a shell-builtin completion, in one bash
# process: a whole `zmcli message send --<TAB>` (the generated _zmcli) vs
# completing the names of bash's builtins (`help <TAB>`: compgen -b), N calls
# each, alternated in rounds; prints µs per completion and the ratio. Then
# strace -f -e trace=execve shows that completing option words runs no
# program, and that a --channel= value runs zmcli.
#   perf/tools/completion_bench.sh [build-dir] [calls]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
N=${2:-2000}
SCRIPT=$BUILD/generated/docs/zmcli
[ -f "$SCRIPT" ] || { echo "no $SCRIPT: build the zmcli_docs target" >&2; exit 1; }
DRIVER=$(mktemp)
trap 'rm -f "$DRIVER" "$DRIVER.trace"' EXIT
cat > "$DRIVER" <<'BASH'
source /usr/share/bash-completion/bash_completion
source "$1"
N=$2
complete -b help
zm() { COMP_WORDS=(zmcli message send --); COMP_CWORD=3; _zmcli; }
bi() { COMP_WORDS=(help ""); COMP_CWORD=1; COMPREPLY=($(compgen -b -- "")); }
zm; [ ${#COMPREPLY[@]} -gt 10 ] || { echo "no zmcli completion" >&2; exit 1; }
bi; [ ${#COMPREPLY[@]} -gt 10 ] || { echo "no builtin completion" >&2; exit 1; }
tz=0 tb=0
for round in 1 2 3 4 5; do
  t0=$EPOCHREALTIME; for ((i = 0; i < N / 5; i++)); do zm; done; t1=$EPOCHREALTIME
  for ((i = 0; i < N / 5; i++)); do bi; done; t2=$EPOCHREALTIME
  tz=$((tz + ${t1/./} - ${t0/./})); tb=$((tb + ${t2/./} - ${t1/./}))
done
echo "zmcli message send --<TAB>: $((tz / N)) us/completion (${#COMPREPLY[@]} builtins; N=$N)"
echo "builtin help <TAB>:          $((tb / N)) us/completion"
awk -v z=$tz -v b=$tb 'BEGIN { printf "ratio zmcli/builtin: %.2f\n", z / b }'
BASH
bash --norc --noprofile "$DRIVER" "$SCRIPT" "$N"

one() { printf 'source /usr/share/bash-completion/bash_completion\nsource %q\nCOMP_WORDS=(%s)\nCOMP_CWORD=$((${#COMP_WORDS[@]}-1))\n_zmcli\n' "$SCRIPT" "$1" > "$DRIVER"; }
one 'zmcli message send --'
strace -f -e trace=execve -o "$DRIVER.trace" bash --norc --noprofile "$DRIVER"
echo "execve for message send --<TAB>: $(grep -c 'execve(' "$DRIVER.trace") (bash itself)"
one 'zmcli message send --channel ='
PATH=$BUILD/cli:$PATH strace -f -e trace=execve -o "$DRIVER.trace" bash --norc --noprofile "$DRIVER"
echo "execve for --channel=<TAB>: $(grep -c 'execve(' "$DRIVER.trace") ($(grep -o 'execve("[^"]*' "$DRIVER.trace" | sed 's/execve("//' | xargs -n1 basename | sort -u | tr '\n' ' '))"
