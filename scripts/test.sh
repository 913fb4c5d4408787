#!/usr/bin/env bash
# Builds and runs every test, stage by stage. Installs the Debian packages
# each stage needs, and only those.
#
#   ./scripts/test.sh                 every stage, in the order below (CI's command)
#   ./scripts/test.sh STAGE...        the named stages alone, in the order given
#   ./scripts/test.sh --list          the stages and what each runs
#
# A stage builds what it needs itself, so any stage runs alone on a fresh
# machine; `native` needs no cross toolchain and shows the suite in minutes.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/deps.sh"

# name | what it runs; each has a function stage_<name> below.
STAGES=(
  "native|native build, every test but the long soak, the scripts' own contract; the line, tool and simulator tests twice more under load"
  "openwrt|the unit's ABI (OpenWrt mipsel_24kc, musl, soft float) under qemu, and the cost goals"
  "unit|the emulated unit: the OpenWrt packages installed on a 24Kc board under qemu-system-mipsel, driven over its UART"
  "glibc|the second target (Debian mipsel, glibc, hard float) under qemu"
  "hardening|address+undefined and thread sanitizers, fuzzers, the fault soak, memcheck of the demo"
)

stage_native() {
  ensure_packages "${NATIVE_PACKAGES[@]}"
  build_tree "$ROOT/build" -DZAVRO_BENCHMARKS=ON
  # The fault soak runs in the hardening stage, with its figures shown.
  ctest --test-dir "$ROOT/build" --output-on-failure -j "$(nproc)" -E "^Lines/Soak\\."
  # The tests that time lines and processes, twice more beside busy loops on
  # every core: one that leans on this machine's speed fails here, where it
  # was written, not on a user's slower or busier machine.
  echo "-- the timing tests again, under load" >&2
  "$ROOT/scripts/under_load.sh" ctest --test-dir "$ROOT/build" --output-on-failure \
    -j "$(nproc)" -L timing --repeat until-fail:2
}

stage_openwrt() {
  source "$ROOT/scripts/target_lib.sh"
  # The first run on a machine builds the toolchain (scripts/openwrt_toolchain.sh);
  # later ones reuse it.
  ensure_packages "${OPENWRT_PACKAGES[@]}"
  # Source packages (the toolchain's, the sysroot's) come through a private apt
  # configuration: the machine's apt sources must be as they were.
  local sources_before
  sources_before="$(apt_sources_digest)"
  build_openwrt_tree "$ROOT/build-openwrt" -DZAVRO_BENCHMARKS=ON
  [ "$(apt_sources_digest)" = "$sources_before" ] || {
    echo "the build changed the machine's apt sources (/etc/apt/sources.list*)" >&2
    return 1
  }
  report_target_size "$ROOT/build-openwrt"
  # The emulated unit's tests run in the unit stage. The hostile-line cases
  # time stray frames against a controller's steady latency in milliseconds;
  # under user-mode emulation the simulated controller's own latency is not
  # steady (a residual risk docs/line.md names), so they run in the native
  # and sanitizer trees only.
  ctest --test-dir "$ROOT/build-openwrt" --output-on-failure -j "$(nproc)" -LE unit \
    -E '^Lines/HostileLine\.' 
  # Instruction counts under qemu are deterministic, so the cost goals are
  # checked like any test: a regression past one fails here. The memory per
  # device is counted natively.
  echo "-- cost goals on the unit's build (bench/goals) and memory per device" >&2
  ensure_packages "${NATIVE_PACKAGES[@]}"
  build_tree "$ROOT/build" --target=zavro_memory -DZAVRO_BENCHMARKS=ON
  "$ROOT/scripts/bench.sh" goals "$ROOT/build-openwrt" "$ROOT/build"
}

stage_unit() {
  source "$ROOT/scripts/target_lib.sh"
  source "$ROOT/scripts/unit_lib.sh"
  ensure_packages "${NATIVE_PACKAGES[@]}" "${OPENWRT_PACKAGES[@]}" "${UNIT_PACKAGES[@]}"
  # The host's end of the unit's RS-485 line (zavrosim --serial) and the
  # zavroctl whose in-process rounds the unit's are held against.
  build_tree "$ROOT/build" --target=zavrosim-server --target=zavroctl -DZAVRO_BENCHMARKS=ON
  build_openwrt_tree "$ROOT/build-openwrt" -DZAVRO_BENCHMARKS=ON
  make_unit_image "$ROOT/build-openwrt"
  ctest --test-dir "$ROOT/build-openwrt" --output-on-failure -j "$(nproc)" -L unit
}

