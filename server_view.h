// The server's own list of the desks it sees: one online_request on its TCP
// port 21115 (the rendezvous port less one), answered by an online_response
// holding one bit per ID asked. The protocol buffers are written and read
// here by hand, a few fields of hbb_common's rendezvous.proto, so that the
// tool needs no libprotobuf at run time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ostrelo {

// The client's rendezvous port; the list is asked on the port below it.
inline constexpr uint16_t kRendezvousPort = 21116;

// RendezvousMessage{online_request(23): OnlineRequest{peers(2): IDS}}, the
// payload to frame.
std::string encodeOnlineRequest(const std::vector<std::string>& ids);

// One RendezvousMessage from the server: which of its fields it holds (the
// last one, as a protocol buffer reader takes a oneof) and, for an
// online_response, the bytes of its states.
struct RendezvousAnswer {
    enum class Kind { OnlineResponse, KeyExchange, Other } kind = Kind::Other;
    uint32_t field = 0;  // the field's number, 0 for an empty message
    std::string states;
};
Error decodeRendezvousAnswer(std::string_view payload, RendezvousAnswer& out);

// RendezvousMessage{online_response(24): OnlineResponse{states(1): STATES}}.
std::string encodeOnlineResponse(std::string_view states);

// Whether the ID at `index` is marked in the states: the first ID in the
// highest bit of the first byte.
bool stateOf(std::string_view states, size_t index);

// What `ostrelo server-view` is asked, from its JSON request.
struct ServerViewRequest {
    std::string host;
    uint16_t port = kRendezvousPort - 1;  // the list's port
    std::vector<std::string> ids;
    std::vector<std::string> waitFor;
    std::chrono::milliseconds wait{0};
    std::chrono::milliseconds timeout{std::chrono::seconds(5)};
};

// Reads the request; `defaultHost` stands where it names no server. A
// request of another shape is an error in Portuguese, for the console.
Error parseServerViewRequest(std::string_view text, std::string_view defaultHost,
                             ServerViewRequest& out);

struct ServerView {
    std::optional<std::string> address;  // the address asked, once resolved
    uint16_t port = 0;
    std::optional<std::vector<bool>> seen;  // per ID asked, where the server answered
    std::string why;                        // why not, one line (English, for machines)
    bool final = false;                     // asking again cannot change it
};

// Asks the server once.
ServerView askServer(const ServerViewRequest& request);

// Whether the address is a loopback one (127.0.0.0/8, ::1, or 127.0.0.0/8
// mapped into IPv6), where the server's port is its text console.
bool isLoopbackAddress(const void* sockaddrBytes, size_t length);

// The reply line, with its line end:
// {"version":1,"address":...,"port":...,"seen":{ID: BOOL, ...}|null,"why":...}
std::string serverViewJson(const ServerViewRequest& request, const ServerView& view);

// `ostrelo server-view`: reads the request on standard input, prints the
// reply and returns 0; a bad request ends the process with status 1.
int serverViewCommand(std::string_view defaultHost);

}  // namespace ostrelo
