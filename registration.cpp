#include "registration.h"

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "platform/bytes_codec.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/socket.h"

namespace ostrelo {

namespace {

using Json = nlohmann::json;

// The client's answers are short; anything longer is not one of them.
constexpr size_t kMaxAnswer = 4096;
// Other messages the client may send before its answer, at most.
constexpr int kMaxOtherMessages = 8;
constexpr std::chrono::milliseconds kRetryPause{300};
// The largest --wait, a day.
constexpr long kMaxWaitSeconds = 86400;

std::string shortText(std::string_view text) {
    constexpr size_t kMax = 60;
    std::string shown(text.substr(0, kMax));
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text.size() > kMax ? shown + "..." : shown;
}

// The JSON {"t": NAME, "c": CONTENT} of a payload: an error for a text of
// another shape; `otherName` where it is well formed with another NAME.
Error parseMessage(std::string_view payload, std::string_view name, Json& content,
                   bool& otherName) {
    Json message = Json::parse(payload, nullptr, false);
    if (message.is_discarded()) {
        return errorOf("not JSON: " + shortText(payload));
    }
    if (!message.is_object()) {
        return errorOf("not a JSON object: " + shortText(payload));
    }
    const auto t = message.find("t");
    if (t == message.end() || !t->is_string()) {
        return errorOf("no message name: " + shortText(payload));
    }
    otherName = t->get_ref<const std::string&>() != name;
    if (otherName) {
        return noError();
    }
    const auto c = message.find("c");
    content = c == message.end() ? Json() : std::move(*c);
    return noError();
}

// Asks one question on a connection of its own and puts the payload of the
// answer in `payload`; `accept` reads it, and is given the frames until it
// takes one that is not of another name.
template <typename Accept>
ClientStatus ask(const IpcEndpoint& endpoint, std::chrono::milliseconds timeout,
                 const std::string& request, Accept accept) {
    ClientStatus status;
    const std::string path = endpoint.dir + "/" + endpoint.name;
    status.socket = path;
    const auto silent = [&](ClientSilence silence, std::string detail) {
        status.silence = silence;
        status.detail = std::move(detail);
        return status;
    };
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    UnixSocketResult socket = connectUnixNoFollow(endpoint.dir, endpoint.name);
    switch (socket.failure) {
        case UnixSocketFailure::None:
            break;
        case UnixSocketFailure::Missing:
            return silent(ClientSilence::NoSocket, "no socket " + path);
        case UnixSocketFailure::NotDirectory:
            return silent(ClientSilence::NotSocket, "not a directory: " + endpoint.dir);
        case UnixSocketFailure::NotSocket:
            return silent(ClientSilence::NotSocket, "not a socket: " + path);
        case UnixSocketFailure::Connect:
            return silent(ClientSilence::Refused, socket.error.message());
        case UnixSocketFailure::Other:
            return silent(ClientSilence::Other, socket.error.message());
    }
    const std::string timedOut = formatText(
        "timed out after %lld s",
        static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(timeout).count()));
    const std::optional<std::string> framed = frameBytes(request);
    if (SocketError err = sendAllBefore(socket.fd.get(), *framed, deadline)) {
        return silent(err.timedOut ? ClientSilence::TimedOut : ClientSilence::Other,
                      err.timedOut ? timedOut : err.error.message());
    }
    std::string buffer;
    for (int i = 0; i <= kMaxOtherMessages; ++i) {
        std::string payload;
        if (SocketError err =
                receiveFrame(socket.fd.get(), deadline, kMaxAnswer, buffer, payload)) {
            if (err.timedOut) {
                return silent(ClientSilence::TimedOut, timedOut);
            }
            return silent(ClientSilence::BadAnswer, "bad answer: " + err.error.message());
        }
        bool otherName = false;
        if (Error err = accept(payload, status, otherName)) {
            return silent(ClientSilence::BadAnswer, "bad answer: " + err.message());
        }
        if (!otherName) {
            return status;
        }
    }
    return silent(ClientSilence::BadAnswer, "bad answer: no answer among the client's messages");
}

[[noreturn]] void usageError(const std::string& problem) {
    fatalf("%s\nUso: ostrelo status [--wait SEGUNDOS]", problem.c_str());
}

}  // namespace

std::string onlineStatusRequest() {
    return R"({"t":"OnlineStatus","c":null})";
}

std::string configIdRequest() {
    return R"({"t":"Config","c":["id",null]})";
}

Error parseOnlineStatus(std::string_view payload, OnlineStatusAnswer& out) {
    out = {};
    Json content;
    if (Error err = parseMessage(payload, "OnlineStatus", content, out.otherName)) {
        return err;
    }
    if (out.otherName) {
        return noError();
    }
    if (!content.is_array() || content.size() != 2) {
        return errorOf("OnlineStatus without [LATENCY, KEY_CONFIRMED]: " + shortText(payload));
    }
    const Json& latency = content[0];
    const Json& confirmed = content[1];
    if (latency.is_number_integer() && !latency.is_number_unsigned()) {
        out.latencyMs = latency.get<int64_t>();
    } else if (latency.is_number_unsigned() &&
               latency.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        out.latencyMs = static_cast<int64_t>(latency.get<uint64_t>());
    } else {
        return errorOf("OnlineStatus latency not an integer: " + shortText(payload));
    }
    if (!confirmed.is_boolean()) {
        return errorOf("OnlineStatus key_confirmed not a boolean: " + shortText(payload));
    }
    out.keyConfirmed = confirmed.get<bool>();
    return noError();
}

