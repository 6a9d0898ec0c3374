# Debian package: `cpack -G DEB` in a build directory.
set(CPACK_PACKAGE_NAME ${WBD_PACKAGE})
set(CPACK_PACKAGE_VENDOR "The WatchBrisolmereD developers")
set(CPACK_PACKAGE_CONTACT ${WBD_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "starts ./WatchBrisolmere once, then exits or stays resident")
# Lines of at most 80 columns, as Debian's control files want them.
set(CPACK_PACKAGE_DESCRIPTION [[
A tiny static launcher for devices. It takes one mode argument, may wait
60 seconds, starts ./WatchBrisolmere from its working directory with the
null device on its standard streams, waits for it, then exits 0 or stays
resident at no cost.]])
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Static: it depends on nothing installed. Its maintainer scripts stop and
# start the init script with invoke-rc.d --skip-systemd-native, which
# init-system-helpers has had since 1.54.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
# The init script and its configuration are the administrator's to change;
# the script is registered with update-rc.d, and starts nothing as shipped.
set(packaging ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging}/conffiles ${packaging}/postinst ${packaging}/prerm ${packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The target's architecture, not the build machine's: dpkg would answer for
# the build machine in a cross build. Its row of the architectures' table
# gives its Debian name.
if(WBD_TARGET_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${WBD_TARGET_ARCH})
endif()

# Reproducible packages: every date inside is the last commit's, unless the
# caller sets SOURCE_DATE_EPOCH for cpack itself.
execute_process(COMMAND git log -1 --format=%ct
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE WBD_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE git_result ERROR_QUIET)
if(NOT git_result EQUAL 0 OR WBD_SOURCE_DATE_EPOCH STREQUAL "")
  set(WBD_SOURCE_DATE_EPOCH 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake.in
  ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)

include(CPack)
