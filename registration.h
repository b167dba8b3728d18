// The client's own view of its registration with the server, asked over its
// IPC socket /tmp/RustDesk/ipc: the latency of its last registration, whether
// its key was ever confirmed, and its ID. The answers are JSON messages
// {"t": NAME, "c": CONTENT} in BytesCodec frames; nothing in them is trusted
// beyond the shape expected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ostrelo {

// Where the client's desk process serves its IPC.
struct IpcEndpoint {
    std::string dir = "/tmp/RustDesk";
    std::string name = "ipc";
};

// How long one question may take, from the connection to the answer.
inline constexpr std::chrono::seconds kIpcTimeout{2};

// Why the client gave no answer.
enum class ClientSilence {
    None,       // it answered
    NoSocket,   // no socket where it serves one
    NotSocket,  // something else there (a symbolic link, a file)
    Refused,    // connect() failed: nothing listens
    TimedOut,   // no answer in time
    BadAnswer,  // an answer of another shape
    Other,      // another failed call
};

struct ClientStatus {
    ClientSilence silence = ClientSilence::None;
    std::string socket;  // the socket asked
    std::string detail;  // why it gave no answer, one line (English, for machines)
    int64_t latencyMs = 0;
    bool keyConfirmed = false;
    std::optional<std::string> id;  // absent when the client did not give it

    [[nodiscard]] bool answered() const { return silence == ClientSilence::None; }
    // Registered: the server answers (a latency above 0, "Ready" in the
    // client's window) and has confirmed the client's key. A server that
    // refuses the key (the open-source one, over TCP) still answers, so the
    // latency alone says too much.
    [[nodiscard]] bool registered() const { return answered() && latencyMs > 0 && keyConfirmed; }
};

// Asks the client once: OnlineStatus, then its ID, each on a connection of
// its own, each within `timeout`.
ClientStatus askClient(const IpcEndpoint& endpoint, std::chrono::milliseconds timeout);

// Asks again, about every 0.3 s, until the client is registered or `wait`
// has passed (zero: once); the last status. `keepWaiting`, where given, is
// asked after each answer that is not a registration and ends the wait
// early when false.
ClientStatus waitForRegistration(const IpcEndpoint& endpoint, std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds wait,
                                 const std::function<bool(const ClientStatus&)>& keepWaiting = {});

// The answers' contents, from the payload of a frame: OnlineStatus's
// [LATENCY, KEY_CONFIRMED] and Config's ["id", ID]. An answer of another
// name (the client may send others) is `otherName`; a JSON text of another
// shape is an error naming what is wrong.
struct OnlineStatusAnswer {
    bool otherName = false;
    int64_t latencyMs = 0;
    bool keyConfirmed = false;
};
Error parseOnlineStatus(std::string_view payload, OnlineStatusAnswer& out);

struct ConfigIdAnswer {
    bool otherName = false;
    std::optional<std::string> id;  // absent where the client sent null
};
Error parseConfigId(std::string_view payload, ConfigIdAnswer& out);

// The questions' payloads.
std::string onlineStatusRequest();
std::string configIdRequest();

// The one line of `ostrelo status`, with its line end:
// {"version":1,"registered":...,"latency_ms":...,"key_confirmed":...,"id":...,"why":...}
std::string statusJson(const ClientStatus& status);

// The run's last line about the registration with HOST (Portuguese, with
// its line end).
std::string registrationLine(const ClientStatus& status, std::string_view host);

// `ostrelo status [--wait SECONDS]`: the arguments after "status". Prints the
// line and returns 0; bad arguments end the process with status 1.
int statusCommand(int argc, char** argv);

}  // namespace ostrelo
