#!/usr/bin/python
# The host's half of quorvel.ostrelo.desk: one module run does all of a
# host's part of the rollout, so that a host costs one Python start when
# nothing has to change.

DOCUMENTATION = r"""
module: desk
short_description: Installs ostrelo on a desk and runs it for the person who sits there
version_added: 1.0.0
description:
  - Chooses the account whose RustDesk client is configured on the host, installs the ostrelo
    package when the host lacks exactly that package, runs C(/usr/sbin/ostrelo) as root for that
    account (as when that person runs C(sudo ostrelo)), and asks the client for its ID.
  - Reports a change only when something changed on the host, judged by content - the ostrelo
    package, the client's package, the account's and the superuser's C(RustDesk2.toml), the
    client's password - not by ostrelo's exit status.
  - A settings file is already right when, read as TOML, its table C(options) has
    C(custom-rendezvous-server) and C(relay-server) equal to the host of the settings the
    package carries and C(key) equal to its key (strings, compared exactly; every value of
    that table a string, as the client needs). The client's own keys and the form it writes the
    file back in (its order, its quoting, C(local-ip-addr), C(av1-test), C(rendezvous_server))
    do not count. A file larger than 64 KiB, unreadable, not UTF-8 or not valid TOML is not
    right. Where the host's Python lacks C(tomllib) a small reader of the forms the client and
    ostrelo write is used; a form it does not know counts as not right.
  - When every file is already right and no password is to be set, nothing is written and the
    client's service is neither stopped nor started. Otherwise a running service is stopped
    once and started once - by ostrelo for the settings alone, by the module for the password,
    or for both together, ostrelo then writing the settings while it is stopped. A stop that
    systemd refuses fails the host before anything is written, the service left running. From
    the stop until the start SIGHUP, SIGINT, SIGTERM and SIGQUIT are held; they act after the
    start.
  - In check mode nothing is changed, and the outcome says what a real run would do
    (C(would install), C(would configure), C(unchanged); C(would remove) with C(state=absent)).
    With C(--diff) each settings file that would change, or changed, is shown - none when every
    file is already right, each file ostrelo would write otherwise.
  - The package is read on the controller (no dpkg needed there) by the action plugin of the same
    name, which sends it to the host only when the host needs it and has no copy of it.
  - With C(state=absent) the client's package (and with it its service) and the ostrelo package
    are purged, and the package copy, the settings files ostrelo writes and the record of the
    password are removed; the client's identity files (its ID and keys) stay unless
    C(remove_identity) is set, but where the rollout set the password it is taken out of every
    identity file on the host that holds one (every account's C(RustDesk.toml)).
author: Quorvel Tecnologia <suporte@quorvel.com.br> (!UNKNOWN)
options:
  deb:
    description:
      - The ostrelo package on the controller; a relative path is taken from the directory
        ansible-playbook was started in. Required with C(state=present); with C(state=absent)
        only its file name is used, to tell which copy in C(remote_dir) to remove.
    type: path
  state:
    description: Whether ostrelo and the client should be on the host.
    type: str
    choices: [present, absent]
    default: present
  user:
    description:
      - The account whose client is configured. Empty - the user of the host's one active
        graphical session (systemd-logind), else the account Ansible connects with.
    type: str
    default: ""
  remote_dir:
    description: Where the package copy is kept on the host.
    type: path
    default: /var/cache/ostrelo
  id_timeout:
    description: Seconds C(rustdesk --get-id) may take.
    type: int
    default: 5
  env:
    description:
      - Extra environment for ostrelo, for example a proxy. Not shown in Ansible's output, as
        it may hold a proxy's credentials.
    type: dict
    default: {}
  remove_identity:
    description:
      - With C(state=absent), also remove the account's C(RustDesk.toml), the client's ID and
        keys.
    type: bool
    default: false
  client_password:
    description:
      - The client's permanent password, for unattended access. Written as the key
        C(password) into the client's identity file C(RustDesk.toml) of the account and of the
        superuser, with the client's service stopped (and started again after, if it ran); the
        client seals it there when it loads the file. Every other key of those files stays.
      - A root-only record of a salted hash (C(/var/lib/ostrelo/client-password)) tells a
        later run that it is set already; such a run changes and restarts nothing.
      - Needs pipelining, so that the password never lands in a file on the host. Never shown,
        logged or reported. Unset or empty - the password is left as it is. Not used, and not
        sent to the host, with C(state=absent).
    type: str
  client_deb:
    description:
      - The client's package on the controller, sent to a host that needs it so that no host
        downloads it - a path, or C(download) for the release the ostrelo package pins
        (C(/usr/share/ostrelo/client.json)), downloaded once into C(client_cache).
      - Checked against the pinned SHA-256 on the controller before the host is touched (a
        mismatch fails the host, naming both digests) and again on the host; installed with
        apt-get, dpkg's state checked, before ostrelo runs. A host that has the client and
        needs no upgrade is sent nothing.
    type: str
  client_upgrade:
    description:
      - With C(client_deb), put the pinned client over an older one (never over a newer one).
        The package's scripts stop the client's service once and start it once; its ID, key
        pair and password stay.
    type: bool
    default: false
  client_cache:
    description: The controller's directory for the release that C(client_deb=download) fetches.
    type: path
    default: ~/.cache/ostrelo
  server_timeout:
    description:
      - After the configuration (also in check mode) the module checks from the host itself that
        the server named in the package's settings resolves, and makes a TCP handshake with each
        of its ports 21115, 21116 and 21117, all at once; nothing is sent beyond the handshake
        and UDP is not checked. This is the bound, in seconds, of the name's resolution and of
        the handshakes (each), so that a host with every port filtered costs about this long.
      - A port not C(open) is a warning naming it and what happened (C(refused), C(timed out),
        C(unresolved), C(no route) or the system's message).
    type: float
    default: 2
  require_server:
    description:
      - Fail the host when a port of the server is not C(open), instead of warning. The
        configuration is done by then and stays.
    type: bool
    default: false
attributes:
  check_mode:
    description: Changes nothing and says what a real run would do.
    support: full
  diff_mode:
    description: Shows each settings file's change.
    support: full
notes:
  - Runs as root (C(become)). The account's files are read and removed with that account's own
    rights, so that a link in its home cannot send root elsewhere.
"""

