"""The plan of a run: from what the host holds to what is done, and the
result a check run and a real run give for it."""
from __future__ import annotations

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as o
from ansible_collections.quorvel.ostrelo.plugins.module_utils import plan

PKG = {"name": "ostrelo", "version": "1.0.0"}
CLIENT = {"version": "1.4.6"}
SETTINGS = ["/home/ana/.config/rustdesk/RustDesk2.toml"]

# (case, client missing, ostrelo needed, client sent, settings to write, password,
#  check result, changed, stop once, upgrade last, real result from ostrelo's word
#  "already installed")
PRESENT = [
    ("nothing to do", False, False, None, [], None,
     o.UNCHANGED, False, False, False, o.ALREADY_INSTALLED),
    ("password set already", False, False, None, [], "unchanged",
     o.UNCHANGED, False, False, False, o.ALREADY_INSTALLED),
    ("only the ostrelo package", False, True, None, [], None,
     o.WOULD_UPDATE, True, False, False, o.ALREADY_INSTALLED),
    ("a fresh host", True, True, None, SETTINGS, None,
     o.WOULD_INSTALL, True, False, False, o.ALREADY_INSTALLED),
    ("a fresh host with a password", True, True, None, SETTINGS, "set",
     o.WOULD_INSTALL, True, False, False, o.ALREADY_INSTALLED),
    ("the client sent from the controller", True, False, "install", SETTINGS, "set",
     o.WOULD_INSTALL, True, False, False, o.INSTALLED),
    ("the client upgraded", False, False, "upgrade", [], None,
     o.WOULD_UPGRADE, True, False, False, o.UPGRADED),
    ("the client upgraded, its password set already", False, False, "upgrade", [], "unchanged",
     o.WOULD_UPGRADE, True, False, False, o.UPGRADED),
    ("the client upgraded, its settings moved: one stop", False, False, "upgrade", SETTINGS,
     None, o.WOULD_UPGRADE, True, True, True, o.UPGRADED),
    ("the client upgraded, a password: one stop", False, False, "upgrade", [], "set",
     o.WOULD_UPGRADE, True, True, True, o.UPGRADED),
    ("the client upgraded, settings and password: one stop", False, True, "upgrade", SETTINGS,
     "set", o.WOULD_UPGRADE, True, True, True, o.UPGRADED),
    ("a settings file moved", False, False, None, SETTINGS, None,
     o.WOULD_CONFIGURE, True, False, False, o.ALREADY_INSTALLED),
    ("the password only", False, False, None, [], "set",
     o.WOULD_CONFIGURE, True, False, False, o.ALREADY_INSTALLED),
    ("settings and password: one stop", False, True, None, SETTINGS, "set",
     o.WOULD_CONFIGURE, True, True, False, o.ALREADY_INSTALLED),
]


@pytest.mark.parametrize("case,missing,needed,client,settings,password,check,changed,once,last,"
                         "real", PRESENT, ids=[row[0] for row in PRESENT])
def test_present(case, missing, needed, client, settings, password, check, changed, once, last,
                 real):
    p = plan.present(missing, needed, client, settings, password)
    assert p["changed"] is changed
    assert p["stop_once"] is once
    assert p["upgrade_last"] is last
    assert plan.present_result(p, True) == check
    assert plan.present_result(p, False, o.ALREADY_INSTALLED) == real
    # A failed ostrelo is a failure whatever the plan.
    assert plan.present_result(p, False, o.FAILED) == o.FAILED
    # The words of a check run agree with its change.
    assert (check == o.UNCHANGED) is not changed
    assert plan.present_password(p, True) == ("would set" if password == "set" else password)
    assert plan.present_password(p, False) == password


def test_present_notes():
    p = plan.present(False, True, "upgrade", SETTINGS, "set")
    assert plan.present_notes(p, PKG, CLIENT, "ana") == [
        "would upgrade the client 1.4.6 sent from the controller",
        "would install the package ostrelo 1.0.0",
        "would configure ana's settings: " + SETTINGS[0],
        "would set the password"]
    # A missing client's settings are part of its installation.
    p = plan.present(True, False, None, SETTINGS, None)
    assert plan.present_notes(p, PKG, CLIENT, "ana") == []
    assert plan.present_notes(plan.present(False, False, None, [], "unchanged"),
                              PKG, CLIENT, "ana") == []


# (case, purge, files, copies, password files, recorded, check result, real result, password
#  in check mode, in a real run)
ABSENT = [
    ("nothing left", [], [], [], [], False, o.ABSENT, o.ABSENT, None, None),
    ("only the record left", [], ["/var/lib/ostrelo/client-password"], [], [], True,
     o.WOULD_REMOVE, o.REMOVED, None, None),
    ("the packages", ["rustdesk", "ostrelo"], [], [], [], False,
     o.WOULD_REMOVE, o.REMOVED, None, None),
    ("a package copy", [], [], ["/var/cache/ostrelo/ostrelo_1.0.0_amd64.deb"], [], False,
     o.WOULD_REMOVE, o.REMOVED, None, None),
    ("the password", [], [], [], ["/root/.config/rustdesk/RustDesk.toml"], True,
     o.WOULD_REMOVE, o.REMOVED, "would remove", "removed"),
]


