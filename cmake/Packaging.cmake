# Installation and the Debian package.
#
#   cmake --install build [--prefix P]   puts ostrelo in P/sbin and its manual
#                                         pages in P/share/man (Portuguese in
#                                         man8, English in en/man8)
#   cpack --config build/CPackConfig.cmake
#                                         builds ostrelo_<version>_amd64.deb
#
# The package is built by CPack's DEB generator from this same build: the
# built-in server values and package source are the CMake cache variables, so
# an organisation builds its own package with the same -D options it builds the
# tool with, and the package version is the project's.
include(GNUInstallDirs)

find_program(OSTRELO_GZIP gzip)
if(NOT OSTRELO_GZIP)
  message(FATAL_ERROR "gzip is needed to compress the manual pages and the package changelog")
endif()

# Compressed with -n: no name and time stamp inside, so the same sources give
# the same bytes (lintian: package-contains-timestamped-gzip).
set(_ostrelo_gz_dir "${CMAKE_BINARY_DIR}/packaging")
set(_ostrelo_gz_files "")
function(_ostrelo_gzip source output)
  string(REGEX REPLACE "\\.gz$" "" plain "${output}")
  get_filename_component(dir "${output}" DIRECTORY)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${plain}"
    COMMAND "${OSTRELO_GZIP}" -9 -n -f "${plain}"
    DEPENDS "${source}"
    COMMENT "Compressing ${source}"
    VERBATIM)
  set(_ostrelo_gz_files ${_ostrelo_gz_files} "${output}" PARENT_SCOPE)
endfunction()

set(_ostrelo_changelog "${PROJECT_SOURCE_DIR}/packaging/changelog")

# The package's changelog names the version being packaged, and its newest
# entry's date is the manual pages' date.
file(STRINGS "${_ostrelo_changelog}" _ostrelo_changelog_lines)
list(GET _ostrelo_changelog_lines 0 _ostrelo_changelog_top)
if(NOT _ostrelo_changelog_top MATCHES "^ostrelo \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: first line is not an entry header: ${_ostrelo_changelog_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(WARNING "packaging/changelog starts with version ${CMAKE_MATCH_1}, the project is "
                  "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} before packaging")
endif()
set(OSTRELO_MAN_DATE "")
foreach(line IN LISTS _ostrelo_changelog_lines)
  if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(_day "${CMAKE_MATCH_1}")
    set(_year "${CMAKE_MATCH_3}")
    set(_ostrelo_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND _ostrelo_months "${CMAKE_MATCH_2}" _month)
    math(EXPR _month "${_month} + 1")
    if(_month LESS 10)
      set(_month "0${_month}")
    endif()
    if(_day LESS 10)
      set(_day "0${_day}")
    endif()
    set(OSTRELO_MAN_DATE "${_year}-${_month}-${_day}")
    break()
  endif()
endforeach()
if(OSTRELO_MAN_DATE STREQUAL "")
  message(FATAL_ERROR "packaging/changelog: no trailer line with a date in its newest entry")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_ostrelo_changelog}")

