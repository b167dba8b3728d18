"""A desk's verdict from its outcome's facts: ready, or the blockers that
keep it from being served unattended, in their order; a fact not known keeps
nothing back."""
from __future__ import annotations

import ast
import os

import pytest
import yaml

from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as o
from ansible_collections.quorvel.ostrelo.plugins.module_utils import readiness as r

PLUGINS = os.path.join(os.path.dirname(os.path.abspath(r.__file__)), "..")

OPEN = {"name": "rd.example", "addresses": ["192.0.2.7"], "seconds": 0.01,
        "ports": {"21115": "open", "21116": "open", "21117": "open"}}
# A desk that completed and is served: every fact known and good.
GOOD = {"result": o.ALREADY_INSTALLED, "rc": 0, "id": "123456789", "session_type": "x11",
        "service_active": True, "service_enabled": True, "off_switch": False,
        "settings_hold": True, "server": OPEN, "login_wayland": False}


def ports(**results):
    return dict(OPEN, ports=dict(OPEN["ports"], **{p[1:]: v for p, v in results.items()}))


UNRESOLVED = dict(OPEN, addresses=[], ports=dict.fromkeys(OPEN["ports"], "unresolved"))

# (case, the outcome's facts over GOOD, blockers)
CASES = [
    ("served", {}, []),
    ("installed now", {"result": o.INSTALLED}, []),
    ("upgraded", {"result": o.UPGRADED}, []),
    ("nothing known beyond the run: no blocker",
     {"service_active": None, "service_enabled": None, "off_switch": None,
      "settings_hold": None, "server": None, "session_type": None, "login_wayland": None}, []),
    ("service stopped", {"service_active": False}, [r.SERVICE_NOT_RUNNING]),
    ("service not started at boot", {"service_enabled": False}, [r.SERVICE_NOT_ENABLED]),
    ("the client's off switch", {"off_switch": True}, [r.OFF_SWITCH]),
    ("settings the client does not load", {"settings_hold": False}, [r.SETTINGS_NOT_LOADED]),
    ("two ports not open, each named, in port order",
     {"server": dict(OPEN, ports={"21117": "timed out", "21115": "open", "21116": "refused"})},
     ["server port closed: 21116/tcp", "server port closed: 21117/tcp"]),
    ("no route to one port", {"server": ports(p21115="no route")},
     ["server port closed: 21115/tcp"]),
    ("the server's name does not resolve", {"server": UNRESOLVED}, [r.SERVER_UNRESOLVED]),
    ("a Wayland session", {"session_type": "wayland"}, [r.WAYLAND_SESSION]),
    ("gdm3's login screen on Wayland", {"login_wayland": True}, [r.WAYLAND_LOGIN]),
    ("gdm3 set to X11, waiting for a restart",
     {"login_screen": "x11 after a restart", "login_wayland": True}, [r.WAYLAND_LOGIN_RESTART]),
    ("gdm3 on X11 since it started again",
     {"login_screen": "x11", "login_wayland": False, "x11_session": True}, []),
    ("gdm3 on Wayland without an X11 session",
     {"login_screen": "wayland", "x11_session": False}, [r.WAYLAND_LOGIN, r.NO_X11]),
    ("sddm's greeter", {"login_screen": "x11", "display_manager": "sddm"}, []),
    ("Debian's gdm3 greeter active on seat0, taken for a user's session",
     {"seat_session": {"user": "Debian-gdm", "class": "greeter", "type": "x11"}},
     [r.DEBIAN_GDM_GREETER]),
    ("Debian's gdm3 greeter on Wayland",
     {"seat_session": {"user": "Debian-gdm", "class": "greeter", "type": "wayland"},
      "login_wayland": True}, [r.WAYLAND_LOGIN, r.DEBIAN_GDM_GREETER]),
    ("gdm's greeter, which the client counts as the login screen",
     {"seat_session": {"user": "gdm", "class": "greeter", "type": "x11"}}, []),
    ("no sudo on the client service's PATH", {"sudo": False}, [r.SUDO_MISSING]),
    ("sudo there", {"sudo": True}, []),
    ("another user at the desk: a note, no blocker",
     {"seat_session": {"user": "bruno", "class": "user", "type": "x11"}}, []),
    ("the client gave no ID", {"id": None}, [r.NO_ID]),
    # The client put over the old one last, after ostrelo: its ID is asked
    # of the new client, and a client that gives none is not served.
    ("upgraded, the new client gave no ID", {"result": o.UPGRADED, "id": None}, [r.NO_ID]),
    ("ostrelo said neither, no ID", {"result": o.UNKNOWN, "id": ""}, [r.NO_ID]),
    # A check run does not ask the client for its ID.
    ("check: unchanged, no ID", {"result": o.UNCHANGED, "id": None}, []),
    ("check: would install, its facts predicted",
     {"result": o.WOULD_INSTALL, "id": None, "service_active": True}, []),
    ("check: would configure a file the client would not load",
     {"result": o.WOULD_CONFIGURE, "id": None, "settings_hold": False},
     [r.SETTINGS_NOT_LOADED]),
    # A failed host: what else is known, but no ID asked for.
    ("failed", {"result": o.FAILED, "rc": 1, "id": None, "server": None}, [r.HOST_FAILED]),
    ("failed on the server's port (ostrelo_require_server)",
     {"result": o.FAILED, "server": ports(p21116="refused")},
     [r.HOST_FAILED, "server port closed: 21116/tcp"]),
    ("failed before anything was looked at",
     {"result": o.FAILED, "rc": None, "id": None, "service_active": None,
      "service_enabled": None, "off_switch": None, "settings_hold": None, "server": None,
      "session_type": None, "login_wayland": None}, [r.HOST_FAILED]),
    # The client's own word on its registration, and the server's list.
    ("registered", {"registered": True, "latency_ms": 20, "key_confirmed": True}, []),
    ("never registered", {"registered": False, "latency_ms": 0, "key_confirmed": False,
                          "registration_why": "never registered"}, [r.NEVER_REGISTERED]),
    ("registration lost", {"registered": False, "latency_ms": -1, "key_confirmed": True},
     [r.REGISTRATION_LOST]),
    ("not registered, key not known", {"registered": False, "key_confirmed": None},
     [r.NEVER_REGISTERED]),
    ("the client does not answer its IPC",
     {"registration_why": "client not answering: timed out after 2 s"}, [r.NOT_ANSWERING]),
    ("an ostrelo that cannot ask: not known, no blocker",
     {"registration_why": "the installed ostrelo does not answer 'status' (an older "
                          "release?): erro"}, []),
    ("check: not asked", {"result": o.UNCHANGED, "id": None,
                          "registration_why": "not asked in check mode"}, []),
    ("not seen by the server", {"server_sees": False}, [r.NOT_SEEN]),
    ("seen by the server", {"server_sees": True}, []),
    ("the server could not be asked",
     {"server_sees": None, "server_sees_why": "198.18.0.1:21115: connection refused"}, []),
    ("behind a proxy: registered over TCP, refused, not listed",
     {"registered": False, "key_confirmed": False, "tcp_registration": ["a proxy ([socks])"],
      "server_sees": False}, [r.NEVER_REGISTERED, r.NOT_SEEN]),
    ("the client gave no ID, its registration after it",
     {"id": None, "registered": False, "server_sees": None}, [r.NO_ID, r.NEVER_REGISTERED]),
    # Results that are the whole verdict.
    ("unreachable", {"result": o.UNREACHABLE, "id": None, "service_active": False},
     [r.NO_ANSWER]),
    ("not attempted", {"result": o.NOT_ATTEMPTED}, [r.NOT_ATTEMPTED]),
    ("removed", {"result": o.REMOVED, "service_active": False}, [r.CLIENT_REMOVED]),
    ("would remove", {"result": o.WOULD_REMOVE}, [r.CLIENT_REMOVED]),
    ("nothing to remove", {"result": o.ABSENT}, [r.CLIENT_MISSING]),
    ("everything at once, in order",
     {"result": o.INSTALLED, "id": None, "service_active": False, "service_enabled": False,
      "off_switch": True, "settings_hold": False, "server": ports(p21117="refused"),
      "session_type": "wayland", "login_wayland": True},
     [r.SERVICE_NOT_RUNNING, r.SERVICE_NOT_ENABLED, r.OFF_SWITCH, r.SETTINGS_NOT_LOADED,
      "server port closed: 21117/tcp", r.WAYLAND_SESSION, r.WAYLAND_LOGIN, r.NO_ID]),
]


