"""The rollout's judgement of a settings file (module_utils/settings.py): the
table tests/settings/verdicts.tsv of the ostrelo sources, which the C++ unit
tests share, read with tomllib and with the small reader that hosts without
tomllib use; and the small reader never reading a text otherwise than
tomllib does."""
import os
import pathlib
import random
import re
import tomllib

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils import settings


def _fixtures():
    """tests/settings of the checkout the collection lies in (also its copy
    under the checkout's build-collection/ that .ci/gates/15-collection.sh
    tests)."""
    for parent in pathlib.Path(__file__).resolve().parents:
        if (parent / "tests" / "settings" / "verdicts.tsv").is_file():
            return parent / "tests" / "settings"
    raise RuntimeError("tests/settings/verdicts.tsv of the ostrelo sources not found above %s"
                       % __file__)


FIXTURES = _fixtures()
# ansible-test runs each test in a process of its own: each test below goes
# through a table of cases and names every case that fails.
READERS = (("tomllib", tomllib), ("the small reader", None))


def table():
    """(host, key, [(fixture name, verdict)]) from verdicts.tsv; its header
    names the server and the key."""
    lines = (FIXTURES / "verdicts.tsv").read_text(encoding="utf-8").splitlines()
    header = " ".join(line for line in lines if line.startswith("#"))
    host = re.search(r"server ([A-Za-z0-9.-]+)", header).group(1)
    key = re.search(r"key ([A-Za-z0-9+/=]+)", header).group(1)
    rows = [tuple(line.split("\t")) for line in lines if line and not line.startswith("#")]
    return host, key, rows


def fixture(name):
    return (FIXTURES / name).read_bytes()


HOST, KEY, ROWS = table()


def test_the_table_has_every_fixture():
    assert len(ROWS) > 20
    assert all(verdict in ("holds", "differs") for _name, verdict in ROWS)
    files = sorted(n for n in os.listdir(FIXTURES) if n.endswith(".toml"))
    assert files == sorted(name for name, _verdict in ROWS), files


def test_every_row():
    wrong = [(name, reader) for name, verdict in ROWS for reader, toml in READERS
             if settings.holds(fixture(name), (HOST, HOST, KEY), toml) != (verdict == "holds")]
    assert not wrong, wrong


def test_the_package_settings_give_what_files_are_judged_by():
    # The module takes host and key from the settings text the package
    # carries, in the form ostrelo writes.
    for _reader, toml in READERS:
        assert settings.server_values(fixture("built-in.toml"), toml) == (HOST, HOST, KEY)
        assert not settings.holds(fixture("built-in.toml"), None, toml)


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
    # Arrays as deep as the small reader goes.
    b"a = " + b"[" * settings.MAX_DEPTH + b"]" * settings.MAX_DEPTH + b"\n",
    # The rest of TOML 1.0: floats, dates and times, inline tables, dotted
    # keys, tables in tables, arrays of tables.
    b"a = 1.5\nb = -0.0\nc = 6.02e+23\nd = 1_0.5E-1_0\ne = inf\nf = -inf\n",
    b"a = 1979-05-27\nb = 07:32:00.9999999\nc = 1979-05-27T07:32:00Z\n"
    b"d = 1979-05-27 07:32:00-07:30\ne = 1979-05-27t07:32:00.5\n",
    b"a = { b = 1 }\nc = {}\nd = { e.f = 'x', g = [ { h = 1 } ] }\n",
    b"a.b = 1\na . c = 2\n'd'.\"e\" = 3\n",
    b"[a.b]\nc = 1\n[a]\nd = 2\n[a.e]\n",
    b"[[a]]\nb = 1\n[a.c]\n[[a]]\nb = [2]\n[a.c]\n[[a.d]]\n",
    # A new element of an array of tables is a table of its own.
    b"[[a]]\nb = {}\n[[a]]\n[a.b]\nc = 1\n",
    b"[socks]\nproxy = '10.0.0.5:1080'\n[options]\nkey = 'k'\n",
]
# Texts it does not read (None): what is not TOML.
NOT_READ = [
    b"a.b = 1\n[a]\n", b"[a]\nb.c = 1\n[a.b]\n", b"[a.b]\n[a]\nb.c = 1\n", b"a = { b = 1 }\n[a]\n",
    b"a = { b = 1 }\na.c = 2\n", b"a = [1]\n[[a]]\n", b"[a]\n[[a]]\n", b"[[a]]\n[a]\n",
    b"a = { b = 1, b = 2 }\n", b"a = { b = 1, }\n", b"a = {\nb = 1 }\n", b"a = 1979-02-30\n",
    b"a = 1.\n", b"a = .5\n", b"a = 1e\n", b"a = 0x\n", b"a = 24:00:00\n", b"a = +0x1\n",
    b'"""a""" = 1\n', b"[a]]\n", b"[[a]\n", b"[a.]\n", b"a..b = 1\n",
    b"a = 1\na = 2\n", b"[t]\n[t]\n", b"a = 1\n[a]\n", b"a = 'x\n", b'a = "\\x41"\n',
    b'a = "\\uD800"\n', b"a = 01\n", b"a = 1__0\n", b"a = 'x' b\n", b"a = \x01\n",
    b"a = 'x'\rb = 1\n", b"a = [1 2]\n", b"a = ''''''x'\n", b"\xef\xbb\xbfa = 1\n",
    b"a = " + b"[" * (settings.MAX_DEPTH + 1) + b"]" * (settings.MAX_DEPTH + 1) + b"\n",
    b"a = " + b"[" * 40 + b"]" * 40 + b"\n",
    b"a = " + b"9" * 5000 + b"\n",
]


