// The invoking user's home directory and the client configuration file.
#pragma once

#include <sys/types.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ostrelo {

// Name of the client file that holds the server settings.
inline constexpr std::string_view kConfigFileName = "RustDesk2.toml";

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

// Looks the account up with "getent passwd NAME".
std::optional<Account> lookupAccount(const std::string& name);

// Whose identity file-system work in a home is done with.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The user who invoked sudo, as far as the account database knows them.
struct InvokingUser {
    std::string home;                  // possibly empty
    std::optional<Identity> identity;  // none: unknown account, or no SUDO_USER
};

// Finds the invoking user (SUDO_USER) with one account lookup. Without
// SUDO_USER the home is HOME; for an account the database does not know it is
// "/home" joined with the name.
InvokingUser invokingUser();

// Home directory of the user who invoked sudo, or of the current user when
// there is none; possibly empty.
std::string realUserHome();

// The file content naming `host` as rendezvous and relay server with `key`.
std::string configContent(std::string_view host, std::string_view key);

// Creates `dir` with its missing parents (0755 before the umask).
Error makeDirs(const std::string& dir);

// Replaces `path` atomically with `content`: a new file beside it, written and
// synced, renamed over the old one. An existing file's permission bits are
// kept; a new one gets 0644 before the umask. On failure the old file is left
// as it was.
Error replaceFile(const std::string& path, std::string_view content);

// Runs `work` with the given file-system identity, returning to the
// superuser's afterwards. Without an identity the work runs as we are.
Error withIdentity(const std::optional<Identity>& identity, const std::function<Error()>& work);

// Creates `configDir` and writes the configuration file into it with the
// given identity. The error is already worded for the console.
Error writeConfig(const std::string& configDir, const std::optional<Identity>& identity);

// Writes the configuration file into `configDir` with the given identity,
// printing the step header and the summary. Every failure ends the run.
void applyConfig(const std::string& configDir, const std::optional<Identity>& identity);

}  // namespace ostrelo
