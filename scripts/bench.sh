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
#   scripts/bench.sh oneshot [RUNS] one-shot read, write and switch of zavroctl beside
#                                    mbpoll's, whole processes, on TCP and on RTU at
#                                    9600 against the simulator and an instant pymodbus
#                                    slave, back to back and spaced (median and range of
#                                    RUNS, default 7; bench/oneshot.sh)
#   scripts/bench.sh waits [RUNS]   a read after a lost reply, a round beside 23 mbpoll
#                                    reads, a silent unit beside a healthy one, a round
#                                    over RTU over TCP beside pymodbus (bench/waits.sh)
#   scripts/bench.sh round [ROUNDS [RUNS]]
#                                    a polling round sustained at no pacing, zavroctl
#                                    beside pymodbus and libmodbus clients reading the
#                                    same registers, on TCP and on RTU at 115200 beside
#                                    the wire floor (bench/round.sh)
#   scripts/bench.sh size            stripped size of the plug-in, native and both targets
#   scripts/bench.sh memory          memory per device; fails past the goal (4 KiB in
#                                    device mode 2, block headers counted)
#   scripts/bench.sh mips [N]        instructions and allocations per operation on both
#                                    targets under qemu, counted by a qemu plug-in (N
#                                    operations each, default 100): the figures of record
#   scripts/bench.sh goals [OPENWRT_TREE [NATIVE_TREE]]
#                                    the cost goals of bench/goals on the unit's build,
#                                    and the memory per device; fails when one is missed
#   scripts/bench.sh tool [ROWS]     what a person waits for at the bench: history of ROWS
#                                    records (default 1000000) beside the sqlite3 dump of
#                                    the same table, a plot of them (time, peak memory, SVG
#                                    size), and the size of a default and a --quick scan
#   scripts/bench.sh mips-profile CASE... [-n N] [--top K]
#                                    where the named cases' instructions go on the
#                                    OpenWrt build: instructions per operation by
#                                    function, the K (default 40) costliest first
#                                    (e.g. round/floor round/plugin)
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

# The memory goal per device, deterministic (the allocator's usable sizes, no
# timing): prints what a device holds and fails when a device in mode 2 after
# a round and an 801 holds more than 4 KiB counting the block headers.
check_memory() {
  build_bench zavro_memory zavrocontroller
  "$BENCH_TREE/bench/zavro_memory"
}

run_oneshot() {
  ensure_packages "${WHOLE_PROCESS_BENCH_PACKAGES[@]}"
  build_bench zavroctl zavrosim-server zavrocontroller
  "$ROOT/bench/oneshot.sh" "$BENCH_TREE" "${1:-7}"
}

run_waits() {
  ensure_packages "${WHOLE_PROCESS_BENCH_PACKAGES[@]}"
  build_bench zavroctl zavrosim-server zavrocontroller
  "$ROOT/bench/waits.sh" "$BENCH_TREE" "${1:-7}"
}

run_round() {
  ensure_packages python3-pymodbus python3-serial-asyncio libmodbus-dev
  build_bench zavroctl zavrosim-server zavrocontroller
  "$ROOT/bench/round.sh" "$BENCH_TREE" "${1:-30}" "${2:-7}"
}

run_e2e() {
  build_bench zavro_e2e zavrocontroller
  "$BENCH_TREE/bench/zavro_e2e" --rounds "${1:-3}"
}

# The header qemu's TCG plug-ins are built against, from Debian's source
# package of the installed qemu (the same version), cached outside the tree:
# only the archive is fetched and only the header unpacked. Sets
# QEMU_PLUGIN_INCLUDE to its folder (a variable, so that nothing apt or tar
# prints can become part of it).
QEMU_PLUGIN_CACHE=/var/cache/zavrocontroller/qemu-plugin
find_qemu_plugin_include() {
  local version
  version="$(dpkg-query -W -f='${source:Version}' qemu-user)"
  local dir="$QEMU_PLUGIN_CACHE/${version//:/_}"
  if [ ! -f "$dir/qemu-plugin.h" ]; then
    local tmp
    tmp="$(mktemp -d)"
    (cd "$tmp" && apt_source --download-only "qemu=$version")
    tar -xJf "$tmp"/qemu_*.orig.tar.xz -C "$tmp" --wildcards '*/include/qemu/qemu-plugin.h'
    mkdir -p "$dir"
    cp "$tmp"/qemu-*/include/qemu/qemu-plugin.h "$dir/"
    rm -rf "$tmp"
  fi
  QEMU_PLUGIN_INCLUDE="$dir"
}

