# Debian packages through CPack (scripts/package): zmcli, libzmapi1 and
# libzmapi-dev from the install components of ZmInstall.cmake, the version
# the project's, dependencies computed by dpkg-shlibdeps.
foreach(pkg zmcli libzmapi1 libzmapi-dev)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/install/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${pkg})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zmcli)
set(CPACK_PACKAGE_VENDOR "zmcli developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(ZM_PACKAGE_MAINTAINER "zmcli developers <zmcli@example.org>" CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT ${ZM_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL zmcli libzmapi1 libzmapi-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# zmcli links the libzmapi of this tree: dpkg-shlibdeps finds it here and
# the component dependency below names its package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/zmapi)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/install/DebianStage.cmake)

set(CPACK_DEBIAN_ZMCLI_PACKAGE_NAME zmcli)
set(CPACK_DEBIAN_ZMCLI_PACKAGE_SECTION electronics)
# The helpers under share/zmcli/packaging are Python scripts.
set(CPACK_DEBIAN_ZMCLI_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_LIBZMAPI1_PACKAGE_NAME libzmapi1)
set(CPACK_DEBIAN_LIBZMAPI1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBZMAPI1_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/install/triggers)
set(CPACK_DEBIAN_LIBZMAPI1_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_LIBZMAPI-DEV_PACKAGE_NAME libzmapi-dev)
set(CPACK_DEBIAN_LIBZMAPI-DEV_PACKAGE_SECTION libdevel)

include(CPack)
cpack_add_component(libzmapi1 DISPLAY_NAME "libzmapi"
  DESCRIPTION "USB CAN, CAN FD and LIN bus analyzer library\nThe shared device library behind zmcli: a flat C interface (ZM_\nfunctions) over USB and remote analyzers.")
cpack_add_component(libzmapi-dev DISPLAY_NAME "libzmapi development files" DEPENDS libzmapi1
  DESCRIPTION "USB CAN, CAN FD and LIN bus analyzer library (development files)\nThe C header zmapi.h, the pkg-config file and the CMake package\n(find_package(zmapi), target zmapi::zmapi) for libzmapi.")
cpack_add_component(zmcli DISPLAY_NAME "zmcli" DEPENDS libzmapi1
  DESCRIPTION "Command-line tool for USB CAN, CAN FD and LIN bus analyzers\nSends, receives and decodes frames, runs the background daemon with\nits HTTP API, and drives diagnostics, logging and Modbus, with bash\ncompletion and a manual page.")
