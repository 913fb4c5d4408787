#!/usr/bin/env bash
# A polling round sustained, at no pacing: zavroctl's poll beside a plain
# pymodbus client and a plain libmodbus client reading the same 23 registers
# one at a time (bench/round_peer.py, bench/round_peer.c), against the
# simulator over Modbus TCP on loopback and over a pseudo-terminal at 115200
# baud with the wire time, beside the wire floor there. Each figure is a
# whole process's wall time for ROUNDS + 1 rounds less that of one round,
# divided by ROUNDS (what opening the line and starting the process cost
# cancels out); the median of RUNS such pairs, the programs in turn.
# zavroctl's runs start PAUSE seconds (default 2) after the line's last
# exchange, so that each opens the line alike: a guard or more after a clean
# end (no opening guard owed, the latencies known from the port's record).
# ONLY (a regular expression) keeps the lines whose label it matches
# (ONLY=TCP, ONLY=RTU).
#
#   bench/round.sh TREE [ROUNDS] [RUNS]   TREE holds tool/zavroctl and sim/zavrosim
#                                         (defaults 30 and 7)
set -euo pipefail
ROUNDS="${2:-30}"
RUNS="${3:-7}"
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/whole_process_lib.sh"
"$PYTHON" -c 'import pymodbus.client' 2>/dev/null || {
  echo "bench/round.sh: pymodbus is missing (apt-get install python3-pymodbus python3-serial-asyncio)" >&2
  exit 69
}

cc -O2 -I/usr/include/modbus -o "$work/round_peer" "$HERE/round_peer.c" -lmodbus

# per_round FILE PAUSE CMD...: appends one figure, microseconds a round, to
# FILE, each run PAUSE seconds after the last; the literal word ROUNDS in CMD
# stands for the number of rounds.
per_round() {
  local file="$1" pause="$2" one many
  shift 2
  sleep "$pause"
  one="$(wall "${@/#ROUNDS/1}")"
  sleep "$pause"
  many="$(wall "${@/#ROUNDS/$((ROUNDS + 1))}")"
  echo $(((many - one) / ROUNDS)) >>"$file"
}

# line LABEL FLOOR_US ZAVROCTL_LINE... -- PYMODBUS_LINE... -- LIBMODBUS_LINE...
line() {
  local label="$1" floor="$2" ours=() py=() lm=()
  [[ "$label" =~ ${ONLY:-.} ]] || return 0
  shift 2
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  while [ "$1" != "--" ]; do py+=("$1"); shift; done
  shift
  lm=("$@")
  : >"$work/ours"
  : >"$work/py"
  : >"$work/lm"
  # A first run leaves the port's record for the measured ones.
  wall "$ZAVROCTL" "${ours[@]}" poll --pace-scale 0 --quiet >/dev/null
  for _ in $(seq "$RUNS"); do
    per_round "$work/ours" "$PAUSE" "$ZAVROCTL" "${ours[@]}" poll --pace-scale 0 --quiet --rounds ROUNDS
    per_round "$work/py" 0 "$PYTHON" "$HERE/round_peer.py" "${py[@]}" ROUNDS
    per_round "$work/lm" 0 "$work/round_peer" "${lm[@]}" ROUNDS
  done
  local a b c
  a="$(median <"$work/ours")"
  b="$(median <"$work/py")"
  c="$(median <"$work/lm")"
  awk -v l="$label" -v a="$a" -v b="$b" -v c="$c" -v f="$floor" 'BEGIN {
    printf "%-22s %9.2f %9.2f %9.2f %9s %8.2fx %8.2fx %8s\n", l, a / 1e3, b / 1e3, c / 1e3,
      (f > 0 ? sprintf("%.2f", f / 1e3) : "-"), a / b, a / c,
      (f > 0 ? sprintf("%.2fx", a / f) : "-")
  }'
}

start_sim tcp --tcp 0
TCP="$ENDPOINT"
start_sim pty --pty --baud 115200
PTY="$ENDPOINT"
# The wire floor of a round at 115200 baud 8N1: 23 exchanges of an 8-byte
# request and a 7-byte reply, 10 bits a byte, each frame after its silence
# (3.5 characters, 1.75 ms above 19200 baud). The simulator holds a reply
# for the request's wire time, one silence and the reply's: a master that
# sends its next request sooner than a silence after the reply (possible on
# a pty, not on a wire) can beat this floor there.
FLOOR_US="$(awk 'BEGIN { printf "%d", 23 * (15 * 10 / 115200 + 2 * 0.00175) * 1e6 }')"

printf '%s runs of %s rounds (less one), median ms a round\n' "$RUNS" "$ROUNDS"
printf '%-22s %9s %9s %9s %9s %9s %9s %8s\n' "line" "zavroctl" "pymodbus" "libmodbus" "floor" \
  "/pymodbus" "/libmodbus" "/floor"
line "TCP, loopback" 0 --tcp "$TCP" -- tcp "$TCP" -- tcp "${TCP%%:*}" "${TCP##*:}"
line "RTU 115200, pty" "$FLOOR_US" --serial "$PTY" --baud 115200 -- rtu "$PTY" 115200 -- \
  rtu "$PTY" 115200
