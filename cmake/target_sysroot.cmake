# The part both target toolchain files share: a sysroot named by its absolute
# path (ZAVRO_TARGET_SYSROOT, from the command line or the environment) that
# holds what the build links and what the test executables load, and the
# emulator that runs them with that sysroot as the loader's root. The
# including file sets first:
#   ZAVRO_SYSROOT_LOADER   the target's loader inside the sysroot (checked)
#   ZAVRO_SYSROOT_LIBDIR   the sysroot's library folder holding pkgconfig/
#   ZAVRO_QEMU_CPU         the processor qemu emulates

# A folder the build is pointed at, by its absolute path, from the command
# line or the environment, checked by a file it must hold; try_compile
# projects read the toolchain file again, so it is handed on to them.
# zavro_target_path(VAR FILE_INSIDE "what it is" "what makes one")
macro(zavro_target_path var file what maker)
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${var})
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
  if(NOT IS_ABSOLUTE "${${var}}" OR NOT EXISTS "${${var}}/${file}")
    message(FATAL_ERROR
      "${var} must name ${what} (with ${file}) by its absolute path (got '${${var}}'); ${maker}.")
  endif()
  set(${var} "${${var}}" CACHE PATH "${what}")
endmacro()

zavro_target_path(ZAVRO_TARGET_SYSROOT "${ZAVRO_SYSROOT_LOADER}" "a prepared target sysroot"
                  "scripts/target_lib.sh makes one")

# Libraries, headers and packages only from the sysroot; programs (pkg-config,
# the emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${ZAVRO_TARGET_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZAVRO_TARGET_SYSROOT}/${ZAVRO_SYSROOT_LIBDIR}/pkgconfig:${ZAVRO_TARGET_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZAVRO_TARGET_SYSROOT}")

find_program(ZAVRO_QEMU_MIPSEL qemu-mipsel REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZAVRO_QEMU_MIPSEL};-cpu;${ZAVRO_QEMU_CPU};-L;${ZAVRO_TARGET_SYSROOT}")
