"""gdm3's WaylandEnable=false: the file edit that adds one line and keeps
every other, what gdm3's reader takes for the key, the files left alone, the
way back as found; SDDM's DisplayServer as SDDM reads its files, the
organisation's own file and the way back; the display manager and the X11
session as the system records them; the restart only where no one is logged
in."""
from __future__ import annotations

import errno
import os
import socket
import types

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils import login_screen as ls
from ansible_collections.quorvel.ostrelo.plugins.module_utils import logind
from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as o
from ansible_collections.quorvel.ostrelo.plugins.module_utils import readiness as r

P = "/etc/gdm3/daemon.conf"
READ_SESSIONS = logind.sessions
DEBIAN = """# GDM configuration storage - modified from GDM's custom.conf
[daemon]
# Uncomment the line below to force the login screen to use Xorg
#WaylandEnable=false

# Enabling automatic login
#  AutomaticLoginEnable = true

[security]

[xdmcp]

[chooser]

[debug]
# Uncomment the line below to turn on debugging
#Enable=true
"""

# (case, the file, what the edit makes of it)
EDITS = [
    ("Debian's file: after the key commented out", DEBIAN,
     DEBIAN.replace("#WaylandEnable=false\n", "#WaylandEnable=false\nWaylandEnable=false\n")),
    ("sections in another order: into [daemon], not the last section",
     "[security]\nDisallowTCP=true\n[daemon]\nAutomaticLoginEnable=false\n[debug]\nEnable=1\n",
     "[security]\nDisallowTCP=true\n[daemon]\nWaylandEnable=false\nAutomaticLoginEnable=false\n"
     "[debug]\nEnable=1\n"),
    ("the key only in another section: [daemon] gets its own",
     "[daemon]\nTimedLogin=ana\n[security]\nWaylandEnable=false\n",
     "[daemon]\nWaylandEnable=false\nTimedLogin=ana\n[security]\nWaylandEnable=false\n"),
    ("no [daemon] section: one added at the end", "[security]\n",
     "[security]\n[daemon]\nWaylandEnable=false\n"),
    ("CRLF line ends: the new line ends as the others",
     "[daemon]\r\n#  WaylandEnable = false\r\n[debug]\r\n",
     "[daemon]\r\n#  WaylandEnable = false\r\nWaylandEnable=false\r\n[debug]\r\n"),
    ("no final newline, [daemon] last: the last line ended, no other byte changed",
     "[debug]\n[daemon]\n#WaylandEnable=false", "[debug]\n[daemon]\n#WaylandEnable=false\n"
     "WaylandEnable=false\n"),
    ("no final newline, no [daemon]", "[debug]\nEnable=true",
     "[debug]\nEnable=true\n[daemon]\nWaylandEnable=false\n"),
    ("[daemon] given twice: into the first", "[daemon]\nA=1\n[x]\n[daemon]\nB=2\n",
     "[daemon]\nWaylandEnable=false\nA=1\n[x]\n[daemon]\nB=2\n"),
    ("an empty file", "", "[daemon]\nWaylandEnable=false\n"),
    ("a section header in another case is another section", "[Daemon]\n",
     "[Daemon]\n[daemon]\nWaylandEnable=false\n"),
]


@pytest.mark.parametrize("case,before,after", EDITS, ids=[c[0] for c in EDITS])
def test_edit_adds_one_line_and_the_way_back(case, before, after):
    new = ls.with_x11(P, before.encode())
    assert new == after.encode(), case
    assert ls.wayland_setting(P, new.decode()) == "false"
    # Set already: left alone.
    assert ls.with_x11(P, new) is None
    # Where the file changed since, only the line is taken out again.
    if "[daemon]" in before and before.endswith("\n"):
        assert ls.without_x11(P, new, "WaylandEnable=false") == before.encode()


