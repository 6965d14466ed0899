# Cross build of the tool for 64-bit Windows with MinGW-w64: the same code as
# the 32-bit build, for testing it under Wine on hosts that cannot run 32-bit
# code.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(XTROV_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
