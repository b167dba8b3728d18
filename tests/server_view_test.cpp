// The hand-written protocol buffers of the server's list against protobuf's
// own library (the messages built at run time from descriptors of the same
// fields as hbb_common's rendezvous.proto), the byte examples of the
// exchange, and the request and reply of `ostrelo server-view`.
#include "server_view.h"

#include <arpa/inet.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes_codec.h"

namespace ostrelo {
namespace {

namespace pb = google::protobuf;

// The messages of rendezvous.proto used by the list, with one other message
// of the same oneof.
class Rendezvous {
public:
    // Describes the schema as data and lets the pool build it, so the test needs no generated
    // message classes. Types refer to one another by full name with a leading dot, as in
    // ".hbb.OnlineRequest", which ties those strings to the package set here and to the names
    // given to message().
    Rendezvous() {
        pb::FileDescriptorProto file;
        file.set_name("rendezvous_list.proto");
        file.set_package("hbb");
        file.set_syntax("proto3");
        const auto message = [&](const char* name) {
            pb::DescriptorProto* type = file.add_message_type();
            type->set_name(name);
            return type;
        };
        const auto field = [](pb::DescriptorProto* type, const char* name, int number,
                              pb::FieldDescriptorProto::Type kind, bool repeated = false,
                              const char* typeName = nullptr) {
            pb::FieldDescriptorProto* f = type->add_field();
            f->set_name(name);
            f->set_number(number);
            f->set_type(kind);
            f->set_label(repeated ? pb::FieldDescriptorProto::LABEL_REPEATED
                                  : pb::FieldDescriptorProto::LABEL_OPTIONAL);
            if (typeName != nullptr) {
                f->set_type_name(typeName);
            }
            return f;
        };
        using T = pb::FieldDescriptorProto;
        pb::DescriptorProto* registerPeer = message("RegisterPeer");
        field(registerPeer, "id", 1, T::TYPE_STRING);
        field(registerPeer, "serial", 2, T::TYPE_INT32);
        pb::DescriptorProto* request = message("OnlineRequest");
        field(request, "id", 1, T::TYPE_STRING);
        field(request, "peers", 2, T::TYPE_STRING, true);
        field(message("OnlineResponse"), "states", 1, T::TYPE_BYTES);
        field(message("KeyExchange"), "keys", 1, T::TYPE_BYTES, true);
        pb::DescriptorProto* top = message("RendezvousMessage");
        // The oneof has to be declared in the message, since its members point to it by index; as
        // the sole one it has index 0.
        top->add_oneof_decl()->set_name("union");
        for (const auto& [name, number, type] :
             {std::tuple{"register_peer", 6, ".hbb.RegisterPeer"},
              std::tuple{"online_request", 23, ".hbb.OnlineRequest"},
              std::tuple{"online_response", 24, ".hbb.OnlineResponse"},
              std::tuple{"key_exchange", 25, ".hbb.KeyExchange"}}) {
            // These numbers fix the key bytes used throughout the tests. A message field has wire
            // type 2, so online_response gives 24 * 8 + 2 = 194, the varint c2 01, and
            // online_request gives 23 * 8 + 2 = 186, which is ba 01.
            field(top, name, number, T::TYPE_MESSAGE, false, type)->set_oneof_index(0);
        }
        file_ = pool_.BuildFile(file);
        // BuildFile returns null for a schema it rejects. ASSERT_NE cannot stand in a constructor
        // because it returns from the function, so the failure is recorded with EXPECT_NE.
        EXPECT_NE(file_, nullptr);
    }

    // The caller owns the message, but its type belongs to factory_ and pool_, so it must be
    // destroyed before this object. The tests keep to that by creating the Rendezvous first.
    std::unique_ptr<pb::Message> newMessage() {
        return std::unique_ptr<pb::Message>(
            factory_.GetPrototype(pool_.FindMessageTypeByName("hbb.RendezvousMessage"))->New());
    }

    // Looks the name up in the message's own descriptor, so it serves the outer message and the
    // nested ones alike. An unknown name gives null.
    static const pb::FieldDescriptor* fieldOf(const pb::Message& m, const char* name) {
        return m.GetDescriptor()->FindFieldByName(name);
    }

