#!/usr/bin/python3
"""The fleet rollout: deploy/ansible/ostrelo.yml run by a controller over real
OpenSSH against eight throw-away hosts (tests/fleet/fleet.py), in these rollouts:

  0. a host whose SSH key the controller does not know is not logged in to;
  1. every host fresh: installed; on each the chosen account's settings file
     (the named desk account, the one graphical session's user, or the
     connecting account) written and owned by it; each report line has the
     account, how it was chosen and the client's ID;
  2. the same again, once the clients have written their settings back in
     their own form: already installed, the same accounts and IDs, nothing
     changed on any host (each settings file the very file the client left),
     no client's service stopped or started; the client's password holds
     after a restart;
  2b. --check --diff: what a real run would do, a new password among it; the
     desks whose files are in the client's form unchanged;
  2c. that new password set on a host whose client's service is stopped and
     whose superuser's identity is gone, at Ansible's highest verbosity; on
     another host the settings and a new password at once: one stop, one
     start;
  2d. a password given with pipelining off: refused, nothing changed;
  3. hosts in trouble in one rollout: a named account the host lacks, a client
     that answers neither its IPC nor --get-id, a package system busy past
     ostrelo's bound,
     a client dependency no repository offers, a host whose sshd is stopped,
     two whose client's unit refuses a manual stop (ostrelo's stop, the
     module's); the other unaffected; each desk's verdict (ready, or its
     blockers) and the hosts to run again in the retry file;
  3b. the summary's command: --limit @retry file runs those hosts only, and the
     file keeps the ones still in trouble; 3c. a run in which every host
     completes removes it;
  4. a rolling rollout whose first host fails: it stops there, the others are
     reported as not attempted and none of them is logged in to;
  5. a rolling rollout in which one host of the second batch fails: the
     rest of that batch completes, the third batch is not attempted;
  5b-5c. the server from each desk, with a stand-in server's ports refused,
     filtered, or its name not resolving on one host each: warnings in a
     check run, failures with ostrelo_require_server;
  6-8. the removal, with --check, for real and again;
  9. the collection from ansible-galaxy, its role from a site playbook;
  10. a desk account's identity file that is not TOML: the host fails, the
     file is left as it was, the client's service runs again;
  11. a hang-up while the module has the client's service stopped: held until
     the service runs again, then the module ends by it;
  12. the client's package from the controller to hosts that cannot reach
     the release site: a package with another digest, --check, then two
     fresh hosts installed and an older client pointed at another server
     configured and upgraded (one stop, one start, its identity kept), then
     the same again;
  13. the client's service: a desk whose user pressed the client's "Stop
     service" brought back (the switch cleared in both files, the service
     enabled and started once), then left alone; a newer client than the
     pinned one left as it is with ostrelo_client_upgrade; a desk with the
     switch set left as found (ostrelo_client_service: as-found); a value of
     ostrelo_client_service the role does not know refused on every host;
  16. the client's registration and the server's list: a desk installed
     afresh with UDP to the server dropped, one behind the client's proxy
     (TCP, refused), one whose client's IPC does not answer, and the clones,
     in one rollout; the server's list closed to the controller, then asked
     from a desk (ostrelo_server_view_from).

Two hosts are clones of one disk image that held the client's identity (the
same machine ID and superuser's RustDesk.toml): both are flagged in every
report, no other host is. Three hosts get a client password from their
vault-encrypted host variables; a watcher reads every process's command line
and environment on the hosts and the controller while the rollouts run, and
afterwards the outputs, the reports, the journals and every file of the hosts
and the controller are searched: the passwords are only in the client's
identity files, the sudo password nowhere.

  rollout_test.py --deb DEB --short-lock-deb DEB --packages DIR --layer DIR --lower ROOT

DEB is the package built with the end-to-end suite's values, the second the same
with a 3 s bound on the wait for the package system; DIR the suite's packages
(tests/e2e/make_packages.sh); the layer is prepared over ROOT
(tests/e2e/harness.py prepare --lower ROOT), the fleet's Debian 12 or 13 root
(fleet.py root [--suite trixie] ROOT: the hosts' openssh-server, sudo and
systemd, and the controller's ansible-core and openssh-client).

Exit status: 0 passed, 1 failed, 77 skipped (not root, no namespaces).
"""
import argparse
import hashlib
import json
import os
import re
import secrets
import signal
import subprocess
import sys
import threading
import time
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet  # noqa: E402
from fleet import PY, SetupError, TECH, write  # noqa: E402
from client_crypto import open_sealed, seal  # noqa: E402
from constants import CONFIG_TEXT, HOST, KEY, RELEASE_PATH  # noqa: E402
from system import PKG, SKIP  # noqa: E402
from tool_run import Result  # noqa: E402

HOSTS = 8
# The hosts (by index) made from one disk image that held the client's
# identity: the same machine ID, the same RustDesk.toml of the superuser.
CLONES = (2, 3)
CLONE_MACHINE_ID = "c10ec10ec10ec10ec10ec10ec10ec10e"
CLONE_ID = "246813579"
IDENTITY = "RustDesk.toml"
ROOT_IDENTITY = "/root/.config/rustdesk/" + IDENTITY
PASSWORD_RECORD = "/var/lib/ostrelo/client-password"
# An older release of the test client (tests/e2e/make_packages.sh).
OLD_CLIENT = "rustdesk-1.2.3.deb"
REPORT = fleet.CTL + "/report.jsonl"
# The hosts to run again (ostrelo_retry), for ansible-playbook --limit @RETRY.
RETRY = fleet.CTL + "/retry"
GHOST = "visitante"        # the account that no host has
DIGITS = re.compile(r"[0-9]+")
DPKG_WARNING = re.compile(r"aviso: dpkg \[-i /tmp/ostrelo-[A-Za-z0-9]{6}/rustdesk-1\.4\.6\.deb\]: "
                          r"exit status 1")
# apt-get removes the client again and dpkg keeps it as config-files (its
# postrm), until it is purged.
NOT_INSTALLED = ("ERRO: Erro em instalação: o pacote rustdesk não ficou instalado "
                 "(estado: deinstall ok config-files); veja os avisos acima")
BUSY = ("ERRO: Erro em instalação: o sistema de pacotes continua em uso pelo processo %d "
        "(/var/lib/dpkg/lock) após 3 s")
# Holds dpkg's lock the way dpkg itself takes it (fcntl), until stopped.
LOCK_HOLDER = ("import fcntl, time\n"
               "f = open('/var/lib/dpkg/lock', 'a')\n"
               "fcntl.lockf(f, fcntl.LOCK_EX)\n"
               "time.sleep(86400)\n")
LOCK_FREE = ("import fcntl, sys\n"
             "f = open('/var/lib/dpkg/lock', 'a')\n"
             "try:\n"
             "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
             "except OSError:\n"
             "    sys.exit(1)\n")

# What the SSH logins and sudo leave on a host by themselves, whatever they
# run: the journal's records of them.
LOGIN_TRACES = ("/var/log/journal",)


def traces(path):
    return any(path == t or path.startswith(t + "/") for t in LOGIN_TRACES)


class Roles:
    """Which host plays which part."""

    def __init__(self, hosts):
        self.all = hosts
        (self.ghost, self.hang, self.session, self.connecting, self.busy, self.nodep,
         self.down, self.plain) = hosts
        # The named desk account of this host has a Wayland session.
        self.wayland = self.ghost
        # This host has an older release of the client before the first rollout.
        self.old = self.busy
        self.clones = tuple(hosts[i] for i in CLONES)
        # The hosts given a client password (ostrelo_client_password, in
        # their vault-encrypted host variables): its random core, searched
        # for everywhere, and the whole value, with characters that TOML
        # escapes. The Wayland host and the plain one get a new one later.
        self.secrets = {}
        for h, extra in ((self.session, ' "q" \\ ç'), (self.wayland, " 'a' \t"),
                         (self.plain, "")):
            self.secrets[h] = self._new_secret(extra)
        self.all_secrets = [(h.name, core) for h, (core, _) in self.secrets.items()]
        self.next_secrets = {h: self._new_secret() for h in (self.wayland, self.plain)}
        self.all_secrets += [(h.name, core) for h, (core, _) in self.next_secrets.items()]

    @staticmethod
    def _new_secret(extra=""):
        core = "pw" + secrets.token_hex(10)
        return core, core + extra

    def renew_secret(self, h):
        self.secrets[h] = self.next_secrets.pop(h)
        return self.secrets[h][1]

    def secret(self, h):
        return self.secrets[h][1] if h in self.secrets else None

    def password(self, h, state):
        """The outcome's password field on h: state where h has one."""
        return state if h in self.secrets else None

    def seat(self, h):
        """Whose desk process the client's service starts on h: the user of
        its one graphical session, else ana."""
        return h.desk if h in (self.session, self.wayland) else fleet.SERVICE_USER

    def cloned_warnings(self, h):
        if h not in self.clones:
            return []
        others = ", ".join(x.name for x in self.clones if x is not h)
        return ["the ID %s is also the ID of %s: machines cloned from one disk image with the "
                "client's identity? The server cannot tell them apart, and connections may "
                "reach the wrong desk" % (CLONE_ID, others)]

    def session_type(self, h):
        """The type of the configured account's graphical session on h."""
        return "x11" if h is self.session else "wayland" if h is self.wayland else None

    def client_version(self, h):
        return "1.2.3" if h is self.old else "1.4.6"

    def client_warnings(self, h):
        if h is not self.old:
            return []
        return ["the installed client is RustDesk 1.2.3, older than 1.4.6: ostrelo keeps an "
                "installed client as it is (remove it, or upgrade it, and run again)"]

    def desktop_warnings(self, h):
        """What the rollout says of h's desktop."""
        if h is not self.wayland:
            return []
        return ["%s's session is Wayland: the client cannot serve the login screen there and "
                "the person at the desk must approve every connection, so unattended access "
                "does not work; an X11 session (chosen at the login screen, or "
                "WaylandEnable=false in gdm3's configuration) lifts both" % h.desk]

    def chosen(self, h):
        """(account, how it is chosen) on h while it has no ostrelo_user override."""
        if h is self.session:
            return h.desk, "session"
        if h is self.connecting:
            return TECH, "connecting account"
        return h.desk, "named"

    def host_vars(self, overrides=None):
        hv = {}
        for h in self.all:
            v = {}
            if self.chosen(h)[1] == "named":
                v["ostrelo_user"] = h.desk
            if h is self.busy:
                v["ostrelo_deb"] = FLEET.deb("short-lock")
            v.update((overrides or {}).get(h, {}))
            hv[h.name] = v
        return hv


FLEET = None
ROLES = None


class Checks(Result):
    def __init__(self):
        super().__init__()
        self.plays = []
        self.notes = []

    def section(self, title):
        self.title = title

    def fail(self, msg):
        super().fail("%s: %s" % (self.title, msg))


def lines_by_host(c, play, hosts):
    """The report's lines, one per host of the fleet (a host's line replaces its
    line from an earlier rollout)."""
    names = [o.get("host") for o in play.report or []]
    c.eq("hosts in the report file, one line each", sorted(h.name for h in hosts), sorted(names))
    return {h.name: play.line(h.name) for h in hosts}


def check_line(c, h, o, want):
    """want: expected values of the report line's fields."""
    if o is None:
        c.fail("%s: no line in the report" % h.name)
        return
    got = {k: o.get(k) for k in want}
    c.eq("%s: report line %r" % (h.name, sorted(want)), want, got)


def check_id(c, h, o, ids):
    i = (o or {}).get("id")
    if not isinstance(i, str) or not DIGITS.fullmatch(i):
        c.fail("%s: the report line's id is not a string of digits: %r" % (h.name, i))
    ids[h.name] = i


def check_summary(c, play, h, result, user, id_):
    """The summary at the end has one line for the host with its result,
    account and ID."""
    for line in play.out.splitlines():
        if re.search(r"\b%s\b" % re.escape(h.name), line) and result in line \
                and (user is None or user in line) and (id_ is None or id_ in line):
            return
    c.fail("%s: no line of the summary shows %r, %r and %r" % (h.name, result, user, id_))


COUNTED = ("installed", "already installed", "failed", "unreachable", "not attempted")
COUNTED_CHECK = ("would install", "would configure", "unchanged", "failed", "unreachable",
                 "not attempted")


def check_counts(c, play, counts, check_mode=False):
    """The summary's count of each outcome: those every run of its kind counts,
    and the others given."""
    want = dict.fromkeys(COUNTED_CHECK if check_mode else COUNTED, 0)
    want.update(counts)
    for line in play.out.splitlines():
        m = re.fullmatch(r"(\d+) host\(s\): (.*)", line.strip())
        if m:
            got = {k: int(v) for k, v in (part.rsplit(" ", 1) for part in m.group(2).split(", "))}
            c.eq("the summary's host count", sum(want.values()), int(m.group(1)))
            c.eq("the summary's count of each outcome", want, got)
            return
    c.fail("the summary has no line 'N host(s): OUTCOME COUNT, ...'")


def server_of(data):
    """(custom-rendezvous-server, relay-server, key) that a settings file
    gives the client, or None."""
    try:
        options = tomllib.loads(data.decode()).get("options")
    except (AttributeError, UnicodeDecodeError, tomllib.TOMLDecodeError):
        return None
    if not isinstance(options, dict):
        return None
    return tuple(options.get(k) for k in ("custom-rendezvous-server", "relay-server", "key"))


OURS = (HOST, HOST, KEY)
# What the client adds to its settings file when it writes it back in its own
# form, seconds after it started.
CLIENT_FORM = b"local-ip-addr = "


def check_settings(c, h, user):
    """The account's settings file: our server, in the form ostrelo writes or
    in the client's own (where the account's client process wrote it back),
    owned by it, 0644 (0600 where that process, which writes its files so,
    has written it)."""
    path = h.settings(user)
    st = h.file_state(path)
    if st is None:
        c.fail("%s: %s was not written" % (h.name, path))
        return None
    seat = ROLES.seat(h) == user
    c.eq("%s: %s server, owner, mode" % (h.name, path),
         (OURS, "%s:%s" % (user, user), "0o600" if seat else "0o644"),
         (server_of(st["data"]), st["owner"], st["mode"]))
    if not seat and st["data"] != CONFIG_TEXT:
        c.fail("%s: %s, which no client process writes, is not ostrelo's: %r"
               % (h.name, path, st["data"]))
    return st


def check_kept(c, h, path, kept):
    """The file at path on h is the file of state `kept`, byte for byte."""
    st = h.file_state(path)
    c.eq("%s: %s (inode, content) kept" % (h.name, path),
         ((kept or {}).get("ino"), (kept or {}).get("data")),
         ((st or {}).get("ino"), (st or {}).get("data")))


def settings_paths(h, user):
    """The settings files a rollout reads on h: the account's and the
    superuser's."""
    return [h.settings(user), ROOT_SETTINGS]


# What the desk's process logs once it has written its settings back in the
# client's own form.
FORM_WRITTEN = "server: wrote its settings in its own form"


def form_written(h):
    """Whether the desk's process of the client's running service has written
    its settings in its own form: its line in the journal of this start of the
    service (an earlier start's line does not count)."""
    invocation = h.inside(["systemctl", "show", "-P", "InvocationID", "rustdesk.service"],
                          check=False).strip()
    if not invocation:
        return False
    h.inside(["journalctl", "--sync"], check=False)
    out = h.inside(["journalctl", "--no-pager", "-o", "cat",
                    "_SYSTEMD_INVOCATION_ID=" + invocation], check=False)
    return FORM_WRITTEN in out.splitlines()


def wait_client_form(c, h, paths, seconds=20):
    """Until the client's processes on h, as the service now runs them, have
    written each of `paths` back in their own form (it holds local-ip-addr),
    as the client does seconds after it starts, and the superuser's copy is
    the seat's; a failure when they do not. A file still in the form of an
    earlier start is not enough: the restarted client writes it again, in
    another order, and would do so under a comparison that follows."""
    deadline = time.monotonic() + seconds
    seat = h.settings(ROLES.seat(h))
    while True:
        states = {p: h.file_state(p) or {} for p in set(paths) | {seat, ROOT_SETTINGS}}
        left = [p for p in paths if CLIENT_FORM not in states[p].get("data", b"")]
        if (not left and states[seat].get("data") == states[ROOT_SETTINGS].get("data")
                and form_written(h)):
            return True
        if time.monotonic() > deadline:
            c.fail("%s: the client did not write %s back in its own form within %d s"
                   % (h.name, ", ".join(left or paths), seconds))
            return False
        time.sleep(0.2)


def client_form_paths(h, user):
    """The settings files on h that the client's processes write back: the
    superuser's, and the account's where its process is the seat's."""
    return [ROOT_SETTINGS] + ([h.settings(user)] if ROLES.seat(h) == user else [])


# systemd's "Stopping UNIT..." and "Starting UNIT..." records.
UNIT_STOPPING = "de5b426a63be47a7b6ac3eaac82e2f6f"
UNIT_STARTING = "7d4958e842da4a758f6c1cdc7b36dcc5"


def service_jobs(h):
    """(stops, starts) of the client's service on h so far, from systemd's
    journal."""
    h.inside(["journalctl", "--sync"], check=False)

    def count(message_id):
        out = h.inside(["journalctl", "--no-pager", "-o", "cat", "_PID=1",
                        "UNIT=rustdesk.service", "MESSAGE_ID=" + message_id], check=False)
        return len([line for line in out.splitlines() if line.strip()])
    return count(UNIT_STOPPING), count(UNIT_STARTING)


def own_start(h, verb="start"):
    """The test's own start of the client's service: its start limit cleared
    first, so that systemd counts the runs' starts alone, however fast they
    follow each other on this machine."""
    h.inside(["systemctl", "reset-failed", "rustdesk.service"], check=False)
    h.inside(["systemctl", verb, "rustdesk.service"])


def service_state(h):
    return h.inside(["systemctl", "is-active", "rustdesk.service"], check=False).strip()


REFUSE_STOP = "/etc/systemd/system/rustdesk.service.d/fleet-refuse-stop.conf"


def unit_drop_in(h, path, text):
    """A drop-in for the client's unit on h (None removes it), systemd
    reloaded."""
    if text is None:
        h.inside(["rm", "-f", path])
    else:
        h.inside(["mkdir", "-p", os.path.dirname(path)])
        write(h.path(path), text)
    h.inside(["systemctl", "daemon-reload"])


def check_no_settings(c, h, user):
    path = h.settings(user)
    if path and h.file_state(path) is not None:
        c.fail("%s: %s was written, but %s is not the account chosen there" % (h.name, path, user))


def check_recap(c, play, expected):
    """expected: host name -> (unreachable, failed) in the play recap."""
    got = {n: (r["unreachable"], r["failed"]) for n, r in play.recap.items()}
    c.eq("hosts in the recap and their (unreachable, failed)", expected, got)


def check_changed(c, play, expected):
    """expected: host name -> its count of changed tasks in the recap."""
    c.eq("hosts in the recap and their changed count", expected,
         {n: r["changed"] for n, r in play.recap.items()})


# ==================================================================== the client's identity

# The superuser's RustDesk.toml the cloned hosts' image held, as the client
# writes it: the ID sealed with the image's machine ID.
CLONE_IDENTITY = ("enc_id = '%s'\nsalt = 'Zx81qa'\nkey_pair = [[1, 2, 3], [4, 5]]\n"
                  "key_confirmed = true\n\n[keys_confirmed]\nrs-ny = true\n"
                  % seal(CLONE_ID, CLONE_MACHINE_ID.encode())).encode()


def cloned_identity_registered():
    """The cloned identity's fields once the client has registered with the
    suite's server: its key confirmed there too, noted under the server's
    first label as the client notes it."""
    fields = tomllib.loads(CLONE_IDENTITY.decode())
    fields["keys_confirmed"][fleet.SERVER_NAME.split(".")[0]] = True
    return fields


def identity_path(h, user):
    return None if h.home(user) is None else h.home(user) + "/.config/rustdesk/" + IDENTITY


