// Hexadecimal text of bytes, both ways.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ostrelo {

// Lower-case hexadecimal text of the bytes, two digits each.
inline std::string hexText(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

// The value of one hexadecimal digit, either case. Throws otherwise, which in
// a constant expression stops the compilation.
constexpr unsigned char hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned char>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned char>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned char>(c - 'A' + 10);
    }
    throw "a character that is not a hexadecimal digit";
}

// The N bytes written as exactly 2 * N hexadecimal digits. Throws otherwise.
template <size_t N>
constexpr std::array<unsigned char, N> bytesFromHex(std::string_view hex) {
    if (hex.size() != 2 * N) {
        throw "not the expected number of hexadecimal digits";
    }
    std::array<unsigned char, N> bytes{};
    for (size_t i = 0; i < N; ++i) {
        bytes[i] = static_cast<unsigned char>(hexDigitValue(hex[2 * i]) << 4 |
                                              hexDigitValue(hex[2 * i + 1]));
    }
    return bytes;
}

}  // namespace ostrelo
