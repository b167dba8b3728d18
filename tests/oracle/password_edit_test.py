#!/usr/bin/python3
"""The rollout's edits of the client's identity file, RustDesk.toml
(module_utils/client_password.py: with_password and without_password, with
tomllib and without it), held against the client's own reading of the file
(client-reader identity), over the identity files the collection's and the
fleet's tests use, the form the client writes them back in, and texts made
from them by seeded changes.

What must hold for every text and edit that the edit does not refuse
(IdentityError):
  1. it raises nothing else;
  2. the edited file loads in the client;
  3. the client reads the password set, or none after it was taken out
     (and nothing to take out means the client reads none);
  4. every other value of the record reads as it did before.
A failure is shown by its smallest example, cut down to the lines that
make it fail."""
import sys
import tomllib

import differential_test as changes
import readers

SEED = 3606
RANDOM_TEXTS = 1200

# Identity files the tests elsewhere use: the collection's unit tests
# (test_client_password.py) and the fleet's cloned image (rollout_test.py),
# its sealed ID replaced by one of the same form.
BASES = [
    ("the client's file", b"enc_id = '00AbCd'\npassword = '00sealedold'\nsalt = 'Zx81qa'\n"
     b"key_pair = [[1, 2], [3]]\nkey_confirmed = true\n\n[keys_confirmed]\nrs-ny = true\n"),
    ("the cloned image's file", b"enc_id = '00q2V1dGhlbnRpY2F0ZWRJRA=='\nsalt = 'Zx81qa'\n"
     b"key_pair = [[1, 2, 3], [4, 5]]\nkey_confirmed = true\n\n[keys_confirmed]\nrs-ny = true\n"),
    ("no password key", b"enc_id = 'x'\nsalt = 's'\n\n[keys_confirmed]\nrs = true\n"),
    ("only a table", b"[keys_confirmed]\nrs = true\n"),
    ("no newline at the end", b"enc_id = 'x'"),
    ("a comment at the top", b"# mine\nenc_id = 'x'\n"),
    ("a quoted key and a table's password", b"\"password\" = 'old'\n[t]\npassword = 'other'\n"),
    ("CRLF", b"password = 'old'\r\nsalt = 's'\r\n"),
    ("a multi-line literal password", b"password = '''a\nb'''\nsalt = 's'\n"),
    ("a multi-line basic password", b'password = """a\\"""\nb\\\\"""\nsalt = \'s\'\n'),
    ("an empty password", b"password = ''\nsalt = 's'\n"),
    ("an empty file", b""),
    # The end-to-end suite's plaintext identity, the fleet's broken one.
    ("a plaintext ID and password", b"id = '123456789'\npassword = 'secret'\n"),
    ("a file that is not TOML", b"enc_id = \n"),
]
# Passwords with what a TOML string must escape, and what looks like TOML.
PASSWORDS = ["n3w", 'a"b\\', "new\nline\t\x00\x7f", "ção ü", "'''", "[t] = #x", ""]
FIELDS = [b"id", b"enc_id", b"password", b"salt", b"key_pair", b"key_confirmed",
          b"keys_confirmed"]
PASSWORD_LINES = [b"password = 'x'\n", b'"password" = "x"\n', b"password = '''x'''\n",
                  b'password = """x\\\n  y"""\n', b"password = ''\n", b"password = 5\n",
                  b"password = 'x' # c\n", b"password='x'\n", b"  password = 'x'\n",
                  b"password = 'x' \t\n", b"password.x = 1\n", b"password = ['x']\n",
                  b'password = "a\\"b"\n', b"'password' = 'x'\n", b"password = '''\nx\n'''\n"]
# Lines in which another key's value runs over several lines, some of them
# looking like a key or a table header.
SPANNING = [b"salt = '''\npassword = 'x'\n'''\n", b"salt = \"\"\"\n[t]\n\"\"\"\n",
            b"key_pair = [\n    [\n    1,\n    2,\n],\n    [3],\n]\n",
            b"key_pair = [\n[1, 2],\n[3]\n]\n", b"keys_confirmed = { rs = true }\n",
            b"keys_confirmed.rs = true\n", b"salt = '''\n\n'''\n"]


def password_line(rng, lines):
    line = rng.choice(PASSWORD_LINES)
    keys = [i for i, old in enumerate(lines) if old.lstrip().startswith((b"password", b'"pass',
                                                                         b"'pass"))]
    if keys and rng.random() < 0.5:
        lines[rng.choice(keys)] = line
    else:
        changes.insert_top(lines, line)


def spanning(rng, lines):
    changes.insert_top(lines, rng.choice(SPANNING))
    if rng.random() < 0.5:
        changes.insert_top(lines, b"password = 'after'\n")


def a_field(rng, lines):
    changes.insert_top(lines, rng.choice(FIELDS) + b" = " + rng.choice(changes.VALUES) + b"\n")


def table_password(rng, lines):
    changes.ensure_end(lines)
    lines.extend(rng.choice([[b"[keys_confirmed]\n", b"password = true\n"],
                             [b"[t]\n", b"password = 'x'\n"], [b"[[t]]\n", b"password = 'x'\n"]]))


