// What the client's IPC may send back, in any shape: the frame's header and
// the JSON answers to OnlineStatus and to Config id are read or refused,
// never crash, abort or hang (nlohmann/json's assertions live: the fuzz
// build undefines NDEBUG); an answer read says the same once written again,
// and the status line and the run's last line are each one line, the first
// of it JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/bytes_codec.h"
#include "registration.h"

using ostrelo::fuzz::require;

namespace {

constexpr size_t kMaxAnswer = 4096;

bool oneLine(const std::string& text) {
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

void checkLines(const ostrelo::ClientStatus& status) {
    const std::string json = ostrelo::statusJson(status);
    require(oneLine(json), "the status is one line");
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    require(parsed.is_object(), "the status line is a JSON object");
    require(parsed.size() == 6, "the status line has its six members");
    require(parsed["registered"].is_null() == !status.answered(),
            "registered is null exactly where the client did not answer");
    require(parsed["why"].is_null() == status.registered(),
            "why is null exactly where the client is registered");
    require(oneLine(ostrelo::registrationLine(status, "rd.example.com")),
            "the run's last line is one line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const ostrelo::FrameState frame = ostrelo::frameState(input, kMaxAnswer);
    if (frame.kind == ostrelo::FrameState::Kind::Frame) {
        require(frame.total() <= input.size(), "a frame lies inside what arrived");
        require(frame.payloadLength <= kMaxAnswer, "a frame is not longer than allowed");
    }
    // The payload itself, whatever the header said.
    const std::string_view payload = input;

    ostrelo::OnlineStatusAnswer online;
    ostrelo::ClientStatus status;
    if (const ostrelo::Error err = ostrelo::parseOnlineStatus(payload, online)) {
        require(err.message().find('\n') == std::string::npos, "an error is one line");
        status.silence = ostrelo::ClientSilence::BadAnswer;
        status.detail = "bad answer: " + err.message();
    } else if (!online.otherName) {
        const std::string again = std::string(R"({"t":"OnlineStatus","c":[)") +
                                  std::to_string(online.latencyMs) + "," +
                                  (online.keyConfirmed ? "true" : "false") + "]}";
        ostrelo::OnlineStatusAnswer reread;
        require(!ostrelo::parseOnlineStatus(again, reread) && !reread.otherName &&
                    reread.latencyMs == online.latencyMs &&
                    reread.keyConfirmed == online.keyConfirmed,
                "an answer read says the same written again");
        status.latencyMs = online.latencyMs;
        status.keyConfirmed = online.keyConfirmed;
    }

    ostrelo::ConfigIdAnswer config;
    if (const ostrelo::Error err = ostrelo::parseConfigId(payload, config)) {
        require(err.message().find('\n') == std::string::npos, "an error is one line");
    } else {
        status.id = config.id;
    }
    checkLines(status);
    return 0;
}