    // MutableMessage selects online_response in the oneof even if nothing is then set in it. Empty
    // states are left out by proto3, so that case serializes to c2 01 00: key, then length zero.
    std::string onlineResponse(const std::string& states) {
        auto m = newMessage();
        pb::Message* response =
            m->GetReflection()->MutableMessage(m.get(), fieldOf(*m, "online_response"));
        response->GetReflection()->SetString(response, fieldOf(*response, "states"), states);
        return m->SerializeAsString();
    }

    std::string keyExchange(const std::vector<std::string>& keys) {
        auto m = newMessage();
        pb::Message* exchange =
            m->GetReflection()->MutableMessage(m.get(), fieldOf(*m, "key_exchange"));
        for (const std::string& key : keys) {
            exchange->GetReflection()->AddString(exchange, fieldOf(*exchange, "keys"), key);
        }
        return m->SerializeAsString();
    }

    std::string registerPeer(const std::string& id) {
        auto m = newMessage();
        pb::Message* peer =
            m->GetReflection()->MutableMessage(m.get(), fieldOf(*m, "register_peer"));
        peer->GetReflection()->SetString(peer, fieldOf(*peer, "id"), id);
        // A nonzero serial, because proto3 does not write a zero; the message then carries a
        // varint field (10 07) after its string.
        peer->GetReflection()->SetInt32(peer, fieldOf(*peer, "serial"), 7);
        return m->SerializeAsString();
    }

private:
    // Must stay declared before factory_, which holds a pointer to it: members are built in this
    // order and destroyed in reverse, so the pool outlives the factory.
    pb::DescriptorPool pool_;
    pb::DynamicMessageFactory factory_{&pool_};
    const pb::FileDescriptor* file_ = nullptr;
};

// Builds the string byte by byte, so zero bytes are kept where a string made from a C literal
// would end at the first one.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

std::vector<std::string> manyIds(size_t count) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i) {
        // Distinct IDs of nine digits: "100000000", "100007919" and so on. As a peers entry one
        // takes 11 bytes with key and length, so 300 of them make 3300 bytes, past the 127 that a
        // one-byte length can hold.
        ids.push_back(std::to_string(100000000 + i * 7919));
    }
    return ids;
}

TEST(ServerViewProtocol, RequestReadsBackInProtobufAsTheIdsAsked) {
    Rendezvous proto;
    const std::vector<std::vector<std::string>> cases{
        {"123456789"}, {}, {"1", "22", "ID_with-letters"}, {std::string(100, '9')},
        manyIds(300),  // lengths of two varint bytes
    };
    for (const auto& ids : cases) {
        auto m = proto.newMessage();
        ASSERT_TRUE(m->ParseFromString(encodeOnlineRequest(ids))) << ids.size();
        const pb::Reflection* r = m->GetReflection();
        const pb::FieldDescriptor* which =
            r->GetOneofFieldDescriptor(*m, m->GetDescriptor()->FindOneofByName("union"));
        // Holds for the empty list too: the request must still be written, as ba 01 00, or no
        // member of the oneof would be set.
        ASSERT_NE(which, nullptr);
        EXPECT_EQ(which->name(), "online_request");
        const pb::Message& request = r->GetMessage(*m, which);
        const pb::Reflection* rr = request.GetReflection();
        EXPECT_EQ(rr->GetString(request, Rendezvous::fieldOf(request, "id")), "");
        const pb::FieldDescriptor* peers = Rendezvous::fieldOf(request, "peers");
        // Fatal on a mismatch, since the loop below indexes the repeated field by the positions of
        // ids.
        ASSERT_EQ(rr->FieldSize(request, peers), static_cast<int>(ids.size()));
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(rr->GetRepeatedString(request, peers, static_cast<int>(i)), ids[i]);
        }
        // Reading back does not show everything: an empty id written out as 0a 00 would also read
        // as "". Protobuf leaves it out when it serializes, so comparing the bytes catches that,
        // and a different field order as well.
        EXPECT_EQ(encodeOnlineRequest(ids), m->SerializeAsString());
    }
}

