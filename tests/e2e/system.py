"""The throw-away system: new namespaces, an overlay over a Debian system
made for the tests, fresh /proc, /dev, /tmp and /run, a chroot; what is
copied into it; the layer every case starts from; and what the host must
keep unchanged.  World is the running system seen from inside."""
import grp
import hashlib
import json
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import time

from constants import RELEASE_PATH
# Imported here, before a case's chroot: the interpreter that runs the case
# is this machine's, and the system it enters may hold another Python's
# library (Debian 13's), where a later import would not find its modules.
from rendezvous_standin import RendezvousStandIn


SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"

# Inside the throw-away system.
E2E = "/opt/e2e"          # binary, packages, scripts (written before any snapshot)
RUN = "/run/e2e"          # logs and scratch, on a tmpfs outside the overlay
TOOL = E2E + "/ostrelo"
PKG = E2E + "/rustdesk-1.4.6.deb"
# A libcurl without the options that came after 7.81 (curl_before_7_85.c), for
# cases that preload it; copied in when the build made it.
CURL_STANDIN = E2E + "/curl_before_7_85.so"
# A libcurl that reports another TLS library than the tool's OpenSSL
# (curl_other_tls.c), likewise.
CURL_OTHER_TLS = E2E + "/curl_other_tls.so"
# Records fsync, fdatasync and the renames of the settings files (sync_calls.c).
SYNC_RECORDER = E2E + "/sync_calls.so"
# System calls that misbehave in the tool only: fcntl's lock queries, short
# writes (misbehaving_calls.c).
MISBEHAVING_CALLS = E2E + "/misbehaving_calls.so"
PKI = "/var/lib/ostrelo-e2e/pki"         # test CA and site certificates, in the layer
LAYER_REPO = "/var/lib/ostrelo-e2e/repo"  # the local apt repository, in the layer
SUDO_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The modules of the suite, copied into every system beside the payload.
SCRIPTS = ("site.py", "harness.py", "cases.py", "constants.py", "stdout_match.py", "system.py",
           "tool_run.py", "checks.py", "systemd_boot.py", "rendezvous_standin.py",
           "rendezvous_wire.py")
# The organisation's rendezvous server (rendezvous_standin.py) in every
# system: an address outside loopback's, so that its list answers the
# protocol and not its text console, routed as local on the system's
# loopback (LOCAL_NET) and named HOST in its /etc/hosts.
LOCAL_NET = "198.18.0.0/15"
RENDEZVOUS_ADDRESS = "198.18.0.1"


class SetupError(Exception):
    pass


