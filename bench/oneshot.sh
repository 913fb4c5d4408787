#!/usr/bin/env bash
# The time a person waits for one command: zavroctl's one-shot read, write,
# switch and set beside mbpoll's doing the same, each a whole process, against
# the simulator over Modbus TCP and over a pseudo-terminal at 9600 baud with
# the wire time. Runs alternate (zavroctl, mbpoll, zavroctl, ...) so a drift
# in the machine's speed hits both; the median of RUNS is printed with the
# ratio.
#
#   bench/oneshot.sh TREE [RUNS]      TREE holds tool/zavroctl and sim/zavrosim
#
# PAUSE (seconds, default 2) separates the runs, as a person's commands are:
# on a serial line a process that follows a clean end by less than a guard
# (1.53 s at 9600 baud with the 1 s time-out) owes the rest of it. PAUSE=0
# shows back-to-back figures. ONLY (a regular expression) keeps the rows
# whose label it matches, e.g. ONLY='RTU' or ONLY='^set'.
set -euo pipefail
TREE="$(cd "${1:?usage: bench/oneshot.sh TREE [RUNS]}" && pwd)"
RUNS="${2:-7}"
PAUSE="${PAUSE:-2}"
ZAVROCTL="$TREE/tool/zavroctl"
ZAVROSIM="$TREE/sim/zavrosim"
command -v mbpoll >/dev/null || { echo "bench/oneshot.sh: mbpoll is not installed (apt-get install mbpoll)" >&2; exit 69; }

source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/whole_process_lib.sh"

# row LABEL -- ZAVROCTL_ARGS... -- MBPOLL_ARGS...
row() {
  local label="$1" ours=() peer=()
  [[ "$label" =~ ${ONLY:-.} ]] || return 0
  shift 2
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  : >"$work/ours"
  : >"$work/peer"
  for _ in $(seq "$RUNS"); do
    wall "$ZAVROCTL" "${ours[@]}" --quiet >>"$work/ours"
    sleep "$PAUSE"
    wall mbpoll "${peer[@]}" >>"$work/peer"
    sleep "$PAUSE"
  done
  local a b
  a="$(median <"$work/ours")"
  b="$(median <"$work/peer")"
  awk -v l="$label" -v a="$a" -v b="$b" \
    'BEGIN {printf "%-34s %10.3f %10.3f %7.1fx\n", l, a / 1e6, b / 1e6, a / b}'
}

start_sim tcp --tcp 0
TCP="$ENDPOINT"
start_sim pty --pty --baud 9600
PTY="$ENDPOINT"
tcp_peer=(-m tcp -p "${TCP##*:}" -a 1 -0 -1 "${TCP%%:*}")
rtu_peer=(-m rtu -b 9600 -P none -d 8 -s 1 -a 1 -0 -1 "$PTY")

printf '%s runs, median wall seconds, %s s between runs\n' "$RUNS" "$PAUSE"
printf '%-34s %10s %10s %8s\n' "command" "zavroctl" "mbpoll" "ratio"
row "read 17, TCP" -- --tcp "$TCP" read 17 -- "${tcp_peer[@]}" -r 17
row "write 0x25 3, TCP" -- --tcp "$TCP" write 0x25 3 -- "${tcp_peer[@]}" -r 37 3
row "switch on, TCP" -- --tcp "$TCP" switch on -- "${tcp_peer[@]}" -r 17 1
row "set fan-speed 3, TCP" -- --tcp "$TCP" set fan-speed 3 -- "${tcp_peer[@]}" -r 23 3
row "read 17, RTU 9600" -- --serial "$PTY" read 17 -- "${rtu_peer[@]}" -r 17
row "write 0x25 3, RTU 9600" -- --serial "$PTY" write 0x25 3 -- "${rtu_peer[@]}" -r 37 3
row "switch on, RTU 9600" -- --serial "$PTY" switch on -- "${rtu_peer[@]}" -r 17 1
row "set fan-speed 3, RTU 9600" -- --serial "$PTY" set fan-speed 3 -- "${rtu_peer[@]}" -r 23 3
