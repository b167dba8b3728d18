"""The client's own word on its registration, from `ostrelo status`'s line
of JSON: the outcome's fields and the ID, and what an older ostrelo, a line
that is not its JSON or a command that did not end leaves known."""
from __future__ import annotations

import json

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_status as cs
from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as o
from ansible_collections.quorvel.ostrelo.plugins.module_utils import readiness as r


def status(**fields):
    line = {"version": 1, "registered": True, "latency_ms": 21, "key_confirmed": True,
            "id": "123456789", "why": None}
    line.update(fields)
    return json.dumps(line, separators=(",", ":")) + "\n"


NOT_ANSWERING = "client not answering: no socket /tmp/RustDesk/ipc"
OLD = "erro: argumento desconhecido: status\n"

# (case, rc, stdout, stderr, (registered, latency_ms, key_confirmed), why, id,
#  the blockers of a desk otherwise served)
CASES = [
    ("registered", 0, status(), "", (True, 21, True), None, "123456789", []),
    ("registered, why ignored", 0, status(why="stale"), "", (True, 21, True), None,
     "123456789", []),
    ("never registered", 0, status(registered=False, latency_ms=0, key_confirmed=False,
                                   why="never registered"), "",
     (False, 0, False), "never registered", "123456789", [r.NEVER_REGISTERED]),
    ("registration lost: the server took its key once", 0,
     status(registered=False, latency_ms=-1, key_confirmed=True, why="registration lost"), "",
     (False, -1, True), "registration lost", "123456789", [r.REGISTRATION_LOST]),
    ("not registered, no why: from key_confirmed", 0,
     status(registered=False, latency_ms=0, key_confirmed=True), "",
     (False, 0, True), "registration lost", "123456789", [r.REGISTRATION_LOST]),
    ("the client does not answer: the reason kept, the blocker's words stable", 0,
     status(registered=None, latency_ms=None, key_confirmed=None, id=None, why=NOT_ANSWERING),
     "", (None, None, None), NOT_ANSWERING, None, [r.NOT_ANSWERING]),
    ("the client's IPC hangs", 0,
     status(registered=None, latency_ms=None, key_confirmed=None, id=None,
            why="client not answering: timed out after 2 s"), "",
     (None, None, None), "client not answering: timed out after 2 s", None, [r.NOT_ANSWERING]),
    ("no ID in the answer: --get-id is asked", 0, status(id=None), "", (True, 21, True), None,
     None, []),
    ("an ID that is not digits is none", 0, status(id="12 34"), "", (True, 21, True), None,
     None, []),
    ("a line before the JSON", 0, "aviso: algo\n" + status(), "", (True, 21, True), None,
     "123456789", []),
    # An ostrelo before "status" refuses the argument: nothing known, no
    # blocker, the ID from --get-id.
    ("an older ostrelo", 1, "", OLD, (None, None, None),
     "the installed ostrelo does not answer 'status' (an older release?): erro: argumento "
     "desconhecido: status", None, []),
    ("did not end in time", 124, "", "", (None, None, None),
     "ostrelo status did not end in time", None, []),
    ("killed after its time", 137, "", "", (None, None, None),
     "ostrelo status did not end in time", None, []),
    ("not JSON", 0, "{not json\n", "", (None, None, None), "ostrelo status: exit status 0: "
     "{not json", None, []),
    ("no output", 0, "", "", (None, None, None), "ostrelo status: exit status 0: no JSON line",
     None, []),
    ("another exit status", 2, status(), "boom\n", (None, None, None),
     "ostrelo status: exit status 2: boom", None, []),
    ("a later version of the answer", 0, status(version=2), "", (None, None, None),
     "ostrelo status: answer of version 2, not 1", None, []),
    ("values of the wrong types are not known", 0,
     status(registered="yes", latency_ms="5", key_confirmed=1), "",
     (None, None, None), "ostrelo status gave no verdict", "123456789", []),
]


@pytest.mark.parametrize("rc,stdout,stderr,facts,why,ident,blockers",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_status(rc, stdout, stderr, facts, why, ident, blockers):
    fields, got_id = cs.parse(rc, stdout, stderr)
    assert (fields["registered"], fields["latency_ms"], fields["key_confirmed"]) == facts
    assert fields["registration_why"] == why
    assert got_id == ident
    assert set(fields) == set(cs.FIELDS) and set(cs.FIELDS) <= set(o.FIELDS)
    desk = o.new(result=o.ALREADY_INSTALLED, id="1", **fields)
    assert r.blockers(desk) == blockers


class FakeHost:
    def __init__(self, answer):
        self.answer = answer
        self.argv = None

    def run(self, argv, env=None, check_rc=False):
        self.argv = argv
        return self.answer


@pytest.mark.parametrize("wait,argv", [
    (0, ["timeout", "--kill-after=2", "8", cs.OSTRELO, "status", "--wait", "0"]),
    (10, ["timeout", "--kill-after=2", "18", cs.OSTRELO, "status", "--wait", "10"]),
    (-3, ["timeout", "--kill-after=2", "8", cs.OSTRELO, "status", "--wait", "0"]),
])
def test_ask_bounds_the_wait_beyond_the_tools_own(wait, argv):
    host = FakeHost((0, status(), ""))
    assert cs.ask(host, wait) == cs.parse(0, status(), "")
    assert host.argv == argv
