# The unit's OpenWrt packages: what each holds, where it lies on the unit and
# its control fields. scripts/unit_lib.sh installs each component into a
# folder of its own (cmake --install --component NAME --prefix /usr --strip)
# and makes the .ipk from it with scripts/ipk.sh. Only a toolchain file that
# names an opkg architecture (ZAVRO_OPKG_ARCH) has packages.
if(NOT ZAVRO_OPKG_ARCH)
  return()
endif()

# Where the plug-in's package puts it; an installed zavroctl loads it from
# there by default.
set(ZAVRO_PLUGIN_INSTALL_DIR lib/zavrocontroller)
install(TARGETS zavrocontroller LIBRARY DESTINATION ${ZAVRO_PLUGIN_INSTALL_DIR}
        COMPONENT zavrocontroller)
target_compile_definitions(zavrohost PRIVATE
  ZAVRO_PLUGIN_INSTALLED="/usr/${ZAVRO_PLUGIN_INSTALL_DIR}/$<TARGET_FILE_NAME:zavrocontroller>")

# zavro_package(NAME DEPENDS "opkg packages, comma-separated" DESCRIPTION "one line")
# writes packaging/NAME.control; ipk.sh sets Installed-Size.
function(zavro_package name)
  cmake_parse_arguments(PKG "" "DEPENDS;DESCRIPTION" "" ${ARGN})
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/${name}.control
       "Package: ${name}\n"
       "Version: ${PROJECT_VERSION}\n"
       "Depends: ${PKG_DEPENDS}\n"
       "Source: zavrocontroller\n"
       "Section: utils\n"
       "Architecture: ${ZAVRO_OPKG_ARCH}\n"
       "Installed-Size: 0\n"
       "Description: ${PKG_DESCRIPTION}\n")
endfunction()

# The plug-in needs only the C and C++ run-time; the host brings jsoncpp.
zavro_package(zavrocontroller
  DEPENDS "libc, libgcc1, libstdcpp6"
  DESCRIPTION "Device plug-in for the evaporative air-cooler controller (Modbus RTU), loaded by the monitoring host")

# The bench tool, the simulator and the stand-in host runtime they load the
# plug-in with; libraries from OpenWrt's own feeds.
if(TARGET zavroctl)
  install(TARGETS zavroctl zavrosim-server RUNTIME DESTINATION bin COMPONENT zavrocontroller-tools)
  install(TARGETS zavrohost LIBRARY DESTINATION lib COMPONENT zavrocontroller-tools)
  zavro_package(zavrocontroller-tools
    DEPENDS "libc, libgcc1, libstdcpp6, libatomic1, jsoncpp, libsqlite3, zavrocontroller"
    DESCRIPTION "Commissioning tools for the cooler controller: zavroctl (scan, poll, watch, commands) and the zavrosim controller simulator")
endif()
