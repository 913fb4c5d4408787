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
  # Callers capture other scripts' standard output as values: apt's words go
  # to standard error so they never become part of one.
  $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# Makes sure apt knows source packages: when it knows none, a source archive
# is added that mirrors the machine's own binary sources (same URIs, suites
# and components), so sources come from wherever this machine already gets
# its packages.
DEB_SRC_LIST=/etc/apt/sources.list.d/zavrocontroller-src.sources
ensure_source_archive() {
  apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$DEB_SRC_LIST" ] || continue
    sed -n -e 's/^Types:.*/Types: deb-src/p' -e '/^\(URIs\|Suites\|Components\|Signed-By\|Enabled\):/p' \
      -e '/^$/p' "$f"
    echo
  done | $sudo tee "$DEB_SRC_LIST" >/dev/null
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list | $sudo tee "${DEB_SRC_LIST%.sources}.list" >/dev/null
  fi
  $sudo apt-get update -q >&2
}

# Unpacks the source of a Debian package into DIR (apt-get source, with
# Debian's patches applied): fetch_debian_source PACKAGE DIR
fetch_debian_source() {
  local pkg="$1" dir="$2"
  ensure_source_archive
  mkdir -p "$dir"
  (cd "$dir" && apt-get source -q -o APT::Sandbox::User=root "$pkg") >&2
}

# What the native build, its tests and tools need.
NATIVE_PACKAGES=(g++ make cmake ninja-build pkg-config libjsoncpp-dev libboost-date-time-dev
  libmodbus-dev googletest libgtest-dev libbenchmark-dev libsqlite3-dev gnuplot-nox
  fonts-wqy-microhei tmux sqlite3)

# What the target (mipsel) build and its emulated test run need on the build
# machine; the target's own libraries come unpacked (scripts/target_lib.sh).
TARGET_PACKAGES=(g++-mipsel-linux-gnu binutils-mipsel-linux-gnu qemu-user cmake ninja-build
  pkg-config googletest libboost-date-time-dev)

# What scripts/openwrt_toolchain.sh needs to build the unit's toolchain from
# Debian's sources (Debian's mipsel binutils serve as assembler and linker),
# and the emulator that runs its executables.
OPENWRT_TOOLCHAIN_PACKAGES=(gcc-12-source binutils-mipsel-linux-gnu libgmp-dev libmpfr-dev
  libmpc-dev zlib1g-dev g++ make bison flex texinfo patch xz-utils dpkg-dev qemu-user)

# The OpenWrt target tree beside its toolchain: GoogleTest's sources and
# Boost's headers are built for the target or used as they are.
OPENWRT_PACKAGES=(cmake ninja-build pkg-config googletest libboost-date-time-dev qemu-user)

# The one way every script configures and builds a tree:
#   build_tree DIR [--target=NAME]... [cmake arguments...]
# Configures DIR with Ninja when it is new or when the cmake arguments differ
# from its last configuration (so changed options apply, and an unchanged tree
# is not configured again), then builds the named targets, or everything.
build_tree() {
  local dir="$1"
  shift
  local targets=() args=() a
  for a in "$@"; do
    case "$a" in
      --target=*) targets+=(--target "${a#--target=}") ;;
      *) args+=("$a") ;;
    esac
  done
  local record="$dir/.configured-with"
  if [ ! -f "$dir/build.ninja" ] || [ ! -f "$record" ] || [ "$(cat "$record")" != "${args[*]}" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
    echo "${args[*]}" >"$record"
  fi
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}

# What the hardening stages need: clang with libFuzzer and its sanitizer
# run-times, llvm-symbolizer for readable reports, valgrind.
HARDENING_PACKAGES=(clang libclang-rt-14-dev llvm valgrind)
