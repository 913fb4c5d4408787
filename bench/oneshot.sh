#!/usr/bin/env bash
# The time a person waits for one command: zavroctl's one-shot read, write,
# switch and set beside mbpoll's doing the same, each a whole process: over
# Modbus TCP to the simulator, over a pseudo-terminal at 9600 baud to an
# instant software slave (Debian's pymodbus on a socat pty pair, no wire
# time) and to the simulator with the wire time, at 8N1 and 8N2. Runs
# alternate (zavroctl, mbpoll, zavroctl, ...) so a drift in the machine's
# speed hits both; every row is measured back to back (no pause between
# runs) and spaced (PAUSE seconds between runs, as a person's commands are),
# each the median and range of RUNS, with the ratio of the medians.
#
#   bench/oneshot.sh TREE [RUNS]      TREE holds tool/zavroctl and sim/zavrosim
#
# PAUSE (seconds, default 2) is the spaced rows' pause. ONLY (a regular
# expression) keeps the rows whose label it matches, e.g. ONLY='RTU' or
# ONLY='^set'.
set -euo pipefail
RUNS="${2:-7}"
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/whole_process_lib.sh"
need_tools mbpoll socat

# row LABEL -- ZAVROCTL_ARGS... -- MBPOLL_ARGS...: the row back to back,
# then spaced.
ours_oneshot() { wall "$ZAVROCTL" "${ours[@]}" --quiet; }
peer_oneshot() { wall mbpoll "${peer[@]}"; }
row() {
  local label="$1"
  ours=()
  shift 2
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  compare "$label" oneshot
}

start_sim tcp --tcp 0
TCP="$ENDPOINT"
start_sim pty --pty --baud 9600
PTY="$ENDPOINT"
start_slave slave "$TCP"
SLAVE="$ENDPOINT"
tcp_peer=(-m tcp -p "${TCP##*:}" -a 1 -0 -1 "${TCP%%:*}")
rtu_peer=(-m rtu -b 9600 -P none -d 8 -s 1 -a 1 -0 -1 "$PTY")
rtu2_peer=(-m rtu -b 9600 -P none -d 8 -s 2 -a 1 -0 -1 "$PTY")
slave_peer=(-m rtu -b 9600 -P none -d 8 -s 1 -a 1 -0 -1 "$SLAVE")

compare_header mbpoll
row "read 17, TCP" -- --tcp "$TCP" read 17 -- "${tcp_peer[@]}" -r 17
row "write 0x25 3, TCP" -- --tcp "$TCP" write 0x25 3 -- "${tcp_peer[@]}" -r 37 3
row "switch on, TCP" -- --tcp "$TCP" switch on -- "${tcp_peer[@]}" -r 17 1
row "set fan-speed 3, TCP" -- --tcp "$TCP" set fan-speed 3 -- "${tcp_peer[@]}" -r 23 3
row "read 17, RTU 9600, pymodbus" -- --serial "$SLAVE" --baud 9600 read 17 -- \
  "${slave_peer[@]}" -r 17
row "read 17, RTU 9600" -- --serial "$PTY" --baud 9600 read 17 -- "${rtu_peer[@]}" -r 17
row "read 17, RTU 9600 8N2" -- --serial "$PTY" --baud 9600 --stop-bits 2 read 17 -- \
  "${rtu2_peer[@]}" -r 17
row "write 0x25 3, RTU 9600" -- --serial "$PTY" write 0x25 3 -- "${rtu_peer[@]}" -r 37 3
row "switch on, RTU 9600" -- --serial "$PTY" switch on -- "${rtu_peer[@]}" -r 17 1
row "set fan-speed 3, RTU 9600" -- --serial "$PTY" set fan-speed 3 -- "${rtu_peer[@]}" -r 23 3
