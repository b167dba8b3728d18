// The two texts of `ostrelo server-view` from outside, in any shape: the
// JSON request (first byte even) and the server's framed answer (first byte
// odd) are read or refused, never crash, abort or hang; a request read is
// within its bounds and its reply is one line of JSON naming each ID asked;
// an online_response read gives the same states once written again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/bytes_codec.h"
#include "server_view.h"

using ostrelo::fuzz::require;

namespace {

void checkRequest(std::string_view text) {
    ostrelo::ServerViewRequest request;
    if (const ostrelo::Error err =
            ostrelo::parseServerViewRequest(text, "rd.example.com", request)) {
        require(err.message().find('\n') == std::string::npos, "an error is one line");
        return;
    }
    require(!request.host.empty(), "a request read names a host");
    require(request.port >= 1, "the list's port is the rendezvous port less one");
    require(request.wait.count() >= 0 && request.timeout.count() > 0, "the times are in bounds");
    for (const std::string& id : request.ids) {
        require(!id.empty() && id.size() <= 100, "an ID is 1 to 100 bytes");
    }
    for (const std::string& id : request.waitFor) {
        require(std::find(request.ids.begin(), request.ids.end(), id) != request.ids.end(),
                "every ID waited for is asked");
    }
    const std::optional<std::string> framed =
        ostrelo::frameBytes(ostrelo::encodeOnlineRequest(request.ids));
    require(framed.has_value(), "the request frames");

    ostrelo::ServerView view;
    view.address = "198.18.0.1";
    view.port = request.port;
    view.seen = std::vector<bool>(request.ids.size(), true);
    const std::string line = ostrelo::serverViewJson(request, view);
    require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
            "the reply is one line");
    const nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
    require(reply.is_object() && reply["seen"].is_object(), "the reply is JSON with its seen");
    for (const std::string& id : request.ids) {
        // An ID that is not UTF-8 is written with replacement characters.
        if (nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) ==
            nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore)) {
            require(reply["seen"].contains(id), "the reply names each ID asked");
        }
    }
}

void checkAnswer(std::string_view bytes) {
    const ostrelo::FrameState frame = ostrelo::frameState(bytes, 4096);
    std::string_view payload = bytes;
    if (frame.kind == ostrelo::FrameState::Kind::Frame) {
        payload = bytes.substr(frame.headerLength, frame.payloadLength);
    }
    ostrelo::RendezvousAnswer answer;
    if (const ostrelo::Error err = ostrelo::decodeRendezvousAnswer(payload, answer)) {
        require(err.message().find('\n') == std::string::npos, "an error is one line");
        return;
    }
    if (answer.kind != ostrelo::RendezvousAnswer::Kind::OnlineResponse) {
        return;
    }
    require(answer.states.size() <= payload.size(), "the states lie inside the answer");
    ostrelo::RendezvousAnswer again;
    require(!ostrelo::decodeRendezvousAnswer(ostrelo::encodeOnlineResponse(answer.states), again) &&
                again.kind == ostrelo::RendezvousAnswer::Kind::OnlineResponse &&
                again.states == answer.states,
            "the states read are the states written again");
    for (size_t i = 0; i < answer.states.size() * 8 + 8; ++i) {
        (void)ostrelo::stateOf(answer.states, i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1U) == 0) {
        checkRequest(rest);
    } else {
        checkAnswer(rest);
    }
    return 0;
}