def sh(cmd, check=True, **kw):
    p = subprocess.run(cmd, shell=isinstance(cmd, str), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if check and p.returncode != 0:
        raise SetupError("setup command failed (%d): %s\n%s" % (
            p.returncode, cmd, p.stdout.decode(errors="replace")))
    return p.stdout.decode(errors="replace")


def write(path, data, mode=0o644, owner=None):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(path, mode)
    if owner:
        u = pwd.getpwnam(owner)
        os.chown(path, u.pw_uid, u.pw_gid)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class World:
    """The running throw-away system, seen from inside its chroot."""

    def __init__(self, upper_fd, lower_fd):
        self.upper_fd, self.lower_fd = upper_fd, lower_fd
        self.site_cfg = {"mode": "ok", "cert": PKI + "/site.crt", "key": PKI + "/site.key"}
        self.tmp_size = "256m"
        self.site = None
        self.rendezvous = None

    def open_layers(self, base, lower):
        """Descriptors on the upper layer (base/u) and on `lower`, opened before
        the chroot: what the snapshots of a run compare."""
        self.upper_fd = os.open(base + "/u", os.O_RDONLY | os.O_DIRECTORY)
        self.lower_fd = os.open(lower, os.O_RDONLY | os.O_DIRECTORY)

    # accounts -------------------------------------------------------------
    def useradd(self, name, *args):
        sh(["useradd", "-m", "-s", "/bin/bash", *args, name])
        return pwd.getpwnam(name)

    def as_user(self, name, cmd):
        """A shell command run by that account, the way it would plant files."""
        sh(["setpriv", "--reuid", name, "--regid", str(pwd.getpwnam(name).pw_gid),
            "--init-groups", "--", "/bin/sh", "-c", cmd])

    # how the tool is started -----------------------------------------------
    def command(self, argv, cwd):
        """The command line and directory that run argv in this system."""
        return argv, cwd

    def notes(self):
        """What a failing case shows besides the common report."""
        return []

    # the installed client -------------------------------------------------
    def fake_installed(self, path="/usr/bin/rustdesk"):
        """An executable client where the case wants one, without dpkg."""
        write(path, "#!/bin/sh\necho rustdesk\n", 0o755)

    # the layer every case starts from (built once per suite) --------------
    def prepare_layer(self):
        for p in ("/etc/hosts", "/etc/resolv.conf"):
            if os.path.lexists(p):
                os.unlink(p)
        write("/etc/hosts", "127.0.0.1 localhost\n"
              "127.0.0.1 github.com objects.githubusercontent.com\n"
              "::1 localhost\n")
        write("/etc/resolv.conf", "nameserver 127.0.0.1\n")
        # apt: the local repository is the only source.
        if os.path.lexists("/etc/apt/sources.list"):
            os.unlink("/etc/apt/sources.list")
        for n in os.listdir("/etc/apt/sources.list.d"):
            os.unlink(os.path.join("/etc/apt/sources.list.d", n))
        shutil.copytree(E2E + "/repo", LAYER_REPO)
        write("/etc/apt/sources.list.d/e2e.list", "deb [trusted=yes] file:%s ./\n" % LAYER_REPO)
        sh("apt-get update -q -o APT::Update::Error-Mode=any")
        self.make_certs()

    def make_certs(self):
        d = PKI
        os.makedirs(d)
        names = "DNS:github.com,DNS:objects.githubusercontent.com"

        def ca(name):
            sh(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                "-subj", "/CN=%s" % name, "-keyout", "%s/%s.key" % (d, name),
                "-out", "%s/%s.crt" % (d, name)])

        def leaf(name, issuer, san, days="1"):
            ext = "%s/%s.ext" % (d, name)
            write(ext, "subjectAltName=%s\nextendedKeyUsage=serverAuth\n"
                  "basicConstraints=CA:FALSE\n" % san)
            sh(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-subj", "/CN=%s" % san.split(",")[0][4:],
                "-keyout", "%s/%s.key" % (d, name), "-out", "%s/%s.csr" % (d, name)])
            sh(["openssl", "x509", "-req", "-in", "%s/%s.csr" % (d, name),
                "-CA", "%s/%s.crt" % (d, issuer), "-CAkey", "%s/%s.key" % (d, issuer),
                "-CAcreateserial", "-days", days, "-extfile", ext,
                "-out", "%s/%s.crt" % (d, name)])

        ca("e2e-ca")
        ca("other-ca")
        leaf("site", "e2e-ca", names)
        leaf("foreign", "other-ca", names)
        leaf("wrongname", "e2e-ca", "DNS:wrong.e2e.test")
        # Only the test CA becomes trusted in this system.
        shutil.copy(d + "/e2e-ca.crt", "/usr/local/share/ca-certificates/ostrelo-e2e-ca.crt")
        sh("update-ca-certificates")

    def use_cert(self, name):
        self.site_cfg.update(cert="%s/%s.crt" % (PKI, name), key="%s/%s.key" % (PKI, name))

    def start_site(self):
        cfg = dict(self.site_cfg, package=PKG, package_path=RELEASE_PATH, log=RUN + "/site.log",
                   ready=RUN + "/site.ready")
        write(RUN + "/site.json", json.dumps(cfg))
        self.site = subprocess.Popen([PY, "-B", E2E + "/site.py", RUN + "/site.json"],
                                     stdin=subprocess.DEVNULL, stdout=open(RUN + "/site.out", "wb"),
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 15
        while not os.path.exists(RUN + "/site.ready"):
            if self.site.poll() is not None or time.time() > deadline:
                raise SetupError("release site did not start:\n" + open(RUN + "/site.out").read())
            time.sleep(0.02)

    def start_rendezvous(self):
        """The stand-in rendezvous server on RENDEZVOUS_ADDRESS, every port
        open, HOST mapped to it in /etc/hosts. A case makes it drop the
        registrations with drop_registrations()."""
        from constants import HOST
        sh(["ip", "link", "set", "lo", "up"])
        sh(["ip", "route", "add", "local", LOCAL_NET, "dev", "lo"])
        self.rendezvous = RendezvousStandIn()
        self.rendezvous.set(RENDEZVOUS_ADDRESS, "open")
        with open("/etc/hosts", "a") as f:
            f.write("%s %s\n" % (RENDEZVOUS_ADDRESS, HOST))

    def drop_registrations(self, dropped=True):
        """The server's UDP registrations unanswered (as a firewall dropping
        them), or answered again."""
        self.rendezvous.drop_udp(RENDEZVOUS_ADDRESS, dropped)

    def site_log(self):
        try:
            with open(RUN + "/site.log") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    # what changed ----------------------------------------------------------
    def sig(self, st, read):
        kind = stat.S_IFMT(st.st_mode)
        base = (kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
        if stat.S_ISREG(kind):
            if st.st_size > 4 << 20:
                return base + (st.st_size, st.st_mtime_ns)
            return base + (sha256(read()),)
        if stat.S_ISLNK(kind):
            return base + (read(),)
        if stat.S_ISCHR(kind) or stat.S_ISBLK(kind):
            return base + (st.st_rdev,)
        return base

    def upper_snapshot(self):
        """The signature of every path in the upper layer. A running service may
        replace a file while the walk goes on (a temporary file renamed over
        it): an entry gone before it could be looked at is left out."""
        snap = {}
        for dirpath, dirs, files, dfd in os.fwalk(".", dir_fd=self.upper_fd):
            for n in dirs + files:
                path = os.path.normpath(os.path.join("/", dirpath, n))
                try:
                    st = os.lstat(n, dir_fd=dfd)

                    def read(n=n, dfd=dfd, st=st):
                        if stat.S_ISLNK(st.st_mode):
                            return os.readlink(n, dir_fd=dfd)
                        fd = os.open(n, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dfd)
                        with os.fdopen(fd, "rb") as f:
                            return f.read()
                    snap[path] = self.sig(st, read)
                except FileNotFoundError:
                    continue
        return snap

    def lower_sig(self, path):
        rel = path.lstrip("/")
        try:
            st = os.lstat(rel, dir_fd=self.lower_fd)
        except OSError:
            return None

        def read():
            if stat.S_ISLNK(st.st_mode):
                return os.readlink(rel, dir_fd=self.lower_fd)
            fd = os.open(rel, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=self.lower_fd)
            with os.fdopen(fd, "rb") as f:
                return f.read()
        return self.sig(st, read)

    def changed(self, before, after):
        """Paths of the overlay whose content, type, mode or owner changed."""
        out = []
        for p, s in after.items():
            if before.get(p) == s:
                continue
            if p not in before and self.lower_sig(p) == s:
                continue  # copied up unchanged (a parent of something that changed)
            out.append(p)
        out += [p for p in before if p not in after]
        return sorted(out)


def mount_system(base, layer, tmp_size, lower):
    """Inside fresh namespaces: the overlay over `lower` (the root of a system
    made for the tests; the benchmarks give the host's) at base/m, with base/u
    as its upper layer (started as a copy of `layer`)."""
    sh(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", base])
    for d in ("u", "w", "m"):
        os.mkdir(os.path.join(base, d))
    if layer:
        sh(["cp", "-a", layer + "/.", base + "/u/"])
    m = base + "/m"
    sh(["mount", "-t", "overlay", "overlay", "-o",
        "lowerdir=%s,upperdir=%s/u,workdir=%s/w" % (lower, base, base), m])
    os.makedirs(m + E2E, exist_ok=True)
    return m


def finish_mounts(m, tmp_size):
    """The other mounts of a system mounted at m: fresh /proc, /dev, /tmp, /run."""
    sh(["mount", "-t", "proc", "proc", m + "/proc"])
    fresh_dev(m)
    sh(["mount", "-t", "tmpfs", "-o", "mode=1777,size=" + tmp_size, "tmpfs", m + "/tmp"])
    sh(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", m + "/run"])


def fresh_dev(m):
    """A /dev of the system's own: only the basic devices, bound from the
    host's, a devpts instance and a /dev/shm of its own (no terminal, shared
    memory or other device of the host)."""
    dev = m + "/dev"
    sh(["mount", "-t", "tmpfs", "-o", "mode=0755,nosuid", "tmpfs", dev])
    for n in ("null", "zero", "full", "random", "urandom", "tty"):
        open(dev + "/" + n, "w").close()
        sh(["mount", "--bind", "/dev/" + n, dev + "/" + n])
    os.mkdir(dev + "/pts")
    sh(["mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620,gid=5", "devpts",
        dev + "/pts"])
    os.symlink("pts/ptmx", dev + "/ptmx")
    os.mkdir(dev + "/shm")
    sh(["mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", dev + "/shm"])
    for n, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                      ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, dev + "/" + n)


def enter_system(base, lower, m, world=None):
    """Into the system mounted at m (mount_system, then finish_mounts): chroot,
    RUN made, loopback up.  Returns the World, which sees the upper and the
    lower layer through descriptors opened before the chroot."""
    world = world or World(-1, -1)
    world.open_layers(base, lower)
    os.chroot(m)
    os.chdir("/")
    os.makedirs(RUN, exist_ok=True)
    sh(["ip", "link", "set", "lo", "up"])
    return world


def throwaway(base, lower, layer=None, tmp_size="256m", fill=None):
    """Inside fresh namespaces (namespaced): a throw-away system over `lower`,
    its upper layer started from `layer`, fill(m) copying what it needs in
    before its other mounts; entered (enter_system).  Returns its World."""
    m = mount_system(base, layer, tmp_size, lower)
    if fill:
        fill(m)
    finish_mounts(m, tmp_size)
    return enter_system(base, lower, m)


# What the harness runs inside every system, whatever runs there besides.
INSIDE_TOOLS = ("ip", "openssl", "setpriv", "dpkg", "apt-get", "update-ca-certificates",
                "useradd", "python3")


def lower_problem(lower, tools=()):
    """Why `lower` cannot be the lower layer of a throw-away system (in which
    the harness and `tools` run), or None."""
    if os.path.realpath(lower) == "/":
        return "the host's own root is never the lower layer of a throw-away system"
    if not os.path.isfile(os.path.join(lower, "etc", "os-release")):
        return ("no system at %s (make one with tests/e2e/make_root.sh --suite %s)"
                % (lower, lower))
    missing = [t for t in INSIDE_TOOLS + tuple(tools)
               if not any(os.path.exists(os.path.join(lower, d, t))
                          for d in ("usr/sbin", "usr/bin", "sbin", "bin"))]
    if missing:
        return "the system at %s lacks %s" % (lower, ", ".join(missing))
    return None


def copy_payload(args, m):
    shutil.copy(os.path.join(args.packages, "rustdesk-1.4.6.deb"), m + PKG)
    shutil.rmtree(m + E2E + "/repo", ignore_errors=True)
    shutil.copytree(os.path.join(args.packages, "repo"), m + E2E + "/repo")
    for f in SCRIPTS:
        shutil.copy(os.path.join(HERE, f), m + E2E + "/" + f)
    for lib in (CURL_STANDIN, CURL_OTHER_TLS, SYNC_RECORDER, MISBEHAVING_CALLS):
        built = os.path.join(args.packages, os.path.basename(lib))
        if os.path.exists(built):
            shutil.copy(built, m + lib)


def copy_tool(args, m):
    """The binary under test, and the further builds given with --variant."""
    shutil.copy(args.binary, m + TOOL)
    for variant in args.variant:
        name, path = variant.split("=", 1)
        shutil.copy(path, m + E2E + "/" + name)


def inside_environment(keep=()):
    """The environment a throw-away system's first process starts with: fixed,
    plus the named variables of the caller's (switches like E2E_VERBOSE)."""
    env = {"PATH": SUDO_PATH, "HOME": "/root", "LC_ALL": "C"}
    env.update({k: os.environ[k] for k in keep if k in os.environ})
    return env


# The host name inside every throw-away system (UTS namespace of its own).
HOSTNAME = "ostrelo-e2e"


def namespaced(script, argv, prefix="ostrelo-e2e-", timeout=300, keep=("E2E_VERBOSE",)):
    """Runs `script argv... --base BASE` with /usr/bin/python3 as PID 1 of new
    mount, network, PID and UTS namespaces (host name HOSTNAME), in
    inside_environment(keep); BASE is an empty directory for its mounts,
    removed afterwards.  Its exit status (1 with a message when it has not
    ended within `timeout` seconds)."""
    base = tempfile.mkdtemp(prefix=prefix)
    try:
        p = subprocess.run(["unshare", "-m", "-n", "-p", "-u", "--fork", "--propagation", "private",
                            "/bin/sh", "-c", 'hostname "$0" && exec "$@"', HOSTNAME,
                            PY, "-B", os.path.abspath(script)] + argv + ["--base", base],
                           stdin=subprocess.DEVNULL, env=inside_environment(keep),
                           timeout=timeout)
        return p.returncode
    except subprocess.TimeoutExpired:
        print("FAILED: %s %s did not end within %d s" % (os.path.basename(script),
                                                         " ".join(argv[:2]), timeout))
        return 1
    finally:
        try:
            os.rmdir(base)
        except OSError as e:
            print("could not remove %s: %s" % (base, e))


def host_state():
    pkgs = subprocess.run(["dpkg-query", "-W", "-f", "${Package}:${Architecture} ${Version} ${Status}\n"],
                          stdout=subprocess.PIPE, check=True).stdout.decode().splitlines()
    return {"packages": sorted(pkgs),
            "users": sorted(u.pw_name for u in pwd.getpwall()),
            "groups": sorted(g.gr_name for g in grp.getgrall())}


def compare_host(before, after):
    msgs = []
    for k in before:
        added = sorted(set(after[k]) - set(before[k]))
        removed = sorted(set(before[k]) - set(after[k]))
        if added or removed:
            msgs.append("host %s changed: added %r, removed %r" % (k, added, removed))
    return msgs


def can_run():
    """Why this machine cannot make throw-away systems (not root, no
    namespaces), or None.  What runs inside comes from the lower system
    (lower_problem)."""
    if os.geteuid() != 0:
        return "not root"
    for tool in ("unshare", "mount", "cp", "hostname"):
        if not shutil.which(tool):
            return "%s missing" % tool
    p = subprocess.run(["unshare", "-m", "-n", "-p", "-u", "--fork", "true"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if p.returncode != 0:
        return "no mount, network, PID and UTS namespaces here"
    return None
