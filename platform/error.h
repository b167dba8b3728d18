// Error values: either success or a failure carrying a one-line message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrelo {

struct Error {
    std::optional<std::string> text;

    explicit operator bool() const { return text.has_value(); }
    [[nodiscard]] const std::string& message() const { return *text; }
};

inline Error noError() {
    return {};
}
inline Error errorOf(std::string message) {
    return Error{std::move(message)};
}

// "op path: <description of errnum>", the way the platform words a failed call.
Error systemError(std::string_view op, std::string_view path, int errnum);

}  // namespace ostrelo
