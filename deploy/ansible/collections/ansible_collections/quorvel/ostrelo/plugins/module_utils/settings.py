# Whether a RustDesk2.toml already points the client at our server, judged by
# value as the client reads it, not by its bytes: the client writes the file
# back in its own form (every field of its record, the options in a hash
# map's order, options of its own such as local-ip-addr) seconds after it
# starts.
#
# A file holds our settings when, read as TOML, its table `options` has
# custom-rendezvous-server and relay-server equal to our host and key equal
# to our key, and every value in that table is a string (the client drops
# the whole table when one is not). Anything that cannot be read - larger
# than LIMIT, not UTF-8, not valid TOML, nested too deep, or a form the small
# reader below does not know - does not hold them: such a file is replaced.
from __future__ import annotations

import re

# The client's own files are a few hundred bytes.
LIMIT = 65536
HOST_KEYS = ("custom-rendezvous-server", "relay-server")
KEY = "key"
# Arrays nested deeper than this are not read by the small reader.
MAX_DEPTH = 32


class Unreadable(ValueError):
    """The small reader cannot read the text (not TOML, or not a form it
    knows)."""


def parse(data, toml=None):
    """The file's bytes as a dict, or None when they cannot be read. `toml`
    is tomllib where the Python has it; without it the small reader below
    reads the forms the client and ostrelo write."""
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


def server_values(data, toml=None):
    """(host, relay, key) that the file gives the client, or None when it
    gives none: not readable, no table `options`, a value there that is not a
    string, or one of the three missing."""
    doc = parse(data, toml)
    options = doc.get("options") if isinstance(doc, dict) else None
    if not isinstance(options, dict) or not all(isinstance(v, str) for v in options.values()):
        return None
    values = tuple(options.get(k) for k in HOST_KEYS + (KEY,))
    return values if all(isinstance(v, str) for v in values) else None


def holds(data, wanted, toml=None):
    """Whether the file's bytes hold `wanted`, the (host, relay, key) of the
    settings the package carries (None: nothing holds them)."""
    return wanted is not None and server_values(data, toml) == wanted


# ---------------------------------------------------------------- the small reader

_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
_INTEGER = re.compile(r"[+-]?(?:0|[1-9](?:_?[0-9])*)|0x[0-9A-Fa-f](?:_?[0-9A-Fa-f])*"
                      r"|0o[0-7](?:_?[0-7])*|0b[01](?:_?[01])*")
# Control characters TOML allows nowhere but as the tab and the line end.
_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")
_ESCAPES = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}
# What may end a bare value (an integer, a boolean).
_VALUE_END = " \t\n,]#"


class _Reader:
    """Bare and quoted keys; literal, basic and multi-line strings;
    integers; booleans; arrays of these; tables named by one key; comments.
    Floats, dates, inline tables, arrays of tables and dotted keys are
    Unreadable, and so is everything TOML does not allow (duplicate keys, a
    table defined twice, stray characters)."""

    def __init__(self, text):
        # TOML allows CRLF for LF anywhere, strings included.
        self.s = text.replace("\r\n", "\n")
        self.i = 0
        if _CONTROL.search(self.s):
            raise Unreadable("a control character")

    def document(self):
        root, defined = {}, set()
        table = root
        while True:
            self._blank()
            if self.i >= len(self.s):
                return root
            ch = self.s[self.i]
            if ch in "\n#":
                self._line_end()
                continue
            if ch == "[":
                self.i += 1
                if self._peek("["):
                    raise Unreadable("an array of tables")
                self._blank()
                name = self._key()
                self._blank()
                self._expect("]")
                if name in defined or (name in root and not isinstance(root[name], dict)):
                    raise Unreadable("table %s defined twice" % name)
                defined.add(name)
                table = root[name] = {}
            else:
                name = self._key()
                self._blank()
                self._expect("=")
                self._blank()
                if name in table:
                    raise Unreadable("key %s defined twice" % name)
                table[name] = self._value(0)
            self._line_end()

    # -------------------------------------------------------------- pieces
    def _peek(self, text):
        return self.s.startswith(text, self.i)

    def _expect(self, ch):
        if not self._peek(ch):
            raise Unreadable("%r expected at %d" % (ch, self.i))
        self.i += len(ch)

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
        if self._peek('"'):
            key = self._basic()
        elif self._peek("'"):
            key = self._literal()
        else:
            m = _BARE_KEY.match(self.s, self.i)
            if not m:
                raise Unreadable("a key expected at %d" % self.i)
            self.i = m.end()
            key = m.group()
        j = self.i
        while j < len(self.s) and self.s[j] in " \t":
            j += 1
        if self.s[j:j + 1] == ".":
            raise Unreadable("a dotted key")
        return key

    def _value(self, depth):
        s = self.s
        if self._peek("'''"):
            return self._multiline("'''")
        if self._peek('"""'):
            return self._multiline('"""')
        if self._peek("'"):
            return self._literal()
        if self._peek('"'):
            return self._basic()
        if self._peek("["):
            return self._array(depth + 1)
        start = self.i
        while self.i < len(s) and s[self.i] not in _VALUE_END:
            self.i += 1
        token = s[start:self.i]
        if token in ("true", "false"):
            return token == "true"
        if _INTEGER.fullmatch(token):
            return int(token.replace("_", ""), 0) if token[1:2] in ("x", "o", "b") \
                else int(token.replace("_", ""))
        raise Unreadable("a value this reader does not know at %d" % start)

    def _array(self, depth):
        if depth > MAX_DEPTH:
            raise Unreadable("arrays nested too deep")
        self.i += 1
        items = []
        while True:
            self._gap()
            if self._peek("]"):
                self.i += 1
                return items
            items.append(self._value(depth))
            self._gap()
            if self._peek(","):
                self.i += 1
            elif not self._peek("]"):
                raise Unreadable("',' or ']' expected at %d" % self.i)

    def _literal(self):
        end = self.s.find("'", self.i + 1)
        nl = self.s.find("\n", self.i + 1)
        if end < 0 or 0 <= nl < end:
            raise Unreadable("an unterminated string")
        text = self.s[self.i + 1:end]
        self.i = end + 1
        return text

    def _basic(self):
        self.i += 1
        out = []
        while True:
            if self.i >= len(self.s) or self.s[self.i] == "\n":
                raise Unreadable("an unterminated string")
            ch = self.s[self.i]
            if ch == '"':
                self.i += 1
                return "".join(out)
            if ch == "\\":
                out.append(self._escape(False))
            else:
                out.append(ch)
                self.i += 1

    def _multiline(self, quotes):
        self.i += 3
        if self._peek("\n"):
            self.i += 1
        out = []
        while True:
            if self.i >= len(self.s):
                raise Unreadable("an unterminated string")
            if self._peek(quotes):
                # Up to two quotes of the content may stand before the
                # closing ones.
                n = 3
                while self.s[self.i + n:self.i + n + 1] == quotes[0]:
                    n += 1
                if n > 5:
                    raise Unreadable("too many quotes at %d" % self.i)
                out.append(quotes[0] * (n - 3))
                self.i += n
                return "".join(out)
            ch = self.s[self.i]
            if ch == "\\" and quotes == '"""':
                out.append(self._escape(True))
            else:
                out.append(ch)
                self.i += 1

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