EXAMPLES = r"""
- name: Configure the desk's client
  quorvel.ostrelo.desk:
    deb: /srv/packages/ostrelo_1.0.0_amd64.deb
    user: ana
  register: desk

- name: Take the client off the desk again
  quorvel.ostrelo.desk:
    deb: /srv/packages/ostrelo_1.0.0_amd64.deb
    state: absent
"""

RETURN = r"""
outcome:
  description: The host's outcome, as the report records it.
  returned: always
  type: dict
  contains:
    host: {description: Inventory name., type: str}
    time: {description: When the outcome was recorded (UTC)., type: str}
    rc: {description: "ostrelo's exit status, null when it did not run.", type: int}
    result:
      description: >-
        installed, already installed, upgraded (with client_upgrade), failed, removed; in check
        mode would install, would upgrade, would configure (a settings file not already right,
        or the password to set), unchanged, would remove.
      type: str
    user: {description: The account configured., type: str}
    client_version: {description: "dpkg's version of the package rustdesk, or null.", type: str}
    session_type: {description: "x11 or wayland: the account's graphical session; or null.", type: str}
    password:
      description: >-
        set, unchanged, or null when client_password was not given (or the host failed before);
        would set in check mode; removed (would remove) when a removal takes it out. Never the
        password.
      type: str
    user_source: {description: "named, session or connecting account.", type: str}
    id: {description: "The client's ID, or null.", type: str}
    changed:
      description: >-
        Whether the host changed (or would): a package, a settings file's content, the
        password. Settings files already right are not written, so a re-run is no change.
      type: bool
    changes: {description: "What a real run changed on the host, in words.", type: list}
    warnings: {description: "ostrelo's aviso lines, then the module's own.", type: list}
    errors: {description: "ostrelo's ERRO lines, or why the host failed.", type: list}
    file: {description: The settings file ostrelo wrote., type: str}
    client_version_before: {description: "The client's version before an upgrade, or null.", type: str}
    sent:
      description: The files the controller sent to the host in this run (the packages' names).
      type: list
    server:
      description: >-
        The server as the host reaches it, checked after the configuration; null where the host
        failed before, or with state=absent.
      type: dict
      contains:
        name: {description: "The server's host name, from the package's settings.", type: str}
        addresses: {description: "What the host's resolver gives for it; empty when it does not resolve.", type: list}
        ports:
          description: >-
            Port (21115, 21116, 21117) -> open, refused, timed out, unresolved, no route, or the
            system's message for another error.
          type: dict
        seconds: {description: How long the check took on the host., type: float}
server_cpu_seconds:
  description: CPU time the check of the server took on the host.
  returned: when the server was checked
  type: float
stdout:
  description: ostrelo's output.
  returned: when ostrelo ran
  type: str
"""

import base64
import configparser
import contextlib
import glob
import hashlib
import hmac
import json
import os
import pwd
import shutil
import signal
import stat
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_deb
from ansible_collections.quorvel.ostrelo.plugins.module_utils import reach
from ansible_collections.quorvel.ostrelo.plugins.module_utils.client_password import (
    IdentityError, holds_password, with_password, without_password)
from ansible_collections.quorvel.ostrelo.plugins.module_utils.desk_options import OPTIONS
from ansible_collections.quorvel.ostrelo.plugins.module_utils.settings import (
    holds as holds_settings, server_values)

try:  # Python 3.11 and later: checks each identity file edit, reads the settings
    import tomllib
except ImportError:  # pragma: no cover - Ubuntu 22.04's Python 3.10: the small reader
    tomllib = None

