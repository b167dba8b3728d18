/*
 * Words a failed call on one line: "open", "/x" and ENOENT give "open /x: No such file or
 * directory", and an empty path drops out with its space.
 */
#include "platform/error.h"

#include <cstring>

namespace ostrelo {

Error systemError(std::string_view op, std::string_view path, int errnum) {
    std::string message;
    message.append(op);
    if (!path.empty()) {
        message += ' ';
        message.append(path);
    }
    message += ": ";
    message += strerrordesc_np(errnum) != nullptr ? strerrordesc_np(errnum) : "unknown error";
    return errorOf(std::move(message));
}

}  // namespace ostrelo
