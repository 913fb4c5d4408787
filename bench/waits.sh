#!/usr/bin/env bash
# What a person waits for beyond a one-shot command, zavroctl beside a peer
# doing the same, whole processes in turn (ours, the peer's, ours, ...), each
# case back to back (no pause between runs) and spaced (PAUSE seconds, default
# 2), the median and range of RUNS, with the ratio of the medians:
#
#   lost reply     a read in the process after one whose reply was lost
#                  (zavrosim --fault no-reply@17 at 9600 baud, a fresh
#                  simulator each run), beside mbpoll's read after its own
#                  lost one; the bound is one guard (1.6 s at 9600, 1 s
#                  time-out)
#   round          poll --rounds 1 --pace-scale 0 on an instant software slave
#                  (Debian's pymodbus on a socat pty pair, 9600 baud) beside
#                  mbpoll reading the same 23 registers one at a time, one
#                  process each (mbpoll reads one range a process): their sum
#   silent unit    poll --rounds 2 of units 1 and 9 on one line (the simulator
#                  at 9600 baud answers unit 1 only), --response-timeout 500,
#                  beside unit 1 alone: the healthy unit's rounds, and the
#                  whole wait beside the silent unit's own time-outs
#   RTU over TCP   poll --rounds 1 --pace-scale 0 over zavrosim --rtu-over-tcp
#                  beside a pymodbus client with the RTU framer over TCP
#                  reading the same 23 registers one at a time
#                  (bench/round_peer.py), a process of one round and a round
#                  sustained (101 rounds less 1, over 100); skipped by a
#                  zavroctl without --rtu-over-tcp
#
#   bench/waits.sh TREE [RUNS]      TREE holds tool/zavroctl and sim/zavrosim
#
# ONLY (a regular expression) keeps the cases whose label it matches.
set -euo pipefail
RUNS="${2:-7}"
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/whole_process_lib.sh"
need_tools mbpoll socat

# Stops the simulator started last.
stop_sim() {
  kill "${sims[-1]}" 2>/dev/null || true
  wait "${sims[-1]}" 2>/dev/null || true
  unset 'sims[-1]'
}

rtu_args=(-m rtu -b 9600 -P none -d 8 -s 1 -a 1 -0 -1 -o 1)

# A read after a lost reply: the first process's read goes unanswered, the
# second's is timed. Each run starts a simulator of its own, its one fault
# still to come.
lost_reply() {
  start_sim lost --pty --baud 9600 --fault no-reply@17
  "$@" "$ENDPOINT" >/dev/null 2>&1 || true
  wall "$@" "$ENDPOINT"
  stop_sim
}
ours_lost() { lost_reply "$ZAVROCTL" read 17 --quiet --serial; }
peer_lost() { lost_reply mbpoll "${rtu_args[@]}" -r 17; }

# A round on the instant slave; mbpoll's 23 processes timed as one.
ours_round() { wall "$ZAVROCTL" --serial "$SLAVE" --baud 9600 poll --rounds 1 --pace-scale 0 --quiet; }
mbpoll_round() {
  local r
  for r in "${POLLED_REGISTERS[@]}"; do mbpoll "${rtu_args[@]}" -r "$r" "$SLAVE" || return 1; done
}
peer_round() { wall mbpoll_round; }