OSTRELO = "/usr/sbin/ostrelo"
CLIENT_PACKAGE = "rustdesk"
CLIENT_PATH = "/usr/bin/rustdesk"
SERVICE = "rustdesk.service"
# Held from the stop of the client's service until it runs again, so that a
# hang-up, Ctrl-C or a timeout cannot leave the desk without it.
HELD_SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT}
# The client release ostrelo installs.
CLIENT_RELEASE = "1.4.6"
SETTINGS = "RustDesk2.toml"
IDENTITY = "RustDesk.toml"
LINE_INSTALLED = "[1/3] Baixando RustDesk..."
LINE_ALREADY = "[1/2] RustDesk já instalado, pulando download e instalação."
HALF_DONE = ("unpacked", "half-installed", "half-configured")
READ_LIMIT = 1 << 20
# How long apt-get waits for another program to release dpkg's lock, as the
# apt module does by default.
APT_LOCK_SECONDS = 60
APT_ENV = {"DEBIAN_FRONTEND": "noninteractive", "APT_LISTCHANGES_FRONTEND": "none"}
# Root's record of the password last set: a salted scrypt hash and the
# identity files that got it.
RECORD_DIR = "/var/lib/ostrelo"
PASSWORD_RECORD = RECORD_DIR + "/client-password"
SCRYPT = {"n": 1 << 14, "r": 8, "p": 1, "dklen": 32}


class Stop(Exception):
    """Ends the host's part with this message; nothing after it runs."""


# ---------------------------------------------------------------- the account's rights

def _as_account(account, work):
    """Runs work() in a child process with the account's user ID and groups
    (as root for None); (exit status, bytes the child wrote to the pipe)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns
        status = 1
        try:
            os.close(r)
            if account is not None:
                os.setgroups(os.getgrouplist(account.pw_name, account.pw_gid))
                os.setresgid(account.pw_gid, account.pw_gid, account.pw_gid)
                os.setresuid(account.pw_uid, account.pw_uid, account.pw_uid)
            status = work(w)
        except FileNotFoundError:
            status = 2
        except BaseException:  # noqa: B036 - the child reports by its status only
            status = 1
        finally:
            os._exit(status)
    os.close(w)
    chunks = []
    with os.fdopen(r, "rb") as f:
        while True:
            chunk = f.read(65536)
            if not chunk:
                break
            chunks.append(chunk)
    _, wstatus = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(wstatus), b"".join(chunks)


def read_file(account, path):
    """The file's bytes read with the account's rights, not following a link
    at its end; None when it is missing, not a regular file or unreadable."""
    def work(w):
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return 3
            data = f.read(READ_LIMIT + 1)
        view = memoryview(data)
        while view:
            n = os.write(w, view)
            view = view[n:]
        return 0
    status, data = _as_account(account, work)
    return data if status == 0 else None


def remove_file(account, path, and_empty_dir=False):
    """Removes the file with the account's rights (the directory too when it
    is left empty); whether the file was there."""
    def work(_w):
        try:
            os.unlink(path)
        except FileNotFoundError:
            return 2
        if and_empty_dir:
            try:
                os.rmdir(os.path.dirname(path))
            except OSError:
                pass
        return 0
    status, _ = _as_account(account, work)
    if status not in (0, 2):
        raise Stop("could not remove %s" % path)
    return status == 0


def replace_whole(path, fill, mode):
    """A new file at path, as root: fill(f) writes it into a temporary file
    beside path (mode `mode`), synced, then renamed over path."""
    fd, temp = tempfile.mkstemp(prefix=".ostrelo-", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "wb") as out:
            fill(out)
            os.fchmod(out.fileno(), mode)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def edit_identity(account, path, edit, make_dir=True):
    """Changes the identity file at path with the account's rights (root's
    for None): the file read without following a link at its end (None when
    it is missing), edit(bytes or None) gives the new content (None: leave
    it), which is written whole beside it (mode 0600) and renamed over it;
    the directory made (0700) when missing and `make_dir`. Whether it was
    changed; IdentityError with the reason when it could not be."""
    directory, name = os.path.split(path)

    def work(w):
        try:
            if make_dir:
                os.makedirs(directory, 0o700, exist_ok=True)
            dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError as e:
            if not make_dir:
                return 3
            _write_all(w, ("%s: %s" % (directory, e.strerror)).encode())
            return 1
        except OSError as e:
            _write_all(w, ("%s: %s" % (directory, e.strerror)).encode())
            return 1
        try:
            try:
                fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                             dir_fd=dfd)
                with os.fdopen(fd, "rb") as f:
                    if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                        _write_all(w, b"not a regular file")
                        return 1
                    data = f.read(READ_LIMIT + 1)
            except FileNotFoundError:
                data = None
            if data is not None and len(data) > READ_LIMIT:
                _write_all(w, b"larger than 1 MiB")
                return 1
            try:
                new = edit(data)
            except IdentityError as e:
                _write_all(w, ("%s; left as it was" % e).encode())
                return 1
            if new is None:
                return 3
            temp = ".ostrelo-%s" % os.urandom(6).hex()
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o600, dir_fd=dfd)
            try:
                with os.fdopen(fd, "wb") as f:
                    f.write(new)
                    os.fchmod(f.fileno(), 0o600)
                    f.flush()
                    os.fsync(f.fileno())
                os.rename(temp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
            except BaseException:
                os.unlink(temp, dir_fd=dfd)
                raise
            os.fsync(dfd)
            return 0
        except OSError as e:
            _write_all(w, (e.strerror or str(e)).encode())
            return 1
        finally:
            os.close(dfd)

    status, why = _as_account(account, work)
    if status not in (0, 3):
        raise IdentityError(why.decode("utf-8", "replace") or "exit status %d" % status)
    return status == 0


def write_identity(account, path, password):
    """Sets the password in the identity file at path with the account's
    rights (root's for None); the file made when missing."""
    try:
        edit_identity(account, path, lambda data: with_password(data, password, tomllib))
    except IdentityError as e:
        raise Stop("could not set the client's password in %s: %s" % (path, e)) from None


def remove_password(account, path):
    """Takes the password out of the identity file at path with the
    account's rights (root's for None), every other line kept; whether it
    held one. A missing file is left missing."""
    def edit(data):
        return None if data is None else without_password(data, tomllib)
    try:
        return edit_identity(account, path, edit, make_dir=False)
    except IdentityError as e:
        raise Stop("could not take the client's password out of %s: %s" % (path, e)) from None


# ---------------------------------------------------------------- the host

class Host:
    def __init__(self, module):
        self.m = module
        # What the run changed on the host, in words (the outcome's changes).
        self.changes = []

    def run(self, argv, env=None, check_rc=False):
        rc, out, err = self.m.run_command(argv, environ_update=env or {}, check_rc=False)
        if check_rc and rc != 0:
            raise Stop("%s: exit status %d: %s" % (" ".join(argv), rc,
                                                   (err or out).strip().splitlines()[-1:]))
        return rc, out, err

    def has(self, program):
        return self.m.get_bin_path(program) is not None

    def packages(self, *names):
        """name -> (dpkg's status, version); missing names are not known."""
        rc, out, _ = self.run(["dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Version}\n"]
                              + list(names))
        found = {}
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) == 3 and parts[1]:
                found[parts[0]] = (parts[1], parts[2])
        return found

    def control_file(self, package, name):
        rc, out, _ = self.run(["dpkg-query", "--control-show", package, name])
        return out if rc == 0 else None

    def unit_known(self, unit):
        """Whether systemd knows the unit (active or not), as ostrelo asks it:
        without systemctl, or where systemd is not running (systemctl then
        fails), it does not."""
        if not self.has("systemctl"):
            return False
        rc, out, _ = self.run(["systemctl", "show", "--property=LoadState", "--value", unit])
        return rc == 0 and out.strip() == "loaded"


