#!/usr/bin/env bash
# The long fault soak: the plug-in over RTU (pseudo-terminal), RTU behind an
# adapter that echoes every request, and Modbus TCP against the simulator
# with random faults, thousands of rounds per line.
#   ./scripts/soak.sh                       # 5000 rounds per line, 3 % faults
#   ZAVRO_SOAK_ROUNDS=20000 ZAVRO_SOAK_FAULT_RATE=0.05 ./scripts/soak.sh
# ZAVRO_SOAK_SECONDS bounds each line's run (default 1800). The figures of
# every line (rounds, faults, commands and how they ended) go to stderr.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/deps.sh"
ensure_packages "${NATIVE_PACKAGES[@]}"

DIR="${ZAVRO_SOAK_TREE:-$ROOT/build}"
build_tree "$DIR" --target=soak_tests
ZAVRO_SOAK_ROUNDS="${ZAVRO_SOAK_ROUNDS:-5000}" ZAVRO_SOAK_SECONDS="${ZAVRO_SOAK_SECONDS:-1800}" \
  "$DIR/tests/soak_tests" --gtest_brief=1
