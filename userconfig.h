// The configuration step: the invoking user's home directory and the client
// configuration file in it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/identity.h"

namespace ostrelo {

// Name of the client file that holds the server settings.
inline constexpr std::string_view kConfigFileName = "RustDesk2.toml";

// The largest settings file that is read to see whether it holds our
// settings; the client's own are a few hundred bytes. A larger one is
// replaced unread.
inline constexpr size_t kConfigReadLimit = size_t{64} * 1024;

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

// Whether a settings file's text points the client at `server`: whether the
// client (its reader is toml 0.5) would load the file and use our server.
// That is: the whole record loads (the text is TOML, and a top-level socks is
// not a string, a number, a boolean or an array of more than three
// elements, which fail the client's whole file; every other field has a
// lenient reader, a value of the wrong type being its default); its table
// [options] holds only strings (the client keeps
// none of them otherwise), among them custom-rendezvous-server and
// relay-server equal to the host and key equal to the key, compared exactly;
// and stop-service there is not 'Y', the client's own off switch ("Stop
// service"), with which its service stops itself and it registers with no
// server. The rest is the client's own and does not count. Where toml 0.5
// and a TOML 1.0 reader (toml++) part, the text does not hold our settings,
// whichever of them refuses it: a UTF-8 byte order mark at the start (toml
// 0.5 and toml++ skip it, TOML 1.0 readers refuse it), a key given twice in
// [options] (toml 0.5 keeps the last), a field of the record given twice, a
// table defined twice. Text that is not valid TOML holds nothing. No text
// crashes, aborts or hangs it, whatever the build type.
bool configHolds(std::string_view text, const Server& server);

// Whether the client would load the text (a byte order mark at the start
// skipped, as toml 0.5 does; otherwise as configHolds reads it) with its off
// switch on: stop-service = 'Y' in [options].
bool configSwitchedOff(std::string_view text);

// Whether the text has a shape that toml++ asserts on instead of reporting
// an error, found by a lexical scan: a table header whose name does not
// start as a key does ("[#options]", "[=", "[[[", a '[' that ends its line),
// a value that is a date and a 'T' with no digit after it, a value with a
// blank and a single digit after it, or an array
// element that starts with '}' or with one of Unicode's line breaks (U+0085,
// U+2028, U+2029). Such a text is TOML to no reader, and toml++ must not be
// given it.
bool hasUnparsableShape(std::string_view text);

// What the configuration file in `configDir` holds, read with the given
// identity (a link planted in a home is read as its owner would read it,
// and not followed at the file's name). A file that cannot be read, or is
// larger than kConfigReadLimit, holds neither.
struct ConfigState {
    bool current = false;      // our settings (configHolds)
    bool switchedOff = false;  // the client's off switch (configSwitchedOff)
};
ConfigState configState(const std::string& configDir, const std::optional<Identity>& identity,
                        const Server& server);

// Whether the configuration file in `configDir` holds our settings
// (configState's current).
bool configCurrent(const std::string& configDir, const std::optional<Identity>& identity,
                   const Server& server);

// One settings file to write: the directory it lies in, and the identity
// whose rights write it (none: the superuser's own).
struct ConfigTarget {
    std::string dir;
    std::optional<Identity> identity;
};

// Prints the step header; unless every file holds our settings already
// (`current`), writes the configuration file for `server` into each target in
// turn; calls `written` when given; then prints the summary, which names the
// first target's file. On a failure the files after it are left as they are,
// the summary is left out and the error, already worded for the console, is
// returned: the caller ends the run with it.
[[nodiscard]] Error applyConfig(const std::vector<ConfigTarget>& targets, const Server& server,
                                bool current, const std::function<void()>& written = {});

}  // namespace ostrelo