# The manual pages show the values built into this build.
set(_ostrelo_man_pt "${_ostrelo_gz_dir}/man/ostrelo.8")
set(_ostrelo_man_en "${_ostrelo_gz_dir}/man/en/ostrelo.8")
configure_file("${PROJECT_SOURCE_DIR}/man/ostrelo.8.in" "${_ostrelo_man_pt}" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/man/en/ostrelo.8.in" "${_ostrelo_man_en}" @ONLY)
_ostrelo_gzip("${_ostrelo_man_pt}" "${_ostrelo_gz_dir}/ostrelo.8.gz")
_ostrelo_gzip("${_ostrelo_man_en}" "${_ostrelo_gz_dir}/en/ostrelo.8.gz")
_ostrelo_gzip("${_ostrelo_changelog}" "${_ostrelo_gz_dir}/changelog.gz")
add_custom_target(ostrelo_docs ALL DEPENDS ${_ostrelo_gz_files})

# The settings file this build's ostrelo writes, byte for byte, so that what
# a package would write can be read off the package without running it (the
# rollout's check mode compares the hosts' files with it on the controller).
# A unit test holds it against the program's own content.
set(OSTRELO_SETTINGS_FILE "${_ostrelo_gz_dir}/RustDesk2.toml")
file(CONFIGURE OUTPUT "${OSTRELO_SETTINGS_FILE}"
     CONTENT "rendezvous_server = '@OSTRELO_SERVER_HOST@'
nat_type = 1
serial = 0

[options]
custom-rendezvous-server = '@OSTRELO_SERVER_HOST@'
relay-server = '@OSTRELO_SERVER_HOST@'
key = '@OSTRELO_SERVER_KEY@'
" @ONLY NEWLINE_STYLE UNIX)

# The client's package this build's ostrelo installs: its file name, where it
# is downloaded from and its SHA-256, from the same cache variables as the
# built-in constants, so that the rollout can fetch, check and send that very
# package from the controller. A unit test holds it against the constants.
string(TOLOWER "${OSTRELO_PACKAGE_SHA256}" _ostrelo_client_sha256)
get_filename_component(_ostrelo_client_file "${OSTRELO_PACKAGE_URL}" NAME)
if(NOT _ostrelo_client_file MATCHES "^rustdesk-([0-9.]+)-x86_64\\.deb$")
  message(FATAL_ERROR "OSTRELO_PACKAGE_URL does not end in rustdesk-VERSION-x86_64.deb: ${OSTRELO_PACKAGE_URL}")
endif()
set(_ostrelo_client_version "${CMAKE_MATCH_1}")
set(OSTRELO_CLIENT_FILE "${_ostrelo_gz_dir}/client.json")
file(CONFIGURE OUTPUT "${OSTRELO_CLIENT_FILE}"
     CONTENT "{\"file\": \"@_ostrelo_client_file@\", \"version\": \"@_ostrelo_client_version@\", \"url\": \"@OSTRELO_PACKAGE_URL@\", \"sha256\": \"@_ostrelo_client_sha256@\"}
" @ONLY NEWLINE_STYLE UNIX)

install(TARGETS ostrelo RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
install(FILES "${OSTRELO_SETTINGS_FILE}" "${OSTRELO_CLIENT_FILE}" DESTINATION "${CMAKE_INSTALL_DATADIR}/ostrelo")
install(FILES "${_ostrelo_gz_dir}/ostrelo.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${_ostrelo_gz_dir}/en/ostrelo.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/en/man8")
install(FILES "${_ostrelo_gz_dir}/changelog.gz" "${PROJECT_SOURCE_DIR}/packaging/copyright"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# ---------------------------------------------------------------- the package
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ostrelo")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quorvel Tecnologia")
set(CPACK_PACKAGE_CONTACT "Quorvel Tecnologia <suporte@quorvel.com.br>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "installs the RustDesk client and points it at the organisation's server")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvel Tecnologia <suporte@quorvel.com.br>")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The extended description: CPack puts the summary above it, indents each
# line and turns the empty line into the paragraph separator.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Run through sudo, the tool installs the RustDesk remote-desktop client
from its official 1.4.6 x86-64 package (downloaded over HTTPS and checked
against a built-in SHA-256 digest) when the client is missing, and writes
the client's server settings (RustDesk2.toml) for the user who invoked sudo,
naming the organisation's own rendezvous and relay server and its key.

The server, its key and the package source are fixed when the package is
built; the tool takes no options and keeps no state.")
# Libraries from dpkg-shlibdeps (each at the oldest version that has every
# symbol the binary uses), plus what it cannot see. Each floor is the oldest
# that gives what the tool relies on, so that the oldest release the tool is
# meant for (Ubuntu 22.04) can install the package whatever host built it:
#   libcurl4 (>= 7.81.0)  dpkg-shlibdeps says 7.16.2, but below 7.81 the
#                         https-only settings are not all there; the floor
#                         CMake asks for (OSTRELO_CURL_MINIMUM) is the one here
#   dpkg (>= 1.19.1)      dpkg -i and dpkg-query -W are older; the frontend lock
#                         (/var/lib/dpkg/lock-frontend) came with 1.19.1
#   apt                   apt-get -f install -y: every apt has it
#   libc-bin (>= 2.34)    getent: every libc-bin has it; 2.34 is the C library
#                         the binary needs anyway (GLIBC_2.34)
#   coreutils (>= 8.32)   chown -R USER:USER: far older; 8.32 is the oldest
#                         release's (Ubuntu 22.04, Debian 11)
# dpkg, libc-bin and coreutils are essential and so must carry a version
# (lintian: depends-on-essential-package-without-using-version). systemctl is
# used only when present. The libraries that dpkg-shlibdeps finds follow,
# each package once: cmake/PackagingDepends.cmake forms the field when cpack
# runs, after the build.
set(CPACK_OSTRELO_DEPENDS
    "libcurl4 (>= ${OSTRELO_CURL_MINIMUM}), dpkg (>= 1.19.1), apt, libc-bin (>= 2.34), coreutils (>= 8.32)")
set(CPACK_OSTRELO_SHLIBDEPS_DIR "${CMAKE_BINARY_DIR}/packaging/shlibdeps")
set(CPACK_OSTRELO_BINARY_FILE "${CMAKE_BINARY_DIR}/packaging/binary.cmake")
file(GENERATE OUTPUT "${CPACK_OSTRELO_BINARY_FILE}"
     CONTENT "set(OSTRELO_PACKAGED_BINARY \"$<TARGET_FILE:ostrelo>\")\n")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackagingDepends.cmake")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")

include(CPack)
