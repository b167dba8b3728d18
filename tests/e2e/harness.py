#!/usr/bin/python3
"""Throw-away systems for the end-to-end cases of ostrelo.

  harness.py list [--systemd]             names of the cases, one a line (--systemd:
                                          those that run under a real systemd)
  harness.py constants                    HOST=... and KEY=..., the built-in server
                                          values of the variant under test
  harness.py run CASE --binary B --packages DIR --layer DIR --lower ROOT
                                          runs one case in a fresh throw-away system
  harness.py prepare --packages DIR --layer DIR --lower ROOT
                                          builds the layer every case starts from
  harness.py host-snapshot FILE           records the host's packages and accounts
  harness.py host-compare FILE            fails if they changed since the snapshot

A case runs in new mount, network, PID and UTS namespaces.  An overlay over a Debian
system made for the tests (ROOT: make_root.sh --suite makes the suite's own, or
another release's with make_root.sh SUITE; never the host's root), with its
upper layer on a tmpfs that starts as a copy of the layer prepared over that
system (--layer), becomes the root of a chroot; /proc, /dev, /run and /tmp are
fresh inside (/dev holds only the basic devices).  Only loopback exists.  The
harness starts inside with a fixed environment and host name, none of the
caller's.  Everything the case and the tool change
vanishes when the namespaces end.

A case marked systemd runs in a system whose PID 1 is a real systemd, booted in
PID, mount and cgroup namespaces of its own over the same overlay; the tool and
whatever must talk to the service manager run inside it through nsenter.

Exit status: 0 passed, 1 failed, 77 skipped (not root, or no namespaces/overlay).
"""
import argparse
import grp
import hashlib
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
import traceback

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"

# Built-in server values of the ostrelo_e2e variant: CMakeLists.txt here
# builds it with these (harness.py constants).
HOST = "rd.e2e.test"
KEY = "b3N0cmVsby1lMmUtc2VydmVyLWtleS0zMi1ieXRlcyE="


def _release_path():
    """The package's path on the release site, as the build's checks of the
    package URL state it (OSTRELO_RELEASE_PATH in cmake/OstreloConstants.cmake)."""
    name = os.path.join(HERE, "..", "..", "cmake", "OstreloConstants.cmake")
    with open(name) as f:
        m = re.search(r'^set\(OSTRELO_RELEASE_PATH "([^"]+)"\)$', f.read(), re.M)
    if m is None:
        raise RuntimeError("%s: no set(OSTRELO_RELEASE_PATH \"...\")" % name)
    return m.group(1)


# The package's path on the release site (github.com, the default URL's host).
RELEASE_PATH = _release_path()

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
SYSTEMD = "/lib/systemd/systemd"
BOOT_SECONDS = 30
# Units of a booted throw-away system that would reach for the host's terminals
# or run apt and dpkg on their own while a case runs.
MASKED_UNITS = ("getty.target", "getty@.service", "serial-getty@.service",
                "console-getty.service", "container-getty@.service",
                "apt-daily.timer", "apt-daily.service", "apt-daily-upgrade.timer",
                "apt-daily-upgrade.service", "dpkg-db-backup.timer", "fstrim.timer")

BANNER = "=== Ostrelo - Quorvel Tecnologia ===\n\n"
STEP_DOWNLOAD = "[1/3] Baixando RustDesk...\n"
STEP_INSTALL = "[2/3] Instalando RustDesk...\n"
STEP_SKIP = "[1/2] RustDesk já instalado, pulando download e instalação.\n"
STEP_CONFIG = "[3/3] Aplicando configuração do servidor...\n"
CONFIG_TEXT = ("rendezvous_server = '%s'\nnat_type = 1\nserial = 0\n\n[options]\n"
               "custom-rendezvous-server = '%s'\nrelay-server = '%s'\nkey = '%s'\n"
               % (HOST, HOST, HOST, KEY)).encode()
CONFIG_TOML = {"rendezvous_server": HOST, "nat_type": 1, "serial": 0,
               "options": {"custom-rendezvous-server": HOST, "relay-server": HOST, "key": KEY}}


def summary(path):
    return ("\nConfiguração aplicada com sucesso!\n  Servidor : %s\n  Arquivo  : %s\n\n"
            % (HOST, path))


# ---------------------------------------------------------------- stdout matching

class Lit:
    def __init__(self, text):
        self.text = text.encode() if isinstance(text, str) else text

    def describe(self):
        return repr(self.text)

    def match(self, out, pos, res):
        if out.startswith(self.text, pos):
            return pos + len(self.text), None
        return None, None


