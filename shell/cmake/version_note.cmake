# xtrov_version_note(<target> <major> <minor> <release> <build>)
#
# Gives <target> the version record that platform/version_info-posix.cpp describes,
# with file version <major>.<minor>.<release>.<build> (each 0 to 65535).
function(xtrov_version_note target major minor release build)
  foreach(part IN ITEMS major minor release build)
    set(value "${${part}}")
    if(NOT value MATCHES "^[0-9]+$" OR value GREATER 65535)
      message(FATAL_ERROR "xtrov_version_note: ${part} '${value}' is not a number from 0 to 65535")
    endif()
  endforeach()
  math(EXPR VERSION_MS "(${major} << 16) | ${minor}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR VERSION_LS "(${release} << 16) | ${build}" OUTPUT_FORMAT HEXADECIMAL)
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_note.S")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version_note.S.in" "${generated}" @ONLY)
  target_sources(${target} PRIVATE "${generated}")
endfunction()
