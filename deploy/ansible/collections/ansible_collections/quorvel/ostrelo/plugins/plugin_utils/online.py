# The RustDesk server's own list of the desks it sees, asked from the
# controller: one OnlineRequest to the server's TCP port 21115 (the
# rendezvous port less one), answered by an OnlineResponse, one bit per ID
# asked. The few protobuf fields are written and read here by hand, in
# hbb_common's BytesCodec framing: a controller cannot be relied on to have
# a protobuf library.
#
#   RendezvousMessage { online_request = 23; online_response = 24; key_exchange = 25 }
#   OnlineRequest  { string id = 1; repeated string peers = 2; }
#   OnlineResponse { bytes states = 1; }
from __future__ import annotations

import ipaddress
import socket
import time

PORT = 21115  # the rendezvous port (21116) less one
ONLINE_REQUEST, ONLINE_RESPONSE, KEY_EXCHANGE = 23, 24, 25
# The most an answer may take up, and the most messages before it (a
# key_exchange each): a server that sends more is not answering this.
MAX_ANSWER = 64 * 1024
MAX_MESSAGES = 4
LOOPBACK_WHY = "loopback address %s: the server answers its text console there"


class WireError(ValueError):
    """Bytes that are not what the server's port answers."""


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def read_varint(data, at):
    """(the value, the offset after it); WireError where it runs out or is
    longer than 64 bits."""
    value = shift = 0
    while True:
        if at >= len(data):
            raise WireError("a varint runs past the end")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, at
        shift += 7
        if shift >= 64:
            raise WireError("a varint longer than 64 bits")


def _field(number, payload):
    """A length-delimited field."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def online_request(ids, asker=""):
    """The RendezvousMessage asking which of the IDs are online, unframed."""
    inner = _field(1, asker.encode("utf-8")) if asker else b""
    inner += b"".join(_field(2, str(i).encode("utf-8")) for i in ids)
    return _field(ONLINE_REQUEST, inner)


def fields(data):
    """[(field number, wire type, value)] of a message: an int for a varint,
    bytes for a length-delimited field and the fixed ones."""
    out, at = [], 0
    while at < len(data):
        key, at = read_varint(data, at)
        number, kind = key >> 3, key & 7
        if number == 0:
            raise WireError("field number 0")
        if kind == 0:
            value, at = read_varint(data, at)
        elif kind == 2:
            size, at = read_varint(data, at)
            if at + size > len(data):
                raise WireError("field %d runs past the end" % number)
            value, at = data[at:at + size], at + size
        elif kind in (1, 5):
            size = 8 if kind == 1 else 4
            if at + size > len(data):
                raise WireError("field %d runs past the end" % number)
            value, at = data[at:at + size], at + size
        else:
            raise WireError("wire type %d of field %d" % (kind, number))
        out.append((number, kind, value))
    return out


def message(payload):
    """(the RendezvousMessage's field number, its content's bytes) of one
    message: the last field of the oneof that is given, as protobuf reads it;
    (None, b"") for an empty one."""
    found = (None, b"")
    for number, kind, value in fields(payload):
        if kind == 2:
            found = (number, value)
    return found


def states(content):
    """The OnlineResponse's states bytes (an empty string where not given)."""
    found = b""
    for number, kind, value in fields(content):
        if number == 1 and kind == 2:
            found = value
    return found


def seen(ids, bits):
    """ID -> whether the server sees it: one bit per ID asked, the first ID
    in the highest bit of the first byte; an ID beyond the bits given is not
    seen."""
    out = {}
    for n, i in enumerate(ids):
        byte = n // 8
        out[str(i)] = byte < len(bits) and bool(bits[byte] & (0x80 >> (n % 8)))
    return out


def frame(payload):
    """The payload with BytesCodec's header: 1 to 4 bytes, little-endian,
    the low 2 bits the header's length less one, the rest the payload's
    length."""
    n = len(payload)
    for size, limit in ((1, 0x3F), (2, 0x3FFF), (3, 0x3FFFFF), (4, 0x3FFFFFFF)):
        if n <= limit:
            return ((n << 2) | (size - 1)).to_bytes(size, "little") + payload
    raise WireError("a payload of %d bytes is too long to frame" % n)


