# The emulated unit: Debian's Linux for the MIPS Malta board on a 24Kc with
# 64 MB, busybox as init and shell, the OpenWrt sysroot's run-time libraries
# and the project's packages installed as opkg lays them out. Its second
# UART (/dev/ttyS1) is the unit's RS-485 port; on the host it is a
# pseudo-terminal that qemu names. Source after deps.sh and target_lib.sh:
#
#   prepare_unit_system PATH_FILE   # kernel and busybox, fetched once into the
#                                   # cache; their folder is written to PATH_FILE
#   make_unit_packages TREE OUT     # the .ipk packages of the OpenWrt tree TREE
#   make_unit_image TREE            # TREE/unit: packages, initramfs, system path
#
# tests/unit/run_case.sh boots the image and drives it (CTest label `unit`).

# On the build machine: the emulator of the whole board, cpio to pack the
# initramfs, Debian's mipsel binutils to strip and read what goes on it.
# git: the packages take their fixed time from the last commit (scripts/ipk.sh),
# and a new machine may have cloned the tree with a git of another machine.
UNIT_PACKAGES=(qemu-system-mips cpio binutils-mipsel-linux-gnu git)
# Debian's meta-package that depends on its current Malta kernel; busybox as
# the unit's shell and tools. Both mipsel.
UNIT_KERNEL_META=linux-image-4kc-malta
UNIT_BUSYBOX=busybox-static

# Kernel and busybox in ${ZAVRO_TOOLCHAIN_CACHE:-/var/cache/zavrocontroller}/
# unit-<kernel>-<busybox version>, marked complete once both are in: vmlinux
# (the kernel ELF that qemu's -kernel loads), busybox, the kernel's config.
prepare_unit_system() {
  local path_file="$1"
  ensure_mipsel_architecture
  local kernel busybox_version try sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  for try in lists refreshed; do
    kernel="$(apt-cache depends "$UNIT_KERNEL_META:mipsel" 2>/dev/null |
      sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)"
    busybox_version="$(apt-cache policy "$UNIT_BUSYBOX:mipsel" 2>/dev/null |
      sed -n 's/^ *Candidate: //p' | tr ':' '_')"
    [ -n "$kernel" ] && [ -n "$busybox_version" ] && [ "$busybox_version" != "(none)" ] && break
    # Package lists without mipsel (or none yet): refresh once.
    [ "$try" = lists ] && $sudo apt-get update -q >&2
  done
  if [ -z "$kernel" ] || [ -z "$busybox_version" ] || [ "$busybox_version" = "(none)" ]; then
    echo "unit: apt knows no mipsel $UNIT_KERNEL_META or $UNIT_BUSYBOX" >&2
    return 1
  fi
  local dir="${ZAVRO_TOOLCHAIN_CACHE:-/var/cache/zavrocontroller}/unit-$kernel-busybox$busybox_version"
  if [ ! -f "$dir/.complete" ]; then
    echo "unit: fetching $kernel and $UNIT_BUSYBOX into $dir" >&2
    rm -rf "$dir"
    download_mipsel_debs "$dir/debs" "$kernel" "$UNIT_BUSYBOX"
    mkdir -p "$dir/x"
    dpkg-deb -x "$dir"/debs/linux-image-*.deb "$dir/x"
    dpkg-deb -x "$dir"/debs/busybox-static_*.deb "$dir/x"
    mv "$dir"/x/boot/vmlinuz-* "$dir/vmlinux"
    mv "$dir"/x/boot/config-* "$dir/kernel.config"
    mv "$dir/x/bin/busybox" "$dir/busybox"
    rm -rf "$dir/x" "$dir/debs"
    touch "$dir/.complete"
  fi
  echo "$dir" >"$path_file"
}

# The packages, as the OpenWrt tree's install rules lay them out
# (cmake/packages.cmake): NAME of the component and package.
UNIT_IPKS=(zavrocontroller zavrocontroller-tools)

# Makes TREE's packages into OUT, stripped, each from its install component
# and the control file the tree wrote (TREE/packaging/NAME.control); prints
# nothing on standard output.
make_unit_packages() {
  local tree="$1" out="$2" name stage
  mkdir -p "$out"
  for name in "${UNIT_IPKS[@]}"; do
    stage="$(mktemp -d)"
    DESTDIR="$stage" cmake --install "$tree" --component "$name" --prefix /usr --strip >/dev/null
    mkdir -p "$stage/CONTROL"
    cp "$tree/packaging/$name.control" "$stage/CONTROL/control"
    "$ROOT/scripts/ipk.sh" "$stage" "$out" >/dev/null
    rm -rf "$stage"
  done
}

# What the unit's own system brings that the packages need, from the OpenWrt
# sysroot to where OpenWrt keeps them, each with the OpenWrt package that
# ships it: musl (libc; its loader is a link to it), the compiler's run-time
# libraries, and the libraries of OpenWrt's package feed the tools use,
# built from Debian's sources as OpenWrt builds them.
#   "file in the sysroot|folder on the unit|OpenWrt package"
UNIT_RUNTIME=(
  "usr/lib/libc.so|lib|libc"
  "usr/lib/libgcc_s.so.1|lib|libgcc1"
  "usr/lib/libstdc++.so.6|usr/lib|libstdcpp6"
  "usr/lib/libatomic.so.1|usr/lib|libatomic1"
  "usr/lib/libjsoncpp.so.25|usr/lib|jsoncpp"
  "usr/lib/libsqlite3.so.0|usr/lib|libsqlite3"
)

# TREE/unit/: ipk/ (the packages), initrd.gz (busybox, the run-time
# libraries, the packages to install at boot, the init of tests/unit), and
# system (the folder of the kernel, from prepare_unit_system).
make_unit_image() {
  local tree="$1" unit="$1/unit" system entry file root
  mkdir -p "$unit"
  prepare_unit_system "$unit/system"
  system="$(cat "$unit/system")"
  rm -rf "$unit/ipk"
  make_unit_packages "$tree" "$unit/ipk"
  root="$(mktemp -d)"
  mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,root,lib,usr/bin,usr/lib}
  cp "$system/busybox" "$root/bin/busybox"
  # opkg's record of what is installed: the packages these files stand for.
  mkdir -p "$root/usr/lib/opkg/info"
  local where package
  for entry in "${UNIT_RUNTIME[@]}"; do
    file="$tree/sysroot/${entry%%|*}"
    where="${entry#*|}" package="${entry##*|}"
    where="${where%%|*}"
    # The real file under the name the loader asks for, without its
    # debugging information, as OpenWrt ships it.
    mipsel-linux-gnu-strip -o "$root/$where/$(basename "$file")" "$(readlink -f "$file")"
    printf 'Package: %s\nVersion: sysroot\nStatus: install ok installed\nArchitecture: mipsel_24kc\n\n' \
      "$package" >>"$root/usr/lib/opkg/status"
  done
  ln -sf libc.so "$root/lib/ld-musl-mipsel-sf.so.1"
  cp "$unit"/ipk/*.ipk "$root/root/"
  cp "$ROOT/tests/unit/init" "$root/init"
  chmod 755 "$root/init" "$root/bin/busybox"
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet | gzip -n >"$unit/initrd.gz")
  rm -rf "$root"
  echo "unit image: $(stat -c %s "$unit/initrd.gz") bytes; packages:" \
    "$(cd "$unit/ipk" && stat -c '%n %s bytes' *.ipk | tr '\n' ';')" >&2
}
