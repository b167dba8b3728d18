// The framing of the client's IPC and of the server's TCP ports (hbb_common's
// BytesCodec): a 1 to 4 byte little-endian header whose low 2 bits are its
// own length less one and whose value shifted right by 2 is the length of
// the payload that follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelo {

// The largest payload the header can announce: 30 bits.
inline constexpr size_t kFrameMaxPayload = (size_t{1} << 30) - 1;

// The payload with its header; nullopt for a payload too long to frame.
inline std::optional<std::string> frameBytes(std::string_view payload) {
    const size_t n = payload.size();
    if (n > kFrameMaxPayload) {
        return std::nullopt;
    }
    size_t headerLength = 4;
    if (n <= 0x3f) {
        headerLength = 1;
    } else if (n <= 0x3fff) {
        headerLength = 2;
    } else if (n <= 0x3fffff) {
        headerLength = 3;
    }
    const uint32_t header =
        (static_cast<uint32_t>(n) << 2) | static_cast<uint32_t>(headerLength - 1);
    std::string framed;
    framed.reserve(headerLength + n);
    for (size_t i = 0; i < headerLength; ++i) {
        framed += static_cast<char>((header >> (8 * i)) & 0xffU);
    }
    framed.append(payload);
    return framed;
}

// What the start of a received buffer holds.
struct FrameState {
    enum class Kind { NeedMore, Frame, TooLong } kind = Kind::NeedMore;
    size_t headerLength = 0;   // known once the first byte is there
    size_t payloadLength = 0;  // known once the whole header is there
    [[nodiscard]] size_t total() const { return headerLength + payloadLength; }
};

// Reads the header at the start of `buffer`: a whole frame there (Frame), or
// more bytes needed (NeedMore), or a payload announced longer than
// `maxPayload` (TooLong), which a reader refuses before receiving it.
inline FrameState frameState(std::string_view buffer, size_t maxPayload) {
    FrameState state;
    if (buffer.empty()) {
        return state;
    }
    state.headerLength = (static_cast<unsigned char>(buffer[0]) & 3U) + 1;
    if (buffer.size() < state.headerLength) {
        return state;
    }
    uint32_t header = 0;
    for (size_t i = 0; i < state.headerLength; ++i) {
        header |= static_cast<uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
    }
    state.payloadLength = header >> 2;
    if (state.payloadLength > maxPayload) {
        state.kind = FrameState::Kind::TooLong;
    } else if (buffer.size() >= state.total()) {
        state.kind = FrameState::Kind::Frame;
    }
    return state;
}

}  // namespace ostrelo