def test_small_reader_reads_as_tomllib():
    assert not (wrong := [data for data in READ
                          if settings.parse(data, None) != tomllib.loads(data.decode())]), wrong


def test_small_reader_does_not_read():
    assert not (wrong := [data for data in NOT_READ
                          if settings.parse(data, None) is not None]), wrong


def _seeds():
    return [fixture(n) for n in sorted(os.listdir(FIXTURES))
            if n.endswith(".toml") and n not in ("huge.toml", "deep.toml")]


def _changed(seeds, pieces, seed, changes, inserts, count=20000):
    """`count` texts, each a seed changed at 1 to `changes` places: a piece
    inserted (a share `inserts` of the changes) or up to 3 bytes deleted."""
    rnd = random.Random(seed)
    for _case in range(count):
        data = bytearray(rnd.choice(seeds))
        for _change in range(rnd.randint(1, changes)):
            at = rnd.randint(0, len(data))
            if rnd.random() < inserts:
                data[at:at] = rnd.choice(pieces)
            else:
                del data[at:at + rnd.randint(1, 3)]
        yield bytes(data)


def test_small_reader_never_reads_otherwise_than_tomllib():
    # Each fixture changed at a few places by pieces of TOML's syntax:
    # whatever the small reader reads, tomllib reads the same way.
    pieces = [b"'", b'"', b"'''", b'"""', b"\\", b"\\u", b"\n", b"\r\n", b"\r", b"[", b"]",
              b",", b"=", b"#", b" ", b"\t", b".", b"{", b"1", b"_", b"0x", b"+", b"-",
              b"true", b"\x00", b"\xc3\xa9", b"a"]
    read = 0
    for data in _changed(_seeds() + READ, pieces, 27, changes=4, inserts=0.6):
        got = settings.parse(data, None)
        if got is None:
            continue
        read += 1
        try:
            want = tomllib.loads(data.decode())
        except (UnicodeDecodeError, tomllib.TOMLDecodeError):
            want = "not TOML"
        assert got == want, data
    # The cases are not all thrown away before they reach the reader.
    assert read > 2000, read


