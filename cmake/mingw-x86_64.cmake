# Cross build of the tool for 64-bit Windows with MinGW-w64: the same code as
# the 32-bit build, for testing it under Wine on hosts that cannot run 32-bit
# code.
#
# The -posix compilers use the winpthreads thread model, which std::thread
# and std::mutex need. Everything the C++ runtime brings is linked in
# statically, so xtrov.exe and rivovidir.dll need no DLL beyond the system's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(XTROV_MINGW_TRIPLET x86_64-w64-mingw32)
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