class Re:
    """A regular expression at this point; named groups land in res.captures."""

    def __init__(self, pattern):
        self.rx = re.compile(pattern.encode(), re.S)

    def describe(self):
        return "/%s/" % self.rx.pattern.decode()

    def match(self, out, pos, res):
        m = self.rx.match(out, pos)
        if not m:
            return None, None
        res.captures.update({k: v.decode(errors="replace") for k, v in m.groupdict().items()})
        return m.end(), None


class Progress:
    """The progress line rewritten after every read: "\\r    %.1f / %.1f MB" each
    time, figures never going down, ending at `last` bytes of `total`; a read never
    delivers more than 32768 bytes, so there is at least one line per 32768 bytes."""

    def __init__(self, total, last=None):
        self.total, self.last = total, total if last is None else last

    def describe(self):
        if self.last < 0:
            return "progress lines stopping below the total %r" % self.fig(self.total)
        return "progress lines ending with %r" % self.fig(self.last)

    def fig(self, n):
        return "\r    %.1f / %.1f MB" % (n / 1e6, self.total / 1e6)

    def match(self, out, pos, res):
        rx = re.compile(rb"\r    (\d+\.\d) / (\d+\.\d) MB")
        values, p = [], pos
        while True:
            m = rx.match(out, p)
            if not m:
                break
            values.append(m.groups())
            p = m.end()
        if not values:
            return None, None
        want_total = ("%.1f" % (self.total / 1e6)).encode()
        if any(t != want_total for _, t in values):
            return None, "a progress line does not show the total %s" % want_total.decode()
        nums = [float(v) for v, _ in values]
        if nums != sorted(nums):
            return None, "progress figures go down: %s" % nums
        if self.last < 0:
            if float(values[-1][0]) >= self.total / 1e6:
                return None, "progress reached the total %s" % want_total.decode()
            return p, None
        if values[-1][0] != ("%.1f" % (self.last / 1e6)).encode():
            return None, "last progress line shows %s, expected %r" % (
                values[-1][0].decode(), self.fig(self.last))
        need = -(-self.last // 32768)
        if len(values) < need:
            return None, ("%d progress lines for %d bytes: fewer than one per read of at "
                          "most 32768 bytes (%d)" % (len(values), self.last, need))
        return p, None


class Section:
    """Output of an outside command, up to the literal `until`: its lines must contain
    lines matching `anchors`, in that order.  The tool itself prints nothing in it."""

    def __init__(self, what, anchors, until):
        self.what, self.anchors, self.until = what, anchors, until.encode()

    def describe(self):
        return "%s output up to %r" % (self.what, self.until)

    def match(self, out, pos, res):
        end = out.find(self.until, pos)
        if end < 0:
            return None, None
        # apt-get runs dpkg on a terminal of its own: those lines end in "\r\n".
        lines = [l.rstrip("\r") for l in out[pos:end].decode(errors="replace").split("\n")]
        i = 0
        for a in self.anchors:
            rx = re.compile(a)
            while i < len(lines) and not rx.fullmatch(lines[i]):
                i += 1
            if i == len(lines):
                return None, "%s output lacks a line /%s/ (in order) in:\n%s" % (
                    self.what, a, out[pos:end].decode(errors="replace"))
            i += 1
        for bad in ("aviso:", "ERRO:", "[1/", "[2/", "[3/"):
            if bad in out[pos:end].decode(errors="replace"):
                return None, "%r inside the %s output" % (bad, self.what)
        return end, None


class Rest:
    """The rest of one line, not empty; optionally containing some texts."""

    def __init__(self, *contains):
        self.contains = contains

    def describe(self):
        return "one line of text" + (" containing %r" % (self.contains,) if self.contains else "")

    def match(self, out, pos, res):
        end = out.find(b"\n", pos)
        if end <= pos:
            return None, None
        line = out[pos:end].decode(errors="replace")
        if "\r" in line:
            return None, "carriage return in %r" % line
        for c in self.contains:
            if c.lower() not in line.lower():
                return None, "%r does not contain %r" % (line, c)
        res.captures["rest"] = line
        return end + 1, None


def match_stdout(out, tokens, res):
    pos = 0
    for tok in tokens:
        new, why = tok.match(out, pos, res)
        if new is None:
            return "stdout differs at byte %d: expected %s%s\n  got: %r" % (
                pos, tok.describe(), ("\n  (" + why + ")") if why else "", out[pos:pos + 300])
        pos = new
    if pos != len(out):
        return "stdout has more than expected from byte %d: %r" % (pos, out[pos:pos + 300])
    return None


# ------------------------------------------------------------ pieces of stdout

def s_banner_download():
    return [Lit(BANNER + STEP_DOWNLOAD)]


def s_download_ok(size):
    return [Progress(size), Lit("\n")]


DPKG_ANCHORS = [r"Selecting previously unselected package rustdesk\.",
                r"Preparing to unpack \.\.\./rustdesk-1\.4\.6\.deb \.\.\.",
                r"Unpacking rustdesk \(1\.4\.6\) \.\.\."]
APT_ANCHORS = [r"Correcting dependencies\.\.\. Done",
               r"The following NEW packages will be installed:",
               r"  rustdesk-e2e-runtime",
               r"Setting up rustdesk-e2e-runtime \(1\.0\) \.\.\.",
               r"Setting up rustdesk \(1\.4\.6\) \.\.\."]
DPKG_WARNING = r"aviso: dpkg \[-i (?P<pkgdir>/[^\s\]]+)/rustdesk-1\.4\.6\.deb\]: "


def s_install(dpkg_error="exit status 1"):
    return [Lit(STEP_INSTALL),
            Section("dpkg", DPKG_ANCHORS, "aviso: dpkg ["),
            Re(DPKG_WARNING + re.escape(dpkg_error) + r"\n"),
            Section("apt-get", APT_ANCHORS, STEP_CONFIG)]


def s_config(path):
    return [Lit(STEP_CONFIG + summary(path))]


def s_fatal_download(*contains):
    return [Lit("\nERRO: Erro em download: "), Rest(*contains)]


# ------------------------------------------------------------ the throw-away system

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

    def prepare_systemd(self):
        """For a lower system whose PID 1 will be systemd: a fixed machine ID (no
        first boot) and masks on the units listed in MASKED_UNITS."""
        write("/etc/machine-id", "0e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e\n", 0o444)
        for unit in MASKED_UNITS:
            path = "/etc/systemd/system/" + unit
            if os.path.lexists(path):
                os.unlink(path)
            os.symlink("/dev/null", path)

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
        snap = {}
        for dirpath, dirs, files, dfd in os.fwalk(".", dir_fd=self.upper_fd):
            for n in dirs + files:
                st = os.lstat(n, dir_fd=dfd)
                path = os.path.normpath(os.path.join("/", dirpath, n))

                def read(n=n, dfd=dfd, st=st):
                    if stat.S_ISLNK(st.st_mode):
                        return os.readlink(n, dir_fd=dfd)
                    fd = os.open(n, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dfd)
                    with os.fdopen(fd, "rb") as f:
                        return f.read()
                snap[path] = self.sig(st, read)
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


def tmp_listing():
    out = {}
    for dirpath, dirs, files in os.walk("/tmp"):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            out[p] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_size)
    return out


