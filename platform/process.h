// Starting outside commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ostrelo {

struct LookResult {
    std::string path;  // set when the command was found
    Error error;       // set when it was not, or only in a relative directory
};

// Searches the directories of `searchPath` (a colon-separated list, an empty
// entry meaning the working directory) in order for the first file named
// `name` that is executable and not a directory. A first match in a relative
// directory is refused. A name containing a slash is used as it stands.
LookResult lookPathIn(std::string_view name, std::string_view searchPath);

// The same with the PATH of the environment.
LookResult lookPath(std::string_view name);

// How a finished command is reported: "" for exit status 0, otherwise
// "exit status N" or "signal: <description>" with " (core dumped)".
std::string waitStatusText(int status);

enum class Output {
    Inherit,     // stdout and stderr are ours
    Capture,     // stdout captured, stderr discarded
    CaptureAll,  // stdout and stderr captured together, as they came
    Discard,     // both discarded
};

// Runs the command found by name with the given arguments and the current
// environment, stdin reading /dev/null, and waits for it. Failure to start
// and any end other than exit status 0 are errors. With Output::Capture the
// command's standard output is stored in `captured`, with Output::CaptureAll
// its standard output and standard error together. When the command ran and
// exited (with any status), its exit status is stored in `exitStatus`.
Error runCommand(std::string_view name, const std::vector<std::string>& args, Output output,
                 std::string* captured = nullptr, int* exitStatus = nullptr);

}  // namespace ostrelo
