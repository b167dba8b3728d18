// The client's status over its IPC: the answers read or refused, the line
// of `ostrelo status` and the run's last line, and the questions asked of a
// real Unix socket served here, reached only where it is what it claims.
#include "registration.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes_codec.h"
#include "platform/fd.h"
#include "support.h"

namespace ostrelo {
namespace {

// Feeds parseOnlineStatus raw payloads and checks three outcomes: a status that is read, a
// well-formed message under another name, and a refusal whose message contains the expected
// fragment. An Error that tests true means failure.
TEST(ClientAnswers, OnlineStatusIsReadOrRefused) {
    struct Case {
        const char* payload;
        const char* refusal;  // nullptr where it is read
        bool otherName;
        int64_t latency;
        bool confirmed;
    };
    // The latency is a signed 64-bit integer: 9223372036854775807 is read exactly, while
    // 9223372036854775808, one more, is refused rather than wrapped to a negative value. 3.5 and
    // "35" are refused too, so no number is rounded or converted from text. A message of another
    // name is not an error; it sets otherName and leaves latency and key at 0 and false.
    const std::vector<Case> cases{
        {R"({"t":"OnlineStatus","c":[35,true]})", nullptr, false, 35, true},
        {R"({"t":"OnlineStatus","c":[0,false]})", nullptr, false, 0, false},
        {R"({"c":[-1,true],"t":"OnlineStatus"})", nullptr, false, -1, true},
        {R"({"t":"OnlineStatus","c":[9223372036854775807,false]})", nullptr, false,
         9223372036854775807, false},
        {R"({"t":"ChatMessage","c":{"text":"x"}})", nullptr, true, 0, false},
        {"", "not JSON", false, 0, false},
        {R"({"t":"OnlineStatus","c":[35,true])", "not JSON", false, 0, false},
        {R"(["OnlineStatus",[35,true]])", "not a JSON object", false, 0, false},
        {R"({"c":[35,true]})", "no message name", false, 0, false},
        {R"({"t":7,"c":[35,true]})", "no message name", false, 0, false},
        {R"({"t":"OnlineStatus","c":null})", "without [LATENCY", false, 0, false},
        {R"({"t":"OnlineStatus"})", "without [LATENCY", false, 0, false},
        {R"({"t":"OnlineStatus","c":[35]})", "without [LATENCY", false, 0, false},
        {R"({"t":"OnlineStatus","c":[35,true,1]})", "without [LATENCY", false, 0, false},
        {R"({"t":"OnlineStatus","c":[3.5,true]})", "latency not an integer", false, 0, false},
        {R"({"t":"OnlineStatus","c":["35",true]})", "latency not an integer", false, 0, false},
        {R"({"t":"OnlineStatus","c":[9223372036854775808,true]})", "latency not an integer", false,
         0, false},
        {R"({"t":"OnlineStatus","c":[35,1]})", "key_confirmed not a boolean", false, 0, false},
    };
    for (const Case& c : cases) {
        // A fresh answer for each case, so that the defaults expected for a message of another
        // name cannot be left over from the case before.
        OnlineStatusAnswer answer;
        const Error err = parseOnlineStatus(c.payload, answer);
        if (c.refusal != nullptr) {
            ASSERT_TRUE(err) << c.payload;
            EXPECT_NE(err.message().find(c.refusal), std::string::npos) << err.message();
            // What a refused payload leaves in the answer is not checked, so callers get no
            // promise about those fields.
            continue;
        }
        ASSERT_FALSE(err) << c.payload << ": " << err.message();
        EXPECT_EQ(answer.otherName, c.otherName) << c.payload;
        EXPECT_EQ(answer.latencyMs, c.latency) << c.payload;
        EXPECT_EQ(answer.keyConfirmed, c.confirmed) << c.payload;
    }
}

// The same scheme for the ID's answer, with one more distinction: a null ID is a valid answer
// meaning there is none, whereas a number in its place is refused.
TEST(ClientAnswers, ConfigIdIsReadOrRefused) {
    struct Case {
        const char* payload;
        const char* refusal;
        std::optional<std::string> id;
    };
    // The third case is a message of another name, which gives no error and no ID. By its ID alone
    // it looks like the null answer, and the ID is all this test compares.
    const std::vector<Case> cases{
        {R"({"t":"Config","c":["id","123456789"]})", nullptr, "123456789"},
        {R"({"t":"Config","c":["id",null]})", nullptr, std::nullopt},
        {R"({"t":"OnlineStatus","c":[1,true]})", nullptr, std::nullopt},
        {R"({"t":"Config","c":["password","x"]})", "without [\"id\"", std::nullopt},
        {R"({"t":"Config","c":"123456789"})", "without [\"id\"", std::nullopt},
        {R"({"t":"Config","c":["id",123456789]})", "ID not a string", std::nullopt},
    };
    for (const Case& c : cases) {
        ConfigIdAnswer answer;
        const Error err = parseConfigId(c.payload, answer);
        if (c.refusal != nullptr) {
            ASSERT_TRUE(err) << c.payload;
            EXPECT_NE(err.message().find(c.refusal), std::string::npos) << err.message();
            continue;
        }
        ASSERT_FALSE(err) << c.payload << ": " << err.message();
        EXPECT_EQ(answer.id, c.id) << c.payload;
    }
}

// A status as it stands after the client answered; silence and detail keep their defaults, which
// is what makes the functions under test treat it as answered.
ClientStatus answered(int64_t latency, bool confirmed, std::optional<std::string> id) {
    ClientStatus status;
    status.latencyMs = latency;
    status.keyConfirmed = confirmed;
    status.id = std::move(id);
    status.socket = "/tmp/RustDesk/ipc";
    return status;
}

// A status for a client that gave no usable answer. Latency, key and ID are left at their
// defaults, and the JSON expected for such a status shows all three as null.
ClientStatus silent(ClientSilence silence, std::string detail) {
    ClientStatus status;
    status.silence = silence;
    status.detail = std::move(detail);
    status.socket = "/tmp/RustDesk/ipc";
    return status;
}

// Runs each status through both renderings, the JSON line for programs and the Portuguese sentence
// for people, so that a change to one that contradicts the other shows up here.
TEST(ClientStatusLines, StatusJsonAndTheRunsLastLine) {
    struct Case {
        ClientStatus status;
        const char* json;
        const char* line;
    };
    // Registered needs a positive latency and a confirmed key: 42 with true is registered, 35 with
    // false is "never registered", -1 with true is "registration lost". The JSON gives 0 and 35
    // without a key the same reason, but the sentence tells them apart, as 35 shows that the
    // server does respond. For a silent client "registered" is null and not false, because nothing
    // is known, and "why" carries the detail after a fixed prefix.
    const std::vector<Case> cases{
        {answered(42, true, "123456789"),
         R"({"version":1,"registered":true,"latency_ms":42,"key_confirmed":true,"id":"123456789","why":null})",
         "Registrado no servidor rd.example.com (latência 42 ms).\n"},
        {answered(0, false, std::nullopt),
         R"({"version":1,"registered":false,"latency_ms":0,"key_confirmed":false,"id":null,"why":"never registered"})",
         "Ainda não registrado no servidor rd.example.com: o cliente ainda não conseguiu se "
         "registrar.\n"},
        {answered(35, false, "123456789"),
         R"({"version":1,"registered":false,"latency_ms":35,"key_confirmed":false,"id":"123456789","why":"never registered"})",
         "Ainda não registrado no servidor rd.example.com: o servidor responde ao cliente, mas não "
         "confirmou a sua chave.\n"},
        {answered(-1, true, "1"),
         R"({"version":1,"registered":false,"latency_ms":-1,"key_confirmed":true,"id":"1","why":"registration lost"})",
         "Ainda não registrado no servidor rd.example.com: o cliente perdeu o registro e ainda não "
         "o refez.\n"},
        {silent(ClientSilence::NoSocket, "no socket /tmp/RustDesk/ipc"),
         R"({"version":1,"registered":null,"latency_ms":null,"key_confirmed":null,"id":null,"why":"client not answering: no socket /tmp/RustDesk/ipc"})",
         "Ainda não registrado no servidor rd.example.com: o cliente não respondeu (não há o "
         "socket /tmp/RustDesk/ipc; o serviço rustdesk está em execução?).\n"},
        {silent(ClientSilence::TimedOut, "timed out after 2 s"),
         R"({"version":1,"registered":null,"latency_ms":null,"key_confirmed":null,"id":null,"why":"client not answering: timed out after 2 s"})",
         "Ainda não registrado no servidor rd.example.com: o cliente não respondeu em 2 s.\n"},
        {silent(ClientSilence::Refused, "connect(/tmp/RustDesk/ipc): Connection refused"),
         R"({"version":1,"registered":null,"latency_ms":null,"key_confirmed":null,"id":null,"why":"client not answering: connect(/tmp/RustDesk/ipc): Connection refused"})",
         "Ainda não registrado no servidor rd.example.com: o cliente não respondeu "
         "(connect(/tmp/RustDesk/ipc): Connection refused).\n"},
        {silent(ClientSilence::BadAnswer, "bad answer: not JSON: x"),
         R"({"version":1,"registered":null,"latency_ms":null,"key_confirmed":null,"id":null,"why":"client not answering: bad answer: not JSON: x"})",
         "Ainda não registrado no servidor rd.example.com: o cliente deu uma resposta inesperada "
         "(bad answer: not JSON: x).\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusJson(c.status), std::string(c.json) + "\n");
        EXPECT_EQ(registrationLine(c.status, "rd.example.com"), c.line);
    }
    // An ID that is not UTF-8 still makes one line of JSON.
    const std::string line = statusJson(answered(5, true, std::string("12\xff")));
    // The false makes parse return a discarded value instead of throwing. The parser also rejects
    // bytes that are not UTF-8, so passing means the 0xff did not reach the output as it was.
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
}

// A Unix socket served on a thread of its own: each connection gets the
// bytes `answer` returns for the request's payload (nothing, for a client
// that never answers: the connection is then held until the test ends).
class IpcServer {
public:
    using Answer = std::function<std::string(const std::string& request)>;

    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns. The path must not exist yet, or bind fails, and it must fit in
    // sun_path, since strncpy would cut a longer one short.
    IpcServer(const std::string& path, Answer answer) : answer_(std::move(answer)) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        EXPECT_EQ(::listen(listener_.get(), 8), 0);
        EXPECT_EQ(::pipe(stop_), 0);
        // Started in the body, after every member exists: requests_ is declared after thread_, and
        // serve() uses it.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread holds this object's address, so the object must stay where it was built.
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;
    // The byte in the pipe wakes the poll in serve(), which then returns. The join comes before
    // the pipe is closed and the members are destroyed, because the thread uses them until it
    // ends. The socket's file is left on disk.
    ~IpcServer() {
        EXPECT_EQ(::write(stop_[1], "x", 1), 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    // Filled by the server's thread without a lock. A request is stored before its reply is sent,
    // so read the list only once the client's call has returned with its answers.
    [[nodiscard]] const std::vector<std::string>& requests() const { return requests_; }

private:
    // Takes one connection at a time and one request from each. The connection closes at the end
    // of its turn, so a client with two questions has to connect twice.
    void serve() {
        // Connections left without a reply stay open here until the thread returns; closing them
        // would show the client an end of stream instead of silence.
        std::vector<UniqueFd> held;
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // The stop pipe is looked at before the listener, so a pending connection does not
            // delay the end. A failed poll ends the thread as well.
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
            std::string buffer;
            char chunk[256];
            FrameState frame;
            // Reads until the buffer holds a whole frame, since a read may return only part of
            // one. The 4096 is the largest payload accepted here.
            while ((frame = frameState(buffer, 4096)).kind == FrameState::Kind::NeedMore) {
                const ssize_t n = ::read(conn.get(), chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                buffer.append(chunk, static_cast<size_t>(n));
            }
            // The peer closed early or sent a frame that is refused: the connection is dropped,
            // and nothing is recorded or answered.
            if (frame.kind != FrameState::Kind::Frame) {
                continue;
            }
            requests_.push_back(buffer.substr(frame.headerLength, frame.payloadLength));
            const std::string reply = answer_(requests_.back());
            if (reply.empty()) {
                held.push_back(std::move(conn));
                continue;
            }
            // One byte at a time: the reader must gather a frame from pieces.
            for (const char c : reply) {
                // A client that has refused a frame may close before the rest is sent, as with the
                // 5000-byte one. MSG_NOSIGNAL turns that into a failed send; otherwise SIGPIPE
                // would end the whole test process.
                if (::send(conn.get(), &c, 1, MSG_NOSIGNAL) != 1) {
                    break;
                }
            }
        }
    }

    Answer answer_;
    UniqueFd listener_;
    // The read end, polled by serve(), then the write end, used by the destructor.
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::vector<std::string> requests_;
};

std::string framed(const std::string& payload) {
    // The result is dereferenced unchecked, so the payload must be one that frameBytes can encode.
    return *frameBytes(payload);
}

// The client's own answers to the two questions.
std::string clientAnswer(const std::string& request, const std::string& status,
                         const std::string& id) {
    // Both status and id are pasted in as raw JSON, so a string ID has to bring its own quotes:
    // "\"42\"" gives ["id","42"], and null or 5 go in bare.
    if (request == onlineStatusRequest()) {
        return framed(R"({"t":"OnlineStatus","c":)" + status + "}");
    }
    if (request == configIdRequest()) {
        return framed(R"({"t":"Config","c":["id",)" + id + "]}");
    }
    // A reply under another name and not an empty string, which serve() would take as the sign to
    // hold the connection open.
    return framed(R"({"t":"Unknown","c":null})");
}

// An upper bound that answered questions do not use up. The test of clients that do not answer
// passes 300 ms instead, because its silent case waits the whole time.
constexpr std::chrono::milliseconds kTestTimeout{2000};

TEST(ClientIpc, AnswersOfTheClientAreRead) {
    TempDir dir;
    struct Case {
        std::string status;
        std::string id;
        std::string json;
    };
    const std::vector<Case> cases{
        {"[17,true]", "\"123456789\"",
         R"({"version":1,"registered":true,"latency_ms":17,"key_confirmed":true,"id":"123456789","why":null})"},
        {"[0,false]", "null",
         R"({"version":1,"registered":false,"latency_ms":0,"key_confirmed":false,"id":null,"why":"never registered"})"},
        // An ID answer of another shape leaves the status as it was.
        {"[-1,true]", "5",
         R"({"version":1,"registered":false,"latency_ms":-1,"key_confirmed":true,"id":null,"why":"registration lost"})"},
    };
    for (const Case& c : cases) {
        // The directory is shared by the cases, and the previous server leaves its socket file
        // behind. Without the unlink, the second bind would fail because the address is in use.
        const std::string socketPath = dir / "ipc";
        ::unlink(socketPath.c_str());
        IpcServer server(socketPath, [&](const std::string& request) {
            return clientAnswer(request, c.status, c.id);
        });
        const ClientStatus status = askClient({dir.path(), "ipc"}, kTestTimeout);
        EXPECT_EQ(statusJson(status), c.json + "\n");
    }
}

TEST(ClientIpc, OtherMessagesBeforeTheAnswerArePassedOver) {
    TempDir dir;
    // Both frames go out in one reply on the same connection, so the reader has to go on past the
    // first to find its answer.
    IpcServer server(dir / "ipc", [](const std::string& request) {
        return framed(R"({"t":"ChatMessage","c":{"text":"hi"}})") +
               clientAnswer(request, "[8,true]", "\"42\"");
    });
    const ClientStatus status = askClient({dir.path(), "ipc"}, kTestTimeout);
    EXPECT_TRUE(status.registered()) << status.detail;
    EXPECT_EQ(status.id, "42");
    // The status is asked first and the ID second, once each: the chat message in front of an
    // answer does not cause the question to be repeated.
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{onlineStatusRequest(), configIdRequest()}));
}

TEST(ClientIpc, ClientsThatDoNotAnswerAreSaidSo) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> answer;
        ClientSilence silence;
        const char* detail;
    };
    // Each answer fails at a different stage: no bytes at all, a frame that is not JSON, a frame
    // refused for its length, a lone byte followed by the close, and valid messages without the
    // one asked for. The 300 ms limit is reported as "1 s", in whole seconds and not as 0.
    const std::vector<Case> cases{
        {"silent", [](const std::string&) { return std::string(); }, ClientSilence::TimedOut,
         "timed out after 1 s"},
        {"not json", [](const std::string&) { return framed("hello"); }, ClientSilence::BadAnswer,
         "bad answer: not JSON: hello"},
        {"too long", [](const std::string&) { return framed(std::string(5000, ' ')); },
         ClientSilence::BadAnswer,
         "bad answer: a frame of 5000 bytes, more than the 4096 expected"},
        {"closed", [](const std::string&) { return std::string("\x28"); }, ClientSilence::BadAnswer,
         "bad answer: connection closed inside a frame"},
        {"only other messages",
         [](const std::string&) {
             // Each of these frames is one the reader would pass over by itself; twenty in a row
             // must end in a refusal and not in reading on.
             std::string many;
             for (int i = 0; i < 20; ++i) {
                 many += framed(R"({"t":"Other","c":null})");
             }
             return many;
         },
         ClientSilence::BadAnswer, "bad answer: no answer among the client's messages"},
    };
    for (const Case& c : cases) {
        // A directory for each case, declared before the server so that it outlives it.
        TempDir dir;
        IpcServer server(dir / "ipc", c.answer);
        const ClientStatus status = askClient({dir.path(), "ipc"}, std::chrono::milliseconds(300));
        EXPECT_EQ(status.silence, c.silence) << c.name;
        EXPECT_EQ(status.detail, c.detail) << c.name;
    }
}

TEST(ClientIpc, OnlyARealSocketInARealDirectoryIsAsked) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
    IpcServer server(dir / "real/ipc", [](const std::string& request) {
        return clientAnswer(request, "[3,true]", "\"1\"");
    });
    // Shows first that the server answers by its real path, so that the refusals below come from
    // the path and not from a dead server.
    ASSERT_TRUE(askClient({dir / "real", "ipc"}, kTestTimeout).registered());

