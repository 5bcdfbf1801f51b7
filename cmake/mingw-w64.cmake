# Cross-building for 64-bit Windows with Debian's MinGW-w64 (the posix-thread compilers: the
# win32 flavour has no std::thread). Tests run under Wine, in a prefix of the build's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Headers and libraries come from the MinGW tree and the build's own copies (SQLite's one-file
# source, the header-only libraries), never from the Linux system's /usr/include.
set(MIRL_WINDOWS_DEPS "" CACHE PATH "Where make windows put SQLite's source and the header-only libraries")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${MIRL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One executable that needs no DLL beyond Windows' own: the C++ runtime, libgcc and winpthreads
# linked in. Their static archives define some symbols twice (GCC bug 110572).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine-run.sh
    ${CMAKE_BINARY_DIR}/wine-prefix)
