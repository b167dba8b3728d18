# Whether a RustDesk2.toml points the client at our server, judged by value
# as the client reads it, not by its bytes: the client writes the file back
# in its own form (every field of its record, the options in a hash map's
# order, options of its own such as local-ip-addr) seconds after it starts.
#
# A file holds our settings when the client would load it and use our
# server:
# - the whole record loads: it is TOML, every integer in it fits 64 bits
#   and every other number a double, and a top-level `socks` is a table, an
#   array of at most three values or a date-time (a string, an integer, a
#   float or a boolean there fails the whole file; every other field has a
#   lenient reader);
# - its table `options` has custom-rendezvous-server and relay-server equal
#   to our host and key equal to our key, and every value in that table is a
#   string (the client drops the whole table when one is not);
# - stop-service there is not 'Y', the client's own off switch (with it the
#   service stops itself at start and registers with no server).
# The client's reader (toml 0.5) and a TOML 1.0 reader part in a few places
# (a byte order mark, a key given twice in `options`): a text either one
# refuses does not hold them. Anything that cannot be read - larger than
# LIMIT, not UTF-8, not valid TOML, nested too deep - does not hold them
# either: such a file is replaced.
from __future__ import annotations

import datetime
import math
import re

# The client's own files are a few hundred bytes.
LIMIT = 65536
HOST_KEYS = ("custom-rendezvous-server", "relay-server")
KEY = "key"
# The client's off switch, and the value its "Stop service" sets; its
# "Start service" sets the option to "".
SWITCH = "stop-service"
SWITCH_ON = "Y"
# Arrays and inline tables nested deeper than this are not read by the
# small reader.
MAX_DEPTH = 32


class Unreadable(ValueError):
    """The small reader cannot read the text (not TOML, or nested too deep)."""


def parse(data, toml=None):
    """The file's bytes as a dict, or None when they cannot be read. `toml`
    is tomllib where the Python has it; without it the small reader below,
    which reads TOML 1.0 as tomllib does, reads them."""
    if data is None or len(data) > LIMIT:
        return None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if toml is not None:
        try:
            return toml.loads(text)
        except (toml.TOMLDecodeError, RecursionError, ValueError):
            return None
    try:
        return _Reader(text).document()
    except (ValueError, RecursionError):  # Unreadable, or an integer too long for int()
        return None


# The client's reader holds integers as 64-bit signed ones and floats as
# doubles: a larger integer, or a number too large for a double (not one
# written inf), anywhere fails the whole file.
INT_MIN, INT_MAX = -(1 << 63), (1 << 63) - 1
# Its proxy record (socks) has three fields: an array of more fails it too.
PROXY_FIELDS = 3


def _scalars(value):
    if isinstance(value, dict):
        for v in value.values():
            yield from _scalars(v)
    elif isinstance(value, list):
        for v in value:
            yield from _scalars(v)
    else:
        yield value


def _loads(doc, data):
    """Whether the client's reader loads the document read from data."""
    socks = doc.get("socks")
    # bool is an int.
    if isinstance(socks, (str, int, float)) or (isinstance(socks, list)
                                                and len(socks) > PROXY_FIELDS):
        return False
    infinite = False
    for v in _scalars(doc):
        if isinstance(v, int) and not isinstance(v, bool) and not INT_MIN <= v <= INT_MAX:
            return False
        infinite = infinite or (isinstance(v, float) and math.isinf(v))
    if infinite:
        # Written inf, or a number beyond a double's range: only the text tells.
        try:
            _Reader(data.decode("utf-8"), finite=True).document()
        except (ValueError, RecursionError):
            return False
    return True


def client_options(data, toml=None):
    """The options the client takes from the file: None when it would not
    load the file (its defaults then: no options at all), {} when it drops
    the table (missing, or a value in it that is not a string)."""
    doc = parse(data, toml)
    if not isinstance(doc, dict) or not _loads(doc, data):
        return None
    options = doc.get("options")
    if not isinstance(options, dict) or not all(isinstance(v, str) for v in options.values()):
        return {}
    return options


def server_values(data, toml=None):
    """(host, relay, key) that the file gives the client, or None when it
    gives none: not loaded, no table `options`, a value there that is not a
    string, or one of the three missing. The off switch does not count
    here."""
    options = client_options(data, toml)
    if not options:
        return None
    values = tuple(options.get(k) for k in HOST_KEYS + (KEY,))
    return values if all(isinstance(v, str) for v in values) else None


