#!/usr/bin/env bash
# Builds everything and runs every test. Installs missing Debian packages.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/deps.sh"

ensure_packages "${NATIVE_PACKAGES[@]}"

echo "== native build and tests" >&2
build_tree "$ROOT/build" -DZAVRO_BENCHMARKS=ON
ctest --test-dir "$ROOT/build" --output-on-failure -j "$(nproc)"

echo "== target (mipsel) build and tests under qemu" >&2
source "$ROOT/scripts/target_lib.sh"
ensure_packages "${TARGET_PACKAGES[@]}"
build_target_tree "$ROOT/build-target"
report_target_size "$ROOT/build-target"
ctest --test-dir "$ROOT/build-target" --output-on-failure -j "$(nproc)"
