"""The few messages of the RustDesk rendezvous protocol (hbb_common's
protos/rendezvous.proto) that registration and the server's list use, in
protobuf's wire format, and hbb_common's BytesCodec framing of them over TCP.

Plain Python with no library: the test client's desk process (installed
beside client_crypto.py by make_packages.sh) runs it on the test systems'
own python3, which has no protobuf module.

A message is (kind, fields): kind one of MESSAGES, fields a dict of the
fields set. encode() leaves out what equals its default, as protobuf's
proto3 encoders do; decode() gives every field of the kind, with the
defaults of those absent, and passes over fields it does not know.
"""

# The fields of RendezvousMessage's union used here: kind -> (field number,
# {field: (number, type)}). Types: string, bytes, bool, int32, enum, and
# "repeated string" or "repeated bytes".
MESSAGES = {
    "register_peer": (6, {"id": (1, "string"), "serial": (2, "int32")}),
    "register_peer_response": (7, {"request_pk": (2, "bool")}),
    "register_pk": (15, {"id": (1, "string"), "uuid": (2, "bytes"), "pk": (3, "bytes"),
                         "old_id": (4, "string"), "no_register_device": (5, "bool")}),
    "register_pk_response": (16, {"result": (1, "enum"), "keep_alive": (2, "int32")}),
    "online_request": (23, {"id": (1, "string"), "peers": (2, "repeated string")}),
    "online_response": (24, {"states": (1, "bytes")}),
    "key_exchange": (25, {"keys": (1, "repeated bytes")}),
}
KIND_OF_FIELD = {number: kind for kind, (number, _) in MESSAGES.items()}

# RegisterPkResponse.Result.
OK, UUID_MISMATCH, ID_EXISTS, TOO_FREQUENT, INVALID_ID_FORMAT, NOT_SUPPORT, SERVER_ERROR, \
    NOT_DEPLOYED = 0, 2, 3, 4, 5, 6, 7, 8

VARINT, I64, LEN, I32 = 0, 1, 2, 5
DEFAULTS = {"string": "", "bytes": b"", "bool": False, "int32": 0, "enum": 0}


class WireError(ValueError):
    pass


# ------------------------------------------------------------------ protobuf

def varint(n):
    """n as a varint; a negative int32 as protobuf writes it, in 10 bytes."""
    if n < 0:
        n += 1 << 64
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        if n:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def read_varint(data, pos):
    """(value, position after it)."""
    shift = value = 0
    while True:
        if pos >= len(data):
            raise WireError("a varint runs past the end")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7
        if shift >= 70:
            raise WireError("a varint longer than 10 bytes")


def _tag(number, wire):
    return varint(number << 3 | wire)


def _length_delimited(number, data):
    return _tag(number, LEN) + varint(len(data)) + data


def _field(number, type_, value):
    if type_ == "string":
        return _length_delimited(number, value.encode())
    if type_ == "bytes":
        return _length_delimited(number, bytes(value))
    if type_ == "bool":
        return _tag(number, VARINT) + varint(1 if value else 0)
    return _tag(number, VARINT) + varint(int(value))  # int32, enum


def encode_fields(schema, fields):
    unknown = set(fields) - set(schema)
    if unknown:
        raise WireError("no field %s here" % ", ".join(sorted(unknown)))
    out = b""
    for name, (number, type_) in sorted(schema.items(), key=lambda x: x[1][0]):
        value = fields.get(name)
        if type_.startswith("repeated "):
            for v in value or ():
                out += _field(number, type_.split()[1], v)
        elif value is not None and value != DEFAULTS[type_]:
            out += _field(number, type_, value)
    return out


