# The client's permanent password as its identity file, RustDesk.toml, holds
# it: the top-level key `password`. The client takes a plaintext value there
# when it loads the file and stores it sealed with the machine's ID; every
# other key and table of the file is left as it is, line for line.
#
# The client loads the file only as a whole (toml 0.5): one value it cannot
# read and it makes itself a new identity, without the password. So a file
# is edited only when it reads as TOML before and after the edit, with
# tomllib where the Python has it and with the small reader of settings.py
# where it has not, nothing but the password changed, and no number in it
# beyond what the client's reader takes. Lines are the file's own (LF or
# CRLF); a key or table header counts only where the text before it is
# complete, not inside another key's multi-line value.
from __future__ import annotations

import base64
import binascii
import math
import re

from ansible_collections.quorvel.ostrelo.plugins.module_utils import settings

# The client stores a longer password as an empty one.
MAX_CHARS = 128
# What the client takes for a value it sealed itself: "00" and base64 of at
# least a tag's length (16 bytes). Such a value is not used as given.
SEALED_PREFIX = "00"
SEALED_MIN_BYTES = 16

_KEY = re.compile(r"""^[ \t]*(?:password|"password"|'password')[ \t]*=(.*)$""", re.S)
_LINE = re.compile(r"[^\n]*\n|[^\n]+$")
# The client's reader reads integers as 64-bit ones, floats as doubles; a
# value beyond either fails the whole file.
_INT_MIN, _INT_MAX = -(1 << 63), (1 << 63) - 1
_BOM = "\ufeff"
_FLOAT_RANGE = "a float beyond a double's range"
_TABLE = re.compile(r"^[ \t]*\[")
_ESCAPES = {0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r",
            0x22: '\\"', 0x5C: "\\\\"}


class IdentityError(ValueError):
    """The identity file cannot be given the password without changing the
    rest of it; the message says why, never the password."""


def problem(password):
    """Why the client would not take the password as it is, or None."""
    if len(password) > MAX_CHARS:
        return "it is longer than %d characters, and the client would store an empty " \
               "password" % MAX_CHARS
    if password.startswith(SEALED_PREFIX) and len(password) > len(SEALED_PREFIX):
        try:
            raw = base64.b64decode(password[len(SEALED_PREFIX):], validate=True)
        except (binascii.Error, ValueError):
            raw = b""
        if len(raw) >= SEALED_MIN_BYTES:
            return "it looks like a value the client sealed itself (\"00\" and base64), " \
                   "which the client would keep in the file unsealed"
    return None


def toml_string(text):
    """The text as a TOML basic string."""
    out = []
    for ch in text:
        o = ord(ch)
        if o in _ESCAPES:
            out.append(_ESCAPES[o])
        elif o < 0x20 or o == 0x7F:
            out.append("\\u%04X" % o)
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def _lines(text):
    """The text's lines, each with its line end; TOML ends a line at LF
    only."""
    return _LINE.findall(text)


def _split_bom(text):
    """(byte order mark or "", the rest): the client reads a file that
    starts with one, TOML 1.0 readers do not."""
    return (_BOM, text[1:]) if text.startswith(_BOM) else ("", text)


def _float(literal):
    value = float(literal)
    if math.isinf(value) and "inf" not in literal:
        raise ValueError(_FLOAT_RANGE)
    return value


def _fits(value, text):
    """Whether the client's reader takes every number of the value."""
    if isinstance(value, dict):
        return all(_fits(v, text) for v in value.values())
    if isinstance(value, list):
        return all(_fits(v, text) for v in value)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return True
    if isinstance(value, int):
        return _INT_MIN <= value <= _INT_MAX
    # Without tomllib's parse_float the literal is not known: an infinite
    # float must then be written as one.
    return not math.isinf(value) or "inf" in text


def _read(text, toml):
    """(the text's values as tomllib (`toml`) or, without it, the small
    reader reads them, None) or (None, why the client would not load it)."""
    if toml is not None:
        try:
            doc = toml.loads(text, parse_float=_float)
        except ValueError as e:  # TOMLDecodeError among them
            if str(e) == _FLOAT_RANGE:
                return None, "it holds a number the client cannot read"
            return None, "it is not valid TOML"
        except RecursionError:
            return None, "it is not valid TOML"
    else:
        doc = settings.parse(text.encode("utf-8"), None)
        if doc is None:
            return None, "it is not valid TOML"
    if not _fits(doc, text):
        return None, "it holds a number the client cannot read"
    return doc, None


