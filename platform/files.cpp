#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/fd.h"

namespace ostrelo {

namespace {

std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The permission bits the new content gets: those of the regular file that
// is there, else 0644 before the umask.
mode_t replacementMode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return st.st_mode & 0777;
    }
    return 0644 & ~currentUmask();
}

// Gives the new file its mode and content and makes both durable before the
// file is closed.
Error fillFile(UniqueFd& file, const std::string& name, mode_t mode, std::string_view content) {
    if (::fchmod(file.get(), mode) != 0) {
        return systemError("fchmod", name, errno);
    }
    if (Error err = writeAll(file.get(), content, name)) {
        return err;
    }
    if (::fsync(file.get()) != 0) {
        return systemError("fsync", name, errno);
    }
    if (const int closeErr = file.close(); closeErr != 0) {
        return systemError("close", name, closeErr);
    }
    return noError();
}

// Makes the rename itself durable. The new content is in place whatever
// happens here, and a directory that may be written but not read (mode 0300)
// cannot even be opened for it: this is done where it can be, and a failure
// is let go.
void syncDirectory(const std::string& dir) {
    if (UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd.valid()) {
        (void)::fsync(dirFd.get());
    }
}

}  // namespace

Error makeDirs(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? noError() : systemError("mkdir", dir, ENOTDIR);
    }
    const size_t end = dir.find_last_not_of('/');
    if (end != std::string::npos) {
        const size_t slash = dir.find_last_of('/', end);
        if (slash != std::string::npos && slash > 0) {
            if (Error err = makeDirs(dir.substr(0, slash))) {
                return err;
            }
        }
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        const int err = errno;
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return noError();
        }
        return systemError("mkdir", dir, err);
    }
    return noError();
}

Error replaceFile(const std::string& path, std::string_view content) {
    const mode_t mode = replacementMode(path);
    const std::string dir = parentOf(path);
    // find_last_of gives npos for a bare name, and npos + 1 is its start.
    std::string temp = dir + "/." + path.substr(path.find_last_of('/') + 1) + ".XXXXXX";
    UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
    if (!file.valid()) {
        return systemError("mkostemp", temp, errno);
    }
    Error err = fillFile(file, temp, mode, content);
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
        err = systemError("rename", temp + " " + path, errno);
    }
    if (err) {
        file.reset();
        // The error above is the one to report; a temporary file that cannot
        // be removed either is left to it.
        (void)::unlink(temp.c_str());
        return err;
    }
    syncDirectory(dir);
    return noError();
}

std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
    const UniqueFd file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > limit) {
        return std::nullopt;
    }
    // One byte more than the bound is asked for, so that a file that grew
    // after the fstat shows.
    std::string held(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        if (got == held.size()) {
            if (held.size() > limit) {
                return std::nullopt;
            }
            held.resize(std::min(limit + 1, held.size() * 2));
        }
        const ssize_t n = ::read(file.get(), held.data() + got, held.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    held.resize(got);
    return held;
}

}  // namespace ostrelo
