# The client's permanent password as its identity file, RustDesk.toml, holds
# it: the top-level key `password`. The client takes a plaintext value there
# when it loads the file and stores it sealed with the machine's ID; every
# other key and table of the file is left as it is, line for line.
from __future__ import annotations

import base64
import binascii
import re

# The client stores a longer password as an empty one.
MAX_CHARS = 128
# What the client takes for a value it sealed itself: "00" and base64 of at
# least a tag's length (16 bytes). Such a value is not used as given.
SEALED_PREFIX = "00"
SEALED_MIN_BYTES = 16

_KEY = re.compile(r"""^[ \t]*(?:password|"password"|'password')[ \t]*=(.*)$""", re.S)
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


def _top_level(lines):
    """The index of the first table header (the end of the top-level keys)."""
    return next((i for i, line in enumerate(lines) if _TABLE.match(line)), len(lines))


def _password_lines(lines):
    return [i for i in range(_top_level(lines)) if _KEY.match(lines[i])]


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
        lines = (data or b"").decode("utf-8").splitlines(keepends=True)
    except UnicodeDecodeError:
        return False
    for i in _password_lines(lines):
        if not _empty(_KEY.match(lines[i]).group(1)):
            return True
    return False


def _values(text, toml):
    """The file's values as `toml` (tomllib) reads them, None without it."""
    if toml is None:
        return None
    try:
        return toml.loads(text)
    except toml.TOMLDecodeError:
        raise IdentityError("it is not valid TOML") from None


def with_password(data, password, toml=None):
    """The identity file's bytes (None: no file) with its top-level password
    set to `password`; every other line as it was. `toml` (tomllib, where the
    Python has it) checks that nothing else changed."""
    try:
        text = (data or b"").decode("utf-8")
    except UnicodeDecodeError:
        raise IdentityError("it is not UTF-8 text") from None
    before = _values(text, toml)
    lines = text.splitlines(keepends=True)
    found = _password_lines(lines)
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
        top = _top_level(lines)
        at = 0
        for i in range(top):
            stripped = lines[i].strip()
            if stripped and not stripped.startswith("#"):
                at = i + 1
        if at and not lines[at - 1].endswith("\n"):
            lines[at - 1] += "\n"
        lines.insert(at, line)
    new = "".join(lines)
    if toml is not None:
        after = toml.loads(new)
        before["password"] = password
        if after != before:
            raise IdentityError("setting its password would change more than the password")
    return new.encode("utf-8")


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
    (tomllib, where the Python has it) checks that nothing else changed."""
    if not holds_password(data):
        return None
    text = data.decode("utf-8")
    before = _values(text, toml)
    lines = text.splitlines(keepends=True)
    for i in reversed(_password_lines(lines)):
        del lines[i:_value_end(lines, i)]
    new = "".join(lines)
    if toml is not None:
        before.pop("password", None)
        try:
            after = toml.loads(new)
        except toml.TOMLDecodeError:
            after = None
        if after != before:
            raise IdentityError("taking its password out would change more than the password")
    return new.encode("utf-8")
