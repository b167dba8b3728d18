// The account database: passwd lines as getent prints them, and an account's
// supplementary groups.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo {

// An account as the account database gives it.
struct Account {
    std::string home;  // the sixth field, as it stands
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
};

// The text cut at every ":"; one more field than there are colons.
std::vector<std::string> splitColon(std::string_view text);

// The account described by a passwd line (as printed by getent), when it has
// at least six fields. The line end stays in the last field.
std::optional<Account> accountFromPasswd(std::string_view line);

// Looks the account up with "getent passwd NAME"; none when getent fails or
// prints nothing.
std::optional<Account> lookupAccount(const std::string& name);

// The groups of the account `name` whose primary group is `gid`, that one
// included (getgrouplist); only `gid` when the group database cannot say.
std::vector<gid_t> supplementaryGroups(const std::string& name, gid_t gid);

}  // namespace ostrelo
