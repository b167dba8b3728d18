// What the entry module provides to the library, for the unit tests: fixed
// constants, and a fatal error that throws so that tests can observe it.
#include <cstdarg>
#include <utility>

#include "main.h"
#include "platform/console.h"
#include "support.h"

namespace ostrelo {

const std::string_view serverHost = "rd.example.test";
const std::string_view serverKey = "Q6kXG52FBAPOnfg5cl8X5+qCRNAA+PUrv3dv9QRaJNc=";
const std::string_view packageURL =
    "https://github.com/rustdesk/rustdesk/releases/download/1.4.6/rustdesk-1.4.6-x86_64.deb";
const Digest packageDigest{};

void fatalf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = vformatText(format, args);
    va_end(args);
    throw FatalError{std::move(message)};
}

}  // namespace ostrelo
