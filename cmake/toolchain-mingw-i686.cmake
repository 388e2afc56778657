# Cross build for 32-bit Windows with Debian's mingw-w64 compilers (the posix
# thread model). The programs are linked statically, so they need no DLL
# beyond those of Windows itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(STAMPWRIGHT_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
