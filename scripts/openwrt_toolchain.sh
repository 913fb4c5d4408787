#!/usr/bin/env bash
# Builds (once) the cross toolchain for the unit's own ABI, OpenWrt's
# mipsel_24kc: 32-bit little-endian MIPS32r2, o32, soft float, musl. Made the
# way OpenWrt makes its own, from Debian's sources only: GCC 12 from
# gcc-12-source, musl from Debian's musl source package, GMP/MPFR/MPC from the
# -dev packages; Debian's mipsel binutils serve as assembler and linker.
#
#   scripts/openwrt_toolchain.sh [--path-file FILE]
#   scripts/openwrt_toolchain.sh --where      # the folder it uses, without building
#
# Standard output carries one line, the toolchain's folder, and nothing else:
# every other word (packages, downloads, the build) goes to standard error.
# With --path-file, the folder is written to FILE instead, which is how the
# build scripts take it. --where exits 1 when that folder is not finished.
#
# The toolchain lands in $ZAVRO_TOOLCHAIN_CACHE/toolchain-<key> (default
# /var/cache/zavrocontroller), the key naming the versions and a digest of the
# configuration, and is reused while the key stays. Only a finished build is
# marked complete; a folder without the mark is thrown away and built anew.
# Progress goes to stderr with elapsed times, the full log to
# toolchain-<key>.log beside it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/deps.sh"

# The answer leaves through descriptor 3 (standard output, or the file asked
# for); from here on standard output is standard error, so nothing a command
# prints can become part of the answer.
where_only=0
case "$#:${1:-}" in
  0:) exec 3>&1 ;;
  1:--where) where_only=1; exec 3>&1 ;;
  2:--path-file) exec 3>"$2" ;;
  *) echo "usage: $0 [--path-file FILE | --where]" >&2; exit 64 ;;
esac
exec 1>&2
answer() { echo "$1" >&3; }

TARGET=mipsel-openwrt-linux-musl
GCC_SOURCE=/usr/src/gcc-12
# Debian 12's musl; OpenWrt 22.03 ships 1.2.3 and 23.05 1.2.4, and what is
# built against the older one loads with both.
MUSL_VERSION=1.2.3

# The unit's processor and ABI, and the run-time libraries the host itself
# brings: shared libstdc++ and libgcc_s, C++11 string ABI (the default), LTO
# so the plug-in's link-time optimisation works.
GCC_CONFIG=(--enable-languages=c,c++ --disable-multilib --with-arch=24kc --with-abi=32
  --with-float=soft --enable-__cxa_atexit --enable-shared --enable-threads=posix --enable-tls
  --enable-lto --enable-checking=release --disable-bootstrap --disable-nls --disable-werror
  --disable-libsanitizer --disable-libssp --disable-libgomp --disable-libquadmath --disable-libitm
  --disable-libvtv --disable-libstdcxx-pch --with-system-zlib)

# The binutils programs the compiler and the build call by the target's name.
BINUTILS=(addr2line ar as c++filt elfedit ld ld.bfd nm objcopy objdump ranlib readelf size strings strip)

ensure_packages "${OPENWRT_TOOLCHAIN_PACKAGES[@]}"
gcc_version="$(dpkg-query -W -f='${Version}' gcc-12-source)"
key="gcc${gcc_version}-musl${MUSL_VERSION}-$(echo "${GCC_CONFIG[*]} ${BINUTILS[*]}" | sha256sum | cut -c1-10)"
CACHE="${ZAVRO_TOOLCHAIN_CACHE:-/var/cache/zavrocontroller}"
PREFIX="$CACHE/toolchain-$key"
WORK="$PREFIX.work"
LOG="$PREFIX.log"
SYSROOT="$PREFIX/sysroot"

if [ $where_only -eq 1 ]; then
  answer "$PREFIX"
  [ -f "$PREFIX/.complete" ]
  exit
fi
if [ -f "$PREFIX/.complete" ]; then
  echo "openwrt toolchain: reusing $PREFIX" >&2
  answer "$PREFIX"
  exit 0
fi

mkdir -p "$CACHE"
# Two builds of one key at once (two trees, two users) would tread on each
# other: the second waits and then finds the first one's result.
exec 9>"$PREFIX.lock"
flock 9
if [ -f "$PREFIX/.complete" ]; then
  answer "$PREFIX"
  exit 0
fi

start=$SECONDS
stage() { printf '[openwrt toolchain %02d:%02d] %s\n' $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)) "$*" >&2; }

# Runs a step with its output in the log; a long one prints a line a minute so
# nobody takes it for hung. On failure the log's tail is shown.
step() {
  local what="$1" ticker pid status=0
  shift
  stage "$what"
  echo "==== $what: $*" >>"$LOG"
  (while sleep 60; do stage "  ... $what ($(wc -l <"$LOG") log lines)"; done) &
  ticker=$!
  # In the background, so that errexit holds inside a step's function.
  "$@" >>"$LOG" 2>&1 &
  pid=$!
  wait "$pid" || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    tail -40 "$LOG" >&2
    stage "FAILED: $what (exit $status); full log: $LOG"
    exit "$status"
  fi
}