TEST(ServerViewProtocol, AnswersWrittenByProtobufAreRead) {
    Rendezvous proto;
    for (const std::string& states :
         {std::string(), bytes({0x80}), bytes({0x00, 0x01}), std::string(300, '\xa5')}) {
        RendezvousAnswer answer;
        // The returned Error is true on failure, so ASSERT_FALSE means the answer was read. The
        // states tried include an empty string, a leading zero byte, and 300 bytes, whose length
        // takes two varint bytes.
        ASSERT_FALSE(decodeRendezvousAnswer(proto.onlineResponse(states), answer));
        EXPECT_EQ(answer.kind, RendezvousAnswer::Kind::OnlineResponse);
        EXPECT_EQ(answer.states, states);
        EXPECT_EQ(encodeOnlineResponse(states), proto.onlineResponse(states));
    }
    // One answer is reused for both messages below, so the second decode must replace the kind
    // left by the first.
    RendezvousAnswer answer;
    ASSERT_FALSE(decodeRendezvousAnswer(proto.keyExchange({"k1", std::string(40, 'k')}), answer));
    EXPECT_EQ(answer.kind, RendezvousAnswer::Kind::KeyExchange);
    ASSERT_FALSE(decodeRendezvousAnswer(proto.registerPeer("123456789"), answer));
    EXPECT_EQ(answer.kind, RendezvousAnswer::Kind::Other);
    // A member of the oneof that the list has no use for is not an error; its field number is
    // reported instead.
    EXPECT_EQ(answer.field, 6U);
}

// Every cut of an answer is read as protobuf reads it: whole, or refused.
TEST(ServerViewProtocol, CutAnswersAreRefusedWhereProtobufRefusesThem) {
    Rendezvous proto;
    for (const std::string& whole :
         {proto.onlineResponse(std::string(200, '\x0f')), proto.keyExchange({"abc", "de"}),
          proto.registerPeer("123456789") + proto.onlineResponse(bytes({0x40}))}) {
        // Starts at the empty cut, which protobuf accepts as a message with nothing set. Some
        // inner cuts are valid too: the third text is a register_peer of 15 bytes followed by an
        // online_response of 6, so cuts at 0, 15 and 21 are read and the others refused.
        for (size_t n = 0; n <= whole.size(); ++n) {
            const std::string cut = whole.substr(0, n);
            RendezvousAnswer answer;
            const bool ours = !decodeRendezvousAnswer(cut, answer);
            EXPECT_EQ(ours, proto.newMessage()->ParseFromString(cut))
                << n << " of " << whole.size();
        }
    }
}

TEST(ServerViewProtocol, LastMessageOfTheOneofCountsAndOtherFieldsAreSkipped) {
    Rendezvous proto;
    RendezvousAnswer answer;
    // A key exchange followed by the answer in one message: the answer.
    ASSERT_FALSE(decodeRendezvousAnswer(
        proto.keyExchange({"k"}) + proto.onlineResponse(bytes({0xc0})), answer));
    // Serialized messages laid end to end parse as one merged message, and in a oneof the last
    // member seen replaces the earlier ones.
    EXPECT_EQ(answer.kind, RendezvousAnswer::Kind::OnlineResponse);
    EXPECT_EQ(answer.states, bytes({0xc0}));
    // Fields of other wire types inside online_response are passed over.
    const std::string inner =
        bytes({0x10, 0x96, 0x01, 0x1d, 1, 2, 3, 4, 0x21, 1, 2, 3, 4, 5, 6, 7, 8, 0x0a, 0x01, 0x80});
    // The inner bytes are field 2 as a varint (96 01 is 150), field 3 with 4 fixed bytes, field 4
    // with 8, then states. That is 3 + 5 + 9 + 3 = 20 bytes; the single length byte written here
    // is right for sizes up to 127.
    const std::string message = bytes({0xc2, 0x01, static_cast<unsigned>(inner.size())}) + inner;
    // Protobuf must accept the example first, which shows that the bytes built by hand are well
    // formed.
    ASSERT_TRUE(proto.newMessage()->ParseFromString(message));
    ASSERT_FALSE(decodeRendezvousAnswer(message, answer));
    EXPECT_EQ(answer.states, bytes({0x80}));
}

