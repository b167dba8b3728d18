#include "server_view.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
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

// RendezvousMessage's fields used here, and those of their messages.
constexpr uint32_t kOnlineRequestField = 23;
constexpr uint32_t kOnlineResponseField = 24;
constexpr uint32_t kKeyExchangeField = 25;
constexpr uint32_t kPeersField = 2;   // OnlineRequest.peers
constexpr uint32_t kStatesField = 1;  // OnlineResponse.states

constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t kFixed32 = 5;

// The bounds of a request: IDs are short, and a few thousand desks at most.
constexpr size_t kMaxIds = 10000;
constexpr size_t kMaxIdLength = 100;
constexpr size_t kMaxRequest = 1 << 20;
constexpr double kMaxWaitSeconds = 3600;
constexpr double kMaxTimeoutSeconds = 300;
// key_exchange messages skipped before the answer, at most.
constexpr int kMaxSkipped = 4;
constexpr std::chrono::seconds kRetryPause{1};

void putVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7fU) | 0x80U);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void putBytesField(std::string& out, uint32_t field, std::string_view bytes) {
    putVarint(out, (uint64_t{field} << 3) | kLengthDelimited);
    putVarint(out, bytes.size());
    out.append(bytes);
}

// Reads a varint at the start of `in`, consuming it.
bool takeVarint(std::string_view& in, uint64_t& value) {
    value = 0;
    for (size_t i = 0; i < 10; ++i) {
        if (i >= in.size()) {
            return false;
        }
        const auto byte = static_cast<unsigned char>(in[i]);
        if (i == 9 && byte > 1) {
            return false;
        }
        value |= uint64_t{byte & 0x7fU} << (7 * i);
        if ((byte & 0x80U) == 0) {
            in.remove_prefix(i + 1);
            return true;
        }
    }
    return false;
}

// One field of a protocol buffer message: its number, its wire type and, for
// a length-delimited one, its bytes.
struct Field {
    uint32_t number = 0;
    uint32_t wireType = 0;
    std::string_view bytes;
};

// Reads the next field of `in`, consuming it; an error for bytes that are
// not a message's.
Error takeField(std::string_view& in, Field& field) {
    uint64_t key = 0;
    if (!takeVarint(in, key)) {
        return errorOf("a field's key cut short");
    }
    const uint64_t number = key >> 3;
    field.wireType = static_cast<uint32_t>(key & 7U);
    if (number == 0 || number > 0x1fffffff) {
        return errorOf(formatText("field number %llu", static_cast<unsigned long long>(number)));
    }
    field.number = static_cast<uint32_t>(number);
    field.bytes = {};
    uint64_t length = 0;
    switch (field.wireType) {
        case kVarint:
            if (!takeVarint(in, length)) {
                return errorOf("a varint cut short");
            }
            return noError();
        case kFixed64:
        case kFixed32: {
            const size_t size = field.wireType == kFixed64 ? 8 : 4;
            if (in.size() < size) {
                return errorOf("a fixed-size field cut short");
            }
            in.remove_prefix(size);
            return noError();
        }
        case kLengthDelimited:
            if (!takeVarint(in, length) || length > in.size()) {
                return errorOf("a length-delimited field cut short");
            }
            field.bytes = in.substr(0, static_cast<size_t>(length));
            in.remove_prefix(static_cast<size_t>(length));
            return noError();
        default:
            return errorOf(formatText("wire type %u", field.wireType));
    }
}

std::string secondsText(std::chrono::milliseconds length) {
    const double seconds = static_cast<double>(length.count()) / 1000.0;
    return formatText("%g s", seconds);
}

