# Cross-building for 64-bit Windows with Debian's mingw-w64 toolchain
# (packages g++-mingw-w64-x86-64, mingw-w64-tools), posix-threads variant:
# std::thread and std::mutex need it.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BTE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BTE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BTE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BTE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BTE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The DLL and the programs stand alone: the compiler's runtime (libgcc,
# libstdc++, winpthread) is linked in, so only system DLLs are imported.
# -static rather than -Wl,-Bstatic -lwinpthread among our libraries: the
# driver adds the thread library after libstdc++, past any of ours, and
# -static-libstdc++ switches back to dynamic linking just before it. Windows'
# own DLLs are reached through import archives either way.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine when it is there (ctest and GoogleTest's discovery).
find_program(BTE_WINE NAMES wine wine64)
if(BTE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BTE_WINE})
endif()
