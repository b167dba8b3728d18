# The desk's login screen: which display manager the system starts
# (display-manager.service), whether an X11 session is installed, and the
# setting that puts its login screen on X11 where the organisation asks for
# it (ostrelo_login_x11) - gdm3's WaylandEnable=false under [daemon], or
# SDDM's [General] DisplayServer=x11 in a file of the organisation's own -
# put back as found by a removal, and taking effect when the display manager
# starts again: at once where no one is logged in and the run may restart
# it, else at the next restart or reboot.
from __future__ import annotations

import base64
import glob
import hashlib
import json
import os
import re
import shutil
import stat
import time

from ansible_collections.quorvel.ostrelo.plugins.module_utils.account_files import write_beside
from ansible_collections.quorvel.ostrelo.plugins.module_utils.desk_sessions import logind_sessions
from ansible_collections.quorvel.ostrelo.plugins.module_utils.host import Stop
from ansible_collections.quorvel.ostrelo.plugins.module_utils.password_record import (
    RECORD_DIR, load_record, store_record)

DM_LINK = "/etc/systemd/system/display-manager.service"
DM_UNIT = "display-manager.service"
GDM = "gdm3"
# gdm3 reads one file: Debian builds it with daemon.conf, Ubuntu with
# custom.conf.
DEBIAN_FILE = "/etc/gdm3/daemon.conf"
UBUNTU_FILE = "/etc/gdm3/custom.conf"
OS_RELEASE = "/etc/os-release"
XSESSIONS = "/usr/share/xsessions"
XORG = "/usr/lib/xorg/Xorg"
RECORD = RECORD_DIR + "/login-screen"
# SDDM reads every *.conf of its two directories (each in name order), then
# its own file, the later ones over the earlier ones, the last key of each
# winning. Ours sorts after the names the distributions and people give.
SDDM = "sddm"
SDDM_DIRS = ("/usr/lib/sddm/sddm.conf.d", "/etc/sddm.conf.d")
SDDM_MAIN = "/etc/sddm.conf"
SDDM_OWN = "/etc/sddm.conf.d/zz-ostrelo-login.conf"
SDDM_RECORD = RECORD_DIR + "/login-screen-sddm"
SDDM_SECTION = "General"
SDDM_KEY = "DisplayServer"
SDDM_TEXT = ("# The organisation's rollout (ostrelo_login_x11): SDDM's login screen on X11,\n"
             "# where the RustDesk client can serve it.\n"
             "[%s]\n%s=x11\n" % (SDDM_SECTION, SDDM_KEY)).encode()
# SDDM 0.19 (Debian 12, Ubuntu 22.04) has no DisplayServer: its login screen
# is always X11. From 0.20 on, DisplayServer is x11 (the default), x11-user
# or wayland, taken in any case; any other value falls back to x11.
SDDM_WAYLAND = ("wayland",)
SECTION = "daemon"
KEY = "WaylandEnable"
READ_LIMIT = 1 << 20
# ostrelo_login_x11_restart
NEVER = "never"
IDLE = "idle"
# The outcome's login_screen.
X11 = "x11"
WAYLAND = "wayland"
X11_AFTER_RESTART = "x11 after a restart"
# Display managers whose greeter always runs on X11 on the releases the
# rollout serves (SDDM's is judged by its files), and the trouble the
# client's tracker reports for 1.4.x under them.
X11_GREETERS = ("lightdm",)
KNOWN_TROUBLE = {
    "sddm": "under SDDM the RustDesk 1.4.x service loses the display at each login (a new "
            "XAUTHORITY file) until the service is restarted: expect a black screen or no "
            "connection after someone logs in",
}
# Where several X servers run, the client may take the wrong one for the
# seat's display: failing better ways, it takes the last socket it lists here.
X11_SOCKETS = "/tmp/.X11-unix"
X11_SOCKET = re.compile(r"X[0-9]{1,9}")
SEVERAL_X_SERVERS = ("%d X servers run on this desk (%s in %s): under LightDM the RustDesk 1.4.x "
                     "service may attach to the wrong one, so expect the login screen not to "
                     "be shown, or another display instead")
GRAPHICAL = ("x11", "wayland", "mir")

HEADER = re.compile(r"\[([^\]]*)\][ \t\r]*")
COMMENTED = re.compile(r"#[ \t]*" + KEY + r"[ \t]*=")


