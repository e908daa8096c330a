# Shared part of the Windows toolchains: Debian's mingw-w64 compilers in their
# -posix flavour (the win32 flavour lacks std::mutex, which GoogleTest needs).
# The including file sets SCOUREX_MINGW_TRIPLE and the processor.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${SCOUREX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SCOUREX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SCOUREX_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${SCOUREX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