class ServiceStopped:
    """The client's service stopped for the block when it runs, and started
    again after it, whatever way the block ends; while it is stopped the
    signals that would end the module are held, and act after the start. A
    stop that systemd does not carry out leaves the service running as it
    was and ends the host's part before anything is written. Where the
    service does not run, nothing is stopped or started."""

    def __init__(self, host):
        self.host = host
        self.mask = None

    def _active(self):
        return self.host.run(["systemctl", "is-active", "--quiet", SERVICE])[0] == 0

    def __enter__(self):
        if not (self.host.unit_known(SERVICE) and self._active()):
            return self
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
        rc, out, err = self.host.run(["systemctl", "stop", SERVICE])
        if rc != 0 or self._active():
            # The stop may have taken it down after all.
            if not self._active():
                self.host.run(["systemctl", "start", SERVICE])
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            said = " ".join((err or out).split()) or "the service is still active"
            raise Stop("could not stop %s (systemctl stop %s: exit status %d: %s); nothing "
                       "was written, the service runs as it did" % (SERVICE, SERVICE, rc, said))
        self.mask = mask
        return self

    def __exit__(self, exc_type, exc, tb):
        if self.mask is None:
            return False
        try:
            rc, out, err = self.host.run(["systemctl", "start", SERVICE])
        finally:
            mask, self.mask = self.mask, None
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        if rc != 0:
            why = "systemctl start %s: exit status %d: %s" % (SERVICE, rc,
                                                              " ".join((err or out).split()))
            if isinstance(exc, Stop):
                raise Stop("%s; and %s" % (exc, why)) from None
            raise Stop(why)
        return False


def graphical_sessions(host):
    """user -> the types of that user's active graphical logind sessions (class
    user, state active, type x11 or wayland)."""
    if not host.has("loginctl"):
        return {}
    rc, out, _ = host.run(["loginctl", "list-sessions", "--no-legend"])
    ids = [line.split()[0] for line in out.splitlines() if line.split()] if rc == 0 else []
    blocks = []
    if ids:
        props = ["-p", "Name", "-p", "Class", "-p", "State", "-p", "Type"]
        rc, out, _ = host.run(["loginctl", "show-session"] + ids + props)
        blocks = out.split("\n\n") if rc == 0 else []
        if len([b for b in blocks if b.strip()]) != len(ids):
            # A session ended in between: ask for each on its own.
            blocks = []
            for s in ids:
                rc, out, _ = host.run(["loginctl", "show-session", s] + props)
                if rc == 0:
                    blocks.append(out)
    users = {}
    for block in blocks:
        p = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
        if (p.get("Class") == "user" and p.get("State") == "active"
                and p.get("Type") in ("x11", "wayland") and p.get("Name")):
            users.setdefault(p["Name"], set()).add(p["Type"])
    return users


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
    conf = gdm_wayland_login()
    if conf:
        notes.append("gdm3's login screen runs on Wayland (no WaylandEnable=false under "
                     "[daemon] in %s): the client cannot serve it, so nobody can connect "
                     "while no one is logged in" % conf)
    return notes


