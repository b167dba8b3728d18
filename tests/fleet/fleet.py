#!/usr/bin/python3
"""A fleet of throw-away hosts reached over SSH, and the controller that rolls
ostrelo out to them with Ansible (deploy/ansible/ostrelo.yml).

Everything runs in mount, network, PID and UTS namespaces made for it
(in_namespaces below); its PID 1 builds the fleet:

- each host is a system of its own: an overlay over the fleet's root (Debian 12
  or 13) made with tests/e2e/make_root.sh (openssh-server, sudo, systemd, dbus,
  libpam-systemd, python3-apt...), its upper layer started from a layer
  prepared over that root (tests/e2e/harness.py prepare) and kept on a tmpfs;
  systemd boots as its PID 1 in PID, mount and cgroup namespaces of its own
  (systemd_boot.Systemd) and in a UTS
  namespace of its own holding the host's name. It has its own host key, its
  own sshd on 127.0.0.1:2201, :2202, ..., a technician account "tecnico" in
  the group sudo (Debian's rule: sudo asks for the account's password) that
  the controller's key logs in to, and a desk account of its own;
- all hosts share one network namespace that holds nothing but loopback, and
  in it the end-to-end suite's release site (tests/e2e/site.py) on
  127.0.0.1:443, to which every host maps github.com, and a stand-in for the
  organisation's RustDesk server (tests/e2e/rendezvous_standin.py: UDP
  21116 registrations, TCP 21115-21117) on an address of each host's own
  outside loopback's, 198.18.1.N for pc-0N (198.18.0.0/15 is routed as
  local on the namespace's loopback and exists nowhere else), to which
  that host maps the server's name, and on one of the controller's,
  CONTROLLER_SERVER_ADDRESS, to which the controller maps it; UDP to a
  host's can be dropped with nftables in the namespace (Fleet.udp_dropped);
- the controller is an overlay over the same root (ansible-core and
  openssh-client are in it too), its upper layer started from the hosts'
  layer (the site's certificates) on a tmpfs, entered with chroot: HOME,
  Ansible's directories, the SSH key, the client configuration (ssh -F, host
  key checking as the shipped ansible.cfg says, a known_hosts holding the
  hosts' generated keys) and the become password file are its own.

Nothing of this machine's root is read or lain over: everything that runs
after the fleet is built runs from the fleet's root. Nothing is written on
the machine but the empty directories the throw-away systems are mounted on
and the hosts' cgroups (systemd_boot.Systemd), both removed at the end.

  fleet.py root [--suite bookworm|trixie] OUT
                       makes (or finds made) the hosts' root in OUT: Debian 12
                       (bookworm, the default) or Debian 13 (trixie)
"""
import contextlib
import ctypes
import glob
import hashlib
import json
import os
import re
import secrets
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
# The end-to-end suite's throw-away systems and systemd as their PID 1.
import system  # noqa: E402
from system import PY, SetupError, World, sh, write  # noqa: E402,F401
from systemd_boot import Systemd, SystemdWorld, finish_systemd_mounts  # noqa: E402
from client_crypto import open_sealed  # noqa: E402
from constants import HOST as SERVER_NAME  # noqa: E402
from rendezvous_standin import RendezvousStandIn  # noqa: E402
TECH = "tecnico"
TECH_UID = 1600
# One desk account per host: the person who sits at it. The first twelve
# have names; a larger fleet's further hosts get "mesa13", "mesa14", ...
DESKS = ("bruno", "carla", "davi", "elisa", "fabio", "gabi", "heitor", "iara", "joao",
         "lia", "marcos", "nina")


def desk_name(index):
    """The desk account of the host with that index (0 for pc-01)."""
    return DESKS[index] if index < len(DESKS) else "mesa%02d" % (index + 1)


def desk_uid(index):
    """The desk account's UID: 1501, 1502, ..., passing over the technician's."""
    uid = 1501 + index
    return uid if uid < TECH_UID else uid + 1


# Where the organisation's server answers in the fleet's network namespace:
# routed as local on its loopback (Fleet.start), outside 127.0.0.0/8, so that
# its list answers the protocol and not its text console.
LOCAL_NET = "198.18.0.0/15"
CONTROLLER_SERVER_ADDRESS = "198.18.0.1"


