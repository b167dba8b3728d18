// The command search: lookPathIn over any search path and command name,
// against a small fixed tree of directories. The input is the name, a line
// end, then the search path; "@" in the search path stands for the absolute
// path of the tree, whose working directory is also the tree itself.
//
//   tree/tool         executable        tree/bin/tool     executable
//   tree/bin/plain    not executable    tree/bin/dir/     a directory
//   tree/other/tool   executable        tree/other/plain  executable
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/path.h"
#include "platform/process.h"

using ostrelo::fuzz::require;

namespace {

std::string tree;

void makeFile(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    require(fd >= 0, "the fixture file can be created");
    ::close(fd);
    require(::chmod(path.c_str(), mode) == 0, "the fixture file takes its mode");
}

void removeTree() {
    std::error_code ignored;
    std::filesystem::remove_all(tree, ignored);
}

bool executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0 &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// How the refusal of a match in a relative entry ends.
constexpr std::string_view kRefusal = "), recusado";

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

enum class Outcome { Found, Refused, NotFound };

struct Expected {
    Outcome outcome = Outcome::NotFound;
    std::string path;
};

// The search as the command search path rules give it: entries in order, an
// empty entry meaning the working directory; the first executable match wins,
// and a first match in a relative entry is refused.
Expected expectedSearch(std::string_view name, std::string_view searchPath) {
    if (name.find('/') != std::string_view::npos) {
        const std::string path(name);
        return executable(path) ? Expected{Outcome::Found, path} : Expected{};
    }
    if (searchPath.empty()) {
        return {};
    }
    std::string entry;
    for (size_t i = 0; i <= searchPath.size(); ++i) {
        if (i < searchPath.size() && searchPath[i] != ':') {
            entry += searchPath[i];
            continue;
        }
        const std::string dir = entry.empty() ? "." : entry;
        entry.clear();
        const std::string candidate = dir + "/" + std::string(name);
        if (!executable(candidate)) {
            continue;
        }
        if (dir[0] != '/') {
            return {Outcome::Refused, {}};
        }
        return {Outcome::Found, ostrelo::cleanPath(candidate)};
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    std::string templ = (std::filesystem::temp_directory_path() / "ostrelo-fuzz-XXXXXX").string();
    require(::mkdtemp(templ.data()) != nullptr, "the fixture directory can be created");
    tree = templ;
    (void)std::atexit(removeTree);
    for (const char* dir : {"/bin", "/bin/dir", "/other"}) {
        require(::mkdir((tree + dir).c_str(), 0755) == 0, "the fixture directories can be made");
    }
    makeFile(tree + "/tool", 0755);
    makeFile(tree + "/bin/tool", 0755);
    makeFile(tree + "/bin/plain", 0644);
    makeFile(tree + "/other/tool", 0755);
    makeFile(tree + "/other/plain", 0755);
    require(::chdir(tree.c_str()) == 0, "the fixture becomes the working directory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.find('\0') != std::string_view::npos) {
        return -1;  // no path or command name can hold a NUL byte
    }
    const size_t newline = input.find('\n');
    const std::string_view name = input.substr(0, newline);
    std::string searchPath;
    if (newline != std::string_view::npos) {
        for (const char c : input.substr(newline + 1)) {
            if (c == '@') {
                searchPath += tree;
            } else {
                searchPath += c;
            }
        }
    }

    const ostrelo::LookResult got = ostrelo::lookPathIn(name, searchPath);
    const Expected want = expectedSearch(name, searchPath);

    require(got.path.empty() == static_cast<bool>(got.error),
            "either a path or an error, never both or neither");
    switch (want.outcome) {
        case Outcome::Found:
            require(!got.error, "an executable match is found");
            require(got.path == want.path, "the first match is the one found");
            require(executable(got.path), "what is found is executable");
            if (name.find('/') == std::string_view::npos) {
                require(got.path.front() == '/' && ostrelo::cleanPath(got.path) == got.path,
                        "a path found on the search path is absolute and clean");
            }
            break;
        case Outcome::Refused:
            require(got.error && endsWith(got.error.message(), kRefusal),
                    "a first match in a relative entry is refused");
            break;
        case Outcome::NotFound:
            require(static_cast<bool>(got.error), "no match gives an error");
            require(!endsWith(got.error.message(), kRefusal),
                    "no refusal without a match in a relative entry");
            break;
    }
    return 0;
}
