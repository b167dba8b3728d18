# Every compile and link flag the project adds, as the usage requirements of
# one interface library, ostrelo_flags, that every target compiling code links
# (PRIVATE). Nothing here is set directory-wide, so neither the order of the
# include()s nor where a target is declared changes what it is built with.
#
#   ostrelo_warnings         the warnings the sources are kept free of
#   ostrelo_hardening        Debian's hardening
#   ostrelo_instrumentation  the sanitizer and fuzz builds (empty otherwise)
#
# Flags given from outside (CMAKE_CXX_FLAGS, CXXFLAGS, LDFLAGS) stay in force:
# these are added to them.

add_library(ostrelo_flags INTERFACE)
target_link_libraries(ostrelo_flags INTERFACE
  ostrelo_hardening ostrelo_instrumentation ostrelo_warnings)

# ------------------------------------------------------------------ warnings
# Also used for the C stand-in library of the end-to-end suite.
set(OSTRELO_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
add_library(ostrelo_warnings INTERFACE)
target_compile_options(ostrelo_warnings INTERFACE ${OSTRELO_WARNING_FLAGS}
                       $<$<BOOL:${OSTRELO_WERROR}>:-Werror>)

# ----------------------------------------------------------------- hardening
# The hardening Debian applies to its own packages (what dpkg-buildflags gives
# with hardening=+all): position-independent executables, a strong stack
# protector, fortified libc calls and a read-only, eagerly bound relocation
# table.
add_library(ostrelo_hardening INTERFACE)
include(CheckPIESupported)
check_pie_supported()
set_property(TARGET ostrelo_hardening PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)
target_compile_options(ostrelo_hardening INTERFACE
  -fstack-protector-strong -Wformat -Werror=format-security)
target_link_options(ostrelo_hardening INTERFACE -Wl,-z,relro -Wl,-z,now)

# Newer Debian releases (dpkg 1.22 on) add stack clash protection and, on
# x86, control-flow protection; they cost nothing where they are not needed.
include(CheckCXXCompilerFlag)
foreach(_ostrelo_flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "OSTRELO_HAS${_ostrelo_flag}" _ostrelo_var)
  check_cxx_compiler_flag(${_ostrelo_flag} ${_ostrelo_var})
  if(${_ostrelo_var})
    target_compile_options(ostrelo_hardening INTERFACE ${_ostrelo_flag})
  endif()
endforeach()

# _FORTIFY_SOURCE works only with optimisation (with -O0 glibc warns and
# ignores it), and a level chosen from outside wins. The flags that count are
# the outside ones and those of the build type; the last -O among them decides.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _ostrelo_build_type)
set(_ostrelo_outside_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_ostrelo_build_type}}")
string(REGEX MATCHALL "(^| )-O[^ ]*" _ostrelo_levels "${_ostrelo_outside_flags}")
list(POP_BACK _ostrelo_levels _ostrelo_level)
string(STRIP "${_ostrelo_level}" _ostrelo_level)
if(NOT "${_ostrelo_outside_flags} ${CMAKE_CPPFLAGS}" MATCHES "_FORTIFY_SOURCE"
   AND NOT _ostrelo_level STREQUAL ""
   AND NOT _ostrelo_level STREQUAL "-O0")
  target_compile_definitions(ostrelo_hardening INTERFACE _FORTIFY_SOURCE=2)
endif()

# ----------------------------------------------------------- instrumentation
#   -DOSTRELO_SANITIZE=ON   every program and library of the build, the test
#                           programs and the end-to-end variant included, is
#                           built with AddressSanitizer (with leak detection)
#                           and UndefinedBehaviorSanitizer; any report ends the
#                           program with exit status 86 (sanitizer_defaults.cpp,
#                           linked into every program but the fuzz targets)
#   -DOSTRELO_FUZZ=ON       with clang only: the same, with coverage feedback
#                           for libFuzzer in every object, assertions live
#                           (NDEBUG undefined), and the fuzz targets of
#                           cmake/Quality.cmake; OSTRELO_FUZZ_BUILD says
#                           whether they are built
option(OSTRELO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(OSTRELO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(OSTRELO_FUZZ_BUILD OFF)
if(OSTRELO_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(OSTRELO_FUZZ_BUILD ON)
  else()
    message(WARNING "OSTRELO_FUZZ needs clang (configure with CXX=clang++); "
                    "no fuzz targets are built with ${CMAKE_CXX_COMPILER_ID}")
  endif()
endif()

add_library(ostrelo_instrumentation INTERFACE)
if(OSTRELO_SANITIZE OR OSTRELO_FUZZ_BUILD)
  set(_ostrelo_sanitizers "address,undefined")
  target_compile_options(ostrelo_instrumentation INTERFACE
    -fsanitize=${_ostrelo_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all
    $<$<BOOL:${OSTRELO_FUZZ_BUILD}>:-fsanitize=fuzzer-no-link>)
  target_link_options(ostrelo_instrumentation INTERFACE -fsanitize=${_ostrelo_sanitizers})
  # The fuzz build keeps assertions live whatever its build type, as a
  # distribution's build (build type None) does: an assertion of toml++ that a
  # settings text reaches is a finding, not a silent assumption.
  target_compile_options(ostrelo_instrumentation INTERFACE
    $<$<BOOL:${OSTRELO_FUZZ_BUILD}>:-UNDEBUG>)
  # Every program but the fuzz targets (those with the property
  # OSTRELO_FUZZER) gets the sanitizers' settings of sanitizer_defaults.cpp.
  target_sources(ostrelo_instrumentation INTERFACE
    "$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:OSTRELO_FUZZER>>>>:${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cpp>")
endif()