# (case, the file) that already say it, as gdm3 reads them
SET_ALREADY = [
    ("plain", "[daemon]\nWaylandEnable=false\n"),
    ("blanks around the = and at the end", "[daemon]\n  WaylandEnable =  false  \n"),
    ("0 is false to gdm3's reader", "[daemon]\nWaylandEnable=0\n"),
    ("given twice, the last false", "[daemon]\nWaylandEnable=true\nWaylandEnable=false\n"),
    ("in the second [daemon]", "[daemon]\n[x]\n[daemon]\nWaylandEnable=false\n"),
    ("CRLF", "[daemon]\r\nWaylandEnable=false\r\n"),
    ("no final newline", "[daemon]\nWaylandEnable=false"),
]


@pytest.mark.parametrize("case,text", SET_ALREADY, ids=[c[0] for c in SET_ALREADY])
def test_judged_by_value(case, text):
    assert ls.with_x11(P, text.encode()) is None, case


# (case, the file, words of the reason): left as they are
REFUSED = [
    ("another value", "[daemon]\nWaylandEnable=true\n", "WaylandEnable=true"),
    ("a value gdm3 does not read as a boolean", "[daemon]\nWaylandEnable=False\n",
     "WaylandEnable=False"),
    ("given twice, the last true", "[daemon]\nWaylandEnable=false\nWaylandEnable=true\n",
     "WaylandEnable=true"),
    ("the key in another case", "[daemon]\nwaylandenable=false\n", "case-sensitive"),
    ("not UTF-8", "[daemon]\n\xff\n", "not UTF-8"),
    ("a NUL byte", "[daemon]\n\0\n", "NUL"),
]


