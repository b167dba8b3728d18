#!/usr/bin/python3
"""The rollout's edit of the client's identity file (the collection's
module_utils/client_password.py): the password set as the top-level key
`password`, or taken out again, every other line kept; what the client would
not take."""
import sys
import tomllib
import unittest

from collection_file import module_utils

cp = module_utils("client_password")

# As the client writes it.
CLIENT_FILE = (b"enc_id = '00AbCd'\n"
               b"password = '00sealedold'\n"
               b"salt = 'Zx81qa'\n"
               b"key_pair = [[1, 2], [3]]\n"
               b"key_confirmed = true\n"
               b"\n"
               b"[keys_confirmed]\n"
               b"rs-ny = true\n")


class WithPassword(unittest.TestCase):
    def test_edits(self):
        # (identity file before, password, file after)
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
        ]
        for name, before, password, after in cases:
            with self.subTest(name):
                self.assertEqual(after, cp.with_password(before, password, tomllib))
                self.assertEqual(after, cp.with_password(before, password, None))

    def test_what_toml_reads_back(self):
        # Whatever the characters, the client reads back exactly the password,
        # and every other value as it was.
        want = tomllib.loads(CLIENT_FILE.decode())
        for password in ('a"b', "a\\b", "tab\there", "new\nline", "\x00\x1f\x7f", "ção ü",
                         "'single'", "#not a comment", "x" * 128, "trailing\\"):
            with self.subTest(password=password):
                got = tomllib.loads(cp.with_password(CLIENT_FILE, password, tomllib).decode())
                self.assertEqual(dict(want, password=password), got)

    def test_files_it_leaves_alone(self):
        for name, data in (("not TOML", b"enc_id = \n"), ("not UTF-8", b"salt = '\xff'\n"),
                           ("a multi-line password", b"password = '''a\nb'''\n")):
            with self.subTest(name):
                with self.assertRaises(cp.IdentityError) as e:
                    cp.with_password(data, "secret-value", tomllib)
                self.assertNotIn("secret-value", str(e.exception))

    def test_holds_password(self):
        for data, held in ((CLIENT_FILE, True), (b"password = 'x' # c\n", True),
                           (b"password = ''\n", False), (b'password = ""  # none\n', False),
                           (b"salt = 's'\n", False), (None, False),
                           (b"[t]\npassword = 'x'\n", False), (b"\xff", False)):
            with self.subTest(data=data):
                self.assertEqual(held, cp.holds_password(data))


class WithoutPassword(unittest.TestCase):
    def test_edits(self):
        # (identity file before, file after; None: nothing to take out)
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
            ("an empty password", b"password = ''\nsalt = 's'\n", None),
            ("no file", None, None),
        ]
        for name, before, after in cases:
            with self.subTest(name):
                self.assertEqual(after, cp.without_password(before, tomllib))
                self.assertEqual(after, cp.without_password(before, None))
                if after is not None:
                    want = tomllib.loads(before.decode())
                    want.pop("password")
                    self.assertEqual(want, tomllib.loads(after.decode()))

    def test_files_it_leaves_alone(self):
        for name, data in (("not TOML", b"password = 'x'\nenc_id = \n"),
                           ("a multi-line string that does not end", b"password = '''a\nb\n"),
                           ("a key inside another's multi-line string",
                            b"salt = '''\npassword = 'x'\n'''\n")):
            with self.subTest(name):
                with self.assertRaises(cp.IdentityError):
                    cp.without_password(data, tomllib)


class Problem(unittest.TestCase):
    def test_passwords(self):
        for password, refused in (("x" * 128, False), ("x" * 129, True), ("é" * 128, False),
                                  ("00", False), ("00abc", False),
                                  # "00" and base64 of 16 bytes or more: as the client seals.
                                  ("00" + "QUFB" * 5 + "QQ==", True), ("00" + "QUFB" * 6, True),
                                  ("00" + "QUFB" * 5, False), ("01" + "QUFB" * 6, False),
                                  ("00" + "QUFB" * 6 + "!", False)):
            with self.subTest(password=password):
                self.assertEqual(refused, cp.problem(password) is not None)


if __name__ == "__main__":
    sys.exit(unittest.main())