// A list of IDs from the request's member `name`.
Error idList(const Json& request, const char* name, bool required, std::vector<std::string>& out) {
    const auto member = request.find(name);
    if (member == request.end()) {
        return required ? errorOf(formatText("o pedido não tem \"%s\"", name)) : noError();
    }
    if (!member->is_array() || member->size() > kMaxIds) {
        return errorOf(formatText("\"%s\" deve ser uma lista de até %zu IDs", name, kMaxIds));
    }
    for (const Json& id : *member) {
        if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
            id.get_ref<const std::string&>().size() > kMaxIdLength) {
            return errorOf(formatText(
                "\"%s\" deve ter só IDs de 1 a %zu caracteres: %s", name, kMaxIdLength,
                id.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 60).c_str()));
        }
        out.push_back(id.get<std::string>());
    }
    return noError();
}

// A number of seconds from the request's member `name`.
Error secondsOf(const Json& request, const char* name, double max, bool zeroAllowed,
                std::chrono::milliseconds& out) {
    const auto member = request.find(name);
    if (member == request.end()) {
        return noError();
    }
    const double value = member->is_number() ? member->get<double>() : -1;
    if (!member->is_number() || !std::isfinite(value) || value < 0 || value > max ||
        (!zeroAllowed && value == 0)) {
        return errorOf(formatText("\"%s\" deve ser um número de segundos de %s a %g", name,
                                  zeroAllowed ? "0" : "mais de 0", max));
    }
    out = std::chrono::milliseconds(static_cast<int64_t>(std::llround(value * 1000)));
    if (!zeroAllowed && out.count() == 0) {
        out = std::chrono::milliseconds(1);
    }
    return noError();
}

// "NAME[:PORT]" or "[ADDRESS]:PORT": the host and the list's port, the
// rendezvous port less one.
Error serverOf(const std::string& server, ServerViewRequest& out) {
    std::string host = server;
    std::string port;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) {
            return errorOf("\"server\" inválido: " + server);
        }
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || rest.size() == 1) {
                return errorOf("\"server\" inválido: " + server);
            }
            port = rest.substr(1);
        }
        host = host.substr(1, close - 1);
    } else if (const size_t colon = host.find(':');
               colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
        if (port.empty()) {
            return errorOf("\"server\" com a porta vazia: " + server);
        }
    }
    if (host.empty()) {
        return errorOf("\"server\" sem o nome do servidor: " + server);
    }
    if (!port.empty()) {
        unsigned long value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9' || value > 65535) {
                value = 65536;
                break;
            }
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value < 2 || value > 65535) {
            return errorOf("\"server\" com uma porta inválida (de 2 a 65535): " + server);
        }
        out.port = static_cast<uint16_t>(value - 1);
    }
    out.host = host;
    return noError();
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        address->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (::inet_ntop(address->sa_family, bytes, text, sizeof text) == nullptr) {
        return "?";
    }
    return text;
}

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::string encodeOnlineRequest(const std::vector<std::string>& ids) {
    std::string request;
    for (const std::string& id : ids) {
        putBytesField(request, kPeersField, id);
    }
    std::string message;
    putBytesField(message, kOnlineRequestField, request);
    return message;
}

std::string encodeOnlineResponse(std::string_view states) {
    // proto3 leaves out a field at its default, the empty bytes.
    std::string response;
    if (!states.empty()) {
        putBytesField(response, kStatesField, states);
    }
    std::string message;
    putBytesField(message, kOnlineResponseField, response);
    return message;
}

Error decodeRendezvousAnswer(std::string_view payload, RendezvousAnswer& out) {
    out = {};
    std::string_view oneof;
    while (!payload.empty()) {
        Field field;
        if (Error err = takeField(payload, field)) {
            return err;
        }
        out.field = field.number;
        oneof = field.bytes;
        if (field.number == kOnlineResponseField || field.number == kKeyExchangeField) {
            if (field.wireType != kLengthDelimited) {
                return errorOf(
                    formatText("field %u with wire type %u", field.number, field.wireType));
            }
        }
    }
    if (out.field == kKeyExchangeField) {
        out.kind = RendezvousAnswer::Kind::KeyExchange;
        return noError();
    }
    if (out.field != kOnlineResponseField) {
        return noError();
    }
    out.kind = RendezvousAnswer::Kind::OnlineResponse;
    while (!oneof.empty()) {
        Field field;
        if (Error err = takeField(oneof, field)) {
            return errorOf("online_response: " + err.message());
        }
        if (field.number == kStatesField) {
            if (field.wireType != kLengthDelimited) {
                return errorOf(
                    formatText("online_response: states with wire type %u", field.wireType));
            }
            out.states = std::string(field.bytes);
        }
    }
    return noError();
}