def client_version(states):
    """dpkg's version of the client's package, or None when dpkg does not know it."""
    status, version = states.get(CLIENT_PACKAGE, ("", ""))
    return version or None if status and not status.endswith(" not-installed") else None


def client_version_notes(host, version):
    """A warning when the installed client is older than the release ostrelo
    installs."""
    if not version or version == CLIENT_RELEASE:
        return []
    rc, _, _ = host.run(["dpkg", "--compare-versions", version, "lt", CLIENT_RELEASE])
    if rc != 0:
        return []
    return ["the installed client is RustDesk %s, older than %s: ostrelo keeps an installed "
            "client as it is (remove it, or upgrade it, and run again)"
            % (version, CLIENT_RELEASE)]


def client_missing(host, states):
    """As ostrelo judges it: no client program, or dpkg left its package half done."""
    if host.m.get_bin_path("rustdesk") is None and not os.path.exists(CLIENT_PATH):
        return True
    status = states.get(CLIENT_PACKAGE, ("", ""))[0]
    return status.split(" ")[-1] in HALF_DONE


def settings_files(account, root_dir, with_root):
    """[(path, account whose rights read it)] of the settings ostrelo writes."""
    files = [(os.path.join(account.pw_dir, ".config", "rustdesk", SETTINGS), account)]
    if with_root:
        root_file = os.path.join(root_dir, ".config", "rustdesk", SETTINGS)
        if root_file != files[0][0]:
            files.append((root_file, None))
    return files


def snapshot(files):
    return {path: read_file(who, path) for path, who in files}


def text(data):
    return "" if data is None else data[:READ_LIMIT].decode("utf-8", "replace")


def diffs(before, after):
    return [{"before_header": p, "after_header": p, "before": text(before.get(p)),
             "after": text(after.get(p))}
            for p in after if before.get(p) != after.get(p)]


file_sha256 = client_deb.sha256_of


# ---------------------------------------------------------------- the password

def identity_files(account, root_dir):
    """[(path, account whose rights write it)] of the identity files that
    carry the password: the account's and the superuser's. The desk's process
    takes the superuser's identity only when it holds an ID and a key pair,
    and else keeps its own and later sends it to the service: so both."""
    files = [(os.path.join(account.pw_dir, ".config", "rustdesk", IDENTITY), account)]
    root_file = os.path.join(root_dir, ".config", "rustdesk", IDENTITY)
    if root_file != files[0][0]:
        files.append((root_file, None))
    return files


def _scrypt(password, salt):
    return hashlib.scrypt(password.encode("utf-8"), salt=salt, maxmem=64 << 20, **SCRYPT)


def read_record():
    """The record of the password last set, or None (missing, not root's own,
    readable by others, not a record)."""
    try:
        fd = os.open(PASSWORD_RECORD, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode) or st.st_uid != 0 or st.st_mode & 0o077:
            return None
        try:
            record = json.loads(f.read(65536))
        except ValueError:
            return None
    return record if isinstance(record, dict) else None


def record_holds(record, password, paths):
    """Whether the record says that this password was set in these files."""
    try:
        if not set(paths) <= set(record["files"]) or record["scrypt"] != SCRYPT:
            return False
        salt, digest = base64.b64decode(record["salt"]), base64.b64decode(record["hash"])
    except (KeyError, TypeError, ValueError):
        return False
    return hmac.compare_digest(_scrypt(password, salt), digest)


def write_record(password, paths):
    os.makedirs(RECORD_DIR, 0o700, exist_ok=True)
    os.chmod(RECORD_DIR, 0o700)
    salt = os.urandom(16)
    record = {"scrypt": SCRYPT, "salt": base64.b64encode(salt).decode(),
              "hash": base64.b64encode(_scrypt(password, salt)).decode(), "files": sorted(paths)}
    replace_whole(PASSWORD_RECORD, lambda f: f.write(json.dumps(record).encode()), 0o600)


def password_current(files, password):
    """Whether the password is set already: the record says so, and each
    identity file still holds a password."""
    record = read_record()
    if record is None or not record_holds(record, password, [p for p, _ in files]):
        return False
    held = snapshot(files)
    return all(holds_password(held[p]) for p, _ in files)


def set_password(host, files, password):
    """Writes the password into the identity files with the client's service
    stopped (by the caller already, or here), and starts it again after if it
    ran."""
    with ServiceStopped(host):
        for path, who in files:
            write_identity(who, path, password)
        write_record(password, [p for p, _ in files])


# ---------------------------------------------------------------- the package

def package_needed(host, pkg, states):
    """Whether the host lacks exactly this ostrelo package (name, version and
    every file's digest)."""
    status, version = states.get(pkg["name"], ("", ""))
    if status != "install ok installed" or version != pkg["version"]:
        return True
    if pkg["md5sums"]:
        installed = host.control_file(pkg["name"], "md5sums")
        return installed is None or sorted(installed.split("\n")) != sorted(pkg["md5sums"].split("\n"))
    return False


