// Creating directories and replacing a file's content all at once.
#pragma once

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

}  // namespace ostrelo
