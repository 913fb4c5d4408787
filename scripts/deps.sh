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

# Source packages come through an apt configuration of the project's own,
# kept beside the toolchain cache: its own source list (deb-src entries that
# mirror the machine's binary sources: same URIs, suites, components and keys,
# so sources come from wherever this machine already gets its packages), its
# own package lists and archives. The machine's apt sources are only read.
APT_SRC_DIR="${ZAVRO_TOOLCHAIN_CACHE:-/var/cache/zavrocontroller}/apt-src"
private_apt() {
  apt-get -o Dir::Etc::SourceList="$APT_SRC_DIR/sources.list" \
    -o Dir::Etc::SourceParts="$APT_SRC_DIR/sources.list.d" \
    -o Dir::State::Lists="$APT_SRC_DIR/lists" -o Dir::Cache="$APT_SRC_DIR/cache" \
    -o Dir::Cache::Archives="$APT_SRC_DIR/archives" -o APT::Sandbox::User=root "$@"
}

# Writes the private source list from the machine's binary sources; refreshes
# its package lists when the list changed or none were fetched yet.
prepare_source_archive() {
  mkdir -p "$APT_SRC_DIR"/{sources.list.d,lists/partial,cache,archives/partial}
  local f list="$APT_SRC_DIR/sources.list.d/debian-src.sources"
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # Stanza by stanza: each one with binary packages gives its source twin.
      awk -v RS= '
        {
          keep = ""; deb = 0; n = split($0, line, "\n")
          for (i = 1; i <= n; ++i) {
            if (line[i] ~ /^Types:/) { if ((" " line[i] " ") ~ / deb /) deb = 1; continue }
            if (line[i] ~ /^(URIs|Suites|Components|Signed-By|Enabled):/) keep = keep line[i] "\n"
          }
          if (deb) printf "Types: deb-src\n%s\n", keep
        }' "$f"
    done
  } >"$list.new"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$APT_SRC_DIR/sources.list.new"
  else
    : >"$APT_SRC_DIR/sources.list.new"
  fi
  local changed=0
  cmp -s "$list.new" "$list" || changed=1
  cmp -s "$APT_SRC_DIR/sources.list.new" "$APT_SRC_DIR/sources.list" || changed=1
  mv "$list.new" "$list"
  mv "$APT_SRC_DIR/sources.list.new" "$APT_SRC_DIR/sources.list"
  if [ $changed -eq 1 ] || ! ls "$APT_SRC_DIR"/lists/*Sources* >/dev/null 2>&1; then
    private_apt update -q >&2
  fi
}

# apt-get source with the private configuration, in the current folder; the
# lists are refreshed once when they are older than the archive.
#   apt_source [apt-get source options...] PACKAGE[=VERSION]
apt_source() {
  prepare_source_archive
  private_apt source -q "$@" >&2 || { private_apt update -q >&2 && private_apt source -q "$@" >&2; }
}

# Unpacks the source of a Debian package into DIR (apt-get source, with
# Debian's patches applied): fetch_debian_source PACKAGE DIR
fetch_debian_source() {
  local pkg="$1" dir="$2"
  mkdir -p "$dir"
  (cd "$dir" && apt_source "$pkg")
}

# What the native build, its tests and tools need.
NATIVE_PACKAGES=(g++ make cmake ninja-build pkg-config libjsoncpp-dev libboost-date-time-dev
  googletest libgtest-dev libbenchmark-dev libsqlite3-dev gnuplot-nox
  fonts-wqy-microhei tmux sqlite3 man-db
  # An independent controller the tool is tried against: pymodbus's serial
  # server on a socat pty pair.
  python3-pymodbus python3-serial socat)

# What the whole-process benches beside their peers need (bench/oneshot.sh,
# bench/waits.sh): mbpoll, and an instant software slave, Debian's pymodbus
# on a socat pty pair.
WHOLE_PROCESS_BENCH_PACKAGES=(mbpoll socat python3-pymodbus python3-serial python3-serial-asyncio)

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
# Boost's headers are built for the target or used as they are; autotools
# and tclsh build the sysroot's SQLite from its source.
OPENWRT_PACKAGES=(cmake ninja-build pkg-config googletest libboost-date-time-dev qemu-user
  autoconf automake libtool tcl)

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
