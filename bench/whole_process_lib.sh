# What the whole-process benches share (bench/oneshot.sh, bench/round.sh,
# bench/waits.sh): a scratch folder, simulators and an instant software slave
# in the background, a run's wall time, a median and a range, and the
# comparison of two commands in turn. Source it with the bench's arguments
# (TREE first: it holds tool/zavroctl and sim/zavrosim); messages name the
# bench that sourced it.
BENCH_NAME="bench/$(basename "$0")"
TREE="$(cd "${1:?usage: $BENCH_NAME TREE ...}" && pwd)"
ZAVROCTL="$TREE/tool/zavroctl"
ZAVROSIM="$TREE/sim/zavrosim"
PAUSE="${PAUSE:-2}"

# need_tools TOOL...: stops the bench when a program it runs is missing.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "$BENCH_NAME: $tool is not installed (apt-get install $tool)" >&2
      exit 69
    }
  done
}
work="$(mktemp -d)"
sims=()
cleanup() {
  local pid
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_sim NAME ARGS...: the simulator in the background; sets ENDPOINT.
start_sim() {
  local name="$1"
  shift
  "$ZAVROSIM" --no-dynamics "$@" >"$work/$name.out" 2>"$work/$name.err" &
  sims+=("$!")
  for _ in $(seq 100); do
    ENDPOINT="$(head -n1 "$work/$name.out" 2>/dev/null || true)"
    [ -n "$ENDPOINT" ] && return 0
    sleep 0.05
  done
  echo "$BENCH_NAME: the simulator did not start: $(cat "$work/$name.err")" >&2
  exit 70
}

# The 23 registers a polling round reads.
POLLED_REGISTERS=(17 18 19 20 21 22 23 24 25 26 28 30 35 36 37 38 39 40 52 53 54 55 59)
# Debian's pymodbus, whatever python3 comes first on the PATH.
PYTHON=/usr/bin/python3
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# start_slave NAME TCP_ENDPOINT: an instant software slave (Debian's pymodbus,
# bench/slave_peer.py) at 9600 baud on one end of a socat pty pair, its
# polled registers holding what the simulator at TCP_ENDPOINT holds, so that
# a poll takes it for the controller; sets ENDPOINT to the other end, once
# the slave answers there.
start_slave() {
  local name="$1" tcp="$2" values="" r v
  "$PYTHON" -c 'import pymodbus.server, serial_asyncio' 2>/dev/null || {
    echo "$BENCH_NAME: pymodbus is missing (apt-get install python3-pymodbus python3-serial python3-serial-asyncio)" >&2
    exit 69
  }
  for r in "${POLLED_REGISTERS[@]}"; do
    v="$("$ZAVROCTL" --tcp "$tcp" read "$r" --quiet | awk '$1 ~ /^[0-9]+$/ {print $2}')"
    values+="$r=$v,"
  done
  socat -d -d pty,raw,echo=0 pty,raw,echo=0 2>"$work/$name.socat" &
  sims+=("$!")
  local ends=()
  for _ in $(seq 100); do
    mapfile -t ends < <(grep -o '/dev/pts/[0-9]*' "$work/$name.socat" 2>/dev/null || true)
    [ ${#ends[@]} -ge 2 ] && break
    sleep 0.05
  done
  [ ${#ends[@]} -ge 2 ] || { echo "$BENCH_NAME: socat made no pty pair" >&2; exit 70; }
  "$PYTHON" "$HERE/slave_peer.py" "${ends[0]}" 9600 "${values%,}" >"$work/$name.out" 2>&1 &
  sims+=("$!")
  ENDPOINT="${ends[1]}"
  for _ in $(seq 50); do
    mbpoll -m rtu -b 9600 -P none -a 1 -r 18 -1 -o 0.2 "$ENDPOINT" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$BENCH_NAME: the pymodbus slave did not answer: $(cat "$work/$name.out")" >&2
  exit 70
}

# Wall microseconds of one run of the command; a failed run stops the bench.
wall() {
  local start end
  start="$(date +%s%N)"
  if ! "$@" >"$work/run.out" 2>&1; then
    echo "$BENCH_NAME: failed: $*" >&2
    cat "$work/run.out" >&2
    exit 1
  fi
  end="$(date +%s%N)"
  echo $(((end - start) / 1000))
}

# compare LABEL NAME: RUNS runs of ours_NAME and peer_NAME in turn (each
# prints its figure in microseconds), back to back and then PAUSE seconds
# apart; a row each: the median and range of both, the ratio of the medians.
# after_NAME, if there is one, follows each row. ONLY (a regular expression)
# keeps the labels it matches.
compare() {
  local label="$1" name="$2" pause
  [[ "$label" =~ ${ONLY:-.} ]] || return 0
  for pause in 0 "$PAUSE"; do
    : >"$work/ours"
    : >"$work/peer"
    for _ in $(seq "$RUNS"); do
      "ours_$name" >>"$work/ours"
      sleep "$pause"
      "peer_$name" >>"$work/peer"
      sleep "$pause"
    done
    # shellcheck disable=SC2046
    set -- $(spread <"$work/ours") $(spread <"$work/peer")
    awk -v l="$label" -v p="$pause" -v a="$1" -v a0="$2" -v a1="$3" -v b="$4" -v b0="$5" \
      -v b1="$6" 'BEGIN {printf "%-40s %5s %7.4f (%.4f-%.4f) %7.4f (%.4f-%.4f) %6.2fx\n",
        l, p, a, a0, a1, b, b0, b1, a / b}'
    if [ "$(type -t "after_$name")" = function ]; then "after_$name"; fi
  done
}
compare_header() {  # compare_header PEER
  printf '%s runs a row, wall seconds: median (min-max); pause: seconds between runs\n' "$RUNS"
  printf '%-40s %5s %24s %24s %7s\n' "" "pause" "zavroctl" "$1" "ratio"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# "MEDIAN MIN MAX" of microsecond figures, one a line, in seconds.
spread() {
  sort -n | awk '{v[NR] = $1} END {printf "%.4f %.4f %.4f\n", v[int((NR + 1) / 2)] / 1e6, v[1] / 1e6, v[NR] / 1e6}'
}
