# A Debian package from a Release build folder:
#   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release && cmake --build build-release
#   (cd build-release && cpack -G DEB)     -> build-release/sorvane_1.0-1_amd64.deb
# Its dependencies are computed from the binaries by dpkg-shlibdeps.
set(debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/sorvane)

# Debian's place for the copyright and the changelog (compressed, without a time stamp).
add_custom_command(
  OUTPUT changelog.Debian.gz
  COMMAND gzip -9nc ${debian}/changelog > changelog.Debian.gz
  DEPENDS ${debian}/changelog)
add_custom_target(sorvane_debian_changelog ALL DEPENDS changelog.Debian.gz)
install(FILES ${debian}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${docdir})
install(FILES ${debian}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME sorvane)

set(CPACK_PACKAGE_NAME sorvane)
set(CPACK_PACKAGE_VENDOR "Sorvane project")
set(CPACK_PACKAGE_CONTACT "Sorvane project <sorvane@users.noreply.github.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch converter of MIDI files into format 0")
set(CPACK_PACKAGE_DESCRIPTION "Sorvane converts Standard MIDI Files into format 0, the single-track
form that karaoke machines, keyboards and phones play: every track is
merged into one, in time order, with each event kept byte for byte.
Nothing in the output folder is ever overwritten.
.
The package holds a window with Simplified Chinese texts (sorvane) and a
command line for scripts and whole folders (sorvane-convert).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Chinese glyphs for the window, and Qt's own dialogs in Chinese.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk, qt6-translations-l10n")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PRE_BUILD_SCRIPTS ${debian}/compress-manual-pages.cmake)

include(CPack)