def unframe(data):
    """(the first framed payload, the bytes after it), or None where `data`
    does not hold a whole one yet."""
    if not data:
        return None
    size = (data[0] & 3) + 1
    if len(data) < size:
        return None
    n = int.from_bytes(data[:size], "little") >> 2
    if len(data) < size + n:
        return None
    return data[size:size + n], data[size + n:]


def read_answer(recv):
    """The OnlineResponse's states from what recv(n) gives (b"" at the end),
    skipping key_exchange messages; WireError for anything else, an answer
    cut short or too long."""
    data, skipped = b"", 0
    while True:
        got = unframe(data)
        if got is None:
            if len(data) >= MAX_ANSWER:
                raise WireError("more than %d bytes without a whole message" % MAX_ANSWER)
            chunk = recv(MAX_ANSWER - len(data))
            if not chunk:
                raise WireError("the connection ended %s" % (
                    "before an answer" if not data else "inside a message"))
            data += chunk
            continue
        payload, data = got
        number, content = message(payload)
        if number == ONLINE_RESPONSE:
            return states(content)
        if number == KEY_EXCHANGE and skipped < MAX_MESSAGES:
            skipped += 1
            continue
        if number == KEY_EXCHANGE:
            raise WireError("more than %d key_exchange messages" % MAX_MESSAGES)
        raise WireError("a message that is not an online_response (field %s)" % number)


def split_server(server, port=PORT):
    """(host, the list's port) of a server setting NAME[:PORT] (PORT the
    rendezvous port, whose list port is one less), [IPv6]:PORT too."""
    server = server.strip()
    host, given = server, None
    if server.startswith("["):
        host, _sep, rest = server[1:].partition("]")
        given = rest[1:] if rest.startswith(":") else None
    elif server.count(":") == 1:
        host, given = server.split(":")
    if given:
        try:
            port = int(given) - 1
        except ValueError:
            raise WireError("the server %r has a port that is not a number" % server) from None
    return host, port


def resolve(name):
    """(the first address the name resolves to, None) or (None, why)."""
    if not name:
        return None, "the package's settings name no server"
    try:
        infos = socket.getaddrinfo(name, PORT, socket.AF_UNSPEC, socket.SOCK_STREAM)
    except (OSError, UnicodeError) as e:
        why = getattr(e, "strerror", None) or e
        return None, "the name %s does not resolve: %s" % (name, why)
    if not infos:
        return None, "the name %s does not resolve" % name
    return infos[0][4][0], None


def loopback(address):
    try:
        return ipaddress.ip_address(address.split("%")[0]).is_loopback
    except ValueError:
        return False


def ask_once(address, port, ids, seconds):
    """ID -> seen, from one question to address:port bounded by `seconds` in
    all; OSError or WireError where it fails."""
    deadline = time.monotonic() + seconds
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(seconds)
        s.connect((address, port))
        s.sendall(frame(online_request(ids)))

        def recv(n):
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("timed out")
            s.settimeout(left)
            return s.recv(n)
        return seen(ids, read_answer(recv))


def why_of(error, seconds):
    if isinstance(error, socket.timeout):
        return "timed out after %g s" % seconds
    if isinstance(error, ConnectionRefusedError):
        return "connection refused"
    if isinstance(error, OSError):
        return error.strerror or str(error)
    return str(error)


def ask(server, ids, wait_for=(), wait=0, seconds=2.0, sleep=time.sleep, clock=time.monotonic):
    """The server's answer for the IDs: {"address", "port", "seen": ID ->
    bool or None, "why": None or why it could not be asked}. With `wait`,
    asked again about once a second while an ID of `wait_for` is not seen,
    up to `wait` seconds."""
    host, port = split_server(server)
    address, why = resolve(host)
    out = {"address": address, "port": port, "seen": None, "why": why}
    if address is None:
        return out
    if loopback(address):
        out["why"] = LOOPBACK_WHY % address
        return out
    ids = [str(i) for i in ids]
    end = clock() + max(0, wait)
    while True:
        start = clock()
        try:
            out["seen"], out["why"] = ask_once(address, port, ids, seconds), None
        except (OSError, WireError) as e:
            out["seen"], out["why"] = None, "%s:%d: %s" % (address, port, why_of(e, seconds))
        waiting = [i for i in wait_for if out["seen"] is not None and not out["seen"].get(i)]
        if not waiting or clock() + 1 > end:
            return out
        sleep(max(0.0, 1 - (clock() - start)))
