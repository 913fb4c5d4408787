#!/usr/bin/env bash
# Builds the plug-in and runs the demonstration. Installs missing Debian packages.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/deps.sh"

ensure_packages "${NATIVE_PACKAGES[@]}"
build_tree "$ROOT/build" >&2
exec "$ROOT/build/demo/zavro-demo" "$@"
