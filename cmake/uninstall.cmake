# cmake -DBUILD_DIR=... -P uninstall.cmake: removes what the last
# `cmake --install` of that build put in place (install_manifest.txt, below
# the DESTDIR it was given), then the folders left empty by that, up to the
# install prefix.
set(manifest "${BUILD_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "nothing to uninstall: ${manifest} is missing (it is written by cmake --install)")
endif()
file(STRINGS "${manifest}" installed)
# Sets destdir (perhaps empty) and prefix, those of that install.
include("${BUILD_DIR}/install_prefix.cmake")
set(prefix "${destdir}${prefix}")
set(dirs "")
foreach(entry IN LISTS installed)
  set(file "${destdir}${entry}")
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    get_filename_component(dir "${file}" DIRECTORY)
    list(APPEND dirs "${dir}")
  endif()
endforeach()
# Each folder left empty goes, then its parent if that is empty now, never
# the prefix itself or anything above it.
list(REMOVE_DUPLICATES dirs)
foreach(dir IN LISTS dirs)
  while(prefix AND NOT dir STREQUAL prefix AND IS_DIRECTORY "${dir}")
    cmake_path(IS_PREFIX prefix "${dir}" NORMALIZE below)
    file(GLOB left "${dir}/*" "${dir}/.*")
    if(NOT below OR left)
      break()
    endif()
    file(REMOVE_RECURSE "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
file(REMOVE "${manifest}")