    // Link targets are resolved from the directory holding the link: "real" from dir,
    // "../real/ipc" from dir/other. Both lead to the live socket, so following either would get an
    // answer.
    ASSERT_EQ(::symlink("real", (dir / "linked").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "other").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("../real/ipc", (dir / "other/ipc").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "file").c_str(), 0700), 0);
    writeFile(dir / "file/ipc", "");
    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0700), 0);
    writeFile(dir / "plain", "");
    // A socket nobody listens on any more.
    ASSERT_EQ(::mkdir((dir / "stale").c_str(), 0700), 0);
    {
        // Closing a bound socket does not remove its file, so the path still passes as a socket
        // while connect is refused.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir / "stale/ipc";
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    struct Case {
        std::string dir;
        ClientSilence silence;
        std::string detail;
    };
    const std::vector<Case> cases{
        {dir / "linked", ClientSilence::NotSocket, "not a directory: " + dir / "linked"},
        {dir / "plain", ClientSilence::NotSocket, "not a directory: " + dir / "plain"},
        {dir / "other", ClientSilence::NotSocket, "not a socket: " + dir / "other/ipc"},
        {dir / "file", ClientSilence::NotSocket, "not a socket: " + dir / "file/ipc"},
        {dir / "empty", ClientSilence::NoSocket, "no socket " + dir / "empty/ipc"},
        {dir / "missing", ClientSilence::NoSocket, "no socket " + dir / "missing/ipc"},
        {dir / "stale", ClientSilence::Refused,
         "connect(" + dir / "stale/ipc" + "): Connection refused"},
    };
    for (const Case& c : cases) {
        const ClientStatus status = askClient({c.dir, "ipc"}, kTestTimeout);
        EXPECT_EQ(status.silence, c.silence) << c.dir;
        EXPECT_EQ(status.detail, c.detail) << c.dir;
    }
    // The two requests are the status and ID questions of the first call. A higher count would
    // mean that a link had been followed and the server asked through it.
    EXPECT_EQ(server.requests().size(), 2U);
}

