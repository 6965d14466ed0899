# xtrov_add_resource(<target> <name> <type> <file>)
#
# Links the bytes of <file> into <target> as the resource <name> of the
# numeric <type>, one record of the section that platform/resources.h reads.
function(xtrov_add_resource target name type file)
  if(NOT name MATCHES "^[A-Za-z0-9_]+$")
    message(FATAL_ERROR "xtrov_add_resource: resource name '${name}' must be letters, digits or _")
  endif()
  if(NOT type MATCHES "^[0-9]+$")
    message(FATAL_ERROR "xtrov_add_resource: resource type '${type}' must be a number")
  endif()
  get_filename_component(RESOURCE_FILE "${file}" ABSOLUTE)
  if(NOT EXISTS "${RESOURCE_FILE}")
    message(FATAL_ERROR "xtrov_add_resource: no file ${RESOURCE_FILE}")
  endif()
  set(RESOURCE_NAME "${name}")
  set(RESOURCE_TYPE "${type}")
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_resource_${name}.S")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/resource.S.in" "${generated}" @ONLY)
  # The assembler reads the data itself, so the build must know to redo it.
  set_source_files_properties("${generated}" PROPERTIES OBJECT_DEPENDS "${RESOURCE_FILE}")
  target_sources(${target} PRIVATE "${generated}")
endfunction()