# Counts every case of the target tree DIR under qemu (processor CPU), N
# operations each, into the file OUT, one line a case, per operation:
#   NAME INSNS SYNC RDHWR FPU SYSCALLS ALLOCS
# Instructions come from zavro_count under the counting plug-in, allocations
# from zavro_count_allocs. Each case runs in a process of its own, so its
# counts do not depend on which cases ran before it (the C library's
# allocator costs more or less with the state the heap is left in) and two
# runs of a case always agree.
count_raw() {
  local dir="$1" cpu="$2" n="$3" out="$4"
  local tmp name
  tmp="$(mktemp -d)"
  : >"$out"
  while read -r name; do
    qemu-mipsel -cpu "$cpu" -L "$dir/sysroot" -d plugin -D "$tmp/insns" \
      -plugin "$BENCH_TREE/bench/insn_count_plugin.so" "$dir/bench/zavro_count" "$n" "$name" \
      >/dev/null
    qemu-mipsel -cpu "$cpu" -L "$dir/sysroot" "$dir/bench/zavro_count_allocs" "$n" "$name" \
      >"$tmp/allocs"
    echo "$name $n $(cat "$tmp/insns" "$tmp/allocs" | tr '\n' ' ')" | awk '
      function field(key,   i, kv) {
        for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == key) return kv[2] }
        print "no " key " counted for " $1 > "/dev/stderr"; exit 1
      }
      { n = $2
        print $1, field("insns") / n, field("sync") / n, field("rdhwr") / n, field("fpu") / n,
              field("syscalls") / n, field("allocs") / n }' >>"$out"
  done < <(qemu-mipsel -cpu "$cpu" -L "$dir/sysroot" "$dir/bench/zavro_count" --list)
  rm -rf "$tmp"
}

# Prints the counts of count_raw's file RAW as a table, floor beside
# plug-in: print_table TITLE RAW
print_table() {
  echo "$1"
  awk '
    {
      name = $1; side = ""
      if (name ~ /\/floor$/) { side = "floor"; sub(/\/floor$/, "", name) }
      else if (name ~ /\/plugin$/) { side = "plugin"; sub(/\/plugin$/, "", name) }
      if (!(name in seen)) { seen[name] = 1; order[++count] = name }
      if (side == "floor") { floor[name] = $2; floor_allocs[name] = $7; next }
      plugin[name] = $2
      extra[name] = sprintf("%7.1f %6.1f %5.1f %8.2f %7.2f", $3, $4, $5, $6, $7)
    }
    END {
      printf "%-28s %9s %9s %6s %7s %6s %5s %8s %7s %7s\n", "case", "floor", "plug-in", "ratio",
             "sync", "rdhwr", "fpu", "syscalls", "allocs", "(floor)"
      for (i = 1; i <= count; ++i) {
        name = order[i]
        if (name in floor)
          printf "%-28s %9.0f %9.0f %6.2f %s %7.2f\n", name, floor[name], plugin[name],
                 plugin[name] / floor[name], extra[name], floor_allocs[name]
        else
          printf "%-28s %9s %9.0f %6s %s %7s\n", name, "-", plugin[name], "-", extra[name], "-"
      }
    }' "$2"
}

# Builds the counting plug-in (native) and the target drivers of the
# OpenWrt tree DIR.
build_mips_counting() {
  ensure_packages "${NATIVE_PACKAGES[@]}" "${OPENWRT_PACKAGES[@]}"
  find_qemu_plugin_include
  build_tree "$BENCH_TREE" --target=insn_count_plugin --target=zavro_goal_check \
    -DCMAKE_BUILD_TYPE=Release \
    -DZAVRO_BENCHMARKS=ON -DZAVRO_TOOLS=ON -DZAVRO_TESTS=OFF \
    -DZAVRO_QEMU_PLUGIN_INCLUDE="$QEMU_PLUGIN_INCLUDE" >/dev/null
  source "$ROOT/scripts/target_lib.sh"
  build_openwrt_tree "$1" --target=zavro_count --target=zavro_count_allocs \
    --target=zavrocontroller -DZAVRO_BENCHMARKS=ON >/dev/null
}

