#!/usr/bin/env bash
# Performance figures of the plug-in. Builds a Release tree, build-bench/,
# with the benchmarks (installs missing Debian packages first).
#
#   scripts/bench.sh                 benchmarks beside their floors (ratio table), then sizes
#   scripts/bench.sh callgrind [N]   instructions per operation of the floor/plug-in pairs
#                                    under callgrind (N operations each, default 2000)
#   scripts/bench.sh e2e [ROUNDS]    end-to-end round time on real lines against the
#                                    simulator with the real 200 ms pacing (default 3
#                                    rounds a line; about 5 s a round)
#   scripts/bench.sh size            stripped size of the plug-in, native and both targets
#
# Extra arguments of the first form go to the benchmark program (Google
# Benchmark flags, e.g. --benchmark_filter=round). BENCH_REPETITIONS (default
# 5) and BENCH_MIN_TIME (default 0.2 s) set how long each case runs; the table
# shows the median of the repetitions.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/deps.sh"

BENCH_TREE="$ROOT/build-bench"

# Configures (once) and builds the named targets of the Release tree.
build_bench() {
  ensure_packages "${NATIVE_PACKAGES[@]}" valgrind binutils
  build_tree "$BENCH_TREE" "${@/#/--target=}" -DCMAKE_BUILD_TYPE=Release \
    -DZAVRO_BENCHMARKS=ON -DZAVRO_TOOLS=ON -DZAVRO_TESTS=OFF >/dev/null
}

stripped_size() {  # stripped_size STRIP FILE
  local tmp
  tmp="$(mktemp)"
  "$1" -o "$tmp" "$2"
  stat -c %s "$tmp"
  rm -f "$tmp"
}

report_sizes() {
  build_bench zavrocontroller
  printf '%-44s %8s bytes\n' "zavrocontroller.so, native (x86-64, Release)" \
    "$(stripped_size strip "$BENCH_TREE/zavrocontroller.so")"
  # The target figures come from target trees of their own.
  source "$ROOT/scripts/target_lib.sh"
  ensure_packages "${OPENWRT_PACKAGES[@]}" "${TARGET_PACKAGES[@]}"
  # The toolchain's progress (a first run builds it) stays on stderr.
  build_openwrt_tree "$ROOT/build-perf-openwrt" --target=zavrocontroller >/dev/null
  printf '%-44s %8s bytes\n' "zavrocontroller.so, OpenWrt (mipsel_24kc, -Os, LTO)" \
    "$(stripped_size mipsel-linux-gnu-strip "$ROOT/build-perf-openwrt/zavrocontroller.so")"
  build_target_tree "$ROOT/build-perf-target" --target=zavrocontroller >/dev/null 2>&1
  printf '%-44s %8s bytes\n' "zavrocontroller.so, glibc target (mipsel, -Os, LTO)" \
    "$(stripped_size mipsel-linux-gnu-strip "$ROOT/build-perf-target/zavrocontroller.so")"
}

run_benchmarks() {
  build_bench zavro_bench zavrocontroller
  "$BENCH_TREE/bench/zavro_bench" \
    --benchmark_repetitions="${BENCH_REPETITIONS:-5}" \
    --benchmark_min_time="${BENCH_MIN_TIME:-0.2}" \
    --benchmark_report_aggregates_only=true "$@"
  echo
  report_sizes
}

# Instructions per operation: callgrind counts only inside the loop that runs
# the operation (run_counted), after one warm-up call outside it.
run_callgrind() {
  local n="${1:-2000}"
  build_bench zavro_bench zavrocontroller
  local out
  out="$(mktemp -d)"
  printf '%-24s %16s %16s %8s\n' "case" "floor (Ir/op)" "plugin (Ir/op)" "ratio"
  local pair side ir floor
  for pair in round report_unchanged report_after_round command_310 command_320; do
    for side in floor plugin; do
      valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*run_counted*' \
        --callgrind-out-file="$out/cg.$pair.$side" \
        "$BENCH_TREE/bench/zavro_bench" --count "$pair/$side" "$n" >/dev/null 2>"$out/log.$pair.$side"
      ir="$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/log.$pair.$side")"
      if [ "$side" = floor ]; then floor="$ir"; fi
    done
    awk -v name="$pair" -v f="$floor" -v p="$ir" -v n="$n" \
      'BEGIN { printf "%-24s %16.0f %16.0f %8.2f\n", name, f / n, p / n, p / f }'
  done
  rm -rf "$out"
}

run_e2e() {
  build_bench zavro_e2e zavrocontroller
  "$BENCH_TREE/bench/zavro_e2e" --rounds "${1:-3}"
}

case "${1:-}" in
  callgrind) shift; run_callgrind "$@" ;;
  e2e) shift; run_e2e "$@" ;;
  size) report_sizes ;;
  *) run_benchmarks "$@" ;;
esac
