// Stream sockets with bounded waits: a Unix socket reached without following
// symbolic links, a TCP connection with a timeout, and framed messages sent
// and received before a deadline.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

namespace ostrelo {

using Deadline = std::chrono::steady_clock::time_point;

// An error of a socket call; timedOut where the deadline passed first.
struct SocketError {
    Error error;
    bool timedOut = false;

    explicit operator bool() const { return static_cast<bool>(error); }
};

// Why a Unix socket could not be reached.
enum class UnixSocketFailure {
    None,
    Missing,       // the directory or the socket is not there
    NotDirectory,  // the directory is something else, a symbolic link say
    NotSocket,     // the name is something else
    Connect,       // connect() failed
    Other,         // another call failed
};

struct UnixSocketResult {
    UniqueFd fd;
    UnixSocketFailure failure = UnixSocketFailure::None;
    Error error;
};

// Connects to the socket NAME in the directory DIR (an absolute path whose
// parents are trusted, such as /tmp), following no symbolic link at DIR or
// at NAME: each is opened with O_PATH|O_NOFOLLOW and checked to be a
// directory and a socket, and the connection goes through the opened
// descriptor's /proc/self/fd entry, so that what was checked is what is
// reached. The socket is non-blocking.
UnixSocketResult connectUnixNoFollow(const std::string& dir, const std::string& name);

// Connects a non-blocking TCP socket to the address, giving up at the
// deadline. `what` names the peer in the error ("connect(WHAT): ...").
SocketError connectStream(const sockaddr* address, socklen_t length, std::string_view what,
                          Deadline deadline, UniqueFd& out);

// Sends all of `data` on the non-blocking socket before the deadline.
SocketError sendAllBefore(int fd, std::string_view data, Deadline deadline);

// Receives one framed message (platform/bytes_codec.h) before the deadline.
// `buffer` keeps what arrived past it, for the next call. A frame announced
// longer than maxPayload, and a peer that closes the connection before a
// whole frame, are errors.
SocketError receiveFrame(int fd, Deadline deadline, size_t maxPayload, std::string& buffer,
                         std::string& payload);

}  // namespace ostrelo