bool stateOf(std::string_view states, size_t index) {
    if (index / 8 >= states.size()) {
        return false;
    }
    return (static_cast<unsigned char>(states[index / 8]) & (0x80U >> (index % 8))) != 0;
}

bool isLoopbackAddress(const void* sockaddrBytes, size_t length) {
    sockaddr_storage address{};
    std::memcpy(&address, sockaddrBytes, std::min(length, sizeof address));
    if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

Error parseServerViewRequest(std::string_view text, std::string_view defaultHost,
                             ServerViewRequest& out) {
    out = {};
    const Json request = Json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        return errorOf("o pedido não é um objeto JSON");
    }
    const auto version = request.find("version");
    if (version == request.end() || !version->is_number_integer() || *version != 1) {
        return errorOf("o pedido deve ter \"version\": 1");
    }
    out.host = std::string(defaultHost);
    if (const auto server = request.find("server"); server != request.end()) {
        if (!server->is_string()) {
            return errorOf("\"server\" deve ser um texto NOME[:PORTA]");
        }
        if (Error err = serverOf(server->get<std::string>(), out)) {
            return err;
        }
    }
    if (Error err = idList(request, "ids", true, out.ids)) {
        return err;
    }
    if (Error err = idList(request, "wait_for", false, out.waitFor)) {
        return err;
    }
    for (const std::string& id : out.waitFor) {
        if (std::find(out.ids.begin(), out.ids.end(), id) == out.ids.end()) {
            return errorOf("\"wait_for\" tem o ID " + id + ", que não está em \"ids\"");
        }
    }
    if (Error err = secondsOf(request, "wait", kMaxWaitSeconds, true, out.wait)) {
        return err;
    }
    return secondsOf(request, "timeout", kMaxTimeoutSeconds, false, out.timeout);
}

namespace {

// The first IPv4 or IPv6 address of the host; an error names why there is
// none.
Error resolveFirst(const std::string& host, const std::string& service, sockaddr_storage& address,
                   socklen_t& length) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        const char* why = rc == EAI_SYSTEM ? strerrordesc_np(errno) : ::gai_strerror(rc);
        return errorOf("name not resolved: " + host + ": " +
                       (why != nullptr ? why : "unknown error"));
    }
    const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
            entry->ai_addrlen <= sizeof address) {
            std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
            length = entry->ai_addrlen;
            return noError();
        }
    }
    return errorOf("name not resolved: " + host + ": no IPv4 or IPv6 address");
}

// Reads the server's answer on the connection: its states, past the
// key_exchange messages it may send first.
Error readStates(int fd, Deadline deadline, size_t ids, const std::string& timedOut,
                 std::string& states) {
    // The states are one bit per ID; the other messages the server sends
    // first are short.
    const size_t maxPayload = 4096 + ids / 8;
    std::string buffer;
    for (int skipped = 0;; ++skipped) {
        std::string payload;
        if (SocketError err = receiveFrame(fd, deadline, maxPayload, buffer, payload)) {
            return errorOf(err.timedOut ? timedOut
                                        : "not an online_response: " + err.error.message());
        }
        RendezvousAnswer answer;
        if (Error err = decodeRendezvousAnswer(payload, answer)) {
            return errorOf("not an online_response: " + err.message());
        }
        if (answer.kind == RendezvousAnswer::Kind::KeyExchange && skipped < kMaxSkipped) {
            continue;
        }
        if (answer.kind == RendezvousAnswer::Kind::KeyExchange) {
            return errorOf("not an online_response: key_exchange after key_exchange");
        }
        if (answer.kind != RendezvousAnswer::Kind::OnlineResponse) {
            return errorOf(formatText("not an online_response: message field %u", answer.field));
        }
        if (answer.states.size() < (ids + 7) / 8) {
            return errorOf(formatText("not an online_response for %zu IDs: states of %zu bytes",
                                      ids, answer.states.size()));
        }
        states = std::move(answer.states);
        return noError();
    }
}

}  // namespace

