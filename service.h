// The client's systemd service: what systemd knows of it, and the service
// stopped while a run changes the files under it and started again after.
#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/signals.h"

namespace ostrelo {

// The client's unit, as systemctl names it.
inline constexpr std::string_view kServiceName = "rustdesk";

// What systemd knows of the client's service. Without systemctl, or where
// systemd is not the init system (systemctl then fails), there is none.
struct ClientService {
    bool installed = false;  // systemd has the unit loaded, running or not
    bool active = false;     // running now
};

ClientService probeService();

// The client's service while a run changes the files under it: stopped when
// it was running (it holds the settings in memory and writes them back), and
// started again once they are written. From the stop until the start the
// signals that would end the run are held, so that a hang-up, Ctrl-C or a
// timeout cannot leave the desk without its service; they act after the
// start. Every way out of the run starts it again: the normal one through
// start(), a fatal error through fail(), which starts it before the process
// ends. Each start is tried once more where systemd refused it for the
// unit's start limit (its Result start-limit-hit), after systemctl
// reset-failed, and a warning line says so; no other failure is retried. A
// service that this run stopped and cannot start again has left the desk
// unreachable: the run ends with that error. A service the client itself
// switched off is enabled and started once the files are written
// (reenable()); the signals are then held from the first write (hold()).
class StoppedService {
public:
    StoppedService() = default;
    StoppedService(const StoppedService&) = delete;
    StoppedService& operator=(const StoppedService&) = delete;
    StoppedService(StoppedService&&) = delete;
    StoppedService& operator=(StoppedService&&) = delete;
    ~StoppedService();

    void hold();

    // Stops the running service. When systemd does not stop it, nothing has
    // been written yet: the service is left running (started again if the
    // failed stop took it down after all) and the run ends.
    void stop();

    // What the client's own "Start service" does: systemctl enable, then
    // systemctl start. Either failing ends the run; the files written stay.
    // A service this run stopped is started again before an enable that
    // failed ends it.
    void reenable();

    // Starts the service this run stopped, if it did; ends the run when it
    // does not start.
    void start();

    // Starts the service this run stopped, then ends the run with `err`,
    // and with the start's error too where that failed.
    [[noreturn]] void fail(const Error& err);

private:
    // The start of a service this run stopped: no error where it did not.
    Error startStopped();

    HeldSignals held_;
    bool stopped_ = false;
};

}  // namespace ostrelo
