# What `cmake --install` and the packages put in place: the binary, the
# man page and changelog compressed as Debian ships them, the copyright,
# the lintian override, the systemd template unit (not enabled), the guard
# with the check that the unit runs first, and the drop-in that confines an
# instance.
include(GNUInstallDirs)
set(WBD_PACKAGE watchbrisolmered)  # Debian package names are lowercase
set(WBD_MAINTAINER "The WatchBrisolmereD developers <wbd@example.invalid>")

install(TARGETS WatchBrisolmereD RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Compressed as Debian ships them; -n keeps the name and date of the file
# out, so builds stay reproducible. A native package's changelog.gz is a
# Debian changelog, made from CHANGELOG.md.
set(man_page ${CMAKE_BINARY_DIR}/WatchBrisolmereD.1.gz)
set(changelog ${CMAKE_BINARY_DIR}/changelog)
add_custom_command(OUTPUT ${man_page}
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/doc/WatchBrisolmereD.1 > ${man_page}
  DEPENDS doc/WatchBrisolmereD.1 VERBATIM)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${CMAKE_SOURCE_DIR}/tools/debian-changelog ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${WBD_PACKAGE}
          ${WBD_MAINTAINER} > ${changelog}
  COMMAND gzip -9n -f ${changelog}
  DEPENDS CHANGELOG.md tools/debian-changelog VERBATIM)
add_custom_target(compressed_docs ALL DEPENDS ${man_page} ${changelog}.gz)
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${WBD_PACKAGE})
# The copyright file names the C library that a static binary carries, with
# the Debian version that the build linked.
set(libc_stanza "")
if((WBD_STATIC OR WBD_DEBIAN_MUSL) AND WBD_C_LIBRARY MATCHES "^(glibc|musl)$")
  wbd_libc_version(libc_version)
  # Also for tools/release, which names it in the release's SBOM.
  set(WBD_LIBC_VERSION "${libc_version}" CACHE INTERNAL "Debian version of the statically linked C library")
  wbd_libc_distro(libc_distro)
  set(WBD_LIBC_DISTRO "${libc_distro}" CACHE INTERNAL "Distribution of that version, as a purl's distro qualifier")
  string(REPLACE "+" "%2B" libc_version_url "${libc_version}")
  file(READ packaging/copyright-${WBD_C_LIBRARY}.in libc_stanza)
  string(CONFIGURE "${libc_stanza}" libc_stanza @ONLY)
endif()
configure_file(packaging/copyright.in copyright @ONLY)
install(FILES ${changelog}.gz ${CMAKE_BINARY_DIR}/copyright DESTINATION ${docdir})
install(FILES packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${WBD_PACKAGE})

set(check_dir lib/${WBD_PACKAGE})
install(TARGETS instances RUNTIME DESTINATION ${check_dir})
# The companion check is the guard by another name, which it answers to.
install(CODE "file(CREATE_LINK instances \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${check_dir}/check-companion\" SYMBOLIC)")
# A drop-in that confines an instance whose companion needs no root; inactive
# until an integrator links it into the instance's drop-in directory.
install(FILES packaging/confined.conf DESTINATION ${check_dir})
# The unit names the binary and the check where this install puts them,
# which is known only at install time (cpack installs under /usr).
set(unit ${CMAKE_BINARY_DIR}/watchbrisolmered@.service)
install(CODE "
  set(WBD_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(WBD_CHECKDIR \"\${CMAKE_INSTALL_PREFIX}/${check_dir}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/watchbrisolmered@.service.in\" \"${unit}\" @ONLY)")
install(FILES ${unit} packaging/watchbrisolmered.service DESTINATION lib/systemd/system)
# The init script for BusyBox init and SysV init, and its configuration,
# which lists no directory as shipped; or OpenRC's service and its conf.d
# (WBD_INIT_SYSTEM=openrc, for Alpine, Gentoo and Buildroot's OpenRC); or
# OpenWrt's rc.common script, with the SysV script beside the guard, where
# it calls it, and the SysV configuration (WBD_INIT_SYSTEM=openwrt). Under
# /etc for a package (cpack installs under /usr), and under the prefix
# otherwise, as GNUInstallDirs places etc.
set(WBD_INIT_SYSTEM sysv CACHE STRING
  "The init script to install: sysv (BusyBox init and SysV init), openrc or openwrt")
set_property(CACHE WBD_INIT_SYSTEM PROPERTY STRINGS sysv openrc openwrt)
if(WBD_INIT_SYSTEM STREQUAL openwrt)
  set(init_script watchbrisolmered.openwrt)
  set(init_config watchbrisolmered.default)
  set(init_config_dir default)
  install(PROGRAMS packaging/watchbrisolmered.init DESTINATION ${check_dir} RENAME init)
elseif(WBD_INIT_SYSTEM STREQUAL openrc)
  set(init_script watchbrisolmered.openrc)
  set(init_config watchbrisolmered.confd)
  set(init_config_dir conf.d)
elseif(WBD_INIT_SYSTEM STREQUAL sysv)
  set(init_script watchbrisolmered.init)
  set(init_config watchbrisolmered.default)
  set(init_config_dir default)
else()
  message(FATAL_ERROR "WBD_INIT_SYSTEM is ${WBD_INIT_SYSTEM}: sysv, openrc or openwrt")
endif()
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(etc /etc)
  else()
    set(etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL \"${CMAKE_SOURCE_DIR}/packaging/${init_script}\" DESTINATION \"\${etc}/init.d\"
       RENAME ${WBD_PACKAGE} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  file(INSTALL \"${CMAKE_SOURCE_DIR}/packaging/${init_config}\" DESTINATION \"\${etc}/${init_config_dir}\"
       RENAME ${WBD_PACKAGE})")