Error parseConfigId(std::string_view payload, ConfigIdAnswer& out) {
    out = {};
    Json content;
    if (Error err = parseMessage(payload, "Config", content, out.otherName)) {
        return err;
    }
    if (out.otherName) {
        return noError();
    }
    if (!content.is_array() || content.size() != 2 || content[0] != "id") {
        return errorOf("Config without [\"id\", ID]: " + shortText(payload));
    }
    if (content[1].is_null()) {
        return noError();
    }
    if (!content[1].is_string()) {
        return errorOf("Config ID not a string: " + shortText(payload));
    }
    out.id = content[1].get<std::string>();
    return noError();
}

ClientStatus askClient(const IpcEndpoint& endpoint, std::chrono::milliseconds timeout) {
    ClientStatus status = ask(endpoint, timeout, onlineStatusRequest(),
                              [](std::string_view payload, ClientStatus& to, bool& otherName) {
                                  OnlineStatusAnswer answer;
                                  Error err = parseOnlineStatus(payload, answer);
                                  otherName = answer.otherName;
                                  to.latencyMs = answer.latencyMs;
                                  to.keyConfirmed = answer.keyConfirmed;
                                  return err;
                              });
    if (!status.answered()) {
        return status;
    }
    // The ID is a further answer: where it is not given, the status stands.
    const ClientStatus idStatus =
        ask(endpoint, timeout, configIdRequest(),
            [](std::string_view payload, ClientStatus& to, bool& otherName) {
                ConfigIdAnswer answer;
                Error err = parseConfigId(payload, answer);
                otherName = answer.otherName;
                to.id = answer.id;
                return err;
            });
    if (idStatus.answered() && idStatus.id && !idStatus.id->empty()) {
        status.id = idStatus.id;
    }
    return status;
}

ClientStatus waitForRegistration(const IpcEndpoint& endpoint, std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds wait,
                                 const std::function<bool(const ClientStatus&)>& keepWaiting) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        ClientStatus status = askClient(endpoint, timeout);
        if (status.registered() || std::chrono::steady_clock::now() + kRetryPause > end ||
            (keepWaiting && !keepWaiting(status))) {
            return status;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

std::string statusJson(const ClientStatus& status) {
    nlohmann::ordered_json line;
    line["version"] = 1;
    if (status.answered()) {
        line["registered"] = status.registered();
        line["latency_ms"] = status.latencyMs;
        line["key_confirmed"] = status.keyConfirmed;
    } else {
        line["registered"] = nullptr;
        line["latency_ms"] = nullptr;
        line["key_confirmed"] = nullptr;
    }
    line["id"] = status.id ? Json(*status.id) : Json(nullptr);
    if (!status.answered()) {
        line["why"] = "client not answering: " + status.detail;
    } else if (status.registered()) {
        line["why"] = nullptr;
    } else {
        line["why"] = status.keyConfirmed ? "registration lost" : "never registered";
    }
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string registrationLine(const ClientStatus& status, std::string_view host) {
    const std::string server(host);
    if (status.registered()) {
        return formatText("Registrado no servidor %s (latência %lld ms).\n", server.c_str(),
                          static_cast<long long>(status.latencyMs));
    }
    std::string why;
    switch (status.silence) {
        case ClientSilence::None:
            why = status.keyConfirmed ? "o cliente perdeu o registro e ainda não o refez"
                  : status.latencyMs > 0
                      ? "o servidor responde ao cliente, mas não confirmou a sua chave"
                      : "o cliente ainda não conseguiu se registrar";
            break;
        case ClientSilence::NoSocket:
            why = "o cliente não respondeu (não há o socket " + status.socket +
                  "; o serviço rustdesk está em execução?)";
            break;
        case ClientSilence::TimedOut:
            why = formatText("o cliente não respondeu em %lld s",
                             static_cast<long long>(kIpcTimeout.count()));
            break;
        case ClientSilence::BadAnswer:
            why = "o cliente deu uma resposta inesperada (" + status.detail + ")";
            break;
        case ClientSilence::NotSocket:
        case ClientSilence::Refused:
        case ClientSilence::Other:
            why = "o cliente não respondeu (" + status.detail + ")";
            break;
    }
    return "Ainda não registrado no servidor " + server + ": " + why + ".\n";
}

int statusCommand(int argc, char** argv) {
    long waitSeconds = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg != "--wait") {
            usageError("argumento desconhecido para status: " + arg);
        }
        if (i + 1 >= argc) {
            usageError("--wait sem o número de segundos");
        }
        const std::string value = argv[++i];
        char* end = nullptr;
        errno = 0;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 ||
            seconds > kMaxWaitSeconds) {
            usageError(formatText("--wait espera um número inteiro de segundos de 0 a %ld, não %s",
                                  kMaxWaitSeconds, value.c_str()));
        }
        waitSeconds = seconds;
    }
    const ClientStatus status =
        waitForRegistration(IpcEndpoint{}, kIpcTimeout, std::chrono::seconds(waitSeconds));
    writeOut(statusJson(status));
    return 0;
}

}  // namespace ostrelo
