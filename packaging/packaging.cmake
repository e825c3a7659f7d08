# Install rules and packages of koru: the program, its launcher entry, icons and
# AppStream metainfo, and the speech engine that comes with it; CPack makes the
# per-user tarball and the Debian package from them (scripts/release runs both).
#
# The same tree serves a system install (prefix /usr) and a per-user install root:
#   bin/koru, libexec/koru/whisper-cli, share/applications, share/icons/hicolor,
#   share/metainfo, share/koru/{version,manifest}, share/doc/koru/{copyright,changelog.gz}.
#   The program finds the engine at <its folder>/../libexec/koru.

set(KORU_APP_ID "com.koru.app")

# The engine that ships with koru: a whisper-cli built by scripts/build-whisper. Its
# SHA-256 is compiled into the program, which checks it before it installs the copy
# into the engine folder. Empty: no engine ships (a build tree), and the setup tab
# points to scripts/install-engine.
set(KORU_BUNDLED_ENGINE "" CACHE FILEPATH "whisper-cli to ship with koru (empty: none)")
if(NOT KORU_BUNDLED_ENGINE STREQUAL "")
  if(NOT EXISTS "${KORU_BUNDLED_ENGINE}" OR IS_DIRECTORY "${KORU_BUNDLED_ENGINE}")
    message(FATAL_ERROR "KORU_BUNDLED_ENGINE is not a file: ${KORU_BUNDLED_ENGINE}")
  endif()
  # What ships is a stripped copy, and the digest is the copy's: stripped first, then
  # measured, so that the program accepts the very file that the packages carry.
  set(KORU_SHIPPED_ENGINE ${CMAKE_BINARY_DIR}/packaging/whisper-cli)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
  execute_process(COMMAND ${CMAKE_STRIP} -o ${KORU_SHIPPED_ENGINE} ${KORU_BUNDLED_ENGINE}
    RESULT_VARIABLE koru_strip_result ERROR_VARIABLE koru_strip_error)
  if(NOT koru_strip_result EQUAL 0)
    message(FATAL_ERROR "cannot strip ${KORU_BUNDLED_ENGINE}: ${koru_strip_error}")
  endif()
  file(SHA256 "${KORU_SHIPPED_ENGINE}" KORU_BUNDLED_ENGINE_SHA256)
  # A rebuilt engine changes the digest: configure again when the file changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KORU_BUNDLED_ENGINE}")
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/download/bundled_engine.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS "KORU_BUNDLED_ENGINE_SHA256=\"${KORU_BUNDLED_ENGINE_SHA256}\"")
  install(PROGRAMS "${KORU_SHIPPED_ENGINE}" DESTINATION libexec/koru COMPONENT koru)
  message(STATUS "Bundled engine: ${KORU_BUNDLED_ENGINE}, stripped (sha256 ${KORU_BUNDLED_ENGINE_SHA256})")
endif()

# Deployment values of the packages.
set(KORU_MAINTAINER "KORU Maintainers <maintainers@koru.invalid>" CACHE STRING
  "Maintainer of the packages: Name <address>")
if(NOT KORU_MAINTAINER MATCHES "^([^<>]+[^<> ]) <[^<> ]+@[^<> ]+>$")
  message(FATAL_ERROR "KORU_MAINTAINER must look like 'Name <address>', not '${KORU_MAINTAINER}'")
endif()
set(KORU_MAINTAINER_NAME "${CMAKE_MATCH_1}")
# The release date in the metainfo; scripts/release sets it to the day of the release.
string(TIMESTAMP KORU_TODAY "%Y-%m-%d" UTC)
set(KORU_RELEASE_DATE "${KORU_TODAY}" CACHE STRING "Release date (YYYY-MM-DD) written into the metainfo")
if(NOT KORU_RELEASE_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "KORU_RELEASE_DATE must be YYYY-MM-DD, not '${KORU_RELEASE_DATE}'")
endif()

