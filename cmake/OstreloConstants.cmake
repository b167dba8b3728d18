# Checks of the built-in constants. A bad value stops the configuration with a
# message that names the variable and what is wrong with it.

# The defaults of the built-in constants, each written only here: the cache
# variables of CMakeLists.txt start from them, and the tests of these checks
# (tests/CMakeLists.txt) change one at a time. The release path is the one a
# package URL must have; tests/e2e/harness.py reads it from this file.
set(OSTRELO_RELEASE_PATH "/rustdesk/rustdesk/releases/download/1.4.6/rustdesk-1.4.6-x86_64.deb")
set(OSTRELO_DEFAULT_HOST "rustdesk.quorvel.com.br")
set(OSTRELO_DEFAULT_KEY "Q6kXG52FBAPOnfg5cl8X5+qCRNAA+PUrv3dv9QRaJNc=")
set(OSTRELO_DEFAULT_URL "https://github.com${OSTRELO_RELEASE_PATH}")
set(OSTRELO_DEFAULT_SHA256 "0da46d7a7b252282ded5323f74319a10c1fa7271001d3b297b3def415c8c8f04")
set(OSTRELO_DEFAULT_LOCK_TIMEOUT "600")

# Sets ${out} to an empty text when ${host} is a DNS host name, else to why not.
function(ostrelo_dns_name_problem host out)
  set(problem "")
  string(LENGTH "${host}" length)
  if(host MATCHES "://")
    set(problem "it carries a scheme; give the bare host name")
  elseif(host MATCHES ":")
    set(problem "it carries a port; give the bare host name (the client uses its default ports)")
  elseif(length EQUAL 0)
    set(problem "it is empty")
  elseif(length GREATER 253)
    set(problem "it is longer than 253 characters")
  elseif(host MATCHES "\\.$" OR host MATCHES "^\\." OR host MATCHES "\\.\\.")
    set(problem "it has an empty label")
  else()
    string(REPLACE "." ";" labels "${host}")
    foreach(label IN LISTS labels)
      string(LENGTH "${label}" label_length)
      if(label_length GREATER 63)
        set(problem "its label '${label}' is longer than 63 characters")
        break()
      elseif(NOT label MATCHES "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?$")
        set(problem "its label '${label}' is not letters, digits and inner hyphens")
        break()
      endif()
    endforeach()
    if(problem STREQUAL "")
      list(GET labels -1 last)
      if(last MATCHES "^[0-9]+$")
        set(problem "it is an address or ends in a numeric label, not a DNS host name")
      endif()
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Validates the four constants; sets ${digest_out} to the digest in lower case.
function(ostrelo_check_constants host key url digest digest_out)
  ostrelo_dns_name_problem("${host}" problem)
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR "OSTRELO_SERVER_HOST='${host}' is not a DNS host name: ${problem}.")
  endif()

  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "OSTRELO_SERVER_KEY must be 44 characters of standard Base64 "
                        "(43 characters of A-Z a-z 0-9 + / and one '=') encoding the "
                        "server's 32-byte public key; got '${key}' (${key_length} characters).")
  endif()
  string(SUBSTRING "${key}" 42 1 last_char)
  if(NOT last_char MATCHES "^[AEIMQUYcgkosw048]$")
    message(FATAL_ERROR "OSTRELO_SERVER_KEY='${key}' is not canonical Base64 of 32 bytes: "
                        "its 43rd character '${last_char}' carries bits beyond the 32 bytes.")
  endif()

  if(NOT url MATCHES "^https://")
    message(FATAL_ERROR "OSTRELO_PACKAGE_URL='${url}' must be an https:// address.")
  endif()
  if(NOT url MATCHES "^https://([^/:?#@]+)(:[0-9]+)?(/.*)$")
    message(FATAL_ERROR "OSTRELO_PACKAGE_URL='${url}' has no valid host part.")
  endif()
  set(url_host "${CMAKE_MATCH_1}")
  set(url_port "${CMAKE_MATCH_2}")
  set(url_path "${CMAKE_MATCH_3}")
  ostrelo_dns_name_problem("${url_host}" problem)
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR "OSTRELO_PACKAGE_URL='${url}': host '${url_host}' is not a DNS host name: ${problem}.")
  endif()
  if(NOT url_port STREQUAL "")
    string(SUBSTRING "${url_port}" 1 -1 port_number)
    if(port_number LESS 1 OR port_number GREATER 65535)
      message(FATAL_ERROR "OSTRELO_PACKAGE_URL='${url}': port ${port_number} is out of range.")
    endif()
  endif()
  if(NOT url_path STREQUAL OSTRELO_RELEASE_PATH)
    message(FATAL_ERROR "OSTRELO_PACKAGE_URL='${url}' must have the path "
                        "${OSTRELO_RELEASE_PATH} (release 1.4.6 for x86-64), "
                        "with no query or fragment.")
  endif()

  string(LENGTH "${digest}" digest_length)
  if(NOT digest_length EQUAL 64 OR NOT digest MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "OSTRELO_PACKAGE_SHA256='${digest}' must be 64 hexadecimal digits "
                        "(the SHA-256 of the package file).")
  endif()
  string(TOLOWER "${digest}" lower)
  set(${digest_out} "${lower}" PARENT_SCOPE)
endfunction()

# The wait for the package system's lock: whole seconds, from 1 to a day.
function(ostrelo_check_lock_timeout seconds)
  if(NOT seconds MATCHES "^[1-9][0-9]*$" OR seconds GREATER 86400)
    message(FATAL_ERROR "OSTRELO_DPKG_LOCK_TIMEOUT='${seconds}' must be a whole number of "
                        "seconds from 1 to 86400.")
  endif()
endfunction()