# Instructions per operation on the targets: each case's operation runs N
# times between two marker instructions in the target's benchmark driver
# (zavro_count) under qemu, and the counting plug-in reports what ran between
# them, in total and the instructions that cost most on the unit. The unit's
# OpenWrt build first, the Debian mipsel build second.
run_mips() {
  local n="${1:-100}" raw
  raw="$(mktemp)"
  build_mips_counting "$ROOT/build-perf-openwrt"
  count_raw "$ROOT/build-perf-openwrt" 24Kc "$n" "$raw"
  print_table "OpenWrt (musl, soft float), qemu -cpu 24Kc, per operation ($n operations each)" "$raw"
  echo
  ensure_packages "${TARGET_PACKAGES[@]}"
  build_target_tree "$ROOT/build-perf-target" --target=zavro_count --target=zavro_count_allocs \
    --target=zavrocontroller -DZAVRO_BENCHMARKS=ON >/dev/null
  count_raw "$ROOT/build-perf-target" 24Kf "$n" "$raw"
  print_table "Debian mipsel (glibc, hard float), qemu -cpu 24Kf, per operation ($n operations each)" "$raw"
  rm -f "$raw"
}

# The cost goals (bench/goals), checked on the unit's build: instruction
# ratios, floating-point instructions and allocations per operation counted
# under qemu in the OpenWrt tree OPENWRT_TREE, the plug-in's stripped size
# there, then the memory per device in the native tree NATIVE_TREE (both
# default to this script's own trees). Prints the table and every goal with
# its figure; the judging is zavro_goal_check's (bench/goal_check.h), and the
# run fails when a goal is missed or cannot be judged.
#   run_goals [OPENWRT_TREE [NATIVE_TREE]]
run_goals() {
  local tree="${1:-$ROOT/build-perf-openwrt}" native="${2:-}" raw failed=0
  raw="$(mktemp)"
  build_mips_counting "$tree"
  count_raw "$tree" 24Kc 100 "$raw"
  print_table "OpenWrt (musl, soft float), qemu -cpu 24Kc, per operation (100 operations each)" "$raw"
  echo
  local size
  size="$(stripped_size mipsel-linux-gnu-strip "$tree/zavrocontroller.so")"
  "$BENCH_TREE/bench/zavro_goal_check" "$ROOT/bench/goals" "$raw" --stripped-bytes "$size" ||
    failed=1
  rm -f "$raw"
  echo
  if [ -n "$native" ]; then
    "$native/bench/zavro_memory" || failed=1
  else
    check_memory || failed=1
  fi
  return "$failed"
}

