"""The server's list asked from the controller: the request and the answer
in protobuf's wire format and BytesCodec frames, written by hand, held
against protobuf's own library (Debian's python3-protobuf, the messages
built at run time from a descriptor) and the exchange's byte examples; then
one question over a socket, and the asking again while a desk is not seen."""
from __future__ import annotations

import re
import socket
import threading

import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

from ansible_collections.quorvel.ostrelo.plugins.plugin_utils import online

F = descriptor_pb2.FieldDescriptorProto


def _classes():
    """hbb_common's rendezvous messages, those the list needs and one it
    does not, as protobuf's own classes."""
    fdp = descriptor_pb2.FileDescriptorProto(name="rendezvous_list.proto", package="hbb",
                                             syntax="proto3")

    def msg(name, *fields, oneof=None):
        m = fdp.message_type.add(name=name)
        if oneof:
            m.oneof_decl.add(name=oneof)
        for fname, number, kind, label, type_name in fields:
            f = m.field.add(name=fname, number=number, type=kind, label=label)
            if type_name:
                f.type_name = ".hbb." + type_name
            if oneof:
                f.oneof_index = 0
        return m

    one, many = F.LABEL_OPTIONAL, F.LABEL_REPEATED
    msg("OnlineRequest", ("id", 1, F.TYPE_STRING, one, None),
        ("peers", 2, F.TYPE_STRING, many, None))
    msg("OnlineResponse", ("states", 1, F.TYPE_BYTES, one, None))
    msg("KeyExchange", ("keys", 1, F.TYPE_BYTES, many, None))
    msg("RegisterPeer", ("id", 1, F.TYPE_STRING, one, None),
        ("serial", 2, F.TYPE_INT32, one, None))
    msg("RendezvousMessage",
        ("register_peer", 6, F.TYPE_MESSAGE, one, "RegisterPeer"),
        ("online_request", 23, F.TYPE_MESSAGE, one, "OnlineRequest"),
        ("online_response", 24, F.TYPE_MESSAGE, one, "OnlineResponse"),
        ("key_exchange", 25, F.TYPE_MESSAGE, one, "KeyExchange"), oneof="union")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    get = getattr(message_factory, "GetMessageClass", None)
    if get is None:  # protobuf before 4.22
        get = message_factory.MessageFactory(pool).GetPrototype
    return get(pool.FindMessageTypeByName("hbb.RendezvousMessage"))


Rendezvous = _classes()


def framed_answer(states, before=()):
    """The server's answer as protobuf writes it, after the messages
    `before`, each framed."""
    out = b""
    for m in list(before) + [Rendezvous(online_response={"states": states})]:
        out += online.frame(m.SerializeToString())
    return out


# (case, IDs asked, the asker's id)
REQUESTS = [
    ("one ID", ["123456789"], ""),
    ("none", [], ""),
    ("several, in order", ["1", "22", "333333333", "1"], ""),
    ("with the asker's id", ["123456789", "987654321"], "ostrelo"),
    # A payload of 64 bytes and more takes a 2-byte header, of 16384 a
    # 3-byte one.
    ("a 2-byte header", ["%09d" % i for i in range(6)], ""),
    ("a 3-byte header", ["%09d" % i for i in range(1500)], ""),
    ("IDs not ASCII", ["ção"], ""),
]


@pytest.mark.parametrize("ids,asker", [c[1:] for c in REQUESTS], ids=[c[0] for c in REQUESTS])
def test_request_is_protobufs_own(ids, asker):
    ours = online.online_request(ids, asker)
    theirs = Rendezvous(online_request={"id": asker, "peers": ids}).SerializeToString()
    assert ours == theirs
    payload, rest = online.unframe(online.frame(ours))
    assert (payload, rest) == (ours, b"")
    parsed = Rendezvous.FromString(payload)
    assert parsed.WhichOneof("union") == "online_request"
    assert list(parsed.online_request.peers) == ids


def test_the_exchanges_byte_examples():
    assert online.frame(online.online_request(["123456789"])) == bytes.fromhex(
        "38 ba 01 0b 12 09 31 32 33 34 35 36 37 38 39")
    answer = bytes.fromhex("18 c2 01 03 0a 01 80")
    assert answer == framed_answer(b"\x80")
    chunks = [answer]
    assert online.seen(["123456789"], online.read_answer(lambda n: chunks.pop(0))) == {
        "123456789": True}


