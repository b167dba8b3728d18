/*
 * Writes a text in as many write(2) calls as it takes, cutting from the front of the view what
 * each call accepted.
 */
#include "platform/fd.h"

namespace ostrelo {

Error writeAll(int fd, std::string_view data, std::string_view what) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError("write", what, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return noError();
}

}  // namespace ostrelo
