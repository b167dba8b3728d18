"""The rollout's edit of the client's identity file
(module_utils/client_password.py): the password set as the top-level key
`password`, or taken out again, every other line kept; what the client would
not take. Each test goes through a table and names every case that fails."""
import tomllib

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_password as cp

# As the client writes it.
CLIENT_FILE = (b"enc_id = '00AbCd'\n"
               b"password = '00sealedold'\n"
               b"salt = 'Zx81qa'\n"
               b"key_pair = [[1, 2], [3]]\n"
               b"key_confirmed = true\n"
               b"\n"
               b"[keys_confirmed]\n"
               b"rs-ny = true\n")
READERS = (tomllib, None)


def test_with_password():
    # (case, identity file before, password, file after)
    cases = [
        ("the client's own file", CLIENT_FILE, "n3w",
         CLIENT_FILE.replace(b"password = '00sealedold'", b'password = "n3w"')),
        ("no file yet", None, "p", b'password = "p"\n'),
        ("an empty file", b"", "p", b'password = "p"\n'),
        ("no password key: after the last top-level key, before the table",
         b"enc_id = 'x'\nsalt = 's'\n\n[keys_confirmed]\nrs = true\n", "p",
         b"enc_id = 'x'\nsalt = 's'\npassword = \"p\"\n\n[keys_confirmed]\nrs = true\n"),
        ("only a table", b"[keys_confirmed]\nrs = true\n", "p",
         b'password = "p"\n[keys_confirmed]\nrs = true\n'),
        ("no newline at the end", b"enc_id = 'x'", "p", b"enc_id = 'x'\npassword = \"p\"\n"),
        ("a comment at the top", b"# mine\nenc_id = 'x'\n", "p",
         b"# mine\nenc_id = 'x'\npassword = \"p\"\n"),
        ("a quoted key, and the password of a table left alone",
         b"\"password\" = 'old'\n[t]\npassword = 'other'\n", "p",
         b"password = \"p\"\n[t]\npassword = 'other'\n"),
        ("CRLF line ends", b"password = 'old'\r\nsalt = 's'\r\n", "p",
         b"password = \"p\"\r\nsalt = 's'\r\n"),
        ("the client's form of an array, no password: a line of the array is no table",
         b"salt = 's'\nkey_pair = [\n    [\n    1,\n],\n    [],\n]\n\n[keys_confirmed]\n", "p",
         b"salt = 's'\nkey_pair = [\n    [\n    1,\n],\n    [],\n]\npassword = \"p\"\n\n"
         b"[keys_confirmed]\n"),
        ("a byte order mark, which the client reads", b"\xef\xbb\xbfpassword = ''\n", "p",
         b'\xef\xbb\xbfpassword = "p"\n'),
    ]
    assert not (wrong := [(name, toml) for name, before, password, after in cases
                          for toml in READERS
                          if cp.with_password(before, password, toml) != after]), wrong


def test_what_toml_reads_back():
    # Whatever the characters, the client reads back exactly the password,
    # and every other value as it was.
    want = tomllib.loads(CLIENT_FILE.decode())
    passwords = ['a"b', "a\\b", "tab\there", "new\nline", "\x00\x1f\x7f", "ção ü", "'single'",
                 "#not a comment", "x" * 128, "trailing\\"]
    assert not (wrong := [p for p in passwords
                          if tomllib.loads(cp.with_password(CLIENT_FILE, p, tomllib).decode())
                          != dict(want, password=p)]), wrong


@pytest.mark.parametrize("data", [b"enc_id = \n", b"salt = '\xff'\n",
                                  b"password = '''a\nb'''\n", b"serial = 9223372036854775808\n",
                                  b"x = 1e400\n", b"password.x = 1\n"],
                         ids=["not TOML", "not UTF-8", "a multi-line password",
                              "an integer the client cannot read", "a float the client cannot read",
                              "a table named password"])
def test_with_password_leaves_alone(data):
    for toml in READERS:
        with pytest.raises(cp.IdentityError) as e:
            cp.with_password(data, "secret-value", toml)
        assert "secret-value" not in str(e.value)


def test_holds_password():
    cases = [(CLIENT_FILE, True), (b"password = 'x' # c\n", True), (b"password = ''\n", False),
             (b'password = ""  # none\n', False), (b"salt = 's'\n", False), (None, False),
             (b"[t]\npassword = 'x'\n", False), (b"\xff", False)]
    assert not (wrong := [data for data, held in cases if cp.holds_password(data) != held]), wrong


def test_without_password():
    # (case, identity file before, file after; None: nothing to take out)
    rest = CLIENT_FILE.replace(b"password = '00sealedold'\n", b"")
    cases = [
        ("the client's own file, sealed", CLIENT_FILE, rest),
        ("as the rollout wrote it", cp.with_password(CLIENT_FILE, 'a "q" \\ ç\t', None), rest),
        ("the only key, no newline at the end", b"password = 'x'", b""),
        ("a quoted key, and the password of a table left alone",
         b"\"password\" = 'a'\nsalt = 's'\n[t]\npassword = 'c'\n",
         b"salt = 's'\n[t]\npassword = 'c'\n"),
        ("CRLF line ends", b"salt = 's'\r\npassword = 'x'\r\n", b"salt = 's'\r\n"),
        ("a multi-line literal string", b"password = '''a\nb'''\nsalt = 's'\n",
         b"salt = 's'\n"),
        ("a multi-line basic string with escaped quotes",
         b'password = """a\\"""\nb\\\\"""\nsalt = \'s\'\n', b"salt = 's'\n"),
        ("no password", b"enc_id = 'x'\n", None),
        ("a key inside another's multi-line string: no password",
         b"salt = '''\npassword = 'x'\n'''\n", None),
        ("a byte order mark", b"\xef\xbb\xbfpassword = 'x'\nsalt = 's'\n", b"\xef\xbb\xbfsalt = 's'\n"),
        ("an empty password", b"password = ''\nsalt = 's'\n", None),
        ("no file", None, None),
    ]
    assert not (wrong := [(name, toml) for name, before, after in cases for toml in READERS
                          if cp.without_password(before, toml) != after]), wrong
    for name, before, after in cases:
        if after is not None:
            want = tomllib.loads(before.decode().lstrip("\ufeff"))
            want.pop("password")
            assert tomllib.loads(after.decode().lstrip("\ufeff")) == want, name


@pytest.mark.parametrize("data", [b"password = 'x'\nenc_id = \n", b"password = '''a\nb\n",
                                  b"password = 'x'\nserial = -9223372036854775809\n"],
                         ids=["not TOML", "a multi-line string that does not end",
                              "an integer the client cannot read"])
def test_without_password_leaves_alone(data):
    for toml in READERS:
        with pytest.raises(cp.IdentityError):
            cp.without_password(data, toml)


def test_problem():
    cases = [("x" * 128, False), ("x" * 129, True), ("é" * 128, False), ("00", False),
             ("00abc", False),
             # "00" and base64 of 16 bytes or more: as the client seals.
             ("00" + "QUFB" * 5 + "QQ==", True), ("00" + "QUFB" * 6, True),
             ("00" + "QUFB" * 5, False), ("01" + "QUFB" * 6, False),
             ("00" + "QUFB" * 6 + "!", False)]
    assert not (wrong := [p for p, refused in cases
                          if (cp.problem(p) is not None) != refused]), wrong
