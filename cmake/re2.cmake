# RE2, the linear-time regular expression engine of the query language,
# linked from its static archive so that the service needs nothing extra at
# run time. Debian ships it in libre2-dev.
find_path(RE2_INCLUDE_DIR re2/filtered_re2.h)
find_library(RE2_LIBRARY NAMES libre2.a re2)
if(NOT RE2_INCLUDE_DIR OR NOT RE2_LIBRARY)
  message(FATAL_ERROR "RE2 (re2/filtered_re2.h and its library) not found: install the Debian package "
                      "libre2-dev (scripts/install-build-packages does it)")
endif()
add_library(re2_engine INTERFACE)
target_include_directories(re2_engine SYSTEM INTERFACE ${RE2_INCLUDE_DIR})
target_link_libraries(re2_engine INTERFACE ${RE2_LIBRARY} Threads::Threads)
