# The two targets. Source it after deps.sh, then:
#   build_openwrt_tree DIR [--target=NAME]...   # the unit's own ABI (OpenWrt
#                      mipsel_24kc, musl, soft float): toolchain (once), DIR/sysroot, DIR
#   build_target_tree DIR [--target=NAME]...    # Debian's mipsel (glibc, hard float):
#                      DIR/sysroot, DIR
#   report_target_size DIR        # stripped size of DIR's plug-in
#
# The glibc target's sysroot holds Debian's mipsel run-time packages, unpacked
# under the build folder rather than installed, so the build machine's own
# packages stay as they are.

# What the plug-in, the stand-in runtime and the test executables link or load
# on the target: jsoncpp (with its headers and pkg-config file), the C++ and C
# run-time libraries. Boost is header-only here and its headers do not depend
# on the architecture, so the build machine's are linked in.
TARGET_SYSROOT_PACKAGES=(libc6 libgcc-s1 libstdc++6 libjsoncpp25 libjsoncpp-dev)

# Lets apt know Debian's mipsel packages (adds the architecture to dpkg once).
ensure_mipsel_architecture() {
  dpkg --print-foreign-architectures | grep -qx mipsel && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "adding the mipsel architecture to dpkg" >&2
  $sudo dpkg --add-architecture mipsel
  $sudo apt-get update -q >&2
}

# Downloads Debian's mipsel builds of the packages named into DIR (apt-get
# download: nothing is installed).
#   download_mipsel_debs DIR PACKAGE...
download_mipsel_debs() {
  local dir="$1"
  shift
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  ensure_mipsel_architecture
  mkdir -p "$dir"
  local pkgs=() p
  for p in "$@"; do pkgs+=("$p:mipsel"); done
  # Package lists can be older than the archive (or lack mipsel); refresh once.
  if ! (cd "$dir" && apt-get download -q -o APT::Sandbox::User=root "${pkgs[@]}") >&2; then
    $sudo apt-get update -q >&2
    (cd "$dir" && apt-get download -q -o APT::Sandbox::User=root "${pkgs[@]}") >&2
  fi
}

# Downloads TARGET_SYSROOT_PACKAGES for mipsel into DIR/debs and unpacks them
# into DIR. Does nothing when DIR already holds exactly this package list.
prepare_target_sysroot() {
  local dir="$1"
  local stamp="$dir/.packages"
  local want="${TARGET_SYSROOT_PACKAGES[*]}"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  rm -rf "$dir"
  download_mipsel_debs "$dir/debs" "${TARGET_SYSROOT_PACKAGES[@]}"
  local deb
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  ln -sfn /usr/include/boost "$dir/usr/include/boost"
  echo "$want" >"$stamp"
}

# Configures (once) and builds the target tree in DIR with its sysroot in
# DIR/sysroot. Tools that need the build machine's libraries stay native.
build_target_tree() {
  local dir="$1"
  shift
  prepare_target_sysroot "$dir/sysroot"
  build_tree "$dir" "$@" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mipsel-linux-gnu.cmake" \
    -DZAVRO_TARGET_SYSROOT="$dir/sysroot" -DZAVRO_TOOLS=OFF -DZAVRO_MODBUS=OFF
}

# The C libraries the tools link on the unit, each built with the toolchain
# from its Debian source package as OpenWrt's package feed builds it
# (autotools, shared only): "source package|configure options".
OPENWRT_SYSROOT_C_LIBRARIES=(
  "sqlite3|--disable-tcl --disable-readline --disable-editline --enable-threadsafe"
)