def place_copy(pkg, remote_dir, upload):
    """Puts the uploaded package into remote_dir, checked against its digest."""
    if file_sha256(upload) != pkg["sha256"]:
        raise Stop("the package sent to the host does not have the SHA-256 of %s" % pkg["file"])
    os.makedirs(remote_dir, 0o755, exist_ok=True)

    def fill(out):
        with open(upload, "rb") as src:
            shutil.copyfileobj(src, out)
        os.fchown(out.fileno(), 0, 0)

    replace_whole(os.path.join(remote_dir, pkg["file"]), fill, 0o644)


def install_package(host, path):
    host.run(["apt-get", "install", "-y", "-q", "--reinstall", "--allow-downgrades",
              "-o", "DPkg::Lock::Timeout=%d" % APT_LOCK_SECONDS,
              "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
              path], env=APT_ENV, check_rc=True)
    host.changes.append("installed %s" % os.path.basename(path))


# ---------------------------------------------------------------- the outcome

def install_client(host, client, plan, p, outcome, states):
    """The client's package sent from the controller installed (or put over
    an older client) before ostrelo runs, which then finds it. An upgrade
    keeps the client's identity: dpkg's scripts stop the service once and
    start it once, and touch no identity file."""
    try:
        if p.get("client_upload"):
            # Checked against the pinned digest, as the ostrelo package's copy.
            place_copy(client, p["remote_dir"], p["client_upload"])
        outcome["changed"] = True
        if plan == client_deb.UPGRADE:
            outcome["client_version_before"] = client_version(states)
        client_deb.install(lambda argv, env=None: host.run(argv, env=env), host.packages,
                           client, p["remote_dir"])
        host.changes.append(
            "upgraded the client from %s to %s" % (outcome["client_version_before"],
                                                   client["version"])
            if plan == client_deb.UPGRADE else "installed the client %s" % client["file"])
    except client_deb.ClientDebError as e:
        raise Stop(str(e)) from None


def ostrelo_outcome(rc, lines):
    result = ("failed" if rc != 0 else "installed" if LINE_INSTALLED in lines
              else "already installed" if LINE_ALREADY in lines else "unknown")
    files = [x[len("  Arquivo  : "):] for x in lines if x.startswith("  Arquivo  : ")]
    return {"result": result,
            "warnings": [x for x in lines if x.startswith("aviso: ")],
            "errors": [x for x in lines if x.startswith("ERRO: ")],
            "file": files[0] if files else ""}


def client_id(host, seconds):
    """(the client's ID or None, a warning or None)."""
    rc, out, _ = host.run(["timeout", "--kill-after=2", str(seconds), "rustdesk", "--get-id"])
    digits = [x.strip() for x in out.splitlines() if x.strip().isdigit() and x.strip().isascii()]
    if digits:
        return digits[-1], None
    if rc in (124, 137):
        return None, "rustdesk --get-id did not answer within %d s" % seconds
    return None, "rustdesk --get-id gave no ID (exit status %d)" % rc


