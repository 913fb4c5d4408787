# The mipsel target: a sysroot of Debian's mipsel run-time packages, unpacked
# under the build folder rather than installed, so the build machine's own
# packages stay as they are. Source it after deps.sh, then:
#   prepare_target_sysroot DIR    # once; later calls find it done
#   build_target_tree DIR         # configure (once) and build DIR/sysroot + DIR

# What the plug-in, the stand-in runtime and the test executables link or load
# on the target: jsoncpp (with its headers and pkg-config file), the C++ and C
# run-time libraries. Boost is header-only here and its headers do not depend
# on the architecture, so the build machine's are linked in.
TARGET_SYSROOT_PACKAGES=(libc6 libgcc-s1 libstdc++6 libjsoncpp25 libjsoncpp-dev)

# Downloads TARGET_SYSROOT_PACKAGES for mipsel into DIR/debs and unpacks them
# into DIR. Does nothing when DIR already holds exactly this package list.
prepare_target_sysroot() {
  local dir="$1"
  local stamp="$dir/.packages"
  local want="${TARGET_SYSROOT_PACKAGES[*]}"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    echo "adding the mipsel architecture to dpkg" >&2
    $sudo dpkg --add-architecture mipsel
    $sudo apt-get update -q
  fi
  rm -rf "$dir"
  mkdir -p "$dir/debs"
  local pkgs=()
  local p
  for p in "${TARGET_SYSROOT_PACKAGES[@]}"; do pkgs+=("$p:mipsel"); done
  # Package lists can be older than the archive (or lack mipsel); refresh once.
  if ! (cd "$dir/debs" && apt-get download -q -o APT::Sandbox::User=root "${pkgs[@]}"); then
    $sudo apt-get update -q
    (cd "$dir/debs" && apt-get download -q -o APT::Sandbox::User=root "${pkgs[@]}")
  fi
  local deb
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  ln -sfn /usr/include/boost "$dir/usr/include/boost"
  echo "$want" >"$stamp"
}

# Configures (once) and builds the target tree in DIR with its sysroot in
# DIR/sysroot. Tools that need the build machine's libraries stay native.
build_target_tree() {
  local dir="$1"
  prepare_target_sysroot "$dir/sysroot"
  build_tree "$dir" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mipsel-linux-gnu.cmake" \
    -DZAVRO_TARGET_SYSROOT="$dir/sysroot" -DZAVRO_TOOLS=OFF -DZAVRO_MODBUS=OFF
}

# Prints the stripped size of the plug-in built in DIR, the figure that
# counts against the unit's flash.
report_target_size() {
  local so="$1/zavrocontroller.so"
  local tmp
  tmp="$(mktemp)"
  mipsel-linux-gnu-strip -o "$tmp" "$so"
  echo "target zavrocontroller.so: $(stat -c %s "$tmp") bytes stripped" >&2
  rm -f "$tmp"
}
