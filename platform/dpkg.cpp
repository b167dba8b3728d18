#include "platform/dpkg.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/console.h"
#include "platform/fd.h"
#include "platform/process.h"

namespace ostrelo {

namespace {

// The words of a text separated by single blanks; nothing when a word is
// empty (two blanks, a blank at either end, an empty text).
std::optional<std::array<std::string_view, 3>> threeWords(std::string_view text) {
    std::array<std::string_view, 3> words;
    for (size_t i = 0; i < words.size(); ++i) {
        const size_t blank = text.find(' ');
        const bool last = i + 1 == words.size();
        if (last != (blank == std::string_view::npos)) {
            return std::nullopt;
        }
        words[i] = text.substr(0, blank);
        if (words[i].empty()) {
            return std::nullopt;
        }
        text.remove_prefix(last ? text.size() : blank + 1);
    }
    return words;
}

}  // namespace

PackageState packageStateOf(std::string_view status) {
    const auto words = threeWords(status);
    if (!words) {
        return PackageState::Other;
    }
    const auto [want, flag, state] = *words;
    if (state == "unpacked" || state == "half-installed" || state == "half-configured") {
        return PackageState::HalfDone;
    }
    // A package on hold is as installed as one selected for installation; one
    // selected for removal or marked for reinstallation is not finished.
    if (state == "installed" && flag == "ok" && (want == "install" || want == "hold")) {
        return PackageState::Installed;
    }
    return PackageState::Other;
}

PackageStatus queryPackage(const std::string& package) {
    PackageStatus result;
    std::string output;
    int exitStatus = -1;
    const std::vector<std::string> args = {"-W", "--showformat=${Status}", package};
    if (Error err = runCommand("dpkg-query", args, Output::Capture, &output, &exitStatus)) {
        // Exit status 1 with nothing printed: no package of that name.
        if (exitStatus != 1 || !output.empty()) {
            result.error = errorOf("dpkg-query " + formatList(args) + ": " + err.message());
        }
        return result;
    }
    result.text = std::move(output);
    result.state = packageStateOf(result.text);
    return result;
}

Error lockHolderOf(const std::string& path, std::optional<LockHolder>& holder) {
    holder.reset();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        return errno == ENOENT ? noError() : systemError("open", path, errno);
    }
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_GETLK, &query) != 0) {
        return systemError("fcntl F_GETLK", path, errno);
    }
    if (query.l_type != F_UNLCK) {
        holder = LockHolder{path, query.l_pid > 0 ? query.l_pid : 0};
    }
    return noError();
}

Error dpkgLockHolder(std::optional<LockHolder>& holder) {
    for (const char* path : kDpkgLockFiles) {
        if (Error err = lockHolderOf(path, holder); err || holder) {
            return err;
        }
    }
    return noError();
}

}  // namespace ostrelo