# What makes the client register with its server over TCP instead of UDP
# (its rendezvous mediator): a proxy, whatever the record holds (the client
# takes any `socks` it loads for one), `disable-udp` set to Y, or WebSocket
# (`allow-websocket` set to Y).
TCP_PROXY = "a proxy ([socks])"
TCP_OPTIONS = (("disable-udp", "disable-udp = 'Y'"),
               ("allow-websocket", "allow-websocket = 'Y' (WebSocket)"))


def tcp_causes(data, toml=None):
    """Why the client, loading the file, would register with its server over
    TCP, in words ([] where it registers over UDP); None where it would not
    load the file (its defaults then: UDP, and no server of ours)."""
    options = client_options(data, toml)
    if options is None:
        return None
    causes = [TCP_PROXY] if "socks" in parse(data, toml) else []
    return causes + [words for name, words in TCP_OPTIONS if options.get(name) == "Y"]


def switched_off(data, toml=None):
    """Whether the client, loading the file, finds its own off switch set."""
    return (client_options(data, toml) or {}).get(SWITCH) == SWITCH_ON


def holds(data, wanted, toml=None):
    """Whether the file's bytes hold `wanted`, the (host, relay, key) of the
    settings the package carries (None: nothing holds them), with the
    client's off switch not set."""
    return (wanted is not None and server_values(data, toml) == wanted
            and not switched_off(data, toml))


def switch_cleared(data, toml=None):
    """The file's bytes with the client's off switch set to "" as its own
    "Start service" does, every other value kept as it was (line ends as
    LF); None when the switch is not set or the small reader cannot place
    it."""
    if not switched_off(data, toml):
        return None
    try:
        reader = _Reader(data.decode("utf-8"))
        doc = reader.document()
    except (ValueError, RecursionError):
        return None
    span = reader.spans.get(("options", SWITCH))
    if span is None:
        return None
    new = (reader.s[:span[0]] + "''" + reader.s[span[1]:]).encode("utf-8")
    doc["options"][SWITCH] = ""
    # Read again, so that nothing but the switch can have moved.
    return new if parse(new, toml) == doc and parse(new, None) == doc else None


# ---------------------------------------------------------------- the small reader

_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
_TIME = r"([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9])(?:\.([0-9]{1,6})[0-9]*)?"
_NUMBER = re.compile(r"0(?:x[0-9A-Fa-f](?:_?[0-9A-Fa-f])*|b[01](?:_?[01])*|o[0-7](?:_?[0-7])*)"
                     r"|[+-]?(?:0|[1-9](?:_?[0-9])*)"
                     r"(?P<fraction>(?:\.[0-9](?:_?[0-9])*)?(?:[eE][+-]?[0-9](?:_?[0-9])*)?)")
_LOCAL_TIME = re.compile(_TIME)
_DATE_TIME = re.compile(r"([0-9]{4})-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])"
                        r"(?:[Tt ]" + _TIME + r"(?:([Zz])|([+-])([01][0-9]|2[0-3]):([0-5][0-9]))?)?")
_SPECIAL_FLOATS = ("inf", "nan", "+inf", "-inf", "+nan", "-nan")
# Control characters TOML allows nowhere but as the tab and the line end.
_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")
_ESCAPES = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}
_KEY_START = "\"'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"


def _micros(text):
    return int(text.ljust(6, "0")) if text else 0