def identity(h, path):
    """(file state, its TOML fields) of an identity file inside h; fields None
    when it is missing or not TOML."""
    st = h.file_state(path)
    if st is None:
        return None, None
    try:
        return st, tomllib.loads(st["data"].decode())
    except (UnicodeDecodeError, tomllib.TOMLDecodeError):
        return st, None


def held_password(h, fields):
    """(the password the fields hold, whether the client sealed it)."""
    value = (fields or {}).get("password")
    if not isinstance(value, str):
        return None, False
    opened = open_sealed(value, h.machine_id.encode())
    return (opened, True) if opened is not None else (value, False)


def check_identity(c, h, path, owner, secret, sealed=None, keep=None):
    """The identity file at path holds secret (sealed by the client when
    `sealed`), is owned by owner with mode 0600, and holds `keep` (its fields
    but the password) when given."""
    st, fields = identity(h, path)
    if st is None or fields is None:
        c.fail("%s: %s is %s" % (h.name, path, "missing" if st is None else "not TOML"))
        return None
    c.eq("%s: %s owner and mode" % (h.name, path), ("%s:%s" % (owner, owner), "0o600"),
         (st["owner"], st["mode"]))
    got, was_sealed = held_password(h, fields)
    if got != secret:
        c.fail("%s: %s does not hold the host's password (%s)" % (
            h.name, path, "none" if got is None else "another one"))
    elif sealed is not None and was_sealed != sealed:
        c.fail("%s: %s holds the password %s" % (h.name, path,
                                                  "unsealed" if sealed else "sealed"))
    if keep is not None:
        c.eq("%s: %s, every key but the password" % (h.name, path), keep,
             {k: v for k, v in fields.items() if k != "password"})
    return fields


