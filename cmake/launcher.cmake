# How a test starts one of the project's programs as a process of its own.
# Natively that is the program itself. In a cross build the tests run under
# the emulator (CMAKE_CROSSCOMPILING_EMULATOR), and a target program they
# exec would reach the build machine's kernel, which cannot run it (no
# binfmt_misc is assumed): there they start a small shell launcher instead,
# which the build machine runs and which execs the emulator with the program.
#   zavro_launcher(TARGET VAR)   # VAR: the path a test should exec
function(zavro_launcher target var)
  if(NOT CMAKE_CROSSCOMPILING)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(launcher ${CMAKE_BINARY_DIR}/launch/${target})
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" emulator)
  file(GENERATE OUTPUT ${launcher}
       CONTENT "#!/bin/sh\nexec '${emulator}' '$<TARGET_FILE:${target}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  set(${var} "${launcher}" PARENT_SCOPE)
endfunction()