ServerView askServer(const ServerViewRequest& request) {
    ServerView view;
    view.port = request.port;
    const std::string service = std::to_string(request.port);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (Error err = resolveFirst(request.host, service, storage, length)) {
        view.why = err.message();
        return view;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&storage);
    const std::string text = addressText(address);
    view.address = text;
    if (isLoopbackAddress(&storage, length)) {
        view.why = "loopback address " + text + ": the server answers its text console there";
        view.final = true;
        return view;
    }
    const std::string peer =
        (address->sa_family == AF_INET6 ? "[" + text + "]" : text) + ":" + service;
    const Deadline deadline = std::chrono::steady_clock::now() + request.timeout;
    const std::string timedOut = "timed out after " + secondsText(request.timeout);
    UniqueFd fd;
    if (SocketError err = connectStream(address, length, peer, deadline, fd)) {
        view.why = err.timedOut ? "connect(" + peer + "): " + timedOut : err.error.message();
        return view;
    }
    const std::optional<std::string> framed = frameBytes(encodeOnlineRequest(request.ids));
    if (!framed) {
        view.why = "the request is too long to frame";
        view.final = true;
        return view;
    }
    if (SocketError err = sendAllBefore(fd.get(), *framed, deadline)) {
        view.why = err.timedOut ? timedOut : err.error.message();
        return view;
    }
    std::string states;
    if (Error err = readStates(fd.get(), deadline, request.ids.size(), timedOut, states)) {
        view.why = err.message();
        return view;
    }
    std::vector<bool> seen(request.ids.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        seen[i] = stateOf(states, i);
    }
    view.seen = std::move(seen);
    return view;
}

std::string serverViewJson(const ServerViewRequest& request, const ServerView& view) {
    nlohmann::ordered_json line;
    line["version"] = 1;
    line["address"] = view.address ? Json(*view.address) : Json(nullptr);
    line["port"] = view.port;
    if (view.seen) {
        nlohmann::ordered_json seen = nlohmann::ordered_json::object();
        for (size_t i = 0; i < request.ids.size() && i < view.seen->size(); ++i) {
            seen[request.ids[i]] = (*view.seen)[i];
        }
        line["seen"] = std::move(seen);
        line["why"] = nullptr;
    } else {
        line["seen"] = nullptr;
        line["why"] = view.why;
    }
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

int serverViewCommand(std::string_view defaultHost) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fatalf("Erro em server-view: %s",
                   systemError("read", "stdin", errno).message().c_str());
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > kMaxRequest) {
            fatalf("Erro em server-view: o pedido passa de %zu bytes", kMaxRequest);
        }
    }
    ServerViewRequest request;
    if (Error err = parseServerViewRequest(text, defaultHost, request)) {
        fatalf("Erro em server-view: %s", err.message().c_str());
    }
    const auto end = std::chrono::steady_clock::now() + request.wait;
    for (;;) {
        ServerView view = askServer(request);
        bool waiting = !view.seen;
        for (size_t i = 0; view.seen && i < request.ids.size() && !waiting; ++i) {
            waiting = !(*view.seen)[i] && std::find(request.waitFor.begin(), request.waitFor.end(),
                                                    request.ids[i]) != request.waitFor.end();
        }
        if (!view.seen && request.waitFor.empty()) {
            waiting = false;
        }
        if (!waiting || view.final || std::chrono::steady_clock::now() + kRetryPause > end) {
            writeOut(serverViewJson(request, view));
            return 0;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace ostrelo