def wait_sealed(h, paths, secret, seconds=15):
    """Until the client's processes have loaded and written back each file:
    its password sealed, and the secret's."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if all(held_password(h, identity(h, p)[1]) == (secret, True) for p in paths):
            return
        time.sleep(0.2)


def check_password_held(c, roles, h, keep=None):
    """Where the password must be for the client to hold it: the superuser's
    identity and that of the desk's process (the seat's user), both sealed by
    the client's processes that loaded them; the configured account's
    identity too."""
    secret = roles.secret(h)
    seat = identity_path(h, roles.seat(h))
    wait_sealed(h, [ROOT_IDENTITY, seat], secret)
    if keep is not None:
        # The first registration's confirmation is written a second after.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and {
                k: v for k, v in (identity(h, ROOT_IDENTITY)[1] or {}).items()
                if k != "password"} != keep:
            time.sleep(0.2)
    check_identity(c, h, ROOT_IDENTITY, "root", secret, sealed=True, keep=keep)
    check_identity(c, h, seat, roles.seat(h), secret, sealed=True)
    if roles.seat(h) != h.desk:
        # No client process loads it: the password stays as the rollout wrote it.
        check_identity(c, h, identity_path(h, h.desk), h.desk, secret, sealed=False)


def service_pid(h):
    return h.inside(["systemctl", "show", "-P", "MainPID", "rustdesk.service"],
                    check=False).strip()


# The programs that log sshd's logins: sshd itself up to OpenSSH 9.7 (Debian
# 12), the per-connection sshd-session from 9.8 on (Debian 13). Two matches on
# one field: journalctl takes either.
SSHD_COMMS = ("sshd", "sshd-session")


def ssh_logins(h):
    """How many times the technician has logged in to h (sshd's journal)."""
    out = h.inside(["journalctl", "--no-pager", "-o", "cat"]
                   + ["_COMM=" + comm for comm in SSHD_COMMS], check=False)
    return out.count("Accepted publickey for %s " % TECH)


# ==================================================================== the rollouts

def unknown_host_key(c, f, roles):
    """Before any rollout: a host whose key is not in the controller's
    known_hosts is not logged in to, and its key is not added."""
    c.section("a host whose key the controller does not know")
    stranger = roles.plain
    config = f.write_known_hosts("known_hosts-partial", [h for h in roles.all if h is not stranger])
    with open(config.replace(".config", "")) as fh:
        known = fh.read()
    rc, out = f.ping(f.inventory(roles.all, group_vars={"ansible_ssh_common_args": "-F " + config}))
    c.notes.append("ansible -m ping with %s's key unknown: exit status %d\n%s"
                   % (stranger.name, rc, out[-3000:]))
    for h in roles.all:
        if h is stranger:
            if not re.search(r"^%s \| UNREACHABLE! => " % h.name, out, re.M):
                c.fail("%s is not unreachable:\n%s" % (h.name, out[-3000:]))
        elif not re.search(r"^%s \| SUCCESS => " % h.name, out, re.M):
            c.fail("%s did not answer the ping:\n%s" % (h.name, out[-3000:]))
    with open(config.replace(".config", "")) as fh:
        c.eq("the known_hosts file after the ping", known, fh.read())
    if ssh_logins(stranger):
        c.fail("%s was logged in to" % stranger.name)
    # The count of logins that this and rollout 4 rely on sees the logins that
    # happened: one at least on every host that answered.
    for h in roles.all:
        if h is not stranger and ssh_logins(h) < 1:
            c.fail("%s answered the ping, but its journal shows no login of %s"
                   % (h.name, TECH))


# ==================================================================== at a terminal

# Reads a host_vars file as YAML with the controller's own Python and PyYAML
# (Ansible's): its keys, and for each the tag and the first line of a
# vault-encrypted value.
READ_HOST_VARS = """
import json, sys, yaml
class Loader(yaml.SafeLoader):
    pass
Loader.add_constructor("!vault", lambda loader, node: {"vault": loader.construct_scalar(node)})
data = yaml.load(open(sys.argv[1]), Loader=Loader)
print(json.dumps({k: (v["vault"].splitlines()[0] if isinstance(v, dict) and "vault" in v
                      else type(v).__name__) for k, v in (data or {}).items()}))
"""


def vault_at_terminal(c, f, roles):
    """Each client password put into its host's variables the way the
    README shows, at a terminal: deploy/ansible/client-password asks for it
    twice without showing it, ansible-vault for a new vault password (none
    is configured here); afterwards the file is one YAML mapping with the
    vault-encrypted value only. Rollout 1 then finds that value exact."""
    c.section("the client passwords put into the host variables at a terminal")
    with open(fleet.VAULT_PASSWORD_FILE) as fh:
        vault_password = fh.read().strip()
    for h in roles.secrets:
        secret = roles.secret(h)
        t = f.at_terminal([fleet.ANSIBLE_DIR + "/client-password", h.name], [
            ("Client password for %s: " % h.name, secret + "\n"),
            ("The same again: ", secret + "\n"),
            ("New Vault password: ", vault_password + "\n"),
            ("Confirm New Vault password: ", vault_password + "\n")],
            env={"ANSIBLE_VAULT_PASSWORD_FILE": None}, cwd=fleet.CTL, timeout=60)
        name = "client-password %s at a terminal" % h.name
        c.plays.append(fleet.Play(name, t.rc, t.out, None, t.elapsed, 0))
        c.notes.append("%s: exit status %s, %.1f s, prompts %r\n%s"
                       % (name, t.rc, t.elapsed, t.asked, t.out))
        c.eq("%s: exit status, prompts left unanswered" % name, (0, []), (t.rc, t.unanswered))
        for what, value in (("the password", roles.secrets[h][0]),
                            ("the vault password", vault_password)):
            if value in t.out:
                c.fail("%s: %s was shown on the terminal" % (name, what))
        path = "%s/%s.yml" % (fleet.HOST_VARS, h.name)
        rc, out = fleet.run(["python3", "-c", READ_HOST_VARS, path],
                            env=fleet.Fleet._ansible_env())
        c.eq("%s: %s read as YAML (its keys, the value's first line)" % (name, path),
             (0, {"ostrelo_client_password": "$ANSIBLE_VAULT;1.1;AES256"}),
             (rc, json.loads(out) if rc == 0 else out))
        c.eq("%s: mode of %s" % (name, path), 0o600, os.stat(path).st_mode & 0o777)


def unknown_host_key_at_terminal(c, f, roles):
    """The README's dry run at a terminal, with -K, while two hosts' keys are
    not in known_hosts and ssh is free to ask (no BatchMode): those two fail
    at once, unreachable, without ssh asking anything; the only prompt is
    sudo's password, asked once; the other host is worked on; known_hosts
    stays as it was and nobody logs in to the two."""
    c.section("unknown host keys at a terminal, with -K")
    strangers = [roles.plain, roles.ghost]
    known = roles.connecting
    config = f.write_known_hosts("known_hosts-terminal", [known], batch=False)
    with open(config.replace(".config", "")) as fh:
        known_hosts = fh.read()
    logins = {h.name: ssh_logins(h) for h in strangers}
    f.plays += 1
    inventory = "%s/inventory-%d.ini" % (fleet.CTL, f.plays)
    write(inventory, f.inventory(strangers + [known], roles.host_vars(),
                                 group_vars={"ansible_ssh_common_args": "-F " + config}))
    t = f.at_terminal(["ansible-playbook", "-i", inventory, "ostrelo.yml", "-K", "--check",
                       "--diff"], [("BECOME password: ", f.password + "\n")], timeout=150)
    name = "ansible-playbook -K --check --diff at a terminal"
    c.plays.append(fleet.Play(name, t.rc, t.out, None, t.elapsed, 0))
    c.notes.append("%s: exit status %s, %.1f s, prompts %r\n%s"
                   % (name, t.rc, t.elapsed, t.asked, t.out[-6000:]))
    c.eq("exit status (4: hosts unreachable; None: killed, still waiting after %d s)" % 150,
         4, t.rc)
    c.eq("the prompts (sudo's password, once)", ["BECOME password: "],
         [q for q, _ in t.asked])
    if "Are you sure you want to continue connecting" in t.out or "(yes/no" in t.out:
        c.fail("ssh asked whether to trust a host key:\n%s" % t.out[-3000:])
    for h in strangers:
        if not re.search(r"^fatal: \[%s\]: UNREACHABLE!.*Host key verification failed"
                         % h.name, t.out, re.M):
            c.fail("%s is not unreachable for its unknown key:\n%s" % (h.name, t.out[-3000:]))
    check_summary(c, fleet.Play(name, t.rc, t.out, None, 0, 0), known, "would install",
                  roles.chosen(known)[0], None)
    with open(config.replace(".config", "")) as fh:
        c.eq("the known_hosts file after the run", known_hosts, fh.read())
    c.eq("logins to the hosts whose keys are unknown", logins,
         {h.name: ssh_logins(h) for h in strangers})


def rollout_fresh(c, f, roles):
    c.section("rollout 1 (fresh hosts)")
    play = f.playbook(c.title, f.inventory(roles.all, roles.host_vars()), REPORT)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_recap(c, play, {h.name: (0, 0) for h in roles.all})
    check_counts(c, play, {"installed": len(roles.all) - 1, "already installed": 1})
    by_host = lines_by_host(c, play, roles.all)
    ids = {}
    for h in roles.all:
        user, source = roles.chosen(h)
        o = by_host[h.name]
        result = "already installed" if h is roles.old else "installed"
        check_line(c, h, o, {"result": result, "changed": True, "rc": 0, "user": user,
                             "user_source": source, "client_version": roles.client_version(h),
                             "password": roles.password(h, "set"), "errors": [],
                             "file": h.settings(user)})
        w = (o or {}).get("warnings")
        later = roles.desktop_warnings(h) + roles.cloned_warnings(h)
        if h is roles.old:
            c.eq("%s: the warnings (an old client kept as it is)" % h.name,
                 roles.client_warnings(h), w)
        elif w != later:
            # dpkg's stop at the missing dependency that apt-get then
            # installed is not news once the install completed.
            c.fail("%s: the warnings should be what the rollout says of the desktop and of a "
                   "cloned ID only, not dpkg's missing dependency (%r): %r" % (h.name, later, w))
        check_id(c, h, o, ids)
        check_summary(c, play, h, result, user, ids[h.name])
        check_settings(c, h, user)
        for other in {h.desk, TECH} - {user}:
            check_no_settings(c, h, other)
        c.eq("%s: dpkg status of rustdesk" % h.name,
             "install ok installed " + roles.client_version(h),
             h.inside(["dpkg-query", "-W", "-f", "${Status} ${Version}", "rustdesk"],
                      check=False).strip())
    # The clones answer the ID of their image's identity; every other host
    # has an ID of its own.
    c.eq("the cloned hosts' IDs", [CLONE_ID] * len(roles.clones),
         [ids[h.name] for h in roles.clones])
    others = [ids[h.name] for h in roles.all if h not in roles.clones]
    if len(set(others)) != len(others) or CLONE_ID in others:
        c.fail("the other hosts' IDs are not all different: %r" % ids)
    check_cloned_footer(c, play, len(roles.clones))
    # Each fresh client registered with the server within the wait, by its
    # own word and in the server's list, which has each ID once.
    for h in roles.all:
        check_registration(c, h, by_host[h.name], True, True)
    sees = "; the server sees %d" % len(set(ids.values()))
    if not any(x.startswith("ready: ") and x.endswith(sees) for x in play.out.splitlines()):
        c.fail("the summary's first line should end with %r" % sees)
    for h in roles.all:
        # The client holds the password where it was given, and the rest of
        # the cloned identity stays as the image had it.
        if h in roles.secrets:
            keep = cloned_identity_registered() if h in roles.clones else None
            check_password_held(c, roles, h, keep=keep)
        elif h.file_state(PASSWORD_RECORD) is not None:
            c.fail("%s: has a password record, but no password was given" % h.name)
    c.eq("requests to the release site (one download per host that lacked the client)",
         [("GET", "github.com", RELEASE_PATH)] * (len(roles.all) - 1),
         [(e["method"], e["host"], e["path"]) for e in f.site.site_log() if e["kind"] == "request"])
    return ids


def rollout_again(c, f, roles, ids):
    """The same again, on desks whose client has written its settings back in
    its own form: nothing changes on any host, no service is stopped or
    started, every settings file stays the file the client left."""
    c.section("rollout 2 (the same again)")
    for h in roles.all:
        wait_client_form(c, h, client_form_paths(h, roles.chosen(h)[0]))
    kept = {(h.name, path): h.file_state(path) for h in roles.all
            for path in settings_paths(h, roles.chosen(h)[0])}
    before = {h.name: h.snapshot() for h in roles.all}
    pids = {h.name: service_pid(h) for h in roles.all}
    n_requests = len(f.site.site_log())
    play = f.playbook(c.title, f.inventory(roles.all, roles.host_vars()), REPORT)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_recap(c, play, {h.name: (0, 0) for h in roles.all})
    # Nothing changed on any host, and none says it did; no client's service
    # was restarted.
    check_changed(c, play, {h.name: 0 for h in roles.all})
    check_counts(c, play, {"already installed": len(roles.all)})
    check_cloned_footer(c, play, len(roles.clones))
    c.eq("the client's service's main PID on each host", pids,
         {h.name: service_pid(h) for h in roles.all})
    by_host = lines_by_host(c, play, roles.all)
    for h in roles.all:
        user, source = roles.chosen(h)
        check_line(c, h, by_host[h.name], {
            "result": "already installed", "changed": False, "rc": 0, "user": user,
            "user_source": source, "id": ids[h.name], "client_version": roles.client_version(h),
            "session_type": roles.session_type(h), "password": roles.password(h, "unchanged"),
            "warnings": roles.client_warnings(h) + roles.desktop_warnings(h)
            + roles.cloned_warnings(h), "errors": [], "file": h.settings(user)})
        check_summary(c, play, h, "already installed", user, ids[h.name])
        check_settings(c, h, user)
        for path in settings_paths(h, user):
            check_kept(c, h, path, kept[h.name, path])
        changed = h.changed(before[h.name], h.snapshot())
        c.eq("%s: paths changed on the host (content, type, mode or owner)" % h.name, [],
             [p for p in changed if not traces(p)])
        c.notes.append("rollout 2: %s: changed by the logins themselves: %s"
                       % (h.name, ", ".join(p for p in changed if traces(p))))
    c.eq("connections to the release site", n_requests, len(f.site.site_log()))
    # The password holds when the desk's process starts anew (as when its user
    # logs in again) and the service with it.
    h = roles.session
    own_start(h, "restart")
    check_password_held(c, roles, h)


def check_cloned_footer(c, play, n):
    line = "%d host(s) share their ID with another host of the report (see NOTES)" % n
    if line not in play.out.splitlines():
        c.fail("the summary does not end with %r" % line)


ROOT_SETTINGS = "/root/.config/rustdesk/RustDesk2.toml"
OLD_SERVER = "rd-old.e2e.test"
OLD_TEXT = CONFIG_TEXT.replace(HOST.encode(), OLD_SERVER.encode())


def write_inside(h, path, data):
    """Over an existing file inside the host, keeping its owner and mode."""
    h.inside(["sh", "-c", 'printf %s "$1" > "$2"', "sh", data.decode(), path])


def read_report():
    try:
        with open(REPORT, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def rollout_check_diff(c, f, roles, ids):
    """--check --diff over the whole fleet: one host lacks the client, one
    names another server (the server move a new package brings), the others
    are as the package would leave them. Nothing changes on any host, the
    report file stays as it was, and each host says what a real run would do;
    the diff shows the old server and the new. The others' clients have
    written their settings back in their own form: they are unchanged."""
    c.section("rollout 2b (--check --diff)")
    missing, moved = roles.nodep, roles.plain
    for h in roles.all:
        if h not in (missing, moved):
            wait_client_form(c, h, client_form_paths(h, roles.chosen(h)[0]))
    # A new password for one host: the check run says it would set it.
    renewed = roles.wayland
    f.vault_host_var(renewed, "ostrelo_client_password", roles.renew_secret(renewed))
    missing.inside(["systemctl", "stop", "rustdesk.service"])
    missing.inside(["dpkg", "--purge", "rustdesk"])
    # The client's processes keep the settings in memory and write them back:
    # the old server is written while they are stopped, as a server move finds
    # it.
    moved.inside(["systemctl", "stop", "rustdesk.service"])
    moved_files = [moved.settings(moved.desk), ROOT_SETTINGS]
    for path in moved_files:
        write_inside(moved, path, OLD_TEXT)
    before = {h.name: h.snapshot() for h in roles.all}
    report = read_report()
    n_requests = len(f.site.site_log())
    play = f.playbook(c.title, f.inventory(roles.all, roles.host_vars()), REPORT,
                      args=["--check", "--diff"])
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_recap(c, play, {h.name: (0, 0) for h in roles.all})
    check_changed(c, play, {h.name: int(h in (missing, moved, renewed)) for h in roles.all})
    check_counts(c, play, {"would install": 1, "would configure": 2,
                           "unchanged": len(roles.all) - 3}, check_mode=True)
    if "OSTRELO SUMMARY (check mode: nothing was changed)" not in play.out:
        c.fail("the summary does not say that it is check mode")
    for h in roles.all:
        user, source = roles.chosen(h)
        result = ("would install" if h is missing else "would configure"
                  if h in (moved, renewed) else "unchanged")
        # A check run shows the ID each host's report line holds.
        check_summary(c, play, h, result, user, ids[h.name])
        outcome = "%s for %s (%s)" % (result, user, source)
        # The report callback's line for the host, once, as the host is done.
        lines = re.findall(r"^ostrelo: \[%s\] (.*)$" % re.escape(h.name), play.out, re.M)
        c.eq("%s: outcome lines in the output" % h.name, 1, len(lines))
        m = re.match(r"(%s.*)$" % re.escape(outcome), lines[0] if lines else "")
        if not m:
            c.fail("%s: no outcome line %r in the output" % (h.name, outcome))
            continue
        password = ("would set" if h is renewed else "unchanged") if h in roles.secrets else None
        if password and "; password %s" % password not in m.group(1):
            c.fail("%s: the outcome line does not say 'password %s': %r"
                   % (h.name, password, m.group(1)))
        c.eq("%s: the outcome line says 'would set the password'" % h.name, h is renewed,
             "would set the password" in m.group(1))
        changed = [p for p in h.changed(before[h.name], h.snapshot()) if not traces(p)]
        c.eq("%s: paths changed on the host by the check run" % h.name, [], changed)
    c.eq("the report file after the check run", report, read_report())
    c.eq("connections to the release site", n_requests, len(f.site.site_log()))
    # The diff names each of the moved host's files with the old server and
    # the new; no other host's file shows up in a diff.
    for path in moved_files:
        m = re.search(r"^--- before: %s\n\+\+\+ after: %s\n((?:[-+@ ].*\n)*)"
                      % (re.escape(path), re.escape(path)), play.out, re.M)
        if not m:
            c.fail("%s: no diff of %s in the output" % (moved.name, path))
            continue
        for line in ("-rendezvous_server = '%s'" % OLD_SERVER,
                     "+rendezvous_server = '%s'" % HOST,
                     "-custom-rendezvous-server = '%s'" % OLD_SERVER,
                     "+custom-rendezvous-server = '%s'" % HOST):
            if line not in m.group(1).splitlines():
                c.fail("%s: the diff of %s lacks %r:\n%s" % (moved.name, path, line, m.group(1)))
    shown = set(re.findall(r"^--- before: (\S+)$", play.out, re.M))
    c.eq("files shown in a diff", sorted(moved_files), sorted(shown))


def rollout_new_password(c, f, roles, ids):
    """The new password (rollout 2b) set for real on a host whose client's
    service the admin stopped and whose superuser's identity is gone (as on
    a fresh install before the client made one), at Ansible's highest
    verbosity: the desk's identity gets it, every other key kept, and the
    superuser's a new file with it; the service stays stopped (the host's
    ostrelo_client_service is as-found). Started, the
    desk's process keeps its own identity (the superuser's has no ID and key
    pair) and holds the new password. Beside it a host whose settings and
    password both change while its service runs (the old server of rollout
    2b, now held and written back by its client): the service is stopped
    once and started once; and a host with nothing to change."""
    c.section("rollout 2c (a new password, the service stopped; settings and password at once)")
    h, other, both = roles.wayland, roles.session, roles.plain
    h.inside(["systemctl", "stop", "rustdesk.service"])
    h.inside(["rm", ROOT_IDENTITY])
    desk = identity_path(h, h.desk)
    kept = {k: v for k, v in (identity(h, desk)[1] or {}).items() if k != "password"}
    f.vault_host_var(both, "ostrelo_client_password", roles.renew_secret(both))
    own_start(both)
    wait_client_form(c, both, [ROOT_SETTINGS])
    if server_of((both.file_state(ROOT_SETTINGS) or {}).get("data", b""))[0] != OLD_SERVER:
        c.fail("%s: the client does not hold the old server before the rollout" % both.name)
    both_pid, both_jobs = service_pid(both), service_jobs(both)
    wait_client_form(c, other, client_form_paths(other, roles.chosen(other)[0]))
    before = other.snapshot()
    pid = service_pid(other)
    hosts = [h, other, both]
    # The admin's stop kept: by default the run would start the service.
    play = f.playbook(c.title, f.inventory(hosts, roles.host_vars(
        {h: {"ostrelo_client_service": "as-found"}})), REPORT, args=["-vvvv"])
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_recap(c, play, {x.name: (0, 0) for x in hosts})
    check_changed(c, play, {h.name: 1, other.name: 0, both.name: 1})
    by_host = lines_by_host(c, play, roles.all)
    for x, password in ((h, "set"), (other, "unchanged"), (both, "set")):
        user, source = roles.chosen(x)
        check_line(c, x, by_host[x.name], {"result": "already installed",
                                           "changed": x is not other, "user": user,
                                           "id": ids[x.name], "password": password,
                                           "errors": []})
        check_settings(c, x, user)
    c.eq("%s: paths changed" % other.name, [],
         [p for p in other.changed(before, other.snapshot()) if not traces(p)])
    c.eq("%s: the client's service's main PID" % other.name, pid, service_pid(other))
    c.eq("%s: rustdesk.service after the rollout" % h.name, "inactive", service_state(h))
    secret = roles.secret(h)
    check_identity(c, h, desk, h.desk, secret, sealed=False, keep=kept)
    fields = check_identity(c, h, ROOT_IDENTITY, "root", secret)
    if fields and "key_pair" in fields:
        c.fail("%s: the superuser's new identity has a key pair: %r" % (h.name, fields))
    own_start(h)
    check_password_held(c, roles, h)
    check_identity(c, h, desk, h.desk, secret, sealed=True, keep=kept)
    # Settings and password at once: one stop, one start, and the client
    # runs with both.
    stops, starts = service_jobs(both)
    c.eq("%s: stops and starts of rustdesk.service during the rollout" % both.name, (1, 1),
         (stops - both_jobs[0], starts - both_jobs[1]))
    c.eq("%s: rustdesk.service after the rollout" % both.name, "active", service_state(both))
    if service_pid(both) == both_pid:
        c.fail("%s: the client's service was not restarted (main PID %s)" % (both.name, both_pid))
    c.eq("%s: the server in %s" % (both.name, ROOT_SETTINGS), OURS,
         server_of((both.file_state(ROOT_SETTINGS) or {}).get("data", b"")))
    check_password_held(c, roles, both)


def rollout_without_pipelining(c, f, roles):
    """A password given while pipelining is off: Ansible would write the
    module's arguments into a file on the host, so the host fails before
    anything runs there, with a message that says why, and nothing changes."""
    c.section("rollout 2d (a password without pipelining)")
    h = roles.plain
    # Restarted by rollout 2c: its client writes its settings back once more.
    wait_client_form(c, h, client_form_paths(h, roles.chosen(h)[0]))
    before = h.snapshot()
    play = f.playbook(c.title, f.inventory([h], roles.host_vars()), REPORT,
                      env={"ANSIBLE_PIPELINING": "false"})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook (2: a host failed)", 2, play.rc)
    check_recap(c, play, {h.name: (0, 1)})
    o = play.line(h.name)
    check_line(c, h, o, {"result": "failed", "rc": None, "password": None})
    errors = (o or {}).get("errors") or []
    if len(errors) != 1 or "needs pipelining" not in errors[0]:
        c.fail("%s: the errors should say that the password needs pipelining: %r"
               % (h.name, errors))
    c.eq("%s: paths changed on the host" % h.name, [],
         [p for p in h.changed(before, h.snapshot()) if not traces(p)])


def trouble_setup(roles):
    """The hosts' troubles before rollout 3."""
    roles.hang.inside(["mkdir", "-p", "/etc/rustdesk-e2e"])
    roles.hang.inside(["touch", "/etc/rustdesk-e2e/hang-get-id"])
    # Its IPC does not answer either (until 3c), so that the ID is asked of
    # --get-id.
    roles.hang.inside(["touch", HANG_IPC])
    for h in (roles.busy, roles.nodep):
        # (The check run's host has no client any more.)
        h.inside(["systemctl", "stop", "rustdesk.service"], check=h is not roles.nodep)
        h.inside(["dpkg", "--purge", "rustdesk", "rustdesk-e2e-runtime"])
    # No repository offers the client's dependency any more.
    roles.nodep.inside(["rm", "-f", "/etc/apt/sources.list.d/e2e.list"])
    roles.nodep.inside(["sh", "-c", "rm -rf /var/lib/apt/lists/* && apt-get update -q"])
    # Another program holds the package system past the bound.
    roles.busy.inside(["systemd-run", "--unit=fleet-dpkg-lock", "-p", "Type=exec",
                       PY, "-c", LOCK_HOLDER])
    deadline = time.monotonic() + 10
    while subprocess_ok(roles.busy, [PY, "-c", LOCK_FREE]):
        if time.monotonic() > deadline:
            raise SetupError("%s: the lock holder did not take dpkg's lock" % roles.busy.name)
        time.sleep(0.1)
    holder = int(roles.busy.inside(["systemctl", "show", "-P", "MainPID", "fleet-dpkg-lock"]))
    roles.down.stop_sshd()
    # Two hosts whose client's unit refuses a manual stop, and whose client
    # holds another server: ostrelo has to stop it on one; on the other the
    # password is to be set again too (its record is gone), so the module
    # stops it itself.
    roles.plain.inside(["rm", PASSWORD_RECORD])
    for h in (roles.connecting, roles.plain):
        h.inside(["systemctl", "stop", "rustdesk.service"])
        for path in settings_paths(h, roles.chosen(h)[0]):
            write_inside(h, path, OLD_TEXT)
        unit_drop_in(h, REFUSE_STOP, "[Unit]\nRefuseManualStop=yes\n")
        own_start(h)
    return holder


def subprocess_ok(h, argv):
    try:
        h.inside(argv)
        return True
    except SetupError:
        return False


def rollout_trouble(c, f, roles, ids):
    c.section("rollout 3 (hosts in trouble)")
    holder = trouble_setup(roles)
    refusing = (roles.connecting, roles.plain)
    kept = {}
    for h in (roles.ghost, roles.hang, roles.session) + refusing:
        user = h.desk if h is roles.ghost else roles.chosen(h)[0]
        wait_client_form(c, h, client_form_paths(h, user))
        kept.update(((h.name, p), h.file_state(p)) for p in settings_paths(h, user))
    before = {h.name: h.snapshot() for h in (roles.ghost,) + refusing}
    pids = {h.name: service_pid(h) for h in refusing}
    jobs = {h.name: service_jobs(h) for h in refusing}
    play = f.playbook(c.title, f.inventory(
        roles.all, roles.host_vars({roles.ghost: {"ostrelo_user": GHOST}})), REPORT,
        extra_vars={"ostrelo_retry": RETRY})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook (4: a host unreachable)", 4, play.rc)
    check_recap(c, play, {h.name: ((1, 0) if h is roles.down else
                                   (0, 1) if h in (roles.ghost, roles.busy, roles.nodep) + refusing
                                   else (0, 0)) for h in roles.all})
    check_counts(c, play, {"already installed": 2, "failed": 5, "unreachable": 1})
    by_host = lines_by_host(c, play, roles.all)

    # A named account the host lacks: the host fails, ostrelo did not run.
    g = roles.ghost
    o = by_host[g.name]
    check_line(c, g, o, {"result": "failed", "user": GHOST, "user_source": "named", "id": None,
                         "password": None})
    errs = (o or {}).get("errors") or []
    if len(errs) != 1 or GHOST not in errs[0]:
        c.fail("%s: the errors should be one message naming %r: %r" % (g.name, GHOST, errs))
    check_summary(c, play, g, "failed", GHOST, None)
    changed = [p for p in g.changed(before[g.name], g.snapshot()) if not traces(p)]
    c.eq("%s: paths changed on the host" % g.name, [], changed)
    check_kept(c, g, g.settings(g.desk), kept[g.name, g.settings(g.desk)])
    if g.file_state(g.settings(TECH)) is not None:
        c.fail("%s: the technician's settings file was written" % g.name)

    # A client that does not answer its IPC nor --get-id: completed, no ID,
    # a warning.
    h = roles.hang
    o = by_host[h.name]
    check_line(c, h, o, {"result": "already installed", "rc": 0, "user": h.desk,
                         "user_source": "named", "id": None, "errors": []})
    w = (o or {}).get("warnings")
    if not isinstance(w, list) or len(w) != 1 or "--get-id" not in w[0]:
        c.fail("%s: the warnings should be one about --get-id: %r" % (h.name, w))
    check_summary(c, play, h, "already installed", h.desk, None)
    check_settings(c, h, h.desk)
    for path in settings_paths(h, h.desk):
        check_kept(c, h, path, kept[h.name, path])

    # ostrelo's own failures, with its reason.
    # The busy host's dpkg never started; the other's apt-get removed the
    # client again.
    for h, errors, status in ((roles.busy, [BUSY % holder], ""),
                              (roles.nodep, [NOT_INSTALLED], "deinstall ok config-files")):
        o = by_host[h.name]
        check_line(c, h, o, {"result": "failed", "rc": 1, "user": h.desk, "user_source": "named",
                             "id": None, "errors": errors})
        check_summary(c, play, h, "failed", h.desk, None)
        c.eq("%s: dpkg status of rustdesk" % h.name, status,
             h.inside(["dpkg-query", "-W", "-f", "${Status}", "rustdesk"], check=False)
             .replace("dpkg-query: no packages found matching rustdesk", "").strip())
    w = (by_host[roles.nodep.name] or {}).get("warnings")
    if not isinstance(w, list) or len(w) != 1 or not DPKG_WARNING.fullmatch(w[0]):
        c.fail("%s: the warnings should be dpkg's missing dependency only: %r"
               % (roles.nodep.name, w))

    # The host that does not answer.
    d = roles.down
    check_line(c, d, by_host[d.name], {"result": "unreachable", "user": None,
                                       "user_source": None, "id": None})
    check_summary(c, play, d, "unreachable", None, None)

    # A stop that systemd refuses, by ostrelo (the settings only) and by the
    # module (the settings and the password): the host fails with what
    # systemctl said, nothing is written, and the service runs on as it did,
    # neither stopped nor started.
    for h, rc, start, end in (
            (roles.connecting, 1, "ERRO: Erro ao parar o serviço rustdesk (systemctl ",
             "; nenhum arquivo foi alterado"),
            (roles.plain, None, "could not stop rustdesk.service (systemctl stop "
             "rustdesk.service: exit status ", "); nothing was written, the service runs "
             "as it did")):
        user, source = roles.chosen(h)
        o = by_host[h.name]
        check_line(c, h, o, {"result": "failed", "rc": rc, "user": user, "password": None,
                             "id": None})
        errors = (o or {}).get("errors") or []
        if (len(errors) != 1 or not errors[0].startswith(start) or not errors[0].endswith(end)
                or "refuse" not in errors[0]):
            c.fail("%s: the errors should be one saying that systemd refused to stop "
                   "rustdesk.service (%r ... %r): %r" % (h.name, start, end, errors))
        check_summary(c, play, h, "failed", user, None)
        c.eq("%s: paths changed on the host" % h.name, [],
             [p for p in h.changed(before[h.name], h.snapshot()) if not traces(p)])
        for path in settings_paths(h, user):
            check_kept(c, h, path, kept[h.name, path])
        c.eq("%s: rustdesk.service after the rollout (state, main PID)" % h.name,
             ("active", pids[h.name]), (service_state(h), service_pid(h)))
        c.eq("%s: stops and starts of rustdesk.service" % h.name, jobs[h.name],
             service_jobs(h))
        unit_drop_in(h, REFUSE_STOP, None)

    # The other, unaffected. Its clone failed in this run and has no ID in the
    # report: it is not flagged this time.
    for h in (roles.session,):
        user, source = roles.chosen(h)
        check_line(c, h, by_host[h.name], {
            "result": "already installed", "rc": 0, "user": user, "user_source": source,
            "id": ids[h.name], "password": roles.password(h, "unchanged"),
            "warnings": [], "errors": []})
        check_summary(c, play, h, "already installed", user, ids[h.name])
        check_settings(c, h, user)
        for path in settings_paths(h, user):
            check_kept(c, h, path, kept[h.name, path])
    check_verdicts(c, play, by_host, {roles.session: [],
                                      roles.hang: ["no client ID", "client not answering"],
                                      roles.down: ["no answer"]},
                   failed=(roles.ghost, roles.busy, roles.nodep) + refusing)
    check_run_again(c, play, [h for h in roles.all if h not in (roles.session, roles.hang)])


# ==================================================================== each desk's verdict

RUN_AGAIN = re.compile(r"run again \((\d+) host\(s\) failed, did not answer or were not "
                       r"attempted\): ansible-playbook -i %s/inventory-\d+\.ini ostrelo\.yml "
                       r"--limit @%s \(with this run's -e and other options\)"
                       % (re.escape(fleet.CTL), re.escape(RETRY)))


def check_verdicts(c, play, by_host, blockers, failed=(), first_suffix=None):
    """blockers: host -> the blockers of its report line, exactly ([]: ready);
    the hosts `failed` are not ready, "host failed" first. The summary's
    first line counts the ready hosts, then says what the server's list
    gave (first_suffix exactly, where given), and each row of a host that is
    not ready starts its notes with its blockers."""
    rows = summary_rows(play.out) or {}
    for h in list(blockers) + list(failed):
        o = by_host.get(h.name) or {}
        got = (o.get("ready"), o.get("blockers"))
        if h in failed:
            if got[0] is not False or not got[1] or got[1][0] != "host failed":
                c.fail("%s: its report line should be not ready, 'host failed' first: %r"
                       % (h.name, got))
        else:
            c.eq("%s: the report line's ready and blockers" % h.name,
                 (not blockers[h], blockers[h]), got)
        notes = rows.get(h.name, {}).get("NOTES", "")
        want = "not ready: " + ", ".join(got[1] or [])
        if got[0] is False and not (notes == want or notes.startswith(want + " | ")):
            c.fail("%s: its summary row should start its notes with %r: %r" % (h.name, want, notes))
        if got[0] is True and "not ready" in notes:
            c.fail("%s: ready, but its summary row says %r" % (h.name, notes))
    ready = sum(1 for o in by_host.values() if (o or {}).get("ready") is True)
    first = "ready: %d of %d hosts" % (ready, len(by_host))
    lines = play.out.splitlines()
    at = [i for i, x in enumerate(lines) if x.startswith("OSTRELO SUMMARY")]
    got = lines[at[-1] + 1] if at and len(lines) > at[-1] + 1 else None
    if first_suffix is not None:
        first += first_suffix
    if got is None or not (got == first or first_suffix is None
                           and got.startswith(first + "; the server ")):
        c.fail("the summary's first line should be %r:\n%s" % (first, play.out[-1500:]))


def check_run_again(c, play, hosts):
    """The retry file holds `hosts` (inventory names, in the inventory's
    order), and the summary's last line is the command that runs them again;
    without hosts, the file is gone and the line says so."""
    last = ([x for x in play.out.splitlines() if x.strip()] or [""])[-1]
    try:
        with open(RETRY) as fh:
            held = fh.read()
    except FileNotFoundError:
        held = None
    if not hosts:
        c.eq("the retry file after the run", None, held)
        c.eq("the summary's last line", "nothing to run again: removed " + RETRY, last)
        return
    c.eq("the retry file after the run", "".join(h.name + "\n" for h in hosts), held)
    m = RUN_AGAIN.fullmatch(last)
    if not m or int(m.group(1)) != len(hosts):
        c.fail("the summary's last line should be %r with %d hosts: %r"
               % (RUN_AGAIN.pattern, len(hosts), last))


def rollout_run_again(c, f, roles):
    """3b: the hosts in trouble run again as the summary of 3 says, with
    --limit @RETRY over the whole inventory: only they run; the account is
    there now and the stops are no longer refused, so three complete (the
    Wayland desk, one whose clone's line in the report holds its ID, one
    ready), the others are in the file again. 3c: a run in which every host
    completes removes the file, a desk without an ID among them and one
    whose clone's line now holds its ID (not ready, but nothing to run
    again)."""
    c.section("rollout 3b (the hosts in trouble again, --limit @retry file)")
    again = [roles.ghost, roles.connecting, roles.busy, roles.nodep, roles.down, roles.plain]
    play = f.playbook(c.title, f.inventory(roles.all, roles.host_vars()), REPORT,
                      args=["--limit", "@" + RETRY], extra_vars={"ostrelo_retry": RETRY})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook (4: a host unreachable)", 4, play.rc)
    check_recap(c, play, {h.name: ((1, 0) if h is roles.down else
                                   (0, 1) if h in (roles.busy, roles.nodep) else (0, 0))
                          for h in again})
    by_host = {h.name: play.line(h.name) for h in again}
    check_verdicts(c, play, by_host, {roles.ghost: ["Wayland session"],
                                      roles.connecting: ["client ID shared with another host"],
                                      roles.plain: [], roles.down: ["no answer"]},
                   failed=(roles.busy, roles.nodep))
    check_run_again(c, play, [roles.busy, roles.nodep, roles.down])
    c.eq("hosts in the report file", sorted(h.name for h in roles.all),
         sorted(o.get("host") for o in play.report or []))

    c.section("rollout 3c (every host completes: nothing to run again)")
    done = [roles.session, roles.hang, roles.plain]
    play = f.playbook(c.title, f.inventory(done, roles.host_vars()), REPORT,
                      extra_vars={"ostrelo_retry": RETRY})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_verdicts(c, play, {h.name: play.line(h.name) for h in done},
                   {roles.session: ["client ID shared with another host"],
                    roles.hang: ["no client ID", "client not answering"], roles.plain: []})
    check_run_again(c, play, [])
    # From here on its client answers its IPC, with its ID.
    roles.hang.inside(["rm", HANG_IPC])


def rollout_rolling(c, f, roles):
    c.section("rollout 4 (rolling, the first host fails)")
    first = roles.nodep
    order = [first] + [h for h in roles.all if h is not first]
    logins = {h.name: ssh_logins(h) for h in order[1:] if h is not roles.down}
    play = f.playbook(c.title, f.inventory(order, roles.host_vars()), REPORT,
                      extra_vars={"ostrelo_serial": [1, "50%"], "ostrelo_max_fail_percentage": 0})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook (2: a host failed)", 2, play.rc)
    check_recap(c, play, {first.name: (0, 1)})
    check_counts(c, play, {"failed": 1, "not attempted": len(roles.all) - 1})
    by_host = lines_by_host(c, play, roles.all)
    check_line(c, first, by_host[first.name], {"result": "failed", "errors": [NOT_INSTALLED]})
    check_summary(c, play, first, "failed", first.desk, None)
    for h in order[1:]:
        check_line(c, h, by_host[h.name], {"result": "not attempted", "user": None,
                                           "user_source": None, "id": None})
        check_summary(c, play, h, "not attempted", None, None)
    c.eq("SSH logins to the hosts after the first batch",
         logins, {n: ssh_logins(h) for h in order[1:] for n in [h.name] if n in logins})


def rollout_rolling_later(c, f, roles, ids):
    """The first batch completes, one host of the second fails: more than
    ostrelo_max_fail_percentage (0) of that batch, so the third is never
    started, while the rest of the second completes."""
    c.section("rollout 5 (rolling, a host of the second batch fails)")
    batches = [[roles.plain], [roles.nodep, roles.session, roles.connecting, roles.ghost],
               [roles.hang, roles.busy, roles.down]]
    order = [h for b in batches for h in b]
    play = f.playbook(c.title, f.inventory(order, roles.host_vars()), REPORT,
                      extra_vars={"ostrelo_serial": [1, "50%"], "ostrelo_max_fail_percentage": 0})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook (2: a host failed)", 2, play.rc)
    check_recap(c, play, {h.name: (0, 1 if h is roles.nodep else 0) for h in batches[0] + batches[1]})
    check_counts(c, play, {"already installed": 4, "failed": 1, "not attempted": 3})
    by_host = lines_by_host(c, play, roles.all)
    check_line(c, roles.nodep, by_host[roles.nodep.name],
               {"result": "failed", "errors": [NOT_INSTALLED]})
    for h in batches[0] + batches[1][1:]:
        user, source = roles.chosen(h)
        check_line(c, h, by_host[h.name], {"result": "already installed", "user": user,
                                           "user_source": source, "id": ids[h.name]})
    for h in batches[2]:
        check_line(c, h, by_host[h.name], {"result": "not attempted"})


# ==================================================================== the server from each desk

# What the check of each port of the server on a host says of it.
PORT_USES = (("21115", "NAT test"), ("21116", "rendezvous"), ("21117", "relay"))
SERVER_FOOTER = "%d host(s) do not reach the server on every port (see NOTES): %s"


def server_warning(h, results, bound):
    """The warning of a host from which the server's ports gave `results`
    (port -> result), as a pattern; None when every one is open."""
    bad = ["%s \\(%s\\) %s%s" % (port, use, re.escape(results[port]),
                                 " after %g s" % bound if results[port] == "timed out" else "")
           for port, use in PORT_USES if results[port] != "open"]
    if not bad:
        return None
    where = (r"\(the name does not resolve here: [^)]+\)"
             if set(results.values()) == {"unresolved"}
             else r"\(%s\)" % re.escape(h.server_address))
    return re.compile(r"the server %s %s is not reachable from this host: %s"
                      % (re.escape(fleet.SERVER_NAME), where, ", ".join(bad)))


def set_server_faults(f, faults):
    """faults: host -> (port -> stand-in state), or "unresolved" for a host
    whose /etc/hosts does not name the server; every other port open."""
    for h in f.hosts:
        fault = faults.get(h)
        h.map_server(fault != "unresolved")
        f.server.set(h.server_address, "open")
        for port, state in (fault if isinstance(fault, dict) else {}).items():
            f.server.set(h.server_address, state, [port])


def check_server_run(c, f, play, checked, results, bound, before):
    """One run's server checks: each checked host's summary row carries the
    warning its results make, and no other; the summary counts and lists the
    hosts with a port not open; over the run the stand-in accepted one
    connection on each open port of each checked host and none elsewhere,
    and nothing came over any of them but the handshake."""
    rows = summary_rows(play.out) or {}
    for h in f.hosts:
        row = rows.get(h.name, {}).get("NOTES", "")
        want = server_warning(h, results[h], bound) if h in checked else None
        if want is not None and not want.search(row):
            c.fail("%s: its summary row lacks the warning %r: %r" % (h.name, want.pattern, row))
        if want is None and "the server %s" % fleet.SERVER_NAME in row:
            c.fail("%s: its summary row has a warning about the server: %r" % (h.name, row))
    listed = []
    for h in f.hosts:
        by_result = {}
        for port, _ in PORT_USES:
            if h in checked and results[h][port] != "open":
                by_result.setdefault(results[h][port], []).append(port)
        if by_result:
            listed.append("%s (%s)" % (h.name, ", ".join(
                "%s %s" % ("/".join(p), r) for r, p in by_result.items())))
    footer = SERVER_FOOTER % (len(listed), ", ".join(listed))
    if footer not in play.out.splitlines():
        c.fail("the summary does not end with %r:\n%s" % (footer, play.out[-1500:]))
    for h in f.hosts:
        got = f.server.counts(h.server_address)
        want = {int(port): (before[h][int(port)][0]
                            + int(h in checked and results[h][port] == "open"), 0)
                for port, _ in PORT_USES}
        c.eq("%s: connections the stand-in server accepted on %s, and bytes it received"
             % (h.name, h.server_address), want, got)


def check_points_at_server(c, h, user):
    """The account's settings name the suite's server and key, in whatever
    form the client has written them back."""
    path = h.settings(user)
    try:
        got = tomllib.loads((h.file_state(path) or {}).get("data", b"").decode())
    except (UnicodeDecodeError, tomllib.TOMLDecodeError):
        got = None
    want = tomllib.loads(CONFIG_TEXT.decode())["options"]
    c.eq("%s: the server and key in %s" % (h.name, path), want,
         {k: ((got or {}).get("options") or {}).get(k) for k in want})


def rollout_server_reach(c, f, roles):
    """The server from each desk. 5b, --check: from one host the rendezvous
    port is refused, from one the relay port is filtered (it times out after
    the default bound, 2 s), on one the server's name does not resolve;
    each is a warning naming the ports and what happened, the summary counts
    and lists those three, and every host's outcome is what it was (the
    hosts that a check run completes on checked, every port of the others
    open). 5c, for real with ostrelo_require_server and a bound of 1 s, the
    filtered host with every port filtered: those three fail with that
    message and keep their configuration, the others complete, each report
    line's `server` has the address and each port's result, and the
    filtered host's check took the bound once, not once per port. Hosts
    that failed before the check, or did not answer, have none."""
    faults = {roles.ghost: {21116: "closed"}, roles.hang: "unresolved",
              roles.connecting: {21117: "filtered"}}
    faulty = list(faults)
    troubled = (roles.busy, roles.nodep, roles.down)

    def results(h, fault):
        if fault == "unresolved":
            return {p: "unresolved" for p, _ in PORT_USES}
        return {p: {"closed": "refused", "filtered": "timed out"}.get(
            (fault or {}).get(int(p)), "open") for p, _ in PORT_USES}

    c.section("rollout 5b (the server from each desk, --check)")
    set_server_faults(f, faults)
    before = {h: f.server.counts(h.server_address) for h in f.hosts}
    play = f.playbook(c.title, f.inventory(roles.all, roles.host_vars()), REPORT,
                      args=["--check"])
    c.plays.append(play)
    c.eq("exit status of ansible-playbook (4: a host unreachable)", 4, play.rc)
    check_recap(c, play, {h.name: (int(h is roles.down), 0) for h in roles.all})
    rows = summary_rows(play.out) or {}
    for h in faulty + [roles.session, roles.plain]:
        if rows.get(h.name, {}).get("RESULT") not in ("unchanged", "would configure"):
            c.fail("%s: its summary row should say what a real run would do (unchanged or "
                   "would configure): %r" % (h.name, rows.get(h.name)))
    check_server_run(c, f, play, [h for h in roles.all if h is not roles.down],
                     {h: results(h, faults.get(h)) for h in roles.all}, 2, before)

    c.section("rollout 5c (the server from each desk, ostrelo_require_server)")
    faults[roles.connecting] = {int(p): "filtered" for p, _ in PORT_USES}
    set_server_faults(f, faults)
    before = {h: f.server.counts(h.server_address) for h in f.hosts}
    play = f.playbook(c.title, f.inventory(roles.all, roles.host_vars()), REPORT,
                      extra_vars={"ostrelo_require_server": True, "ostrelo_server_timeout": 1})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook (4: a host unreachable)", 4, play.rc)
    check_recap(c, play, {h.name: (int(h is roles.down), int(h in faulty or h in troubled[:2]))
                          for h in roles.all})
    by_host = lines_by_host(c, play, roles.all)
    want = {h: results(h, faults.get(h)) for h in roles.all}
    for h in roles.all:
        o = by_host[h.name] or {}
        server = o.get("server")
        if h in troubled:
            c.eq("%s: the report line's server (the host failed before the check)" % h.name,
                 None, server)
            continue
        user, _ = roles.chosen(h)
        addresses = [] if faults.get(h) == "unresolved" else [h.server_address]
        check_line(c, h, o, {"result": "failed" if h in faulty else "already installed",
                             "rc": 0, "changed": False})
        got = {k: (server or {}).get(k) for k in ("name", "addresses", "ports")}
        c.eq("%s: the report line's server" % h.name,
             {"name": fleet.SERVER_NAME, "addresses": addresses, "ports": want[h]}, got)
        seconds = (server or {}).get("seconds")
        bound = 1.0 if "timed out" in want[h].values() else 0.5
        if not isinstance(seconds, float) or seconds > bound + 0.5 or (
                bound == 1.0 and seconds < 1.0):
            c.fail("%s: the check took %r s, against a bound of 1 s" % (h.name, seconds))
        pattern = server_warning(h, want[h], 1)
        errors, warnings = o.get("errors") or [], o.get("warnings") or []
        if h in faulty:
            if len(errors) != 1 or not pattern.fullmatch(
                    errors[0].removesuffix(" (ostrelo_require_server)")) \
                    or not errors[0].endswith(" (ostrelo_require_server)"):
                c.fail("%s: the errors should be %r and (ostrelo_require_server): %r"
                       % (h.name, pattern.pattern, errors))
            if not re.search(r"^fatal: \[%s\]: FAILED! => .*%s" % (h.name, pattern.pattern),
                             play.out, re.M):
                c.fail("%s: Ansible's output does not show the host failing with %r"
                       % (h.name, pattern.pattern))
        elif errors:
            c.fail("%s: errors %r" % (h.name, errors))
        if any(w.startswith("the server ") for w in warnings):
            c.fail("%s: warnings about the server %r" % (h.name, warnings))
        # The configuration was done before the check, and stays.
        check_points_at_server(c, h, user)
    check_server_run(c, f, play, [h for h in roles.all if h not in troubled], want, 1, before)
    # The ports not open are each desk's blockers after its failure; the
    # clones both answer their image's ID in this run.
    shared = "client ID shared with another host"
    check_verdicts(c, play, by_host, {
        roles.ghost: ["host failed", "server port closed: 21116/tcp", "Wayland session"],
        roles.hang: ["host failed", "server name not resolved"],
        roles.connecting: ["host failed"] + ["server port closed: %s/tcp" % p for p, _ in PORT_USES]
        + [shared],
        roles.session: [shared], roles.down: ["no answer"]}, failed=troubled[:2])
    set_server_faults(f, {})


def host_packages(h):
    out = h.inside(["dpkg-query", "-W", "-f", "${Package} ${Status}\n", "rustdesk", "ostrelo"],
                   check=False)
    return sorted(line for line in out.splitlines() if line.startswith(("rustdesk ", "ostrelo ")))


def removal_notes(play, h, prefix):
    """The paths in h's summary row after `prefix` (a note that lists paths)."""
    for line in play.out.splitlines():
        if re.match(r"%s\s" % re.escape(h.name), line) and prefix in line:
            return sorted(line.split(prefix, 1)[1].split(" | ")[0].split(", "))
    return None


def rollout_removal(c, f, roles):
    """ostrelo_state: absent on two hosts whose client passwords are in
    their vault-encrypted host variables, run with no vault secret at all:
    first with --check (nothing changes), then for real (the client's
    package, its service, ostrelo, the package copy and the settings files
    ostrelo wrote go; the password goes out of every identity file that held
    it, as written or sealed by the client: the desk account's, the
    superuser's and that of the desk process's user; every other key of
    those files stays), then again (no change). After the removal neither
    host holds the password anywhere, plain or sealed."""
    hosts = [roles.plain, roles.session]
    inventory = f.inventory(hosts, roles.host_vars())
    absent = {"ostrelo_state": "absent"}
    no_vault = {"ANSIBLE_VAULT_PASSWORD_FILE": None}
    # path -> (owner, every key but the password) of each identity file
    # that holds the host's password, read while the client runs.
    identities = {}
    for h in hosts:
        identities[h.name] = {}
        for path in sorted({ROOT_IDENTITY, identity_path(h, h.desk),
                            identity_path(h, roles.seat(h))}):
            st, fields = identity(h, path)
            if held_password(h, fields)[0] != roles.secret(h):
                c.fail("%s: before the removal %s does not hold the host's password" % (h.name, path))
                continue
            identities[h.name][path] = (st["owner"], {k: v for k, v in fields.items()
                                                      if k != "password"})

    c.section("rollout 6 (removal, --check, no vault secret)")
    before = {h.name: h.snapshot() for h in hosts}
    report = read_report()
    play = f.playbook(c.title, inventory, REPORT, extra_vars=absent, args=["--check"],
                      env=no_vault)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_changed(c, play, {h.name: 1 for h in hosts})
    check_counts(c, play, {"would remove": len(hosts)}, check_mode=True)
    for h in hosts:
        check_summary(c, play, h, "would remove", h.desk, None)
        c.eq("%s: the identity files the password would be taken out of" % h.name,
             sorted(identities[h.name]),
             removal_notes(play, h, "would take the client's password out of "))
        c.eq("%s: paths changed on the host by the check run" % h.name, [],
             [p for p in h.changed(before[h.name], h.snapshot()) if not traces(p)])
    c.eq("the report file after the check run", report, read_report())

    c.section("rollout 7 (removal, no vault secret)")
    play = f.playbook(c.title, inventory, REPORT, extra_vars=absent, env=no_vault)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_recap(c, play, {h.name: (0, 0) for h in hosts})
    check_changed(c, play, {h.name: 1 for h in hosts})
    check_counts(c, play, {"removed": len(hosts)})
    by_host = lines_by_host(c, play, roles.all)
    for h in hosts:
        o = by_host[h.name]
        check_line(c, h, o, {"result": "removed", "changed": True, "rc": None,
                             "user": h.desk, "id": None, "password": "removed", "errors": []})
        took = [x for x in (o or {}).get("changes") or []
                if x.startswith("took the client's password out of ")]
        c.eq("%s: the identity files the password was taken out of" % h.name,
             sorted(identities[h.name]),
             sorted(took[0].split(" out of ", 1)[1].split(", ")) if len(took) == 1 else took)
        check_summary(c, play, h, "removed", h.desk, None)
        c.eq("%s: the client's and ostrelo's packages after the removal" % h.name, [],
             [x for x in host_packages(h) if not x.endswith(" not-installed")])
        c.eq("%s: rustdesk.service after the removal" % h.name, "inactive",
             h.inside(["systemctl", "is-active", "rustdesk.service"], check=False).strip())
        settings = h.settings(h.desk)
        copy = "/var/cache/ostrelo/" + os.path.basename(FLEET.deb("main"))
        for path in (settings, ROOT_SETTINGS, copy, "/usr/sbin/ostrelo", PASSWORD_RECORD,
                     os.path.dirname(PASSWORD_RECORD)):
            if os.path.lexists(h.path(path)):
                c.fail("%s: %s is still there after the removal" % (h.name, path))
        # The rest of each identity stays (ostrelo_remove_identity is not set).
        for path, (owner, kept) in identities[h.name].items():
            st, fields = identity(h, path)
            c.eq("%s: %s after the removal (owner, mode, its keys)" % (h.name, path),
                 (owner, "0o600", kept),
                 (st["owner"], st["mode"], fields) if st else None)
        # Nowhere on the host: no file holds the password, as written or
        # sealed with the host's machine ID.
        trees = [(h.world.upper_fd, "/")] + [
            (os.open(h.path(d), os.O_RDONLY | os.O_DIRECTORY), d) for d in ("/tmp", "/run")]
        found = []
        for fd, top in trees:
            found += fleet.files_holding(fd, roles.secrets[h][0].encode(), top,
                                         h.machine_id.encode())
        c.eq("%s: files holding the host's password after the removal" % h.name, [], found)

    c.section("rollout 8 (removal again)")
    before = {h.name: h.snapshot() for h in hosts}
    play = f.playbook(c.title, inventory, REPORT, extra_vars=absent, env=no_vault)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_changed(c, play, {h.name: 0 for h in hosts})
    by_host = lines_by_host(c, play, roles.all)
    for h in hosts:
        check_line(c, h, by_host[h.name], {"result": "absent", "changed": False,
                                           "changes": [], "password": None})
        c.eq("%s: paths changed on the host" % h.name, [],
             [p for p in h.changed(before[h.name], h.snapshot()) if not traces(p)])


SITE = fleet.CTL + "/site"
SITE_REPORT = SITE + "/report.jsonl"
SITE_CONFIG = """[defaults]
# The organisation's own settings: the collection from ansible-galaxy's
# usual place (~/.ansible/collections), its report enabled.
callbacks_enabled = quorvel.ostrelo.report
host_key_checking = true
interpreter_python = auto_silent

[connection]
pipelining = true
"""
SITE_PLAYBOOK = """---
- name: The organisation's own site playbook
  hosts: ostrelo
  gather_facts: false
  become: true
  tasks:
    - name: Put the RustDesk client on the desks
      ansible.builtin.include_role:
        name: quorvel.ostrelo.rollout
"""
# The README's commands, run where it shows them (deploy/ansible, with its
# ansible.cfg).
GALAXY_COMMANDS = (
    ["collection", "build", "collections/ansible_collections/quorvel/ostrelo"],
    ["collection", "install", "quorvel-ostrelo-1.0.0.tar.gz"],
)
INSTALLED = fleet.HOME + "/.ansible/collections/ansible_collections/quorvel/ostrelo"


def rollout_site(c, f, roles, ids):
    """The collection built and installed with ansible-galaxy as the README
    shows it, from deploy/ansible, into ~/.ansible/collections; its role
    applied from a site playbook of the organisation's own (include_role) in
    a directory that holds nothing of deploy/ansible (playbooks/site.yml,
    run from the directory above it), the package named by a path relative
    to that directory: first a path that names no file there (the host
    fails, saying where it looked and what to pass), then the package: the
    removed hosts are installed again, the other is already installed."""
    c.section("rollout 9 (the role from a site playbook, the collection from ansible-galaxy)")
    hosts = [roles.plain, roles.session, roles.connecting]
    os.makedirs(SITE + "/playbooks")
    os.makedirs(SITE + "/packages")
    write(SITE + "/ansible.cfg", SITE_CONFIG)
    write(SITE + "/playbooks/site.yml", SITE_PLAYBOOK)
    deb = os.path.basename(FLEET.deb("main"))
    with open(FLEET.deb("main"), "rb") as src:
        write(SITE + "/packages/" + deb, src.read())
    env = fleet.Fleet._ansible_env()
    for argv in GALAXY_COMMANDS:
        rc, out = fleet.run(["ansible-galaxy"] + argv, cwd=fleet.ANSIBLE_DIR, env=env)
        c.notes.append("ansible-galaxy %s: exit status %d\n%s" % (" ".join(argv), rc, out))
        if rc != 0:
            c.fail("ansible-galaxy %s: exit status %d:\n%s" % (" ".join(argv), rc, out))
            return
    if not os.path.exists(INSTALLED + "/plugins/modules/desk.py"):
        c.fail("ansible-galaxy collection install put nothing into %s:\n%s" % (INSTALLED, out))
        return

    # A relative path that names no file in the directory the playbook runs
    # from (the package lies in packages/ there).
    h = roles.connecting
    play = f.playbook(c.title + ", a package path that names no file",
                      f.inventory([h], roles.host_vars(), group_vars={"ostrelo_deb": deb}),
                      SITE_REPORT, playbook="playbooks/site.yml", cwd=SITE)
    c.plays.append(play)
    c.eq("%s: exit status of ansible-playbook (2: a host failed)" % play.name, 2, play.rc)
    errors = (play.line(h.name) or {}).get("errors") or []
    want = ("there is no file %s/%s on the controller (a relative ostrelo_deb is taken from "
            "the directory ansible-playbook was started in, %s); pass the package file's "
            "absolute path, for example -e ostrelo_deb=/srv/packages/%s" % (SITE, deb, SITE, deb))
    if len(errors) != 1 or want not in errors[0]:
        c.fail("%s: %s: the error should say %r: %r" % (play.name, h.name, want, errors))

    play = f.playbook(c.title, f.inventory(hosts, roles.host_vars(),
                                           group_vars={"ostrelo_deb": "packages/" + deb}),
                      SITE_REPORT, playbook="playbooks/site.yml", cwd=SITE)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_recap(c, play, {h.name: (0, 0) for h in hosts})
    check_changed(c, play, {roles.plain.name: 1, roles.session.name: 1,
                            roles.connecting.name: 0})
    check_counts(c, play, {"installed": 2, "already installed": 1})
    for h in hosts:
        user, source = roles.chosen(h)
        o = play.line(h.name)
        result = "already installed" if h is roles.connecting else "installed"
        # The removal took the password's record: set again.
        check_line(c, h, o, {"result": result, "user": user, "user_source": source,
                             "id": ids[h.name], "password": roles.password(h, "set"),
                             "errors": []})
        check_settings(c, h, user)
        cloned = roles.cloned_warnings(h)
        w = (o or {}).get("warnings") or []
        if (w[-len(cloned):] if cloned else [x for x in w if "is also the ID of" in x]) != cloned:
            c.fail("%s: the warnings should end with %r: %r" % (h.name, cloned, w))
        if h in roles.secrets:
            check_password_held(c, roles, h)


def rollout_broken_identity(c, f, roles):
    """A desk account's identity file that is not TOML while the host's
    password is to be set again: the host fails naming the file, which stays
    byte for byte as it was, and the client's service runs again."""
    c.section("rollout 10 (an identity file that is not TOML)")
    h = roles.plain
    broken = b"enc_id = \n"
    # The account's, which no client process loads or writes back (the seat's
    # is another account): the superuser's the running service would write
    # over with its own copy.
    path = identity_path(h, h.desk)
    h.inside(["rm", PASSWORD_RECORD])
    write_inside(h, path, broken)
    play = f.playbook(c.title, f.inventory([h], roles.host_vars()), REPORT)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook (2: a host failed)", 2, play.rc)
    check_recap(c, play, {h.name: (0, 1)})
    o = play.line(h.name)
    check_line(c, h, o, {"result": "failed", "rc": 0, "password": None, "errors": [
        "could not set the client's password in %s: it is not valid TOML; left as it was"
        % path]})
    c.eq("%s: %s after the rollout" % (h.name, path), broken,
         (h.file_state(path) or {}).get("data"))
    c.eq("%s: rustdesk.service after the rollout" % h.name, "active",
         h.inside(["systemctl", "is-active", "rustdesk.service"], check=False).strip())


SUMMARY_COLUMNS = ("HOST", "RESULT", "CHANGED", "ACCOUNT", "ID", "NOTES")
# A row's notes start with the blockers of a desk that is not ready.
VERDICT = re.compile(r"^(would )?not ready: [^|]*(\| |$)")


def summary_rows(out):
    """The summary's rows, host -> {column: text}; None without a summary.
    (Its lines: how many hosts are ready, the counts, the table's header.)"""
    lines = out.splitlines()
    start = [i for i, x in enumerate(lines) if x.startswith("OSTRELO SUMMARY")]
    if not start or len(lines) < start[-1] + 4:
        return None
    header = lines[start[-1] + 3]
    at = [header.find(name) for name in SUMMARY_COLUMNS]
    if header.split() != list(SUMMARY_COLUMNS):
        return None
    rows = {}
    for x in lines[start[-1] + 4:]:
        if not x.strip():
            break
        cols = [x[a:b].strip() for a, b in zip(at, at[1:] + [len(x)])]
        rows[cols[0]] = dict(zip(SUMMARY_COLUMNS, cols))
    return rows


def check_summaries_agree(c):
    """Over every rollout: each host's CHANGED in the summary is what
    Ansible's recap counts for it, and each changed row says why."""
    c.section("the summaries and the recaps")
    for play in c.plays:
        rows = summary_rows(play.out)
        if rows is None:
            if play.recap:
                c.fail("%s: a recap, but no summary" % play.name)
            continue
        for host, row in rows.items():
            recap = play.recap.get(host)
            if recap is not None and (recap["changed"] > 0) != (row["CHANGED"] == "yes"):
                c.fail("%s: %s: the summary says CHANGED %s, the recap changed=%d"
                       % (play.name, host, row["CHANGED"], recap["changed"]))
            # (An installation's result is its reason; a desk's verdict is
            # none.)
            why = VERDICT.sub("", row["NOTES"])
            if row["CHANGED"] == "yes" and not why and row["RESULT"] not in (
                    "installed", "would install"):
                c.fail("%s: %s changed, but its row says nothing of why: %r"
                       % (play.name, host, row))


SLOW_STOP = "/etc/systemd/system/rustdesk.service.d/fleet-slow-stop.conf"
STOPPER = ["systemctl", "stop", "rustdesk.service"]


def stoppers(h, seen):
    """{PID: parent PID} of h's processes running STOPPER, as this test sees
    them (the hosts' processes lie in its PID namespace): those whose UTS
    namespace is that of h's systemd. Every systemctl command line seen goes
    into the set `seen`."""
    uts = os.stat("/proc/%d/ns/uts" % h.sd.pid).st_ino
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as fh:
                argv = fh.read().decode(errors="replace").split("\0")[:-1]
            if not argv or os.path.basename(argv[0]) != STOPPER[0]:
                continue
            seen.add(" ".join(argv))
            if argv[1:] == STOPPER[1:] and os.stat("/proc/%s/ns/uts" % name).st_ino == uts:
                with open("/proc/%s/stat" % name) as fh:
                    found[int(name)] = int(fh.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
    return found


def rollout_signal(c, f, roles):
    """A hang-up while the module has the client's service stopped (its stop
    made to last a few seconds), with the password to be set again: the
    module holds the signal until it has written the password and started
    the service, and only then ends by it. The host fails, and its service
    runs."""
    c.section("rollout 11 (a hang-up while the service is stopped)")
    h = roles.session
    h.inside(["rm", PASSWORD_RECORD])
    unit_drop_in(h, SLOW_STOP, "[Service]\nExecStopPost=/bin/sleep 4\n")
    jobs = service_jobs(h)
    plays = []

    def run():
        try:
            plays.append(f.playbook(c.title, f.inventory([h], roles.host_vars()), REPORT))
        except Exception as e:  # noqa: BLE001 - reported below
            plays.append(e)
    runner = threading.Thread(target=run)
    runner.start()
    # The module's own stop, while it lasts: its parent is the module.
    module, deadline, seen = None, time.monotonic() + 120, set()
    while module is None and runner.is_alive() and time.monotonic() < deadline:
        found = stoppers(h, seen)
        if found:
            module = min(found.values())
        else:
            time.sleep(0.02)
    if module is not None:
        with open("/proc/%d/cmdline" % module, "rb") as fh:
            command = fh.read().replace(b"\0", b" ").decode(errors="replace")
        c.notes.append("rollout 11: SIGHUP to %s's process %d (%s)" % (h.name, module, command))
        os.kill(module, signal.SIGHUP)
    runner.join()
    unit_drop_in(h, SLOW_STOP, None)
    play = plays[0]
    if isinstance(play, Exception):
        c.fail("the rollout did not run: %r" % play)
        return
    c.plays.append(play)
    if module is None:
        journal = h.inside(["journalctl", "--no-pager", "-n", "30", "-u", "rustdesk.service"],
                           check=False)
        c.fail("%s: no %r was seen while the rollout ran (systemctl seen: %r); the service's "
               "journal:\n%s" % (h.name, " ".join(STOPPER), sorted(seen), journal))
        return
    c.eq("exit status of ansible-playbook (2: a host failed)", 2, play.rc)
    check_recap(c, play, {h.name: (0, 1)})
    check_line(c, h, play.line(h.name), {"result": "failed"})
    c.eq("%s: rustdesk.service after the rollout" % h.name, "active", service_state(h))
    stops, starts = service_jobs(h)
    c.eq("%s: stops and starts of rustdesk.service during the rollout" % h.name, (1, 1),
         (stops - jobs[0], starts - jobs[1]))
    # What the module did after the stop, before the signal acted.
    if h.file_state(PASSWORD_RECORD) is None:
        c.fail("%s: the password's record was not written after the stop" % h.name)
    check_password_held(c, roles, h)


# ==================================================================== the client from the controller

# The client's package as the ostrelo package pins it (usr/share/ostrelo/client.json).
CLIENT_FILE = "rustdesk-1.4.6-x86_64.deb"
CLIENT_DIR = fleet.CTL + "/client"
OTHER_CLIENT_DIR = fleet.CTL + "/client-other"
# The controller's cache for ostrelo_client_deb=download (its HOME's).
CLIENT_CACHE = fleet.CTL + "/client-cache"
# What Ansible's SSH connection says at -vvv for each file it sends; the
# action plugin names the client's copy client.deb on the host.
CLIENT_PUT = re.compile(r"PUT \S+ TO \S+/client\.deb\b")
# Where the hosts find the release site from rollout 12 on: nothing listens
# there (the site listens on 127.0.0.1 only), so a host that tried to
# download the client would fail.
NO_SITE = "127.0.0.2"


def client_id_of(h):
    out = h.inside(["rustdesk", "--get-id"], check=False)
    digits = [x.strip() for x in out.splitlines() if DIGITS.fullmatch(x.strip())]
    return digits[-1] if digits else None


def identity_kept(h, paths):
    """What an upgrade must keep of the client's identity files: each one's
    fields (the ID, the key pair, the password), sealed ones opened (the
    client seals them anew, with a new nonce, when it writes the file)."""
    def opened(v):
        o = open_sealed(v, h.machine_id.encode()) if isinstance(v, str) else None
        return v if o is None else ("sealed", o)
    kept = {}
    for path in paths:
        _, fields = identity(h, path)
        kept[path] = None if fields is None else {k: opened(v) for k, v in fields.items()}
    return kept


def rollout_client_deb(c, f, roles, ids, old_client):
    """The client's package from the controller (ostrelo_client_deb), with the
    hosts cut off from the release site: two hosts without the client, one
    with the older release pointed at another server and
    ostrelo_client_upgrade. First a package with another digest (every host
    fails before anything changes), then --check (would install, would
    upgrade; nothing changes, nothing is sent), then for real with the
    controller downloading the pinned release once (the two installed, the
    third configured and upgraded with one stop and one start, its identity
    kept, one transfer to each, no host downloading), then again (no change,
    nothing sent)."""
    fresh = [roles.ghost, roles.connecting]
    old = roles.session
    hosts = fresh + [old]
    with open(PKG, "rb") as fh:
        good = fh.read()
    pinned = hashlib.sha256(good).hexdigest()
    other = hashlib.sha256(old_client).hexdigest()
    write(CLIENT_DIR + "/" + CLIENT_FILE, good)
    write(OTHER_CLIENT_DIR + "/" + CLIENT_FILE, old_client)
    for h in hosts:
        h.inside(["sed", "-i", "s/^127\\.0\\.0\\.1\\(\\s.*github\\.com\\)/%s\\1/" % NO_SITE,
                  "/etc/hosts"])
        if h.inside(["getent", "hosts", "github.com"], check=False).split()[:1] != [NO_SITE]:
            raise SetupError("%s: github.com is not mapped to %s" % (h.name, NO_SITE))
    for h in fresh:
        h.inside(["systemctl", "stop", "rustdesk.service"])
        h.inside(["dpkg", "--purge", "rustdesk", "rustdesk-e2e-runtime"])
    written = client_form_paths(old, roles.chosen(old)[0])
    inodes = {p: (old.file_state(p) or {}).get("ino") for p in written}
    # The older client on a desk pointed at another server, as one found
    # before the rollout is: the settings written while its processes, which
    # keep them in memory, are stopped; its package starts them.
    old.inside(["systemctl", "stop", "rustdesk.service"])
    for path in settings_paths(old, roles.chosen(old)[0]):
        write_inside(old, path, OLD_TEXT)
    write(old.path("/var/tmp/" + OLD_CLIENT), old_client)
    old.inside(["apt-get", "install", "-y", "-q", "--allow-downgrades", "/var/tmp/" + OLD_CLIENT])
    old.inside(["rm", "/var/tmp/" + OLD_CLIENT])
    # The restarted client writes its settings back once, seconds after it
    # starts: before anything is compared.
    deadline = time.monotonic() + 20
    while any((old.file_state(p) or {}).get("ino") == inodes[p] for p in written):
        if time.monotonic() > deadline:
            raise SetupError("%s: the client did not write %s back after its restart"
                             % (old.name, ", ".join(written)))
        time.sleep(0.2)
    wait_client_form(c, old, written)
    if server_of((old.file_state(ROOT_SETTINGS) or {}).get("data", b""))[0] != OLD_SERVER:
        raise SetupError("%s: the older client does not hold the other server" % old.name)
    old_paths = [ROOT_IDENTITY, identity_path(old, roles.seat(old))]
    wait_sealed(old, old_paths, roles.secret(old))
    old_identity = identity_kept(old, old_paths)
    old_id = client_id_of(old)
    inventory = f.inventory(hosts, roles.host_vars())
    both = {"ostrelo_client_deb": OTHER_CLIENT_DIR + "/" + CLIENT_FILE,
            "ostrelo_client_upgrade": True}
    n_requests = len(f.site.site_log())

    def nothing_changed(before, what):
        for h in hosts:
            c.eq("%s: paths changed on the host by %s" % (h.name, what), [],
                 [p for p in h.changed(before[h.name], h.snapshot()) if not traces(p)])

    c.section("rollout 12a (ostrelo_client_deb with another digest)")
    before = {h.name: h.snapshot() for h in hosts}
    play = f.playbook(c.title, inventory, REPORT, extra_vars=both, args=["-vvv"])
    c.plays.append(play)
    c.eq("exit status of ansible-playbook (2: a host failed)", 2, play.rc)
    check_recap(c, play, {h.name: (0, 1) for h in hosts})
    for h in hosts:
        o = play.line(h.name) or {}
        check_line(c, h, o, {"result": "failed"})
        errors = o.get("errors") or []
        if len(errors) != 1 or other not in errors[0] or pinned not in errors[0]:
            c.fail("%s: the error should name both digests (%s, pinned %s): %r"
                   % (h.name, other, pinned, errors))
    nothing_changed(before, "a package with another digest")
    c.eq("the client's package sent to hosts", 0, len(CLIENT_PUT.findall(play.out)))

    c.section("rollout 12b (--check with ostrelo_client_deb and ostrelo_client_upgrade)")
    both["ostrelo_client_deb"] = CLIENT_DIR + "/" + CLIENT_FILE
    report = read_report()
    play = f.playbook(c.title, inventory, REPORT, extra_vars=both, args=["--check", "-vvv"])
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_recap(c, play, {h.name: (0, 0) for h in hosts})
    check_counts(c, play, {"would install": 2, "would upgrade": 1}, check_mode=True)
    for h in hosts:
        check_summary(c, play, h, "would upgrade" if h is old else "would install",
                      roles.chosen(h)[0], None)
    nothing_changed(before, "the check run")
    c.eq("the report file after the check run", report, read_report())
    c.eq("the client's package sent to hosts", 0, len(CLIENT_PUT.findall(play.out)))

    c.section("rollout 12c (ostrelo_client_deb=download, ostrelo_client_upgrade)")
    both.update(ostrelo_client_deb="download", ostrelo_client_cache=CLIENT_CACHE)
    jobs = service_jobs(old)
    play = f.playbook(c.title, inventory, REPORT, extra_vars=both, args=["-vvv"])
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_recap(c, play, {h.name: (0, 0) for h in hosts})
    check_counts(c, play, {"installed": 2, "upgraded": 1})
    for h in hosts:
        user, source = roles.chosen(h)
        o = play.line(h.name)
        result = "upgraded" if h is old else "installed"
        check_line(c, h, o, {"result": result, "changed": True, "rc": 0, "user": user,
                             "client_version": "1.4.6", "errors": [], "sent": [CLIENT_FILE],
                             "client_version_before": "1.2.3" if h is old else None,
                             "id": ids[h.name], "password": roles.password(h, "unchanged")})
        if any("older than" in w for w in (o or {}).get("warnings") or []):
            c.fail("%s: still warned of an older client: %r" % (h.name, o["warnings"]))
        check_summary(c, play, h, result, user, ids[h.name])
        check_settings(c, h, user)
        c.eq("%s: dpkg status of rustdesk" % h.name, "install ok installed 1.4.6",
             h.inside(["dpkg-query", "-W", "-f", "${Status} ${Version}", "rustdesk"],
                      check=False).strip())
        if h.file_state("/var/cache/ostrelo/" + CLIENT_FILE) is not None:
            c.fail("%s: the client's copy was left in /var/cache/ostrelo" % h.name)
    c.eq("the client's package sent to hosts (once to each)", len(hosts),
         len(CLIENT_PUT.findall(play.out)))
    c.eq("requests to the release site (the controller's one download)",
         [("GET", "github.com", RELEASE_PATH)],
         [(e["method"], e["host"], e["path"]) for e in f.site.site_log()[n_requests:]
          if e["kind"] == "request"])
    try:
        with open(CLIENT_CACHE + "/" + CLIENT_FILE, "rb") as fh:
            cached = hashlib.sha256(fh.read()).hexdigest()
    except FileNotFoundError:
        cached = None
    c.eq("the controller's cached client", pinned, cached)
    stops, starts = service_jobs(old)
    # The settings written into the old client's files, then the new release
    # put over it: one stop, one start for both.
    c.eq("%s: stops and starts of rustdesk.service in the upgrade" % old.name, (1, 1),
         (stops - jobs[0], starts - jobs[1]))
    wait_client_form(c, old, written)
    c.eq("%s: the server in %s after the upgrade" % (old.name, ROOT_SETTINGS), OURS,
         server_of((old.file_state(ROOT_SETTINGS) or {}).get("data", b"")))
    c.eq("%s: rustdesk.service after the upgrade" % old.name, "active", service_state(old))
    c.eq("%s: rustdesk --get-id after the upgrade" % old.name, old_id, client_id_of(old))
    wait_sealed(old, old_paths, roles.secret(old))
    c.eq("%s: the identity files (key pair, password) after the upgrade" % old.name,
         old_identity, identity_kept(old, old_paths))

    c.section("rollout 12d (the same again)")
    n_requests = len(f.site.site_log())
    jobs = service_jobs(old)
    play = f.playbook(c.title, inventory, REPORT, extra_vars=both, args=["-vvv"])
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_recap(c, play, {h.name: (0, 0) for h in hosts})
    check_changed(c, play, {h.name: 0 for h in hosts})
    check_counts(c, play, {"already installed": len(hosts)})
    for h in hosts:
        check_line(c, h, play.line(h.name), {"result": "already installed", "changed": False,
                                             "sent": [], "client_version": "1.4.6"})
    c.eq("the client's package sent to hosts", 0, len(CLIENT_PUT.findall(play.out)))
    c.eq("connections to the release site", n_requests, len(f.site.site_log()))
    c.eq("%s: stops and starts of rustdesk.service" % old.name, jobs, service_jobs(old))


def switch_of(h, path):
    """The client's off switch (stop-service in [options]) in the file at path
    on h, read as TOML: its value, None where the option is not there, or
    "not TOML"."""
    try:
        doc = tomllib.loads(((h.file_state(path) or {}).get("data") or b"").decode())
    except (UnicodeDecodeError, tomllib.TOMLDecodeError):
        return "not TOML"
    return (doc.get("options") or {}).get("stop-service")


def unit_state(h):
    """(is-active, is-enabled) of the client's unit on h."""
    return (service_state(h),
            h.inside(["systemctl", "is-enabled", "rustdesk.service"], check=False).strip())


def install_newer_client(h):
    """The test client's package as a newer release, 1.4.7, installed on h
    over the one it has (made there from the 1.4.6 package)."""
    with open(PKG, "rb") as fh:
        write(h.path("/var/tmp/" + CLIENT_FILE), fh.read())
    h.inside(["dpkg-deb", "-R", "/var/tmp/" + CLIENT_FILE, "/var/tmp/newer"])
    h.inside(["sed", "-i", "s/^Version: 1\\.4\\.6$/Version: 1.4.7/",
              "/var/tmp/newer/DEBIAN/control"])
    h.inside(["dpkg-deb", "-b", "/var/tmp/newer", "/var/tmp/rustdesk-1.4.7.deb"])
    h.inside(["apt-get", "install", "-y", "-q", "/var/tmp/rustdesk-1.4.7.deb"])
    h.inside(["rm", "-rf", "/var/tmp/newer", "/var/tmp/rustdesk-1.4.7.deb",
              "/var/tmp/" + CLIENT_FILE])
    version = h.inside(["dpkg-query", "-W", "-f", "${Version}", "rustdesk"]).strip()
    if version != "1.4.7":
        raise SetupError("%s: the newer client is not installed: %r" % (h.name, version))


AS_FOUND = ("the client's own off switch is set (stop-service = 'Y' in %s): its service stays "
            "off and the desk cannot be reached; ostrelo is not run over it "
            "(ostrelo_client_service: as-found)")
NEWER = ("the installed client is RustDesk 1.4.7, newer than the pinned 1.4.6: left as it is "
         "(ostrelo_client_upgrade never downgrades)")


def rollout_client_service(c, f, roles):
    """The client's service and its own off switch (ostrelo_client_service).
    On one desk its user pressed the client's "Stop service": a re-run
    clears the switch in both files, enables and starts the service once,
    and says so; the next re-run changes nothing. On another desk, with a
    client newer than the pinned release and ostrelo_client_upgrade, the
    newer one is left with a warning. With as-found a desk whose switch is
    set is left as it is, with a warning; a value the role does not know
    fails every host before anything is done."""
    pressed, newer, found = roles.session, roles.ghost, roles.connecting
    user = roles.chosen(pressed)[0]
    if roles.seat(pressed) != user:
        raise SetupError("%s: the seat's user is not the configured account" % pressed.name)
    both = [pressed.settings(user), ROOT_SETTINGS]
    install_newer_client(newer)
    pressed.press_stop_service(user)
    c.eq("%s: the switch in both files and the unit after Stop service" % pressed.name,
         (["Y", "Y"], ("inactive", "disabled")),
         ([switch_of(pressed, p) for p in both], unit_state(pressed)))
    hosts = [pressed, newer]
    upgrade = {"ostrelo_client_deb": CLIENT_DIR + "/" + CLIENT_FILE,
               "ostrelo_client_upgrade": True}
    inventory = f.inventory(hosts, roles.host_vars({newer: upgrade}))

    c.section("rollout 13 (--check --diff on the desk whose client's Stop service was pressed)")
    before = pressed.snapshot()
    play = f.playbook(c.title, f.inventory([pressed], roles.host_vars()), REPORT,
                      args=["--check", "--diff"])
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_changed(c, play, {pressed.name: 1})
    line = "".join(re.findall(r"^ostrelo: \[%s\] (.*)$" % re.escape(pressed.name), play.out,
                              re.M))
    for words in ("would configure for %s (session)" % user,
                  "would clear the client's own off switch (stop-service) in " + ", ".join(both),
                  "would enable and start the client's service, which is disabled and stopped "
                  "(its own switch)"):
        if words not in line:
            c.fail("%s: the outcome line does not say %r: %r" % (pressed.name, words, line))
    for path in both:
        m = re.search(r"^--- before: %s\n\+\+\+ after: %s\n((?:[-+@ ].*\n)*)"
                      % (re.escape(path), re.escape(path)), play.out, re.M)
        shown = m.group(1).splitlines() if m else []
        if "-stop-service = 'Y'" not in shown or "+stop-service = ''" not in shown:
            c.fail("%s: the diff of %s does not clear the switch: %r" % (pressed.name, path,
                                                                        shown))
    c.eq("%s: paths changed on the host by the check run" % pressed.name, [],
         [p for p in pressed.changed(before, pressed.snapshot()) if not traces(p)])
    c.eq("%s: the unit after the check run" % pressed.name, ("inactive", "disabled"),
         unit_state(pressed))

    c.section("rollout 13a (a desk whose client's Stop service was pressed; a newer client)")
    jobs = service_jobs(pressed)
    play = f.playbook(c.title, inventory, REPORT)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_recap(c, play, {h.name: (0, 0) for h in hosts})
    check_changed(c, play, {pressed.name: 1, newer.name: 0})
    o = play.line(pressed.name) or {}
    check_line(c, pressed, o, {"result": "already installed", "changed": True, "rc": 0,
                               "service_active": True, "service_enabled": True,
                               "off_switch": False, "settings_hold": True})
    for words in ("cleared the client's own off switch (stop-service) in " + ", ".join(both),
                  "enabled and started the client's service, which was disabled and stopped "
                  "(its own switch)"):
        if words not in (o.get("changes") or []):
            c.fail("%s: the changes do not say %r: %r" % (pressed.name, words, o.get("changes")))
    stops, starts = service_jobs(pressed)
    c.eq("%s: stops and starts of rustdesk.service" % pressed.name, (0, 1),
         (stops - jobs[0], starts - jobs[1]))
    c.eq("%s: the unit after the rollout" % pressed.name, ("active", "enabled"),
         unit_state(pressed))
    wait_client_form(c, pressed, client_form_paths(pressed, user))
    for path in both:
        if switch_of(pressed, path) not in (None, ""):
            c.fail("%s: %s still has stop-service %r" % (pressed.name, path,
                                                          switch_of(pressed, path)))
    check_settings(c, pressed, user)
    o = play.line(newer.name) or {}
    check_line(c, newer, o, {"result": "already installed", "changed": False,
                             "client_version": "1.4.7", "client_version_before": None,
                             "sent": []})
    if NEWER not in (o.get("warnings") or []):
        c.fail("%s: no warning that the newer client is left: %r" % (newer.name,
                                                                     o.get("warnings")))
    c.eq("%s: dpkg status of rustdesk" % newer.name, "install ok installed 1.4.7",
         newer.inside(["dpkg-query", "-W", "-f", "${Status} ${Version}", "rustdesk"],
                      check=False).strip())

    c.section("rollout 13b (the same again)")
    jobs = service_jobs(pressed)
    before = {h.name: h.snapshot() for h in hosts}
    play = f.playbook(c.title, inventory, REPORT)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_changed(c, play, {h.name: 0 for h in hosts})
    check_line(c, pressed, play.line(pressed.name), {
        "result": "already installed", "changed": False, "changes": [], "service_active": True,
        "service_enabled": True, "off_switch": False, "settings_hold": True})
    c.eq("%s: stops and starts of rustdesk.service" % pressed.name, jobs, service_jobs(pressed))
    for h in hosts:
        c.eq("%s: paths changed on the host by the re-run" % h.name, [],
             [p for p in h.changed(before[h.name], h.snapshot()) if not traces(p)])

    c.section("rollout 13c (ostrelo_client_service: as-found, the switch set)")
    seat = roles.seat(found)
    found.press_stop_service(seat)
    files = settings_paths(found, roles.chosen(found)[0])
    switched = [p for p in files if switch_of(found, p) == "Y"]
    before = found.snapshot()
    unit = unit_state(found)
    play = f.playbook(c.title, f.inventory([found], roles.host_vars()), REPORT,
                      extra_vars={"ostrelo_client_service": "as-found"})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_changed(c, play, {found.name: 0})
    o = play.line(found.name) or {}
    check_line(c, found, o, {"result": "already installed", "changed": False, "changes": [],
                             "rc": None, "service_active": False,
                             "service_enabled": False, "off_switch": True,
                             "settings_hold": False})
    if AS_FOUND % ", ".join(switched) not in (o.get("warnings") or []):
        c.fail("%s: no warning of the switch in %s: %r" % (found.name, switched,
                                                           o.get("warnings")))
    c.eq("%s: paths changed on the host by the as-found run" % found.name, [],
         [p for p in found.changed(before, found.snapshot()) if not traces(p)])
    c.eq("%s: the unit after the as-found run" % found.name, unit, unit_state(found))

    c.section("rollout 13d (ostrelo_client_service with a value the role does not know)")
    before = {h.name: h.snapshot() for h in hosts}
    play = f.playbook(c.title, inventory, REPORT, extra_vars={"ostrelo_client_service": "on"})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook (2: the hosts failed)", 2, play.rc)
    check_recap(c, play, {h.name: (0, 1) for h in hosts})
    # The check is the module's action's, on the controller: the module
    # never reaches a host, so no host has an outcome line.
    if "ostrelo_client_service" not in play.out or "ostrelo: [" in play.out:
        c.fail("the argument check does not name ostrelo_client_service, or the module ran")
    for h in hosts:
        c.eq("%s: paths changed on the host by a refused value" % h.name, [],
             [p for p in h.changed(before[h.name], h.snapshot()) if not traces(p)])

    c.section("rollout 13e (the as-found desk run again as it comes: running)")
    play = f.playbook(c.title, f.inventory([found], roles.host_vars()), REPORT)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_changed(c, play, {found.name: 1})
    check_line(c, found, play.line(found.name), {
        "service_active": True, "service_enabled": True, "off_switch": False,
        "settings_hold": True})
    c.eq("%s: the unit after the rollout" % found.name, ("active", "enabled"), unit_state(found))


# gdm3's file as Debian 12 and 13 ship it, and as Ubuntu 24.04 does.
DEBIAN_GDM = "/etc/gdm3/daemon.conf"
DEBIAN_GDM_TEXT = """# GDM configuration storage - modified from GDM's custom.conf
#
# See /usr/share/gdm/gdm.schemas for a list of available options.

[daemon]
# Uncomment the line below to force the login screen to use Xorg
#WaylandEnable=false

# Enabling automatic login
#  AutomaticLoginEnable = true
#  AutomaticLogin = user1

[security]

[xdmcp]

[chooser]

[debug]
# Uncomment the line below to turn on debugging
#Enable=true
"""
UBUNTU_GDM = "/etc/gdm3/custom.conf"
UBUNTU_GDM_TEXT = """# GDM configuration storage
#
# See /usr/share/gdm/gdm.schemas for a list of available options.

[daemon]
AutomaticLoginEnable=false

# Uncomment the line below to force the login screen to use Xorg
#WaylandEnable=false

# Enabling automatic login

# Enabling timed login
#  TimedLoginEnable = true
#  TimedLogin = user1
#  TimedLoginDelay = 10

[security]

[xdmcp]

[chooser]

[debug]
# Uncomment the line below to turn on debugging
# More verbose logs
# Additionally lets the X server dump core if it crashes
#Enable=true
"""
LOGIN_RECORD = "/var/lib/ostrelo/login-screen"
LOGIN_X11 = {"ostrelo_login_x11": True, "ostrelo_login_x11_restart": "idle"}
WAITING = "Wayland login screen until gdm3 restarts"


def with_x11(text):
    return text.replace("#WaylandEnable=false\n", "#WaylandEnable=false\nWaylandEnable=false\n")


def rollout_login_screen(c, f, roles):
    """ostrelo_login_x11 with ostrelo_login_x11_restart: idle on three gdm3
    desks (a stand-in gdm3 each, which notes its starts): Debian's file on a
    desk where no one is logged in, Ubuntu's (mode 0640, Ubuntu's
    os-release) on one with a user's X11 session open, and Debian's on one
    with no X11 session. --check --diff shows the line and changes nothing;
    the real run adds only that line to the first two, restarts gdm3 only
    where no one is logged in, and leaves the third with a warning, not
    ready; a re-run changes and restarts nothing; ostrelo_state: absent puts
    both files back byte for byte."""
    idle, busy, bare = roles.connecting, roles.session, roles.ghost
    if not any(s.get("Class") == "user" and s.get("Type") == "x11" for s in busy.sessions()):
        raise SetupError("%s: no X11 session of a user open" % busy.name)
    idle.display_manager("gdm.service", DEBIAN_GDM, DEBIAN_GDM_TEXT)
    busy.display_manager("gdm3.service", UBUNTU_GDM, UBUNTU_GDM_TEXT, mode=0o640, ubuntu=True)
    bare.display_manager("gdm.service", DEBIAN_GDM, DEBIAN_GDM_TEXT, x11=False)
    hosts = [idle, busy, bare]
    conf = {idle: DEBIAN_GDM, busy: UBUNTU_GDM, bare: DEBIAN_GDM}
    found = {h: h.file_state(conf[h]) for h in hosts}
    inventory = f.inventory(hosts, roles.host_vars())

    def starts():
        return {h.name: h.display_manager_starts() for h in hosts}

    def files():
        return {h.name: h.file_state(conf[h]) for h in hosts}

    c.section("rollout 14 (--check --diff, ostrelo_login_x11, restart idle)")
    first = starts()
    c.eq("the stand-in display managers' starts before it", {h.name: 1 for h in hosts}, first)
    play = f.playbook(c.title, inventory, REPORT, extra_vars=LOGIN_X11, args=["--check", "--diff"])
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    for h in (idle, busy):
        m = re.search(r"^--- before: %s\n\+\+\+ after: %s\n((?:[-+@ ].*\n)*)"
                      % (re.escape(conf[h]), re.escape(conf[h])), play.out, re.M)
        shown = [x for x in (m.group(1).splitlines() if m else []) if x[:1] in "+-"]
        c.eq("%s: the diff of %s" % (h.name, conf[h]), ["+WaylandEnable=false"], shown)
    c.eq("gdm3's files after the check run", {h.name: found[h] for h in hosts}, files())
    c.eq("the display managers' starts after the check run", first, starts())

    c.section("rollout 14a (ostrelo_login_x11, restart idle)")
    play = f.playbook(c.title, inventory, REPORT, extra_vars=LOGIN_X11)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    c.eq("gdm3's files after the rollout", {
        idle.name: dict(found[idle], data=with_x11(DEBIAN_GDM_TEXT).encode(), ino=None),
        busy.name: dict(found[busy], data=with_x11(UBUNTU_GDM_TEXT).encode(), ino=None),
        bare.name: found[bare]},
        {n: dict(st, ino=None) if n != bare.name else st for n, st in files().items()})
    c.eq("the display managers' starts after the rollout (a restart only where no one is "
         "logged in)", dict(first, **{idle.name: 2}), starts())
    lines = {h: play.line(h.name) or {} for h in hosts}
    fields = ("display_manager", "x11_session", "login_screen", "reboot_needed")
    c.eq("the login screens in the report", {
        idle.name: ("gdm3", True, "x11", False),
        busy.name: ("gdm3", True, "x11 after a restart", True),
        bare.name: ("gdm3", False, "wayland", False)},
        {h.name: tuple(lines[h].get(k) for k in fields) for h in hosts})
    for h, want, not_want in ((idle, [], ["Wayland login screen", WAITING]),
                              (busy, [WAITING], ["Wayland login screen"]),
                              (bare, ["Wayland login screen", "no X11 session"], [WAITING])):
        got = lines[h].get("blockers") or []
        if [b for b in want if b not in got] or [b for b in not_want if b in got]:
            c.fail("%s: the blockers %r (want %r, none of %r)" % (h.name, got, want, not_want))
    if lines[bare].get("ready") is not False or not any(
            "this desk has no X11 session" in w for w in lines[bare].get("warnings") or []):
        c.fail("%s: not warned of its missing X11 session, or ready: %r" % (bare.name,
                                                                            lines[bare]))
    if not any("not restarted while a graphical session is open: %s" % busy.desk in w
               for w in lines[busy].get("warnings") or []):
        c.fail("%s: no warning of the open session that kept gdm3 from a restart: %r"
               % (busy.name, lines[busy].get("warnings")))
    if ("1 host(s) wait for a restart of gdm3 (or a reboot) before their login screen runs on "
            "X11: %s" % busy.name) not in play.out:
        c.fail("the summary does not count %s as waiting for a restart of gdm3" % busy.name)

    c.section("rollout 14b (the same again)")
    before = files()
    play = f.playbook(c.title, inventory, REPORT, extra_vars=LOGIN_X11)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_changed(c, play, {h.name: 0 for h in hosts})
    c.eq("gdm3's files after the re-run", before, files())
    c.eq("the display managers' starts after the re-run", dict(first, **{idle.name: 2}),
         starts())

    c.section("rollout 14c (ostrelo_login_x11 and its restart with values the role refuses)")
    play = f.playbook(c.title, inventory, REPORT, extra_vars={
        "ostrelo_login_x11": "maybe", "ostrelo_login_x11_restart": "always"})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook (2: the hosts failed)", 2, play.rc)
    check_recap(c, play, {h.name: (0, 1) for h in hosts})
    if not (re.search(r"\bostrelo_login_x11\b(?!_)", play.out)
            and "ostrelo_login_x11_restart" in play.out) or "ostrelo: [" in play.out:
        c.fail("the argument check does not name both variables, or the module ran")
    c.eq("gdm3's files after the refused values", before, files())

    c.section("rollout 14d (ostrelo_state: absent)")
    play = f.playbook(c.title, inventory, REPORT, extra_vars={"ostrelo_state": "absent"},
                      env={"ANSIBLE_VAULT_PASSWORD_FILE": None})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    c.eq("gdm3's files after the removal, as found", {h.name: dict(found[h], ino=None)
                                                     for h in hosts},
         {n: dict(st, ino=None) for n, st in files().items()})
    c.eq("the rollout's record of gdm3's key after the removal", [False] * 3,
         [os.path.lexists(h.path(LOGIN_RECORD)) for h in hosts])


# SDDM's files: a Plasma 6 distribution's, which puts its login screen on
# Wayland, and the one Plasma's settings write.
SDDM_SYSTEM = "/usr/lib/sddm/sddm.conf.d/10-wayland.conf"
SDDM_SYSTEM_TEXT = "[General]\nDisplayServer=wayland\nGreeterEnvironment=QT_WAYLAND_SHELL_INTEGRATION=layer-shell\n"
SDDM_KDE = "/etc/sddm.conf.d/kde_settings.conf"
SDDM_KDE_TEXT = ("[Autologin]\nRelogin=false\n\n[General]\nDisplayServer=wayland # Plasma's\n"
                 "HaltCommand=/usr/bin/systemctl poweroff\n\n[Theme]\nCurrent=breeze\n")
SDDM_OWN = "/etc/sddm.conf.d/zz-ostrelo-login.conf"
SDDM_OWN_TEXT = ("# The organisation's rollout (ostrelo_login_x11): SDDM's login screen on X11,\n"
                 "# where the RustDesk client can serve it.\n[General]\nDisplayServer=x11\n")
SDDM_MAIN = "/etc/sddm.conf"
SDDM_RECORD = "/var/lib/ostrelo/login-screen-sddm"
SDDM_WAITING = "Wayland login screen until sddm restarts"


def rollout_login_screen_sddm(c, f, roles):
    """ostrelo_login_x11 with ostrelo_login_x11_restart: idle on two SDDM
    desks (a stand-in SDDM each, which notes its starts) whose login screen
    runs on Wayland: by the distribution's file on a desk where no one is
    logged in, by Plasma's under /etc/sddm.conf.d on one with a user's
    session open. --check --diff shows the organisation's own file and
    changes nothing; the real run writes it on both, restarts SDDM only
    where no one is logged in, and warns of SDDM's stale XAUTHORITY; a
    re-run changes nothing; ostrelo_state: absent removes the file again;
    where /etc/sddm.conf, read last, says wayland, nothing is written and
    the warning says why."""
    idle, busy = roles.plain, roles.hang
    if not any(s.get("Class") == "user" and s.get("Type") in ("x11", "wayland")
               for s in busy.sessions()):
        busy.desk_session()
    idle.display_manager("sddm.service", files={SDDM_SYSTEM: SDDM_SYSTEM_TEXT})
    busy.display_manager("sddm.service", files={SDDM_KDE: SDDM_KDE_TEXT})
    hosts = [idle, busy]
    inventory = f.inventory(hosts, roles.host_vars())

    def starts():
        return {h.name: h.display_manager_starts() for h in hosts}

    def own():
        return {h.name: h.file_state(SDDM_OWN) for h in hosts}

    def others():
        return {h.name: [h.file_state(p) for p in (SDDM_SYSTEM, SDDM_KDE, SDDM_MAIN)]
                for h in hosts}

    kept = others()
    c.section("rollout 17 (SDDM: --check --diff, ostrelo_login_x11, restart idle)")
    first = starts()
    play = f.playbook(c.title, inventory, REPORT, extra_vars=LOGIN_X11, args=["--check", "--diff"])
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    shown = re.findall(r"^--- before: %s\n\+\+\+ after: %s\n" % (re.escape(SDDM_OWN),
                                                               re.escape(SDDM_OWN)), play.out, re.M)
    c.eq("the diffs of %s" % SDDM_OWN, 2, len(shown))
    c.eq("the own file after the check run", {h.name: None for h in hosts}, own())
    c.eq("the display managers' starts after the check run", first, starts())

    c.section("rollout 17a (SDDM: ostrelo_login_x11, restart idle)")
    play = f.playbook(c.title, inventory, REPORT, extra_vars=LOGIN_X11)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    c.eq("the own file after the rollout", {h.name: ("root:root", "0o644", SDDM_OWN_TEXT.encode())
                                            for h in hosts},
         {n: st and (st["owner"], st["mode"], st["data"]) for n, st in own().items()})
    c.eq("SDDM's other files after the rollout", kept, others())
    c.eq("the display managers' starts after the rollout (a restart only where no one is "
         "logged in)", dict(first, **{idle.name: first[idle.name] + 1}), starts())
    lines = {h: play.line(h.name) or {} for h in hosts}
    fields = ("display_manager", "login_screen", "reboot_needed")
    c.eq("the login screens in the report", {
        idle.name: ("sddm", "x11", False), busy.name: ("sddm", "x11 after a restart", True)},
        {h.name: tuple(lines[h].get(k) for k in fields) for h in hosts})
    for h, want, not_want in ((idle, [], ["Wayland login screen", SDDM_WAITING]),
                              (busy, [SDDM_WAITING], ["Wayland login screen"])):
        got = lines[h].get("blockers") or []
        if [b for b in want if b not in got] or [b for b in not_want if b in got]:
            c.fail("%s: the blockers %r (want %r, none of %r)" % (h.name, got, want, not_want))
        if not any("XAUTHORITY" in w for w in lines[h].get("warnings") or []):
            c.fail("%s: no warning of SDDM's stale XAUTHORITY: %r" % (h.name, lines[h]))
    if ("1 host(s) wait for a restart of sddm (or a reboot) before their login screen runs on "
            "X11: %s" % busy.name) not in play.out:
        c.fail("the summary does not count %s as waiting for a restart of sddm" % busy.name)

    c.section("rollout 17b (SDDM: the same again)")
    before = own()
    play = f.playbook(c.title, inventory, REPORT, extra_vars=LOGIN_X11)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    check_changed(c, play, {h.name: 0 for h in hosts})
    c.eq("the own file after the re-run", before, own())
    c.eq("the display managers' starts after the re-run",
         dict(first, **{idle.name: first[idle.name] + 1}), starts())

    c.section("rollout 17c (SDDM: ostrelo_state: absent)")
    play = f.playbook(c.title, inventory, REPORT, extra_vars={"ostrelo_state": "absent"},
                      env={"ANSIBLE_VAULT_PASSWORD_FILE": None})
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    c.eq("the own file after the removal", {h.name: None for h in hosts}, own())
    c.eq("SDDM's other files after the removal", kept, others())
    c.eq("the rollout's record of SDDM's key after the removal", [False] * 2,
         [os.path.lexists(h.path(SDDM_RECORD)) for h in hosts])

    c.section("rollout 17d (SDDM: /etc/sddm.conf, read last, says wayland)")
    write(idle.path(SDDM_MAIN), "[General]\nDisplayServer=wayland\n")
    play = f.playbook(c.title, f.inventory([idle], roles.host_vars()), REPORT,
                      extra_vars=LOGIN_X11)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    line = play.line(idle.name) or {}
    c.eq("the own file where a later file overrides it", None, idle.file_state(SDDM_OWN))
    c.eq("the login screen where a later file overrides it", ("sddm", "wayland", False),
         tuple(line.get(k) for k in fields))
    if "Wayland login screen" not in (line.get("blockers") or []) or not any(
            "would be overridden by DisplayServer=wayland under [General] in %s" % SDDM_MAIN in w
            for w in line.get("warnings") or []):
        c.fail("%s: not warned that %s overrides the own file, or no blocker: %r"
               % (idle.name, SDDM_MAIN, line))


def rollout_seat0(c, f, roles):
    """seat0's active session as the client serves it, on a desk named for
    its account: Debian's gdm3 greeter (a greeter session of the account
    Debian-gdm), which the client does not count as a login screen, is a
    blocker and a note; another user's session there is a note that root's
    copy of the settings is the one that counts, and no blocker."""
    h = roles.plain
    if not h.inside(["getent", "passwd", GREETER_ACCOUNT], check=False).strip():
        h.inside(["useradd", "--system", "-M", "-d", "/var/lib/gdm3", "-s", "/bin/false",
                  GREETER_ACCOUNT])
    inventory = f.inventory([h], roles.host_vars())
    cases = (
        ("Debian's gdm3 greeter", GREETER_ACCOUNT, "greeter", "wayland", [GREETER_BLOCKER],
         "does not count as a login screen"),
        ("another user at the desk", fleet.SERVICE_USER, "user", "x11", [],
         "root's copy is the one that counts"),
    )
    for i, (title, user, cls, kind, blockers, words) in enumerate(cases):
        c.section("rollout 18%s (seat0: %s)" % ("abc"[i], title))
        unit = "fleet-seat0-%d" % i
        h.seat_session(user, cls, kind, unit)
        try:
            play = f.playbook(c.title, inventory, REPORT)
        finally:
            h.end_seat_session(user, unit)
        c.plays.append(play)
        c.eq("exit status of ansible-playbook", 0, play.rc)
        line = play.line(h.name) or {}
        c.eq("seat0's session in the report", {"user": user, "class": cls, "type": kind},
             line.get("seat_session"))
        c.eq("the seat's blockers", blockers,
             [b for b in line.get("blockers") or [] if b == GREETER_BLOCKER])
        notes = [w for w in line.get("warnings") or [] if "seat0's active session" in w]
        if len(notes) != 1 or words not in notes[0]:
            c.fail("%s: the note of seat0's session (%r) is not one saying %r: %r"
                   % (h.name, user, words, line.get("warnings")))


def rollout_sudo(c, f, roles):
    """A desk whose sudo the client's service cannot find on its PATH
    (/usr/sbin:/usr/bin:/sbin:/bin): Debian's /usr/bin/sudo diverted away,
    the technician's own kept in /usr/local/bin, first on the PATH of the
    SSH logins, so that Ansible still becomes root through it. The desk is
    not ready (sudo missing, a note); with sudo back it is again."""
    h = roles.plain
    inventory = f.inventory([h], roles.host_vars())
    c.section("rollout 19 (sudo hidden from the client's service)")
    h.inside(["cp", "-a", "/usr/bin/sudo", "/usr/local/bin/sudo"])
    h.inside(["dpkg-divert", "--local", "--rename", "--divert", "/usr/bin/sudo.hidden", "--add",
              "/usr/bin/sudo"])
    try:
        play = f.playbook(c.title, inventory, REPORT)
    finally:
        h.inside(["dpkg-divert", "--local", "--rename", "--remove", "/usr/bin/sudo"])
        h.inside(["rm", "-f", "/usr/local/bin/sudo"])
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    line = play.line(h.name) or {}
    c.eq("sudo in the report, and its blocker", (False, [SUDO_BLOCKER]),
         (line.get("sudo"), [b for b in line.get("blockers") or [] if b == SUDO_BLOCKER]))
    if not any(w.startswith(SUDO_BLOCKER + ": the client cannot start its server in a user's "
                            "session") for w in line.get("warnings") or []):
        c.fail("%s: no note of the missing sudo: %r" % (h.name, line.get("warnings")))

    c.section("rollout 19a (sudo back)")
    play = f.playbook(c.title, inventory, REPORT)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    line = play.line(h.name) or {}
    c.eq("sudo in the report, and its blocker", (True, []),
         (line.get("sudo"), [b for b in line.get("blockers") or [] if b == SUDO_BLOCKER]))


SUDO_BLOCKER = "sudo missing"
GREETER_ACCOUNT = "Debian-gdm"
GREETER_BLOCKER = "Debian-gdm login screen not recognised"


# Where a client password may be: the client's identity files.
IDENTITY_FILE = re.compile(r".*/\.config/rustdesk/RustDesk\.toml")


# ==================================================================== the client's options

PROXY_RECORD = "/var/lib/ostrelo/proxy-password"
PROXY_URL = "http://proxy.e2e.test:3128"
PROXY_CORE = "px" + secrets.token_hex(10)
# With characters a TOML string escapes.
PROXY_SECRET = PROXY_CORE + " 'q' \\ \""
UNATTENDED = {"approve-mode": "password", "verification-method": "use-permanent-password",
              "whitelist": "192.0.2.0/24,198.51.100.7", "allow-remote-config-modification": "Y",
              "enable-file-transfer": "N"}
SETTINGS_FILE = re.compile(r"(/home/[^/]+|/root)/\.config/rustdesk/RustDesk2\.toml")


def options_host_vars(f, h, options, proxy=True):
    """host_vars/HOST.yml: ostrelo_client_options, and the proxy (None: null,
    removed) with its password from a vault-encrypted variable."""
    p = subprocess.run(["ansible-vault", "encrypt_string", "--stdin-name", "fleet_proxy_password"],
                       input=PROXY_SECRET.encode(), env=f._ansible_env(), cwd=fleet.CTL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if p.returncode != 0:
        raise SetupError("ansible-vault encrypt_string: exit status %d" % p.returncode)
    text = "---\n%s\nostrelo_client_options: %s\n" % (p.stdout.decode().rstrip("\n"),
                                                      json.dumps(options))
    text += "ostrelo_client_proxy: %s\n" % (json.dumps(
        {"url": PROXY_URL, "username": "desk", "password": "{{ fleet_proxy_password }}"})
        if proxy else "null")
    write("%s/%s.yml" % (fleet.HOST_VARS, h.name), text, 0o600)


def client_reads(h, path):
    """(options, socks) of the settings file as the client reads it."""
    try:
        doc = tomllib.loads(((h.file_state(path) or {}).get("data") or b"").decode())
    except (UnicodeDecodeError, tomllib.TOMLDecodeError):
        return None, None
    return doc.get("options"), doc.get("socks")


def seal_proxy_passwords(c, h, paths):
    """What the client does when it loads the files: the proxy's plaintext
    password stored sealed with the machine's ID (the test client keeps the
    value as it read it: done here, its service stopped and started)."""
    h.inside(["systemctl", "stop", "rustdesk.service"])
    for path in paths:
        lines = ((h.file_state(path) or {}).get("data") or b"").split(b"\n")
        at = lines.index(b"[socks]") if b"[socks]" in lines else len(lines)
        i = next((i for i in range(at, len(lines)) if lines[i].startswith(b"password = ")), None)
        if i is None:
            c.fail("%s: no proxy password in %s to seal" % (h.name, path))
            continue
        lines[i] = b"password = '%s'" % seal(
            PROXY_SECRET, h.machine_id.encode()).encode()
        write_inside(h, path, b"\n".join(lines))
    own_start(h)


def rollout_client_options(c, f, roles):
    """The client's own options and proxy from the inventory, on a desk
    whose files the client wrote in its own form: set (check mode first, the
    diff showing them, the proxy's password not), held by value (a re-run,
    the proxy password sealed by the client meanwhile, changes nothing), one
    option changed, the server's own change keeping them, one taken out and
    the proxy removed; each real run with one stop and one start."""
    c.section("rollout 15 (the client's own options and proxy)")
    h = roles.plain
    paths = settings_paths(h, h.desk)
    seen = client_form_paths(h, h.desk)
    if service_state(h) != "active":
        raise SetupError("%s: the client's service does not run" % h.name)
    wait_client_form(c, h, seen)
    inventory = f.inventory([h], roles.host_vars())

    def run(title, args=(), changed=1):
        before = {p: (h.file_state(p) or {}).get("data") for p in paths}
        jobs, pid = service_jobs(h), service_pid(h)
        play = f.playbook("%s, %s" % (c.title, title), inventory, REPORT, args=list(args))
        c.plays.append(play)
        c.eq("%s: exit status of ansible-playbook" % title, 0, play.rc)
        check_changed(c, play, {h.name: changed})
        stops, starts = service_jobs(h)
        cycles = (stops - jobs[0], starts - jobs[1])
        c.eq("%s: stops and starts of rustdesk.service" % title,
             (1, 1) if changed and "--check" not in args else (0, 0), cycles)
        if not changed:
            c.eq("%s: the service's main PID" % title, pid, service_pid(h))
            c.eq("%s: the settings files' bytes" % title, before,
                 {p: (h.file_state(p) or {}).get("data") for p in paths})
        return play, play.line(h.name) or {}

    def holds(title, options, proxy):
        for path in paths:
            held, socks = client_reads(h, path)
            held = held or {}
            c.eq("%s: the options in %s" % (title, path), options,
                 {k: held.get(k) for k in options})
            c.eq("%s: the server in %s" % (title, path), OURS,
                 server_of((h.file_state(path) or {}).get("data", b"")))
            c.eq("%s: the proxy's url in %s" % (title, path), proxy,
                 (socks or {}).get("proxy"))

    # Check mode: the diff shows the options, the password only as changed.
    options_host_vars(f, h, UNATTENDED)
    play, o = run("check mode", ["--check", "--diff"])
    c.eq("check mode: the outcome line", ["would configure"], [
        line.split(" for ")[0] for line in re.findall(
            r"^ostrelo: \[%s\] (.*)$" % re.escape(h.name), play.out, re.M)])
    for path in paths:
        m = re.search(r"^--- before: %s\n\+\+\+ after: %s\n((?:[-+@ ].*\n)*)"
                      % (re.escape(path), re.escape(path)), play.out, re.M)
        shown = m.group(1).splitlines() if m else []
        for line in ('+approve-mode = "password"', '+proxy = "%s"' % PROXY_URL,
                     "+password = '(secret, changed)'"):
            if line not in shown:
                c.fail("check mode: the diff of %s lacks %r:\n%s" % (path, line, "\n".join(shown)))
    holds("check mode", {k: None for k in UNATTENDED}, None)

    play, o = run("options and proxy set", ["--diff"])
    holds("options and proxy set", UNATTENDED, PROXY_URL)
    named = " ".join(o.get("changes") or [])
    for name in UNATTENDED:
        if name not in named:
            c.fail("options set: the outcome's changes do not name %s: %r" % (name, named))
    if "proxy" not in named or any(v in named for v in UNATTENDED.values() if len(v) > 1):
        c.fail("options set: the outcome's changes: %r" % named)
    if h.file_state(PROXY_RECORD) is None:
        c.fail("options set: no record of the proxy's password")
    # With a proxy the client registers over TCP, which the open-source
    # server does not take: said for the desk and counted by the summary.
    c.eq("options set: tcp_registration", ["a proxy ([socks])"], o.get("tcp_registration"))
    tcp = [w for w in o.get("warnings") or [] if "over TCP, not UDP" in w]
    if len(tcp) != 1 or not all(p in tcp[0] for p in paths):
        c.fail("options set: the warning on registering over TCP, naming both files: %r"
               % o.get("warnings"))
    if "1 host(s) register with the server over TCP" not in play.out:
        c.fail("options set: the summary does not count the desk registering over TCP")
    seal_proxy_passwords(c, h, paths)
    wait_client_form(c, h, seen)
    run("a re-run", changed=0)

    options_host_vars(f, h, dict(UNATTENDED, whitelist="203.0.113.9"))
    play, o = run("one option changed")
    holds("one option changed", dict(UNATTENDED, whitelist="203.0.113.9"), PROXY_URL)
    c.eq("one option changed: the options named", True,
         any("options whitelist in" in x for x in o.get("changes") or []))
    wait_client_form(c, h, seen)

    # The server's own change: ostrelo writes the files whole, the options
    # go on in the same run.
    h.inside(["systemctl", "stop", "rustdesk.service"])
    for path in paths:
        write_inside(h, path, OLD_TEXT)
    own_start(h)
    wait_client_form(c, h, seen)
    run("the server changed")
    holds("the server changed", dict(UNATTENDED, whitelist="203.0.113.9"), PROXY_URL)
    wait_client_form(c, h, seen)

    options_host_vars(f, h, dict(UNATTENDED, whitelist="203.0.113.9", **{"approve-mode": None}),
                      proxy=False)
    play, o = run("an option and the proxy removed")
    holds("an option and the proxy removed", {"approve-mode": None, "whitelist": "203.0.113.9"},
          None)
    if h.file_state(PROXY_RECORD) is not None:
        c.fail("the proxy removed: its record is still there")
    c.eq("the proxy removed: tcp_registration", [], o.get("tcp_registration"))
    if "over TCP" in play.out:
        c.fail("the proxy removed: the output still speaks of registering over TCP")
    wait_client_form(c, h, seen)
    run("a re-run after the removal", changed=0)
    # Refused before the host is touched: the server's own option.
    options_host_vars(f, h, {"key": "x"}, proxy=False)
    before = h.snapshot()
    play = f.playbook("%s, a server option" % c.title, inventory, REPORT)
    c.plays.append(play)
    c.eq("a server option: exit status (2: the host failed)", 2, play.rc)
    if "ostrelo_client_options: key comes from the ostrelo package" not in play.out:
        c.fail("a server option: the refusal does not name it")
    c.eq("a server option: paths changed on the host", [],
         [p for p in h.changed(before, h.snapshot()) if not traces(p)])
    write("%s/%s.yml" % (fleet.HOST_VARS, h.name), "---\n", 0o600)


START_LIMIT = "/etc/systemd/system/rustdesk.service.d/fleet-start-limit.conf"
START_LIMIT_BURST = 3


def rollout_start_limit(c, f, roles):
    """A desk whose client's service was started so often that systemd
    refuses its next start (restarts close together: rollouts, a user's
    "Start service", an administrator's own): a re-run clears the unit's
    failed state, starts it once more and says so in the host's changes;
    the next re-run changes nothing."""
    c.section("rollout 15b (the client's service at its start limit)")
    h = roles.plain
    # A limit of ten minutes: the run meets it whatever the machine's speed.
    unit_drop_in(h, START_LIMIT, "[Unit]\nStartLimitIntervalSec=10min\nStartLimitBurst=%d\n"
                 % START_LIMIT_BURST)
    try:
        h.inside(["systemctl", "reset-failed", "rustdesk.service"])
        for _ in range(START_LIMIT_BURST):
            h.inside(["systemctl", "restart", "rustdesk.service"])
        h.inside(["systemctl", "restart", "rustdesk.service"], check=False)
        result = h.inside(["systemctl", "show", "--property=Result", "--value",
                           "rustdesk.service"]).strip()
        if (service_state(h), result) != ("failed", "start-limit-hit"):
            raise SetupError("%s: after %d quick starts the client's service is %s, its Result %r"
                             % (h.name, START_LIMIT_BURST + 1, service_state(h), result))
        inventory = f.inventory([h], roles.host_vars())
        jobs = service_jobs(h)
        play = f.playbook(c.title, inventory, REPORT)
        c.plays.append(play)
        c.eq("exit status of ansible-playbook", 0, play.rc)
        check_changed(c, play, {h.name: 1})
        c.eq("the client's service after the re-run", "active", service_state(h))
        stops, starts = service_jobs(h)
        c.eq("stops and starts of rustdesk.service (the refused start logs none)", (0, 1),
             (stops - jobs[0], starts - jobs[1]))
        changes = (play.line(h.name) or {}).get("changes") or []
        if not any("systemctl reset-failed" in x and "start-limit-hit" in x for x in changes):
            c.fail("the host's changes do not say that the start limit was cleared: %r"
                   % changes)
        # The started client writes its files back in its own form a second
        # later: the next run is to find them so, whatever the machine's speed.
        wait_client_form(c, h, client_form_paths(h, h.desk))
        play = f.playbook("%s, again" % c.title, inventory, REPORT)
        c.plays.append(play)
        c.eq("again: exit status of ansible-playbook", 0, play.rc)
        check_changed(c, play, {h.name: 0})
    finally:
        unit_drop_in(h, START_LIMIT, None)
        h.inside(["systemctl", "reset-failed", "rustdesk.service"], check=False)


def check_secrets_kept(c, f, roles, watcher):
    """The sudo password and the client passwords: in no process's command
    line or environment on a host or the controller while the rollouts ran,
    and afterwards in no output, report, journal or file of a host or the
    controller; a client password only in the client's identity files (and
    the sudo password in the controller's file that holds it for Ansible)."""
    c.section("the secrets")
    needles = [("the sudo password", f.password, re.compile(re.escape(fleet.PASSWORD_FILE)))]
    needles += [("%s's client password" % name, core, IDENTITY_FILE)
                for name, core in roles.all_secrets]
    needles.append(("the client's proxy password", PROXY_CORE, SETTINGS_FILE))
    c.notes.append("the process watcher scanned every process %d times" % watcher.scans)
    for pid, command, where, i in watcher.found[:20]:
        c.fail("%s was in the %s of process %d (%s)" % (needles[i][0], where, pid, command))
    reports = [path for path in (REPORT, SITE_REPORT) if os.path.exists(path)]
    journals = {h.name: h.inside(["journalctl", "--no-pager", "-o", "verbose"], check=False)
                for h in f.hosts}
    # (name, directory, its path, the machine ID a client there seals with)
    trees = [(h.name, h.world.upper_fd, "/", h.machine_id.encode()) for h in f.hosts]
    trees += [(h.name, os.open(h.path(d), os.O_RDONLY | os.O_DIRECTORY), d,
               h.machine_id.encode()) for h in f.hosts for d in ("/tmp", "/run")]
    trees += [("the controller", f.ctl_upper_fd, "/", None)]
    trees += [("the controller", os.open(d, os.O_RDONLY | os.O_DIRECTORY), d, None)
              for d in ("/tmp", "/run")]
    for what, secret, allowed in needles:
        for play in c.plays:
            if secret in play.out:
                c.fail("%s is in the output of %s" % (what, play.name))
        for path in reports:
            with open(path, encoding="utf-8") as fh:
                if secret in fh.read():
                    c.fail("%s is in the report file %s" % (what, path))
        for name, text in journals.items():
            if secret in text:
                c.fail("%s is in %s's journal" % (what, name))
        for name, fd, top, machine_id in trees:
            for path in fleet.files_holding(fd, secret.encode(), top, machine_id):
                if not allowed.fullmatch(path):
                    c.fail("%s is in %s of %s" % (what, path, name))


# ==================================================================== registration

HANG_IPC = "/etc/rustdesk-e2e/hang-ipc"
# What a desk's outcome says of the client's own word on its registration.
REGISTRATION_FIELDS = ("registered", "key_confirmed", "registration_why", "server_sees",
                       "server_sees_why")


def wait_online(c, f, h, ident, seconds=40):
    """Until the stand-in server has h's client's ID online (it registers
    every 15 s); a setup error where it does not within `seconds`."""
    deadline = time.monotonic() + seconds
    while not f.server.online([ident]).get(ident):
        if time.monotonic() > deadline:
            raise SetupError("%s: its client's ID %s did not register with the stand-in "
                             "server within %d s" % (h.name, ident, seconds))
        time.sleep(0.2)


def check_registration(c, h, o, registered, sees, why=None, seen_why=None):
    """The report line's registration and the server's answer: registered
    (True, False or None), why (what registration_why starts with, or a
    tuple of such), sees (the server's answer) and seen_why (the start of
    its why)."""
    o = o or {}
    got = (o.get("registered"), o.get("server_sees"))
    c.eq("%s: registered and server_sees" % h.name, (registered, sees), got)
    if registered is True:
        latency = o.get("latency_ms")
        if not isinstance(latency, int) or isinstance(latency, bool) or latency <= 0:
            c.fail("%s: registered, but its latency_ms is %r" % (h.name, latency))
        if o.get("registration_why") is not None:
            c.fail("%s: registered, but registration_why is %r" % (h.name,
                                                                   o.get("registration_why")))
    elif not str(o.get("registration_why") or "").startswith(why if why else "\0"):
        c.fail("%s: registration_why should start with %r: %r" % (h.name, why,
                                                                  o.get("registration_why")))
    if sees is None and not str(o.get("server_sees_why") or "").startswith(
            seen_why if seen_why else "\0"):
        c.fail("%s: server_sees_why should start with %r: %r" % (h.name, seen_why,
                                                                 o.get("server_sees_why")))
    if sees is not None and o.get("server_sees_why") is not None:
        c.fail("%s: the server answered, but server_sees_why is %r" % (h.name,
                                                                      o.get("server_sees_why")))


def list_requests(f, address):
    """How many questions to the server's list (port 21115) came to that
    address of the stand-in server."""
    return f.server.requests(address)[21115]


def rollout_registration(c, f, roles, ids):
    """The client's own word on its registration and the server's own list,
    on five desks in one rollout: one installed afresh with UDP to the
    server's port 21116 dropped from its address (it never registers: not
    ready, not seen, after the wait), one given the client's proxy (it
    registers over TCP, which the stand-in refuses as the open-source server
    does: not seen, so not ready, the TCP warning), one whose client's IPC
    accepts and never answers (registered null, its ID from --get-id, not
    ready), and the two clones (registered and seen, one ID asked once, not
    ready for that ID). The server's list is asked from the controller's
    own address, again while the fresh desk is not seen, its answer after a
    key_exchange; the summary's first line counts the IDs the server
    sees."""
    c.section("rollout 16a (registration: UDP dropped, a proxy, an IPC that hangs, clones)")
    fresh, proxied, hanging = roles.plain, roles.ghost, roles.connecting
    hosts = [roles.ghost, roles.hang, roles.session, roles.connecting, roles.plain]
    for h in hosts:
        if service_state(h) != "active":
            raise SetupError("%s: the client's service does not run" % h.name)
    # The fresh desk: no client, no identity (the superuser's, its desk
    # account's, the service's seat's), its UDP to the server dropped. The
    # server forgets it and the proxied desk, as one that has not
    # registered for longer than its 30 s.
    fresh.inside(["systemctl", "stop", "rustdesk.service"])
    fresh.inside(["dpkg", "--purge", "rustdesk"])
    for path in (ROOT_IDENTITY, identity_path(fresh, fresh.desk),
                 identity_path(fresh, fleet.SERVICE_USER)):
        fresh.inside(["rm", "-f", path])
    hanging.inside(["mkdir", "-p", "/etc/rustdesk-e2e"])
    hanging.inside(["touch", HANG_IPC])
    options_host_vars(f, proxied, {}, proxy=True)
    requests = list_requests(f, fleet.CONTROLLER_SERVER_ADDRESS)
    # The server's answer comes after a key_exchange message, to be skipped.
    f.server.set_key_exchange(True)
    try:
        # The proxied desk's UDP is dropped too, so that its client, until
        # the run restarts it behind the proxy, cannot register again over
        # UDP after the server forgot it.
        with f.udp_dropped(fresh), f.udp_dropped(proxied):
            for h in (fresh, proxied):
                f.server.forget(ids[h.name])
            play = f.playbook(c.title, f.inventory(hosts, roles.host_vars()), REPORT,
                              extra_vars={"ostrelo_register_wait": 4})
    finally:
        f.server.set_key_exchange(False)
    c.plays.append(play)
    c.eq("exit status of ansible-playbook", 0, play.rc)
    by_host = {h.name: play.line(h.name) for h in hosts}
    o = by_host[fresh.name] or {}
    check_line(c, fresh, o, {"result": "installed", "changed": True})
    check_id(c, fresh, o, ids)
    check_registration(c, fresh, o, False, False, "never registered")
    o = by_host[proxied.name] or {}
    # The server does not list it. The client's own word may be "Ready":
    # it measures its latency on the server's NOT_SUPPORT too, and its key
    # stays confirmed from its registrations over UDP before.
    c.eq("%s: server_sees (behind a proxy)" % proxied.name, False, o.get("server_sees"))
    if o.get("tcp_registration") != ["a proxy ([socks])"] or not any(
            "registers with its server over TCP" in w for w in o.get("warnings") or []):
        c.fail("%s: its line should say it registers over TCP, behind a proxy: %r"
               % (proxied.name, {k: o.get(k) for k in ("tcp_registration", "warnings")}))
    o = by_host[hanging.name] or {}
    check_registration(c, hanging, o, None, True, "client not answering: ")
    c.eq("%s: the ID (from --get-id, its IPC not answering)" % hanging.name, CLONE_ID,
         o.get("id"))
    for h in (roles.session, roles.hang):
        check_registration(c, h, by_host[h.name], True, True)
    shared = "client ID shared with another host"
    behind = by_host[proxied.name] or {}
    proxy_blocker = {True: [], False: [("registration lost" if behind.get("key_confirmed")
                                        else "never registered")]}.get(behind.get("registered"))
    if proxy_blocker is None:
        c.fail("%s: registered should be true or false behind a proxy: %r"
               % (proxied.name, behind.get("registered")))
    check_verdicts(c, play, by_host, {
        fresh: ["never registered", "not seen by the server"],
        proxied: ["Wayland session"] + (proxy_blocker or []) + ["not seen by the server"],
        hanging: ["client not answering", shared],
        roles.session: [shared], roles.hang: []}, first_suffix="; the server sees 2")
    # One question a try, from the controller's address: asked again while
    # the fresh desk is not seen, up to the wait.
    asked = list_requests(f, fleet.CONTROLLER_SERVER_ADDRESS) - requests
    if not 2 <= asked <= 6:
        c.fail("the server's list should have been asked 2 to 6 times from the controller "
               "(again while the fresh desk was not seen, up to 4 s): %d" % asked)
    # Put back: the IPC, no proxy; each desk registered again.
    hanging.inside(["rm", HANG_IPC])
    options_host_vars(f, proxied, {}, proxy=False)
    play = f.playbook(c.title + ", put back", f.inventory(hosts, roles.host_vars()), REPORT)
    c.plays.append(play)
    c.eq("put back: exit status of ansible-playbook", 0, play.rc)
    os.unlink("%s/%s.yml" % (fleet.HOST_VARS, proxied.name))
    for h in hosts:
        wait_online(c, f, h, ids[h.name])
    return ids


def rollout_server_view(c, f, roles, ids):
    """The server's list where the controller cannot ask it: its port 21115
    closed for the controller's address - every desk's server_sees null and
    the summary's first line says why, once; then with
    ostrelo_server_view_from naming a desk, asked from there (that host's
    ostrelo server-view, the answer after a key_exchange): seen."""
    hosts = [roles.hang, roles.plain]
    for h in hosts:
        wait_online(c, f, h, ids[h.name])
    ctl = fleet.CONTROLLER_SERVER_ADDRESS
    c.section("rollout 16b (the server's list closed to the controller)")
    f.server.set(ctl, "closed", [21115])
    try:
        play = f.playbook(c.title, f.inventory(hosts, roles.host_vars()), REPORT)
        c.plays.append(play)
        c.eq("exit status of ansible-playbook", 0, play.rc)
        why = "%s:21115: connection refused" % ctl
        by_host = {h.name: play.line(h.name) for h in hosts}
        for h in hosts:
            check_registration(c, h, by_host[h.name], True, None, seen_why=why)
        check_verdicts(c, play, by_host, {h: [] for h in hosts},
                       first_suffix="; the server could not be asked: " + why)
        rows = summary_rows(play.out) or {}
        if any(why in rows.get(h.name, {}).get("NOTES", "") for h in hosts):
            c.fail("the reason the server could not be asked is said once, not in the rows")

        c.section("rollout 16c (ostrelo_server_view_from)")
        via = roles.plain
        before = {a: list_requests(f, a) for a in (ctl, via.server_address)}
        f.server.set_key_exchange(True)
        try:
            play = f.playbook(c.title, f.inventory(hosts, roles.host_vars()), REPORT,
                              extra_vars={"ostrelo_server_view_from": via.name})
        finally:
            f.server.set_key_exchange(False)
        c.plays.append(play)
        c.eq("exit status of ansible-playbook", 0, play.rc)
        by_host = {h.name: play.line(h.name) for h in hosts}
        for h in hosts:
            check_registration(c, h, by_host[h.name], True, True)
        check_verdicts(c, play, by_host, {h: [] for h in hosts},
                       first_suffix="; the server sees 2")
        c.eq("questions to the server's list, from the controller and from %s" % via.name,
             {ctl: before[ctl], via.server_address: before[via.server_address] + 1},
             {a: list_requests(f, a) for a in before})
    finally:
        f.server.set(ctl, "open", [21115])


# ==================================================================== entry

def inner(args):
    global FLEET, ROLES
    c = Checks()
    with open(os.path.join(args.packages, OLD_CLIENT), "rb") as fh:
        old_client = fh.read()
    f = FLEET = fleet.Fleet(args.top, HOSTS, args.layer, args.lower, args.packages,
                            {"main": args.deb, "short-lock": args.short_lock_deb},
                            machine_ids={i: CLONE_MACHINE_ID for i in CLONES})
    try:
        try:
            t0 = time.monotonic()
            f.start()
            roles = ROLES = Roles(f.hosts)
            # The technician's sudo asks for a password on every host.
            for h in f.hosts:
                out = h.inside(["setpriv", "--reuid", TECH, "--regid", TECH, "--init-groups",
                                "--", "sudo", "-n", "true"], check=False)
                if "password is required" not in out:
                    raise SetupError("%s: sudo -n as %s did not ask for a password: %r"
                                     % (h.name, TECH, out))
            # The clones' image held the client's identity, and no client yet.
            for h in roles.clones:
                h.inside(["install", "-d", "-m", "0700", os.path.dirname(ROOT_IDENTITY)])
                write(h.path(ROOT_IDENTITY), CLONE_IDENTITY, 0o600)
            session = roles.session.desk_session()
            roles.wayland.desk_session("wayland")
            write(roles.old.path("/var/tmp/" + OLD_CLIENT), old_client)
            roles.old.inside(["apt-get", "install", "-y", "-q", "/var/tmp/" + OLD_CLIENT])
            roles.old.inside(["rm", "/var/tmp/" + OLD_CLIENT])
            print("fleet of %d hosts up in %.1f s (booted in %.1f s); %s has the session %r"
                  % (len(f.hosts), time.monotonic() - t0, f.boot_time, roles.session.name, session))
            print("fleet over %s" % f.versions())
        except SetupError as e:
            print("fleet setup failed: %s" % e)
            for h in f.hosts:
                if h.sd is not None and h.sd.pid is not None:
                    print("--- %s:" % h.name)
                    for note in h.world.notes():
                        print(note)
            return 1
        watcher = fleet.ProcessWatcher([f.password] + [core for _, core in roles.all_secrets]
                                       + [PROXY_CORE])
        try:
            watcher.start()
            vault_at_terminal(c, f, roles)
            # Before any other login: a connection still open from an
            # earlier run would be used without looking at the key again.
            unknown_host_key_at_terminal(c, f, roles)
            unknown_host_key(c, f, roles)
            ids = rollout_fresh(c, f, roles)
            rollout_again(c, f, roles, ids)
            rollout_check_diff(c, f, roles, ids)
            rollout_new_password(c, f, roles, ids)
            rollout_without_pipelining(c, f, roles)
            rollout_trouble(c, f, roles, ids)
            rollout_run_again(c, f, roles)
            rollout_rolling(c, f, roles)
            rollout_rolling_later(c, f, roles, ids)
            rollout_server_reach(c, f, roles)
            rollout_removal(c, f, roles)
            rollout_site(c, f, roles, ids)
            rollout_broken_identity(c, f, roles)
            rollout_signal(c, f, roles)
            rollout_client_deb(c, f, roles, ids, old_client)
            rollout_client_service(c, f, roles)
            rollout_client_options(c, f, roles)
            rollout_start_limit(c, f, roles)
            rollout_registration(c, f, roles, ids)
            rollout_server_view(c, f, roles, ids)
            rollout_seat0(c, f, roles)
            rollout_sudo(c, f, roles)
            # Last: their removals purge the client on three desks, then
            # on two more.
            rollout_login_screen(c, f, roles)
            rollout_login_screen_sddm(c, f, roles)
            watcher.stop()
            check_summaries_agree(c)
            check_secrets_kept(c, f, roles, watcher)
        except SetupError as e:
            c.title = "setup"
            c.fail(str(e))
        finally:
            watcher.stop()
        for play in c.plays:
            print("%s: exit status %s, %.1f s" % (play.name, play.rc, play.elapsed))
        if c.failures or os.environ.get("FLEET_VERBOSE"):
            for note in c.notes:
                print(note)
            for play in c.plays:
                print("=== output of %s:\n%s" % (play.name, play.out[-12000:]))
                print("=== report file after %s:" % play.name)
                for o in play.report or []:
                    print(json.dumps(o, ensure_ascii=False))
        print("fleet rollout: %s" % ("ok" if not c.failures else "FAILED"))
        for msg in c.failures:
            print("- " + msg)
        return 0 if not c.failures else 1
    finally:
        for p in f.end():
            print(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mode", nargs="?", default="outer", choices=["outer", "inner"])
    ap.add_argument("--deb", required=True)
    ap.add_argument("--short-lock-deb", required=True)
    ap.add_argument("--packages", required=True)
    ap.add_argument("--layer", required=True)
    ap.add_argument("--lower", required=True)
    ap.add_argument("--top", default="")
    args = ap.parse_args()
    if args.mode == "inner":
        sys.stdout.reconfigure(line_buffering=True)
        return inner(args)
    why = fleet.can_run()
    if why:
        print("skipped: " + why)
        return SKIP
    problem = fleet.root_problem(args.lower)
    if problem:
        print("FAILED: " + problem)
        return 1
    for name in ("deb", "short_lock_deb", "packages", "layer", "lower"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
        if not os.path.exists(getattr(args, name)):
            print("%s: %s does not exist" % (name, getattr(args, name)))
            return 1
    return fleet.in_namespaces(os.path.abspath(__file__), [
        "--deb", args.deb, "--short-lock-deb", args.short_lock_deb, "--packages", args.packages,
        "--layer", args.layer, "--lower", args.lower], timeout=1800)


if __name__ == "__main__":
    sys.exit(main())