class LoginFileError(Exception):
    """The gdm3 file cannot be read or edited as it is; it is left alone."""


def x11_sockets(folder):
    """The X servers' sockets in the folder (X0, X1, ...), by display number."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    found = []
    for name in names:
        if not X11_SOCKET.fullmatch(name):
            continue
        try:
            if stat.S_ISSOCK(os.lstat(os.path.join(folder, name)).st_mode):
                found.append(name)
        except OSError:
            continue
    return sorted(found, key=lambda name: int(name[1:]))


def display_manager(link=DM_LINK):
    """The display manager the system starts, from its display-manager.service
    link: gdm3, sddm, lightdm or another unit's name; None without one."""
    try:
        target = os.readlink(link)
    except OSError:
        return None
    name = os.path.basename(target)
    if name.endswith(".service"):
        name = name[:-len(".service")]
    if not name or name == "display-manager":
        return None
    return GDM if name in ("gdm", "gdm3") else name


def x_server(root="/"):
    """Whether an X server is installed."""
    return os.path.isfile(os.path.join(root, XORG.lstrip("/"))) or (
        root == "/" and shutil.which("Xorg") is not None)


def x11_session(root="/"):
    """Whether an X11 session is installed: a .desktop file in
    /usr/share/xsessions and an X server."""
    sessions = glob.glob(os.path.join(glob.escape(os.path.join(root, XSESSIONS.lstrip("/"))),
                                      "*.desktop"))
    return bool(sessions) and x_server(root)


def sddm_files(dirs=None, main=None, own=None):
    """SDDM's files in the order it reads them: each directory's *.conf
    files (links followed) by name, then its own file; with `own`, that file
    among them as if it were there."""
    dirs, main = dirs or SDDM_DIRS, main or SDDM_MAIN
    found = []
    for directory in dirs:
        try:
            names = os.listdir(directory)
        except OSError:
            names = []
        paths = {os.path.join(directory, n) for n in names if n.endswith(".conf")}
        if own is not None and os.path.dirname(own) == directory:
            paths.add(own)
        found += sorted((p for p in paths if p == own or os.path.isfile(p)),
                        key=os.path.basename)
    if os.path.isfile(main):
        found.append(main)
    return found


def sddm_setting(text):
    """[General] DisplayServer as SDDM's reader takes the text: each line
    trimmed and cut at its first '#', a key before any section in
    [General], names case-sensitive, the last one given counting; None
    where the text does not give it."""
    value, section = None, SDDM_SECTION
    for line in text.splitlines():
        line = line.strip()
        line = line.split("#", 1)[0].strip()
        if "=" in line:
            key, v = line.split("=", 1)
            if section == SDDM_SECTION and key.strip() == SDDM_KEY:
                value = v.strip()
        elif line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
    return value


def sddm_text(path):
    """The text of one of SDDM's files (as root reads it, a link followed);
    LoginFileError where it cannot be read."""
    try:
        with open(path, "rb") as f:
            data = f.read(READ_LIMIT + 1)
    except OSError as e:
        raise LoginFileError("open %s: %s" % (path, e.strerror)) from None
    if len(data) > READ_LIMIT:
        raise LoginFileError("%s is larger than 1 MiB" % path)
    return data.decode("utf-8", "replace")


def sddm_display_server(paths, own_text=None):
    """(value, file) of DisplayServer as SDDM reads it from its files in
    order (the own file's text being own_text where given); (None, None)
    where none gives it - SDDM's default, x11."""
    value, where = None, None
    for path in paths:
        text = own_text if own_text is not None and path == SDDM_OWN else sddm_text(path)
        v = sddm_setting(text)
        if v is not None:
            value, where = v, path
    return value, where


def sddm_wayland(value):
    """Whether SDDM 0.20 or later puts its login screen on Wayland with
    this DisplayServer."""
    return value is not None and value.lower() in SDDM_WAYLAND


def sddm_reads_display_server(host):
    """Whether the installed SDDM reads DisplayServer (0.20 and later);
    True where its version cannot be told."""
    rc, out, _err = host.run(["dpkg-query", "-W", "-f=${Version}", "sddm"])
    version = out.strip() if rc == 0 else ""
    if not version:
        return True
    rc, _o, _e = host.run(["dpkg", "--compare-versions", version, "lt", "0.20~"])
    return rc != 0


