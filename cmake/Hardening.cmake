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

# Newer Debian releases (dpkg 1.22 on) add stack clash protection and, on
# x86, control-flow protection; they cost nothing where they are not needed.
include(CheckCXXCompilerFlag)
foreach(_ostrelo_flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "OSTRELO_HAS${_ostrelo_flag}" _ostrelo_var)
  check_cxx_compiler_flag(${_ostrelo_flag} ${_ostrelo_var})
  if(${_ostrelo_var})
    add_compile_options(${_ostrelo_flag})
  endif()
endforeach()

# _FORTIFY_SOURCE works only with optimisation (with -O0 glibc warns and
# ignores it), and a level chosen from outside wins. The flags that count are
# the outside ones and those of the build type; the last -O among them decides.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _ostrelo_build_type)
set(_ostrelo_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_ostrelo_build_type}}")
string(REGEX MATCHALL "(^| )-O[^ ]*" _ostrelo_levels "${_ostrelo_flags}")
list(POP_BACK _ostrelo_levels _ostrelo_level)
string(STRIP "${_ostrelo_level}" _ostrelo_level)
if(NOT "${_ostrelo_flags} ${CMAKE_CPPFLAGS}" MATCHES "_FORTIFY_SOURCE"
   AND NOT _ostrelo_level STREQUAL ""
   AND NOT _ostrelo_level STREQUAL "-O0")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()