@pytest.mark.parametrize("case,purge,files,copies,pw,recorded,check,real,pw_check,pw_real",
                         ABSENT, ids=[row[0] for row in ABSENT])
def test_absent(case, purge, files, copies, pw, recorded, check, real, pw_check, pw_real):
    p = plan.absent(purge, files, copies, pw)
    assert p["changed"] is (real == o.REMOVED)
    assert plan.absent_result(p, True) == check
    assert plan.absent_result(p, False) == real
    assert plan.absent_password(p, True, recorded) == pw_check
    assert plan.absent_password(p, False, recorded) == pw_real
    notes = plan.absent_notes(p)
    assert (notes == []) is (not p["changed"])


def test_absent_notes():
    p = plan.absent(["rustdesk"], ["/a"], ["/c.deb"], ["/p"])
    assert plan.absent_notes(p) == ["would purge rustdesk",
                                    "would take the client's password out of /p",
                                    "would remove /a, /c.deb"]


USER_FILE, ROOT_FILE = SETTINGS[0], "/root/.config/rustdesk/RustDesk2.toml"
UP = {"active": True, "enabled": True}
PRESSED = {"active": False, "enabled": False}   # the client's "Stop service"
SWITCH_WORDS = "the client's own off switch (stop-service) in %s, %s" % (USER_FILE, ROOT_FILE)
AS_FOUND_SWITCH = ("the client's own off switch is set (stop-service = 'Y' in %s, %s): its "
                   "service stays off and the desk cannot be reached; ostrelo is not run over "
                   "it (ostrelo_client_service: as-found)" % (USER_FILE, ROOT_FILE))
# (case, ostrelo_client_service, the unit as found (None: systemd does not know
#  it), files with the switch set, client missing, settings files to change,
#  check result, the module's block brings the service up, it writes in the
#  block, a real run's changes, the check run's notes, warnings)
SERVICE = [
    ("running and enabled: nothing", "running", UP, [], False, [],
     o.UNCHANGED, False, False, [], [], []),
    ("Stop service pressed: cleared, enabled and started once", "running", PRESSED,
     [USER_FILE, ROOT_FILE], False, [USER_FILE, ROOT_FILE], o.WOULD_CONFIGURE, True, True,
     ["cleared " + SWITCH_WORDS, "enabled and started the client's service, which was disabled "
      "and stopped (its own switch)"],
     ["would configure ana's settings: %s, %s" % (USER_FILE, ROOT_FILE), "would clear "
      + SWITCH_WORDS, "would enable and start the client's service, which is disabled and "
      "stopped (its own switch)"], []),
    ("stopped: started, nothing written", "running", {"active": False, "enabled": True}, [],
     False, [], o.WOULD_CONFIGURE, True, False,
     ["started the client's service, which was stopped"],
     ["would start the client's service, which is stopped"], []),
    ("disabled but running: enabled", "running", {"active": True, "enabled": False}, [], False,
     [], o.WOULD_CONFIGURE, True, False, ["enabled the client's service, which was disabled"],
     ["would enable the client's service, which is disabled"], []),
    ("the switch set under a running service: stopped for the write", "running", UP,
     [USER_FILE], False, [USER_FILE], o.WOULD_CONFIGURE, True, True,
     ["cleared the client's own off switch (stop-service) in " + USER_FILE],
     ["would configure ana's settings: " + USER_FILE,
      "would clear the client's own off switch (stop-service) in " + USER_FILE], []),
    ("no unit", "running", None, [], False, [], o.UNCHANGED, False, False, [], [], []),
    ("a missing client: its package brings the service up", "running", None, [USER_FILE], True,
     [USER_FILE], o.WOULD_INSTALL, False, True,
     ["cleared the client's own off switch (stop-service) in " + USER_FILE], [], []),
    ("as found, the switch set: nothing, a warning", "as-found", PRESSED,
     [USER_FILE, ROOT_FILE], False, [], o.UNCHANGED, False, False, [], [], [AS_FOUND_SWITCH]),
    ("as found, stopped: a warning", "as-found", {"active": False, "enabled": True}, [], False,
     [], o.UNCHANGED, False, False, [], [],
     ["the client's service is stopped: left as it is (ostrelo_client_service: as-found)"]),
]


@pytest.mark.parametrize("case,mode,state,switched,missing,settings,check,bring_up,writes,changes,"
                         "notes,warnings", SERVICE, ids=[row[0] for row in SERVICE])
def test_service(case, mode, state, switched, missing, settings, check, bring_up, writes,
                 changes, notes, warnings):
    service = plan.service_plan(mode, state, switched)
    p = plan.present(missing, False, None, settings, None, service)
    assert plan.present_result(p, True) == check
    assert p["changed"] is (check != o.UNCHANGED)
    assert p["bring_up"] is bring_up
    assert p["writes"] is writes
    # The module's block enables and starts what the plan says it would.
    assert plan.service_changes(service, (service["enable"], service["start"])) == changes
    assert plan.present_notes(p, PKG, CLIENT, "ana") == notes
    assert plan.service_warnings(service, mode) == warnings