def gdm_file(os_release=OS_RELEASE):
    """The gdm3 file of the host's release: Ubuntu's, or Debian's."""
    try:
        with open(os_release, encoding="utf-8", errors="replace") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        fields = {}
    ids = [fields.get("ID", "")] + fields.get("ID_LIKE", "").split()
    return UBUNTU_FILE if "ubuntu" in [i.strip("\"'") for i in ids] else DEBIAN_FILE


def read_file(path):
    """(bytes, stat) of the file, not following a link; (None, None) when it
    is missing. LoginFileError where it is a link, not a regular file, too
    large or not text."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None, None
    except OSError as e:
        if os.path.islink(path):
            raise LoginFileError("%s is a symbolic link" % path) from None
        raise LoginFileError("open %s: %s" % (path, e.strerror)) from None
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        raise LoginFileError("%s is not a regular file" % path)
    with os.fdopen(fd, "rb") as f:
        data = f.read(READ_LIMIT + 1)
    if len(data) > READ_LIMIT:
        raise LoginFileError("%s is larger than 1 MiB" % path)
    text_of(path, data)
    return data, st


def text_of(path, data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise LoginFileError("%s is not UTF-8 text" % path) from None
    if "\0" in text:
        raise LoginFileError("%s is not text (it holds a NUL byte)" % path)
    return text


def _lines(text):
    """The text's lines, each with its end."""
    return text.splitlines(keepends=True) if text else []


def _parse(text):
    """[(section or None, key or None, value, line)] as gdm3's reader
    (GKeyFile) takes each line: leading blanks skipped, comments and blank
    lines without a key, key and value trimmed around the '='."""
    out, section = [], None
    for line in _lines(text):
        s = line.rstrip("\r\n").lstrip(" \t")
        m = HEADER.fullmatch(s)
        if m:
            section = m.group(1)
            out.append((section, None, None, line))
        elif s and not s.startswith("#") and "=" in s:
            key, value = s.split("=", 1)
            out.append((section, key.rstrip(" \t"), value.lstrip(" \t"), line))
        else:
            out.append((section, None, None, line))
    return out


def wayland_setting(path, text):
    """"false" where [daemon] holds WaylandEnable=false as gdm3 reads it (the
    last one given counts), None where it holds no such key; LoginFileError
    where it holds the key with another value, or the key in another case."""
    value, other_case = None, []
    for section, key, v, _line in _parse(text):
        if section != SECTION or key is None:
            continue
        if key == KEY:
            value = v
        elif key.lower() == KEY.lower():
            other_case.append(key)
    if value is not None:
        # GKeyFile's booleans: exactly true/1 or false/0, trailing blanks allowed.
        if value.rstrip(" \t\r") in ("false", "0"):
            return "false"
        raise LoginFileError("%s holds %s=%s under [%s], which the run does not change"
                             % (path, KEY, value.rstrip("\r"), SECTION))
    if other_case:
        raise LoginFileError("%s holds %s under [%s], which gdm3 does not read as %s (keys "
                             "are case-sensitive); the run does not change it"
                             % (path, other_case[-1], SECTION, KEY))
    return None


def with_x11(path, data):
    """The file's new bytes with WaylandEnable=false under [daemon], every
    other line kept; None where it is set already. The line goes after the
    key commented out under the first [daemon], else after that header, else
    a [daemon] section is added at the end; it ends as the file's lines do."""
    if data is None:
        return ("[%s]\n%s=false\n" % (SECTION, KEY)).encode()
    text = text_of(path, data)
    if wayland_setting(path, text) == "false":
        return None
    eol = "\r\n" if "\r\n" in text else "\n"
    lines = _parse(text)
    at = None
    for i, (section, key, _v, line) in enumerate(lines):
        if section != SECTION:
            if at is not None:
                break
            continue
        if key is None and HEADER.fullmatch(line.rstrip("\r\n").lstrip(" \t")):
            if at is None:
                at = i + 1
            else:
                break
        elif COMMENTED.match(line.lstrip(" \t")):
            at = i + 1
    whole = [line for _s, _k, _v, line in lines]
    new = "%s=false%s" % (KEY, eol)
    if at is None:
        tail = eol if text and not text.endswith("\n") else ""
        return (text + tail + "[%s]%s%s" % (SECTION, eol, new)).encode()
    if at == len(whole) and not whole[-1].endswith("\n"):
        whole[-1] += eol
    whole.insert(at, new)
    return "".join(whole).encode()


