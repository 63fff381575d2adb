# The Debian package: `make package` (preset "package") builds lunso_<version>_amd64.deb.

include(GNUInstallDirs)

set(_pkg ${CMAKE_SOURCE_DIR}/packaging/linux)
set(_gen ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS lunso RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS lunso-clipboard RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/lunso)
install(FILES ${_pkg}/io.lunso.desk.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_pkg}/io.lunso.desk.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(_icon 32x32:32x32 128x128:128x128 icon:512x512)
  string(REPLACE ":" ";" _parts ${_icon})
  list(GET _parts 0 _file)
  list(GET _parts 1 _size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${_file}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
          RENAME lunso.png)
endforeach()

# Documentation, compressed as Debian wants it: gzip -9 without a time stamp.
file(MAKE_DIRECTORY ${_gen})
add_custom_command(OUTPUT ${_gen}/changelog.gz ${_gen}/lunso.1.gz
  COMMAND gzip -9nc ${_pkg}/changelog > ${_gen}/changelog.gz
  COMMAND gzip -9nc ${_pkg}/lunso.1 > ${_gen}/lunso.1.gz
  DEPENDS ${_pkg}/changelog ${_pkg}/lunso.1
  VERBATIM)
add_custom_target(lunso_package_docs DEPENDS ${_gen}/changelog.gz ${_gen}/lunso.1.gz)
add_dependencies(lunso lunso_package_docs)
install(FILES ${_gen}/changelog.gz ${_pkg}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lunso)
install(FILES ${_gen}/lunso.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Installing builds only what is installed.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lunso)
set(CPACK_PACKAGE_VERSION ${LUNSO_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local-first wiki of conversations with coding agents")
set(CPACK_PACKAGE_DESCRIPTION "Lunso collects conversations with coding agents into a local-first wiki\n and helps work them into notes. Everything stays in folders on this computer.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Lunso <packages@lunso.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lunso.app")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The update check opens libcurl by name when it runs (not linked, so not found by shlibdeps).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# The web engine depends on GStreamer's base and good plug-ins only, which play none of the H.264,
# H.265 and AAC that mp4, m4v, mov, m4a and aac files hold: the libav or the bad set decodes them,
# and only the bad set decodes AV1.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, gstreamer1.0-libav, gstreamer1.0-plugins-bad")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${_pkg}/mark_deb.cmake)
include(CPack)
