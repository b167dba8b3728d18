#!/usr/bin/python3
"""The rollout's judgement of a settings file (the collection's
module_utils/settings.py): the shared table tests/settings/verdicts.tsv, read
with tomllib and with the small reader that hosts without tomllib use; and
the small reader never reading a text otherwise than tomllib does."""
import os
import random
import re
import sys
import tomllib
import unittest

from collection_file import module_utils

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "settings")
settings = module_utils("settings")

READERS = (("tomllib", tomllib), ("the small reader", None))


def table():
    """(host, key, [(fixture name, verdict)]) from verdicts.tsv; its header
    names the server and the key."""
    with open(os.path.join(FIXTURES, "verdicts.tsv"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    header = " ".join(line for line in lines if line.startswith("#"))
    host = re.search(r"server ([A-Za-z0-9.-]+)", header).group(1)
    key = re.search(r"key ([A-Za-z0-9+/=]+)", header).group(1)
    rows = [tuple(line.split("\t")) for line in lines if line and not line.startswith("#")]
    return host, key, rows


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


class SharedTable(unittest.TestCase):
    def test_every_row(self):
        host, key, rows = table()
        wanted = (host, host, key)
        self.assertGreater(len(rows), 20)
        for name, verdict in rows:
            self.assertIn(verdict, ("holds", "differs"), name)
            data = fixture(name)
            for reader, toml in READERS:
                with self.subTest(name, reader=reader):
                    self.assertEqual(verdict == "holds", settings.holds(data, wanted, toml))

    def test_every_fixture_is_in_the_table(self):
        _, _, rows = table()
        self.assertEqual(sorted(n for n in os.listdir(FIXTURES) if n.endswith(".toml")),
                         sorted(name for name, _ in rows))

    def test_the_package_settings_give_what_files_are_judged_by(self):
        # The module takes host and key from the settings text the package
        # carries, in the form ostrelo writes.
        host, key, _ = table()
        for reader, toml in READERS:
            with self.subTest(reader=reader):
                self.assertEqual((host, host, key),
                                 settings.server_values(fixture("built-in.toml"), toml))
                self.assertFalse(settings.holds(fixture("built-in.toml"), None, toml))


# Texts the small reader must read as tomllib does: the forms the client's
# writer and ostrelo use, and what a hand edit leaves.
READ = [
    b"a = '''it's'''\nb = '''\nline\n'''\nc = ''''quoted'''''\n",
    b'a = "tab\\there \\"q\\" \\\\ \\u00e9 \\U0001F600"\nb = ""\n',
    b'a = """\nx\\\n   y \\\n\n  z"""\nb = """two ""quotes"""""\n',
    b"a = 0\nb = -17\nc = +1_000\nd = 0xdead_BEEF\ne = 0o17\nf = 0b1010\ng = true\nh = false\n",
    b"a = [1, 'x', [true, []], ]\nb = [\n  # c\n  'y', # d\n]\n",
    b'"quoted key" = 1\n\'literal key\' = 2\n"" = 3\n',
    b"# top\n  [ options ]  # c\n\tkey = 'k'\n[socks]\n",
    b"a = 1\r\n[t]\r\nb = '''x\r\ny'''\r\n",
    b"a = 1",
]
# Texts it does not read (None): the forms it does not know and what is not
# TOML. tomllib reads the first ones.
NOT_READ = [
    b"a = 1.5\n", b"a = 1979-05-27\n", b"a = { b = 1 }\n", b"a.b = 1\n", b"[a.b]\n",
    b"[[a]]\n", b"a = inf\n",
    b"a = 1\na = 2\n", b"[t]\n[t]\n", b"a = 1\n[a]\n", b"a = 'x\n", b'a = "\\x41"\n',
    b'a = "\\uD800"\n', b"a = 01\n", b"a = 1__0\n", b"a = 'x' b\n", b"a = \x01\n",
    b"a = 'x'\rb = 1\n", b"a = [1 2]\n", b"a = ''''''x'\n", b"\xef\xbb\xbfa = 1\n",
    b"a = " + b"[" * 40 + b"]" * 40 + b"\n",
    b"a = " + b"9" * 5000 + b"\n",
]


class SmallReader(unittest.TestCase):
    def test_reads_as_tomllib(self):
        for data in READ:
            with self.subTest(data=data):
                self.assertEqual(tomllib.loads(data.decode()), settings.parse(data, None))

    def test_does_not_read(self):
        for data in NOT_READ:
            with self.subTest(data=data):
                self.assertIsNone(settings.parse(data, None))

    def test_never_reads_otherwise_than_tomllib(self):
        # Each fixture changed at a few places by pieces of TOML's syntax:
        # whatever the small reader reads, tomllib reads the same way.
        pieces = [b"'", b'"', b"'''", b'"""', b"\\", b"\\u", b"\n", b"\r\n", b"\r", b"[", b"]",
                  b",", b"=", b"#", b" ", b"\t", b".", b"{", b"1", b"_", b"0x", b"+", b"-",
                  b"true", b"\x00", b"\xc3\xa9", b"a"]
        seeds = [fixture(n) for n in sorted(os.listdir(FIXTURES))
                 if n.endswith(".toml") and n not in ("huge.toml", "deep.toml")] + READ
        rnd = random.Random(27)
        read = 0
        for _ in range(20000):
            data = bytearray(rnd.choice(seeds))
            for _ in range(rnd.randint(1, 4)):
                at = rnd.randint(0, len(data))
                if rnd.random() < 0.6:
                    data[at:at] = rnd.choice(pieces)
                else:
                    del data[at:at + rnd.randint(1, 3)]
            data = bytes(data)
            got = settings.parse(data, None)
            if got is None:
                continue
            read += 1
            try:
                want = tomllib.loads(data.decode())
            except (UnicodeDecodeError, tomllib.TOMLDecodeError):
                want = "not TOML"
            self.assertEqual(want, got, data)
        # The cases are not all thrown away before they reach the reader.
        self.assertGreater(read, 2000)


class Bounds(unittest.TestCase):
    def test_size_and_bytes(self):
        host, key, _ = table()
        good = fixture("client-form.toml")
        padded = good + b"#" * (settings.LIMIT - len(good) - 1) + b"\n"
        self.assertEqual(settings.LIMIT, len(padded))
        for reader, toml in READERS:
            with self.subTest(reader=reader):
                self.assertTrue(settings.holds(padded, (host, host, key), toml))
                self.assertFalse(settings.holds(padded + b"\n", (host, host, key), toml))
                self.assertIsNone(settings.parse(None, toml))


if __name__ == "__main__":
    sys.exit(unittest.main())
