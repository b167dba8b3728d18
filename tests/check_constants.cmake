# Runs the checks of the built-in constants on the values given with -D, in a
# child CMake as a configuration with those values would, and compares the
# outcome with EXPECT: "accepted ..." for a value that must pass, otherwise a
# part of the complaint that must stop the configuration.
if(DEFINED INNER)
  include("${CMAKE_CURRENT_LIST_DIR}/../cmake/OstreloConstants.cmake")
  ostrelo_check_constants("${HOST}" "${KEY}" "${URL}" "${SHA256}" digest)
  ostrelo_check_lock_timeout("${LOCK_TIMEOUT}")
  message(STATUS "accepted, digest ${digest}")
  return()
endif()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -DINNER=1 "-DHOST=${HOST}" "-DKEY=${KEY}" "-DURL=${URL}"
          "-DSHA256=${SHA256}" "-DLOCK_TIMEOUT=${LOCK_TIMEOUT}" -P "${CMAKE_CURRENT_LIST_FILE}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
string(FIND "${flat}" "${EXPECT}" found)
if(EXPECT MATCHES "^accepted")
  set(should_pass TRUE)
else()
  set(should_pass FALSE)
endif()
if(found EQUAL -1)
  message(FATAL_ERROR "expected '${EXPECT}' in the output, got: ${flat}")
endif()
if(should_pass AND NOT result EQUAL 0)
  message(FATAL_ERROR "expected acceptance, the check failed: ${flat}")
endif()
if(NOT should_pass AND result EQUAL 0)
  message(FATAL_ERROR "expected the configuration to stop, it went on: ${flat}")
endif()
