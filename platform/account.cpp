#include "platform/account.h"

#include <grp.h>

#include <charconv>

#include "platform/process.h"

namespace ostrelo {

namespace {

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

std::vector<gid_t> supplementaryGroups(const std::string& name, gid_t gid) {
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // Too small a list: getgrouplist fails and says how many there are.
    while (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) {
            return {gid};
        }
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

}  // namespace ostrelo
