#!/usr/bin/env bash
# Runs a command beside busy loops on every core, as on a shared machine or a
# slow CI runner: a test that leans on this machine's speed shows itself here
# instead of on a user's machine. Exit status is the command's.
#
#   ./scripts/under_load.sh [-n LOOPS] COMMAND [ARG...]
#   ./scripts/under_load.sh ctest --test-dir build -L timing --repeat until-fail:2
#
# LOOPS busy loops (default: one per core) run at the command's priority for
# as long as it runs, and are ended by their process ids when it returns.
set -u
loops=$(nproc)
if [[ ${1:-} == -n ]]; then
  loops=${2:?-n needs a number}
  shift 2
fi
[[ $# -ge 1 ]] || { sed -n '2,10p' "$0" >&2; exit 64; }
pids=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait "${pids[@]}" 2>/dev/null
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
for ((i = 0; i < loops; i++)); do
  (while :; do :; done) &
  pids+=($!)
done
echo "under_load: $loops busy loop(s) beside: $*" >&2
"$@"
rc=$?
echo "under_load: exit $rc" >&2
exit $rc
