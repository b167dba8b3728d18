// Run-time settings of the sanitizers, linked into every program of a
// sanitizer build (OSTRELO_SANITIZE). A report ends the program with exit
// status 86, a status the tool itself never uses, so that a test expecting
// the tool's status 1 after a fatal error cannot take a report for it.
// Environment variables (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) still
// override these where a test passes them on.

// The names are the sanitizer runtime's own interface, reserved as they are.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "exitcode=86:detect_leaks=1:detect_stack_use_after_return=1:"
           "check_initialization_order=1:strict_init_order=1:strict_string_checks=1";
}

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
    return "exitcode=86";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    return "exitcode=86:halt_on_error=1:print_stacktrace=1";
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
