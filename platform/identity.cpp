// The identity switch.
//
// Preconditions, which the caller keeps:
// - The process is the superuser's: its real and saved user IDs are 0, so
//   that the effective user ID may go back to 0 after the work. (Without
//   them the first call, setgroups, fails and nothing changes.)
// - It has one thread. The effective IDs and the group list belong to the
//   whole process; nothing else may run while they are another user's.
// - Switches do not nest: one is entered from the superuser's identity only.
//
// Order, as OpenSSH's uidswap does it: away from the superuser, the
// supplementary groups first, then the group ID, the user ID last (each of
// the first two needs the privilege that the last one gives up); back, the
// user ID first (which gives the privilege back), then the group ID, then the
// groups. A way back that fails leaves the process with an identity nobody
// chose: it says which call failed and aborts, since going on would be unsafe.
#include "platform/identity.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/console.h"

namespace ostrelo {

namespace {

class IdentitySwitch {
public:
    IdentitySwitch() = default;
    IdentitySwitch(const IdentitySwitch&) = delete;
    IdentitySwitch& operator=(const IdentitySwitch&) = delete;

    Error enter(const Identity& identity) {
        if (Error err = saveGroups()) {
            return err;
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
        if (::seteuid(savedUid_) != 0) {
            abortWith(systemError("seteuid", std::to_string(savedUid_), errno));
        }
        if (::setegid(savedGid_) != 0) {
            abortWith(systemError("setegid", std::to_string(savedGid_), errno));
        }
        if (::setgroups(savedGroups_.size(), savedGroups_.data()) != 0) {
            abortWith(systemError("setgroups", "", errno));
        }
    }

private:
    Error saveGroups() {
        const int count = ::getgroups(0, nullptr);
        if (count < 0) {
            return systemError("getgroups", "", errno);
        }
        savedGroups_.resize(static_cast<size_t>(count));
        if (::getgroups(count, savedGroups_.data()) < 0) {
            return systemError("getgroups", "", errno);
        }
        return noError();
    }

    [[noreturn]] static void abortWith(const Error& err) {
        writeOut("\nERRO: não foi possível voltar à identidade do superusuário: " + err.message() +
                 "\n");
        std::abort();
    }

    bool active_ = false;
    uid_t savedUid_ = 0;
    gid_t savedGid_ = 0;
    std::vector<gid_t> savedGroups_;
};

}  // namespace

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

}  // namespace ostrelo
