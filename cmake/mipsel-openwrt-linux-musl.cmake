# Cross-build for the unit's own ABI, OpenWrt's mipsel_24kc: 32-bit
# little-endian MIPS32r2 (24Kc core, no FPU), o32, soft float, musl C library.
#
# The compiler is the one scripts/openwrt_toolchain.sh builds from Debian's
# sources; what the build links beyond the compiler's own run-time (musl,
# jsoncpp) and what the test executables load at run time come from a sysroot
# that scripts/target_lib.sh prepares. Executables built here run under
# qemu-user with the musl soft-float loader and that sysroot as its root.
#
#   cmake -S . -B build-openwrt -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-openwrt-linux-musl.cmake \
#     -DZAVRO_OPENWRT_TOOLCHAIN=$(scripts/openwrt_toolchain.sh) \
#     -DZAVRO_TARGET_SYSROOT=$PWD/build-openwrt/sysroot

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

# The 24Kc has no FPU: a hard-float instruction anywhere traps in the tests.
set(ZAVRO_SYSROOT_LOADER lib/ld-musl-mipsel-sf.so.1)
set(ZAVRO_SYSROOT_LIBDIR usr/lib)
set(ZAVRO_QEMU_CPU 24Kc)
include(${CMAKE_CURRENT_LIST_DIR}/target_sysroot.cmake)
zavro_target_path(ZAVRO_OPENWRT_TOOLCHAIN .complete "a finished mipsel-openwrt-linux-musl toolchain"
                  "scripts/openwrt_toolchain.sh builds one and prints it")

set(CMAKE_C_COMPILER "${ZAVRO_OPENWRT_TOOLCHAIN}/bin/mipsel-openwrt-linux-musl-gcc")
set(CMAKE_CXX_COMPILER "${ZAVRO_OPENWRT_TOOLCHAIN}/bin/mipsel-openwrt-linux-musl-g++")
set(CMAKE_SYSROOT "${ZAVRO_TARGET_SYSROOT}")

# The toolchain's defaults, pinned so the artefact keeps matching the unit
# whatever compiler the file is pointed at: floats and doubles in integer
# registers, as the host passes them.
set(CMAKE_C_FLAGS_INIT "-march=24kc -mabi=32 -msoft-float")
set(CMAKE_CXX_FLAGS_INIT "-march=24kc -mabi=32 -msoft-float")
# MIPS32 has no 64-bit atomic instructions; the tests' 64-bit atomics go
# through libatomic. Executables only: the plug-in must not need it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-latomic")

# The architecture OpenWrt's opkg names these packages by (cmake/packages.cmake).
set(ZAVRO_OPKG_ARCH mipsel_24kc CACHE STRING "opkg architecture of the unit's packages")

# What the target tests expect of the artefact.
set(ZAVRO_TARGET_LIBC musl CACHE STRING "C library of the target")
set(ZAVRO_TARGET_FLOAT soft CACHE STRING "Float ABI of the target")