class _Reader:
    """TOML 1.0, as tomllib reads it: every kind of key, string, number,
    date and time, arrays, inline tables, tables and arrays of tables, with
    TOML's rules on what may be defined twice. Arrays and inline tables
    nested deeper than MAX_DEPTH are Unreadable. Where each top-level
    statement's value stands is kept in `spans` (the key's path -> (start,
    end) in `s`), so that one value can be changed in place."""

    def __init__(self, text, finite=False):
        # TOML allows CRLF for LF anywhere, strings included.
        self.s = text.replace("\r\n", "\n")
        self.i = 0
        # With `finite`, a number too large for a double is Unreadable, as
        # the client's reader has it (inf written as such is read).
        self.finite = finite
        self.spans = {}
        if _CONTROL.search(self.s):
            raise Unreadable("a control character")

    def document(self):
        root = {}
        # Tables given by a header, or made by a dotted key under an
        # earlier header: no header may name them again.
        self.explicit = set()
        # Inline tables and arrays (and all below them): never added to.
        self.frozen = set()
        pending = set()
        header = ()
        while True:
            self._blank()
            if self.i >= len(self.s):
                return root
            ch = self.s[self.i]
            if ch == "[":
                self.explicit |= pending
                pending.clear()
                header = self._header(root)
            elif ch in _KEY_START:
                self._statement(root, header, pending)
            elif ch not in "\n#":
                raise Unreadable("a statement expected at %d" % self.i)
            self._line_end()

    # -------------------------------------------------------------- tables
    def _frozen(self, path):
        return any(path[:n] in self.frozen for n in range(1, len(path) + 1))

    @staticmethod
    def _nest(root, path, into_arrays=True):
        table = root
        for part in path:
            table = table.setdefault(part, {})
            if into_arrays and isinstance(table, list):
                table = table[-1]
            if not isinstance(table, dict):
                raise Unreadable("a value given again as a table")
        return table

    def _header(self, root):
        array = self._peek("[[")
        self.i += 2 if array else 1
        self._blank()
        path = self._key()
        if array:
            if self._frozen(path):
                raise Unreadable("an inline array given again as an array of tables")
            # A new element: what was defined under the path was the last one's.
            self.explicit = {p for p in self.explicit if p[:len(path)] != path}
            self.frozen = {p for p in self.frozen if p[:len(path)] != path}
            self.explicit.add(path)
            parent = self._nest(root, path[:-1])
            items = parent.setdefault(path[-1], [])
            if not isinstance(items, list):
                raise Unreadable("a value given again as an array of tables")
            items.append({})
            self._expect("]]")
        else:
            if path in self.explicit or self._frozen(path):
                raise Unreadable("table %s defined twice" % ".".join(path))
            self.explicit.add(path)
            self._nest(root, path)
            self._expect("]")
        return path

    def _statement(self, root, header, pending):
        key, start, value = self._pair(0)
        for n in range(1, len(key)):
            if header + key[:n] in self.explicit:
                raise Unreadable("a table given again by a dotted key")
            pending.add(header + key[:n])
        path = header + key
        if self._frozen(path[:-1]):
            raise Unreadable("an inline table added to")
        table = self._nest(root, path[:-1])
        if key[-1] in table:
            raise Unreadable("key %s defined twice" % ".".join(path))
        if isinstance(value, (dict, list)):
            self.frozen.add(path)
        table[key[-1]] = value
        self.spans[path] = (start, self.i)

    def _pair(self, depth):
        """key = value: (the key's parts, where the value starts, the value)."""
        key = self._key()
        self._expect("=")
        self._blank()
        start = self.i
        return key, start, self._value(depth)

    # -------------------------------------------------------------- pieces
    def _peek(self, text):
        return self.s.startswith(text, self.i)

    def _expect(self, text):
        if not self._peek(text):
            raise Unreadable("%r expected at %d" % (text, self.i))
        self.i += len(text)

    def _blank(self):
        while self.i < len(self.s) and self.s[self.i] in " \t":
            self.i += 1

    def _comment(self):
        if self._peek("#"):
            end = self.s.find("\n", self.i)
            self.i = len(self.s) if end < 0 else end

    def _line_end(self):
        self._blank()
        self._comment()
        if self.i < len(self.s):
            self._expect("\n")

    def _gap(self):
        """Blanks, line ends and comments, as between an array's values."""
        while True:
            self._blank()
            self._comment()
            if not self._peek("\n"):
                return
            self.i += 1

    def _key(self):
        """A key, dotted or not, and the blanks after it: its parts."""
        parts = []
        while True:
            if self._peek('"'):
                self.i += 1
                parts.append(self._basic(False))
            elif self._peek("'"):
                parts.append(self._literal())
            else:
                m = _BARE_KEY.match(self.s, self.i)
                if not m:
                    raise Unreadable("a key expected at %d" % self.i)
                self.i = m.end()
                parts.append(m.group())
            self._blank()
            if not self._peek("."):
                return tuple(parts)
            self.i += 1
            self._blank()

    def _value(self, depth):
        s = self.s
        if self._peek('"""'):
            return self._multiline('"""')
        if self._peek('"'):
            self.i += 1
            return self._basic(False)
        if self._peek("'''"):
            return self._multiline("'''")
        if self._peek("'"):
            return self._literal()
        for word, value in (("true", True), ("false", False)):
            if self._peek(word):
                self.i += len(word)
                return value
        if self._peek("["):
            return self._array(depth + 1)
        if self._peek("{"):
            return self._inline_table(depth + 1)
        m = _DATE_TIME.match(s, self.i)
        if m:
            self.i = m.end()
            return self._date_time(m.groups())
        m = _LOCAL_TIME.match(s, self.i)
        if m:
            self.i = m.end()
            h, mi, sec, frac = m.groups()
            return datetime.time(int(h), int(mi), int(sec), _micros(frac))
        m = _NUMBER.match(s, self.i)
        if m:
            self.i = m.end()
            if not m.group("fraction"):
                return int(m.group(), 0)
            value = float(m.group())
            if self.finite and math.isinf(value):
                raise Unreadable("a number beyond a double's range at %d" % m.start())
            return value
        for word in _SPECIAL_FLOATS:
            if self._peek(word):
                self.i += len(word)
                return float(word)
        raise Unreadable("a value expected at %d" % self.i)

    @staticmethod
    def _date_time(groups):
        year, month, day, hour, minute, sec, frac, zulu, sign, off_h, off_m = groups
        try:
            if hour is None:
                return datetime.date(int(year), int(month), int(day))
            if sign:
                delta = datetime.timedelta(hours=int(off_h), minutes=int(off_m))
                zone = datetime.timezone(delta if sign == "+" else -delta)
            else:
                zone = datetime.timezone.utc if zulu else None
            return datetime.datetime(int(year), int(month), int(day), int(hour), int(minute),
                                     int(sec), _micros(frac), tzinfo=zone)
        except ValueError:
            raise Unreadable("a date that is not one") from None

    def _array(self, depth):
        if depth > MAX_DEPTH:
            raise Unreadable("nested too deep")
        self.i += 1
        items = []
        self._gap()
        while not self._peek("]"):
            items.append(self._value(depth))
            self._gap()
            if self._peek(","):
                self.i += 1
                self._gap()
            elif not self._peek("]"):
                raise Unreadable("',' or ']' expected at %d" % self.i)
        self.i += 1
        return items

    def _inline_table(self, depth):
        if depth > MAX_DEPTH:
            raise Unreadable("nested too deep")
        self.i += 1
        table, frozen = {}, set()
        self._blank()
        if self._peek("}"):
            self.i += 1
            return table
        while True:
            key, _start, value = self._pair(depth)
            if any(key[:n] in frozen for n in range(1, len(key) + 1)):
                raise Unreadable("an inline table's value added to")
            nest = self._nest(table, key[:-1], into_arrays=False)
            if key[-1] in nest:
                raise Unreadable("key %s given twice in an inline table" % ".".join(key))
            nest[key[-1]] = value
            self._blank()
            if self._peek("}"):
                self.i += 1
                return table
            self._expect(",")
            if isinstance(value, (dict, list)):
                frozen.add(key)
            self._blank()

    def _literal(self):
        end = self.s.find("'", self.i + 1)
        nl = self.s.find("\n", self.i + 1)
        if end < 0 or 0 <= nl < end:
            raise Unreadable("an unterminated string")
        text = self.s[self.i + 1:end]
        self.i = end + 1
        return text

    def _basic(self, multiline):
        """A basic string's content from here up to its closing quote(s)."""
        out = []
        while True:
            if self.i >= len(self.s) or (self.s[self.i] == "\n" and not multiline):
                raise Unreadable("an unterminated string")
            ch = self.s[self.i]
            if ch == '"' and (not multiline or self._peek('"""')):
                self.i += 3 if multiline else 1
                return "".join(out)
            if ch == "\\":
                out.append(self._escape(multiline))
            else:
                out.append(ch)
                self.i += 1

    def _multiline(self, quotes):
        self.i += 3
        if self._peek("\n"):
            self.i += 1
        if quotes == '"""':
            text = self._basic(True)
        else:
            end = self.s.find("'''", self.i)
            if end < 0:
                raise Unreadable("an unterminated string")
            text = self.s[self.i:end]
            self.i = end + 3
        # Up to two quotes of the content may stand before the closing ones.
        for _extra in range(2):
            if not self._peek(quotes[0]):
                break
            text += quotes[0]
            self.i += 1
        return text

    def _escape(self, multiline):
        s = self.s
        nxt = s[self.i + 1:self.i + 2]
        self.i += 2
        if multiline and nxt in (" ", "\t", "\n"):
            # A line-ending backslash: the line end and the blanks after it
            # go.
            if nxt != "\n":
                self._blank()
                if self.i >= len(s):
                    return ""
                self._expect("\n")
            while self.i < len(s) and s[self.i] in " \t\n":
                self.i += 1
            return ""
        if nxt in _ESCAPES:
            return _ESCAPES[nxt]
        if nxt in ("u", "U"):
            n = 4 if nxt == "u" else 8
            digits = s[self.i:self.i + n]
            if len(digits) != n or not all(c in "0123456789abcdefABCDEF" for c in digits):
                raise Unreadable("a bad \\%s escape" % nxt)
            code = int(digits, 16)
            if code > 0x10FFFF or 0xD800 <= code <= 0xDFFF:
                raise Unreadable("an escape that is no character")
            self.i += n
            return chr(code)
        raise Unreadable("an unknown escape")