TEST(ServerViewProtocol, MalformedAnswersAreRefused) {
    // The low three bits of a key are the wire type: c3 01 is 195, field 24 with type 3, and c0 01
    // is 192, field 24 with type 0. Protobuf would keep a known field of the wrong type as an
    // unknown one, so the decoder is stricter in the two varint cases and they are not compared
    // with it. The last case has an inner key of eleven bytes, while a 64-bit varint takes at most
    // ten.
    const std::vector<std::string> cases{
        bytes({0xc2}),                          // key cut short
        bytes({0xc2, 0x01, 0x05, 0x0a}),        // length past the end
        bytes({0x00, 0x01}),                    // field number 0
        bytes({0xc3, 0x01}),                    // a group
        bytes({0xc0, 0x01, 0x05}),              // online_response as a varint
        bytes({0xc2, 0x01, 0x02, 0x08, 0x01}),  // states as a varint
        bytes({0xc2, 0x01, 0x0b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
    };
    for (const std::string& payload : cases) {
        RendezvousAnswer answer;
        EXPECT_TRUE(decodeRendezvousAnswer(payload, answer)) << testing::PrintToString(payload);
    }
}

TEST(ServerViewProtocol, ByteExamplesOfTheExchange) {
    const std::optional<std::string> request = frameBytes(encodeOnlineRequest({"123456789"}));
    ASSERT_TRUE(request);
    // The first byte is the frame header: the payload is 14 bytes and 14 * 4 = 0x38. Then come the
    // key of online_request, its length 11, the key of peers (12), the length 9 and the digits.
    EXPECT_EQ(*request, bytes({0x38, 0xba, 0x01, 0x0b, 0x12, 0x09, '1', '2', '3', '4', '5', '6',
                               '7', '8', '9'}));

    const std::string online = bytes({0x18, 0xc2, 0x01, 0x03, 0x0a, 0x01, 0x80});
    // frameState reports where the payload lies and the caller cuts it out. Here 0x18 / 4 = 6
    // payload bytes follow a header of one byte, well under the limit of 100.
    const FrameState frame = frameState(online, 100);
    ASSERT_EQ(frame.kind, FrameState::Kind::Frame);
    RendezvousAnswer answer;
    ASSERT_FALSE(
        decodeRendezvousAnswer(online.substr(frame.headerLength, frame.payloadLength), answer));
    EXPECT_EQ(answer.kind, RendezvousAnswer::Kind::OnlineResponse);
    EXPECT_TRUE(stateOf(answer.states, 0));
    EXPECT_FALSE(stateOf(answer.states, 1));
}

TEST(ServerViewProtocol, StatesNameTheFirstIdInTheHighestBit) {
    // a0 is 10100000 in binary, so IDs 0 and 2 are set; 01 has its lowest bit set, which is
    // position 7 of the second byte, ID 8 + 7 = 15.
    const std::string states = bytes({0xa0, 0x01});
    const std::vector<bool> expected{true,  false, true,  false, false, false, false, false,
                                     false, false, false, false, false, false, false, true};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(stateOf(states, i), expected[i]) << i;
    }
    // Two bytes cover the indexes 0 to 15; an index past them counts as not seen.
    EXPECT_FALSE(stateOf(states, 16));
}

TEST(Framing, HeaderLengthFollowsThePayloadLength) {
    // The lengths sit on both sides of each step. A one-byte header has 6 bits for the length and
    // each further byte adds 8, so the largest lengths are 63, 16383 and 4194303 for one, two and
    // three bytes.
    const std::vector<std::pair<size_t, size_t>> cases{
        {0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 3}, {4194303, 3}, {4194304, 4}};
    for (const auto& [length, headerLength] : cases) {
        const std::string payload(length, 'x');
        const std::optional<std::string> framed = frameBytes(payload);
        ASSERT_TRUE(framed);
        ASSERT_EQ(framed->size(), length + headerLength) << length;
        // kFrameMaxPayload has to admit the largest case, 4194304 bytes, for this to come back as
        // a whole frame.
        const FrameState whole = frameState(*framed, kFrameMaxPayload);
        EXPECT_EQ(whole.kind, FrameState::Kind::Frame) << length;
        EXPECT_EQ(whole.headerLength, headerLength);
        EXPECT_EQ(whole.payloadLength, length);
        // An empty payload has no last byte to drop, and length - 1 would wrap around to the
        // largest size_t and not be a limit at all.
        if (length > 0) {
            EXPECT_EQ(frameState(framed->substr(0, framed->size() - 1), kFrameMaxPayload).kind,
                      FrameState::Kind::NeedMore);
            EXPECT_EQ(frameState(*framed, length - 1).kind, FrameState::Kind::TooLong);
        }
        // One byte short of the header: with a one-byte header this is the empty string, which
        // also asks for more.
        EXPECT_EQ(frameState(framed->substr(0, headerLength - 1), kFrameMaxPayload).kind,
                  FrameState::Kind::NeedMore);
    }
}

TEST(ServerViewRequestTest, RequestsAreReadOrRefused) {
    struct Case {
        const char* text;
        // A part of the expected message, searched for within it, so the wording around it may
        // change without breaking the test.
        const char* refusal;  // nullptr where it is read
        const char* host;
        uint16_t port;
    };
    // The port asked is one below the port in "server": 31116 gives 31115, and without a port it
    // is 21115. Port 1 would leave 0 and is refused like 65536. Brackets are taken off an IPv6
    // address, and one written without them is a host as a whole, its colons not read as a port
    // separator. Unknown keys are ignored.
    const std::vector<Case> cases{
        {R"({"version":1,"ids":["1","2"]})", nullptr, "rd.example.com", 21115},
        {R"({"version":1,"server":"s.example.org","ids":[]})", nullptr, "s.example.org", 21115},
        {R"({"version":1,"server":"s.example.org:31116","ids":["1"]})", nullptr, "s.example.org",
         31115},
        {R"({"version":1,"server":"198.18.0.2","ids":["1"],"wait_for":["1"],"wait":3,"timeout":0.5})",
         nullptr, "198.18.0.2", 21115},
        {R"({"version":1,"server":"[2001:db8::1]:21116","ids":["1"]})", nullptr, "2001:db8::1",
         21115},
        {R"({"version":1,"server":"2001:db8::1","ids":["1"]})", nullptr, "2001:db8::1", 21115},
        {R"({"version":1,"ids":["1"],"extra":true})", nullptr, "rd.example.com", 21115},
        {"", "objeto JSON", nullptr, 0},
        {"[1]", "objeto JSON", nullptr, 0},
        {R"({"version":1,"ids":["1"]} x)", "objeto JSON", nullptr, 0},
        {R"({"ids":["1"]})", "\"version\": 1", nullptr, 0},
        {R"({"version":"1","ids":["1"]})", "\"version\": 1", nullptr, 0},
        {R"({"version":1})", "não tem \"ids\"", nullptr, 0},
        {R"({"version":1,"ids":"1"})", "lista", nullptr, 0},
        {R"({"version":1,"ids":[1]})", "só IDs", nullptr, 0},
        {R"({"version":1,"ids":[""]})", "só IDs", nullptr, 0},
        {R"({"version":1,"ids":["1"],"wait_for":["2"]})", "não está em \"ids\"", nullptr, 0},
        {R"({"version":1,"ids":["1"],"wait":-1})", "\"wait\"", nullptr, 0},
        {R"({"version":1,"ids":["1"],"wait":"5"})", "\"wait\"", nullptr, 0},
        {R"({"version":1,"ids":["1"],"wait":100000})", "\"wait\"", nullptr, 0},
        {R"({"version":1,"ids":["1"],"timeout":0})", "\"timeout\"", nullptr, 0},
        {R"({"version":1,"server":5,"ids":["1"]})", "NOME[:PORTA]", nullptr, 0},
        {R"({"version":1,"server":"s:","ids":["1"]})", "porta vazia", nullptr, 0},
        {R"({"version":1,"server":"s:1","ids":["1"]})", "porta inválida", nullptr, 0},
        {R"({"version":1,"server":"s:65536","ids":["1"]})", "porta inválida", nullptr, 0},
        {R"({"version":1,"server":"s:2x","ids":["1"]})", "porta inválida", nullptr, 0},
        {R"({"version":1,"server":":21116","ids":["1"]})", "sem o nome", nullptr, 0},
        {R"({"version":1,"server":"[::1","ids":["1"]})", "inválido", nullptr, 0},
        {R"({"version":1,"server":"[::1]x","ids":["1"]})", "inválido", nullptr, 0},
    };
    for (const Case& c : cases) {
        ServerViewRequest request;
        // The second argument is the host used when the request names no server, which is why
        // those cases expect rd.example.com.
        const Error err = parseServerViewRequest(c.text, "rd.example.com", request);
        if (c.refusal == nullptr) {
            ASSERT_FALSE(err) << c.text << ": " << err.message();
            EXPECT_EQ(request.host, c.host) << c.text;
            EXPECT_EQ(request.port, c.port) << c.text;
        } else {
            ASSERT_TRUE(err) << c.text;
            EXPECT_NE(err.message().find(c.refusal), std::string::npos)
                << c.text << ": " << err.message();
        }
    }
    // The table checks just host and port; this request checks the remaining fields, with
    // fractions of a second turned into milliseconds.
    ServerViewRequest request;
    ASSERT_FALSE(parseServerViewRequest(
        R"({"version":1,"ids":["1","2"],"wait_for":["2"],"wait":2.5,"timeout":0.25})", "h",
        request));
    EXPECT_EQ(request.ids, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(request.waitFor, (std::vector<std::string>{"2"}));
    EXPECT_EQ(request.wait, std::chrono::milliseconds(2500));
    EXPECT_EQ(request.timeout, std::chrono::milliseconds(250));
}

TEST(ServerViewRequestTest, LoopbackAddressesAreTheConsole) {
    const auto v4 = [](const char* text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // inet_pton returns 1 when it has parsed the text. Without the check a mistyped address
        // would leave the zeroed struct to be judged in its place.
        EXPECT_EQ(::inet_pton(AF_INET, text, &a.sin_addr), 1);
        return isLoopbackAddress(&a, sizeof a);
    };
    const auto v6 = [](const char* text) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        EXPECT_EQ(::inet_pton(AF_INET6, text, &a.sin6_addr), 1);
        return isLoopbackAddress(&a, sizeof a);
    };
    EXPECT_TRUE(v4("127.0.0.1"));
    EXPECT_TRUE(v4("127.255.0.9"));
    EXPECT_FALSE(v4("128.0.0.1"));
    EXPECT_FALSE(v4("198.18.0.1"));
    EXPECT_FALSE(v4("10.127.0.1"));
    EXPECT_TRUE(v6("::1"));
    EXPECT_TRUE(v6("::ffff:127.0.0.2"));
    EXPECT_FALSE(v6("::ffff:198.18.0.1"));
    EXPECT_FALSE(v6("::2"));
    EXPECT_FALSE(v6("2001:db8::1"));
}

TEST(ServerViewRequestTest, LoopbackServersAreNotAsked) {
    for (const auto& [server, address] :
         {std::pair{"127.0.0.1", "127.0.0.1"}, std::pair{"[::1]:21116", "::1"}}) {
        ServerViewRequest request;
        ASSERT_FALSE(parseServerViewRequest(
            std::string(R"({"version":1,"server":")") + server + R"(","ids":["1"]})", "h",
            request));
        const ServerView view = askServer(request);
        EXPECT_FALSE(view.seen);
        EXPECT_TRUE(view.final);
        // The reply carries the address without brackets and the port asked, so a server given as
        // [::1]:21116 shows ::1 and 21115. It ends in a newline.
        EXPECT_EQ(serverViewJson(request, view),
                  std::string(R"({"version":1,"address":")") + address +
                      R"(","port":21115,"seen":null,"why":"loopback address )" + address +
                      R"(: the server answers its text console there"})" + "\n");
    }
}

TEST(ServerViewRequestTest, ReplyListsTheIdsInTheOrderAsked) {
    ServerViewRequest request;
    // Neither numeric nor alphabetical order, so a reply that sorted its keys would not match.
    request.ids = {"9", "10", "1"};
    ServerView view;
    view.address = "198.18.0.1";
    view.port = 21115;
    // Matched to ids by position: true, false, true stand for 9, 10 and 1.
    view.seen = std::vector<bool>{true, false, true};
    EXPECT_EQ(
        serverViewJson(request, view),
        R"({"version":1,"address":"198.18.0.1","port":21115,"seen":{"9":true,"10":false,"1":true},"why":null})"
        "\n");
    // With no address and no seen list both are written as null, even though the request has IDs;
    // the port is still given, and why holds the reason.
    ServerView unresolved;
    unresolved.port = 31115;
    unresolved.why = "name not resolved: x: Name or service not known";
    EXPECT_EQ(
        serverViewJson(request, unresolved),
        R"({"version":1,"address":null,"port":31115,"seen":null,"why":"name not resolved: x: Name or service not known"})"
        "\n");
}

}  // namespace
}  // namespace ostrelo
