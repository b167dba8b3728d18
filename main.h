// What the program's entry module offers the other modules: the built-in
// constants and the fatal error.
#pragma once

#include <string_view>

#include "download.h"

namespace ostrelo {

extern const std::string_view serverHost;
extern const std::string_view serverKey;
extern const std::string_view packageURL;
extern const Digest packageDigest;

// Prints "\nERRO: " and the formatted message with a line end, and ends the
// process with exit status 1.
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ostrelo