install(TARGETS koru RUNTIME DESTINATION bin COMPONENT koru)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${KORU_APP_ID}.desktop DESTINATION share/applications COMPONENT koru)
configure_file(${CMAKE_SOURCE_DIR}/packaging/${KORU_APP_ID}.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/packaging/${KORU_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${KORU_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT koru)

# Launcher icons of the hicolor theme, scaled from the logo when building.
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(koru_scale_icon ${CMAKE_SOURCE_DIR}/tools/scale_icon.cpp)
target_link_libraries(koru_scale_icon PRIVATE PkgConfig::GDKPIXBUF)
set(KORU_LOGO ${CMAKE_SOURCE_DIR}/ui/src/assets/logo.png)
set(KORU_ICON_FILES "")
foreach(size 48 64 128 256 512)
  set(icon ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}/apps/${KORU_APP_ID}.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}/apps
    COMMAND koru_scale_icon ${KORU_LOGO} ${size} ${icon}
    DEPENDS koru_scale_icon ${KORU_LOGO}
    COMMENT "Launcher icon ${size}x${size}"
    VERBATIM)
  list(APPEND KORU_ICON_FILES ${icon})
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT koru)
endforeach()
add_custom_target(koru_icons ALL DEPENDS ${KORU_ICON_FILES})

# The notices that come with every copy, under share/doc/koru: the copyright file in
# Debian's machine-readable format, with koru's licence (EULA.txt) and those of what
# ships inside (the engine, and the libraries built into the program), and a changelog
# in Debian's format.
string(SUBSTRING "${KORU_RELEASE_DATE}" 0 4 KORU_COPYRIGHT_YEAR)
file(READ ${CMAKE_SOURCE_DIR}/EULA.txt KORU_EULA_TEXT)
# A licence text in the copyright file: each line indented by one blank, an empty line
# as " .".
string(REGEX REPLACE "\n+$" "" KORU_EULA_TEXT "${KORU_EULA_TEXT}")
string(REPLACE "\n\n" "\n.\n" KORU_EULA_TEXT "${KORU_EULA_TEXT}")
string(REPLACE "\n\n" "\n.\n" KORU_EULA_TEXT "${KORU_EULA_TEXT}")
string(REPLACE "\n" "\n " KORU_EULA_TEXT " ${KORU_EULA_TEXT}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/EULA.txt)
execute_process(COMMAND date -u -R -d "${KORU_RELEASE_DATE}" OUTPUT_VARIABLE KORU_RELEASE_DATE_RFC2822
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION share/doc/koru COMPONENT koru)

# The tree's own record of its version, and the list of its files with their sizes,
# made when it is installed. The updater installs a downloaded tree only when it is
# the version offered and every listed file is there, whole.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/version CONTENT "@PROJECT_VERSION@\n" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/version DESTINATION share/koru COMPONENT koru)
# Last of the tree's rules: it lists what the ones before it installed.
install(CODE [[
  set(koru_lines "")
  set(koru_files ${CMAKE_INSTALL_MANIFEST_FILES})
  list(REMOVE_DUPLICATES koru_files)
  foreach(koru_file IN LISTS koru_files)
    file(RELATIVE_PATH koru_rel "${CMAKE_INSTALL_PREFIX}" "${koru_file}")
    if(koru_rel MATCHES "^(bin|libexec|share)/" AND NOT koru_rel STREQUAL "share/koru/manifest")
      file(SIZE "$ENV{DESTDIR}${koru_file}" koru_size)
      string(APPEND koru_lines "${koru_size} ${koru_rel}\n")
    endif()
  endforeach()
  file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/koru/manifest" "${koru_lines}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/share/koru/manifest")
]] COMPONENT koru)

# The per-user installer at the top of the tarball; not part of a system install.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/install DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)

# ---- CPack: koru-<version>-linux-x86_64.tar.gz and koru_<version>_amd64.deb ----------
set(CPACK_PACKAGE_NAME koru)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${KORU_MAINTAINER_NAME}")
set(CPACK_PACKAGE_CONTACT "${KORU_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local voice dictation: hold a key, speak, and the text is typed")
set(CPACK_PACKAGE_DESCRIPTION
  "KORU records while a hotkey is held, recognises the speech locally with\nthe bundled whisper.cpp engine, tidies the text and types it into the\nfocused window. Dictations are kept in a local history. The interface is\nin Japanese, English and Chinese.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/EULA.txt)
set(CPACK_GENERATOR "TGZ;DEB")
# The program is stripped as it is installed into either package (the engine was
# stripped before its digest was taken).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORU_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The interface is Japanese first; xdg-open opens the links of the settings.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, xdg-utils")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX_DEB /usr)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack_per_generator.cmake)
include(CPack)
