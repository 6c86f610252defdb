# Cross-compiling for 64-bit Windows with Debian's mingw-w64; the tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(IMGBATCH_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix variants carry the winpthreads threading model that std::thread needs with GCC 12.
set(CMAKE_C_COMPILER ${IMGBATCH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${IMGBATCH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${IMGBATCH_MINGW_TRIPLE}-windres)
# GCC 12 reports impossible overlaps in inlined std::string concatenation once it optimises
# (its bug 105329); the warning says nothing about our code there.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

set(CMAKE_FIND_ROOT_PATH /usr/${IMGBATCH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C and C++ runtimes, winpthreads and zlib linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(ZLIB_USE_STATIC_LIBS ON)

# Tests run under Wine; Debian's wine64 package puts the 64-bit loader at /usr/lib/wine/wine64,
# which the script calls.
set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
