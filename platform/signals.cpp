/*
 * Blocks the signals for the calling thread and remembers its earlier mask. `held_` keeps a second
 * hold() from overwriting that mask with the blocked one, and makes release() without a hold do
 * nothing.
 */
#include "platform/signals.h"

#include <utility>

namespace ostrelo {

Error HeldSignals::hold() {
    if (held_) {
        return noError();
    }
    sigset_t set;
    ::sigemptyset(&set);
    for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) {
        ::sigaddset(&set, sig);
    }
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, &previous_); err != 0) {
        return systemError("pthread_sigmask", "", err);
    }
    held_ = true;
    return noError();
}

void HeldSignals::release() {
    if (std::exchange(held_, false)) {
        // Restoring a mask that was valid before cannot fail.
        (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
}

}  // namespace ostrelo