rm -rf "$PREFIX" "$WORK"
mkdir -p "$PREFIX/bin" "$PREFIX/$TARGET/bin" "$SYSROOT" "$WORK"
: >"$LOG"
stage "building into $PREFIX (log: $LOG)"
export PATH="$PREFIX/bin:$PATH"
# The host parts of the compiler are built once: optimised, without debug
# information, which halves the time.
export CFLAGS=-O2 CXXFLAGS=-O2 MAKEINFO=true
jobs="$(nproc)"

for tool in "${BINUTILS[@]}"; do
  ln -s "/usr/bin/mipsel-linux-gnu-$tool" "$PREFIX/bin/$TARGET-$tool"
  ln -s "../../bin/$TARGET-$tool" "$PREFIX/$TARGET/bin/$tool"
done

unpack_sources() {
  tar -xf "$GCC_SOURCE"/gcc-*-dfsg.tar.xz -C "$WORK"
  mv "$WORK"/gcc-*/ "$WORK/gcc"
  # Debian's tarball leaves out the GFDL manuals, and with them the text the
  # target hooks' documentation is checked against; Debian's own patch mends it.
  (cd "$WORK/gcc" && patch -p2 <"$GCC_SOURCE/debian/patches/gcc-gfdl-build.diff")
  fetch_debian_source musl "$WORK/musl-src"
  local got
  got="$(cd "$WORK/musl-src" && ls -d musl-*/)"
  [ "$got" = "musl-$MUSL_VERSION/" ] || {
    echo "expected musl $MUSL_VERSION, the archive has $got" >&2
    return 1
  }
  mv "$WORK/musl-src/$got" "$WORK/musl"
}
step "unpacking GCC and musl sources" unpack_sources

# GCC's configuration reads the target's headers (limits.h, fixincludes), so
# they are in place first; musl's configure would refuse the build machine's
# compiler, and installing headers needs none.
step "installing musl headers" make -C "$WORK/musl" install-headers ARCH=mips prefix=/usr DESTDIR="$SYSROOT"

mkdir -p "$WORK/gcc-build"
configure_gcc() {
  cd "$WORK/gcc-build"
  ../gcc/configure --target="$TARGET" --prefix="$PREFIX" --with-sysroot="$PREFIX/sysroot" \
    --with-as="$PREFIX/bin/$TARGET-as" --with-ld="$PREFIX/bin/$TARGET-ld" "${GCC_CONFIG[@]}"
}
step "configuring GCC" configure_gcc
step "building the compiler (the long part)" make -C "$WORK/gcc-build" -j "$jobs" all-gcc
step "installing the compiler" make -C "$WORK/gcc-build" install-strip-gcc

# musl links against libgcc (soft-float and 64-bit arithmetic), and a shared
# libgcc_s needs the C library: first a static libgcc, then musl, then the
# libraries for real.
static_libgcc() {
  # The top-level Makefile drops variables given on the command line before
  # it reaches libgcc; through MAKE they arrive.
  make -C "$WORK/gcc-build" -j "$jobs" MAKE="make enable_shared=no" all-target-libgcc
  make -C "$WORK/gcc-build" MAKE="make enable_shared=no" install-target-libgcc
}
step "building a static libgcc" static_libgcc

build_musl() {
  cd "$WORK/musl"
  ./configure --target="$TARGET" --prefix=/usr --syslibdir=/lib CC="$TARGET-gcc" \
    CROSS_COMPILE="$TARGET-"
  make -j "$jobs"
  make install DESTDIR="$SYSROOT"
  # musl points its loader at /lib/libc.so absolutely; an emulator given the
  # sysroot as its root would follow that to the build machine's own /lib.
  local loader
  loader="$(cd "$SYSROOT/lib" && ls ld-musl-*.so.1)"
  ln -sfn ../usr/lib/libc.so "$SYSROOT/lib/$loader"
}
step "building musl $MUSL_VERSION" build_musl

target_libraries() {
  rm -rf "$WORK/gcc-build/$TARGET/libgcc"
  make -C "$WORK/gcc-build" -j "$jobs" all-target-libgcc all-target-libstdc++-v3 all-target-libatomic
  make -C "$WORK/gcc-build" install-strip-target-libgcc install-strip-target-libstdc++-v3 \
    install-strip-target-libatomic
}
step "building libgcc, libstdc++ and libatomic" target_libraries

check_toolchain() {
  echo 'int main() { return 0; }' >"$WORK/check.cpp"
  "$TARGET-g++" -O2 -flto "$WORK/check.cpp" -o "$WORK/check"
  "$TARGET-readelf" -lA "$WORK/check" | grep -E "ld-musl-mipsel-sf.so.1|FP ABI: *Soft float"
}
step "checking a soft-float musl executable links" check_toolchain

touch "$PREFIX/.complete"
stage "done: $PREFIX"
# The build folder is not part of the toolchain; a leftover one goes with the
# next build of this key.
rm -rf "$WORK"
answer "$PREFIX"