CHANGES = [password_line, spanning, a_field, table_password, changes.bom, changes.key_twice,
           changes.retype, changes.drop_line, changes.swap_lines, changes.requote,
           changes.line_ends, changes.comment, changes.blanks, changes.truncate,
           changes.odd_bytes, changes.odd_line]


REFUSED = "refused"
REFUSES_BASE = "refuses a file the tests use, or the client's own form of it, which the client loads"
# The one form set aside on purpose: a multi-line password is not replaced.
MULTI_LINE_PASSWORDS = ("a multi-line literal password", "a multi-line basic password")
OTHERS = ("id", "enc_id", "salt", "key_pair", "key_confirmed", "keys_confirmed")


class Edits:
    """The edits of the rollout, and what the client reads before and after
    each: a list of (edit name, the edit) and a judge of texts."""

    def __init__(self, args, cp, files):
        self.args, self.cp = args, cp
        self.read = readers.Readings(args.client_reader, "identity", files)
        self.edits = []
        for toml_name, toml in (("tomllib", tomllib), ("no tomllib", None)):
            for p in PASSWORDS:
                self.edits.append(("with_password(%r), %s" % (p, toml_name), p,
                                   lambda data, p=p, toml=toml: self.cp.with_password(data, p,
                                                                                       toml)))
            self.edits.append(("without_password, %s" % toml_name, None,
                               lambda data, toml=toml: self.cp.without_password(data, toml)))

    def judge(self, batch, edit):
        """For each text, None (fine), (REFUSED, None) or (what is wrong,
        the edited text)."""
        _name, password, run = edit
        results = readers.outcomes(batch, run, self.cp.IdentityError)
        edited = [r for kind, r in results if kind == "done" and r is not None]
        before = self.read(batch)
        after = iter(self.read(edited))
        out = []
        for (kind, result), old in zip(results, before):
            if kind == "refused":
                out.append((REFUSED, None))
                continue
            if kind != "done":
                out.append((kind, None))
                continue
            if result is None:
                # without_password: nothing to take out.
                out.append(None if old["password"] == "" else
                           ("the client reads a password after it was taken out", None))
                continue
            new = next(after)
            wanted = "" if password is None else password
            if not old["loads"]:
                # The client has none of its values, and will not see the
                # password either way.
                what = "the client does not load the file, and the edit went ahead"
            elif not new["loads"]:
                what = "the edited file does not load in the client"
            elif new["password"] != wanted:
                what = "the client reads a password other than the one set" if password \
                    is not None else "the client reads a password after it was taken out"
            elif any(new[k] != old[k] for k in OTHERS):
                what = "the client reads another %s" % "/".join(
                    k for k in OTHERS if new[k] != old[k])
            else:
                what = None
            out.append(None if what is None else (what, result))
        return out


def main():
    args = readers.arguments("collection")
    cp = readers.collection_module(args.collection, "client_password")
    files = readers.Files("RustDesk.toml")
    try:
        bases = list(BASES)
        forms = readers.client_reading(args.client_reader, "identity",
                                       files.write([BASES[0][1], BASES[1][1]]), form=True)
        bases += [("the client's form of %s" % name, reading["form"].encode())
                  for (name, _), reading in zip(BASES[:2], forms)]
        cases = bases + readers.changed_texts(bases, CHANGES, RANDOM_TEXTS, SEED)
        edits = Edits(args, cp, files)
        failures = {}
        refused = 0
        for edit in edits.edits:
            judged = edits.judge([t for _, t in cases], edit)
            for i, ((made, text), wrong) in enumerate(zip(cases, judged)):
                if wrong is None:
                    continue
                what = wrong[0]
                if what == REFUSED:
                    refused += 1
                    if i >= len(bases) or not edits.read([text])[0]["loads"] or (
                            edit[1] is not None and made in MULTI_LINE_PASSWORDS):
                        continue
                    what = REFUSES_BASE
                failures.setdefault(what, []).append((text, made, edit, wrong[1]))
        for what, cases_wrong in sorted(failures.items()):
            with_toml = sum(1 for c in cases_wrong if not c[2][0].endswith("no tomllib"))
            print("FAIL: %s: %d of %d edits (%d with tomllib, %d without)"
                  % (what, len(cases_wrong), len(cases) * len(edits.edits), with_toml,
                     len(cases_wrong) - with_toml))
            ways = {}
            for text, made, edit, result in sorted(cases_wrong, key=lambda c: len(c[0])):
                if len(ways) < 3:
                    ways.setdefault((made.partition(", ")[2], edit[0].split(",")[-1]),
                                    (text, made, edit))
            shown = set()
            for text, made, edit in ways.values():
                if what == REFUSES_BASE:
                    print("    %s of %s: %r" % (edit[0], made, text))
                    continue

                def still(batch, edit=edit, what=what):
                    return [w is not None and w[0] == what for w in edits.judge(batch, edit)]
                small = readers.shrink(text, still)
                if (small, edit[0]) in shown:
                    continue
                shown.add((small, edit[0]))
                result = edits.judge([small], edit)[0][1]
                print("    made from: %s\n    %s of %r\n    gives %r" % (made, edit[0], small,
                                                                       result))
        print("%d texts, %d edits of each (%d refused), %d kinds of failure"
              % (len(cases), len(edits.edits), refused, len(failures)))
        return 1 if failures else 0
    finally:
        files.close()


if __name__ == "__main__":
    sys.exit(main())
