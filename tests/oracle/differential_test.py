#!/usr/bin/python3
"""Every reader of RustDesk2.toml held against the client's own reading
(client-reader): the tool's (tool_reader), the rollout's with tomllib and the
rollout's small reader, over the shared table of settings files and over
texts made from them by seeded changes (a byte order mark, a key or table
given twice, values of other types in every field, lines dropped or swapped,
the off switch, other quoting, CRLF, comments, ...).

What must hold on every text:
  1. no reader says "holds" where the client would not use our server (the
     file does not load, [options] does not name it, or stop-service = 'Y');
  2. the tool and both rollout readers give the same verdict;
  3. where the client and a TOML 1.0 reader (tomllib) both load the text,
     it is within the readers' size bound and the client uses our server,
     every reader says "holds";
and the shared table gives each of its files the verdict these imply.
A failure is shown by its smallest example, cut down to the lines that
make it fail, with each reader's verdict."""
import random
import sys
import tomllib

import readers

SEED = 1406
# Texts made by one to three changes each, beside the systematic ones.
RANDOM_TEXTS = 2500

# Values of every TOML type, and forms TOML readers part on.
VALUES = [
    b"''", b"'x'", b'""', b'"acesso.example.org"', b"'''x'''", b'"""x"""',
    b"0", b"1", b"-1", b"+7", b"1_000", b"0x1F", b"0o17", b"0b101", b"007",
    b"2147483648", b"9223372036854775807", b"9223372036854775808", b"99999999999999999999",
    b"1.5", b"-0.0", b"1e3", b"6.02E+23", b"inf", b"-inf", b"nan", b"1.", b".5",
    b"true", b"false", b"True",
    b"1979-05-27T07:32:00Z", b"1979-05-27 07:32:00-03:00", b"1979-05-27t07:32:00z",
    b"1979-05-27T07:32:00.999", b"1979-05-27", b"07:32:00", b"07:32",
    b"[]", b"[1, 2]", b"['a', 'b']", b"[1, 'a']", b"[[1, 2], [3]]", b"[ 'a', ]",
    b"{}", b"{ proxy = 'p' }", b"{ proxy = 'p', }", b"{ a = 1 }", b"{ proxy = 1 }",
    b"'a\tb'", b'"\\u00e9"', b'"\\x41"', b'"\\e"', b'"\\uD800"', b'"\\U0001F600"',
    # Where toml 0.5 and TOML 1.0 part: numbers beyond 64 bits, dates that
    # are no dates.
    b"-9223372036854775809", b"0x8000000000000000", b"1e400", b"1979-02-30", b"23:59:60",
    b"1979-05-27T07:32:00+24:00", b"1979-05-27T07:32:00.Z", b"-1979-05-27",
    # More values than the proxy record has fields.
    b"['a', 'b', 'c', 'd']", b"[1, 2, 3, 4, 5]", b"[[], {}, '', 1]",
]
# Lines of their own where toml 0.5 and TOML 1.0 part, or a reader might
# stumble.
ODD_LINES = [
    b"# a\x7fb\n", b"a = {}\n[a]\n", b"a = 'x'\n[a]\n", b"a.b = 1\n[a]\nc = 2\n",
    b"a = [1]\n[[a]]\n", b"[a]\nb.c = 1\n[a.b]\n", b"options.x = 'y'\n", b"sub.x = 'y'\n",
    b"'' = 1\n", b'[""]\n', b"[ a . b ]\n", b'a = """\\\r\n  b"""\n', b"a = '''a''''\n",
    b"a = [\n1,\n# c\n2\n,]\n", b"a = { b = 1,\n c = 2 }\n", b"a = { b = 1, }\n",
    b"[[socks]]\n[[socks]]\n[[socks]]\n", b"[[socks]]\n[[socks]]\n[[socks]]\n[[socks]]\n",
]
# The record's fields, socks, and the options that count.
FIELDS = [b"rendezvous_server", b"nat_type", b"serial", b"unlock_pin", b"trusted_devices",
          b"socks"]
