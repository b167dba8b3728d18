# The libFuzzer targets in fuzz/ (fuzz_passwd, fuzz_path, fuzz_lookpath,
# fuzz_status, fuzz_settings, fuzz_ipc, fuzz_server_view), built with clang
# and -DOSTRELO_FUZZ=ON. Their flags, and the instrumentation of the rest of that build, are those of ostrelo_flags
# (cmake/Flags.cmake); only the libFuzzer driver is linked here.

if(OSTRELO_FUZZ_BUILD)
  foreach(name passwd path lookpath status settings ipc server_view)
    add_executable(fuzz_${name} fuzz/${name}_fuzz.cpp)
    target_link_libraries(fuzz_${name} PRIVATE ostrelo_core ostrelo_flags)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES OSTRELO_FUZZER ON)
  endforeach()
endif()
