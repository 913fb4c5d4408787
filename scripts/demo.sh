#!/usr/bin/env bash
# Builds the plug-in and the bench tool, then runs the demonstration: zavroctl
# drives zavrocontroller.so against the built-in controller simulator over a
# real Modbus RTU line (a pseudo-terminal). Installs missing Debian packages.
# Extra arguments go to `zavroctl demo` (e.g. --pace-scale 1 for real pacing).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/deps.sh"

# Standard output is the demo's alone: apt's and the build's words go to
# standard error (ensure_packages names what it installs in one line first).
ensure_packages "${NATIVE_PACKAGES[@]}" >&2
build_tree "$ROOT/build" >&2
exec "$ROOT/build/tool/zavroctl" demo "$@"