def without_x11(path, data, line, under=SECTION):
    """The file's bytes with the line the rollout added taken out (the first
    under [daemon], or `under`, that is exactly that line); None where it is
    not there."""
    text = text_of(path, data)
    whole = _lines(text)
    key_of = line.split("=", 1)[0]
    for i, (section, key, _v, held) in enumerate(_parse(text)):
        if section == under and key == key_of and held.rstrip("\r\n") == line:
            return "".join(whole[:i] + whole[i + 1:]).encode()
    return None


def diff(path, before, after):
    return {"before_header": path, "after_header": path,
            "before": "" if before is None else before.decode("utf-8", "replace"),
            "after": "" if after is None else after.decode("utf-8", "replace")}


def write_file(path, data, st):
    """The file at path replaced whole by data, as root: written beside it and
    renamed over it, so that a link put there meanwhile is replaced, never
    followed, and nothing is ever truncated; its owner and mode kept (st),
    root's and 0644 for a new file. The directory made (0755) when missing."""
    directory, name = os.path.split(path)
    os.makedirs(directory, 0o755, exist_ok=True)
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        if st is None:
            write_beside(dfd, name, data, 0o644)
        else:
            write_beside(dfd, name, data, stat.S_IMODE(st.st_mode), (st.st_uid, st.st_gid))
    finally:
        os.close(dfd)


def read_record(path=None):
    """The record of the key the rollout set, or None (missing, not the
    module's own - root's, readable by others, not a record)."""
    record = load_record(path or RECORD, os.geteuid(), READ_LIMIT + 65536)
    if record is None or not all(isinstance(record.get(k), str) for k in ("path", "line", "after")):
        return None
    return record


def write_record(path, before, after, line, record_path=None):
    """What the rollout did to the file: its bytes before (None: it made the
    file) and the digest of those it left, so that a removal puts it back
    byte for byte, and the line it added."""
    record = {"path": path, "line": line, "after": hashlib.sha256(after).hexdigest(),
              "before": None if before is None else base64.b64encode(before).decode()}
    store_record(record_path or RECORD, json.dumps(record).encode())


def open_sessions(host):
    """The users with a graphical session open on the host (any state:
    active, in the background, locked), which a restart of the display
    manager would end; None where logind's sessions cannot be told."""
    found = logind_sessions(host)
    if found is None:
        return None
    return sorted({s.get("Name") or s["Id"] for s in found
                   if s.get("Class") == "user" and s.get("Type") in GRAPHICAL})


def started_before(host, mtime):
    """Whether the display manager runs since before `mtime` (seconds since
    the epoch), so that it has not read the file as it is; False where it
    does not run (it reads the file when it starts)."""
    rc, out, _err = host.run(["systemctl", "show", "--property=ActiveState",
                              "--property=ActiveEnterTimestampMonotonic", DM_UNIT])
    p = dict(x.split("=", 1) for x in out.splitlines() if "=" in x)
    if rc != 0 or p.get("ActiveState") not in ("active", "reloading"):
        return False
    try:
        entered = int(p.get("ActiveEnterTimestampMonotonic", "0")) / 1e6
    except ValueError:
        return True
    # The file's time as CLOCK_MONOTONIC has it.
    return entered < mtime - (time.time() - time.monotonic())


def facts(out, manager, has_x11, screen, waiting):
    out["display_manager"] = manager
    out["x11_session"] = has_x11 if manager == GDM else None
    out["login_screen"] = screen
    out["reboot_needed"] = waiting
    out["login_wayland"] = (screen in (WAYLAND, X11_AFTER_RESTART)
                            if manager in (GDM, SDDM) else False)


def settle(module, host, p, out, manager, mtime):
    """Whether the running display manager still waits to read the X11
    setting (its file's time `mtime`, None where nothing ever set another):
    with login_x11_restart=idle it is restarted where no one is logged in.
    The warning where it waits."""
    waiting = mtime is not None and started_before(host, mtime)
    why = "(ostrelo_login_x11_restart: idle restarts it where no one is logged in)"
    if waiting and p.get("login_x11_restart") == IDLE:
        users = open_sessions(host)
        if users is None:
            why = "(loginctl cannot tell whether someone is logged in, so it is not restarted)"
        elif users:
            why = ("(not restarted while a graphical session is open: %s)" % " ".join(users))
        elif module.check_mode:
            out["warnings"].append("would restart %s (%s), where no one is logged in"
                                   % (manager, DM_UNIT))
            waiting = False
        else:
            rc, _o, err = host.run(["systemctl", "restart", DM_UNIT])
            if rc == 0:
                host.changes.append("restarted %s (%s), where no one was logged in, so that "
                                    "its login screen runs on X11" % (manager, DM_UNIT))
                waiting = False
            else:
                why = "(systemctl restart %s: exit status %d: %s)" % (
                    DM_UNIT, rc, " ".join((err or "").split()))
    if waiting:
        out["warnings"].append("%s's login screen runs on X11 after the next restart of %s "
                               "or reboot %s" % (manager, manager, why))
    return waiting


