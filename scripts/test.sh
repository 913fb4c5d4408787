#!/usr/bin/env bash
# Builds everything and runs every test. Installs missing Debian packages.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/deps.sh"

ensure_packages "${NATIVE_PACKAGES[@]}"

echo "== native build and tests" >&2
build_tree "$ROOT/build" -DZAVRO_BENCHMARKS=ON
# The fault soak runs in its own stage below, with its figures shown.
ctest --test-dir "$ROOT/build" --output-on-failure -j "$(nproc)" -E "^Lines/Soak\\."

source "$ROOT/scripts/target_lib.sh"

# The unit's own ABI. The first run on a machine builds the toolchain (see
# scripts/openwrt_toolchain.sh); later ones reuse it.
echo "== OpenWrt target (mipsel_24kc, musl, soft float) build and tests under qemu" >&2
ensure_packages "${OPENWRT_PACKAGES[@]}"
build_openwrt_tree "$ROOT/build-openwrt" -DZAVRO_BENCHMARKS=ON
report_target_size "$ROOT/build-openwrt"
ctest --test-dir "$ROOT/build-openwrt" --output-on-failure -j "$(nproc)"

# Instruction counts under qemu are deterministic, so the cost goals are
# checked like any test: a regression past one fails here.
echo "== cost goals on the unit's build (bench/goals) and memory per device" >&2
"$ROOT/scripts/bench.sh" goals "$ROOT/build-openwrt" "$ROOT/build"

echo "== second target (Debian mipsel, glibc, hard float) build and tests under qemu" >&2
ensure_packages "${TARGET_PACKAGES[@]}"
build_target_tree "$ROOT/build-target"
report_target_size "$ROOT/build-target"
ctest --test-dir "$ROOT/build-target" --output-on-failure -j "$(nproc)"

# ---- hardening --------------------------------------------------------------
source "$ROOT/scripts/hardening_lib.sh"
ensure_packages "${HARDENING_PACKAGES[@]}"

echo "== address+undefined sanitizers" >&2
build_tree "$ROOT/build-asan" -DCMAKE_CXX_COMPILER=g++ -DZAVRO_SANITIZE=address,undefined
sanitizer_env
# The soak runs again below, in full, in the plain tree; here it is shorter.
ZAVRO_SOAK_SECONDS=15 ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$(nproc)"

echo "== thread sanitizer" >&2
build_tree "$ROOT/build-tsan" "${TSAN_TESTS[@]/#/--target=}" --target=soak_tests \
  -DCMAKE_CXX_COMPILER=g++ -DZAVRO_SANITIZE=thread
run_tests "$ROOT/build-tsan" "${TSAN_TESTS[@]}"
# The soak's line and simulator threads, briefly.
ZAVRO_SOAK_SECONDS=15 run_tests "$ROOT/build-tsan" soak_tests

echo "== fuzzing" >&2
build_tree "$ROOT/build-fuzz" --target=fuzz_ioctl --target=fuzz_settings --target=fuzz_sequence \
  -DCMAKE_CXX_COMPILER=clang++ -DZAVRO_FUZZERS=ON -DZAVRO_SANITIZE=address,undefined \
  -DZAVRO_TOOLS=OFF -DZAVRO_FUZZ_SECONDS="${ZAVRO_FUZZ_SECONDS:-60}"
run_fuzzers "$ROOT/build-fuzz"

echo "== fault soak" >&2
run_tests "$ROOT/build" soak_tests

echo "== valgrind memcheck of the demo" >&2
memcheck_demo "$ROOT/build"
