#include "platform/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/bytes_codec.h"
#include "platform/console.h"

namespace ostrelo {

namespace {

// Waits for `events` on the descriptor until the deadline.
SocketError waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {errorOf("timed out"), true};
        }
        pollfd entry{fd, events, 0};
        const int n = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {systemError("poll", "", errno)};
        }
        if (n > 0) {
            return {};
        }
    }
}

}  // namespace

UnixSocketResult connectUnixNoFollow(const std::string& dir, const std::string& name) {
    UnixSocketResult result;
    const std::string path = dir + "/" + name;
    const auto fail = [&](UnixSocketFailure failure, Error err) {
        result.fd.reset();
        result.failure = failure;
        result.error = std::move(err);
        return std::move(result);
    };

    UniqueFd dirFd(::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.valid()) {
        const int err = errno;
        return fail(err == ENOENT ? UnixSocketFailure::Missing : UnixSocketFailure::Other,
                    systemError("open", dir, err));
    }
    struct stat st {};
    if (::fstat(dirFd.get(), &st) != 0) {
        return fail(UnixSocketFailure::Other, systemError("fstat", dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(UnixSocketFailure::NotDirectory, errorOf(dir + " is not a directory"));
    }
    UniqueFd nameFd(::openat(dirFd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!nameFd.valid()) {
        const int err = errno;
        return fail(err == ENOENT ? UnixSocketFailure::Missing : UnixSocketFailure::Other,
                    systemError("open", path, err));
    }
    if (::fstat(nameFd.get(), &st) != 0) {
        return fail(UnixSocketFailure::Other, systemError("fstat", path, errno));
    }
    if (!S_ISSOCK(st.st_mode)) {
        return fail(UnixSocketFailure::NotSocket, errorOf(path + " is not a socket"));
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string via = formatText("/proc/self/fd/%d", nameFd.get());
    if (via.size() >= sizeof address.sun_path) {
        return fail(UnixSocketFailure::Other, errorOf("connect(" + path + "): path too long"));
    }
    std::memcpy(address.sun_path, via.c_str(), via.size() + 1);

    result.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!result.fd.valid()) {
        return fail(UnixSocketFailure::Other, systemError("socket", "", errno));
    }
    int rc = 0;
    do {
        rc =
            ::connect(result.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        return fail(err == ENOENT ? UnixSocketFailure::Missing : UnixSocketFailure::Connect,
                    errorOf(formatText(
                        "connect(%s): %s", path.c_str(),
                        strerrordesc_np(err) != nullptr ? strerrordesc_np(err) : "unknown error")));
    }
    return result;
}

SocketError connectStream(const sockaddr* address, socklen_t length, std::string_view what,
                          Deadline deadline, UniqueFd& out) {
    UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return {systemError("socket", "", errno)};
    }
    const auto connectError = [&](int err) {
        return errorOf("connect(" + std::string(what) + "): " +
                       (strerrordesc_np(err) != nullptr ? strerrordesc_np(err) : "unknown error"));
    };
    if (::connect(fd.get(), address, length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            return {connectError(errno)};
        }
        if (SocketError err = waitFor(fd.get(), POLLOUT, deadline)) {
            return err;
        }
        int soError = 0;
        socklen_t size = sizeof soError;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &size) != 0) {
            return {systemError("getsockopt", "SO_ERROR", errno)};
        }
        if (soError != 0) {
            return {connectError(soError)};
        }
    }
    out = std::move(fd);
    return {};
}

SocketError sendAllBefore(int fd, std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (SocketError err = waitFor(fd, POLLOUT, deadline)) {
                    return err;
                }
                continue;
            }
            return {systemError("send", "", errno)};
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

SocketError receiveFrame(int fd, Deadline deadline, size_t maxPayload, std::string& buffer,
                         std::string& payload) {
    for (;;) {
        const FrameState state = frameState(buffer, maxPayload);
        if (state.kind == FrameState::Kind::TooLong) {
            return {errorOf(formatText("a frame of %zu bytes, more than the %zu expected",
                                       state.payloadLength, maxPayload))};
        }
        if (state.kind == FrameState::Kind::Frame) {
            payload = buffer.substr(state.headerLength, state.payloadLength);
            buffer.erase(0, state.total());
            return {};
        }
        if (SocketError err = waitFor(fd, POLLIN, deadline)) {
            return err;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return {systemError("recv", "", errno)};
        }
        if (n == 0) {
            return {errorOf(buffer.empty() ? "connection closed before an answer"
                                           : "connection closed inside a frame")};
        }
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace ostrelo