# ------------------------------------------------------------ one run of the tool

class Result:
    def __init__(self):
        self.captures = {}
        self.failures = []

    def fail(self, msg):
        self.failures.append(msg)

    def eq(self, what, expected, got):
        if expected != got:
            self.fail("%s:\n  expected: %r\n  got:      %r" % (what, expected, got))


def filled_pipe(data):
    """The read end of a pipe that holds `data` and has no writer left: a reader
    gets the data, then the end of input, and never waits."""
    rfd, wfd = os.pipe()
    try:
        os.set_blocking(wfd, False)
        written = os.write(wfd, data) if data else 0
    except BlockingIOError:
        written = 0
    finally:
        os.close(wfd)
    if written != len(data):
        os.close(rfd)
        raise SetupError("a pipe holds only %d of the %d bytes for the standard input"
                         % (written, len(data)))
    return rfd


def run_tool(world, case):
    env = {"PATH": SUDO_PATH, "HOME": "/root", "USER": "root", "LOGNAME": "root",
           "SHELL": "/bin/bash", "SUDO_USER": "ana", "SUDO_COMMAND": TOOL}
    try:
        u = pwd.getpwnam(env["SUDO_USER"])
        env.update(SUDO_UID=str(u.pw_uid), SUDO_GID=str(u.pw_gid))
    except KeyError:
        pass
    for k, v in case.env.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    argv, cwd = world.command(case.prefix + [getattr(case, "tool", TOOL)] + case.args, case.cwd)
    mask = case.umask

    r = Result()
    r.before = world.upper_snapshot()
    r.tmp_before = tmp_listing()
    # stdout is read as it comes, each piece with the time it arrived.
    r.chunks, errs = [], []

    def pump(fd, into):
        while True:
            data = os.read(fd, 65536)
            if not data:
                return
            into.append((time.time(), data))

    stdin = subprocess.DEVNULL if case.stdin is None else filled_pipe(case.stdin)
    t0 = time.monotonic()
    try:
        p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=stdin,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=lambda: os.umask(mask))
    finally:
        if case.stdin is not None:
            os.close(stdin)
    r.pid = p.pid
    readers = [threading.Thread(target=pump, args=(p.stdout.fileno(), r.chunks), daemon=True),
               threading.Thread(target=pump, args=(p.stderr.fileno(), errs), daemon=True)]
    for t in readers:
        t.start()
    try:
        r.rc = p.wait(timeout=case.timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        r.rc = "timeout after %ds" % case.timeout
    r.elapsed = time.monotonic() - t0
    for t in readers:
        t.join(5)
    r.out = b"".join(c for _, c in list(r.chunks))
    r.err = b"".join(c for _, c in list(errs))
    time.sleep(0.05)  # let the site finish logging a connection the tool just dropped
    r.after = world.upper_snapshot()
    r.tmp_after = tmp_listing()
    r.changes = world.changed(r.before, r.after)
    r.log = world.site_log()
    r.world = world
    return r


# ------------------------------------------------------------ common checks

def printed_at(r, text):
    """When `text` had fully arrived on stdout, or None."""
    seen = b""
    for t, data in r.chunks:
        seen += data
        if text.encode() in seen:
            return t
    return None


def check_stdout(r, tokens):
    why = match_stdout(r.out, tokens, r)
    if why:
        r.fail(why)


def check_rc(r, rc):
    r.eq("exit status", rc, r.rc)


def requests(r, port=443):
    return [(e["method"], e["host"], e["path"]) for e in r.log
            if e["kind"] == "request" and e["port"] == port]


def check_no_network(r):
    r.eq("connections that reached the local sites and proxy", [], r.log)


def check_one_get(r):
    r.eq("requests to the release site", [
        ("GET", "github.com", RELEASE_PATH)], requests(r))


def pkg_status(name="rustdesk"):
    p = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", name],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p.stdout.decode() if p.returncode == 0 else "not known to dpkg"


def check_installed(r):
    r.eq("dpkg status of rustdesk", "install ok installed 1.4.6", pkg_status())
    r.eq("dpkg status of rustdesk-e2e-runtime", "install ok installed 1.0",
         pkg_status("rustdesk-e2e-runtime"))


def check_not_installed(r):
    st = pkg_status()
    if st.startswith("install ok"):
        r.fail("rustdesk was installed: %r" % st)


def check_tmp_clean(r):
    r.eq("entries in /tmp after the run", r.tmp_before, r.tmp_after)


def new_tmp_dirs(r):
    return sorted(p for p in r.tmp_after if p not in r.tmp_before and p.count("/") == 2)


def check_private_dir_left(r, file_content):
    """After a failed download: one new 0700 root directory in /tmp, holding the
    package file with what arrived (or no file when none was created)."""
    dirs = new_tmp_dirs(r)
    if len(dirs) != 1:
        r.fail("expected one private directory left in /tmp, found %r" % dirs)
        return
    d = dirs[0]
    r.eq("kind, mode and owner of the private directory %s" % d,
         (stat.S_IFDIR, 0o700, 0), r.tmp_after[d][:3])
    f = d + "/rustdesk-1.4.6.deb"
    if f in r.tmp_after:  # created with 0666 less the umask (022 here)
        r.eq("kind, mode and owner of %s" % f, (stat.S_IFREG, 0o644, 0), r.tmp_after[f][:3])
    inside = sorted(p for p in r.tmp_after if p.startswith(d + "/"))
    f = d + "/rustdesk-1.4.6.deb"
    if file_content is None:
        r.eq("files in the private directory", [], inside)
        return
    r.eq("files in the private directory", [f], inside)
    if os.path.isfile(f):
        with open(f, "rb") as fh:
            got = fh.read()
        if got != file_content:
            r.fail("package file holds %d bytes (sha256 %s), expected %d bytes (sha256 %s)" % (
                len(got), sha256(got), len(file_content), sha256(file_content)))


def owner_of(path):
    st = os.lstat(path)
    return (pwd.getpwuid(st.st_uid).pw_name if st.st_uid in [u.pw_uid for u in pwd.getpwall()]
            else st.st_uid,
            grp.getgrgid(st.st_gid).gr_name if st.st_gid in [g.gr_gid for g in grp.getgrall()]
            else st.st_gid)


def check_config(r, path, owner=("ana", "ana"), mode=0o644, cwd="/"):
    full = os.path.join(cwd, path)
    try:
        st = os.lstat(full)
    except FileNotFoundError:
        r.fail("configuration file %s was not written" % full)
        return
    if not stat.S_ISREG(st.st_mode):
        r.fail("%s is not a regular file (mode %o)" % (full, st.st_mode))
        return
    with open(full, "rb") as f:
        data = f.read()
    r.eq("content of %s" % full, CONFIG_TEXT, data)
    try:
        r.eq("%s read as TOML" % full, CONFIG_TOML, tomllib.loads(data.decode()))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        r.fail("%s is not TOML: %s" % (full, e))
    r.eq("owner of %s" % full, owner, owner_of(full))
    if mode is None:  # only: not writable by others
        if st.st_mode & 0o022:
            r.fail("%s is writable by group or others: %o" % (full, stat.S_IMODE(st.st_mode)))
    else:
        r.eq("mode of %s" % full, oct(mode), oct(stat.S_IMODE(st.st_mode)))
    old = os.path.join(os.path.dirname(full), "RustDesk.toml")
    if getattr(r, "expect_no_identity_file", True) and os.path.lexists(old):
        r.fail("%s was created" % old)


def check_dirs(r, entries):
    """entries: (path, owner, group, mode) of directories."""
    for path, user, group, mode in entries:
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            r.fail("directory %s missing" % path)
            continue
        if not stat.S_ISDIR(st.st_mode):
            r.fail("%s is not a directory" % path)
            continue
        r.eq("owner of directory %s" % path, (user, group), owner_of(path))
        r.eq("mode of directory %s" % path, oct(mode), oct(stat.S_IMODE(st.st_mode)))


def check_changes_within(r, *roots):
    """Nothing outside `roots` was written, removed or changed owner or mode."""
    outside = [p for p in r.changes
               if not any(p == root or p.startswith(root.rstrip("/") + "/") for root in roots)]
    r.eq("paths changed outside %s" % ", ".join(roots), [], outside)


def report(case, r):
    print("case %s: %s" % (case.name, "ok" if not r.failures else "FAILED"))
    if not r.failures and not os.environ.get("E2E_VERBOSE"):
        return
    for f in r.failures:
        print("- " + f)
    print("--- exit status: %r, %.1f s" % (r.rc, r.elapsed))
    print("--- stdout (last 3000 bytes):")
    print(repr(r.out[-3000:]))
    print("--- stderr (last 1500 bytes):")
    print(r.err[-1500:].decode(errors="replace"))
    print("--- site log:")
    for e in r.log[:30]:
        print("  ", e)
    print("--- changed paths in the throw-away system:")
    for p in r.changes[:60]:
        print("  ", p)
    for note in getattr(r, "notes", []):
        print(note)
    for path in getattr(case, "show_files", []):
        try:
            with open(path, "rb") as f:
                print("--- %s:\n%r" % (path, f.read()[:2000]))
        except OSError as e:
            print("--- %s: %s" % (path, e))


# ------------------------------------------------------------ a real systemd as PID 1

def finish_systemd_mounts(m, tmp_size):
    """Like finish_mounts, for a system that systemd boots: with a read-only /sys."""
    sh(["mount", "-t", "proc", "proc", m + "/proc"])
    sh(["mount", "-t", "sysfs", "-o", "ro,nosuid,nodev,noexec", "sysfs", m + "/sys"])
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


def cgroup_places():
    """(directory, version) of this process's cgroup in every mounted hierarchy."""
    mounts = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, right = line.split(" - ", 1)
            fields, rest = left.split(), right.split()
            if rest[0] in ("cgroup", "cgroup2"):
                mounts.append((rest[0], fields[4], fields[3], set(rest[2].split(","))))
    places = []
    with open("/proc/self/cgroup") as f:
        for line in f:
            hid, ctrls, path = line.rstrip("\n").split(":", 2)
            if hid == "0":
                found = [mt for mt in mounts if mt[0] == "cgroup2"]
            else:
                names = set(ctrls.split(","))
                found = [mt for mt in mounts if mt[0] == "cgroup" and names <= mt[3]]
            for kind, point, root, _ in found:
                if path == root or path.startswith(root.rstrip("/") + "/"):
                    places.append((os.path.normpath(point + "/" + path[len(root):]), kind))
                    break
    return places


class Systemd:
    """systemd as PID 1 of its own PID, mount and cgroup namespaces over the system
    at m.  Its cgroups live below one made for it in each of the host's
    hierarchies, removed when it ends."""

    def __init__(self, m, base):
        self.m, self.tag = m, os.path.basename(base)  # ostrelo-e2e-XXXXXXXX
        self.log = open(os.path.join(base, "systemd.log"), "w+b")
        self.cgroups = []   # (fd of the parent directory, path of ours)
        self.proc = self.pid = None
        self.state = "not started"

    def start(self):
        """Before the harness enters the chroot: the host's cgroup mounts are needed."""
        places = cgroup_places()
        if not places:
            raise SetupError("no cgroup hierarchy mounted on the host")
        for parent, kind in places:
            path = os.path.join(parent, self.tag)
            try:
                os.mkdir(path)
                self.cgroups.append((os.open(parent, os.O_RDONLY | os.O_DIRECTORY), path))
                if kind == "cgroup" and os.path.exists(path + "/cpuset.cpus"):
                    for n in ("cpuset.cpus", "cpuset.mems"):  # empty until set
                        with open(parent + "/" + n) as src, open(path + "/" + n, "w") as dst:
                            dst.write(src.read())
            except OSError as e:
                raise SetupError("cannot make the cgroup %s: %s" % (path, e))

        # Only the future PID 1 moves into those cgroups (unshare, its parent,
        # stays out of them: systemd finds its root cgroup free of processes),
        # and takes them as the root of its cgroup namespace.
        script = ('for p in %s; do echo 0 > "$p/cgroup.procs" || exit 1; done\n'
                  'exec /usr/bin/unshare --cgroup /usr/sbin/chroot "$0" %s'
                  % (" ".join(shlex.quote(path) for _, path in self.cgroups), SYSTEMD))
        try:
            self.proc = subprocess.Popen(
                ["unshare", "--pid", "--mount", "--fork", "--propagation", "private",
                 "--mount-proc=" + self.m + "/proc", "/bin/sh", "-c", script, self.m],
                env={"container": "other"},
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        except (OSError, subprocess.SubprocessError) as e:
            raise SetupError("cannot start %s: %s" % (SYSTEMD, e))

    def enter(self, argv, cwd="/"):
        return ["nsenter", "-t", str(self.pid), "-m", "-p", "-r", "--wd=" + cwd, "--"] + argv

    def wait_running(self, seconds):
        """Until `systemctl is-system-running` says running or degraded."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SetupError("systemd ended with status %s while booting" % self.proc.returncode)
            if self.pid is None:
                try:
                    with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                        kids = f.read().split()
                except OSError:
                    kids = []
                if kids:
                    self.pid = int(kids[0])
            if self.pid is not None and self.running_systemd():
                p = subprocess.run(self.enter(["systemctl", "is-system-running"]),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
                self.state = p.stdout.decode(errors="replace").strip()
                if self.state in ("running", "degraded"):
                    return self.state
            time.sleep(0.1)
        raise SetupError("systemd did not reach running or degraded within %d s (last answer "
                         "of systemctl is-system-running: %r)" % (seconds, self.state))

    def running_systemd(self):
        """Whether PID 1 has become systemd (it starts as the shell joining the cgroups)."""
        try:
            with open("/proc/%d/comm" % self.pid) as f:
                return f.read().strip() == "systemd"
        except OSError:
            return False

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def end(self):
        """Kills systemd by its PID (and with it everything in its PID namespace),
        then removes its cgroups; returns what could not be cleaned up."""
        problems = []
        if self.proc is not None:
            try:
                os.kill(self.pid if self.pid else self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for parent_fd, path in reversed(self.cgroups):
            name = os.path.basename(path)
            deadline = time.monotonic() + 5
            while True:
                try:
                    for _, dirs, _, dfd in os.fwalk(name, dir_fd=parent_fd, topdown=False):
                        for d in dirs:
                            os.rmdir(d, dir_fd=dfd)
                    os.rmdir(name, dir_fd=parent_fd)
                    break
                except FileNotFoundError:
                    break
                except OSError as e:
                    if time.monotonic() > deadline:
                        problems.append("could not remove the cgroup %s: %s" % (path, e))
                        break
                    time.sleep(0.1)
            os.close(parent_fd)
        self.cgroups = []
        return problems


class SystemdWorld(World):
    """The throw-away system of a case whose PID 1 is systemd."""

    def __init__(self):
        super().__init__(-1, -1)
        self.systemd = None

    def command(self, argv, cwd):
        return self.systemd.enter(argv, cwd), "/"

    def inside(self, argv, check=True):
        """Runs argv inside the booted system; its output (stdout and stderr)."""
        env = {"PATH": SUDO_PATH, "HOME": "/root", "DEBIAN_FRONTEND": "noninteractive",
               "LC_ALL": "C"}
        return sh(self.systemd.enter(argv), check=check, env=env)

    def systemctl(self, *args):
        """(exit status, stdout) of systemctl inside."""
        p = subprocess.run(self.systemd.enter(["systemctl"] + list(args)),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env={"PATH": SUDO_PATH})
        return p.returncode, p.stdout.decode(errors="replace")

    def unit_state(self, unit="rustdesk"):
        """What is-active and is-enabled answer for the unit."""
        return (self.systemctl("is-active", unit)[1].strip(),
                self.systemctl("is-enabled", unit)[1].strip())

    def notes(self):
        out = ["--- systemd (%s), its own output (last 3000 bytes):" % self.systemd.state,
               self.systemd.output()[-3000:]]
        if self.systemd.pid is not None:
            out += ["--- journal of rustdesk.service:",
                    self.inside(["journalctl", "--no-pager", "-o", "short-monotonic",
                                 "-u", "rustdesk"], check=False)[-3000:],
                    "--- failed units:",
                    self.inside(["systemctl", "--failed", "--plain", "--no-legend"], check=False)]
        return out


def run_case(world, case):
    """Inside the system: the account "ana", the case's setup, the site, the
    tool's run and the case's check.  The Result, or None when the setup failed
    or the tool could not be started (both reported here).  Whatever the case's
    code raises becomes a message, never a traceback: raised in the setup it
    fails the setup, raised in the check it is one of the case's failures and
    the usual report follows."""
    try:
        world.useradd("ana", "-u", "1500")
        case.setup(world)
        world.start_site()
    except Exception as e:  # noqa: BLE001 - any error of the setup is reported alike
        print("case %s: setup failed\n%s" % (
            case.name, e if isinstance(e, SetupError) else "the setup raised " + raised(e)))
        for note in world.notes():
            print(note)
        return None
    try:
        r = run_tool(world, case)
    except Exception as e:  # noqa: BLE001
        print("case %s: FAILED: the tool could not be run: %s" % (case.name, raised(e)))
        return None
    try:
        case.check(r)
    except Exception as e:  # noqa: BLE001 - a missing file or line is the case failing
        r.fail("the check raised " + raised(e))
    if r.failures or os.environ.get("E2E_VERBOSE"):
        r.notes = world.notes()
    return r


def raised(e):
    """One line for an exception: its kind, its message (for a file error, the
    path) and the line of cases.py (or else the innermost) that raised it."""
    if isinstance(e, OSError) and e.filename is not None:
        msg = "%s: %s" % (e.strerror, e.filename)
        if e.filename2 is not None:
            msg += " -> %s" % e.filename2
    else:
        msg = str(e)
    frames = traceback.extract_tb(e.__traceback__)
    ours = [f for f in frames if os.path.basename(f.filename) == "cases.py"] or frames
    where = ""
    if ours:
        f = ours[-1]
        where = " (%s line %d, in %s)" % (os.path.basename(f.filename), f.lineno, f.name)
    return "%s: %s%s" % (type(e).__name__, msg, where)


def inner_systemd(args, case):
    """Like inner, with systemd booted as PID 1 of the system before the case's setup."""
    world = SystemdWorld()
    case.configure(world)
    m = mount_case_system(args, world, finish_systemd_mounts)
    if m is None:
        return SKIP
    if not os.path.exists(m + SYSTEMD):
        print("case %s: FAILED: the system over %s has no %s to boot" % (case.name, args.lower,
                                                                          SYSTEMD))
        return 1
    world.upper_fd = os.open(args.base + "/u", os.O_RDONLY | os.O_DIRECTORY)
    world.lower_fd = os.open(args.lower, os.O_RDONLY | os.O_DIRECTORY)
    sd = world.systemd = Systemd(m, args.base)
    r = None
    try:
        try:
            sd.start()
            os.chroot(m)
            os.chdir("/")
            t0 = time.monotonic()
            state = sd.wait_running(BOOT_SECONDS)
            print("systemd booted (%s) in %.1f s" % (state, time.monotonic() - t0))
        except SetupError as e:
            print("case %s: FAILED: systemd could not be booted as PID 1: %s\n%s" % (
                case.name, e, sd.output()[-3000:]))
            return 1
        os.makedirs(RUN, exist_ok=True)
        sys.path.insert(0, E2E)
        r = run_case(world, case)
    finally:
        problems = sd.end()
        for p in problems:
            print(p)
    if r is None:
        return 1
    report(case, r)
    return 0 if not r.failures and not problems else 1


# ------------------------------------------------------------ entry points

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


def enter_system(base, lower, m, world=None):
    """Into the system mounted at m (mount_system, then finish_mounts): chroot,
    RUN made, loopback up.  Returns the World, which sees the upper and the
    lower layer through descriptors opened before the chroot."""
    world = world or World(-1, -1)
    world.upper_fd = os.open(base + "/u", os.O_RDONLY | os.O_DIRECTORY)
    world.lower_fd = os.open(lower, os.O_RDONLY | os.O_DIRECTORY)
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
    for f in ("site.py", "harness.py", "cases.py"):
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


def mount_case_system(args, world, finish):
    """The case's overlay with the payload and the tool in it, its other mounts
    made by `finish`; None when this machine cannot make the overlay."""
    try:
        m = mount_system(args.base, args.layer, world.tmp_size, args.lower)
    except SetupError as e:
        print("skipped: no overlay over %s here: %s" % (args.lower, e))
        return None
    copy_payload(args, m)
    copy_tool(args, m)
    finish(m, world.tmp_size)
    return m


def inner_prepare(args):
    """Builds the shared layer: apt sources and lists, test CA, trust store."""
    m = mount_system(args.base, None, "64m", args.lower)
    copy_payload(args, m)
    finish_mounts(m, "64m")
    for_systemd = os.path.exists(m + SYSTEMD)
    pid = os.fork()
    if pid == 0:
        try:
            os.chroot(m)
            os.chdir("/")
            World(-1, -1).prepare_layer()
            if for_systemd:
                World(-1, -1).prepare_systemd()
            os._exit(0)
        except BaseException as e:  # noqa: BLE001 - report and end the child
            print("preparing the layer failed: %s" % e)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        return 1
    # The payload is copied fresh into each case; keep the layer to the preparation.
    shutil.rmtree(args.base + "/u" + E2E)
    tmp = args.layer + ".new"
    shutil.rmtree(tmp, ignore_errors=True)
    sh(["cp", "-a", args.base + "/u", tmp])
    shutil.rmtree(args.layer, ignore_errors=True)
    os.rename(tmp, args.layer)
    return 0


def inner(args):
    """PID 1 of the case's namespaces: builds the system, runs the case."""
    import cases
    case = cases.by_name(args.case)
    if getattr(case, "systemd", False):
        return inner_systemd(args, case)
    world = World(-1, -1)
    case.configure(world)  # decides the size of /tmp and the site's behaviour
    m = mount_case_system(args, world, finish_mounts)
    if m is None:
        return SKIP
    enter_system(args.base, args.lower, m, world)
    sys.path.insert(0, E2E)
    r = run_case(world, case)
    if r is None:
        return 1
    report(case, r)
    return 0 if not r.failures else 1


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


def in_namespaces(args, mode, extra):
    return namespaced(__file__, [mode, "--binary", os.path.abspath(args.binary),
                                 "--packages", os.path.abspath(args.packages),
                                 "--layer", os.path.abspath(args.layer),
                                 "--lower", os.path.abspath(args.lower)]
                      + ["--variant=%s=%s" % (v.split("=", 1)[0],
                                              os.path.abspath(v.split("=", 1)[1]))
                         for v in args.variant] + extra)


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


def outer(args):
    why = can_run()
    if why:
        print("skipped: " + why)
        return SKIP
    problem = lower_problem(args.lower)
    if problem:
        print("FAILED: " + problem)
        return 1
    if args.cmd == "prepare":
        return in_namespaces(args, "inner-prepare", [])
    if not os.path.isdir(args.layer):
        rc = in_namespaces(args, "inner-prepare", [])
        if rc:
            return rc
    before = host_state()
    rc = in_namespaces(args, "inner", ["--case", args.case])
    msgs = compare_host(before, host_state())
    for m in msgs:
        print(m)
    return 1 if msgs else rc


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    sub.add_parser("list").add_argument("--systemd", action="store_true")
    sub.add_parser("constants")
    for name in ("run", "prepare", "inner", "inner-prepare"):
        p = sub.add_parser(name)
        if name == "run":
            p.add_argument("case")
        if name == "inner":
            p.add_argument("--case", required=True)
        p.add_argument("--binary", required=name != "prepare" and name != "inner-prepare",
                       default="")
        p.add_argument("--variant", action="append", default=[], metavar="NAME=PATH",
                       help="a further build of the tool, put beside it as %s/NAME" % E2E)
        p.add_argument("--packages", required=True)
        p.add_argument("--layer", required=True)
        p.add_argument("--lower", required=True,
                       help="the system the throw-away systems lie over (make_root.sh)")
        if name.startswith("inner"):
            p.add_argument("--base", required=True)
    for name in ("host-snapshot", "host-compare"):
        sub.add_parser(name).add_argument("file")
    args = ap.parse_args()
    sys.path.insert(0, HERE)
    # cases.py imports this module: the one running, with its classes (SetupError).
    sys.modules.setdefault("harness", sys.modules[__name__])
    if args.cmd == "constants":
        print("HOST=%s\nKEY=%s" % (HOST, KEY))
        return 0
    if args.cmd == "list":
        import cases
        for c in cases.SYSTEMD if args.systemd else cases.ALL:
            print(c.name)
        return 0
    if args.cmd in ("run", "prepare"):
        return outer(args)
    sys.stdout.reconfigure(line_buffering=True)
    if args.cmd == "inner":
        return inner(args)
    if args.cmd == "inner-prepare":
        return inner_prepare(args)
    if args.cmd == "host-snapshot":
        if os.geteuid() != 0:
            return SKIP
        with open(args.file, "w") as f:
            json.dump(host_state(), f)
        return 0
    if args.cmd == "host-compare":
        if not os.path.exists(args.file):
            print("skipped: no snapshot")
            return SKIP
        with open(args.file) as f:
            msgs = compare_host(json.load(f), host_state())
        for m in msgs:
            print(m)
        if not msgs:
            print("host packages, users and groups unchanged")
        return 1 if msgs else 0


if __name__ == "__main__":
    sys.exit(main())
