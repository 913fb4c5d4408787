# Cross-build for the unit that loads the plug-in: 32-bit little-endian
# MIPS32r2, o32 ABI, with Debian's mipsel-linux-gnu cross compiler.
#
# The compiler brings the C and C++ run-time libraries to link against. What
# else the build links (jsoncpp) and everything the test executables load at
# run time come from a sysroot of unpacked Debian mipsel packages, which
# scripts/target_lib.sh prepares; the build machine's own packages are never
# touched. Executables built here run under qemu-user with that sysroot as
# the root of the loader, so CTest runs the whole suite on the target's code.
#
#   cmake -S . -B build-target -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
#     -DZAVRO_TARGET_SYSROOT=$PWD/build-target/sysroot

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# Pinned rather than left to the compiler's default, so the artefact keeps
# matching the unit's processor whatever the cross compiler defaults to.
set(CMAKE_C_FLAGS_INIT "-march=mips32r2 -mabi=32")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2 -mabi=32")

# What the target tests expect of the artefact: Debian's mipsel ABI.
set(ZAVRO_TARGET_LIBC glibc CACHE STRING "C library of the target")
set(ZAVRO_TARGET_FLOAT hard CACHE STRING "Float ABI of the target")

# try_compile projects read this file again; hand the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZAVRO_TARGET_SYSROOT)
if(NOT ZAVRO_TARGET_SYSROOT AND DEFINED ENV{ZAVRO_TARGET_SYSROOT})
  set(ZAVRO_TARGET_SYSROOT "$ENV{ZAVRO_TARGET_SYSROOT}")
endif()
if(NOT IS_ABSOLUTE "${ZAVRO_TARGET_SYSROOT}" OR NOT EXISTS "${ZAVRO_TARGET_SYSROOT}/lib/ld.so.1")
  message(FATAL_ERROR
    "ZAVRO_TARGET_SYSROOT must name a prepared mipsel sysroot by its absolute path "
    "(got '${ZAVRO_TARGET_SYSROOT}'); scripts/target_lib.sh makes one.")
endif()
set(ZAVRO_TARGET_SYSROOT "${ZAVRO_TARGET_SYSROOT}" CACHE PATH "Unpacked mipsel run-time sysroot")

# The sysroot's headers (jsoncpp, Boost) are the platform's: warnings in them
# are not ours to fix, as with the build machine's /usr/include.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${ZAVRO_TARGET_SYSROOT}/usr/include")

# Libraries, headers and packages only from the sysroot; programs (pkg-config,
# the emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${ZAVRO_TARGET_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZAVRO_TARGET_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${ZAVRO_TARGET_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZAVRO_TARGET_SYSROOT}")

# The 24Kf is a MIPS32r2 core with an FPU (the Debian ABI is hard-float), so
# an instruction from a later revision of the architecture traps in tests.
find_program(ZAVRO_QEMU_MIPSEL qemu-mipsel REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZAVRO_QEMU_MIPSEL};-cpu;24Kf;-L;${ZAVRO_TARGET_SYSROOT}")
