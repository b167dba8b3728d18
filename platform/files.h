// Creating directories, replacing a file's content all at once, and reading
// a small file that may be anything.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ostrelo {

// Creates `dir` with its missing parents (0755 before the umask). A directory
// that is there already is accepted as it is.
Error makeDirs(const std::string& dir);

// Replaces `path` atomically with `content`: a new file beside it, written and
// synced, renamed over the old one. An existing file's permission bits are
// kept; a new one gets 0644 before the umask. On failure the old file is left
// as it was and the new one is removed.
Error replaceFile(const std::string& path, std::string_view content);

// The content of the regular file at `path` when it holds at most `limit`
// bytes. The name is not followed when it is a link, and opening it never
// waits (a FIFO or a device at the name is not read). Whatever stops the
// reading (no file, no permission, not a regular file, more than `limit`
// bytes, a read error) gives none; at most `limit` + 1 bytes are ever read.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit);

}  // namespace ostrelo
