# Cross-building for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, whose
# standard library has std::thread), and running what was built under wine:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# scripts/build-windows does this and what it needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NPQ_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NPQ_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NPQ_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${NPQ_MINGW_PREFIX}-windres)

# Libraries and headers come from the mingw-w64 tree only, never from the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${NPQ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the Windows programs through wine, each in a wine prefix of its own
# (tests/windows/wine-run).
get_filename_component(npq_toolchain_dir ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${npq_toolchain_dir}/tests/windows/wine-run)
