# Quality builds: stricter warnings, the sanitizer build and the fuzz targets.
#
#   -DOSTRELO_SANITIZE=ON   every program and library of the build, the test
#                           programs and the end-to-end variant included, is
#                           built with AddressSanitizer (with leak detection)
#                           and UndefinedBehaviorSanitizer; any report ends the
#                           program with exit status 86
#   -DOSTRELO_FUZZ=ON       with clang only: the libFuzzer targets in fuzz/
#                           (fuzz_passwd, fuzz_path, fuzz_lookpath,
#                           fuzz_status), the whole build instrumented for them
#
# Flags given from outside (CMAKE_CXX_FLAGS, CXXFLAGS, LDFLAGS) stay in force:
# these options add to them.

option(OSTRELO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(OSTRELO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

# Warnings the sources are kept free of, beyond -Wall -Wextra.
target_compile_options(ostrelo_warnings INTERFACE -Wpedantic -Wconversion -Wshadow)

set(_ostrelo_sanitizers "address,undefined")
set(_ostrelo_sanitize_compile -fsanitize=${_ostrelo_sanitizers} -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
set(_ostrelo_sanitize_link -fsanitize=${_ostrelo_sanitizers})

set(_ostrelo_fuzz OFF)
if(OSTRELO_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_ostrelo_fuzz ON)
    # Coverage feedback for libFuzzer in every object; the fuzz programs link
    # the libFuzzer driver itself.
    list(APPEND _ostrelo_sanitize_compile -fsanitize=fuzzer-no-link)
  else()
    message(WARNING "OSTRELO_FUZZ needs clang (configure with CXX=clang++); "
                    "no fuzz targets are built with ${CMAKE_CXX_COMPILER_ID}")
  endif()
endif()

# Every target of the build that compiles or links code, in this directory and
# all below it.
function(_ostrelo_code_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  set(result "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      list(APPEND result ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _ostrelo_code_targets("${sub}" more)
    list(APPEND result ${more})
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Instruments all targets once the whole project is described, so that
# targets added after this file (or in directories read before it) are
# covered alike.
function(_ostrelo_instrument_all)
  _ostrelo_code_targets("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    target_compile_options(${target} PRIVATE ${_ostrelo_sanitize_compile})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type MATCHES "SHARED_LIBRARY|MODULE_LIBRARY")
      target_link_options(${target} PRIVATE ${_ostrelo_sanitize_link})
    endif()
    get_target_property(is_fuzzer ${target} OSTRELO_FUZZER)
    if(type STREQUAL "EXECUTABLE" AND NOT is_fuzzer)
      target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cpp")
    endif()
  endforeach()
endfunction()

if(OSTRELO_SANITIZE OR _ostrelo_fuzz)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _ostrelo_instrument_all)
endif()

if(_ostrelo_fuzz)
  foreach(name passwd path lookpath status)
    add_executable(fuzz_${name} fuzz/${name}_fuzz.cpp)
    target_link_libraries(fuzz_${name} PRIVATE ostrelo_core ostrelo_warnings)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES OSTRELO_FUZZER ON)
  endforeach()
endif()
