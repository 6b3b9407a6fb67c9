# Cross-builds Sorvane for 64-bit Windows with Debian's mingw-w64.
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The posix thread model is the one whose libstdc++ has std::thread and
# std::mutex; the runtime is linked in, so the programs need only system DLLs.
# Tests and other cross-built programs run through wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SORVANE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SORVANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SORVANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SORVANE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SORVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A release carries no symbols: half the size of each program.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Through a wrapper that keeps wine quiet and in a prefix of the build folder's own.
set(CMAKE_CROSSCOMPILING_EMULATOR env SORVANE_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
    sh ${CMAKE_CURRENT_LIST_DIR}/wine-emulator.sh)