def test_small_reader_reads_what_tomllib_reads():
    # The other way round, with TOML's other forms among the pieces: a text
    # tomllib reads, the small reader reads the same way, so that both give
    # a file the same verdict (hosts without tomllib judge as the others).
    pieces = [b"'", b'"', b"'''", b"\\", b"\n", b"[", b"]", b"[[", b"]]", b"{", b"}", b",",
              b"=", b"#", b" ", b".", b"1", b"1.5", b"e5", b"1979-05-27", b"T07:32:00", b"Z",
              b"inf", b"true", b"socks", b"socks = ", b"options.", b"stop-service = 'Y'\n",
              b"[socks]\n", b"[options]\n", b"\xef\xbb\xbf", b"a = 1\n", b"-", b"_"]
    read = held = 0
    wrong = []
    for data in _changed(_seeds() + READ[:-1], pieces, 36, changes=3, inserts=0.7):
        want = settings.parse(data, tomllib)
        if settings.parse(data, None) != want or (
                settings.holds(data, (HOST, HOST, KEY), None)
                != settings.holds(data, (HOST, HOST, KEY), tomllib)):
            wrong.append(data)
        read += want is not None
        held += settings.holds(data, (HOST, HOST, KEY), tomllib)
    assert not wrong, wrong[:5]
    assert read > 4000 and held > 300, (read, held)


def _holding(extra=b"", options=b""):
    return (extra + b"[options]\ncustom-rendezvous-server = '%s'\nrelay-server = '%s'\n"
            b"key = '%s'\n" % (HOST.encode(), HOST.encode(), KEY.encode()) + options)


# Where the client's reader refuses a text that TOML 1.0 reads: an integer
# beyond 64 bits anywhere fails its whole file.
# (case, file, whether it holds our settings)
CLIENT_READER = [
    ("the largest integer", _holding(b"nat_type = 9223372036854775807\n"), True),
    ("the smallest integer", _holding(b"x = [-9223372036854775808]\n"), True),
    ("an integer beyond 64 bits", _holding(b"nat_type = 9223372036854775808\n"), False),
    ("below", _holding(b"x = { y = [-9223372036854775809] }\n"), False),
    ("in hex", _holding(b"serial = 0xffffffffffffffff\n"), False),
    ("in a table after ours", _holding(options=b"[socks]\nport = 99999999999999999999\n"),
     False),
    ("a float that large", _holding(b"x = 1e300\n"), True),
    ("a float too large for a double", _holding(b"nat_type = 1e400\n"), False),
    ("one in an array", _holding(b"x = [1.0, -1_0e4_00]\n"), False),
    ("inf written so", _holding(b"x = [inf, -inf, nan]\n"), True),
    ("inf and one too large", _holding(b"x = inf\ny = 1e999\n"), False),
    ("a boolean", _holding(b"x = true\n"), True),
    # The proxy record has three fields; an array gives them in order.
    ("socks, three values of any kind", _holding(b"socks = [[], {}, 1]\n"), True),
    ("socks, four", _holding(b"socks = ['a', 'b', 'c', 'd']\n"), False),
    ("socks, four tables", _holding(b"[[socks]]\n" * 4), False),
    ("socks, three tables", _holding(b"[[socks]]\n" * 3), True),
    ("socks, empty", _holding(b"socks = []\n"), True),
]


@pytest.mark.parametrize("case,data,held", CLIENT_READER, ids=[row[0] for row in CLIENT_READER])
def test_the_client_reader(case, data, held):
    for _reader, toml in READERS:
        assert settings.holds(data, (HOST, HOST, KEY), toml) is held, case


