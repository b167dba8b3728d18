"""How the test client seals the values of its identity file (the ID and the
permanent password), as the real client does with the machine's ID for a key:
"00" and the base64 of a format byte, a random nonce, a tag and the sealed
bytes. A value sealed on a machine with another machine ID does not open.

Shared by the client stand-in (tests/e2e/make_packages.sh puts this file into
its package) and by the tests that read what it stored.
"""
import base64
import binascii
import hashlib
import hmac
import os

VERSION = "00"
FORMAT = b"\x01"
NONCE, TAG = 24, 16
# Longer values are stored empty, as the client stores them.
MAX_CHARS = 128


def _key(machine_id):
    return hashlib.sha256(machine_id.strip()).digest()


def _stream(key, nonce, n):
    out = b""
    block = 0
    while len(out) < n:
        out += hashlib.sha256(key + nonce + block.to_bytes(8, "big")).digest()
        block += 1
    return out[:n]


def _tag(key, nonce, sealed):
    return hmac.new(key, nonce + sealed, hashlib.sha256).digest()[:TAG]


def looks_sealed(value):
    """Whether the client takes the value for a sealed one: "00" and base64 of
    at least a tag's length."""
    if len(value) <= len(VERSION) or not value.startswith(VERSION):
        return False
    try:
        return len(base64.b64decode(value[len(VERSION):], validate=True)) >= TAG
    except (binascii.Error, ValueError):
        return False


def seal(text, machine_id):
    if len(text) > MAX_CHARS:
        return ""
    if not text:
        return text
    key, nonce = _key(machine_id), os.urandom(NONCE)
    data = text.encode()
    sealed = bytes(a ^ b for a, b in zip(data, _stream(key, nonce, len(data))))
    return VERSION + base64.b64encode(FORMAT + nonce + _tag(key, nonce, sealed) + sealed).decode()


def open_sealed(value, machine_id):
    """The text of a sealed value, or None when it is not one or was sealed
    with another machine's ID."""
    if not looks_sealed(value):
        return None
    raw = base64.b64decode(value[len(VERSION):])
    if raw[:1] != FORMAT or len(raw) < 1 + NONCE + TAG:
        return None
    key, nonce = _key(machine_id), raw[1:1 + NONCE]
    tag, sealed = raw[1 + NONCE:1 + NONCE + TAG], raw[1 + NONCE + TAG:]
    if not hmac.compare_digest(tag, _tag(key, nonce, sealed)):
        return None
    try:
        return bytes(a ^ b for a, b in zip(sealed, _stream(key, nonce, len(sealed)))).decode()
    except UnicodeDecodeError:
        return None
