# What both mingw-w64 toolchain files share; STAMPWRIGHT_MINGW_TRIPLE names
# the target.
set(CMAKE_C_COMPILER ${STAMPWRIGHT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${STAMPWRIGHT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${STAMPWRIGHT_MINGW_TRIPLE}-windres)

# Libraries and packages of the target come from the cross root; the
# header-only ones (CLI11, nlohmann/json) are taken from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${STAMPWRIGHT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# No runtime DLL of the compiler (libstdc++, libgcc, winpthread) is needed,
# and the programs carry no symbols.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")

# The 64-bit test programs run under wine64 where it is installed.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
