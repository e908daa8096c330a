# 32-bit Windows. All code does its floating point in SSE registers, so that
# the emulated x87 unit never depends on the host's x87 precision.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SCOUREX_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
