# The Windows tool imports rivovidir.dll at load time, by name. Its import
# library is made from the library's module definition, not from a build of
# the library, so the tool links without one; the scripted test library
# exports through the same definition.
#
# On 32-bit Windows the functions are stdcall: the definition names them with
# their argument bytes, which --kill-at drops from the exported names.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(FIND_ARGUMENT_BYTES "@52")
  set(NO_ARGUMENT_BYTES "@0")
  set(kill_at --kill-at)
  set(RIVOVIDIR_DLL_LINK_OPTIONS -Wl,--kill-at)
else()
  set(FIND_ARGUMENT_BYTES "")
  set(NO_ARGUMENT_BYTES "")
  set(kill_at "")
  set(RIVOVIDIR_DLL_LINK_OPTIONS "")
endif()
set(RIVOVIDIR_DEF_FILE ${CMAKE_BINARY_DIR}/rivovidir.def)
configure_file(${CMAKE_CURRENT_LIST_DIR}/rivovidir.def.in ${RIVOVIDIR_DEF_FILE} @ONLY)

set(rivovidir_import_library ${CMAKE_BINARY_DIR}/lib/librivovidir.dll.a)
add_custom_command(OUTPUT ${rivovidir_import_library}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
  COMMAND ${CMAKE_DLLTOOL} --input-def ${RIVOVIDIR_DEF_FILE} --dllname rivovidir.dll ${kill_at}
          --output-lib ${rivovidir_import_library}
  DEPENDS ${RIVOVIDIR_DEF_FILE}
  COMMENT "Import library of rivovidir.dll")
add_custom_target(rivovidir_import_library DEPENDS ${rivovidir_import_library})
add_library(rivovidir INTERFACE)
target_link_libraries(rivovidir INTERFACE ${rivovidir_import_library})
add_dependencies(rivovidir rivovidir_import_library)
