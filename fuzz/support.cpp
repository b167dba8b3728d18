// What the entry module provides to the library, for the fuzz programs: fixed
// constants, and a fatal error that none of the fuzzed functions may reach.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "main.h"

namespace ostrelo {

const std::string_view serverHost = "rd.fuzz.test";
const std::string_view serverKey = "Q6kXG52FBAPOnfg5cl8X5+qCRNAA+PUrv3dv9QRaJNc=";
const std::string_view packageURL =
    "https://github.com/rustdesk/rustdesk/releases/download/1.4.6/rustdesk-1.4.6-x86_64.deb";
const Digest packageDigest{};

void fatalf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    (void)std::fputs("fatalf reached from a fuzzed function: ", stderr);
    (void)std::vfprintf(stderr, format, args);
    va_end(args);
    std::abort();
}

}  // namespace ostrelo
