// File descriptors: an owned descriptor, closed when it goes out of scope,
// and writing a whole text to one.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace ostrelo {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

    // Closes the descriptor now; returns the errno of a failed close, or 0.
    int close() {
        int result = 0;
        if (fd_ >= 0 && ::close(fd_) != 0) {
            result = errno;
        }
        fd_ = -1;
        return result;
    }

    // Closes the descriptor held (if any) and takes `fd`. Where the result of
    // the close matters, a written file's, close() comes first.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Writes all of `data` to `fd`, again after a short write or an interruption.
// A failure is "write WHAT: <description>".
Error writeAll(int fd, std::string_view data, std::string_view what);

}  // namespace ostrelo