def fields_of(data):
    """[(number, wire type, value)] of a message's bytes: an int for a varint,
    bytes for the rest."""
    out, pos = [], 0
    data = bytes(data)
    while pos < len(data):
        key, pos = read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if number == 0:
            raise WireError("field number 0")
        if wire == VARINT:
            value, pos = read_varint(data, pos)
        elif wire == LEN:
            n, pos = read_varint(data, pos)
            if pos + n > len(data):
                raise WireError("field %d runs past the end" % number)
            value, pos = data[pos:pos + n], pos + n
        elif wire in (I64, I32):
            n = 8 if wire == I64 else 4
            if pos + n > len(data):
                raise WireError("field %d runs past the end" % number)
            value, pos = data[pos:pos + n], pos + n
        else:
            raise WireError("wire type %d of field %d" % (wire, number))
        out.append((number, wire, value))
    return out


def _int32(v):
    v &= (1 << 64) - 1
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def decode_fields(schema, data):
    by_number = {number: (name, type_) for name, (number, type_) in schema.items()}
    out = {name: [] if type_.startswith("repeated ") else DEFAULTS[type_]
           for name, (_, type_) in schema.items()}
    for number, wire, value in fields_of(data):
        if number not in by_number:
            continue
        name, type_ = by_number[number]
        scalar = type_.split()[-1]
        want = VARINT if scalar in ("bool", "int32", "enum") else LEN
        if wire != want:
            raise WireError("field %s with wire type %d" % (name, wire))
        if scalar == "string":
            try:
                value = value.decode()
            except UnicodeDecodeError:
                raise WireError("field %s is not UTF-8" % name) from None
        elif scalar == "bool":
            value = value != 0
        elif scalar in ("int32", "enum"):
            value = _int32(value)
        if type_.startswith("repeated "):
            out[name].append(value)
        else:
            out[name] = value
    return out


def encode(kind, **fields):
    """A RendezvousMessage holding that kind of message, its bytes."""
    number, schema = MESSAGES[kind]
    return _length_delimited(number, encode_fields(schema, fields))


def decode(data):
    """(kind, fields) of a RendezvousMessage's bytes. Every field of
    RendezvousMessage is a member of its one union, and the last one present
    wins, as in protobuf's parsers; kind is None when that is none of
    MESSAGES, or when there is none (fields then {})."""
    last = None
    for number, wire, value in fields_of(data):
        last = (number, wire, value)
    if last is None or last[0] not in KIND_OF_FIELD:
        return None, {}
    number, wire, value = last
    if wire != LEN:
        raise WireError("field %d with wire type %d" % (number, wire))
    kind = KIND_OF_FIELD[number]
    return kind, decode_fields(MESSAGES[kind][1], value)


# ------------------------------------------------------------------ BytesCodec

MAX_FRAME = (1 << 30) - 1


def frame(payload):
    """hbb_common's BytesCodec: a 1 to 4 byte little-endian header, its low 2
    bits the header's length less one, its value shifted right by 2 the
    payload's length."""
    n = len(payload)
    if n > MAX_FRAME:
        raise WireError("a payload of %d bytes is too long for a frame" % n)
    size = 1 if n < 0x40 else 2 if n < 0x4000 else 3 if n < 0x400000 else 4
    return ((n << 2) | (size - 1)).to_bytes(size, "little") + bytes(payload)


def unframe(buffer):
    """(payload, the rest) of the first frame in buffer, or None while it is
    not whole."""
    if not buffer:
        return None
    size = (buffer[0] & 3) + 1
    if len(buffer) < size:
        return None
    n = int.from_bytes(buffer[:size], "little") >> 2
    if len(buffer) < size + n:
        return None
    return bytes(buffer[size:size + n]), bytes(buffer[size + n:])


def online_states(ids, online):
    """OnlineResponse's states for `ids`: one bit per ID, the first ID in the
    highest bit of the first byte; `online` the set of IDs online."""
    states = bytearray((len(ids) + 7) // 8)
    for i, peer in enumerate(ids):
        if peer in online:
            states[i // 8] |= 0x80 >> (i % 8)
    return bytes(states)


def online_of(ids, states):
    """{ID: online} from an OnlineResponse's states; an ID past its end is not."""
    return {peer: i // 8 < len(states) and bool(states[i // 8] & (0x80 >> (i % 8)))
            for i, peer in enumerate(ids)}
