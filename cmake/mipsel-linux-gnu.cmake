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

set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

# The 24Kf is a MIPS32r2 core with an FPU (the Debian ABI is hard-float), so
# an instruction from a later revision of the architecture traps in tests.
set(ZAVRO_SYSROOT_LOADER lib/ld.so.1)
set(ZAVRO_SYSROOT_LIBDIR usr/lib/mipsel-linux-gnu)
set(ZAVRO_QEMU_CPU 24Kf)
include(${CMAKE_CURRENT_LIST_DIR}/target_sysroot.cmake)

# The sysroot's headers (jsoncpp, Boost) are the platform's: warnings in them
# are not ours to fix, as with the build machine's /usr/include. (Where the
# sysroot is the compiler's own, CMAKE_SYSROOT, they are system headers
# already.)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${ZAVRO_TARGET_SYSROOT}/usr/include")
