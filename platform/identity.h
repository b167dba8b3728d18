// Doing file-system work with another user's identity, and coming back.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/error.h"

namespace ostrelo {

// Whose identity file-system work in a home is done with.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, the primary one among them
};

// Runs `work` with the given effective identity and returns to the
// superuser's afterwards, whatever `work` returned. Without an identity the
// work runs as we are. An error of the switch itself names the call.
Error withIdentity(const std::optional<Identity>& identity, const std::function<Error()>& work);

}  // namespace ostrelo
