#!/usr/bin/python3
"""The rollout's edit of the client's options and proxy in RustDesk2.toml
(module_utils/client_options.py: with_options, with tomllib and without it),
held against the client's own reading of the file (client-reader settings),
over tests/settings/, the form the client writes each of them back in, and
texts made from them by the seeded changes of differential_test.py.

What must hold for every text and wish the edit does not refuse
(OptionsError, which it may raise only for a text the rollout's readers say
the client does not load, or whose options it drops; ostrelo replaces those
first):
  1. it raises nothing else;
  2. the edited file loads in the client;
  3. the client reads the options asked for (an option asked out: none), and
     every other option as before;
  4. it reads the proxy asked for (removed: none; not asked: as before);
  5. every other field of the record reads as it did before;
  6. the edit of the edited file changes nothing.
A failure is shown by its smallest example, cut down to the lines that make
it fail."""
import pathlib
import sys
import tomllib

import differential_test as changes
import readers

SEED = 3807
RANDOM_TEXTS = 1500
OTHERS = ("rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices")
PROXY = {"url": "http://proxy.example.org:3128", "username": "desk", "password": "p'w\"\\\n"}
# (name, options, proxy: "keep", None or the proxy asked for)
WISHES = [
    ("the unattended desk with a proxy",
     {"approve-mode": "password", "verification-method": "use-permanent-password",
      "whitelist": "10.20.0.0/16,192.0.2.7", "allow-remote-config-modification": "Y",
      "av1-test": None}, PROXY),
    ("values a TOML string must escape, the proxy removed",
     {"whitelist": "a'b\"c\\d", "approve-mode": "'''\\\"",
      "preset-note": "one\ntwo\tt\r", "enable-audio": "\x01\x1f\x7f",
      "preset-device-name": "ção ü '''", "local-ip-addr": ""}, None),
    ("an option out, the proxy kept", {"stop-service": None, "key": None}, "keep"),
]


def given(options):
    """The options as the client uses them: an empty one is none
    (Config::get_option)."""
    return {k: v for k, v in options.items() if v}


def expected(old, options, proxy):
    """What the client must read after the wish: (options, socks)."""
    want = given(old["options"])
    for k, v in options.items():
        if v:
            want[k] = v
        else:
            want.pop(k, None)
    if proxy == "keep":
        socks = old["socks"]
    elif proxy is None:
        socks = None
    else:
        socks = {"proxy": proxy["url"], "username": proxy["username"],
                 "password": proxy["password"]}
    return want, socks


class Edits:
    def __init__(self, args, co, files):
        self.args, self.co = args, co
        self.read = readers.Readings(args.client_reader, "settings", files)
        self.edits = []
        for toml_name, toml in (("tomllib", tomllib), ("no tomllib", None)):
            for name, options, proxy in WISHES:
                wanted = None if proxy in ("keep", None) else co.wanted_proxy(proxy)

                def run(data, options=options, proxy=proxy, wanted=wanted, toml=toml):
                    return self.co.with_options(data, options, wanted, keep_proxy=proxy == "keep",
                                                toml=toml)
                self.edits.append(("%s, %s" % (name, toml_name), options, proxy, toml, run))

    def judge(self, batch, edit):
        """For each text, None (fine) or (what is wrong, the edited text)."""
        _name, options, proxy, toml, run = edit
        results = readers.outcomes(batch, run, self.co.OptionsError)
        edited = [r for kind, r in results if kind == "done" and r is not None]
        before = self.read(batch)
        after = iter(self.read(edited))
        out = []
        for text, (kind, result), old in zip(batch, results, before):
            if kind == "refused":
                out.append(None if self.co._doc(text, toml) is None else
                           ("refused a text whose options the rollout's readers read", None))
                continue
            if kind != "done":
                out.append((kind, None))
                continue
            want_options, want_socks = expected(old, options, proxy)
            if result is None:
                same = old["loads"] and given(old["options"]) == want_options and \
                    old["socks"] == want_socks
                out.append(None if same else ("nothing written where the client reads another "
                                              "value", None))
                continue
            new = next(after)
            if not old["loads"]:
                what = "the client does not load the file, and the edit went ahead"
            elif not new["loads"]:
                what = "the edited file does not load in the client"
            elif given(new["options"]) != want_options:
                what = "the client reads other options than asked"
            elif new["socks"] != want_socks:
                what = "the client reads another proxy than asked"
            elif any(new[k] != old[k] for k in OTHERS):
                what = "the client reads another %s" % "/".join(
                    k for k in OTHERS if new[k] != old[k])
            elif run(result) is not None:
                what = "the edit of the edited file changes it again"
            else:
                what = None
            out.append(None if what is None else (what, result))
        return out


def main():
    args = readers.arguments("collection", "fixtures")
    co = readers.collection_module(args.collection, "client_options")
    files = readers.Files("RustDesk2.toml")
    try:
        bases = [(p.name, p.read_bytes()) for p in sorted(pathlib.Path(args.fixtures).glob("*.toml"))]
        forms = readers.client_reading(args.client_reader, "settings",
                                       files.write([t for _, t in bases]), form=True)
        bases += [("the client's form of %s" % name, reading["form"].encode())
                  for (name, _), reading in zip(bases, forms) if reading["loads"]]
        cases = bases + readers.changed_texts(bases, changes.CHANGES, RANDOM_TEXTS, SEED)
        edits = Edits(args, co, files)
        # And each text as the first wish left it, so that the others replace
        # values the edit wrote.
        first = edits.edits[0][-1]
        for made, text in list(cases):
            try:
                edited = first(text)
            except co.OptionsError:
                continue
            if edited is not None:
                cases.append(("%s, edited" % made, edited))
        failures = {}
        for edit in edits.edits:
            for (made, text), wrong in zip(cases, edits.judge([t for _, t in cases], edit)):
                if wrong is not None:
                    failures.setdefault(wrong[0], []).append((text, made, edit, wrong[1]))
        for what, wrong in sorted(failures.items()):
            print("FAIL: %s: %d of %d edits" % (what, len(wrong), len(cases) * len(edits.edits)))
            for text, made, edit, _result in sorted(wrong, key=lambda c: len(c[0]))[:2]:
                def still(batch, edit=edit, what=what):
                    return [w is not None and w[0] == what for w in edits.judge(batch, edit)]
                small = readers.shrink(text, still)
                print("    made from: %s\n    %s of %r\n    gives %r"
                      % (made, edit[0], small, edits.judge([small], edit)[0][1]))
        print("%d texts, %d edits of each, %d kinds of failure"
              % (len(cases), len(edits.edits), len(failures)))
        return 1 if failures else 0
    finally:
        files.close()


if __name__ == "__main__":
    sys.exit(main())