# Instructions per operation by function for the named cases of the OpenWrt
# build's driver: the counting plug-in's per-address counts, each address
# given to the library mapped there (the driver's memory map at exit) and to
# its function there (addr2line on the unstripped file).
run_mips_profile() {
  local n=100 top=40 cases=()
  while [ $# -gt 0 ]; do
    case "$1" in
      -n) n="$2"; shift 2 ;;
      --top) top="$2"; shift 2 ;;
      *) cases+=("$1"); shift ;;
    esac
  done
  if [ ${#cases[@]} -eq 0 ]; then
    echo "usage: scripts/bench.sh mips-profile CASE... [-n N] [--top K]   (cases: round/plugin, command_310/floor, ...)" >&2
    return 64
  fi
  build_mips_counting "$ROOT/build-perf-openwrt"
  ensure_packages gawk
  local dir="$ROOT/build-perf-openwrt" out
  out="$(mktemp -d)"
  ZAVRO_COUNT_MAPS="$out/maps" qemu-mipsel -cpu 24Kc -L "$dir/sysroot" -d plugin -D "$out/counts" \
    -plugin "$BENCH_TREE/bench/insn_count_plugin.so,profile=$out/profile" \
    "$dir/bench/zavro_count" "$n" "${cases[@]}" >"$out/cases"
  # address -> library mapped there, address relative to its base, address.
  gawk -v out="$out" '
    FNR == NR {
      split($1, range, "-"); path = $6
      if (path == "" || path ~ /^\[/) next
      start = strtonum("0x" range[1]); stop = strtonum("0x" range[2])
      off = strtonum("0x" $3)
      if (!(path in base)) base[path] = start - off
      ++m; lo[m] = start; hi[m] = stop; file[m] = path
      next
    }
    /^stretch / { stretch = $2; next }
    {
      a = strtonum("0x" $1)
      for (i = 1; i <= m; ++i) if (a >= lo[i] && a < hi[i]) break
      if (i > m) { print stretch, "?", "0", $2, $1 > (out "/located"); next }
      print stretch, file[i], sprintf("%x", a - base[file[i]]), $2, $1 > (out "/located")
    }' "$out/maps" "$out/profile"
  # Function of each address, one addr2line run per file:
  # named: STRETCH <tab> LIBRARY <tab> FUNCTION <tab> COUNT
  local path exec_type
  : >"$out/named"
  while read -r path; do
    if [ "$path" = "?" ]; then
      awk -v OFS='\t' '$2 == "?" { print $1, "?", "(unmapped)", $4 }' "$out/located" >>"$out/named"
      continue
    fi
    # Files of type EXEC keep their addresses; shared objects are relative.
    exec_type="$(mipsel-linux-gnu-readelf -h "$path" | awk '/Type:/ { print $2 }')"
    awk -v p="$path" -v t="$exec_type" '$2 == p { print $1, $4, (t == "EXEC" ? $5 : $3) }' \
      "$out/located" >"$out/one"
    awk '{ print "0x" $3 }' "$out/one" | mipsel-linux-gnu-addr2line -f -C -e "$path" |
      awk 'NR % 2 == 1' | paste -d '\t' "$out/one" - |
      awk -F '\t' -v OFS='\t' -v lib="$(basename "$path")" \
        '{ split($1, f, " "); print f[1], lib, $2, f[2] }' >>"$out/named"
  done < <(awk '{ print $2 }' "$out/located" | sort -u)
  local k=0 name
  for name in "${cases[@]}"; do
    k=$((k + 1))
    echo "== $name: instructions per operation by function ($n operations)"
    awk -F '\t' -v k="$k" -v n="$n" '
      $1 == k { fn = $2 "  " $3; sum[fn] += $4; total += $4 }
      END {
        printf "%10.1f %6s  total\n", total / n, "100%"
        for (fn in sum) printf "%10.1f %5.1f%%  %s\n", sum[fn] / n, 100 * sum[fn] / total, fn
      }' "$out/named" | sort -rn | sed -n "1,$((top + 1))p"
  done
  rm -rf "$out"
}

# The median of three runs of a command, in seconds; its output is dropped.
median_seconds() {
  local runs=() start end
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    runs+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}

run_tool() {
  local rows="${1:-1000000}" dir tool
  build_bench zavroctl zavrocontroller
  ensure_packages sqlite3 gnuplot-nox bc
  tool="$BENCH_TREE/tool/zavroctl"
  dir="$(mktemp -d)"
  trap 'rm -rf "$dir"' RETURN
  # One polled record, copied a second apart with every column: the table
  # as poll makes it.
  "$tool" poll --simulate --rounds 1 --pace-scale 0 --quiet --history "$dir/h.db" >/dev/null
  local columns
  columns=$(sqlite3 "$dir/h.db" "SELECT group_concat(name) FROM pragma_table_info('history')
    WHERE name != 'seq'")
  sqlite3 "$dir/h.db" "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n
    WHERE x < $rows - 1) INSERT INTO history ($columns)
    SELECT ${columns/unix_time/unix_time + x} FROM n, (SELECT * FROM history WHERE seq = 1)"
  local ours dump
  ours=$(median_seconds "$tool" history --history "$dir/h.db")
  dump=$(median_seconds sqlite3 "$dir/h.db" 'select * from history')
  printf '%-40s %8.2f s\n' "history, $rows rows" "$ours"
  printf '%-40s %8.2f s   (ratio %.2f)\n' "sqlite3 dump of the same table" "$dump" \
    "$(echo "$ours / $dump" | bc -l)"
  local memory start end
  start=$(date +%s.%N)
  memory=$(/usr/bin/time -f %M "$tool" history --history "$dir/h.db" --plot temperature,humidity \
    --out "$dir/p.svg" 2>&1 >/dev/null | tail -1)
  end=$(date +%s.%N)
  printf '%-40s %8.2f s, %d MB peak, SVG %d kB\n' "plot of $rows rows" \
    "$(echo "$end - $start" | bc)" "$((memory / 1024))" "$(($(stat -c %s "$dir/p.svg") / 1024))"
  # A scan says its size and its estimate for a silent line before it
  # opens the line.
  for quick in "" --quick; do
    printf '%-40s %s\n' "scan ${quick:-(default)}, silent line" \
      "$("$tool" scan --serial /dev/null $quick 2>&1 >/dev/null | head -1 || true)"
  done
}

case "${1:-}" in
  tool) shift; run_tool "$@" ;;
  mips-profile) shift; run_mips_profile "$@" ;;
  callgrind) shift; run_callgrind "$@" ;;
  e2e) shift; run_e2e "$@" ;;
  oneshot) shift; run_oneshot "$@" ;;
  waits) shift; run_waits "$@" ;;
  round) shift; run_round "$@" ;;
  size) report_sizes ;;
  memory) check_memory ;;
  goals) shift; run_goals "$@" ;;
  mips) shift; run_mips "$@" ;;
  *) run_benchmarks "$@" ;;
esac