# The silent unit: each figure is a whole process's wall time; the trace of
# each run gives the healthy unit's rounds (its first request to its last
# exchange's end, unit by unit in turn) and the silent unit's waits.
cat >"$work/two.json" <<'EOF'
[
  {"data_id": 1, "unit": 1, "appSetting": {"index": 0, "b_mode": 1}},
  {"data_id": 9, "unit": 9, "appSetting": {"index": 0, "b_mode": 1}}
]
EOF
cat >"$work/one.json" <<'EOF'
[{"data_id": 1, "unit": 1, "appSetting": {"index": 0, "b_mode": 1}}]
EOF
poll_traced() {  # poll_traced CONFIG SPANS_FILE
  local micros status=0
  micros="$(date +%s%N)"
  "$ZAVROCTL" --serial "$PTY" --config "$1" poll --rounds 2 --pace-scale 0 \
    --response-timeout 500 --quiet --trace >/dev/null 2>"$work/trace" || status=$?
  echo $((($(date +%s%N) - micros) / 1000))
  # Exit 1: the silent unit's rounds failed, as they must.
  [ "$status" -le 1 ] || { cat "$work/trace" >&2; exit 1; }
  # A unit's round starts with its first request for register 17 (0x0011)
  # after requests for others; prints UNIT ROUND SECONDS a round.
  awk '$1 == "trace" && $3 == "unit" {
      split($2, t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3]
      fresh = $5 == "->" && $8 $9 == "0011" && asked[$4] != "0011"
      if ($5 == "->") asked[$4] = $8 $9
      if ($4 != unit || fresh) {
        if (unit != "") print unit, round[unit], last - first
        unit = $4; first = s; round[unit] += fresh
      }
      last = s
    }
    END { if (unit != "") print unit, round[unit], last - first }' "$work/trace" >>"$2"
}
ours_silent() { poll_traced "$work/two.json" "$work/spans.two"; }
peer_silent() { poll_traced "$work/one.json" "$work/spans.one"; }
after_silent() {
  awk -v runs="$RUNS" '
    FILENAME ~ /two$/ && $1 == 9 { silent += $3; next }
    FILENAME ~ /two$/ { two[$2] = two[$2] " " $3 }
    FILENAME ~ /one$/ { one[$2] = one[$2] " " $3 }
    function med(list,   v, n, i, j, x) {
      n = split(list, v, " ")
      for (i = 2; i <= n; ++i) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; --j) v[j + 1] = v[j]; v[j + 1] = x }
      return sprintf("%.3f (%.3f-%.3f)", v[int((n + 1) / 2)], v[1], v[n])
    }
    END {
      for (k = 1; k <= 2; ++k)
        printf "  unit 1, round %d: beside unit 9 %s s; alone %s s\n", k, med(two[k]), med(one[k])
      printf "  unit 9, its own waits a run (2 rounds): %.3f s\n", silent / runs
    }' "$work/spans.two" "$work/spans.one"
  rm -f "$work/spans.two" "$work/spans.one"
}

ours_rot() { wall "$ZAVROCTL" --rtu-over-tcp "$ROT" poll --rounds 1 --pace-scale 0 --quiet; }
peer_rot() { wall "$PYTHON" "$HERE/round_peer.py" rtu-over-tcp "$ROT" 1; }
# A round sustained: a process of 101 rounds less one of 1 round, over 100 (the
# start of the process and of the line cancel out); ROUNDS in CMD stands for
# the number of rounds.
sustained() {
  local one many
  one="$(wall "${@/#ROUNDS/1}")"
  many="$(wall "${@/#ROUNDS/101}")"
  echo $(((many - one) / 100))
}
ours_rots() { sustained "$ZAVROCTL" --rtu-over-tcp "$ROT" poll --rounds ROUNDS --pace-scale 0 --quiet; }
peer_rots() { sustained "$PYTHON" "$HERE/round_peer.py" rtu-over-tcp "$ROT" ROUNDS; }

start_sim tcp --tcp 0
TCP="$ENDPOINT"
start_sim pty --pty --baud 9600
PTY="$ENDPOINT"
start_sim rot --rtu-over-tcp 0
ROT="$ENDPOINT"
start_slave slave "$TCP"
SLAVE="$ENDPOINT"

compare_header peer
compare "read after a lost reply (mbpoll)" lost
compare "round, pymodbus slave (23 mbpoll)" round
compare "2 rounds, unit 9 silent (unit 1 alone)" silent
if "$ZAVROCTL" --help 2>&1 | grep -q -- '--rtu-over-tcp HOST'; then
  compare "round, RTU over TCP (pymodbus)" rot
  compare "round sustained, RTU over TCP (pymodbus)" rots
else
  echo "round, RTU over TCP: this zavroctl has no --rtu-over-tcp; skipped"
fi
