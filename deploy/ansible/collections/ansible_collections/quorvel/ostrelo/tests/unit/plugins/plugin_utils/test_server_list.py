"""The run-once step of the server's list: what it takes from the hosts'
runs (their IDs, who waited for the registration, the server's setting),
each host's answer, and the reply of `ostrelo server-view` run on a host."""
from __future__ import annotations

import json

import pytest

from ansible_collections.quorvel.ostrelo.plugins.plugin_utils import server_list as sv


def desk(ident, wait=0, server="rd.example:21116", outcome_server=None):
    return {"ostrelo_desk": {"register_wait": wait, "rendezvous_server": server,
                             "outcome": {"id": ident, "server": outcome_server}}}


HOSTVARS = {
    "fresh": desk("111", wait=10),
    "again": desk("222"),
    "noid": desk(None, wait=10),
    "failed": {"ostrelo_desk": {"failed": True, "msg": "boom"}},
    "other": {},
    "older": {"ostrelo_desk": {"outcome": {"id": 333, "server": {"name": "rd.example"}},
                               "register_wait": "x"}},
}


def test_the_facts_of_the_hosts_runs():
    got = sv.desk_facts(HOSTVARS, list(HOSTVARS) + ["gone"], "ostrelo_desk")
    assert got == [("fresh", "111", 10, "rd.example:21116"),
                   ("again", "222", 0, "rd.example:21116"),
                   ("noid", None, 10, "rd.example:21116"), ("failed", None, 0, None),
                   ("other", None, 0, None), ("older", "333", 0, "rd.example"),
                   ("gone", None, 0, None)]


FACTS = [("a", "1", 0, "s"), ("b", "2", 5, "s"), ("c", None, 0, "s"), ("d", "1", 0, "s")]

# (case, the server's answer, host -> (sees, why))
SEES = [
    ("answered", {"seen": {"1": True, "2": False}, "why": None},
     {"a": (True, None), "b": (False, None), "c": (None, "no client ID to ask about"),
      "d": (True, None)}),
    ("not asked", {"seen": None, "why": "port closed"},
     {"a": (None, "port closed"), "b": (None, "port closed"),
      "c": (None, "no client ID to ask about"), "d": (None, "port closed")}),
]


@pytest.mark.parametrize("answer,want", [c[1:] for c in SEES], ids=[c[0] for c in SEES])
def test_each_hosts_answer(answer, want):
    got = sv.sees(FACTS, answer)
    assert {h: (v["sees"], v["why"]) for h, v in got.items()} == want


def reply(**fields):
    line = {"version": 1, "address": "198.18.0.1", "port": 21115, "seen": {"1": True},
            "why": None}
    line.update(fields)
    return json.dumps(line) + "\n"


# (case, rc, stdout, stderr, the answer or the error's words)
REPLIES = [
    ("seen", 0, reply(), "", {"address": "198.18.0.1", "port": 21115, "seen": {"1": True},
                              "why": None}),
    ("not asked", 0, reply(address="127.0.0.1", seen=None,
                           why="loopback address 127.0.0.1: the server answers its text "
                               "console there"), "",
     {"address": "127.0.0.1", "port": 21115, "seen": None,
      "why": "loopback address 127.0.0.1: the server answers its text console there"}),
    ("not asked, no why", 0, reply(seen=None), "",
     {"address": "198.18.0.1", "port": 21115, "seen": None, "why": "no reason given"}),
    ("a value that is not a verdict", 0, reply(seen={"1": "yes", "2": False}), "",
     {"address": "198.18.0.1", "port": 21115, "seen": {"1": None, "2": False}, "why": None}),
    # An ostrelo before "server-view" refuses it.
    ("an older ostrelo", 1, "", "erro: argumento desconhecido: server-view\n",
     "/usr/sbin/ostrelo server-view: exit status 1: erro: argumento desconhecido: server-view"),
    ("no ostrelo", 127, "", "/bin/sh: 1: /usr/sbin/ostrelo: not found\n",
     "exit status 127: /bin/sh: 1: /usr/sbin/ostrelo: not found"),
    ("another version", 0, reply(version=2), "", "not of version 1"),
    ("seen not an object", 0, reply(seen=[True]), "", "'seen' is neither an object nor null"),
]


@pytest.mark.parametrize("rc,stdout,stderr,want", [c[1:] for c in REPLIES],
                         ids=[c[0] for c in REPLIES])
def test_the_reply_of_ostrelo_on_a_host(rc, stdout, stderr, want):
    if isinstance(want, dict):
        assert sv.remote_reply(rc, stdout, stderr) == want
    else:
        with pytest.raises(ValueError, match=want.replace("(", r"\(").replace(")", r"\)")):
            sv.remote_reply(rc, stdout, stderr)
