# Read by cpack after the build (CPACK_PROJECT_CONFIG_FILE, set in
# Packaging.cmake), before it makes the Debian package: the package's
# Depends are the built-in relations (CPACK_OSTRELO_DEPENDS) followed by the
# library packages dpkg-shlibdeps finds the binary using, less those the
# built-in relations name already. CPack's own dpkg-shlibdeps step would list
# such a package a second time (libcurl4 with dpkg-shlibdeps' lower floor).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
include("${CPACK_OSTRELO_BINARY_FILE}")

find_program(_ostrelo_shlibdeps dpkg-shlibdeps)
if(NOT _ostrelo_shlibdeps)
  message(FATAL_ERROR "dpkg-shlibdeps (package dpkg-dev) is needed to build the Debian package")
endif()
# -xNAME leaves a package out of what dpkg-shlibdeps prints.
set(_ostrelo_exclude "")
string(REPLACE "," ";" _ostrelo_relations "${CPACK_OSTRELO_DEPENDS}")
foreach(relation IN LISTS _ostrelo_relations)
  string(REGEX MATCH "^[ ]*([a-z0-9][a-z0-9.+-]*)" _ "${relation}")
  list(APPEND _ostrelo_exclude "-x${CMAKE_MATCH_1}")
endforeach()
# dpkg-shlibdeps wants a debian/control below the directory it runs in.
set(_ostrelo_dir "${CPACK_OSTRELO_SHLIBDEPS_DIR}")
file(REMOVE_RECURSE "${_ostrelo_dir}")
file(WRITE "${_ostrelo_dir}/debian/control" "")
execute_process(
  COMMAND "${_ostrelo_shlibdeps}" -O ${_ostrelo_exclude} "${OSTRELO_PACKAGED_BINARY}"
  WORKING_DIRECTORY "${_ostrelo_dir}"
  OUTPUT_VARIABLE _ostrelo_out ERROR_VARIABLE _ostrelo_err RESULT_VARIABLE _ostrelo_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${_ostrelo_dir}")
if(NOT _ostrelo_rc EQUAL 0 OR NOT _ostrelo_out MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps ${OSTRELO_PACKAGED_BINARY}: exit status ${_ostrelo_rc}: "
                      "${_ostrelo_err}${_ostrelo_out}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_OSTRELO_DEPENDS}, ${CMAKE_MATCH_1}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
