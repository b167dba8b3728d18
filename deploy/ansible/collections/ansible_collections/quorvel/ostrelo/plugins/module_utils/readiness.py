# Whether a desk can be served unattended from the organisation's server, as
# far as one run can tell: the outcome's facts (in check mode, what a real run
# would leave) weighed into a verdict, `ready`, and the reasons against it,
# `blockers`, in short words that stay the same from run to run. The module
# judges its own outcome; the report callback judges the hosts that have none
# and adds what only the whole report shows.
from __future__ import annotations

from ansible_collections.quorvel.ostrelo.plugins.module_utils import login_screen as screen
from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as o
from ansible_collections.quorvel.ostrelo.plugins.module_utils.desk_sessions import (
    unrecognised_greeter)

# The blockers, in the order they are given.
HOST_FAILED = "host failed"
NO_ANSWER = "no answer"
NOT_ATTEMPTED = "not attempted"
CLIENT_REMOVED = "client removed"
CLIENT_MISSING = "client not installed"
SERVICE_NOT_RUNNING = "service not running"
SERVICE_NOT_ENABLED = "service not enabled"
OFF_SWITCH = "off switch set"
SETTINGS_NOT_LOADED = "settings not loaded by the client"
SERVER_UNRESOLVED = "server name not resolved"
PORT_CLOSED = "server port closed: %s/tcp"
WAYLAND_SESSION = "Wayland session"
WAYLAND_LOGIN = "Wayland login screen"
WAYLAND_LOGIN_RESTART = "Wayland login screen until gdm3 restarts"
WAYLAND_LOGIN_RESTART_SDDM = "Wayland login screen until sddm restarts"
NO_X11 = "no X11 session"
DEBIAN_GDM_GREETER = "Debian-gdm login screen not recognised"
SUDO_MISSING = "sudo missing"
NO_ID = "no client ID"
NEVER_REGISTERED = "never registered"
REGISTRATION_LOST = "registration lost"
NOT_ANSWERING = "client not answering"
NOT_SEEN = "not seen by the server"
SHARED_ID = "client ID shared with another host"

# Results after which the client's ID was asked for.
ASKED_ID = (o.INSTALLED, o.ALREADY_INSTALLED, o.UPGRADED, o.UNKNOWN)
# Results that say nothing of the desk beyond themselves.
WITHOUT_FACTS = {o.UNREACHABLE: NO_ANSWER, o.NOT_ATTEMPTED: NOT_ATTEMPTED}
REMOVAL = {o.REMOVED: CLIENT_REMOVED, o.WOULD_REMOVE: CLIENT_REMOVED, o.ABSENT: CLIENT_MISSING}


def _server(server):
    """The blockers from the check of the server from the desk: its name not
    resolved, or each port not open. None (not checked) gives none."""
    ports = (server or {}).get("ports") or {}
    if ports and all(r == "unresolved" for r in ports.values()):
        return [SERVER_UNRESOLVED]
    return [PORT_CLOSED % port for port in sorted(ports) if ports[port] != "open"]


def _registration(x):
    """The blocker from the client's own word on its registration: not
    registered (never, or no longer), or no answer from its IPC. Not asked,
    or an ostrelo that cannot ask it, gives none."""
    if x["registered"] is False:
        return [REGISTRATION_LOST if x["key_confirmed"] else NEVER_REGISTERED]
    if x["registered"] is None and str(x["registration_why"] or "").startswith(NOT_ANSWERING):
        return [NOT_ANSWERING]
    return []


def blockers(outcome):
    """What keeps the desk of this outcome (a report line) from being served
    unattended, in order; empty when nothing does. A fact the run does not
    know (None) keeps nothing back."""
    x = o.line(outcome)
    result = x["result"]
    if result in WITHOUT_FACTS:
        return [WITHOUT_FACTS[result]]
    if result in REMOVAL:
        return [REMOVAL[result]]
    found = [HOST_FAILED] if result == o.FAILED else []
    if x["service_active"] is False:
        found.append(SERVICE_NOT_RUNNING)
    if x["service_enabled"] is False:
        found.append(SERVICE_NOT_ENABLED)
    if x["off_switch"]:
        found.append(OFF_SWITCH)
    if x["settings_hold"] is False:
        found.append(SETTINGS_NOT_LOADED)
    found += _server(x["server"])
    if x["session_type"] == "wayland":
        found.append(WAYLAND_SESSION)
    if x["login_screen"] == screen.WAYLAND or (x["login_screen"] is None and x["login_wayland"]):
        found.append(WAYLAND_LOGIN)
    elif x["login_screen"] == screen.X11_AFTER_RESTART:
        found.append(WAYLAND_LOGIN_RESTART_SDDM if x["display_manager"] == screen.SDDM
                     else WAYLAND_LOGIN_RESTART)
    if x["x11_session"] is False:
        found.append(NO_X11)
    if unrecognised_greeter(x["seat_session"]):
        found.append(DEBIAN_GDM_GREETER)
    if x["sudo"] is False:
        found.append(SUDO_MISSING)
    # A check run does not ask the client, and a failed run may not have.
    if result in ASKED_ID and not x["id"]:
        found.append(NO_ID)
    found += _registration(x)
    if x["server_sees"] is False:
        found.append(NOT_SEEN)
    return found


def judge(outcome, more=()):
    """Sets the outcome's `blockers`, from its facts and then `more`, and
    `ready`; returns the outcome. Judging it again gives the same."""
    found = blockers(outcome) + list(more)
    outcome["blockers"] = found
    outcome["ready"] = not found
    return outcome