stage_glibc() {
  source "$ROOT/scripts/target_lib.sh"
  ensure_packages "${TARGET_PACKAGES[@]}"
  build_target_tree "$ROOT/build-target"
  report_target_size "$ROOT/build-target"
  ctest --test-dir "$ROOT/build-target" --output-on-failure -j "$(nproc)"
}

stage_hardening() {
  source "$ROOT/scripts/hardening_lib.sh"
  ensure_packages "${NATIVE_PACKAGES[@]}" "${HARDENING_PACKAGES[@]}"

  echo "-- address+undefined sanitizers" >&2
  build_tree "$ROOT/build-asan" -DCMAKE_CXX_COMPILER=g++ -DZAVRO_SANITIZE=address,undefined
  sanitizer_env
  # The soak runs again below, in full, in the plain tree; here it is shorter.
  ZAVRO_SOAK_SECONDS=15 ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$(nproc)"

  echo "-- thread sanitizer" >&2
  build_tree "$ROOT/build-tsan" "${TSAN_TESTS[@]/#/--target=}" --target=soak_tests \
    -DCMAKE_CXX_COMPILER=g++ -DZAVRO_SANITIZE=thread
  run_tests "$ROOT/build-tsan" "${TSAN_TESTS[@]}"
  # The soak's line and simulator threads, briefly.
  ZAVRO_SOAK_SECONDS=15 run_tests "$ROOT/build-tsan" soak_tests

  echo "-- fuzzing" >&2
  build_tree "$ROOT/build-fuzz" --target=fuzz_ioctl --target=fuzz_settings --target=fuzz_sequence \
    -DCMAKE_CXX_COMPILER=clang++ -DZAVRO_FUZZERS=ON -DZAVRO_SANITIZE=address,undefined \
    -DZAVRO_TOOLS=OFF -DZAVRO_FUZZ_SECONDS="${ZAVRO_FUZZ_SECONDS:-60}"
  run_fuzzers "$ROOT/build-fuzz"

  echo "-- fault soak" >&2
  build_tree "$ROOT/build" --target=soak_tests -DZAVRO_BENCHMARKS=ON
  run_tests "$ROOT/build" soak_tests

  echo "-- valgrind memcheck of the demo" >&2
  build_tree "$ROOT/build" --target=zavroctl -DZAVRO_BENCHMARKS=ON
  memcheck_demo "$ROOT/build"
}

# The machine's apt source lists, as digests (either place may be missing).
apt_sources_digest() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*; do
    if [ -f "$f" ]; then sha256sum "$f"; fi
  done
}

stage_names() { local s; for s in "${STAGES[@]}"; do echo "${s%%|*}"; done; }

if [ "${1:-}" = --list ] || [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  for s in "${STAGES[@]}"; do printf '  %-10s %s\n' "${s%%|*}" "${s#*|}"; done
  exit 0
fi
if [ $# -eq 0 ]; then
  mapfile -t chosen < <(stage_names)
else
  chosen=("$@")
  for s in "${chosen[@]}"; do
    stage_names | grep -qx -- "$s" || {
      echo "test.sh: no stage '$s'; the stages are: $(stage_names | tr '\n' ' ')" >&2
      exit 64
    }
  done
fi

# A step that fails stops the run (errexit); say which, rather than end
# silently.
trap 'echo "test.sh: stage ${current:-?} failed at line $LINENO: $BASH_COMMAND" >&2' ERR
set -E

total=$SECONDS
for s in "${chosen[@]}"; do
  current="$s"
  echo "== stage $s" >&2
  start=$SECONDS
  "stage_$s"
  echo "== stage $s passed in $((SECONDS - start)) s" >&2
done
echo "== all ${#chosen[@]} stage(s) passed in $((SECONDS - total)) s: ${chosen[*]}" >&2