def present(module, host, p, out):
    """The login screen's part of state=present: the display manager's
    facts and warnings, and with login_x11 gdm3's WaylandEnable=false set and,
    with login_x11_restart=idle, gdm3 restarted where no one is logged in.
    The diffs of the file (to show, or shown)."""
    manager = display_manager()
    check = module.check_mode
    if manager in KNOWN_TROUBLE:
        out["warnings"].append("the display manager is %s: %s" % (manager, KNOWN_TROUBLE[manager]))
    if manager == "lightdm":
        sockets = x11_sockets(X11_SOCKETS)
        if len(sockets) > 1:
            out["warnings"].append("the display manager is lightdm: " + SEVERAL_X_SERVERS % (
                len(sockets), ", ".join(sockets), X11_SOCKETS))
    if manager == SDDM:
        return sddm_present(module, host, p, out)
    if manager != GDM:
        facts(out, manager, None, X11 if manager in X11_GREETERS else None, False)
        return []
    has_x11 = x11_session()
    path = gdm_file()
    try:
        data, st = read_file(path)
        setting = None if data is None else wayland_setting(path, text_of(path, data))
    except LoginFileError as e:
        out["warnings"].append("%s: gdm3's login screen is left as it is" % e)
        facts(out, manager, has_x11, WAYLAND, False)
        return []
    changes = []
    if setting is None and p.get("login_x11") and not has_x11:
        out["warnings"].append(
            "this desk has no X11 session (no session in %s, or no X server): "
            "WaylandEnable=false is not set in %s, as it would leave gdm3 without a login "
            "screen, and the RustDesk 1.4.6 client cannot serve this desk unattended"
            % (XSESSIONS, path))
    elif setting is None and p.get("login_x11"):
        new = with_x11(path, data)
        changes.append(diff(path, data, new))
        if check:
            out["warnings"].append("would set WaylandEnable=false under [daemon] in %s" % path)
        else:
            try:
                write_record(path, data, new, "%s=false" % KEY)
                write_file(path, new, st)
            except OSError as e:
                raise Stop("could not set WaylandEnable=false in %s: %s" % (
                    path, e.strerror or e)) from None
            host.changes.append("set WaylandEnable=false under [daemon] in %s" % path)
        setting, mtime = "false", time.time() + 1
    elif setting is None:
        out["warnings"].append(
            "gdm3's login screen runs on Wayland (no WaylandEnable=false under [daemon] in %s): "
            "the client cannot serve it, so nobody can connect while no one is logged in "
            "(ostrelo_login_x11 sets it)" % path)
    else:
        mtime = st.st_mtime
    if setting is None:
        facts(out, manager, has_x11, WAYLAND, False)
        return changes
    waiting = settle(module, host, p, out, manager, mtime)
    facts(out, manager, has_x11, X11_AFTER_RESTART if waiting else X11, waiting)
    return changes