def _loads(text, toml):
    """The text's values, None when the client would not load it."""
    return _read(text, toml)[0]


def _complete(lines, i, toml):
    """Whether line i starts a statement: the lines before it are a whole
    TOML text, not one cut inside a multi-line value. Where the whole text
    is not TOML, every line is taken as it looks (and the edit refused)."""
    return (_loads("".join(lines[:i]), toml) is not None
            or _loads("".join(lines), toml) is None)


def _top_level(lines, toml=None):
    """The index of the first table header (the end of the top-level keys)."""
    return next((i for i, line in enumerate(lines)
                 if _TABLE.match(line) and _complete(lines, i, toml)), len(lines))


def _password_lines(lines, toml=None):
    return [i for i in range(_top_level(lines, toml))
            if _KEY.match(lines[i]) and _complete(lines, i, toml)]


def _empty(value):
    """Whether a key's value (what follows its "=") is no password: nothing,
    or an empty string, before any comment."""
    value = value.strip()
    if value[:3] in ('"""', "'''"):
        return False
    if value[:2] in ('""', "''"):
        value = value[2:].strip()
    return value == "" or value.startswith("#")


def holds_password(data):
    """Whether the identity file's bytes hold a non-empty top-level password."""
    try:
        lines = _lines(_split_bom((data or b"").decode("utf-8"))[1])
    except UnicodeDecodeError:
        return False
    for i in _password_lines(lines):
        if not _empty(_KEY.match(lines[i]).group(1)):
            return True
    return False


def _values(text, toml):
    """The file's values as `toml` (tomllib), or without it the small
    reader, reads them."""
    doc, why = _read(text, toml)
    if doc is None:
        raise IdentityError(why)
    return doc


def with_password(data, password, toml=None):
    """The identity file's bytes (None: no file) with its top-level password
    set to `password`; every other line as it was. `toml` (tomllib, where the
    Python has it; the small reader without it) checks that nothing else
    changed."""
    try:
        bom, text = _split_bom((data or b"").decode("utf-8"))
    except UnicodeDecodeError:
        raise IdentityError("it is not UTF-8 text") from None
    before = _values(text, toml)
    lines = _lines(text)
    found = _password_lines(lines, toml)
    for i in found:
        value = _KEY.match(lines[i]).group(1).strip()
        if value.startswith(('"""', "'''")):
            raise IdentityError("its password is a multi-line string")
    line = "password = %s\n" % toml_string(password)
    if found:
        ending = "\r\n" if lines[found[0]].endswith("\r\n") else "\n"
        lines[found[0]] = line[:-1] + ending
        for i in reversed(found[1:]):
            del lines[i]
    else:
        # After the last top-level key, before any blank line and table.
        top = _top_level(lines, toml)
        at = 0
        for i in range(top):
            stripped = lines[i].strip()
            if stripped and not stripped.startswith("#"):
                at = i + 1
        while at < top and not _complete(lines, at, toml):
            at += 1
        if at and not lines[at - 1].endswith("\n"):
            lines[at - 1] += "\n"
        lines.insert(at, line)
    new = "".join(lines)
    before["password"] = password
    if _loads(new, toml) != before:
        raise IdentityError("setting its password would change more than the password")
    return (bom + new).encode("utf-8")


def _value_end(lines, i):
    """The index after the last line of the top-level key at line i: a
    multi-line string runs on to its closing delimiter."""
    value = _KEY.match(lines[i]).group(1).strip()
    quote, rest, j = value[:3], value[3:], i
    if quote not in ('"""', "'''"):
        return i + 1
    while True:
        if quote == '"""':
            # Escaped backslashes and quotes do not close it.
            rest = rest.replace("\\\\", "").replace('\\"', "")
        if quote in rest:
            return j + 1
        j += 1
        if j >= len(lines):
            raise IdentityError("its password is a multi-line string that does not end")
        rest = lines[j]


def without_password(data, toml=None):
    """The identity file's bytes without its top-level password, every other
    line as it was; None when it holds none (nothing to change). `toml`
    (tomllib, where the Python has it; the small reader without it) checks
    that nothing else changed."""
    if not holds_password(data):
        return None
    bom, text = _split_bom(data.decode("utf-8"))
    before = _values(text, toml)
    lines = _lines(text)
    for i in reversed(_password_lines(lines, toml)):
        del lines[i:_value_end(lines, i)]
    new = "".join(lines)
    before.pop("password", None)
    if _loads(new, toml) != before:
        raise IdentityError("taking its password out would change more than the password")
    return (bom + new).encode("utf-8")
