// Holding off the signals that end a run (a hang-up, Ctrl-C, a timeout's
// SIGTERM, a closed output pipe) while the run has something to put back.
#pragma once

#include <signal.h>

#include "platform/error.h"

namespace ostrelo {

// While held, SIGHUP, SIGINT, SIGTERM, SIGQUIT and SIGPIPE stay pending
// instead of acting; the commands started meanwhile inherit that. release()
// (or the end of the scope) puts the earlier signal mask back, and a signal
// that came meanwhile then acts as it would have: with its default action
// it ends the process.
class HeldSignals {
public:
    HeldSignals() = default;
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    HeldSignals(HeldSignals&&) = delete;
    HeldSignals& operator=(HeldSignals&&) = delete;
    ~HeldSignals() { release(); }

    // Starts holding them; a failure leaves the mask as it was.
    [[nodiscard]] Error hold();
    void release();

private:
    sigset_t previous_{};
    bool held_ = false;
};

}  // namespace ostrelo
