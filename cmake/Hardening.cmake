# The hardening Debian applies to its own packages (what dpkg-buildflags gives
# with hardening=+all): position-independent executables, a strong stack
# protector, fortified libc calls and a read-only, eagerly bound relocation
# table. Flags given from outside (CMAKE_CXX_FLAGS, CXXFLAGS) are kept: these
# are added to them.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_link_options(-Wl,-z,relro -Wl,-z,now)

# _FORTIFY_SOURCE works only with optimisation, and a level chosen from
# outside wins.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _ostrelo_build_type)
if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CPPFLAGS}" MATCHES "_FORTIFY_SOURCE"
   AND NOT _ostrelo_build_type STREQUAL "DEBUG")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()
