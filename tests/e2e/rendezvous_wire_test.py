#!/usr/bin/python3
"""rendezvous_wire.py held against protobuf's own library (Debian's
python3-protobuf), its messages built here from a descriptor of the same
messages as hbb_common's protos/rendezvous.proto declares them, and against
the byte examples of the client's and the server's exchange."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rendezvous_wire as wire  # noqa: E402

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory  # noqa: E402

F = descriptor_pb2.FieldDescriptorProto
TYPES = {"string": F.TYPE_STRING, "bytes": F.TYPE_BYTES, "bool": F.TYPE_BOOL,
         "int32": F.TYPE_INT32}


def rendezvous_proto():
    """The messages, as rendezvous.proto has them (field numbers and types),
    plus a union member this codec does not know (punch_hole_request, 8) and
    a field a later server might add to RegisterPkResponse (extra, 9)."""
    fd = descriptor_pb2.FileDescriptorProto(name="rendezvous_test.proto", package="hbb",
                                            syntax="proto3")

    def message(name, fields):
        m = fd.message_type.add(name=name)
        for fname, number, type_, repeated in fields:
            f = m.field.add(name=fname, number=number,
                            label=F.LABEL_REPEATED if repeated else F.LABEL_OPTIONAL)
            if type_ in TYPES:
                f.type = TYPES[type_]
            else:
                f.type, f.type_name = F.TYPE_ENUM, type_
        return m

    message("RegisterPeer", [("id", 1, "string", False), ("serial", 2, "int32", False)])
    message("RegisterPeerResponse", [("request_pk", 2, "bool", False)])
    message("RegisterPk", [("id", 1, "string", False), ("uuid", 2, "bytes", False),
                           ("pk", 3, "bytes", False), ("old_id", 4, "string", False),
                           ("no_register_device", 5, "bool", False)])
    rpr = message("RegisterPkResponse", [("result", 1, ".hbb.RegisterPkResponse.Result", False),
                                         ("keep_alive", 2, "int32", False),
                                         ("extra", 9, "string", False)])
    result = rpr.enum_type.add(name="Result")
    for name, number in (("OK", 0), ("UUID_MISMATCH", 2), ("ID_EXISTS", 3), ("TOO_FREQUENT", 4),
                         ("INVALID_ID_FORMAT", 5), ("NOT_SUPPORT", 6), ("SERVER_ERROR", 7),
                         ("NOT_DEPLOYED", 8)):
        result.value.add(name=name, number=number)
    message("OnlineRequest", [("id", 1, "string", False), ("peers", 2, "string", True)])
    message("OnlineResponse", [("states", 1, "bytes", False)])
    message("KeyExchange", [("keys", 1, "bytes", True)])
    message("PunchHoleRequest", [("id", 1, "string", False)])
    union = fd.message_type.add(name="RendezvousMessage")
    union.oneof_decl.add(name="union")
    for fname, number, type_name in (
            ("register_peer", 6, "RegisterPeer"), ("register_peer_response", 7,
                                                   "RegisterPeerResponse"),
            ("punch_hole_request", 8, "PunchHoleRequest"),
            ("register_pk", 15, "RegisterPk"), ("register_pk_response", 16, "RegisterPkResponse"),
            ("online_request", 23, "OnlineRequest"), ("online_response", 24, "OnlineResponse"),
            ("key_exchange", 25, "KeyExchange")):
        union.field.add(name=fname, number=number, label=F.LABEL_OPTIONAL, type=F.TYPE_MESSAGE,
                        type_name=".hbb." + type_name, oneof_index=0)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fd)
    return message_factory.MessageFactory(pool).GetPrototype(
        pool.FindMessageTypeByName("hbb.RendezvousMessage"))


RendezvousMessage = rendezvous_proto()

# (kind, fields) in both directions; each field list includes defaults left
# out, values at the edges of their type, and text beyond ASCII.
CASES = [
    ("register_peer", {"id": "123456789", "serial": 0}),
    ("register_peer", {"id": "ção-ID", "serial": 7}),
    ("register_peer", {"id": "1", "serial": -1}),
    ("register_peer", {"id": "", "serial": 2147483647}),
    ("register_peer", {"id": "x", "serial": -2147483648}),
    ("register_peer_response", {"request_pk": True}),
    ("register_peer_response", {"request_pk": False}),
    ("register_pk", {"id": "123456789", "uuid": bytes(range(16)), "pk": b"\xff" * 32,
                     "old_id": "", "no_register_device": False}),
    ("register_pk", {"id": "987654321", "uuid": b"u", "pk": b"", "old_id": "123456789",
                     "no_register_device": True}),
    ("register_pk_response", {"result": wire.OK, "keep_alive": 0}),
    ("register_pk_response", {"result": wire.NOT_SUPPORT, "keep_alive": 30}),
    ("register_pk_response", {"result": wire.NOT_DEPLOYED, "keep_alive": -5}),
    ("online_request", {"id": "", "peers": ["123456789"]}),
    ("online_request", {"id": "ostrelo", "peers": ["1", "", "2" * 200]}),
    ("online_request", {"id": "", "peers": []}),
    ("online_response", {"states": b"\x80"}),
    ("online_response", {"states": b"\x00\xa5" + b"\x01" * 300}),
    ("key_exchange", {"keys": [b"k" * 32, b""]}),
]


def library(kind, fields):
    m = RendezvousMessage()
    getattr(m, kind).SetInParent()
    inner = getattr(m, kind)
    for name, value in fields.items():
        if isinstance(value, list):
            getattr(inner, name).extend(value)
        else:
            setattr(inner, name, value)
    return m


def as_fields(m):
    kind = m.WhichOneof("union")
    inner = getattr(m, kind)
    _, schema = wire.MESSAGES[kind]
    return kind, {name: list(getattr(inner, name)) if isinstance(
        getattr(inner, name), (list,)) or type_.startswith("repeated ") else getattr(inner, name)
        for name, (_, type_) in schema.items()}


class AgainstTheLibrary(unittest.TestCase):
    def test_what_we_write_the_library_reads(self):
        for kind, fields in CASES:
            with self.subTest(kind=kind, fields=fields):
                m = RendezvousMessage.FromString(wire.encode(kind, **fields))
                self.assertEqual(as_fields(m), (kind, fields))

    def test_what_the_library_writes_we_read(self):
        for kind, fields in CASES:
            with self.subTest(kind=kind, fields=fields):
                self.assertEqual(wire.decode(library(kind, fields).SerializeToString()),
                                 (kind, fields))

    def test_the_same_bytes_as_the_library(self):
        # protobuf's encoders write fields in their numbers' order and leave
        # proto3 defaults out, so the bytes are the same, not only the values.
        for kind, fields in CASES:
            with self.subTest(kind=kind, fields=fields):
                self.assertEqual(wire.encode(kind, **fields).hex(),
                                 library(kind, fields).SerializeToString().hex())

    def test_unknown_fields_and_union_members(self):
        m = library("register_pk_response", {"result": wire.OK, "keep_alive": 12})
        m.register_pk_response.extra = "a field of a later server"
        self.assertEqual(wire.decode(m.SerializeToString()),
                         ("register_pk_response", {"result": wire.OK, "keep_alive": 12}))
        other = RendezvousMessage()
        other.punch_hole_request.id = "123456789"
        self.assertEqual(wire.decode(other.SerializeToString()), (None, {}))
        self.assertEqual(wire.decode(b""), (None, {}))
        # Two members of the union: the parser keeps the last.
        both = (library("online_response", {"states": b"\x80"}).SerializeToString()
                + other.SerializeToString())
        self.assertEqual(RendezvousMessage.FromString(both).WhichOneof("union"),
                         "punch_hole_request")
        self.assertEqual(wire.decode(both), (None, {}))
        both = (other.SerializeToString()
                + library("register_peer_response", {"request_pk": True}).SerializeToString())
        self.assertEqual(wire.decode(both), ("register_peer_response", {"request_pk": True}))

    def test_broken_bytes_are_refused_as_the_library_refuses_them(self):
        good = wire.encode("register_pk", id="123456789", uuid=b"u" * 16, pk=b"p" * 32)
        for broken in (good[:-1], good[:1], b"\x32", b"\x32\x05ab", b"\x0d\x01",
                       b"\x32" + b"\xff" * 10 + b"\x01"):
            with self.subTest(broken=broken.hex()):
                with self.assertRaises(Exception):
                    RendezvousMessage.FromString(broken)
                with self.assertRaises(wire.WireError):
                    wire.decode(broken)


class TheExchangeAsItGoes(unittest.TestCase):
    def test_the_online_request_and_answer_of_the_examples(self):
        request = bytes.fromhex("38ba010b1209313233343536373839")
        self.assertEqual(wire.frame(wire.encode("online_request", peers=["123456789"])), request)
        payload, rest = wire.unframe(request)
        self.assertEqual((wire.decode(payload), rest),
                         (("online_request", {"id": "", "peers": ["123456789"]}), b""))
        answer = bytes.fromhex("18c201030a0180")
        payload, rest = wire.unframe(answer)
        kind, fields = wire.decode(payload)
        self.assertEqual((kind, rest), ("online_response", b""))
        self.assertEqual(wire.online_of(["123456789"], fields["states"]), {"123456789": True})
        self.assertEqual(wire.frame(wire.encode(
            "online_response", states=wire.online_states(["123456789"], {"123456789"}))), answer)

    def test_one_bit_an_id_the_first_highest(self):
        ids = ["id%d" % i for i in range(10)]
        cases = [(set(), b"\x00\x00"), ({"id0"}, b"\x80\x00"), ({"id7"}, b"\x01\x00"),
                 ({"id8"}, b"\x00\x80"), ({"id0", "id9"}, b"\x80\x40"),
                 (set(ids), b"\xff\xc0")]
        for online, states in cases:
            with self.subTest(online=sorted(online)):
                self.assertEqual(wire.online_states(ids, online), states)
                self.assertEqual({i for i, on in wire.online_of(ids, states).items() if on},
                                 online)
        # A short answer says nothing of the IDs past its end: not online.
        self.assertEqual(wire.online_of(["a", "b"], b""), {"a": False, "b": False})

    def test_frame_headers_at_the_edges_of_each_size(self):
        cases = [(0, "00"), (1, "04"), (63, "fc"), (64, "0101"), (16383, "fdff"),
                 (16384, "020001"), (4194303, "feffff"), (4194304, "03000001")]
        for n, header in cases:
            with self.subTest(length=n):
                framed = wire.frame(b"\x5a" * n)
                self.assertEqual(framed[:len(header) // 2].hex(), header)
                self.assertEqual(len(framed), n + len(header) // 2)
                self.assertEqual(wire.unframe(framed + b"next"), (b"\x5a" * n, b"next"))
                # Not whole yet: the header or the payload cut short.
                self.assertIsNone(wire.unframe(framed[:-1]) if n else wire.unframe(b""))
                self.assertIsNone(wire.unframe(framed[:1]) if len(header) > 2 else None)


if __name__ == "__main__":
    unittest.main()