# Builds one of OPENWRT_SYSROOT_C_LIBRARIES in WORK and installs it into the
# sysroot DIR: build_sysroot_c_library ENTRY WORK DIR TOOLCHAIN. The
# compiler's defaults are the unit's (24Kc, soft float).
build_sysroot_c_library() {
  local pkg="${1%%|*}" work="$2/${1%%|*}" dir="$3" toolchain="$4" src
  local options
  read -ra options <<<"${1#*|}"
  echo "openwrt sysroot: building $pkg with the toolchain" >&2
  fetch_debian_source "$pkg" "$work" >/dev/null
  src="$(echo "$work/$pkg"-*/)"
  (
    set -e
    cd "$src"
    export PATH="$toolchain/bin:$PATH"
    # A source without a configure script has Debian's build make it.
    [ -x configure ] || autoreconf -fi
    ./configure -q --host=mipsel-openwrt-linux-musl --prefix=/usr --disable-static \
      CC="mipsel-openwrt-linux-musl-gcc --sysroot=$dir" CFLAGS="-Os" BUILD_CC=gcc "${options[@]}"
    # CROSS_BUILDING: Debian's SQLite then builds its parser generator with
    # the build machine's compiler.
    make -j "$(nproc)" CROSS_BUILDING=yes
    make install DESTDIR="$dir" CROSS_BUILDING=yes
  ) >&2 || return 1
  rm -f "$dir"/usr/lib/*.la
}

# The Linux kernel's headers for user space (the serial link's RS-485 ioctls use
# them), from Debian's linux-libc-dev for mipsel, laid out as a toolchain
# holds them: asm/ beside linux/. OpenWrt's toolchains carry them as well.
#   add_kernel_headers SYSROOT WORK
add_kernel_headers() {
  local dir="$1" work="$2/kernel-headers"
  download_mipsel_debs "$work" linux-libc-dev
  dpkg-deb -x "$work"/linux-libc-dev_*.deb "$work/x"
  cp -a "$work"/x/usr/include/{linux,asm-generic,mtd,misc} "$dir/usr/include/"
  cp -a "$work/x/usr/include/mipsel-linux-gnu/asm" "$dir/usr/include/asm"
}

# The OpenWrt target's sysroot: the toolchain's musl, the compiler's shared
# run-time libraries (which OpenWrt installs as packages of their own),
# jsoncpp and SQLite built with the toolchain from Debian's source
# packages. Boost is header-only here, so the build machine's headers serve.
# prepare_openwrt_sysroot DIR TOOLCHAIN; does nothing when DIR was made
# from this toolchain already.
prepare_openwrt_sysroot() {
  local dir="$1" toolchain="$2"
  local stamp="$dir/.prepared"
  local want="$toolchain libjsoncpp linux-libc-dev ${OPENWRT_SYSROOT_C_LIBRARIES[*]}"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  local work="$dir.work"
  rm -rf "$dir" "$work"
  mkdir -p "$(dirname "$dir")"
  cp -a "$toolchain/sysroot" "$dir"
  cp -a "$toolchain"/mipsel-openwrt-linux-musl/lib/{libstdc++,libgcc_s,libatomic}.so* "$dir/usr/lib/"
  ln -sfn /usr/include/boost "$dir/usr/include/boost"
  echo "openwrt sysroot: building jsoncpp with the toolchain" >&2
  fetch_debian_source libjsoncpp "$work" >/dev/null
  cmake -S "$(echo "$work"/libjsoncpp-*/)" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mipsel-openwrt-linux-musl.cmake" \
    -DZAVRO_OPENWRT_TOOLCHAIN="$toolchain" -DZAVRO_TARGET_SYSROOT="$dir" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_SHARED_LIBS=ON \
    -DBUILD_STATIC_LIBS=OFF -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF \
    -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_CMAKE_PACKAGE=OFF >/dev/null
  cmake --build "$work/build" -j "$(nproc)"
  DESTDIR="$dir" cmake --install "$work/build" >/dev/null
  add_kernel_headers "$dir" "$work"
  local library
  for library in "${OPENWRT_SYSROOT_C_LIBRARIES[@]}"; do
    build_sysroot_c_library "$library" "$work" "$dir" "$toolchain" || return 1
  done
  rm -rf "$work"
  echo "$want" >"$stamp"
}

# Builds (or reuses) the toolchain, then configures (once) and builds the
# OpenWrt tree in DIR with its sysroot in DIR/sysroot.
build_openwrt_tree() {
  local dir="$1" toolchain
  shift
  mkdir -p "$dir"
  "$ROOT/scripts/openwrt_toolchain.sh" --path-file "$dir/.toolchain"
  toolchain="$(cat "$dir/.toolchain")"
  [ -d "$toolchain" ] || { echo "openwrt toolchain: no folder at '$toolchain'" >&2; return 1; }
  prepare_openwrt_sysroot "$dir/sysroot" "$toolchain"
  build_tree "$dir" "$@" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mipsel-openwrt-linux-musl.cmake" \
    -DZAVRO_OPENWRT_TOOLCHAIN="$toolchain" -DZAVRO_TARGET_SYSROOT="$dir/sysroot" \
    -DZAVRO_TOOLS=ON -DZAVRO_MODBUS=ON
}

# Prints the stripped size of the plug-in built in DIR, the figure that
# counts against the unit's flash. Both targets' toolchains use Debian's
# mipsel binutils.
report_target_size() {
  local tmp
  tmp="$(mktemp)"
  mipsel-linux-gnu-strip -o "$tmp" "$1/zavrocontroller.so"
  echo "$(basename "$1")/zavrocontroller.so: $(stat -c %s "$tmp") bytes stripped" >&2
  rm -f "$tmp"
}