OPTIONS = [b"custom-rendezvous-server", b"relay-server", b"key", b"stop-service",
           b"api-server", b"av1-test"]
STOP_VALUES = [b"'Y'", b"'y'", b"''", b"'N'", b'"Y"', b"'''Y'''", b"'Y '", b"'YES'",
               b'"\\u0059"']


def lines_of(text):
    return text.splitlines(keepends=True)


def is_key_line(line):
    s = line.lstrip(b" \t")
    return b"=" in s and s[:1] not in (b"#", b"[")


def header_indexes(lines):
    return [i for i, line in enumerate(lines) if line.lstrip(b" \t").startswith(b"[")]


def options_span(lines):
    """(first line after [options], end) or None."""
    for i, line in enumerate(lines):
        if line.strip() == b"[options]":
            end = next((j for j in range(i + 1, len(lines))
                        if lines[j].lstrip(b" \t").startswith(b"[")), len(lines))
            return i + 1, end
    return None


def newline(line):
    return b"\r\n" if line.endswith(b"\r\n") else b"\n"


def ensure_end(lines):
    if lines and not lines[-1].endswith(b"\n"):
        lines[-1] += b"\n"


def set_value(line, value):
    key, _, _ = line.partition(b"=")
    return key.rstrip() + b" = " + value + newline(line)


def insert_top(lines, line):
    top = next(iter(header_indexes(lines)), len(lines))
    ensure_end(lines)
    lines.insert(top, line)


def insert_option(lines, rng, line):
    span = options_span(lines)
    ensure_end(lines)
    if span is None:
        lines.extend([b"[options]\n", line])
    else:
        lines.insert(rng.randint(span[0], span[1]), line)


# ------------------------------------------------------------------ changes
# Each takes the random source and the text's lines and changes the lines.

def bom(rng, lines):
    lines[:1] = [b"\xef\xbb\xbf" + (lines[0] if lines else b"")]


def key_twice(rng, lines):
    keys = [i for i, line in enumerate(lines) if is_key_line(line)]
    if keys:
        i = rng.choice(keys)
        line = lines[i]
        if rng.random() < 0.5:
            line = set_value(line, rng.choice(VALUES))
        ensure_end(lines)
        lines.insert(rng.randint(i + 1, len(lines)) if rng.random() < 0.5 else i + 1, line)


def table_twice(rng, lines):
    ensure_end(lines)
    lines.extend([b"\n", rng.choice([b"[options]\n", b"[socks]\n"]),
                  rng.choice([b"av1-test = 'Y'\n", b"proxy = 'p'\n", b""])])


def retype(rng, lines):
    keys = [i for i, line in enumerate(lines) if is_key_line(line)]
    if keys:
        i = rng.choice(keys)
        lines[i] = set_value(lines[i], rng.choice(VALUES))


def add_field(rng, lines):
    insert_top(lines, rng.choice(FIELDS) + b" = " + rng.choice(VALUES) + b"\n")


def add_option(rng, lines):
    value = rng.choice(VALUES + STOP_VALUES)
    insert_option(lines, rng, rng.choice(OPTIONS + [b"local-ip-addr"]) + b" = " + value + b"\n")


def stop_service(rng, lines):
    value = rng.choice(STOP_VALUES)
    for i, line in enumerate(lines):
        if line.lstrip().startswith(b"stop-service"):
            lines[i] = set_value(line, value)
            return
    insert_option(lines, rng, b"stop-service = " + value + b"\n")


def drop_line(rng, lines):
    if lines:
        del lines[rng.randrange(len(lines))]


def swap_lines(rng, lines):
    if len(lines) > 1:
        i, j = rng.sample(range(len(lines)), 2)
        ensure_end(lines)
        lines[i], lines[j] = lines[j], lines[i]


