// The package system: what dpkg knows of a package, and whether another
// program holds dpkg's lock.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ostrelo {

enum class PackageState {
    NotKnown,   // dpkg has no record of the package
    Installed,  // unpacked and configured: "install ok installed" (or held)
    HalfDone,   // unpacked, half-installed or half-configured: not finished
    Other,      // removed, config files only, triggers outstanding, malformed
};

// Reads dpkg's Status field ("want error-flag status", for example
// "install ok installed") into a state.
PackageState packageStateOf(std::string_view status);

struct PackageStatus {
    Error error;  // the query itself failed; then the state is NotKnown
    PackageState state = PackageState::NotKnown;
    std::string text;  // the Status field as dpkg gives it; empty when not known
};

// Asks dpkg-query for the Status field of `package`. Its output is captured
// and its error output discarded.
PackageStatus queryPackage(const std::string& package);

// The lock files that dpkg and apt take before they change anything: the
// front end's lock, then dpkg's own.
inline constexpr const char* kDpkgLockFiles[] = {"/var/lib/dpkg/lock-frontend",
                                                 "/var/lib/dpkg/lock"};

// Who holds a lock on a file.
struct LockHolder {
    std::string path;  // the lock file
    pid_t pid = 0;     // 0 when the holder cannot be named (another namespace, OFD lock)
};

// Whether another process holds a lock on `path` that keeps dpkg or apt from
// taking theirs. Only asks (F_GETLK): nothing is locked, and a missing file
// is no lock.
Error lockHolderOf(const std::string& path, std::optional<LockHolder>& holder);

// The first of the package system's lock files that another process holds.
Error dpkgLockHolder(std::optional<LockHolder>& holder);

}  // namespace ostrelo
