# Installation and the Debian package. Included from the top-level
# CMakeLists.txt once the program's target exists.
#
# `cmake --install <build>` puts, below CMAKE_INSTALL_PREFIX (/usr for the
# package, /usr/local by default):
#
#   bin/corvane-control
#   share/applications/example.velmora.CorvaneControl.desktop
#   share/icons/hicolor/<N>x<N>/apps/example.velmora.CorvaneControl.png
#   share/metainfo/example.velmora.CorvaneControl.metainfo.xml
#   share/man/man1/corvane-control.1.gz
#   share/doc/corvane-control/copyright, changelog.gz
#   lib/udev/rules.d/60-corvane-control.rules
#   lib/firewalld/services/corvane-control.xml, corvane-control-client.xml
#   share/lintian/overrides/corvane-control
#
# and the ufw application profiles in /etc/ufw/applications.d/corvane-control
# for the prefix /usr (the only folder ufw reads), below any other prefix in
# etc/ufw/applications.d/corvane-control.
#
# `cpack -G DEB` in the build folder turns the same set into
# corvane-control_<version>_<arch>.deb with prefix /usr. Its dependencies
# come from the libraries the program links (dpkg-shlibdeps), so a Qt 6
# build gives a package that needs Qt 6.

include(GNUInstallDirs)

# One name for the desktop entry, the metainfo and the icon: the reverse of
# the organisation's domain and the program's name.
set(CORVANE_APP_ID example.velmora.CorvaneControl)
set(CORVANE_PACKAGE_MAINTAINER "Velmora <corvane-control@velmora.example>"
  CACHE STRING "Maintainer of the Debian package: name and mail address")
# udev reads <prefix>/lib/udev/rules.d for the prefixes /usr and /usr/local;
# it is not a library folder, so GNUInstallDirs' multiarch LIBDIR is wrong here.
set(CORVANE_UDEV_RULES_DIR lib/udev/rules.d
  CACHE STRING "Folder for the udev rule, relative to the installation prefix")

# firewalld reads its services from /usr/lib/firewalld/services (and the
# administrator's from /etc/firewalld/services).
set(CORVANE_FIREWALLD_SERVICES_DIR lib/firewalld/services
  CACHE STRING "Folder for the firewalld services, relative to the installation prefix")

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_gen ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS corvane-control RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_pkg}/${CORVANE_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_pkg}/${CORVANE_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_pkg}/60-corvane-control.rules DESTINATION ${CORVANE_UDEV_RULES_DIR})
# The firewall: firewalld services and ufw application profiles for the
# LISTEN port and for the clients' ports.
install(FILES ${_pkg}/firewall/corvane-control.xml ${_pkg}/firewall/corvane-control-client.xml
  DESTINATION ${CORVANE_FIREWALLD_SERVICES_DIR})
# ufw reads /etc/ufw/applications.d alone. As GNUInstallDirs does for its
# SYSCONFDIR, the prefix /usr means /etc, any other prefix etc below it. The
# choice is made when installing: cpack installs with the prefix /usr from a
# build configured for /usr/local.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_corvane_ufw_dir /etc/ufw/applications.d)
  else()
    set(_corvane_ufw_dir \"\${CMAKE_INSTALL_PREFIX}/etc/ufw/applications.d\")
  endif()
  file(INSTALL DESTINATION \"\${_corvane_ufw_dir}\" TYPE FILE
    RENAME corvane-control FILES \"${_pkg}/firewall/ufw-corvane-control\")
")
# What lintian is told about the menu entry's env(1) wrapper.
install(FILES ${_pkg}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME corvane-control)

# The green icon in the hicolor theme: the 256 px tray art and the smaller
# sizes that resources/draw_icons.cpp draws from the same geometry.
install(FILES ${PROJECT_SOURCE_DIR}/resources/png/icon_green.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
  RENAME ${CORVANE_APP_ID}.png)
foreach(size 16 24 32 48 64 128)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/png/icon_green_${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${CORVANE_APP_ID}.png)
endforeach()

# The manual page and the change log carry the version; Debian wants both
# compressed with gzip -9n (no name or time stamp, so the bytes depend only
# on the text). They are made when CMake configures, which it does again
# whenever one of the templates changes.
find_program(CORVANE_GZIP gzip)
if(NOT CORVANE_GZIP)
  message(FATAL_ERROR "gzip is needed for the manual page and the change log")
endif()
foreach(doc corvane-control.1 changelog)
  configure_file(${_pkg}/${doc}.in ${_gen}/${doc} @ONLY)
  execute_process(COMMAND ${CORVANE_GZIP} -9nc ${_gen}/${doc}
    OUTPUT_FILE ${_gen}/${doc}.gz RESULT_VARIABLE _gzip_status)
  if(NOT _gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip ${_gen}/${doc}: ${_gzip_status}")
  endif()
endforeach()
configure_file(${_pkg}/copyright.in ${_gen}/copyright @ONLY)
install(FILES ${_gen}/corvane-control.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_gen}/copyright ${_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- Debian package ----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-control)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "tray bridge between the Corvane USB device and UDP clients")
set(CPACK_PACKAGE_DESCRIPTION
  "Corvane Control connects one Corvane USB HID device (vendor 0805,
product 1404) to any number of programs on the local network that speak
UDP. Every report from the device reaches every registered client, and
what the clients send goes to the device.
.
The program lives in the system tray and starts the bridge by itself when
the device is plugged in. A udev rule lets the user logged in at the seat
open the device without root.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# On a Wayland session the program runs as a native client through Qt's
# Wayland platform plugin, which Debian packages apart from Qt itself.
if(CORVANE_QT_MAJOR STREQUAL "6")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-wayland)
else()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qtwayland5)
endif()
# The ufw profile is a conffile: an administrator may edit its ports.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_pkg}/postinst ${_pkg}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The build keeps its debug information; the package does not.
set(CPACK_STRIP_FILES ON)
# `make package_source`: the tree without Git data and build folders.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/")

include(CPack)