def present(module, host, p, account, outcome, files):
    pkg = p["package"]
    states = host.packages(pkg["name"], CLIENT_PACKAGE)
    missing = client_missing(host, states)
    needed = package_needed(host, pkg, states)
    client = p.get("client")
    client_plan = client_deb.plan(host.run, client, missing, client_version(states))
    copy = os.path.join(p["remote_dir"], pkg["file"])
    expected = pkg["settings"].encode("utf-8")
    if missing:
        # The client's package starts its service where systemd runs.
        files = settings_files(account, outcome["_root"], os.path.isdir("/run/systemd/system"))
    before = snapshot(files)
    # As ostrelo judges them: when every file holds the host and key of the
    # package's settings, it leaves them all alone; otherwise it writes each
    # one whole.
    wanted = server_values(expected, tomllib)
    settings_change = not all(holds_settings(data, wanted, tomllib) for data in before.values())

    desktop = desktop_notes(account.pw_name, outcome["session_type"])
    password = p["client_password"] or None
    identities = identity_files(account, outcome["_root"])
    new_password = password is not None and not password_current(identities, password)

    if module.check_mode:
        changes = diffs(before, {path: expected for path in before} if settings_change else {})
        outcome["client_version"] = client_version(states)
        outcome["warnings"] += client_version_notes(host, outcome["client_version"]) + desktop
        outcome["result"] = ("would install" if missing else
                             "would upgrade" if client_plan == client_deb.UPGRADE else
                             "would configure" if changes or new_password else "unchanged")
        outcome["changed"] = bool(missing or changes or needed or new_password or client_plan)
        if client_plan:
            outcome["warnings"].append("would %s the client %s sent from the controller" % (
                client_plan, client["version"]))
        if password is not None:
            outcome["password"] = "would set" if new_password else "unchanged"
        if needed:
            outcome["warnings"].append("would install the package %s %s" % (pkg["name"],
                                                                            pkg["version"]))
        if changes and not missing:
            outcome["warnings"].append("would configure %s's settings: %s" % (
                account.pw_name, ", ".join(d["after_header"] for d in changes)))
        if new_password:
            outcome["warnings"].append("would set the password")
        return {"changed": outcome["changed"], "diff": changes}

    changed = False
    uploads = [what for what, wanted, held, sent in (
        ("ostrelo", needed, lambda: file_sha256(copy) == pkg["sha256"], p.get("upload")),
        ("client", client_plan, lambda: client_deb.has_copy(client, p["remote_dir"]),
         p.get("client_upload"))) if wanted and not sent and not held()]
    if uploads:
        return {"needs_upload": uploads}
    if needed:
        if file_sha256(copy) != pkg["sha256"]:
            place_copy(pkg, p["remote_dir"], p["upload"])
        install_package(host, copy)
        changed = outcome["changed"] = True
    if client_plan:
        install_client(host, client, client_plan, p, outcome, states)
        changed = True
    if not os.access(OSTRELO, os.X_OK):
        raise Stop("%s is not there after the package was installed" % OSTRELO)

    env = dict(p["env"] or {})
    env.update(SUDO_USER=account.pw_name, SUDO_UID=str(account.pw_uid),
               SUDO_GID=str(account.pw_gid))
    # The settings and the password both to change: the service is stopped
    # once, here, for both. ostrelo then finds it stopped, writes the
    # settings and leaves the start to the module, after the password.
    with ServiceStopped(host) if settings_change and new_password and not missing \
            else contextlib.nullcontext():
        rc, out, err = host.run([OSTRELO], env={k: str(v) for k, v in env.items()})
        lines = out.splitlines()
        outcome.update(ostrelo_outcome(rc, lines), rc=rc)
        if client_plan and rc == 0:
            outcome["result"] = "upgraded" if client_plan == client_deb.UPGRADE else "installed"
        # The files the run may have touched, now that the client is installed.
        files = settings_files(account, outcome["_root"], host.unit_known(SERVICE))
        after = snapshot(files)
        changes = diffs(before, after)
        after_states = host.packages(CLIENT_PACKAGE)
        changed = changed or bool(changes) or (after_states.get(CLIENT_PACKAGE)
                                               != states.get(CLIENT_PACKAGE))
        outcome["client_version"] = client_version(after_states)
        outcome["warnings"] += client_version_notes(host, outcome["client_version"])
        # What a failure from here on reports as changed.
        outcome["changed"] = changed
        if rc == 0 and password is not None:
            if not new_password:
                outcome["password"] = "unchanged"
            else:
                set_password(host, identities, password)
                outcome["password"] = "set"
                changed = True
    if rc == 0:
        outcome["id"], warning = client_id(host, p["id_timeout"])
        if warning:
            outcome["warnings"].append(warning)
    outcome["warnings"] += desktop
    outcome["changed"] = changed
    res = {"changed": changed, "diff": changes, "stdout": out, "stderr": err, "rc": rc}
    if rc != 0:
        tail = outcome["errors"] or (lines[-1:] + err.splitlines())[-2:]
        res.update(failed=True, msg="ostrelo ended with exit status %d: %s" % (rc, " ".join(tail)))
    return res


def every_identity(files):
    """[(path, account whose rights read and write it)] of the identity files
    on the host: `files`, then every account's that exists (the desk's
    process keeps a copy of the superuser's identity in the home of whoever
    sits at the desk, a display manager's account at the login screen), one
    entry per path."""
    found, seen = list(files), {path for path, _ in files}
    for entry in pwd.getpwall():
        if not os.path.isabs(entry.pw_dir or ""):
            continue
        path = os.path.join(entry.pw_dir, ".config", "rustdesk", IDENTITY)
        if path not in seen and os.path.lexists(path):
            seen.add(path)
            found.append((path, None if entry.pw_uid == 0 else entry))
    return found


def check_server(p, outcome, res):
    """After the configuration of a host that did not fail, also in check
    mode: the server the package's settings name, as this host reaches it. A
    port not open is a warning, or with require_server the host's failure;
    the configuration stays as it is."""
    outcome["server"] = None
    if p["state"] != "present" or res.get("failed") or res.get("needs_upload"):
        return
    cpu = time.process_time()
    values = server_values(p["package"]["settings"].encode("utf-8"), tomllib)
    outcome["server"], problem = reach.check(reach.host_of(values[0] if values else ""),
                                             p["server_timeout"])
    res["server_cpu_seconds"] = round(time.process_time() - cpu, 4)
    if problem and p["require_server"]:
        outcome["result"] = "failed"
        outcome["errors"].append("%s (ostrelo_require_server)" % problem)
        res.update(failed=True, msg=problem)
    elif problem:
        outcome["warnings"].append(problem)


