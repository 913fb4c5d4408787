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

# try_compile projects read this file again; hand both folders on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZAVRO_OPENWRT_TOOLCHAIN ZAVRO_TARGET_SYSROOT)
foreach(var ZAVRO_OPENWRT_TOOLCHAIN ZAVRO_TARGET_SYSROOT)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()
if(NOT IS_ABSOLUTE "${ZAVRO_OPENWRT_TOOLCHAIN}"
   OR NOT EXISTS "${ZAVRO_OPENWRT_TOOLCHAIN}/.complete")
  message(FATAL_ERROR
    "ZAVRO_OPENWRT_TOOLCHAIN must name a finished toolchain by its absolute path "
    "(got '${ZAVRO_OPENWRT_TOOLCHAIN}'); scripts/openwrt_toolchain.sh builds one and prints it.")
endif()
if(NOT IS_ABSOLUTE "${ZAVRO_TARGET_SYSROOT}"
   OR NOT EXISTS "${ZAVRO_TARGET_SYSROOT}/lib/ld-musl-mipsel-sf.so.1")
  message(FATAL_ERROR
    "ZAVRO_TARGET_SYSROOT must name a prepared musl sysroot by its absolute path "
    "(got '${ZAVRO_TARGET_SYSROOT}'); scripts/target_lib.sh makes one.")
endif()
set(ZAVRO_OPENWRT_TOOLCHAIN "${ZAVRO_OPENWRT_TOOLCHAIN}" CACHE PATH "mipsel-openwrt-linux-musl toolchain")
set(ZAVRO_TARGET_SYSROOT "${ZAVRO_TARGET_SYSROOT}" CACHE PATH "musl sysroot with the test libraries")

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

# What the target tests expect of the artefact.
set(ZAVRO_TARGET_LIBC musl CACHE STRING "C library of the target")
set(ZAVRO_TARGET_FLOAT soft CACHE STRING "Float ABI of the target")

set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${ZAVRO_TARGET_SYSROOT}/usr/include")

set(CMAKE_FIND_ROOT_PATH "${ZAVRO_TARGET_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${ZAVRO_TARGET_SYSROOT}/usr/lib/pkgconfig:${ZAVRO_TARGET_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZAVRO_TARGET_SYSROOT}")

# The 24Kc has no FPU: a hard-float instruction anywhere traps in the tests.
find_program(ZAVRO_QEMU_MIPSEL qemu-mipsel REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZAVRO_QEMU_MIPSEL};-cpu;24Kc;-L;${ZAVRO_TARGET_SYSROOT}")