def server_address(index):
    """Where that host finds the organisation's server: 198.18.1.N for pc-0N
    up to pc-254, then 198.18.2.1 on (the controller's is 198.18.0.1)."""
    return "198.18.%d.%d" % (1 + index // 254, index % 254 + 1)
# The test client's service (tests/e2e/make_packages.sh) starts the desk's
# process for this account, so every host has it too.
SERVICE_USER = "ana"
# Where the stand-in display manager notes each of its starts.
GDM_STARTS = "/var/lib/fleet-display-manager.starts"
# What the fleet's root holds besides make_root.sh's own packages, per Debian
# release: the hosts' (sshd, sudo, systemd with logind, what ostrelo and the
# playbook's modules use there) and the controller's (ansible-playbook and
# ssh). Debian 13 renamed libcurl4 for the 64-bit time_t transition
# (libcurl4t64), and its login, which holds /etc/pam.d/login (the PAM service
# of the desk session, Host.desk_session), is no longer Essential, so
# mmdebstrap's apt variant leaves it out unless named.
ROOT_PACKAGES = {
    "bookworm": ("openssh-server", "sudo", "systemd", "systemd-sysv", "dbus", "libpam-systemd",
                 "libcurl4", "python3-apt", "ansible-core", "openssh-client", "nftables"),
    "trixie": ("openssh-server", "sudo", "systemd", "systemd-sysv", "dbus", "libpam-systemd",
               "libcurl4t64", "python3-apt", "ansible-core", "openssh-client", "login",
               "nftables"),
}
SUITES = {"bookworm": "Debian 12", "trixie": "Debian 13"}
FIRST_PORT = 2201
SETTINGS = ".config/rustdesk/RustDesk2.toml"

# Inside the controller.
CTL = "/opt/fleet"
HOME = CTL + "/home"
SSH_DIR = CTL + "/ssh"
ANSIBLE_DIR = CTL + "/ansible"
PASSWORD_FILE = CTL + "/become-password"
# The Ansible Vault password, which every Ansible program of the controller
# reads (ANSIBLE_VAULT_PASSWORD_FILE), and the directory of host variables
# beside the inventories.
VAULT_PASSWORD_FILE = CTL + "/vault-password"
HOST_VARS = CTL + "/host_vars"
TMP_SIZE = "256m"

CLONE_NEWUTS = 0x04000000
_libc = ctypes.CDLL(None, use_errno=True)


def _libc_call(what, rc):
    if rc != 0:
        err = ctypes.get_errno()
        raise SetupError("%s: %s" % (what, os.strerror(err)))


@contextlib.contextmanager
def own_uts(hostname):
    """Processes started inside the block get a UTS namespace of their own,
    named `hostname`; this process returns to its own one after it."""
    orig = os.open("/proc/self/ns/uts", os.O_RDONLY)
    try:
        _libc_call("unshare(CLONE_NEWUTS)", _libc.unshare(CLONE_NEWUTS))
        name = hostname.encode()
        _libc_call("sethostname(%s)" % hostname, _libc.sethostname(name, len(name)))
        yield
    finally:
        _libc_call("setns(UTS)", _libc.setns(orig, CLONE_NEWUTS))
        os.close(orig)


def in_chroot(m, fn):
    """Runs fn() in a child process chrooted to m; SetupError with its message
    when it fails."""
    sys.stdout.flush()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.chroot(m)
            os.chdir("/")
            fn()
            os._exit(0)
        except BaseException as e:  # noqa: BLE001 - report and end the child
            os.write(w, str(e).encode(errors="replace"))
            os._exit(1)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        why = f.read().decode(errors="replace")
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SetupError("in the system at %s: %s" % (m, why))


def run(cmd, input=None, **kw):
    """(exit status, output) of a command, its stdout and stderr together."""
    p = subprocess.run(cmd, input=input, stdin=None if input is not None else subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    return p.returncode, p.stdout.decode(errors="replace")


# ==================================================================== hosts

class Host:
    """One throw-away host: overlay, accounts, sshd, systemd as its PID 1."""

    def __init__(self, index, top, layer, lower):
        self.index = index
        self.name = "pc-%02d" % (index + 1)
        self.port = FIRST_PORT + index
        self.desk = desk_name(index)
        self.desk_uid = desk_uid(index)
        self.base = tempfile.mkdtemp(prefix="ostrelo-fleet-", dir=top)
        self.m = system.mount_system(self.base, layer, TMP_SIZE, lower)
        finish_systemd_mounts(self.m, TMP_SIZE)
        self.world = SystemdWorld()
        self.world.open_layers(self.base, lower)
        self.sd = None
        self.host_key = None
        # Where the host finds the organisation's server (the stand-in's
        # listeners): an address of its own, so that each host's reach of
        # it can differ.
        self.server_address = server_address(index)

    # before the boot ------------------------------------------------------
    def setup(self, client_key, password, machine_id=None):
        """Accounts, SSH and names, written into the host's overlay before it
        boots; a machine ID of its own unless one is given (a machine cloned
        from one disk image keeps the image's)."""
        self.machine_id = machine_id or hashlib.sha256(self.name.encode()).hexdigest()[:32]
        in_chroot(self.m, lambda: self._setup_inside(client_key, password))
        with open(self.m + "/etc/ssh/ssh_host_ed25519_key.pub") as f:
            self.host_key = " ".join(f.read().split()[:2])

    def _setup_inside(self, client_key, password):
        w = World(-1, -1)
        tech = w.useradd(TECH, "-u", str(TECH_UID), "-G", "sudo")
        w.useradd(self.desk, "-u", str(self.desk_uid))
        w.useradd(SERVICE_USER, "-u", "1500")
        rc, out = run(["chpasswd"], input=("%s:%s\n" % (TECH, password)).encode())
        if rc != 0:
            raise SetupError("chpasswd: %s" % out)
        ssh = tech.pw_dir + "/.ssh"
        os.mkdir(ssh, 0o700)
        os.chown(ssh, tech.pw_uid, tech.pw_gid)
        write(ssh + "/authorized_keys", client_key, 0o600, owner=TECH)
        # A host key of its own (the root's were made once, for every host).
        for n in os.listdir("/etc/ssh"):
            if n.startswith("ssh_host_"):
                os.unlink("/etc/ssh/" + n)
        sh(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", self.name,
                    "-f", "/etc/ssh/ssh_host_ed25519_key"])
        write("/etc/ssh/sshd_config.d/fleet.conf",
                      "# This host's own loopback port and key; keys only.\n"
                      "ListenAddress 127.0.0.1:%d\n"
                      "HostKey /etc/ssh/ssh_host_ed25519_key\n"
                      "PasswordAuthentication no\n"
                      "KbdInteractiveAuthentication no\n" % self.port)
        write("/etc/hostname", self.name + "\n")
        write("/etc/machine-id", self.machine_id + "\n", 0o444)
        # sudo looks its host's name up.
        with open("/etc/hosts", "a") as f:
            f.write("127.0.1.1 %s\n" % self.name)
            f.write(self.server_line())

    def boot(self):
        with own_uts(self.name):
            self.sd = self.world.systemd = Systemd(self.m, self.base)
            self.sd.start()

    def server_line(self):
        return "%s %s\n" % (self.server_address, SERVER_NAME)

    def map_server(self, mapped):
        """The server's name in the host's /etc/hosts (its stand-in's
        address), or not: then it does not resolve there."""
        path = self.path("/etc/hosts")
        with open(path) as f:
            lines = [x for x in f if x != self.server_line()]
        write(path, "".join(lines) + (self.server_line() if mapped else ""))

    # once it runs ------------------------------------------------------------
    def wait_ready(self, seconds):
        state = self.sd.wait_running(seconds)
        deadline = time.monotonic() + seconds
        while not self.listening():
            if time.monotonic() > deadline:
                raise SetupError("%s: sshd does not listen on 127.0.0.1:%d (ssh.service: %s)"
                                 % (self.name, self.port, self.world.systemctl("is-active", "ssh")[1]))
            time.sleep(0.1)
        return state

    def listening(self):
        with socket.socket() as s:
            s.settimeout(1)
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def inside(self, argv, check=True):
        """Runs argv inside the host (as root); its output."""
        return self.world.inside(argv, check=check)

    def path(self, p):
        """A path of the host's file system, seen from outside it."""
        return "/proc/%d/root%s" % (self.sd.pid, p)

    def home(self, user):
        for line in open(self.path("/etc/passwd")):
            f = line.rstrip("\n").split(":")
            if f[0] == user:
                return f[5]
        return None

    def settings(self, user):
        """Path (inside) of that account's settings file."""
        home = self.home(user)
        return None if home is None else home + "/" + SETTINGS

    def file_state(self, p):
        """(inode, owner:group, octal mode, content) of a file inside, or None."""
        try:
            st = os.lstat(self.path(p))
        except FileNotFoundError:
            return None
        owner = self.inside(["stat", "-c", "%U:%G", p]).strip()
        with open(self.path(p), "rb") as f:
            data = f.read()
        return {"ino": st.st_ino, "owner": owner, "mode": oct(st.st_mode & 0o7777), "data": data}

    def press_stop_service(self, user):
        """The client's own "Stop service", pressed by `user` at the desk, as
        the client does it: the option stop-service set to Y in the user's
        RustDesk2.toml, the user's RustDesk.toml and RustDesk2.toml copied
        over the superuser's, then systemctl disable rustdesk; systemctl stop
        rustdesk. The test client keeps its settings in memory and writes
        them back every second, so its service is stopped first, lest it
        write the old ones over the edit; the files and the unit end as the
        client leaves them."""
        directory = self.home(user) + "/.config/rustdesk"
        self.inside(["systemctl", "stop", "rustdesk"])
        path = directory + "/RustDesk2.toml"
        text = (self.file_state(path) or {}).get("data", b"").decode()
        if re.search(r"(?m)^stop-service = .*$", text):
            text = re.sub(r"(?m)^stop-service = .*$", "stop-service = 'Y'", text)
        elif re.findall(r"(?m)^\[.*\]$", text)[-1:] == ["[options]"]:
            # [options] is the file's last table, as the client writes it.
            text = text.rstrip("\n") + "\nstop-service = 'Y'\n"
        else:
            raise SetupError("%s: %s does not end with [options]: %r" % (self.name, path, text))
        self.inside(["setpriv", "--reuid", user, "--regid", user, "--init-groups", "--", "sh",
                     "-c", 'printf %s "$1" > "$2"', "sh", text, path])
        self.inside(["install", "-d", "-m", "0700", "/root/.config/rustdesk"])
        for name in ("RustDesk.toml", "RustDesk2.toml"):
            self.inside(["cp", "-f", directory + "/" + name, "/root/.config/rustdesk/" + name])
        self.inside(["systemctl", "disable", "rustdesk"])
        self.inside(["systemctl", "stop", "rustdesk"])

    def stop_sshd(self):
        """The host stops answering on its port: sshd ended, the technician's
        open connections (a controller's persistent one) closed with it."""
        self.inside(["systemctl", "stop", "ssh.service"])
        self.inside(["loginctl", "terminate-user", TECH], check=False)
        deadline = time.monotonic() + 10
        while self.listening() or self.tech_processes():
            if time.monotonic() > deadline:
                raise SetupError("%s still answers or keeps the technician's processes "
                                 "after sshd stopped" % self.name)
            time.sleep(0.1)

    def tech_processes(self):
        return self.inside(["ps", "-o", "pid=", "-u", TECH], check=False).split()

    def desk_session(self, kind="x11"):
        """A graphical session of the desk account, registered with logind the way
        a display manager's is: a service started through PAM ("login", which
        holds pam_systemd) as that account, with XDG_SESSION_TYPE=kind (x11 or
        wayland)."""
        self.inside(["systemd-run", "--unit=fleet-desk-session", "-p", "PAMName=login",
                     "-p", "User=" + self.desk, "-E", "XDG_SESSION_TYPE=" + kind,
                     "-E", "XDG_SESSION_CLASS=user", "/bin/sleep", "infinity"])
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            for s in self.sessions():
                if (s.get("Name") == self.desk and s.get("Type") == kind
                        and s.get("State") == "active" and s.get("Class") == "user"):
                    return s
            time.sleep(0.2)
        raise SetupError("%s: no active %s session of %s in logind: %r\n%s" % (
            self.name, kind, self.desk, self.sessions(),
            self.inside(["journalctl", "--no-pager", "-n", "30"], check=False)))

    def seat_session(self, user, cls="user", kind="x11", unit="fleet-seat-session"):
        """A graphical session on seat0 (no VT, as a container's seat has none),
        registered with logind the way a display manager's is: a service
        `unit` started through PAM ("login") as `user`, with XDG_SEAT=seat0,
        XDG_SESSION_CLASS=cls (user or greeter) and XDG_SESSION_TYPE=kind.
        Its logind properties once it is seat0's active session; ended with
        `systemctl stop unit`."""
        self.inside(["systemd-run", "--unit=" + unit, "-p", "PAMName=login", "-p", "User=" + user,
                     "-E", "XDG_SESSION_TYPE=" + kind, "-E", "XDG_SESSION_CLASS=" + cls,
                     "-E", "XDG_SEAT=seat0", "/bin/sleep", "infinity"])
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            for s in self.sessions():
                if (s.get("Name") == user and s.get("Seat") == "seat0" and s.get("Class") == cls
                        and s.get("State") == "active" and s.get("Type") == kind):
                    return s
            time.sleep(0.2)
        raise SetupError("%s: no active %s session of %s on seat0 in logind: %r\n%s" % (
            self.name, kind, user, self.sessions(),
            self.inside(["journalctl", "--no-pager", "-n", "30"], check=False)))

    def end_seat_session(self, user, unit="fleet-seat-session"):
        """Stops seat_session()'s unit and waits until logind has let the
        session go (a closing one still counts as open for a display manager's
        restart)."""
        self.inside(["systemctl", "stop", unit], check=False)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if not [s for s in self.sessions() if s.get("Name") == user
                    and s.get("Seat") == "seat0"]:
                return
            time.sleep(0.2)
        raise SetupError("%s: the session of %s on seat0 did not end: %r"
                         % (self.name, user, self.sessions()))

    def display_manager(self, unit, conf=None, text=None, mode=0o644, x11=True, ubuntu=False,
                        files=None):
        """A stand-in display manager as the system's: the unit `unit`
        (gdm.service as Debian names gdm3's, gdm3.service as Ubuntu does,
        sddm.service), the target of display-manager.service, which notes
        each of its starts in GDM_STARTS before it counts as started, and
        then waits; gdm3's file `conf` holding `text` (none where None), or
        SDDM's `files` (path -> text); an X11 session (a session's .desktop
        file and an X server) or not; Ubuntu's /etc/os-release or the root's
        own."""
        what = "SDDM" if unit == "sddm.service" else "GNOME's display manager"
        write(self.path("/etc/systemd/system/" + unit),
              "[Unit]\nDescription=Stand-in of %s\n"
              "[Service]\nExecStartPre=/bin/sh -c 'date +%%%%s.%%%%N >> %s'\n"
              "ExecStart=/bin/sleep infinity\n" % (what, GDM_STARTS))
        for path, held in (files or {}).items():
            write(self.path(path), held, 0o644)
        link = self.path("/etc/systemd/system/display-manager.service")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink("/etc/systemd/system/" + unit, link)
        if text is not None:
            write(self.path(conf), text, mode)
        if x11:
            write(self.path("/usr/share/xsessions/gnome-xorg.desktop"),
                  "[Desktop Entry]\nName=GNOME on Xorg\nExec=gnome-session\n")
            write(self.path("/usr/lib/xorg/Xorg"), "#!/bin/sh\nexit 1\n", 0o755)
        if ubuntu:
            os.unlink(self.path("/etc/os-release"))
            write(self.path("/etc/os-release"), 'PRETTY_NAME="Ubuntu 24.04.3 LTS"\nNAME="Ubuntu"\n'
                  'VERSION_ID="24.04"\nID=ubuntu\nID_LIKE=debian\n')
        self.inside(["systemctl", "daemon-reload"])
        self.inside(["systemctl", "start", "display-manager.service"])

    def display_manager_starts(self):
        """How many times the stand-in display manager has started."""
        try:
            with open(self.path(GDM_STARTS)) as f:
                return len(f.read().split())
        except FileNotFoundError:
            return 0

    def sessions(self):
        out = []
        for line in self.inside(["loginctl", "list-sessions", "--no-legend"], check=False).splitlines():
            if not line.split():
                continue
            sid = line.split()[0]
            props = self.inside(["loginctl", "show-session", sid, "-p", "Name", "-p", "Type",
                                 "-p", "State", "-p", "Class", "-p", "Remote", "-p", "Seat"],
                                check=False)
            out.append(dict(l.split("=", 1) for l in props.splitlines() if "=" in l))
        return out

    def cpu_seconds(self):
        """CPU time used so far by everything on the host (its cgroup's count,
        cgroup v1 cpuacct or v2 cpu.stat); None where neither is mounted."""
        for parent_fd, path in self.sd.cgroups:
            name = os.path.basename(path)
            for counter, scale in (("cpuacct.usage", 1e-9), ("cpu.stat", 1e-6)):
                try:
                    fd = os.open(name + "/" + counter, os.O_RDONLY, dir_fd=parent_fd)
                except OSError:
                    continue
                with os.fdopen(fd) as f:
                    text = f.read()
                if counter == "cpu.stat":
                    text = dict(l.split() for l in text.splitlines()).get("usage_usec", "")
                return int(text) * scale
        return None

    def snapshot(self):
        return self.world.upper_snapshot()

    def changed(self, before, after):
        return self.world.changed(before, after)

    def end(self):
        return self.sd.end() if self.sd else []


# ==================================================================== the controller

class Play:
    """One run of ansible-playbook."""

    RECAP = re.compile(r"^(?P<host>\S+)\s+: ok=(?P<ok>\d+)\s+changed=(?P<changed>\d+)\s+"
                       r"unreachable=(?P<unreachable>\d+)\s+failed=(?P<failed>\d+)\s+"
                       r"skipped=(?P<skipped>\d+)\s+rescued=(?P<rescued>\d+)\s+"
                       r"ignored=(?P<ignored>\d+)[ \t]*$", re.M)

    def __init__(self, name, rc, out, report, elapsed, cpu):
        self.name, self.rc, self.out, self.elapsed, self.cpu = name, rc, out, elapsed, cpu
        self.report = report
        self.recap = {m["host"]: {k: int(v) for k, v in m.groupdict().items() if k != "host"}
                      for m in self.RECAP.finditer(out)}

    def line(self, host):
        """That host's report line, or None."""
        found = [o for o in self.report or [] if o.get("host") == host]
        return found[-1] if found else None


def playbook_seconds(n):
    """How long a playbook run over n hosts may take: 300 s up to 25 hosts
    (one round of the shipped ansible.cfg's forks), then 12 s a host (a fresh
    64-host rollout took 282-307 s on a loaded 8-processor machine)."""
    return max(300, 12 * n)


class Fleet:
    """N hosts and the controller; build with start(), end with end()."""

    def __init__(self, top, n, layer, lower, packages, debs, extra_dirs=None, host_files=None,
                 machine_ids=None, playbook_timeout=None, site_lifetime=None):
        """debs: name -> package file, each put on the controller (deb(name));
        extra_dirs: directory on the controller -> directory here, copied;
        host_files: path -> content, written into every host before it boots;
        machine_ids: host index -> its machine ID (others get their own);
        playbook_timeout: seconds after which a playbook run is killed
        (default playbook_seconds(n)); site_lifetime: seconds after which
        the release site ends (default: it lives as long as the fleet)."""
        self.top, self.layer, self.lower = top, os.path.abspath(layer), os.path.abspath(lower)
        self.packages, self.debs = packages, debs
        self.extra_dirs = extra_dirs or {}
        self.host_files = host_files or {}
        self.machine_ids = machine_ids or {}
        self.n = n
        self.playbook_timeout = playbook_timeout or playbook_seconds(n)
        self.site_lifetime = site_lifetime
        self.hosts = []
        self.password = secrets.token_urlsafe(18)
        self.site = None
        self.server = None
        self.udp_dropped_for = []  # hosts whose UDP to the server's 21116 nftables drops
        self.plays = 0

    def start(self, boot_seconds=None):
        """Makes and boots the hosts, then makes this process the controller;
        each host's systemd state. boot_seconds: how long a host may take to
        be up once all have started booting (default 60 s and 1 s a host)."""
        boot_seconds = boot_seconds or 60 + self.n
        sh(["ip", "link", "set", "lo", "up"])
        sh(["ip", "route", "add", "local", LOCAL_NET, "dev", "lo"])
        self.ctl = self._controller()
        client_key = open(self.ctl + SSH_DIR + "/id_ed25519.pub").read()
        for i in range(self.n):
            h = Host(i, self.top, self.layer, self.lower)
            self.hosts.append(h)
            h.setup(client_key, self.password, self.machine_ids.get(i))
            for path, content in self.host_files.items():
                write(h.m + path, content)
        self.write_known_hosts("known_hosts", self.hosts, self.ctl)
        t0 = time.monotonic()
        for h in self.hosts:
            h.boot()
        # The hosts' systemd started (it needs the host's cgroup mounts); from
        # here on this process is the controller.
        os.chroot(self.ctl)
        os.chdir("/")
        os.makedirs(system.RUN, exist_ok=True)
        states = [h.wait_ready(boot_seconds) for h in self.hosts]
        self.boot_time = time.monotonic() - t0
        world = World(-1, -1)
        # The site ends with the fleet's PID namespace, unless told sooner.
        world.site_cfg["lifetime"] = self.site_lifetime
        world.start_site()
        self.site = world
        # The organisation's server, every port open from every host and
        # from the controller.
        self.server = RendezvousStandIn()
        for address in [CONTROLLER_SERVER_ADDRESS] + [h.server_address for h in self.hosts]:
            self.server.set(address, "open")
        return states

    def _write_udp_rules(self):
        """The fleet's nftables table: UDP to port 21116 of each host in
        udp_dropped_for dropped; no table when there is none."""
        rules = "".join("    ip daddr %s udp dport 21116 drop\n" % h.server_address
                        for h in self.udp_dropped_for)
        script = "table inet ostrelo_fleet\ndelete table inet ostrelo_fleet\n"
        if rules:
            script += ("table inet ostrelo_fleet {\n  chain input {\n"
                       "    type filter hook input priority 0; policy accept;\n%s  }\n}\n" % rules)
        rc, out = run(["nft", "-f", "-"], input=script.encode(),
                      env={"PATH": system.SUDO_PATH})
        if rc != 0:
            raise SetupError("nft -f -: %s\n%s" % (out, script))

    @contextlib.contextmanager
    def udp_dropped(self, host):
        """While in the block, UDP to the server's port 21116 on host's
        address is dropped by nftables in the fleet's namespace (its client's
        registrations go unanswered, as behind a firewall); removed after."""
        self.udp_dropped_for.append(host)
        try:
            self._write_udp_rules()
            yield
        finally:
            self.udp_dropped_for.remove(host)
            self._write_udp_rules()

    def write_known_hosts(self, name, hosts, root="", batch=True):
        """A known_hosts file in the controller's SSH directory, holding the keys
        of `hosts`, and a client config `NAME.config` that uses it; that
        config's path (inside). Without `batch`, ssh may ask at a terminal,
        as for a person's own login."""
        write(root + SSH_DIR + "/" + name, "".join(
            "[127.0.0.1]:%d %s\n" % (h.port, h.host_key) for h in hosts), 0o600)
        config = "%s/%s.config" % (SSH_DIR, name)
        # Host key checking is left to ssh's default and to Ansible's
        # host_key_checking: the shipped ansible.cfg decides it.
        write(root + config,
                      "# The test's own client settings (no /etc/ssh/ssh_config).\n"
                      "Host *\n"
                      "  UserKnownHostsFile %s/%s\n"
                      "  GlobalKnownHostsFile /dev/null\n"
                      "  IdentityFile %s/id_ed25519\n"
                      "  IdentitiesOnly yes\n"
                      "%s" % (SSH_DIR, name, SSH_DIR, "  BatchMode yes\n" if batch else ""), 0o600)
        return config

    def _controller(self):
        """The controller's system: an overlay over the fleet's root (its
        ansible-playbook, ssh and Python), its upper layer started from the
        hosts' layer, which holds the certificates the release site serves and
        the hosts trust; the site's payload, the playbook, the packages, HOME
        and the SSH key in it."""
        base = tempfile.mkdtemp(prefix="ostrelo-fleet-", dir=self.top)
        m = system.mount_system(base, self.layer, TMP_SIZE, self.lower)
        # What the controller wrote, seen after this process entered it.
        self.ctl_upper_fd = os.open(base + "/u", os.O_RDONLY | os.O_DIRECTORY)
        system.copy_payload(types.SimpleNamespace(packages=self.packages), m)
        system.finish_mounts(m, TMP_SIZE)
        shutil.copytree(os.path.join(ROOT, "deploy", "ansible"), m + ANSIBLE_DIR)
        for inside, here in self.extra_dirs.items():
            shutil.copytree(here, m + inside)
        for name, path in self.debs.items():
            os.makedirs(m + CTL + "/debs/" + name)
            shutil.copy(path, m + CTL + "/debs/" + name + "/")
        for d in (HOME, SSH_DIR):
            os.makedirs(m + d, 0o700, exist_ok=True)
        in_chroot(m, lambda: sh(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                 "fleet-controller", "-f", SSH_DIR + "/id_ed25519"]))
        write(m + PASSWORD_FILE, self.password + "\n", 0o600)
        # The controller asks the server's list from an address of its own.
        with open(m + "/etc/hosts", "a") as f:
            f.write("%s %s\n" % (CONTROLLER_SERVER_ADDRESS, SERVER_NAME))
        write(m + VAULT_PASSWORD_FILE, secrets.token_urlsafe(24) + "\n", 0o600)
        os.makedirs(m + HOST_VARS, 0o700)
        return m

    def versions(self):
        """What the fleet runs, for the test's log: the release of the root, the
        controller's ansible-core and OpenSSH, the first host's systemd and
        sudo. Called once the process is the controller (after start)."""
        def first_line(out):
            return out.strip().splitlines()[0].strip() if out.strip() else "?"
        h = self.hosts[0]
        with open("/etc/debian_version") as f:
            release = "Debian " + f.read().strip()
        env = {"PATH": system.SUDO_PATH, "LC_ALL": "C.UTF-8"}
        return ", ".join((
            release,
            first_line(run(["ansible-playbook", "--version"], env=env)[1]),
            first_line(run(["ssh", "-V"], env=env)[1]),
            first_line(h.inside(["systemctl", "--version"], check=False)),
            "sudo " + h.inside(["dpkg-query", "-W", "-f", "${Version}", "sudo"], check=False)))

    def deb(self, name):
        """Where the package `name` lies on the controller."""
        return "%s/debs/%s/%s" % (CTL, name, os.path.basename(self.debs[name]))

    def inventory(self, hosts, host_vars=None, group_vars=None):
        """An INI inventory of `hosts` (in that order) in the group ostrelo."""
        host_vars = host_vars or {}
        lines = ["[ostrelo]"]
        for h in hosts:
            hv = {"ansible_host": "127.0.0.1", "ansible_port": h.port}
            hv.update(host_vars.get(h.name, {}))
            lines.append(h.name + "".join(" %s=%s" % (k, v) for k, v in hv.items()))
        gv = {"ansible_user": TECH,
              "ansible_ssh_common_args": "-F %s/known_hosts.config" % SSH_DIR,
              "ostrelo_deb": self.deb("main")}
        gv.update(group_vars or {})
        lines += ["", "[ostrelo:vars]"] + ["%s=%s" % kv for kv in gv.items()]
        return "\n".join(lines) + "\n"

    def _ansible(self, program, inventory, env):
        """The command line's start and the environment for an Ansible program
        run with the shipped ansible.cfg from its directory."""
        self.plays += 1
        inv = "%s/inventory-%d.ini" % (CTL, self.plays)
        write(inv, inventory)
        return [program, "-i", inv], self._ansible_env(env)

    @staticmethod
    def _ansible_env(env=None):
        e = {"PATH": system.SUDO_PATH, "HOME": HOME, "USER": "root", "LOGNAME": "root",
             "LC_ALL": "C.UTF-8", "TERM": "dumb", "ANSIBLE_CONFIG": ANSIBLE_DIR + "/ansible.cfg",
             "ANSIBLE_HOME": HOME + "/.ansible", "ANSIBLE_LOCAL_TEMP": HOME + "/.ansible/tmp",
             "ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORCE_COLOR": "0", "PYTHONDONTWRITEBYTECODE": "1",
             "ANSIBLE_VAULT_PASSWORD_FILE": VAULT_PASSWORD_FILE}
        e.update(env or {})
        # None: the variable left out (no vault secret, say).
        return {k: v for k, v in e.items() if v is not None}

    def vault_host_var(self, host, name, secret):
        """host_vars/HOST.yml beside the inventories holding the variable
        `name`, encrypted with ansible-vault, which reads the secret from its
        standard input: it never is in a file or on a command line. Called
        once this process is the controller."""
        p = subprocess.run(["ansible-vault", "encrypt_string", "--stdin-name", name],
                           input=secret.encode(), env=self._ansible_env(), cwd=CTL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if p.returncode != 0 or b"$ANSIBLE_VAULT" not in p.stdout:
            raise SetupError("ansible-vault encrypt_string: exit status %d: %s"
                             % (p.returncode, p.stderr.decode(errors="replace")))
        write("%s/%s.yml" % (HOST_VARS, host.name), "---\n" + p.stdout.decode(), 0o600)

    def at_terminal(self, argv, answers, env=None, cwd=ANSIBLE_DIR, timeout=120):
        """Runs argv at a pseudo-terminal, as a person types it there: script(1)
        (util-linux, from the fleet's root) makes the terminal and runs argv
        through bash in it. answers: [(prompt, text)], each text typed once
        its prompt has appeared after the one before. Returns a Terminal.
        Called once this process is the controller."""
        e = self._ansible_env(dict(env or {}, SHELL="/bin/bash"))
        t0 = time.monotonic()
        p = subprocess.Popen(["script", "-q", "-e", "-c", shlex.join(argv), "/dev/null"],
                             cwd=cwd, env=e, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        out, asked, pending, seen = b"", [], list(answers), 0
        killed = False
        while True:
            if time.monotonic() - t0 > timeout:
                p.kill()
                killed = True
            ready, _, _ = select.select([p.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
            if pending and pending[0][0].encode() in out[seen:]:
                prompt, text = pending.pop(0)
                seen = out.index(prompt.encode(), seen) + len(prompt)
                asked.append((prompt, round(time.monotonic() - t0, 1)))
                # As a person types: after the prompt is shown.
                time.sleep(0.2)
                p.stdin.write(text.encode())
                p.stdin.flush()
        p.stdin.close()
        rc = p.wait()
        elapsed = time.monotonic() - t0
        text = out.decode(errors="replace").replace("\r\n", "\n")
        return types.SimpleNamespace(rc=None if killed else rc, out=text, elapsed=elapsed,
                                     asked=asked, unanswered=[q for q, _ in pending])

    def ping(self, inventory):
        """`ansible ostrelo -m ping` (a module run on each host, no become):
        (exit status, output)."""
        return self.adhoc(inventory, "ansible.builtin.ping")

    def adhoc(self, inventory, module, module_args=None, become=False, env=None):
        """One module on the hosts of the group ostrelo with `ansible`:
        (exit status, output)."""
        cmd, e = self._ansible("ansible", inventory, env)
        cmd += ["ostrelo", "-m", module] + (["-a", module_args] if module_args else [])
        cmd += ["-b", "--become-password-file", PASSWORD_FILE] if become else []
        return run(cmd, cwd=ANSIBLE_DIR, env=e, timeout=max(120, 4 * self.n))

    def playbook(self, name, inventory, report, extra_vars=None, env=None, timeout=None,
                 args=(), playbook="ostrelo.yml", cwd=ANSIBLE_DIR):
        """ansible-playbook with the shipped ansible.cfg, run from its directory,
        the sudo password given from a file as -K would take it; args: more
        options (--check, --diff). Another playbook, from another directory
        with its own ansible.cfg, with `playbook` and `cwd`. Killed after
        `timeout` seconds (default the fleet's playbook_timeout)."""
        timeout = timeout or self.playbook_timeout
        cmd, e = self._ansible("ansible-playbook", inventory, env)
        if cwd != ANSIBLE_DIR:
            e["ANSIBLE_CONFIG"] = cwd + "/ansible.cfg"
        cmd += [playbook, "--become-password-file", PASSWORD_FILE,
                "-e", "ostrelo_report=" + report] + list(args)
        if extra_vars:
            cmd += ["-e", json.dumps(extra_vars)]
        before = os.times()
        t0 = time.monotonic()
        try:
            p = subprocess.run(cmd, cwd=cwd, env=e, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
            rc, out = p.returncode, p.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired as t:
            rc = "killed after %d s" % timeout
            out = (t.output or b"").decode(errors="replace") + "\n(%s)" % rc
        elapsed = time.monotonic() - t0
        after = os.times()
        cpu = (after.children_user - before.children_user) + (after.children_system
                                                              - before.children_system)
        with open("%s/playbook-%d.log" % (CTL, self.plays), "w") as f:
            f.write(out)
        try:
            with open(report) as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except (OSError, ValueError) as err:
            out += "\n(report file %s: %s)" % (report, err)
            lines = None
        return Play(name, rc, out, lines, elapsed, cpu)

    def end(self):
        problems = []
        if self.server is not None:
            self.server.stop()
        for h in self.hosts:
            problems += h.end()
        return problems


# ==================================================================== secrets

class ProcessWatcher:
    """Reads the command line and the environment of every process of the
    fleet (the hosts' and the controller's: this PID namespace holds theirs),
    again and again until stopped, and records each process that shows one of
    the secrets there. Started once this process is the controller."""

    def __init__(self, secrets_, interval=0.02):
        self.secrets = [x.encode() for x in secrets_]
        self.interval = interval
        self.found = []   # (pid, command, where, the secret's index)
        self.scans = 0
        self._seen = set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    @staticmethod
    def _command(pid):
        """The process's name, as ps shows it (never its arguments)."""
        try:
            with open("/proc/%s/comm" % pid) as f:
                return f.read().strip()
        except OSError:
            return "?"

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread.ident is not None:
            self._thread.join()

    def _run(self):
        me = str(os.getpid())
        while not self._stop.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or pid == me:
                    continue
                for where in ("cmdline", "environ"):
                    try:
                        with open("/proc/%s/%s" % (pid, where), "rb") as f:
                            data = f.read()
                    except OSError:
                        continue
                    for i, secret in enumerate(self.secrets):
                        if secret in data and (pid, where, i) not in self._seen:
                            self._seen.add((pid, where, i))
                            self.found.append((int(pid), self._command(pid), where, i))
            self.scans += 1
            self._stop.wait(self.interval)


# A value the test client sealed: "00" and base64 (tests/e2e/client_crypto.py).
SEALED = re.compile(rb"00[A-Za-z0-9+/]{20,}={0,2}")


def files_holding(top_fd, secret, prefix="/", machine_id=None):
    """The regular files under the directory top_fd whose bytes hold secret;
    with machine_id, also those holding a value that the test client sealed
    with that machine ID and that opens to secret."""
    found = []
    for dirpath, _, files, dfd in os.fwalk(".", dir_fd=top_fd):
        for n in files:
            st = os.lstat(n, dir_fd=dfd)
            if not stat.S_ISREG(st.st_mode) or st.st_size > 64 << 20:
                continue
            fd = os.open(n, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dfd)
            with os.fdopen(fd, "rb") as fh:
                data = fh.read()
            if secret in data or (machine_id is not None and any(
                    open_sealed(m.decode(), machine_id) == secret.decode(errors="replace")
                    for m in SEALED.findall(data))):
                found.append(os.path.normpath(os.path.join(prefix, dirpath, n)))
    return found


# ==================================================================== namespaces

# What the hosts and the controller run from the fleet's root.
ROOT_TOOLS = ("sshd", "sudo", "loginctl", "ansible-playbook", "ansible", "ssh", "ssh-keygen",
              "nsenter", "nft")


def can_run():
    """Why this machine cannot make the fleet (not root, no namespaces), or None."""
    return system.can_run()


def root_problem(lower):
    """Why `lower` cannot be the fleet's root (fleet.py root makes it), or None."""
    return system.lower_problem(lower, ROOT_TOOLS)


# The most hosts a fleet has: their sshd ports (2201...) and server
# addresses stay apart, and every host's desk account has a UID of its own.
MAX_HOSTS = 500
# What one host takes at most, measured on fleets of 8 and 100 idle hosts
# and during a rollout (systemd, journald, logind, dbus, sshd, the login's
# user manager, sudo, the module, ostrelo, the client), with a margin: the
# inotify instances of root and of the technician (each host's user manager:
# one UID for every host of every fleet), processes and memory.
PER_HOST = {"inotify_root": 8, "inotify_tech": 4, "tasks": 40, "memory_mb": 100}
# And the controller (ansible-playbook with its forks, ssh, the site).
CONTROLLER = {"tasks": 400, "memory_mb": 3000}


def _inotify_in_use(pids=None):
    """Inotify instances held now, by the real UID of their process; of the
    processes `pids` only, where given."""
    held = {}
    for pid in os.listdir("/proc") if pids is None else [str(p) for p in pids]:
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/status" % pid) as f:
                uid = next(int(l.split()[1]) for l in f if l.startswith("Uid:"))
            fds = os.listdir("/proc/%s/fd" % pid)
        except (OSError, StopIteration):
            continue
        for fd in fds:
            # A descriptor closed meanwhile (this listing's own one) is passed over.
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == "anon_inode:inotify":
                    held[uid] = held.get(uid, 0) + 1
            except OSError:
                pass
    return held


def _read_int(path):
    with open(path) as f:
        return int(f.read().split()[0])


def _task_count(pid):
    """The threads of a process; 0 for one that has ended since /proc was
    listed (other work keeps starting and ending processes)."""
    try:
        return len(os.listdir("/proc/%s/task" % pid))
    except OSError:
        return 0


def limits(n):
    """[(what, needed, available)] for a fleet of n hosts on this machine now
    (other fleets and work included), the kernel's and this process's
    limits that a fleet runs into."""
    held = _inotify_in_use()
    instances = _read_int("/proc/sys/fs/inotify/max_user_instances")
    with open("/proc/meminfo") as f:
        mem = {l.split(":")[0]: int(l.split()[1]) for l in f}
    tasks = sum(_task_count(p) for p in os.listdir("/proc") if p.isdigit())
    task_limit = min(_read_int("/proc/sys/kernel/pid_max"),
                     _read_int("/proc/sys/kernel/threads-max"))
    import resource
    files = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return [
        ("hosts (the fleet's own bound)", n, MAX_HOSTS),
        ("inotify instances of root (fs.inotify.max_user_instances)",
         n * PER_HOST["inotify_root"], instances - held.get(0, 0)),
        ("inotify instances of the technician, UID %d (fs.inotify.max_user_instances)"
         % TECH_UID, n * PER_HOST["inotify_tech"], instances - held.get(TECH_UID, 0)),
        ("processes and threads (kernel.pid_max, kernel.threads-max)",
         n * PER_HOST["tasks"] + CONTROLLER["tasks"], task_limit - tasks),
        ("memory, MB (MemAvailable)", n * PER_HOST["memory_mb"] + CONTROLLER["memory_mb"],
         mem.get("MemAvailable", 0) // 1024),
        ("open files (RLIMIT_NOFILE's hard limit; the stand-in server holds 4 a host)",
         8 * n + 1024, files),
    ]


def limits_problem(n):
    """What keeps a fleet of n hosts from being made here now, or None."""
    short = ["%s: %d needed, %d free" % (what, need, have) for what, need, have in limits(n)
             if need > have]
    return ("too little for %d hosts: %s" % (n, "; ".join(short))) if short else None


def raise_open_files():
    """This process's soft limit on open files raised to its hard one (the
    stand-in server's listeners and the controller's connections, a few a
    host), for it and all it starts."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def in_namespaces(script, argv, timeout, stdout=None):
    """Runs `script inner --top DIR argv...` as PID 1 of new mount, network, PID
    and UTS namespaces; DIR holds the throw-away systems' mount points and is
    removed afterwards. Its exit status. SIGTERM and SIGHUP sent to this
    process, and SIGINT (which Ctrl-C sends the inner process too), are
    passed on to the inner process, which ends the fleet and exits; after
    `timeout` seconds it gets SIGTERM, and SIGKILL 60 s later."""
    top = tempfile.mkdtemp(prefix="ostrelo-fleet-")
    raise_open_files()
    p = None
    try:
        p = subprocess.Popen(["unshare", "-m", "-n", "-p", "-u", "--fork",
                              "--propagation", "private", PY, "-B", script, "inner",
                              "--top", top] + argv, stdin=subprocess.DEVNULL, stdout=stdout)
        return _wait_passing_signals(p, timeout)
    finally:
        if p is not None and p.poll() is None:
            p.kill()
            p.wait()
        for dirpath, dirs, files, in os.walk(top, topdown=False):
            for d in dirs:
                try:
                    os.rmdir(os.path.join(dirpath, d))
                except OSError as e:
                    print("could not remove %s: %s" % (os.path.join(dirpath, d), e))
        try:
            os.rmdir(top)
        except OSError as e:
            print("could not remove %s: %s" % (top, e))


def inner_pid(unshare_pid):
    """The PID (in this PID namespace) of the process that `unshare --fork`
    started, or None while there is none."""
    try:
        with open("/proc/%d/task/%d/children" % (unshare_pid, unshare_pid)) as f:
            kids = f.read().split()
    except OSError:
        return None
    return int(kids[0]) if kids else None


def _wait_passing_signals(p, timeout):
    """Waits for unshare `p`, passing SIGTERM, SIGHUP and SIGINT on to the
    process it started; its exit status."""
    got = []
    handlers = {}

    def note(signum, _frame):
        got.append(signum)

    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        handlers[sig] = signal.signal(sig, note)
    child = None
    try:
        deadline = time.monotonic() + timeout
        killed = False
        while True:
            child = inner_pid(p.pid) or child
            try:
                rc = p.wait(0.2)
                break
            except subprocess.TimeoutExpired:
                pass
            while got:
                sig = got.pop(0)
                # Ctrl-C reached the inner process itself (one process group).
                if child is not None and sig != signal.SIGINT:
                    os.kill(child, sig)
            if time.monotonic() > deadline:
                if child is not None:
                    os.kill(child, signal.SIGKILL if killed else signal.SIGTERM)
                killed, deadline = True, time.monotonic() + 60
        # unshare may end before the inner process (a signal to the whole
        # process group): its mount points are its own until it has ended.
        for _ in range(600):
            if child is None or not os.path.exists("/proc/%d" % child):
                break
            time.sleep(0.1)
        return rc
    finally:
        for sig, h in handlers.items():
            signal.signal(sig, h)


def make_root(out, suite="bookworm"):
    """The hosts' root of that Debian release (SUITES), made with
    tests/e2e/make_root.sh (kept when it is already made with these packages)."""
    return subprocess.run(["bash", os.path.join(ROOT, "tests", "e2e", "make_root.sh"), suite,
                           out] + list(ROOT_PACKAGES[suite]), stdin=subprocess.DEVNULL).returncode


def default_paths(suite="bookworm"):
    """Where .ci/gates/90-package.sh leaves the fleet's package, the client
    packages, the hosts' layer over that release's root, and the root."""
    work = os.path.join(ROOT, "build-package")
    debs = sorted(glob.glob(os.path.join(work, "e2e", "ostrelo_*_amd64.deb")))
    roots = os.environ.get("OSTRELO_E2E_ROOTS", os.path.join(ROOT, "build-roots"))
    return {"deb": debs[-1] if debs else os.path.join(work, "e2e", "ostrelo.deb"),
            "packages": os.path.join(work, "e2e-packages"),
            "layer": os.path.join(work, LAYERS[suite]),
            "lower": os.path.join(roots, suite + "-fleet")}


# The layer .ci/gates/90-package.sh prepares over each release's fleet root.
LAYERS = {"bookworm": "layer-fleet", "trixie": "layer-fleet-trixie"}


def add_fleet_options(ap):
    """The options naming what a fleet is made of (default_paths)."""
    ap.add_argument("--suite", choices=sorted(SUITES), default="bookworm",
                    help="the fleet's Debian release: bookworm (12, the default) or trixie "
                         "(13); it sets the defaults of --layer and --lower")
    ap.add_argument("--deb", help="ostrelo's package, put on the controller (default: "
                    "the newest build-package/e2e/ostrelo_*_amd64.deb)")
    ap.add_argument("--packages", help="the end-to-end suite's client packages "
                    "(default build-package/e2e-packages)")
    ap.add_argument("--layer", help="the layer every host starts from (default "
                    "build-package/layer-fleet, or layer-fleet-trixie)")
    ap.add_argument("--lower", help="the fleet's root (default $OSTRELO_E2E_ROOTS/"
                    "bookworm-fleet or trixie-fleet; $OSTRELO_E2E_ROOTS defaults to "
                    "build-roots)")


def fill_fleet_options(args):
    """The defaults of add_fleet_options' options, as absolute paths; None,
    or what is missing."""
    for key, path in default_paths(args.suite).items():
        setattr(args, key, os.path.abspath(getattr(args, key) or path))
        if not os.path.exists(getattr(args, key)):
            return ("%s does not exist (run .ci/gates/90-package.sh first, or give --%s)"
                    % (getattr(args, key), key))
    return None


def controller_shell(f):
    """A script on the controller that starts a shell with the environment
    the fleet's Ansible runs get, in the playbook's directory; its path."""
    env = dict(f._ansible_env(), PS1="fleet-controller:\\w# ", TERM="${TERM:-dumb}")
    env.pop("TERM")
    path = CTL + "/shell"
    write(path, "#!/bin/bash\n"
                "# A shell on the fleet's controller, set up as the fleet's Ansible runs are.\n"
                "cd %s || exit 1\n"
                "exec env -i TERM=\"${TERM:-dumb}\" %s /bin/bash --norc -i\n"
          % (ANSIBLE_DIR, " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in env.items())),
          0o755)
    return path


def outer_pids(proc_fd, pids):
    """PID in this machine's PID namespace of each PID of the fleet's one
    (the NSpid line), read through proc_fd, this machine's /proc."""
    found = {}
    for n in os.listdir(proc_fd):
        if not n.isdigit():
            continue
        try:
            fd = os.open(n + "/status", os.O_RDONLY, dir_fd=proc_fd)
        except OSError:
            continue
        with os.fdopen(fd) as fh:
            for line in fh:
                if line.startswith("NSpid:"):
                    levels = line.split()[1:]
                    if len(levels) > 1 and int(levels[1]) in pids:
                        found[int(levels[1])] = int(levels[0])
                    break
    return found


def up(args):
    """Inner part of `fleet.py up`: the fleet made and kept until a signal."""
    sys.stdout.reconfigure(line_buffering=True)
    stop = []
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda signum, _f: stop.append(signum))
    # This process's /proc is still this machine's: the PIDs to give outside.
    me = int(os.readlink("/proc/self"))
    proc_fd = os.open("/proc", os.O_RDONLY | os.O_DIRECTORY)
    f = Fleet(args.top, args.hosts, args.layer, args.lower, args.packages, {"main": args.deb},
              playbook_timeout=args.playbook_timeout, site_lifetime=args.site_lifetime)
    try:
        print("fleet.py up: making %d host(s) over %s" % (args.hosts, args.lower))
        f.start()
        ours = outer_pids(proc_fd, {h.sd.pid for h in f.hosts})
        inventory = CTL + "/inventory.ini"
        write(inventory, f.inventory(f.hosts, {h.name: {"ostrelo_user": h.desk}
                                               for h in f.hosts}))
        shell = controller_shell(f)
        last = f.hosts[-1]
        print("fleet.py up: %d host(s) up in %.1f s: %s (%s) on 127.0.0.1:%d to %s (%s) on "
              "127.0.0.1:%d; %s" % (len(f.hosts), f.boot_time, f.hosts[0].name, f.hosts[0].desk,
                                    f.hosts[0].port, last.name, last.desk, last.port,
                                    f.versions()))
        print("""
The controller (as root, in another terminal):

    nsenter -t {pid} -m -n -p -u -r -w {shell}

and there, in {ansible} (a copy of deploy/ansible), e.g.

    ansible-playbook -i {inv} ostrelo.yml --become-password-file {pw}
    ansible -i {inv} ostrelo -m ansible.builtin.ping

(the inventory names every host with its desk account as ostrelo_user and
ostrelo_deb={deb}; the technician's sudo password is in {pw}).
A host, from the controller: ssh -F {ssh}/known_hosts.config -p {port} {tech}@127.0.0.1
A host as root, from this machine: nsenter -t PID -a, PID its systemd's: {first}{more}
Ctrl-C here, or SIGTERM to {outer}, ends the fleet.""".format(
            pid=me, shell=shell, ansible=ANSIBLE_DIR, inv=inventory, pw=PASSWORD_FILE,
            deb=f.deb("main"), ssh=SSH_DIR, port=f.hosts[0].port, tech=TECH,
            first="%s %s" % (f.hosts[0].name, ours.get(f.hosts[0].sd.pid, "?")),
            more=(", ... %s %s" % (last.name, ours.get(last.sd.pid, "?"))) if len(f.hosts) > 1
            else "", outer="fleet.py up's PID %d" % args.outer_pid))
        while not stop:
            time.sleep(0.5)
        print("fleet.py up: %s: ending the fleet" % signal.Signals(stop[0]).name)
        return 0
    except SetupError as e:
        print("fleet.py up: %s" % e)
        return 1
    finally:
        for p in f.end():
            print(p)


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(prog="fleet.py", description="Makes the fleet's root, or a "
                                 "fleet kept up for trying things by hand.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("root", help="makes (or finds made) the hosts' root in OUT")
    r.add_argument("--suite", choices=sorted(SUITES), default="bookworm",
                   help="the Debian release: bookworm (12, the default) or trixie (13)")
    r.add_argument("out", metavar="OUT")
    for name in ("up", "inner"):
        u = sub.add_parser(name, help="brings up a fleet of N hosts and its controller and "
                           "keeps it until Ctrl-C or SIGTERM; prints how to enter the "
                           "controller" if name == "up" else argparse.SUPPRESS)
        u.add_argument("--hosts", type=int, default=8, metavar="N",
                       help="how many hosts (default 8; at most %d)" % MAX_HOSTS)
        u.add_argument("--playbook-timeout", type=float, metavar="S",
                       help="seconds after which the fleet's own playbook runs are killed "
                            "(default 300, or 12 a host above 25 hosts)")
        u.add_argument("--site-lifetime", type=float, metavar="S",
                       help="seconds after which the release site ends (default: it lives "
                            "as long as the fleet)")
        add_fleet_options(u)
        if name == "inner":
            u.add_argument("--top", required=True)
            u.add_argument("--outer-pid", type=int, required=True)
    args = ap.parse_args(argv)
    if args.cmd == "root":
        return make_root(args.out, args.suite)
    if args.cmd == "inner":
        return up(args)
    why = fill_fleet_options(args) or can_run() or root_problem(args.lower) \
        or limits_problem(args.hosts)
    if why:
        print("fleet.py up: cannot run: " + why)
        return 1
    argv = ["--hosts", str(args.hosts), "--suite", args.suite, "--outer-pid", str(os.getpid())]
    for key in ("deb", "packages", "layer", "lower", "playbook_timeout", "site_lifetime"):
        if getattr(args, key) is not None:
            argv += ["--" + key.replace("_", "-"), str(getattr(args, key))]
    sys.stdout.flush()
    return in_namespaces(os.path.abspath(__file__), argv, timeout=float("inf"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