def requote(rng, lines):
    strings = [i for i, line in enumerate(lines) if is_key_line(line)
               and line.rstrip().endswith((b"'", b'"'))]
    if not strings:
        return
    i = rng.choice(strings)
    key, _, value = lines[i].partition(b"=")
    raw = value.strip().strip(b"'\"")
    style = rng.randrange(7)
    if style == 0:
        value = b'"' + raw + b'"'
    elif style == 1:
        value = b"'" + raw + b"'"
    elif style == 2:
        value = b"'''" + raw + b"'''"
    elif style == 3:
        value = b'"""' + raw + b'"""'
    elif style == 4 and raw:
        # One character as a \u escape.
        k = rng.randrange(len(raw))
        value = b'"' + raw[:k] + b"\\u%04X" % raw[k] + raw[k + 1:] + b'"'
    elif style == 5:
        value = b'"""\\\n  ' + raw + b'"""'
    else:
        key = b'"' + key.strip() + b'" '
        value = b" " + value.strip()
    lines[i] = key.rstrip() + b" = " + value.strip() + newline(lines[i])


def line_ends(rng, lines):
    style = rng.randrange(3)
    for i, line in enumerate(lines):
        body = line.rstrip(b"\r\n")
        if line == body:
            continue
        if style == 0:
            lines[i] = body + b"\r\n"
        elif style == 1 and rng.random() < 0.3:
            lines[i] = body + b"\r"
        elif style == 2 and rng.random() < 0.3:
            lines[i] = body + b"\r\r\n"


def comment(rng, lines):
    if not lines or rng.random() < 0.3:
        lines.insert(rng.randint(0, len(lines)), b"# " + rng.choice([b"x", b"[options]", b"'"])
                     + b"\n")
        return
    i = rng.randrange(len(lines))
    body = lines[i].rstrip(b"\r\n")
    lines[i] = body + rng.choice([b" # c", b"#", b"\t# 'q'"]) + lines[i][len(body):]


def blanks(rng, lines):
    if not lines:
        return
    i = rng.randrange(len(lines))
    style = rng.randrange(4)
    if style == 0:
        lines[i] = rng.choice([b"  ", b"\t"]) + lines[i]
    elif style == 1:
        lines[i] = lines[i].replace(b" = ", rng.choice([b"=", b"\t=\t", b"   =   "]), 1)
    elif style == 2:
        lines.insert(i, rng.choice([b"\n", b"   \n", b"\t\n"]))
    else:
        # A blank TOML does not allow: a no-break space, a form feed.
        lines[i] = lines[i].replace(b" = ", rng.choice([b"\xc2\xa0= ", b" =\x0c"]), 1)


def options_form(rng, lines):
    span = options_span(lines)
    if span is None:
        return
    start, end = span
    body = [line for line in lines[start:end] if is_key_line(line)]
    style = rng.randrange(6)
    if style == 0:
        # Dotted keys at the top.
        dotted = [b"options." + line.lstrip() for line in body]
        del lines[start - 1:end]
        insert_top(lines, b"".join(dotted))
    elif style == 1:
        inline = b", ".join(line.strip() for line in body)
        del lines[start - 1:end]
        insert_top(lines, b"options = { " + inline + b" }\n")
    else:
        header = [b"[ options ]\n", b'["options"]\n', b"[Options]\n", b"[options] # t\n"][style - 2]
        lines[start - 1] = header


def socks_forms(rng, lines):
    style = rng.randrange(5)
    if style == 0:
        insert_top(lines, b"socks = " + rng.choice(VALUES) + b"\n")
    else:
        span = options_span(lines)
        at = span[0] - 1 if span else len(lines)
        ensure_end(lines)
        table = [b"[[socks]]\n" if style == 1 else b"[socks]\n"]
        for field in (b"proxy", b"username", b"password"):
            if rng.random() < 0.6:
                value = rng.choice(VALUES) if style == 2 else b"''"
                table.append(field + b" = " + value + b"\n")
        if style == 3:
            table.append(b"[socks.sub]\n")
        lines[at:at] = table + [b"\n"]


