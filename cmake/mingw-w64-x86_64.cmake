# Cross-building koru for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread
# model, so that std::thread and std::mutex exist). The libraries the core uses come
# from scripts/build-windows-deps, which prints the folder they are installed in;
# pass it as KORU_MINGW_PREFIX (or in the environment), for example
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DKORU_MINGW_PREFIX="$(scripts/build-windows-deps | tail -n 1)"
# Test programs run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORU_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORU_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORU_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORU_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KORU_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KORU_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The folder of the cross-built libraries; try_compile projects see it through the
# environment, since they re-read this file without the cache.
if(NOT KORU_MINGW_PREFIX AND DEFINED ENV{KORU_MINGW_PREFIX})
  set(KORU_MINGW_PREFIX "$ENV{KORU_MINGW_PREFIX}")
endif()
if(KORU_MINGW_PREFIX)
  set(ENV{KORU_MINGW_PREFIX} "${KORU_MINGW_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORU_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${KORU_MINGW_TRIPLE} ${KORU_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: every program is one .exe that runs without DLLs beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# pkg-config looks only at the cross-built libraries, never at the host's.
if(KORU_MINGW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${KORU_MINGW_PREFIX}/lib/pkgconfig:${KORU_MINGW_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

find_program(KORU_WINE NAMES wine wine64)
if(KORU_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORU_WINE})
endif()
