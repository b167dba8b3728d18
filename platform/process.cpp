/*
 * Finds a command, starts it with posix_spawn and turns the way it ended into an Error. runCommand
 * keeps a fixed order: look up the path, record the file actions, build the argument vector,
 * spawn, close the parent's write end, drain the pipe, and only then wait. The file actions and
 * both pipe ends are owned by its locals, so an early return releases them too. An empty text from
 * waitStatusText is what marks success.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fd.h"
#include "platform/path.h"

namespace ostrelo {

namespace {

// 0 when `path` is an executable file that is not a directory, else an errno.
int checkExecutable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return errno;
    }
    if (S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    // AT_EACCESS asks for the effective IDs, which exec goes by too; they differ from the real
    // ones while withIdentity has switched.
    if ((st.st_mode & 0111) == 0 || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
        return EACCES;
    }
    return 0;
}

std::string quoted(std::string_view name) {
    std::string text = "\"";
    text.append(name);
    text += '"';
    return text;
}

// The spawn file actions of one start: where the command's standard input,
// output and error go. Every step's failure names its call.
class SpawnActions {
public:
    SpawnActions() = default;
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() {
        // Only an object that was initialised may be destroyed, so a failed or skipped init()
        // leaves nothing to do here.
        if (ready_) {
            (void)::posix_spawn_file_actions_destroy(&actions_);
        }
    }

    // Must succeed before devNull() or copy() is called. Those only record a step; posix_spawn
    // carries the steps out in the child, in the order they were added.
    Error init() {
        if (const int err = ::posix_spawn_file_actions_init(&actions_); err != 0) {
            return systemError("posix_spawn_file_actions_init", "", err);
        }
        ready_ = true;
        return noError();
    }

    // `fd` opened on /dev/null for reading (standard input) or writing.
    Error devNull(int fd) {
        const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        if (const int err = ::posix_spawn_file_actions_addopen(&actions_, fd, kDevNull, flags, 0);
            err != 0) {
            return systemError("posix_spawn_file_actions_addopen", kDevNull, err);
        }
        return noError();
    }

    // `to` made a copy of `from`.
    Error copy(int from, int to) {
        if (const int err = ::posix_spawn_file_actions_adddup2(&actions_, from, to); err != 0) {
            return systemError("posix_spawn_file_actions_adddup2", "", err);
        }
        return noError();
    }

    [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    static constexpr const char* kDevNull = "/dev/null";
    posix_spawn_file_actions_t actions_{};
    bool ready_ = false;
};

// The command's standard input reads /dev/null; its output goes where
// `output` says, through `pipeEnds` (read end, write end) when captured.
Error prepareActions(SpawnActions& actions, Output output, UniqueFd (&pipeEnds)[2]) {
    if (Error err = actions.init()) {
        return err;
    }
    if (Error err = actions.devNull(STDIN_FILENO)) {
        return err;
    }
    if (output == Output::Inherit) {
        return noError();
    }
    if (output == Output::Capture || output == Output::CaptureAll) {
        int fds[2];
        // Close-on-exec keeps the two original ends out of the command, while the copies dup2
        // makes lack that flag and stay open across exec.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return systemError("pipe2", "", errno);
        }
        pipeEnds[0].reset(fds[0]);
        pipeEnds[1].reset(fds[1]);
        if (Error err = actions.copy(pipeEnds[1].get(), STDOUT_FILENO)) {
            return err;
        }
        if (output == Output::CaptureAll) {
            // Both streams share one write end, so their texts arrive in the order written.
            // Returning here skips the last line, which would send standard error to /dev/null.
            return actions.copy(pipeEnds[1].get(), STDERR_FILENO);
        }
    } else if (Error err = actions.devNull(STDOUT_FILENO)) {
        return err;
    }
    return actions.devNull(STDERR_FILENO);
}

// The argument vector: the name as argument 0, then the arguments. The texts
// are copies owned by `storage`, since exec takes them as non-constant.
std::vector<char*> argumentVector(std::string_view name, const std::vector<std::string>& args,
                                  std::vector<std::string>& storage) {
    storage.clear();
    storage.reserve(args.size() + 1);
    storage.emplace_back(name);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    // Pointers are taken only once `storage` is complete: a later growth could move the strings
    // and leave them dangling. The caller must keep `storage` alive and unchanged as long as it
    // uses the vector.
    for (std::string& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Waits for the command to end; its wait status goes to `status`.
Error waitFor(pid_t pid, const std::string& path, int& status) {
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return systemError("waitpid", path, errno);
        }
    }
    return noError();
}

// Reads `fd` to its end, appending what arrives to `into` when there is one.
Error readToEnd(int fd, std::string* into) {
    // The end comes only when the last copy of the write end is closed, so a background child of
    // the command that kept its output open prolongs the loop.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // Without a target the bytes are still read and dropped, or the command would block on
            // a full pipe.
            if (into != nullptr) {
                into->append(buffer, static_cast<size_t>(n));
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 ? systemError("read", "pipe", errno) : noError();
    }
}

}  // namespace

LookResult lookPathIn(std::string_view name, std::string_view searchPath) {
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (const int err = checkExecutable(path); err != 0) {
            // The colon belongs to the first argument, which gives texts such as: exec: "./x":
            // Permission denied.
            return {{}, systemError("exec:", quoted(name), err)};
        }
        return {path, {}};
    }
    // An empty list has to skip the loop, which would otherwise run once with an empty entry and
    // search the working directory.
    if (!searchPath.empty()) {
        size_t pos = 0;
        // The bound is inclusive so that a trailing colon counts: in "/bin:" the second round
        // starts at 5, the size, and yields an empty entry.
        while (pos <= searchPath.size()) {
            size_t end = searchPath.find(':', pos);
            if (end == std::string_view::npos) {
                end = searchPath.size();
            }
            std::string_view dir = searchPath.substr(pos, end - pos);
            pos = end + 1;
            if (dir.empty()) {
                dir = ".";
            }
            std::string candidate(dir);
            candidate += '/';
            candidate.append(name);
            // Whatever the reason, an unusable candidate only moves the search on; its errno is
            // not reported.
            if (checkExecutable(candidate) != 0) {
                continue;
            }
            // The first match decides: a relative one ends the search even if a later absolute
            // directory has the command too.
            if (dir.front() != '/') {
                return {{},
                        errorOf("exec: " + quoted(name) +
                                ": encontrado só em diretório relativo do PATH (" + candidate +
                                "), recusado")};
            }
            return {cleanPath(candidate), {}};
        }
    }
    return {{}, errorOf("exec: " + quoted(name) + ": executável não encontrado no PATH")};
}

LookResult lookPath(std::string_view name) {
    const char* searchPath = std::getenv("PATH");
    return lookPathIn(name, searchPath != nullptr ? searchPath : "");
}

// For example, a command that calls exit(3) gives "exit status 3", and one ended by SIGKILL gives
// "signal: killed".
std::string waitStatusText(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        return code == 0 ? std::string() : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* description = sigdescr_np(sig);
        std::string text = "signal: ";
        // Signals without a description, real-time ones for instance, fall back to their number,
        // as in "signal: signal 40".
        if (description != nullptr) {
            for (const char* c = description; *c != '\0'; ++c) {
                text += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
            }
        } else {
            text += "signal " + std::to_string(sig);
        }
        if (WCOREDUMP(status)) {
            text += " (core dumped)";
        }
        return text;
    }
    return "unknown wait status " + std::to_string(status);
}

Error runCommand(std::string_view name, const std::vector<std::string>& args, Output output,
                 std::string* captured, int* exitStatus) {
    LookResult found = lookPath(name);
    if (found.error) {
        return found.error;
    }
    SpawnActions actions;
    UniqueFd pipeEnds[2];
    if (Error err = prepareActions(actions, output, pipeEnds)) {
        return err;
    }
    std::vector<std::string> storage;
    const std::vector<char*> argv = argumentVector(name, args, storage);

    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno. With no attributes passed,
    // the command inherits our signal mask.
    if (const int err =
            ::posix_spawn(&pid, found.path.c_str(), actions.get(), nullptr, argv.data(), environ);
        err != 0) {
        return systemError("exec", found.path, err);
    }
    // If ours stayed open, the read below would never reach the end of the pipe.
    pipeEnds[1].reset();  // the command holds its own copy of the write end

    // A read error is held back rather than returned, so that the command is still waited for and
    // leaves no zombie. Reading comes before waiting because a command with more output than the
    // pipe holds could not finish otherwise.
    Error readError;
    if (output == Output::Capture || output == Output::CaptureAll) {
        readError = readToEnd(pipeEnds[0].get(), captured);
        // After a failed read this also matters to a command still writing: it gets SIGPIPE or
        // EPIPE instead of blocking for good.
        pipeEnds[0].reset();
    }
    int status = 0;
    if (Error err = waitFor(pid, found.path, status)) {
        return err;
    }
    // A command ended by a signal has no exit status, and the caller's variable keeps its old
    // value.
    if (exitStatus != nullptr && WIFEXITED(status)) {
        *exitStatus = WEXITSTATUS(status);
    }
    // The command's own failure takes precedence over a read error, which is reported only after
    // exit status 0.
    if (std::string text = waitStatusText(status); !text.empty()) {
        return errorOf(std::move(text));
    }
    return readError;
}

}  // namespace ostrelo
