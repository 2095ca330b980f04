# Install layout (GNUInstallDirs): the program, the library with its header,
# pkg-config and CMake package files, resources under share/zmcli, the udev
# rule, and the bash completion and manual page generated from the help
# contract. Components: zmcli, libzmapi1, libzmapi-dev (one Debian package
# each, see ZmPackage.cmake); install rules without one belong to zmcli.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zmcli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zmcli)

install(TARGETS zmapi EXPORT zmapiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libzmapi1 NAMELINK_COMPONENT libzmapi-dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/zmapi/zmapi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libzmapi-dev)
# Into a directory the loader searches (/usr/local/lib, say): ldconfig, so
# the installed zmcli starts at once.
install(CODE "
  set(ZM_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install/RefreshLoaderCache.cmake\")"
  COMPONENT libzmapi1)

# The prefix is only known at install time (cmake --install --prefix, CPack),
# so zmapi.pc is written by each install straight to its destination: never
# through the build tree, which installs to other prefixes running at the same
# time share.
install(CODE "
  set(ZM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(ZM_PC_FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/zmapi.pc\")
  message(STATUS \"Installing: \${ZM_PC_FILE}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/install/zmapi.pc.in\" \"\${ZM_PC_FILE}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${ZM_PC_FILE}\")"
  COMPONENT libzmapi-dev)

set(ZM_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zmapi)
install(EXPORT zmapiTargets NAMESPACE zmapi:: DESTINATION ${ZM_CMAKE_PACKAGE_DIR} COMPONENT libzmapi-dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/install/zmapiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/zmapiConfig.cmake INSTALL_DESTINATION ${ZM_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/zmapiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/zmapiConfig.cmake ${PROJECT_BINARY_DIR}/install/zmapiConfigVersion.cmake
  DESTINATION ${ZM_CMAKE_PACKAGE_DIR} COMPONENT libzmapi-dev)

# udev looks in <prefix>/lib/udev whatever the multiarch library directory.
install(FILES ${PROJECT_SOURCE_DIR}/res/udev/60-zm-analyzers.rules DESTINATION lib/udev/rules.d COMPONENT zmcli)

# Completion and manual page: written from the freshly built zmcli's help
# JSON, so they list exactly the commands and options of this build. The
# sanitizer trees only run the in-process suites and skip them.
if(ZM_SANITIZE OR ZM_TSAN)
  return()
endif()
set(ZM_DOCS_DIR ${PROJECT_BINARY_DIR}/generated/docs)
add_custom_command(OUTPUT ${ZM_DOCS_DIR}/zmcli ${ZM_DOCS_DIR}/zmcli.1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZM_DOCS_DIR} ${ZM_DOCS_DIR}/state
  COMMAND ${CMAKE_COMMAND} -E env ZMCLI_STATE_DIR=${ZM_DOCS_DIR}/state ZMCLI_CONFIG_HOME=${ZM_DOCS_DIR}/state
          ${ZM_PYTHON} ${PROJECT_SOURCE_DIR}/cli/zmcli_docgen.py $<TARGET_FILE:zmcli> ${ZM_DOCS_DIR}/zmcli ${ZM_DOCS_DIR}/zmcli.1
  DEPENDS zmcli ${PROJECT_SOURCE_DIR}/cli/zmcli_docgen.py
  COMMENT "Generating zmcli bash completion and manual page")
add_custom_target(zmcli_docs ALL DEPENDS ${ZM_DOCS_DIR}/zmcli ${ZM_DOCS_DIR}/zmcli.1)
install(FILES ${ZM_DOCS_DIR}/zmcli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT zmcli)
install(FILES ${ZM_DOCS_DIR}/zmcli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zmcli)
