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

// Whether `curlTls`, the TLS library that libcurl reports
// (curl_version_info's ssl_version), is the OpenSSL whose version is `openssl`
// (OpenSSL_version(OPENSSL_VERSION_STRING)). libcurl names an OpenSSL 3 as
// "OpenSSL/" and that version, as in "OpenSSL/3.0.15"; one built with several
// TLS libraries names them all, separated by blanks, those not in use in
// parentheses. Null or empty texts match nothing.
bool isOurOpenssl(const char* curlTls, const char* openssl);

}  // namespace ostrelo
