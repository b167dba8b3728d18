"""Whose graphical session is active, from loginctl's output."""
from __future__ import annotations

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils import desk_sessions as ds

LISTING = """\
      2 1000 ana      seat0 tty2
      c1  120 gdm     seat0 tty1

     17 1001 tecnico
"""
SHOWN = """\
Name=ana
Class=user
State=active
Type=wayland

Name=gdm
Class=greeter
State=active
Type=wayland

Name=tecnico
Class=background
State=active
Type=tty

Name=bruno
Class=user
State=online
Type=x11

Name=ana
Class=user
State=active
Type=x11
"""


def test_ids_and_blocks():
    assert ds.session_ids(LISTING) == ["2", "c1", "17"]
    assert ds.session_ids("") == []
    blocks = ds.split_blocks(SHOWN + "\n\n")
    assert len(blocks) == 5 and blocks[0].startswith("Name=ana")


def test_graphical_users():
    # The greeter, the background login and the session not active do not
    # count; a user with two sessions has both types.
    assert ds.graphical_users(ds.split_blocks(SHOWN)) == {"ana": {"wayland", "x11"}}
    assert ds.graphical_users(["Name=carla\nClass=user\nState=active\nType=x11\nRemote=no=x"]) \
        == {"carla": {"x11"}}
    assert ds.graphical_users(["Class=user\nState=active\nType=x11"]) == {}


def test_session_type():
    sessions = {"ana": {"wayland", "x11"}, "bruno": {"x11"}}
    assert [ds.session_type(sessions, n) for n in ("ana", "bruno", "carla")] == \
        ["wayland", "x11", None]


class FakeHost:
    """loginctl's answers by argv (its -p options left out); loginctl fails
    on a show of all when one of them has ended."""

    def __init__(self, answers):
        self.answers = answers

    def has(self, program):
        return program == "loginctl"

    def run(self, argv):
        key = tuple(a for a in argv if a != "-p" and a not in ds.SESSION_PROPERTIES)
        return self.answers.get(key, (1, "", "Failed to get session path: No session known"))


@pytest.fixture(name="no_sd_login")
def fixture_no_sd_login(monkeypatch):
    """A host where libsystemd cannot be loaded: loginctl is asked."""
    monkeypatch.setattr(ds.logind, "sessions", lambda: None)


def test_sessions_through_sd_login(monkeypatch):
    # The same verdict as from loginctl's blocks, and loginctl not started.
    found = [dict((line.split("=", 1) for line in block.splitlines()), Id=str(i))
             for i, block in enumerate(ds.split_blocks(SHOWN))]
    monkeypatch.setattr(ds.logind, "sessions", lambda: found)
    host = FakeHost({})
    ran = []
    host.run = ran.append
    assert ds.graphical_sessions(host) == {"ana": {"wayland", "x11"}} and ran == []


def test_a_session_that_ended_in_between(no_sd_login):
    host = FakeHost({
        ("loginctl", "list-sessions", "--no-legend"): (0, " 2 1000 ana\n 3 1001 bruno\n", ""),
        ("loginctl", "show-session", "2"): (0, "Name=ana\nClass=user\nState=active\nType=x11\n",
                                            ""),
    })
    assert ds.graphical_sessions(host) == {"ana": {"x11"}}


def test_without_loginctl(no_sd_login):
    host = FakeHost({})
    host.has = lambda program: False
    assert ds.graphical_sessions(host) == {}


def _s(name, cls="user", state="active", kind="wayland", seat="seat0"):
    return {"Id": "1", "Name": name, "Class": cls, "State": state, "Type": kind, "Seat": seat}


# (case, logind's sessions, seat0's active session as the outcome holds it)
SEAT_CASES = [
    ("Debian's gdm3 greeter", [_s("Debian-gdm", "greeter")],
     {"user": "Debian-gdm", "class": "greeter", "type": "wayland"}),
    ("the active one of several on seat0",
     [_s("ana", state="online"), _s("bruno", kind="x11"), _s("tecnico", kind="tty", seat="")],
     {"user": "bruno", "class": "user", "type": "x11"}),
    ("a session on no seat (ssh) is not seat0's", [_s("tecnico", kind="tty", seat="")], None),
    ("another seat's", [_s("ana", seat="seat1")], None),
    ("logind's sessions not known", None, None),
]


@pytest.mark.parametrize("case,found,seat", SEAT_CASES, ids=[c[0] for c in SEAT_CASES])
def test_seat0_session(case, found, seat):
    assert ds.seat0_session(found) == seat, case


# (case, seat0's active session, the account configured, the note's words or None)
NOTE_CASES = [
    ("Debian's gdm3 greeter: served as a user's session, not the login screen",
     {"user": "Debian-gdm", "class": "greeter", "type": "wayland"}, "ana",
     "served as that user's wayland session"),
    ("gdm's own greeter the client knows", {"user": "gdm", "class": "greeter", "type": "wayland"},
     "ana", None),
    ("sddm's greeter", {"user": "sddm", "class": "greeter", "type": "x11"}, "ana", None),
    ("an account Debian-gdm in a user's session is just a user",
     {"user": "Debian-gdm", "class": "user", "type": "x11"}, "Debian-gdm", None),
    ("the configured user at the desk", {"user": "ana", "class": "user", "type": "x11"}, "ana",
     None),
    ("another user at the desk: root's copy counts",
     {"user": "bruno", "class": "user", "type": "x11"}, "ana", "root's copy is the one that counts"),
    ("root at the desk: its own files are the service's",
     {"user": "root", "class": "user", "type": "x11"}, "ana", None),
    ("no one at seat0", None, "ana", None),
]


@pytest.mark.parametrize("case,seat,configured,words", NOTE_CASES,
                         ids=[c[0] for c in NOTE_CASES])
def test_seat_notes(case, seat, configured, words):
    notes = ds.seat_notes(seat, configured)
    if words is None:
        assert notes == [], case
    else:
        assert len(notes) == 1 and words in notes[0].replace("serves it as", "served as"), case
