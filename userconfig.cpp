#include "userconfig.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "main.h"
#include "platform/console.h"
#include "platform/fd.h"
#include "platform/path.h"
#include "platform/process.h"

namespace ostrelo {

namespace {

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

template <typename T>
std::optional<T> parseId(std::string_view text) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::vector<gid_t> groupsOf(const std::string& name, gid_t gid) {
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) {
            return {gid};
        }
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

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

Error writeAll(int fd, std::string_view content, const std::string& path) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError("write", path, errno);
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return noError();
}

// Switches the effective identity for file-system work and back.
class IdentitySwitch {
public:
    IdentitySwitch() = default;
    IdentitySwitch(const IdentitySwitch&) = delete;
    IdentitySwitch& operator=(const IdentitySwitch&) = delete;

    Error enter(const Identity& identity) {
        const int count = ::getgroups(0, nullptr);
        if (count < 0) {
            return systemError("getgroups", "", errno);
        }
        savedGroups_.resize(static_cast<size_t>(count));
        if (::getgroups(count, savedGroups_.data()) < 0) {
            return systemError("getgroups", "", errno);
        }
        savedGid_ = ::getegid();
        savedUid_ = ::geteuid();
        if (::setgroups(identity.groups.size(), identity.groups.data()) != 0) {
            return systemError("setgroups", "", errno);
        }
        active_ = true;
        if (::setegid(identity.gid) != 0) {
            return systemError("setegid", std::to_string(identity.gid), errno);
        }
        if (::seteuid(identity.uid) != 0) {
            return systemError("seteuid", std::to_string(identity.uid), errno);
        }
        return noError();
    }

    ~IdentitySwitch() {
        if (!active_) {
            return;
        }
        // Going back to the superuser cannot fail for a process whose saved
        // user ID is 0; if it ever did, going on would be unsafe.
        if (::seteuid(savedUid_) != 0 || ::setegid(savedGid_) != 0 ||
            ::setgroups(savedGroups_.size(), savedGroups_.data()) != 0) {
            std::abort();
        }
    }

private:
    bool active_ = false;
    uid_t savedUid_ = 0;
    gid_t savedGid_ = 0;
    std::vector<gid_t> savedGroups_;
};

}  // namespace

std::vector<std::string> splitColon(std::string_view text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            fields.emplace_back(text.substr(start));
            return fields;
        }
        fields.emplace_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

std::optional<Account> accountFromPasswd(std::string_view line) {
    const std::vector<std::string> fields = splitColon(line);
    if (fields.size() < 6) {
        return std::nullopt;
    }
    return Account{fields[5], parseId<uid_t>(fields[2]), parseId<gid_t>(fields[3])};
}

std::optional<Account> lookupAccount(const std::string& name) {
    std::string output;
    if (runCommand("getent", {"passwd", name}, Output::Capture, &output) || output.empty()) {
        return std::nullopt;
    }
    return accountFromPasswd(output);
}

InvokingUser invokingUser() {
    const std::string name = envText("SUDO_USER");
    if (name.empty()) {
        return {envText("HOME"), std::nullopt};
    }
    const std::optional<Account> account = lookupAccount(name);
    if (!account) {
        return {joinPath({"/home", name}), std::nullopt};
    }
    InvokingUser user{account->home, std::nullopt};
    if (account->uid && account->gid) {
        user.identity = Identity{*account->uid, *account->gid, groupsOf(name, *account->gid)};
    }
    return user;
}

std::string realUserHome() {
    return invokingUser().home;
}

std::string configContent(std::string_view host, std::string_view key) {
    std::string content;
    content.append("rendezvous_server = '").append(host).append("'\n");
    content.append("nat_type = 1\n");
    content.append("serial = 0\n");
    content.append("\n");
    content.append("[options]\n");
    content.append("custom-rendezvous-server = '").append(host).append("'\n");
    content.append("relay-server = '").append(host).append("'\n");
    content.append("key = '").append(key).append("'\n");
    return content;
}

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
    mode_t mode = 0644 & ~currentUmask();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 0777;
    }

    const std::string dir = parentOf(path);
    // find_last_of gives npos for a bare name, and npos + 1 is its start.
    std::string temp = dir + "/." + path.substr(path.find_last_of('/') + 1) + ".XXXXXX";
    UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
    if (!file.valid()) {
        return systemError("open", temp, errno);
    }

    Error err;
    if (::fchmod(file.get(), mode) != 0) {
        err = systemError("chmod", temp, errno);
    }
    if (!err) {
        err = writeAll(file.get(), content, temp);
    }
    if (!err && ::fsync(file.get()) != 0) {
        err = systemError("fsync", temp, errno);
    }
    if (!err) {
        if (const int closeErr = file.close(); closeErr != 0) {
            err = systemError("close", temp, closeErr);
        }
    }
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
        err = systemError("rename", temp + " " + path, errno);
    }
    if (err) {
        file.reset();
        ::unlink(temp.c_str());
        return err;
    }
    // Make the rename itself durable; the new file is in place either way.
    if (UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd.valid()) {
        ::fsync(dirFd.get());
    }
    return noError();
}

Error withIdentity(const std::optional<Identity>& identity, const std::function<Error()>& work) {
    if (!identity) {
        return work();
    }
    IdentitySwitch guard;
    if (Error err = guard.enter(*identity)) {
        return err;
    }
    return work();
}

Error writeConfig(const std::string& configDir, const std::optional<Identity>& identity) {
    const std::string file = joinPath({configDir, kConfigFileName});
    const std::string content = configContent(serverHost, serverKey);
    return withIdentity(identity, [&]() -> Error {
        if (Error err = makeDirs(configDir)) {
            return errorOf(
                formatText("Erro ao criar diretório de config: %s", err.message().c_str()));
        }
        if (Error err = replaceFile(file, content)) {
            return errorOf(
                formatText("Erro ao gravar %s: %s", file.c_str(), err.message().c_str()));
        }
        return noError();
    });
}

void applyConfig(const std::string& configDir, const std::optional<Identity>& identity) {
    printOut("[3/3] Aplicando configuração do servidor...\n");
    if (Error err = writeConfig(configDir, identity)) {
        fatalf("%s", err.message().c_str());
    }
    const std::string file = joinPath({configDir, kConfigFileName});
    printOut("\nConfiguração aplicada com sucesso!\n");
    printOut("  Servidor : %.*s\n", static_cast<int>(serverHost.size()), serverHost.data());
    printOut("  Arquivo  : %s\n\n", file.c_str());
}

}  // namespace ostrelo
