# Installs the Debian packages a command needs, skipping those present.
# Source it, then call: ensure_packages pkg...
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What the native build, its tests and tools need.
NATIVE_PACKAGES=(g++ make cmake ninja-build pkg-config libjsoncpp-dev libboost-date-time-dev
  libmodbus-dev googletest libgtest-dev libbenchmark-dev libsqlite3-dev)

# What the target (mipsel) build and its emulated test run need on the build
# machine; the target's own libraries come unpacked (scripts/target_lib.sh).
TARGET_PACKAGES=(g++-mipsel-linux-gnu binutils-mipsel-linux-gnu qemu-user cmake ninja-build
  pkg-config googletest libboost-date-time-dev)

# Configures (once) and builds a tree: build_tree DIR [cmake args...]
build_tree() {
  local dir="$1"
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
  fi
  cmake --build "$dir" -j "$(nproc)"
}

# What the hardening stages need: clang with libFuzzer and its sanitizer
# run-times, llvm-symbolizer for readable reports, valgrind.
HARDENING_PACKAGES=(clang libclang-rt-14-dev llvm valgrind)
