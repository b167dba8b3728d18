// Download of the client package.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace ostrelo {

using Digest = std::array<unsigned char, 32>;

// Fetches `url` over HTTPS into `destination`, showing a progress line while
// the body arrives, and checks the SHA-256 digest of what was written. The
// file is created only when the final response is a 200.
Error downloadFile(const std::string& destination, const std::string& url, const Digest& expected);

// The progress line for `received` of `announced` bytes, in decimal megabytes.
std::string progressLine(int64_t received, int64_t announced);

}  // namespace ostrelo
