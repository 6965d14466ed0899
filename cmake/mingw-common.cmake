# What the MinGW-w64 cross builds share; the toolchain file of each target
# sets CMAKE_SYSTEM_PROCESSOR and XTROV_MINGW_TRIPLET, then includes this.
#
# The -posix compilers use the winpthreads thread model, which std::thread
# and std::mutex need. Everything the C++ runtime brings is linked in
# statically, so xtrov.exe and rivovidir.dll need no DLL beyond the system's.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${XTROV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${XTROV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_ASM_COMPILER ${XTROV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_RC_COMPILER ${XTROV_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${XTROV_MINGW_TRIPLET}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${XTROV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