TEST(ClientIpc, WaitingAsksAgainOnNewConnectionsUntilRegistered) {
    TempDir dir;
    // Changed on the server's thread through the lambda's reference, so it is declared before the
    // server and outlives it.
    int statuses = 0;
    IpcServer server(dir / "ipc", [&](const std::string& request) {
        // Only status questions are counted: the first and second get [0,false], the third
        // [12,true]. For an ID question the status text goes unused.
        const bool online = request == onlineStatusRequest();
        statuses += online ? 1 : 0;
        return clientAnswer(request, online && statuses >= 3 ? "[12,true]" : "[0,false]", "\"7\"");
    });
    // With an hour allowed, the return comes from the registered answer and not from time running
    // out.
    const ClientStatus status =
        waitForRegistration({dir.path(), "ipc"}, kTestTimeout, std::chrono::hours(1));
    EXPECT_TRUE(status.registered());
    EXPECT_EQ(status.latencyMs, 12);
    EXPECT_EQ(status.id, "7");
    // Two answers not registered, each followed by its ID's question, then
    // the registered one and its ID.
    EXPECT_EQ(
        server.requests(),
        (std::vector<std::string>{onlineStatusRequest(), configIdRequest(), onlineStatusRequest(),
                                  configIdRequest(), onlineStatusRequest(), configIdRequest()}));
}

TEST(ClientIpc, WaitingEndsWhereTheCallerSaysItCannotHelp) {
    TempDir dir;
    int asked = 0;
    // No server runs here, so each attempt ends at once with NoSocket. The callback gets the
    // latest status and returns true to go on: the counts 1 and 2 continue, 3 stops, and that last
    // status is what the caller receives, long before the hour is over.
    const ClientStatus status = waitForRegistration(
        {dir.path(), "ipc"}, kTestTimeout, std::chrono::hours(1), [&](const ClientStatus& last) {
            EXPECT_EQ(last.silence, ClientSilence::NoSocket);
            return ++asked < 3;
        });
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(status.silence, ClientSilence::NoSocket);
}

}  // namespace
}  // namespace ostrelo
