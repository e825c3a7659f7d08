# The Windows build (cross-built with cmake/mingw-w64-x86_64.cmake): the core with the
# Win32 backends of src/platform/windows/, and the tests that need no Linux backend,
# run under Wine. Included from the top-level CMakeLists.txt in place of the Linux
# backends and the desktop shell; the shell's WebView2 SDK is not available here.

# Static curl and OpenSSL need the Windows libraries they call.
target_compile_definitions(koru_core PUBLIC CURL_STATICLIB)
# Debian's MinGW zlib ships an import library beside the static one: take the static.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(koru_core PUBLIC ZLIB::ZLIB ws2_32 crypt32 bcrypt advapi32 user32)

file(GLOB KORU_WINDOWS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/windows/*.cpp)
add_library(koru_platform_windows STATIC ${KORU_WINDOWS_SOURCES})
target_link_libraries(koru_platform_windows PUBLIC koru_core PkgConfig::PORTAUDIO
  ole32 uuid winmm ksuser setupapi avrt)
# Wide-character Win32 calls everywhere (CreateProcessW, RegSetValueExW, ...).
target_compile_definitions(koru_platform_windows PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# The core calls the backend chosen for this OS through src/platform/*.h.
target_link_libraries(koru_core PUBLIC koru_platform_windows)
set_property(TARGET koru_core PROPERTY LINK_INTERFACE_MULTIPLICITY 3)

# Without the desktop shell the program is not built; the tests link the core alone.
set(KORU_APP_LIBS koru_core)
set(KORU_BUILD_BENCH OFF)

# Test folders that need the Linux backends, the desktop shell or the program itself.
set(KORU_SKIPPED_TEST_DIRS
  ${CMAKE_SOURCE_DIR}/tests/platform/linux
  ${CMAKE_SOURCE_DIR}/tests/shell
  # The composition root, built with the desktop shell.
  ${CMAKE_SOURCE_DIR}/tests/app
  ${CMAKE_SOURCE_DIR}/tests/e2e
  ${CMAKE_SOURCE_DIR}/tests/inject
  # The self-update of the Linux per-user install (not built here).
  ${CMAKE_SOURCE_DIR}/tests/update
  # The Linux release packages.
  ${CMAKE_SOURCE_DIR}/tests/packaging)
# Single test files (and test helpers) that drive Linux-only tools.
set(KORU_SKIPPED_TEST_SOURCES
  ${CMAKE_SOURCE_DIR}/tests/support/child_process.cpp)
list(APPEND KORU_SKIPPED_TEST_SOURCES
  # The engine runner's process tests check POSIX niceness, process groups and signals;
  # tests/platform/windows/process_test.cpp covers the same ground for Windows.
  ${CMAKE_SOURCE_DIR}/tests/engine/run_test.cpp
  # A stored key through a locked keyring: gnome-keyring on a session bus of its own.
  ${CMAKE_SOURCE_DIR}/tests/pipeline/unopened_key_road_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/pipeline/hand_edited_settings_road_test.cpp)