# (case, file, the client's off switch set, the file with the switch
#  cleared, or None where it is not set or cannot be put in place)
SWITCH = [
    ("set", b"[options]\nkey = 'k'\nstop-service = 'Y'\nx = 'y'\n", True,
     b"[options]\nkey = 'k'\nstop-service = ''\nx = 'y'\n"),
    ("quoted, a comment, CRLF", b"a = 1\r\n[options]\r\n\"stop-service\" = \"Y\" # off\r\n",
     True, b"a = 1\n[options]\n\"stop-service\" = '' # off\n"),
    ("a multi-line string", b"[options]\nstop-service = '''Y'''\n[socks]\n", True,
     b"[options]\nstop-service = ''\n[socks]\n"),
    ("a dotted key", b"options.stop-service = 'Y'\noptions.key = 'k'\n", True,
     b"options.stop-service = ''\noptions.key = 'k'\n"),
    ("off", b"[options]\nstop-service = ''\n", False, None),
    ("lower case", b"[options]\nstop-service = 'y'\n", False, None),
    ("outside options", b"stop-service = 'Y'\n[options]\n", False, None),
    # The client drops the table, switch and all, or the whole file.
    ("a value not a string", b"[options]\nstop-service = 'Y'\nn = 1\n", False, None),
    ("the file not loaded", b"socks = 1\n[options]\nstop-service = 'Y'\n", False, None),
    ("twice", b"[options]\nstop-service = 'Y'\nstop-service = 'Y'\n", False, None),
    # Set, in a form the new value cannot be put in place of.
    ("an inline table", b"options = { stop-service = 'Y' }\n", True, None),
]


@pytest.mark.parametrize("case,data,on,cleared", SWITCH, ids=[row[0] for row in SWITCH])
def test_off_switch(case, data, on, cleared):
    for _reader, toml in READERS:
        assert settings.switched_off(data, toml) is on, case
        assert settings.switch_cleared(data, toml) == cleared, case
    if cleared is not None:
        # Every other value kept.
        want = tomllib.loads(data.decode())
        want["options"]["stop-service"] = ""
        assert tomllib.loads(cleared.decode()) == want


def test_size_and_bytes():
    good = fixture("client-form.toml")
    padded = good + b"#" * (settings.LIMIT - len(good) - 1) + b"\n"
    assert len(padded) == settings.LIMIT
    for _reader, toml in READERS:
        assert settings.holds(padded, (HOST, HOST, KEY), toml)
        assert not settings.holds(padded + b"\n", (HOST, HOST, KEY), toml)
        assert settings.parse(None, toml) is None


# What makes the client register over TCP, as it loads the file.
# (case, file, causes; None where the client does not load it)
TCP = [
    ("nothing of the kind", _holding(), []),
    ("a proxy", _holding(b"[socks]\nproxy = 'http://proxy.example:3128'\n"),
     [settings.TCP_PROXY]),
    # Any socks the client loads is a proxy to it, an empty one too.
    ("an empty proxy table", _holding(b"[socks]\n"), [settings.TCP_PROXY]),
    ("socks as an array", _holding(b"socks = ['socks5://p.example:1080', '', '']\n"),
     [settings.TCP_PROXY]),
    ("socks after the options", _holding(options=b"[socks]\nproxy = 'p.example:1080'\n"),
     [settings.TCP_PROXY]),
    ("disable-udp", _holding(options=b"disable-udp = 'Y'\n"), ["disable-udp = 'Y'"]),
    ("disable-udp otherwise", _holding(options=b"disable-udp = 'y'\n"), []),
    ("WebSocket", _holding(options=b"allow-websocket = 'Y'\n"),
     ["allow-websocket = 'Y' (WebSocket)"]),
    ("WebSocket off", _holding(options=b"allow-websocket = 'N'\n"), []),
    ("all three", _holding(b"[socks]\nproxy = 'p.example:1080'\n",
                           b"disable-udp = 'Y'\nallow-websocket = 'Y'\n"),
     [settings.TCP_PROXY, "disable-udp = 'Y'", "allow-websocket = 'Y' (WebSocket)"]),
    # A value in [options] that is not a string: the client drops the table.
    ("options dropped", _holding(options=b"disable-udp = 'Y'\nx = 1\n"), []),
    # A socks the client cannot read fails the whole file: its defaults.
    ("a file the client does not load", _holding(b"socks = 'p.example:1080'\n"), None),
    ("not TOML", b"[socks\n", None),
]


@pytest.mark.parametrize("case,data,causes", TCP, ids=[row[0] for row in TCP])
def test_what_makes_the_client_register_over_tcp(case, data, causes):
    for toml in (tomllib, None):
        assert settings.tcp_causes(data, toml) == causes, (case, toml)