def subtable(rng, lines):
    ensure_end(lines)
    lines.extend(rng.choice([[b"[options.sub]\n", b"a = 'b'\n"], [b"[[options]]\n"],
                             [b"[other]\n", b"x = 1\n"], [b"[options.sub]\n"]]))


def truncate(rng, lines):
    text = b"".join(lines)
    if text:
        lines[:] = lines_of(text[:rng.randrange(len(text))])


def case_change(rng, lines):
    keys = [i for i, line in enumerate(lines) if is_key_line(line)]
    if keys:
        i = rng.choice(keys)
        lines[i] = lines[i].upper() if rng.random() < 0.5 else lines[i].swapcase()


def odd_bytes(rng, lines):
    if not lines:
        return
    i = rng.randrange(len(lines))
    body = lines[i].rstrip(b"\r\n")
    k = rng.randint(0, len(body))
    odd = rng.choice([b"\xff", b"\x00", b"\x7f", b"\xe2\x80\x8b", b"\xc3\xa9", b"\x1b"])
    lines[i] = body[:k] + odd + lines[i][k:]


def odd_line(rng, lines):
    ensure_end(lines)
    lines.insert(rng.randint(0, len(lines)), rng.choice(ODD_LINES))


CHANGES = [odd_line, bom, key_twice, table_twice, retype, add_field, add_option, stop_service, drop_line,
           swap_lines, requote, line_ends, comment, blanks, options_form, socks_forms, subtable,
           truncate, case_change, odd_bytes]


def systematic(base):
    """Each field of the record and each option that counts, given each
    value of VALUES in turn; the off switch in each of its forms."""
    out = []
    lines = lines_of(base)
    for field in FIELDS:
        for value in VALUES:
            changed = [set_value(line, value) if line.split(b"=")[0].strip() == field else line
                       for line in lines]
            if changed == lines:
                changed = list(lines)
                insert_top(changed, field + b" = " + value + b"\n")
            out.append(("%s = %s" % (field.decode(), value.decode()), b"".join(changed)))
    for option in OPTIONS:
        for value in VALUES + STOP_VALUES:
            changed = [set_value(line, value) if line.split(b"=")[0].strip() == option else line
                       for line in lines]
            if changed == lines:
                changed = list(lines)
                insert_option(changed, random.Random(0), option + b" = " + value + b"\n")
            out.append(("[options] %s = %s" % (option.decode(), value.decode()),
                        b"".join(changed)))
    return out


def texts(bases):
    """(how it was made, text) for every text the readers are held to."""
    out = [("fixture %s" % name, text) for name, text in bases]
    small = [(name, text) for name, text in bases if len(text) < 4096]
    for name, text in small:
        if name in ("built-in.toml", "client-form.toml", "client's form of built-in.toml"):
            out.extend(("%s, %s" % (name, how), t) for how, t in systematic(text))
    return out + readers.changed_texts(small, CHANGES, RANDOM_TEXTS, SEED)


class Verdicts:
    """Every reader's verdict on a list of texts."""

    def __init__(self, args, host, key, settings, files):
        self.args, self.host, self.key = args, host, key
        self.settings, self.files = settings, files

    def __call__(self, batch):
        paths = self.files.write(batch)
        client = readers.client_reading(self.args.client_reader, "settings", paths)
        tool = readers.tool_verdicts(self.args.tool_reader, self.host, self.key, paths)
        wanted = (self.host, self.host, self.key)
        out = []
        for text, reading, tool_holds in zip(batch, client, tool):
            try:
                tomllib_loads = tomllib.loads(text.decode("utf-8")) is not None
            except (UnicodeDecodeError, tomllib.TOMLDecodeError, RecursionError, ValueError):
                tomllib_loads = False
            out.append({
                "client loads": reading["loads"],
                "client uses our server": readers.client_holds(reading, self.host, self.key),
                "tomllib loads": tomllib_loads,
                "within the size bound": len(text) <= self.settings.LIMIT,
                "tool": tool_holds,
                "rollout, tomllib": self.settings.holds(text, wanted, tomllib),
                "rollout, small reader": self.settings.holds(text, wanted, None),
            })
        return out


