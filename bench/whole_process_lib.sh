# What the whole-process benches share (bench/oneshot.sh, bench/round.sh):
# a scratch folder, simulators in the background, a run's wall time and a
# median. Source it after setting ZAVROSIM; messages name the bench that
# sourced it.
BENCH_NAME="bench/$(basename "$0")"
work="$(mktemp -d)"
sims=()
cleanup() {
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

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