def sddm_present(module, host, p, out):
    """SDDM's part of present(): its DisplayServer judged as it reads it
    and, with login_x11, DisplayServer=x11 in SDDM_OWN where it reads
    another - unless a file it reads later would override it, which a
    warning names. The diffs of the file."""
    manager = SDDM
    if not sddm_reads_display_server(host):
        facts(out, manager, None, X11, False)
        return []
    try:
        value, where = sddm_display_server(sddm_files())
    except LoginFileError as e:
        out["warnings"].append("%s: SDDM's login screen is left as it is" % e)
        facts(out, manager, None, None, False)
        return []
    changes = []
    if not sddm_wayland(value):
        try:
            mtime = os.stat(where).st_mtime if where else None
        except OSError:
            mtime = None
    elif not p.get("login_x11"):
        out["warnings"].append(
            "SDDM's login screen runs on Wayland (%s=%s under [%s] in %s): the client cannot "
            "serve it, so nobody can connect while no one is logged in (ostrelo_login_x11 "
            "sets %s=x11 in %s)" % (SDDM_KEY, value, SDDM_SECTION, where, SDDM_KEY, SDDM_OWN))
        facts(out, manager, None, WAYLAND, False)
        return []
    elif not x_server():
        out["warnings"].append(
            "this desk has no X server (%s): %s=x11 is not set in %s, as it would leave SDDM "
            "without a login screen, and the RustDesk 1.4.6 client cannot serve its Wayland "
            "one" % (XORG, SDDM_KEY, SDDM_OWN))
        facts(out, manager, None, WAYLAND, False)
        return []
    else:
        try:
            after, later = sddm_display_server(sddm_files(own=SDDM_OWN), SDDM_TEXT.decode())
            data, st = read_file(SDDM_OWN)
        except LoginFileError as e:
            out["warnings"].append("%s: SDDM's login screen is left as it is" % e)
            facts(out, manager, None, WAYLAND, False)
            return []
        if sddm_wayland(after):
            out["warnings"].append(
                "SDDM's login screen stays on Wayland: %s=x11 in %s would be overridden by "
                "%s=%s under [%s] in %s, which SDDM reads after it; %s is not written (set "
                "it there)" % (SDDM_KEY, SDDM_OWN, SDDM_KEY, after, SDDM_SECTION, later,
                               SDDM_OWN))
            facts(out, manager, None, WAYLAND, False)
            return []
        changes.append(diff(SDDM_OWN, data, SDDM_TEXT))
        if module.check_mode:
            out["warnings"].append("would set %s=x11 under [%s] in %s"
                                   % (SDDM_KEY, SDDM_SECTION, SDDM_OWN))
        else:
            try:
                write_record(SDDM_OWN, data, SDDM_TEXT, "%s=x11" % SDDM_KEY, SDDM_RECORD)
                write_file(SDDM_OWN, SDDM_TEXT, st)
            except OSError as e:
                raise Stop("could not set %s=x11 in %s: %s" % (
                    SDDM_KEY, SDDM_OWN, e.strerror or e)) from None
            host.changes.append("set %s=x11 under [%s] in %s" % (SDDM_KEY, SDDM_SECTION,
                                                                 SDDM_OWN))
        mtime = time.time() + 1
    waiting = settle(module, host, p, out, manager, mtime)
    facts(out, manager, None, X11_AFTER_RESTART if waiting else X11, waiting)
    return changes


def absent(module, host, out):
    """state=absent: the key the rollout set taken out again, where its
    record says it set it (gdm3's, SDDM's) - the file put back byte for byte
    where nobody has changed it since, else only the line taken out; a key
    the organisation had set itself stays. The diffs; each record goes once
    it is done."""
    changes = []
    for record_path, under, manager in ((RECORD, SECTION, GDM),
                                        (SDDM_RECORD, SDDM_SECTION, SDDM)):
        changes += _absent(module, host, out, record_path, under, manager)
    if not module.check_mode:
        try:
            os.rmdir(RECORD_DIR)
        except OSError:
            pass  # the password's record, or another, is still there
    return changes


def _absent(module, host, out, record_path, under, manager):
    record = read_record(record_path)
    if record is None:
        return []
    path, key = record["path"], record["line"].split("=", 1)[0]
    try:
        data, st = read_file(path)
    except LoginFileError as e:
        out["warnings"].append("%s: left as it is, and the record of the rollout's "
                               "%s kept" % (e, key))
        return []
    new, gone = None, False
    if data is not None and hashlib.sha256(data).hexdigest() == record["after"]:
        new = b"" if record.get("before") is None else base64.b64decode(record["before"])
        gone = record.get("before") is None
    elif data is not None:
        new, gone = without_x11(path, data, record["line"], under), False
    changes = [] if new is None else [diff(path, data, None if gone else new)]
    if module.check_mode:
        return changes
    try:
        if new is not None and gone:
            os.unlink(path)
            host.changes.append("removed %s, which the rollout had made" % path)
        elif new is not None:
            write_file(path, new, st)
            host.changes.append("put %s back as found in %s (it takes effect when "
                                "%s starts again)" % (key, path, manager))
        os.unlink(record_path)
    except OSError as e:
        raise Stop("could not put %s back in %s: %s" % (key, path, e.strerror or e)) from None
    return changes