# (payload length, header length): the largest of each header size and the
# smallest of the next.
FRAMES = [(0, 1), (63, 1), (64, 2), (16383, 2), (16384, 3), (4194303, 3), (4194304, 4)]


@pytest.mark.parametrize("size,header", FRAMES)
def test_frames(size, header):
    payload = bytes(range(256)) * (size // 256) + bytes(range(size % 256))
    framed = online.frame(payload)
    assert len(framed) == size + header
    assert framed[0] & 3 == header - 1
    assert int.from_bytes(framed[:header], "little") >> 2 == size
    assert online.unframe(framed + b"next") == (payload, b"next")
    # Not whole yet: the header or the payload cut short.
    for cut in {0, header - 1, len(framed) - 1} - {-1}:
        if cut < len(framed):
            assert online.unframe(framed[:cut]) is None


def feed(data, size=None):
    """recv() over the bytes, `size` at a time (all at once where None)."""
    chunks = [data[i:i + size] for i in range(0, len(data), size)] if size else [data]

    def recv(n):
        if not chunks:
            return b""
        chunk = chunks.pop(0)
        assert len(chunk) <= n
        return chunk
    return recv


KEYS = Rendezvous(key_exchange={"keys": [b"\x01" * 32, b"\x02" * 64]})
IDS = ["%09d" % i for i in range(11)]
# IDs 0, 3 and 8 seen: bits 7 and 4 of the first byte, 7 of the second.
STATES = bytes([0b10010000, 0b10000000])
SEEN = {i: n in (0, 3, 8) for n, i in enumerate(IDS)}

# (case, the bytes the server sends, how many at a time, ID -> seen or the
# error's words)
ANSWERS = [
    ("the answer", framed_answer(STATES), None, SEEN),
    ("a byte at a time", framed_answer(STATES), 1, SEEN),
    ("after a key_exchange, skipped", framed_answer(STATES, [KEYS]), 3, SEEN),
    ("fewer bits than IDs: the rest not seen", framed_answer(STATES[:1]), None,
     dict(SEEN, **{IDS[8]: False})),
    ("no states at all", framed_answer(b""), None, dict.fromkeys(IDS, False)),
    ("another message", online.frame(Rendezvous(register_peer={"id": "1"})
                                     .SerializeToString()), None,
     "not an online_response (field 6)"),
    ("too many key_exchanges", framed_answer(STATES, [KEYS] * 5), None,
     "more than 4 key_exchange"),
    ("the connection ends first", b"", None, "before an answer"),
    ("the connection ends inside the answer", framed_answer(STATES)[:-1], None,
     "inside a message"),
    ("a frame larger than the bound", online.frame(b"\x00" * online.MAX_ANSWER), 4096,
     "more than 65536 bytes"),
    ("not protobuf", online.frame(b"\xc2\x01\x7f"), None, "runs past the end"),
    # The text console's answer to a question from a loopback address.
    ("text", b"Unknown command\n", None, "the connection ended inside a message"),
]


@pytest.mark.parametrize("data,size,want", [c[1:] for c in ANSWERS], ids=[c[0] for c in ANSWERS])
def test_answers(data, size, want):
    recv = feed(data, size)
    if isinstance(want, dict):
        assert online.seen(IDS, online.read_answer(recv)) == want
    else:
        with pytest.raises(online.WireError, match=re.escape(want)):
            online.read_answer(recv)


@pytest.mark.parametrize("server,host,port", [
    ("rustdesk.example", "rustdesk.example", 21115),
    ("rustdesk.example:21116", "rustdesk.example", 21115),
    ("rustdesk.example:31116", "rustdesk.example", 31115),
    ("198.18.0.1", "198.18.0.1", 21115),
    ("[2001:db8::7]:21200", "2001:db8::7", 21199),
    ("2001:db8::7", "2001:db8::7", 21115),
])
def test_server_setting(server, host, port):
    assert online.split_server(server) == (host, port)


class Server:
    """A listener on loopback that answers each connection with `answer`
    after reading the request; the requests kept."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _peer = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while online.unframe(data) is None:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.requests.append(data)
                if self.answer is not None:
                    conn.sendall(self.answer)
                else:
                    conn.recv(1)  # says nothing until the asker gives up


def test_one_question_over_a_socket():
    server = Server(framed_answer(b"\x40", [KEYS]))
    try:
        got = online.ask_once("127.0.0.1", server.port, ["1", "2"], 5)
        assert got == {"1": False, "2": True}
        assert server.requests == [online.frame(online.online_request(["1", "2"]))]
    finally:
        server.sock.close()


def test_a_silent_server_costs_the_bound():
    server = Server(None)
    try:
        with pytest.raises(socket.timeout):
            online.ask_once("127.0.0.1", server.port, ["1"], 0.2)
    finally:
        server.sock.close()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize("name,address", [("localhost", "127.0.0.1"), ("127.0.0.2", "127.0.0.2"),
                                          ("::1", "::1")])
def test_a_loopback_address_is_not_asked(monkeypatch, name, address):
    monkeypatch.setattr(online, "ask_once", lambda *a: pytest.fail("asked %s" % (a,)))
    monkeypatch.setattr(online, "resolve", lambda n: (address, None) if n == name else
                        pytest.fail(n))
    got = online.ask(name, ["1"])
    assert got == {"address": address, "port": 21115, "seen": None,
                   "why": "loopback address %s: the server answers its text console there"
                   % address}
    assert online.loopback(address)


def test_a_name_that_does_not_resolve():
    got = online.ask("does-not-exist.invalid", ["1"])
    assert got["seen"] is None and got["address"] is None
    assert got["why"].startswith("the name does-not-exist.invalid does not resolve"), got


class Clock:
    def __init__(self):
        self.now = 100.0
        self.slept = []

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.slept.append(round(seconds, 3))
        self.now += seconds


# (case, what each question finds of the IDs (seen sets, or an error),
#  wait_for, wait, the questions asked, the last answer's seen or why)
WAITS = [
    ("seen at once", [{"1", "2"}], ["1"], 10, 1, {"1": True, "2": True}),
    ("no wait: one question", [set()], ["1"], 0, 1, {"1": False, "2": False}),
    ("not waited for: one question", [set()], [], 10, 1, {"1": False, "2": False}),
    ("seen on the third", [set(), {"2"}, {"1", "2"}], ["1"], 10, 3, {"1": True, "2": True}),
    ("never seen: about once a second up to the wait", [set()] * 20, ["1"], 5, 5,
     {"1": False, "2": False}),
    ("a port that refuses is not asked again", [ConnectionRefusedError(111, "refused")], ["1"],
     10, 1, "198.18.0.9:21115: connection refused"),
]


@pytest.mark.parametrize("finds,wait_for,wait,questions,last",
                         [c[1:] for c in WAITS], ids=[c[0] for c in WAITS])
def test_asks_again_while_a_desk_is_not_seen(monkeypatch, finds, wait_for, wait, questions,
                                             last):
    clock = Clock()
    asked = []

    def ask_once(address, port, ids, seconds):
        assert (address, port, ids, seconds) == ("198.18.0.9", 21115, ["1", "2"], 2.0)
        found = finds[min(len(asked), len(finds) - 1)]
        asked.append(clock.now)
        clock.now += 0.01
        if isinstance(found, Exception):
            raise found
        return {i: i in found for i in ids}

    monkeypatch.setattr(online, "ask_once", ask_once)
    monkeypatch.setattr(online, "resolve", lambda name: ("198.18.0.9", None))
    got = online.ask("rd.example", ["1", "2"], wait_for, wait, sleep=clock.sleep, clock=clock)
    assert len(asked) == questions, asked
    if isinstance(last, dict):
        assert (got["seen"], got["why"]) == (last, None)
    else:
        assert (got["seen"], got["why"]) == (None, last)
    # About once a second, never beyond the wait.
    assert all(abs((b - a) - 1) < 0.05 for a, b in zip(asked, asked[1:])), asked
    assert asked[-1] - asked[0] <= max(wait, 0)


def test_a_closed_port_is_said():
    got = online.ask_once
    with pytest.raises(ConnectionRefusedError):
        got("127.0.0.1", closed_port(), ["1"], 2)