@pytest.mark.parametrize("case,text,words", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused(case, text, words):
    data = text.encode("latin-1")
    with pytest.raises(ls.LoginFileError, match=words):
        ls.with_x11(P, data)


def test_read_never_follows_a_link_nor_opens_a_directory(tmp_path):
    target = tmp_path / "elsewhere"
    target.write_text("[daemon]\n")
    link = tmp_path / "daemon.conf"
    link.symlink_to(target)
    with pytest.raises(ls.LoginFileError, match="symbolic link"):
        ls.read_file(str(link))
    with pytest.raises(ls.LoginFileError, match="not a regular file"):
        ls.read_file(str(tmp_path))
    assert ls.read_file(str(tmp_path / "missing")) == (None, None)


def test_write_keeps_mode_and_replaces_a_link_never_following_it(tmp_path):
    f = tmp_path / "gdm3" / "custom.conf"
    ls.write_file(str(f), b"[daemon]\n", None)
    assert f.read_bytes() == b"[daemon]\n" and (os.stat(f).st_mode & 0o7777) == 0o644
    os.chmod(f, 0o640)
    ls.write_file(str(f), b"x\n", os.stat(f))
    assert f.read_bytes() == b"x\n" and (os.stat(f).st_mode & 0o7777) == 0o640
    assert [p.name for p in f.parent.iterdir()] == ["custom.conf"]


def test_display_manager_from_its_link(tmp_path):
    link = tmp_path / "display-manager.service"
    assert ls.display_manager(str(link)) is None
    for target, name in (("/lib/systemd/system/gdm.service", "gdm3"),
                         ("/lib/systemd/system/gdm3.service", "gdm3"),
                         ("/lib/systemd/system/sddm.service", "sddm"),
                         ("/usr/lib/systemd/system/lightdm.service", "lightdm"),
                         ("/lib/systemd/system/xdm.service", "xdm")):
        link.unlink(missing_ok=True)
        link.symlink_to(target)
        assert ls.display_manager(str(link)) == name


def test_x11_session_needs_a_session_and_a_server(tmp_path):
    assert not ls.x11_session(str(tmp_path))
    (tmp_path / "usr/share/xsessions").mkdir(parents=True)
    (tmp_path / "usr/share/xsessions/gnome-xorg.desktop").write_text("[Desktop Entry]\n")
    assert not ls.x11_session(str(tmp_path))
    (tmp_path / "usr/lib/xorg").mkdir(parents=True)
    (tmp_path / "usr/lib/xorg/Xorg").write_text("")
    assert ls.x11_session(str(tmp_path))
    (tmp_path / "usr/share/xsessions/gnome-xorg.desktop").unlink()
    assert not ls.x11_session(str(tmp_path))


@pytest.mark.parametrize("release,path", [
    ('ID=debian\nVERSION_ID="12"\n', ls.DEBIAN_FILE),
    ("ID=ubuntu\nID_LIKE=debian\n", ls.UBUNTU_FILE),
    ('ID=pop\nID_LIKE="ubuntu debian"\n', ls.UBUNTU_FILE),
    ("", ls.DEBIAN_FILE),
])
def test_the_release_names_the_file(tmp_path, release, path):
    f = tmp_path / "os-release"
    f.write_text(release)
    assert ls.gdm_file(str(f)) == path


class Host:
    """logind's sessions, told through sd-login or, where it cannot be
    used, through loginctl (`via`); systemd's display manager; what was
    run."""

    def __init__(self, sessions, since_boot=1.0, via="loginctl"):
        self.sessions, self.since_boot, self.via = sessions, since_boot, via
        self.changes, self.ran = [], []

    def logind(self):
        if self.via != "sd-login":
            return None
        return [dict((line.split("=", 1) for line in s.splitlines()), Id=str(i), State="active")
                for i, s in enumerate(self.sessions)]

    def has(self, program):
        return program == "loginctl"

    def run(self, argv, **_kw):
        self.ran.append(argv)
        if argv[:2] == ["loginctl", "list-sessions"]:
            return 0, "".join(" %d 1000 x\n" % i for i in range(len(self.sessions))), ""
        if argv[:2] == ["loginctl", "show-session"]:
            return 0, self.sessions[int(argv[2])], ""
        if argv[:2] == ["systemctl", "show"]:
            return 0, "ActiveState=active\nActiveEnterTimestampMonotonic=%d\n" % (
                self.since_boot * 1e6), ""
        return 0, "", ""


GREETER = "Class=greeter\nType=wayland\nName=Debian-gdm\n"
USER = "Class=user\nType=x11\nName=ana\n"
LOCKED = "Class=user\nType=wayland\nName=bruno\n"


@pytest.fixture
def desk(tmp_path, monkeypatch):
    """A gdm3 desk in tmp_path: Debian's file, an X11 session."""
    conf = tmp_path / "daemon.conf"
    conf.write_text(DEBIAN)
    os.chmod(conf, 0o644)
    monkeypatch.setattr(ls, "display_manager", lambda: ls.GDM)
    monkeypatch.setattr(ls, "x11_session", lambda: True)
    monkeypatch.setattr(ls, "gdm_file", lambda: str(conf))
    monkeypatch.setattr(ls, "RECORD", str(tmp_path / "record"))
    monkeypatch.setattr(ls, "RECORD_DIR", str(tmp_path))
    return conf


def run(host, check=False, absent=False, **params):
    out = o.new()
    module = types.SimpleNamespace(check_mode=check)
    p = {"login_x11": True, "login_x11_restart": ls.NEVER}
    p.update(params)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(logind, "sessions", host.logind)
        changes = ls.absent(module, host, out) if absent else ls.present(module, host, p, out)
    return r.judge(out), changes


def restarts(host):
    return [a for a in host.ran if a[:2] == ["systemctl", "restart"]]


def test_set_waits_for_a_restart_then_removed_byte_for_byte(desk):
    h = Host([GREETER])
    out, changes = run(h, check=True)
    assert desk.read_text() == DEBIAN and [c["after_header"] for c in changes] == [str(desk)]
    assert (out["login_screen"], out["reboot_needed"]) == (ls.X11_AFTER_RESTART, True)
    out, changes = run(h)
    assert "\nWaylandEnable=false\n" in desk.read_text() and changes
    assert (out["login_screen"], out["reboot_needed"], restarts(h)) == (
        ls.X11_AFTER_RESTART, True, [])
    assert r.WAYLAND_LOGIN_RESTART in out["blockers"] and r.WAYLAND_LOGIN not in out["blockers"]
    # Again: no change, still waiting for gdm3, which started before the edit.
    out, changes = run(h)
    assert changes == [] and out["reboot_needed"] is True
    # gdm3 started again since: x11, nothing in the way.
    h.since_boot = 10 ** 9
    out, changes = run(h)
    assert (out["login_screen"], out["reboot_needed"], changes) == (ls.X11, False, [])
    assert out["blockers"] == []
    _out, changes = run(h, check=True, absent=True)
    assert changes and "\nWaylandEnable=false\n" in desk.read_text()
    _out, changes = run(h, absent=True)
    assert desk.read_bytes() == DEBIAN.encode() and changes
    assert run(h, absent=True)[1] == [] and desk.read_bytes() == DEBIAN.encode()


def test_removal_after_the_file_changed_takes_out_only_the_line(desk):
    run(Host([GREETER]))
    desk.write_text(desk.read_text() + "[extra]\nA=1\n")
    run(Host([]), absent=True)
    assert desk.read_text() == DEBIAN + "[extra]\nA=1\n"


def test_a_key_the_organisation_set_stays(desk):
    desk.write_text("[daemon]\nWaylandEnable=false\n")
    out, changes = run(Host([GREETER]))
    assert changes == [] and out["login_screen"] in (ls.X11, ls.X11_AFTER_RESTART)
    run(Host([]), absent=True)
    assert desk.read_text() == "[daemon]\nWaylandEnable=false\n"


def test_a_missing_file_is_made_and_removed_again(desk):
    desk.unlink()
    run(Host([]))
    assert desk.read_text() == "[daemon]\nWaylandEnable=false\n"
    run(Host([]), absent=True)
    assert not desk.exists()


@pytest.mark.parametrize("via", ["sd-login", "loginctl"])
@pytest.mark.parametrize("sessions,restarted", [
    ([GREETER], True),
    ([GREETER, USER], False),
    ([LOCKED], False),
])
def test_idle_restarts_only_where_no_one_is_logged_in(desk, sessions, restarted, via):
    h = Host(sessions, via=via)
    out, _changes = run(h, check=True, login_x11_restart=ls.IDLE)
    assert restarts(h) == [] and out["reboot_needed"] is not restarted
    out, _changes = run(h, login_x11_restart=ls.IDLE)
    assert bool(restarts(h)) is restarted
    assert out["reboot_needed"] is not restarted
    assert out["login_screen"] == (ls.X11 if restarted else ls.X11_AFTER_RESTART)
    if not restarted:
        assert any("not restarted while a graphical session is open" in w
                   for w in out["warnings"])
    # Through sd-login, loginctl is never started.
    assert via == "loginctl" or not [a for a in h.ran if a[0] == "loginctl"], h.ran


class Untold(Host):
    """A desk whose logind is read through sd-login as the module reads it
    (libsystemd as the test gives it), then through loginctl, which fails
    ("fails"), is not there ("missing") or tells of the sessions given."""

    def __init__(self, loginctl):
        super().__init__(loginctl if isinstance(loginctl, list) else [])
        self.loginctl = loginctl
        self.logind = READ_SESSIONS

    def has(self, program):
        return program == "loginctl" and self.loginctl != "missing"

    def run(self, argv, **kw):
        if argv[0] == "loginctl" and self.loginctl == "fails":
            self.ran.append(argv)
            return 1, "", "Failed to connect to bus: No such file or directory\n"
        return super().run(argv, **kw)


def sd_login_failing(code):
    """libsystemd loaded, its sd_get_sessions() failing with -code."""
    lib = object.__new__(logind._Lib)
    lib.sd = types.SimpleNamespace(sd_get_sessions=lambda _array: -code)
    lib.libc = types.SimpleNamespace(free=lambda _pointer: None)
    return lib


UNKNOWN = "loginctl cannot tell whether someone is logged in, so it is not restarted"
# (case, sd_get_sessions()'s error, None: libsystemd not loaded; loginctl;
# the reason given)
UNTOLD = [
    ("no libsystemd, loginctl fails", None, "fails", UNKNOWN),
    ("no libsystemd, no loginctl", None, "missing", UNKNOWN),
    ("sd-login fails, loginctl fails", errno.EACCES, "fails", UNKNOWN),
    ("sd-login fails, no loginctl", errno.ENOMEM, "missing", UNKNOWN),
    ("sd-login fails, loginctl tells of a session", errno.EACCES, [GREETER, USER],
     "not restarted while a graphical session is open: ana"),
]


@pytest.mark.parametrize("code,loginctl,why", [c[1:] for c in UNTOLD], ids=[c[0] for c in UNTOLD])
def test_idle_restarts_nothing_where_the_sessions_are_not_known(desk, monkeypatch, code,
                                                                loginctl, why):
    # Sessions that cannot be read are not "no one logged in".
    monkeypatch.setattr(logind, "_load", lambda: None if code is None else sd_login_failing(code))
    h = Untold(loginctl)
    for check in (True, False):
        out, _changes = run(h, check=check, login_x11_restart=ls.IDLE)
        assert restarts(h) == [], (check, h.ran)
        assert (out["login_screen"], out["reboot_needed"]) == (ls.X11_AFTER_RESTART, True)
        assert r.WAYLAND_LOGIN_RESTART in out["blockers"]
        assert any(why in w for w in out["warnings"]), (check, out["warnings"])
        assert not any("would restart" in w for w in out["warnings"]), out["warnings"]
    # Where sd-login cannot tell, loginctl is asked.
    assert loginctl == "missing" or [a for a in h.ran if a[0] == "loginctl"], h.ran


def test_no_x11_session_left_alone_warned_not_ready(desk, monkeypatch):
    monkeypatch.setattr(ls, "x11_session", lambda: False)
    out, changes = run(Host([]), login_x11_restart=ls.IDLE)
    assert changes == [] and desk.read_text() == DEBIAN
    assert any("no X11 session" in w for w in out["warnings"])
    assert out["ready"] is False and r.NO_X11 in out["blockers"]
    assert out["login_screen"] == ls.WAYLAND


@pytest.mark.parametrize("content", ["[daemon]\nWaylandEnable=true\n", "\xff"])
def test_a_file_refused_is_left_with_a_warning(desk, content):
    desk.write_bytes(content.encode("latin-1"))
    out, changes = run(Host([]))
    assert changes == [] and desk.read_bytes() == content.encode("latin-1")
    assert any("left as it is" in w for w in out["warnings"])
    assert r.WAYLAND_LOGIN in out["blockers"]


@pytest.mark.parametrize("manager,screen,warned", [
    ("sddm", ls.X11, "XAUTHORITY"), ("lightdm", ls.X11, None), ("xdm", None, None),
    (None, None, None)])
def test_other_display_managers(monkeypatch, tmp_path, manager, screen, warned):
    monkeypatch.setattr(ls, "display_manager", lambda: manager)
    monkeypatch.setattr(ls, "SDDM_DIRS", (str(tmp_path / "sys"), str(tmp_path / "etc")))
    monkeypatch.setattr(ls, "SDDM_MAIN", str(tmp_path / "sddm.conf"))
    monkeypatch.setattr(ls, "X11_SOCKETS", str(tmp_path))
    out, changes = run(Host([]))
    assert (out["display_manager"], out["login_screen"], changes) == (manager, screen, [])
    assert any(warned in w for w in out["warnings"]) if warned else out["warnings"] == []


def x_server_sockets(folder, names):
    """Sockets named as X servers name theirs (and other entries), in folder."""
    held = []
    for name in names:
        path = folder / name
        if name.startswith("file:"):
            (folder / name[5:]).write_text("")
            continue
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(str(path))
        held.append(s)
    return held


# (case, entries of /tmp/.X11-unix, the sockets the warning names; None: no warning)
X_SERVERS = [
    ("none", [], None),
    ("one", ["X0"], None),
    ("two", ["X0", "X1"], "X0, X1"),
    # By display number, as the servers are numbered.
    ("three", ["X10", "X2", "X1"], "X1, X2, X10"),
    # Only sockets named as an X server's: a file, a lock-like name and
    # another socket are not X servers.
    ("one and other entries", ["X0", "file:X1", "X1-lock", "other"], None),
]


@pytest.mark.parametrize("case,entries,named", X_SERVERS, ids=[row[0] for row in X_SERVERS])
def test_several_x_servers_under_lightdm(monkeypatch, tmp_path, case, entries, named):
    monkeypatch.setattr(ls, "display_manager", lambda: "lightdm")
    monkeypatch.setattr(ls, "X11_SOCKETS", str(tmp_path))
    held = x_server_sockets(tmp_path, entries)
    try:
        out, changes = run(Host([]))
    finally:
        for s in held:
            s.close()
    assert (out["login_screen"], changes) == (ls.X11, [])
    if named is None:
        assert out["warnings"] == []
    else:
        assert out["warnings"] == ["the display manager is lightdm: " + ls.SEVERAL_X_SERVERS % (
            len(named.split(", ")), named, tmp_path)]


# SDDM: its files as it reads them - (case, {file: text}, whether its login
# screen runs on Wayland). "sys/" is /usr/lib/sddm/sddm.conf.d, "etc/"
# /etc/sddm.conf.d, "main" /etc/sddm.conf.
SDDM_READS = [
    ("no file: the default, x11", {}, False),
    ("the distribution's file", {"sys/10-wayland.conf": "[General]\nDisplayServer=wayland\n"},
     True),
    ("a local file over the distribution's", {
        "sys/10-wayland.conf": "[General]\nDisplayServer=wayland\n",
        "etc/00-mine.conf": "[General]\nDisplayServer=x11\n"}, False),
    ("in a directory, the later name wins", {
        "etc/10-a.conf": "[General]\nDisplayServer=x11\n",
        "etc/20-b.conf": "[General]\nDisplayServer=wayland\n"}, True),
    ("in a directory, the later name wins (the other way)", {
        "etc/10-b.conf": "[General]\nDisplayServer=wayland\n",
        "etc/20-a.conf": "[General]\nDisplayServer=x11\n"}, False),
    ("/etc/sddm.conf over the directories", {
        "etc/zz.conf": "[General]\nDisplayServer=x11\n",
        "main": "[General]\nDisplayServer=wayland\n"}, True),
    ("the last key of a file", {
        "main": "[General]\nDisplayServer=x11\n[Theme]\nCurrent=breeze\n"
                "[General]\nDisplayServer=wayland\n"}, True),
    ("another section", {"main": "[Wayland]\nDisplayServer=wayland\n"}, False),
    ("before any section: [General]", {"main": "DisplayServer=wayland\n[Theme]\n"}, True),
    ("a section header with blanks inside is another section",
     {"main": "[ General ]\nDisplayServer=wayland\n"}, False),
    ("commented out", {"main": "[General]\n#DisplayServer=wayland\n  # DisplayServer=wayland\n"},
     False),
    ("a comment after the value", {"main": "[General]\nDisplayServer = wayland # Plasma 6\n"},
     True),
    ("a comment cuts the value", {"main": "[General]\nDisplayServer=wayland#x11\n"}, True),
    ("the value in any case", {"main": "[General]\n\tDisplayServer=Wayland\r\n"}, True),
    ("the key in another case is not read", {"main": "[General]\ndisplayserver=wayland\n"},
     False),
    ("x11-user: X11 as SDDM's own account", {"main": "[General]\nDisplayServer=x11-user\n"},
     False),
    ("an unknown value falls back to x11", {"main": "[General]\nDisplayServer=weston\n"}, False),
    ("a file not named *.conf is not read", {"etc/50-w.conf.bak": "DisplayServer=wayland\n"},
     False),
]


def sddm_tree(tmp_path, files):
    """SDDM's directories and file in tmp_path, holding `files`."""
    dirs = (tmp_path / "sys", tmp_path / "etc")
    for d in dirs:
        d.mkdir(exist_ok=True)
    for name, text in files.items():
        path = tmp_path / "sddm.conf" if name == "main" else tmp_path / name
        path.write_text(text)
    return tuple(str(d) for d in dirs), str(tmp_path / "sddm.conf")


@pytest.mark.parametrize("case,files,wayland", SDDM_READS, ids=[c[0] for c in SDDM_READS])
def test_sddm_read_as_sddm_reads_it(tmp_path, case, files, wayland):
    dirs, main = sddm_tree(tmp_path, files)
    value, _where = ls.sddm_display_server(ls.sddm_files(dirs, main))
    assert ls.sddm_wayland(value) is wayland, case


class Sddm(Host):
    """A host whose SDDM package is of `version` ("" where dpkg has none)."""

    def __init__(self, sessions, version="", **kw):
        super().__init__(sessions, **kw)
        self.version = version

    def run(self, argv, **kw):
        if argv[:2] == ["dpkg-query", "-W"]:
            self.ran.append(argv)
            return (0, self.version, "") if self.version else (1, "", "no packages found")
        if argv[:2] == ["dpkg", "--compare-versions"]:
            self.ran.append(argv)
            return (0 if argv[2].startswith("0.19") else 1), "", ""
        return super().run(argv, **kw)


@pytest.fixture
def sddm(tmp_path, monkeypatch):
    """An SDDM desk in tmp_path whose distribution's file puts its login
    screen on Wayland; an X server. Its files by name as sddm_tree has them."""
    dirs, main = sddm_tree(tmp_path, {"sys/10-wayland.conf": "[General]\nDisplayServer=wayland\n"})
    monkeypatch.setattr(ls, "display_manager", lambda: ls.SDDM)
    monkeypatch.setattr(ls, "x_server", lambda: True)
    monkeypatch.setattr(ls, "SDDM_DIRS", dirs)
    monkeypatch.setattr(ls, "SDDM_MAIN", main)
    monkeypatch.setattr(ls, "SDDM_OWN", str(tmp_path / "etc" / "zz-ostrelo-login.conf"))
    monkeypatch.setattr(ls, "SDDM_RECORD", str(tmp_path / "record-sddm"))
    monkeypatch.setattr(ls, "RECORD", str(tmp_path / "record"))
    monkeypatch.setattr(ls, "RECORD_DIR", str(tmp_path))
    return tmp_path


def test_sddm_set_in_its_own_file_waits_for_a_restart_then_removed(sddm):
    own = sddm / "etc" / "zz-ostrelo-login.conf"
    h = Sddm([GREETER])
    out, changes = run(h, check=True)
    assert not own.exists() and [c["after_header"] for c in changes] == [str(own)]
    assert (out["login_screen"], out["reboot_needed"]) == (ls.X11_AFTER_RESTART, True)
    out, changes = run(h)
    assert own.read_bytes() == ls.SDDM_TEXT and oct(own.stat().st_mode & 0o777) == "0o644"
    assert changes and restarts(h) == []
    assert (out["display_manager"], out["login_screen"], out["reboot_needed"]) == (
        ls.SDDM, ls.X11_AFTER_RESTART, True)
    assert r.WAYLAND_LOGIN_RESTART_SDDM in out["blockers"]
    assert any("XAUTHORITY" in w for w in out["warnings"])
    assert any("sddm's login screen runs on X11 after the next restart of sddm" in w
               for w in out["warnings"])
    out, changes = run(h)
    assert changes == [] and out["reboot_needed"] is True
    h.since_boot = 10 ** 9
    out, changes = run(h)
    assert (out["login_screen"], out["reboot_needed"], changes, out["blockers"]) == (
        ls.X11, False, [], [])
    _out, changes = run(h, check=True, absent=True)
    assert changes and own.exists()
    _out, changes = run(h, absent=True)
    assert changes and not own.exists() and not (sddm / "record-sddm").exists()
    assert run(h, absent=True)[1] == []


@pytest.mark.parametrize("earlier", ["[General]\nDisplayServer=wayland\n",
                                     "[Theme]\r\nCurrent=breeze\r\n"])
def test_sddm_own_file_found_there_comes_back_byte_for_byte(sddm, earlier):
    own = sddm / "etc" / "zz-ostrelo-login.conf"
    own.write_bytes(earlier.encode())
    own.chmod(0o600)
    run(Sddm([]))
    assert own.read_bytes() == ls.SDDM_TEXT and oct(own.stat().st_mode & 0o777) == "0o600"
    run(Sddm([]), absent=True)
    assert own.read_bytes() == earlier.encode()


def test_sddm_removal_after_the_file_changed_takes_out_only_the_line(sddm):
    own = sddm / "etc" / "zz-ostrelo-login.conf"
    run(Sddm([]))
    own.write_bytes(ls.SDDM_TEXT + b"[Theme]\nCurrent=breeze\n")
    run(Sddm([]), absent=True)
    assert b"DisplayServer" not in own.read_bytes()
    assert own.read_bytes().endswith(b"[General]\n[Theme]\nCurrent=breeze\n")


# (case, files besides the distribution's, login_x11, SDDM's version, X
# server, login_screen, words of a warning)
SDDM_LEFT = [
    ("x11 already, by a local file", {"etc/50-x11.conf": "[General]\nDisplayServer=x11\n"},
     True, "", True, ls.X11, None),
    ("/etc/sddm.conf, read last, overrides it",
     {"main": "[General]\nDisplayServer=wayland\n"}, True, "", True, ls.WAYLAND,
     "would be overridden by DisplayServer=wayland under [General] in "),
    ("a local file named after the own one overrides it",
     {"etc/zzz.conf": "[General]\nDisplayServer=wayland\n"}, True, "", True, ls.WAYLAND,
     "would be overridden by DisplayServer=wayland under [General] in "),
    ("not asked", {}, False, "", True, ls.WAYLAND, "ostrelo_login_x11 sets DisplayServer=x11"),
    ("no X server", {}, True, "", False, ls.WAYLAND, "this desk has no X server"),
    ("SDDM 0.19 reads no DisplayServer: always X11", {}, True, "0.19.0-5", True, ls.X11, None),
]


@pytest.mark.parametrize("case,files,asked,version,xorg,screen,words", SDDM_LEFT,
                         ids=[c[0] for c in SDDM_LEFT])
def test_sddm_left_as_it_is(sddm, monkeypatch, case, files, asked, version, xorg, screen,
                            words):
    sddm_tree(sddm, files)
    monkeypatch.setattr(ls, "x_server", lambda: xorg)
    before = sorted(str(p) for p in sddm.rglob("*"))
    out, changes = run(Sddm([], version=version), login_x11=asked,
                       login_x11_restart=ls.IDLE)
    assert changes == [] and sorted(str(p) for p in sddm.rglob("*")) == before, case
    assert (out["login_screen"], out["reboot_needed"]) == (screen, False), case
    assert (r.WAYLAND_LOGIN in out["blockers"]) is (screen == ls.WAYLAND), case
    if words:
        assert any(words in w for w in out["warnings"]), out["warnings"]


@pytest.mark.parametrize("sessions,restarted", [([GREETER.replace("Debian-gdm", "sddm")], True),
                                                ([USER], False)])
def test_sddm_idle_restarts_only_where_no_one_is_logged_in(sddm, sessions, restarted):
    h = Sddm(sessions)
    out, _changes = run(h, login_x11_restart=ls.IDLE)
    assert bool(restarts(h)) is restarted and out["reboot_needed"] is not restarted
    assert out["login_screen"] == (ls.X11 if restarted else ls.X11_AFTER_RESTART)