@pytest.mark.parametrize("facts,want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_blockers(facts, want):
    outcome = o.new(**{**GOOD, **facts})
    assert r.blockers(outcome) == want
    judged = r.judge(outcome)
    assert judged is outcome
    assert (outcome["ready"], outcome["blockers"]) == (not want, want)


def test_judge_adds_what_the_report_shows_after_the_outcomes_own_and_again_the_same():
    outcome = r.judge(o.new(**{**GOOD, "session_type": "wayland"}))
    assert outcome["ready"] is False
    r.judge(outcome, [r.SHARED_ID])
    r.judge(outcome, [r.SHARED_ID])
    assert outcome["blockers"] == [r.WAYLAND_SESSION, r.SHARED_ID]
    served = r.judge(o.new(**GOOD), [r.SHARED_ID])
    assert (served["ready"], served["blockers"]) == (False, [r.SHARED_ID])


def test_blockers_are_distinct_and_list_in_a_summary_row():
    # The summary joins a row's blockers with ", ".
    words = [v for k, v in vars(r).items() if k.isupper() and isinstance(v, str)]
    assert len(words) == len(set(words))
    assert all(len(w) <= 40 and w == w.strip() and "," not in w for w in words)


def _doc(path, name):
    tree = ast.parse(open(os.path.join(PLUGINS, path), encoding="utf-8").read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and getattr(node.targets[0], "id", None) == name:
            return yaml.safe_load(node.value.value)
    raise AssertionError("no %s in %s" % (name, path))


def test_the_module_and_the_callback_document_every_blocker():
    module = " ".join(_doc("modules/desk.py", "RETURN")["outcome"]["contains"]["blockers"]
                      ["description"])
    callback = " ".join(_doc("callback/report.py", "DOCUMENTATION")["description"])
    for word in [v for k, v in vars(r).items() if k.isupper() and isinstance(v, str)]:
        word = "C(%s)" % (word % "21117" if "%s" in word else word)
        assert word in module, word
        assert word in callback, word
