# The desk's sessions and desktop: whose graphical session is active
# (systemd-logind), so that the client of the person at the desk is the one
# configured, and what the desktop keeps the client from doing.
from __future__ import annotations

import os
import pwd

from ansible_collections.quorvel.ostrelo.plugins.module_utils import logind

GRAPHICAL = ("x11", "wayland")
SESSION_PROPERTIES = ("Name", "Class", "State", "Type", "Seat")


def session_ids(listing):
    """The session IDs of `loginctl list-sessions --no-legend`'s output."""
    return [line.split()[0] for line in listing.splitlines() if line.split()]


def split_blocks(shown):
    """`loginctl show-session A B ...`'s output, one block of properties a
    session (blank lines between them)."""
    return [b for b in shown.split("\n\n") if b.strip()]


def properties(block):
    """One session's NAME=VALUE lines as a dict."""
    return dict(line.split("=", 1) for line in block.splitlines() if "=" in line)


def _graphical(sessions):
    users = {}
    for p in sessions:
        if (p.get("Class") == "user" and p.get("State") == "active"
                and p.get("Type") in GRAPHICAL and p.get("Name")):
            users.setdefault(p["Name"], set()).add(p["Type"])
    return users


def graphical_users(blocks):
    """user -> the types of that user's active graphical sessions (class
    user, state active, type x11 or wayland), from loginctl's blocks of
    NAME=VALUE lines."""
    return _graphical([properties(b) for b in blocks])


def logind_sessions(host):
    """Every logind session's properties (SESSION_PROPERTIES and its Id), read
    through sd-login or, where libsystemd cannot be loaded, asked of
    loginctl; a session that ended in between left out. None where neither
    can tell."""
    found = logind.sessions()
    if found is not None:
        return found
    if not host.has("loginctl"):
        return None
    rc, out, _err = host.run(["loginctl", "list-sessions", "--no-legend"])
    if rc != 0:
        return None
    ids = session_ids(out)
    if not ids:
        return []
    props = [x for name in SESSION_PROPERTIES for x in ("-p", name)]
    rc, out, _err = host.run(["loginctl", "show-session"] + ids + props)
    blocks = split_blocks(out) if rc == 0 else []
    if len(blocks) == len(ids):
        return [dict(properties(b), Id=sid) for sid, b in zip(ids, blocks)]
    # A session ended in between: ask for each on its own.
    found = []
    for sid in ids:
        rc, out, _err = host.run(["loginctl", "show-session", sid] + props)
        if rc == 0:
            found.append(dict(properties(out), Id=sid))
    return found


def graphical_sessions(host, found=None):
    """user -> the types of that user's active graphical logind sessions
    (of `found`, logind_sessions()' answer, where given)."""
    return _graphical((logind_sessions(host) if found is None else found) or [])


# The accounts whose sessions the client takes for a login screen, served
# by its root server; anyone else's, Debian's gdm3 greeter included, it
# serves as a user's session, through `sudo -u USER`.
CLIENT_GREETERS = ("gdm", "sddm")
DEBIAN_GDM = "Debian-gdm"


def seat0_session(found):
    """{"user", "class", "type"} of seat0's active session, the one the
    client's service serves; None without one (or where logind's sessions
    cannot be told)."""
    for s in found or []:
        if s.get("Seat") == "seat0" and s.get("State") == "active":
            return {"user": s.get("Name") or None, "class": s.get("Class") or None,
                    "type": s.get("Type") or None}
    return None


def unrecognised_greeter(seat):
    """Whether seat0's active session is gdm3's greeter under Debian's
    account, which the client does not count as a login screen."""
    return bool(seat) and seat["class"] == "greeter" and seat["user"] == DEBIAN_GDM


def seat_notes(seat, configured):
    """Warnings about seat0's active session as the client serves it: gdm3's
    greeter under Debian's account, or another user than the one configured."""
    if not seat or not seat["user"]:
        return []
    if unrecognised_greeter(seat):
        return ["seat0's active session is gdm3's login screen under the account %s, which the "
                "client does not count as a login screen (only gdm and sddm): it serves it as "
                "that user's %s session, started through sudo -u %s, which needs a click at the "
                "desk to approve and is not the login screen; the gdm3 login screen itself is "
                "not served" % (DEBIAN_GDM, seat["type"] or "graphical", DEBIAN_GDM)]
    if (seat["class"] == "user" and seat["user"] != configured
            and seat["user"] not in CLIENT_GREETERS + ("root",)):
        return ["%s is at the desk (seat0's active session), not %s: the client's service "
                "starts its server as %s, and that server takes the service's settings "
                "(root's copy) before it registers, so root's copy is the one that counts"
                % (seat["user"], configured, seat["user"])]
    return []


def choose_account(host, named, sessions):
    """(name, how it was chosen, passwd entry or None, notes)."""
    notes = []
    users = sorted(sessions)
    if named:
        name, source = named, "named"
    elif len(users) == 1:
        name, source = users[0], "session"
    else:
        name = os.environ.get("SUDO_USER") or pwd.getpwuid(os.getuid()).pw_name
        source = "connecting account"
        if users:
            notes.append("several graphical sessions (%s): configured the connecting account"
                         % " ".join(users))
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        entry = None
    return (entry.pw_name if entry else name), source, entry, notes


def session_type(sessions, name):
    """The type of the account's graphical session: wayland when one of its
    sessions is, x11, or None without one."""
    types = sessions.get(name, set())
    return "wayland" if "wayland" in types else "x11" if "x11" in types else None


def gdm_wayland_login():
    """The gdm3 configuration file when gdm3 is installed and its login
    screen runs on Wayland (no WaylandEnable=false under [daemon]), else None."""
    if not os.path.exists("/usr/sbin/gdm3"):
        return None
    # Only a desk with gdm3 has a file to read: the others never load the parser.
    import configparser  # pylint: disable=import-outside-toplevel
    names = [p for p in ("/etc/gdm3/daemon.conf", "/etc/gdm3/custom.conf") if os.path.exists(p)]
    for path in names:
        parser = configparser.ConfigParser(strict=False, interpolation=None)
        try:
            parser.read(path, encoding="utf-8")
        except (configparser.Error, UnicodeDecodeError, OSError):
            continue
        value = parser.get("daemon", "WaylandEnable", fallback="").strip().lower()
        if value in ("false", "0", "no"):
            return None
    return names[0] if names else "/etc/gdm3/daemon.conf"


def desktop_notes(account_name, kind):
    """Warnings about what the desk's desktop keeps the client from doing."""
    notes = []
    if kind == "wayland":
        notes.append("%s's session is Wayland: the client cannot serve the login screen there "
                     "and the person at the desk must approve every connection, so unattended "
                     "access does not work; an X11 session (chosen at the login screen, or "
                     "WaylandEnable=false in gdm3's configuration) lifts both" % account_name)
    # gdm3's login screen: login_screen.py.
    return notes
