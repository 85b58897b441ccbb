# The installed layout and the Debian package, applied once every component has been added.
#
#   bin/                  launcher and every calmnest-* tool
#   lib/calmnest/         libcore and liblogger (versioned, so that the launcher's plug-in scan,
#                         which takes files ending in ".so" only, skips them) and the plug-ins
#   share/calmnest/       create_db.sql and the default settings.ini
#   share/doc/calmnest/   copyright and changelog.gz; share/lintian/overrides/calmnest
#   lib/systemd/system/   calmnest.service
#
# Plug-ins install themselves (calmnest_add_plugin); tools are found by name below, so components
# added later need no edit here.

# Every target defined in `dir` and below it.
function(calmnest_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    calmnest_collect_targets(${subdir} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

if(NOT TARGET launcher OR NOT TARGET core OR NOT TARGET logger)
  return()
endif()

set_target_properties(core logger PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "$ORIGIN")
set_target_properties(launcher PROPERTIES INSTALL_RPATH "$ORIGIN/../${CALMNEST_INSTALL_LIBDIR}")
install(TARGETS launcher RUNTIME DESTINATION ${CALMNEST_INSTALL_BINDIR})
# No development name link: nothing links against the installed libraries but the launcher.
install(TARGETS core logger LIBRARY DESTINATION ${CALMNEST_INSTALL_LIBDIR} NAMELINK_SKIP)

calmnest_collect_targets(${CMAKE_SOURCE_DIR} calmnest_all_targets)
foreach(target IN LISTS calmnest_all_targets)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND target MATCHES "^calmnest-")
    install(TARGETS ${target} RUNTIME DESTINATION ${CALMNEST_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/database/create_db.sql ${CMAKE_SOURCE_DIR}/packaging/settings.ini
  DESTINATION ${CALMNEST_INSTALL_DATADIR})
# What Debian asks of every package: the copyright file (Apache-2.0, the LICENSE file at the top),
# the changelog (compressed, without a
# time stamp, so that rebuilds give the same bytes) and the lintian overrides, each with its reason.
set(calmnest_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${calmnest_changelog}
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${calmnest_changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(calmnest_changelog ALL DEPENDS ${calmnest_changelog})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${calmnest_changelog}
  DESTINATION share/doc/calmnest)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
  DESTINATION share/lintian/overrides RENAME calmnest)

# The unit names absolute paths, so it is written at install time, when the prefix is final
# (cmake --install --prefix, or the package's /usr), straight into the staging tree: concurrent
# installs with other prefixes share no file.
install(CODE "
  set(CALMNEST_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CALMNEST_INSTALL_BINDIR}\")
  set(CALMNEST_PLUGINDIR \"\${CMAKE_INSTALL_PREFIX}/${CALMNEST_INSTALL_LIBDIR}\")
  set(calmnest_unit \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/calmnest.service\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${calmnest_unit}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/calmnest.service.in\"
                 \"\$ENV{DESTDIR}\${calmnest_unit}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${calmnest_unit}\")
")

# cpack -G DEB in the build tree: calmnest_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME calmnest)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The synopsis must not start with the package's name; the extended lines stay within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "connection server for home-automation devices")
set(CPACK_PACKAGE_DESCRIPTION
  "Relays client requests to home-automation devices over TCP and TLS, in the
Calmnest binary protocol and Modbus TCP, with a register cache, pacing and
polling per device. Runs as the systemd service calmnest.")
# The Maintainer field: a packager gives their own with -DCPACK_PACKAGE_CONTACT=...
set(CPACK_PACKAGE_CONTACT "Calmnest developers <calmnest@example.org>" CACHE STRING
  "Maintainer of the Debian package")
# A Debian package installs into /usr whatever CMAKE_INSTALL_PREFIX this tree was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The unit's paths are taken from CMAKE_INSTALL_PREFIX, which must be /usr, not the staging tree:
# CPack installs with DESTDIR and CPACK_INSTALL_PREFIX as the prefix (by default the tree's own).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the private libraries in the package through the RPATH.
# What the maintainer scripts call.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, openssl, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
