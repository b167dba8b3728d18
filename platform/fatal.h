// The fatal error: the one way the run ends early.
#pragma once

namespace ostrelo {

// Prints "\nERRO: " and the formatted message with a line end, and ends the
// process with exit status 1. Nothing the run has opened is closed or removed
// first.
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ostrelo
