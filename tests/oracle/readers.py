"""What the tests in this directory share: the client's own reading of a
settings text (client-reader, the client's records read with its TOML
reader), the tool's verdict (tool_reader), the rollout's readers
(module_utils of the collection quorvel.ostrelo), the shared table of
settings files, and a failing case cut down to the lines that make it
fail."""
import argparse
import json
import os
import pathlib
import random
import re
import subprocess
import sys
import tempfile


def arguments(*names):
    """The command line: --client-reader, and whatever else the test names
    (tool-reader, collection, fixtures)."""
    parser = argparse.ArgumentParser()
    for name in ("client-reader",) + names:
        parser.add_argument("--" + name, required=True)
    return parser.parse_args()


def collection_module(collection, name):
    """quorvel.ostrelo's module_utils/NAME, imported as the collection's unit
    tests import it (the collections directory on sys.path)."""
    if collection not in sys.path:
        sys.path.insert(0, collection)
    module = __import__("ansible_collections.quorvel.ostrelo.plugins.module_utils." + name,
                        fromlist=[name])
    return module


def table(fixtures):
    """(host, key, [(fixture name, verdict)]) of verdicts.tsv, whose header
    names the server and its key."""
    lines = (pathlib.Path(fixtures) / "verdicts.tsv").read_text(encoding="utf-8").splitlines()
    header = " ".join(line for line in lines if line.startswith("#"))
    host = re.search(r"server ([A-Za-z0-9.-]+)", header).group(1)
    key = re.search(r"key ([A-Za-z0-9+/=]+)", header).group(1)
    rows = [tuple(line.split("\t")) for line in lines if line and not line.startswith("#")]
    return host, key, rows


class Files:
    """Texts written out one a directory, under the name the client gives
    the file, for the readers that take files."""

    def __init__(self, name):
        self._dir = tempfile.TemporaryDirectory(prefix="ostrelo-oracle-")
        self._name = name
        self._count = 0

    def write(self, texts):
        paths = []
        for text in texts:
            d = os.path.join(self._dir.name, str(self._count))
            self._count += 1
            os.mkdir(d)
            path = os.path.join(d, self._name)
            with open(path, "wb") as f:
                f.write(text)
            paths.append(path)
        return paths

    def close(self):
        self._dir.cleanup()


def _run_lines(command, paths):
    """One line of standard output for each path, from as few runs of
    `command` as the command line's length allows."""
    out = []
    for start in range(0, len(paths), 2000):
        chunk = paths[start:start + 2000]
        done = subprocess.run(command + chunk, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              check=False)
        if done.returncode != 0:
            raise RuntimeError("%s: exit status %d: %s" % (command[0], done.returncode,
                                                            done.stderr.decode(errors="replace")))
        lines = done.stdout.decode("utf-8").splitlines()
        if len(lines) != len(chunk):
            raise RuntimeError("%s: %d lines for %d files" % (command[0], len(lines), len(chunk)))
        out.extend(lines)
    return out


def client_reading(reader, kind, paths, form=False):
    """The client's reading of each file (client-reader KIND), a dict each:
    loads, error and the record's values (and form, what it writes back)."""
    command = [reader, kind] + (["--form"] if form else [])
    return [json.loads(line) for line in _run_lines(command, paths)]


class Readings:
    """The client's reading (client-reader KIND) of texts, a list for a
    list; each text read once, however often it is asked for."""

    def __init__(self, reader, kind, files):
        self._reader, self._kind, self._files = reader, kind, files
        self._done = {}

    def __call__(self, batch):
        unread = [t for t in dict.fromkeys(batch) if t not in self._done]
        for text, reading in zip(unread, client_reading(self._reader, self._kind,
                                                        self._files.write(unread))):
            self._done[text] = reading
        return [self._done[t] for t in batch]


def outcomes(batch, run, refusal):
    """(kind, result) of run(text) for each text: ("done", what it gave),
    ("refused", None) where it raised `refusal`, ("raised NAME", None) where
    it raised anything else."""
    results = []
    for text in batch:
        try:
            results.append(("done", run(text)))
        except refusal:
            results.append(("refused", None))
        except Exception as e:  # pylint: disable=broad-except
            results.append(("raised %s" % type(e).__name__, None))
    return results


def changed_texts(bases, changes, count, seed):
    """`count` texts, each one of `bases` ((name, text)) picked at random
    with one to three of `changes` (each change(rng, lines) edits the list
    of the text's lines) made to it, as (how it was made, text); the same
    ones for the same seed."""
    out = []
    rng = random.Random(seed)
    for _ in range(count):
        name, text = rng.choice(bases)
        lines = text.splitlines(keepends=True)
        made = []
        for change in rng.sample(changes, rng.randint(1, 3)):
            change(rng, lines)
            made.append(change.__name__)
        out.append(("%s, %s" % (name, " + ".join(made)), b"".join(lines)))
    return out


def tool_verdicts(reader, host, key, paths):
    """The tool's verdict on each file: True where it holds our settings."""
    verdicts = _run_lines([reader, host, key], paths)
    if any(v not in ("holds", "differs") for v in verdicts):
        raise RuntimeError("%s: a verdict neither holds nor differs" % reader)
    return [v == "holds" for v in verdicts]


def client_holds(reading, host, key):
    """Whether the client, having read a RustDesk2.toml so, uses our server:
    the record loaded, [options] names our host as rendezvous and relay
    server and our key, and its off switch (stop-service = 'Y') is not on."""
    options = reading["options"]
    return (reading["loads"] and options.get("custom-rendezvous-server") == host
            and options.get("relay-server") == host and options.get("key") == key
            and options.get("stop-service") != "Y")


def shrink(text, still_fails):
    """The text with as many of its lines taken out as leave it failing the
    same way. `still_fails` takes a list of texts and returns, for each,
    whether it still fails; it is called once a round."""
    while True:
        lines = text.splitlines(keepends=True)
        if len(lines) <= 1:
            return text
        candidates = [b"".join(lines[:i] + lines[i + 1:]) for i in range(len(lines))]
        smaller = next((c for c, fails in zip(candidates, still_fails(candidates)) if fails),
                       None)
        if smaller is None:
            return text
        text = smaller
