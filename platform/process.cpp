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

// Owns the spawn file actions for the lifetime of one start.
class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() {
        if (ok_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    [[nodiscard]] bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Reads `fd` to its end, appending what arrives to `into` when there is one.
Error readToEnd(int fd, std::string* into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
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
            return {{}, systemError("exec:", quoted(name), err)};
        }
        return {path, {}};
    }
    if (!searchPath.empty()) {
        size_t pos = 0;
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
            if (checkExecutable(candidate) != 0) {
                continue;
            }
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

std::string waitStatusText(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        return code == 0 ? std::string() : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* description = sigdescr_np(sig);
        std::string text = "signal: ";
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
    if (!actions.ok()) {
        return systemError("posix_spawn_file_actions_init", "", ENOMEM);
    }
    posix_spawn_file_actions_t* fa = actions.get();
    ::posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    UniqueFd readEnd;
    UniqueFd writeEnd;
    if (output == Output::Capture) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return systemError("pipe", "", errno);
        }
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        ::posix_spawn_file_actions_adddup2(fa, writeEnd.get(), STDOUT_FILENO);
        ::posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else if (output == Output::Discard) {
        ::posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    std::string argv0(name);
    argv.push_back(argv0.data());
    std::vector<std::string> argCopies(args);
    for (std::string& arg : argCopies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError =
        ::posix_spawn(&pid, found.path.c_str(), fa, nullptr, argv.data(), environ);
    if (spawnError != 0) {
        return systemError("exec", found.path, spawnError);
    }
    writeEnd.close();

    Error readError;
    if (output == Output::Capture) {
        readError = readToEnd(readEnd.get(), captured);
        readEnd.close();
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return systemError("wait", found.path, errno);
        }
    }
    if (exitStatus != nullptr && WIFEXITED(status)) {
        *exitStatus = WEXITSTATUS(status);
    }
    if (std::string text = waitStatusText(status); !text.empty()) {
        return errorOf(std::move(text));
    }
    return readError;
}

}  // namespace ostrelo
