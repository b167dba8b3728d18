// The configuration step: the invoking user's home directory and the client
// configuration file in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/identity.h"

namespace ostrelo {

// Name of the client file that holds the server settings.
inline constexpr std::string_view kConfigFileName = "RustDesk2.toml";

// The server the client is pointed at.
struct Server {
    std::string_view host;
    std::string_view key;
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

// Creates `configDir` and writes the configuration file for `server` into it
// with the given identity. The error is already worded for the console.
Error writeConfig(const std::string& configDir, const std::optional<Identity>& identity,
                  const Server& server);

// Whether the configuration file in `configDir` already holds exactly what
// writeConfig writes there for `server`, read with the given identity (a link
// planted in a home is read as its owner would read it). A file that cannot
// be read counts as holding something else.
bool configCurrent(const std::string& configDir, const std::optional<Identity>& identity,
                   const Server& server);

// Prints the step header, writes the configuration file for `server` into
// `configDir` with the given identity and prints the summary. On failure the
// summary is left out and the error, already worded for the console, is
// returned: the caller ends the run with it.
[[nodiscard]] Error applyConfig(const std::string& configDir,
                                const std::optional<Identity>& identity, const Server& server);

}  // namespace ostrelo