READER_NAMES = ("tool", "rollout, tomllib", "rollout, small reader")


def no_false_holds(v):
    return v["client uses our server"] or not any(v[r] for r in READER_NAMES)


def readers_agree(v):
    return len({v[r] for r in READER_NAMES}) == 1


def unambiguous_holds(v):
    plain = v["client uses our server"] and v["tomllib loads"] and v["within the size bound"]
    return not plain or all(v[r] for r in READER_NAMES)


ASSERTIONS = [
    ("a reader says holds where the client does not use our server", no_false_holds),
    ("the tool and the rollout's readers disagree", readers_agree),
    ("the client and tomllib load it, the client uses our server, and a reader says differs",
     unambiguous_holds),
]


def show(text, made, verdict):
    shown = ", ".join("%s: %s" % (k, ("holds" if v else "differs") if k in READER_NAMES
                                  else ("yes" if v else "no"))
                      for k, v in verdict.items())
    return "    made from: %s\n    text: %r\n    %s" % (made, text, shown)


def main():
    args = readers.arguments("tool-reader", "collection", "fixtures")
    settings = readers.collection_module(args.collection, "settings")
    host, key, rows = readers.table(args.fixtures)
    files = readers.Files("RustDesk2.toml")
    try:
        bases = [(name, open("%s/%s" % (args.fixtures, name), "rb").read()) for name, _ in rows]
        # The form the client writes each file it loads back in.
        forms = readers.client_reading(args.client_reader, "settings",
                                       files.write([text for _, text in bases]), form=True)
        bases += [("client's form of %s" % name, reading["form"].encode())
                  for (name, _), reading in zip(list(bases), forms) if reading["loads"]]
        cases = texts(bases)
        verdicts = Verdicts(args, host, key, settings, files)
        judged = verdicts([text for _, text in cases])
        failed = 0
        for what, holds in ASSERTIONS:
            wrong = [(text, made, v) for (made, text), v in zip(cases, judged) if not holds(v)]
            if not wrong:
                continue
            failed += 1
            print("FAIL: %s: %d of %d texts" % (what, len(wrong), len(cases)))
            # For each different set of verdicts, the smallest texts made in
            # different ways, each cut down to the lines that make it fail.
            kinds = {}
            for text, made, v in sorted(wrong, key=lambda w: len(w[0])):
                ways = kinds.setdefault(tuple(v.items()), {})
                if len(ways) < 3:
                    ways.setdefault(made.partition(", ")[2], (text, made, v))
            for ways in list(kinds.values())[:6]:
                shown = set()
                for text, made, v in ways.values():
                    def still(batch, v=v):
                        return [w == v for w in verdicts(batch)]
                    small = readers.shrink(text, still)
                    if small not in shown:
                        shown.add(small)
                        print(show(small, made, v))
            if len(kinds) > 6:
                print("    ... and %d other sets of verdicts" % (len(kinds) - 6))
        # The shared table, against what the client and a TOML 1.0 reader say.
        table_wrong = []
        for (name, verdict), v in zip(rows, judged[:len(rows)]):
            implied = (v["client uses our server"] and v["tomllib loads"]
                       and v["within the size bound"])
            if implied != (verdict == "holds"):
                table_wrong.append("%s: the table says %s" % (name, verdict))
        if table_wrong:
            failed += 1
            print("FAIL: the table's verdicts against the client's reading: %s"
                  % "; ".join(table_wrong))
        print("%d texts (%d fixtures), %d of the checks failed" % (len(cases), len(rows), failed))
        return 1 if failed else 0
    finally:
        files.close()


if __name__ == "__main__":
    sys.exit(main())