def absent(module, host, p, account, outcome):
    pkg = p.get("package")
    names = [CLIENT_PACKAGE, "ostrelo"]
    states = host.packages(*names)
    installed = [n for n in names if n in states and states[n][0].split(" ")[-1] != "not-installed"]
    remove = []  # (path, rights)
    identities = []  # (path, rights) of the identity files the rollout set a password in
    if account is not None:
        folder = os.path.join(account.pw_dir, ".config", "rustdesk")
        remove.append((os.path.join(folder, SETTINGS), account))
        identities.append((os.path.join(folder, IDENTITY), account))
    root_folder = os.path.join(outcome["_root"], ".config", "rustdesk")
    remove.append((os.path.join(root_folder, SETTINGS), None))
    identities.append((os.path.join(root_folder, IDENTITY), None))
    if p["remove_identity"]:
        remove += identities
    remove.append((PASSWORD_RECORD, None))
    if pkg:
        copies = [os.path.join(p["remote_dir"], pkg["file"])]
    else:
        copies = sorted(glob.glob(os.path.join(glob.escape(p["remote_dir"]), "ostrelo_*.deb")))
    found = snapshot(remove)
    present_files = [(path, who) for path, who in remove if found[path] is not None]
    present_copies = [c for c in copies if os.path.lexists(c)]
    # The password the rollout set (its record says so) is taken out of
    # every identity file that holds one, the rest of each file kept; those
    # removed whole need no edit.
    holding = []
    if found[PASSWORD_RECORD] is not None:
        removed = {path for path, _ in present_files}
        candidates = [(path, who) for path, who in every_identity(identities)
                      if path not in removed]
        held = snapshot(candidates)
        holding = [(path, who) for path, who in candidates if holds_password(held[path])]
        outcome["password"] = ("would remove" if module.check_mode else "removed") \
            if holding else None
    changed = bool(installed or present_files or present_copies or holding)
    outcome["result"] = "would remove" if module.check_mode else "removed"
    outcome["changed"] = changed
    # Only the settings files are shown: an identity file holds the client's
    # keys.
    changes = [{"before_header": path, "after_header": path,
                "before": text(found[path]), "after": ""}
               for path, _ in present_files if os.path.basename(path) == SETTINGS]
    gone = [path for path, _ in present_files] + present_copies
    if module.check_mode:
        if installed:
            outcome["warnings"].append("would purge %s" % ", ".join(installed))
        if holding:
            outcome["warnings"].append("would take the client's password out of %s"
                                       % ", ".join(path for path, _ in holding))
        if gone:
            outcome["warnings"].append("would remove %s" % ", ".join(gone))
        return {"changed": changed, "diff": changes}
    if not changed:
        return {"changed": False, "diff": changes}
    if installed:
        # The client's package scripts stop its service and every process of
        # it, which would otherwise write its identity back from memory.
        host.run(["apt-get", "purge", "-y", "-q", "-o", "DPkg::Lock::Timeout=%d" % APT_LOCK_SECONDS]
                 + installed, env=APT_ENV, check_rc=True)
        host.changes.append("purged %s" % ", ".join(installed))
    # Before the record goes: a host that fails here keeps it, and the next
    # removal tries again.
    edited = [path for path, who in holding if remove_password(who, path)]
    if edited:
        host.changes.append("took the client's password out of %s" % ", ".join(edited))
    for path, who in present_files:
        remove_file(who, path, and_empty_dir=True)
    for c in present_copies:
        os.unlink(c)
        try:
            os.rmdir(p["remote_dir"])
        except OSError:
            pass
    if gone:
        host.changes.append("removed %s" % ", ".join(gone))
    return {"changed": True, "diff": changes}


def change_notes(host, res, outcome, name):
    """What a real run changed on the host, in words: what the host's steps
    recorded, the settings files whose content changed, the password."""
    notes = list(host.changes)
    written = [d["after_header"] for d in res.get("diff") or []]
    if written and outcome["result"] != "removed":
        notes.append("configured %s's settings: %s" % (name, ", ".join(written)))
    if outcome["password"] == "set":
        notes.append("set the password")
    return notes


def main():
    module = AnsibleModule(
        argument_spec=dict(OPTIONS, package={"type": "dict"}, upload={"type": "path"},
                           client={"type": "dict"}, client_upload={"type": "path"}),
        required_if=[("state", "present", ("package",))],
        supports_check_mode=True,
    )
    p = module.params
    host = Host(module)
    sessions = graphical_sessions(host)
    name, source, account, notes = choose_account(host, p["user"], sessions)
    try:
        root_dir = pwd.getpwnam("root").pw_dir or "/root"
    except KeyError:
        root_dir = "/root"
    outcome = {"rc": None, "result": None, "user": name, "user_source": source, "id": None,
               "client_version": None, "session_type": session_type(sessions, name),
               "password": None, "changed": False, "changes": [], "warnings": [], "errors": [],
               "file": "",
               "client_version_before": None, "_notes": notes, "_root": root_dir}
    try:
        if p["state"] == "absent":
            if account is None:
                notes.append("this host has no account %s: only the superuser's files removed"
                             % name)
            res = absent(module, host, p, account, outcome)
        else:
            if account is None:
                raise Stop("this host has no account %s (%s); nothing was changed here"
                           % (name, "ostrelo_user" if source == "named" else source))
            files = settings_files(account, root_dir, host.unit_known(SERVICE))
            res = present(module, host, p, account, outcome, files)
    except Stop as e:
        outcome["result"] = "failed"
        outcome["errors"].append(str(e))
        res = {"failed": True, "msg": str(e), "changed": outcome["changed"]}
    outcome["changes"] = [] if module.check_mode else change_notes(host, res, outcome, name)
    check_server(p, outcome, res)
    outcome.pop("_root", None)
    outcome["warnings"] = outcome.pop("_notes") + outcome["warnings"]
    if res.get("needs_upload"):
        module.exit_json(changed=False, needs_upload=res["needs_upload"])
    if not module._diff:
        res.pop("diff", None)
    res["outcome"] = outcome
    if res.pop("failed", False):
        module.fail_json(**res)
    module.exit_json(**res)


if __name__ == "__main__":
    main()
