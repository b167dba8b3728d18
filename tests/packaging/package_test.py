#!/usr/bin/python3
"""Checks of the Debian package and of the Ansible rollout, in throw-away systems.

  package_test.py install DEB --lower ROOT
      installs DEB with dpkg in a throw-away system over ROOT and checks its files, its Depends, that the
      installed program runs, and that removal cleans up
  package_test.py rollout --deb DEB --packages DIR --layer DIR --lower ROOT
      runs deploy/ansible/ostrelo.yml five times against two inventory hosts
      that are both this throw-away system (connection local), as a technician
      account with sudo rights, against the end-to-end suite's local release
      site, once with a third host that does not answer; DEB must hold a
      build with the end-to-end suite's built-in values, and the layer DIR
      must have been prepared over the same ROOT (harness.py prepare --lower)

The throw-away systems are the end-to-end suite's (tests/e2e/harness.py): new
mount, network and PID namespaces, an overlay over ROOT (a system made with
tests/e2e/make_root.sh: the suite's own, make_root.sh --suite, holds man-db,
sudo and ansible-core for these checks) with its upper layer on a tmpfs,
fresh /proc, /dev, /run and /tmp, chroot, loopback only.

Exit status: 0 passed, 1 failed, 77 skipped (not root, or no namespaces).
"""
import argparse
import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
# The end-to-end suite's modules (the throw-away systems and checks).
import checks  # noqa: E402
import constants  # noqa: E402
import system  # noqa: E402
# The stand-in for the organisation's server that the fleet test uses too.
sys.path.insert(0, os.path.join(ROOT, "tests", "fleet"))
from server_standin import StandInServer  # noqa: E402

SKIP = system.SKIP
ROLLOUT = "/opt/rollout"        # package and playbook, inside the throw-away system
TECH = "tecnico"                # the technician's account
TECH_HOME = "/home/" + TECH
CONFIG = TECH_HOME + "/.config/rustdesk/RustDesk2.toml"
DESK = "ana"                    # the account pc-02 names with ostrelo_user
DESK_CONFIG = "/home/%s/.config/rustdesk/RustDesk2.toml" % DESK
HOSTS = ("pc-01", "pc-02")
REMOTE_DIR = "/var/cache/ostrelo"

EXPECTED_DEPENDS_EXTRA = ["libcurl4 (>= 7.81.0)", "dpkg (>= 1.19.1)", "apt",
                          "libc-bin (>= 2.34)", "coreutils (>= 8.32)"]
# Libraries the binary links against and the packages that must then appear.
EXPECTED_LIB_PACKAGES = ["libc6", "libcurl4", "libssl3", "libstdc++6", "libgcc-s1"]


class Checks:
    def __init__(self, title):
        self.title, self.failures = title, []

    def fail(self, msg):
        self.failures.append(msg)

    def eq(self, what, expected, got):
        if expected != got:
            self.fail("%s:\n  expected: %r\n  got:      %r" % (what, expected, got))

    def report(self):
        print("%s: %s" % (self.title, "ok" if not self.failures else "FAILED"))
        for f in self.failures:
            print("- " + f)
        return 0 if not self.failures else 1


def run(cmd, **kw):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, **kw)


def in_namespaces(mode, argv):
    """Runs this script's `mode` as PID 1 of new mount, network and PID namespaces."""
    return system.namespaced(__file__, [mode] + argv, prefix="ostrelo-pkg-", timeout=900,
                             keep=("ROLLOUT_VERBOSE",))


def enter(args, layer, copy):
    """The throw-away system over args.lower, copy(m) putting files into it
    (ROLLOUT made first), entered; its World."""
    def fill(m):
        os.makedirs(m + ROLLOUT, exist_ok=True)
        copy(m)
    return system.throwaway(args.base, args.lower, layer, "256m", fill)


def dpkg_field(package, field):
    p = run(["dpkg-query", "-W", "-f", "${%s}" % field, package])
    return p.stdout.decode() if p.returncode == 0 else None


def default_settings():
    """The settings file a package built with the default values writes
    (cmake/OstreloConstants.cmake)."""
    with open(os.path.join(ROOT, "cmake", "OstreloConstants.cmake")) as f:
        text = f.read()
    host, key = (re.search(r'^set\(OSTRELO_DEFAULT_%s "([^"]+)"\)$' % name, text, re.M).group(1)
                 for name in ("HOST", "KEY"))
    return constants.config_text(host, key)


def split_depends(text):
    return [d.strip() for d in (text or "").split(",") if d.strip()]


# ==================================================================== install

def inner_install(args):
    c = Checks("package install %s" % os.path.basename(args.deb))
    settings = default_settings()  # read here: the tree is not inside the system
    world = enter(args, None, lambda m: shutil.copy(args.deb, m + ROLLOUT + "/"))
    deb = ROLLOUT + "/" + os.path.basename(args.deb)

    # What the package itself declares.
    control = run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Maintainer",
                   "Section", "Depends"]).stdout.decode()
    fields = dict(l.split(": ", 1) for l in control.splitlines() if ": " in l)
    c.eq("package name", "ostrelo", fields.get("Package"))
    c.eq("architecture", "amd64", fields.get("Architecture"))
    c.eq("maintainer", "Quorvel Tecnologia <suporte@quorvel.com.br>", fields.get("Maintainer"))
    c.eq("file name", "ostrelo_%s_amd64.deb" % fields.get("Version"), os.path.basename(deb))

    before = world.upper_snapshot()
    p = run(["dpkg", "-i", deb])
    if p.returncode != 0:
        c.fail("dpkg -i failed (%d):\n%s" % (p.returncode, p.stdout.decode(errors="replace")))
        return c.report()
    c.eq("dpkg status", "install ok installed", dpkg_field("ostrelo", "Status"))
    depends = split_depends(dpkg_field("ostrelo", "Depends"))
    print("Depends: " + ", ".join(depends))
    for d in EXPECTED_DEPENDS_EXTRA:
        if d not in depends:
            c.fail("Depends lacks %r: %r" % (d, depends))
    names = [d.split()[0] for d in depends]
    for lib in EXPECTED_LIB_PACKAGES:
        if lib not in names:
            c.fail("Depends lacks the library package %s (from dpkg-shlibdeps): %r" % (lib, depends))
    # Every dependency is satisfied here, or dpkg would have left the package
    # unconfigured; apt agrees that nothing is broken.
    p = run(["apt-get", "check", "-q"])
    c.eq("apt-get check after the installation", 0, p.returncode)

    # The files, their modes and owners.
    expected = {
        "/usr/sbin/ostrelo": 0o755,
        "/usr/share/man/man8/ostrelo.8.gz": 0o644,
        "/usr/share/man/en/man8/ostrelo.8.gz": 0o644,
        "/usr/share/doc/ostrelo/copyright": 0o644,
        "/usr/share/doc/ostrelo/changelog.gz": 0o644,
        "/usr/share/ostrelo/RustDesk2.toml": 0o644,
        "/usr/share/ostrelo/client.json": 0o644,
    }
    listed = sorted(l for l in run(["dpkg", "-L", "ostrelo"]).stdout.decode().splitlines()
                    if os.path.isfile(l) or os.path.islink(l))
    c.eq("files of the package", sorted(expected), listed)
    for path, mode in expected.items():
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            continue
        c.eq("mode, owner, group of %s" % path, (stat.S_IFREG | mode, 0, 0),
             (st.st_mode, st.st_uid, st.st_gid))
    # The settings file the package carries is what its program writes.
    with open("/usr/share/ostrelo/RustDesk2.toml", "rb") as f:
        c.eq("content of /usr/share/ostrelo/RustDesk2.toml", settings, f.read())
    # man finds the Portuguese page for Portuguese and by default, and the
    # English one for English (-L: the locales need not be generated here).
    for lang, path in (("pt_BR", "/usr/share/man/man8/ostrelo.8.gz"),
                       ("C", "/usr/share/man/man8/ostrelo.8.gz"),
                       ("en_US", "/usr/share/man/en/man8/ostrelo.8.gz")):
        p = subprocess.run(["man", "-L", lang, "-w", "8", "ostrelo"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env={"PATH": system.SUDO_PATH, "LC_ALL": "C.UTF-8"})
        c.eq("man -L %s -w 8 ostrelo" % lang, (0, path),
             (p.returncode, p.stdout.decode().strip()))
    page = run(["man", "-l", "/usr/share/man/man8/ostrelo.8.gz"],
               env={"PATH": system.SUDO_PATH, "LC_ALL": "C.UTF-8", "MANWIDTH": "80"})
    text = page.stdout.decode(errors="replace")
    for want in ("SINOPSE", "sudo ostrelo", "RustDesk2.toml", "SUDO_USER", "TMPDIR",
                 "STATUS DE SAÍDA", "OSTRELO_SERVER_HOST"):
        if want not in text:
            c.fail("installed manual page lacks %r" % want)

    # The installed program runs: as an ordinary user it refuses, with status 1.
    world.useradd(TECH)
    p = subprocess.run(["setpriv", "--reuid", TECH, "--regid", TECH, "--init-groups", "--",
                        "/usr/sbin/ostrelo"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env={"PATH": system.SUDO_PATH})
    c.eq("installed ostrelo run by an ordinary user: exit status, stdout",
         (1, constants.BANNER.encode() + b"\nERRO: Execute com sudo:\n  sudo ostrelo\n"),
         (p.returncode, p.stdout))

    # Removal takes every file of the package away again.
    p = run(["dpkg", "--purge", "ostrelo"])
    c.eq("dpkg --purge ostrelo", 0, p.returncode)
    for path in expected:
        if os.path.lexists(path):
            c.fail("%s is still there after the purge" % path)
    after = world.upper_snapshot()
    left = [x for x in world.changed(before, after)
            if not x.startswith(("/var/lib/dpkg/", "/var/log/", "/home/", "/etc/passwd",
                                 "/etc/shadow", "/etc/group", "/etc/gshadow", "/etc/subuid",
                                 "/etc/subgid", "/var/spool/mail", "/var/mail", "/etc/.pwd.lock",
                                 "/var/cache/man/", "/var/cache/apt/", ROLLOUT))]
    c.eq("paths left changed after install and purge", [], left)
    return c.report()


# ==================================================================== rollout

LOCAL = " ansible_connection=local ansible_python_interpreter=/usr/bin/python3"
# pc-01 configures the connecting account, pc-02 the one it names.
INVENTORY = "[ostrelo]\npc-01%s\npc-02%s ostrelo_user=%s\n" % (LOCAL, LOCAL, DESK)
# A host nobody answers for: SSH to a loopback port where nothing listens.
INVENTORY_OFF = ("[ostrelo]\npc-off ansible_host=127.0.0.1 ansible_port=9 "
                 "ansible_python_interpreter=/usr/bin/python3\n")
SUMMARY_COLUMNS = ("HOST", "RESULT", "CHANGED", "ACCOUNT", "ID", "NOTES")
# The link by which systemd starts the display manager, and gdm3's unit.
DM_LINK = "/etc/systemd/system/display-manager.service"
GDM3_UNIT = "/lib/systemd/system/gdm3.service"
REPORT_FIELDS = ("host", "time", "rc", "result", "changed", "changes", "user", "user_source",
                 "id", "client_version", "session_type", "password", "warnings", "errors", "file",
                 "server")
# With the client's package sent from the controller (null and [] without it).
REPORT_FIELDS += ("client_version_before", "sent")
# The client's service and settings as the run left them, and the desk's verdict.
REPORT_FIELDS += ("service_active", "service_enabled", "off_switch", "settings_hold",
                  "login_wayland", "ready", "blockers",
                  "display_manager", "x11_session", "login_screen", "reboot_needed",
                  "tcp_registration")
# The client's own word on its registration, and the server's list.
REPORT_FIELDS += ("registered", "latency_ms", "key_confirmed", "registration_why",
                  "server_sees", "server_sees_why")
# Who is at seat0, and the sudo the client's service starts a user's server with.
REPORT_FIELDS += ("seat_session", "sudo")


def cloned(cid, *others):
    """The warning on a host whose ID the other hosts also have: here pc-01 and
    pc-02 are one machine, so each is flagged with the other."""
    return ("the ID %s is also the ID of %s: machines cloned from one disk image with the "
            "client's identity? The server cannot tell them apart, and connections may reach "
            "the wrong desk" % (cid, ", ".join(others)))

RECAP = re.compile(r"^(?P<host>\S+)\s+: ok=(?P<ok>\d+)\s+changed=(?P<changed>\d+)\s+"
                   r"unreachable=(?P<unreachable>\d+)\s+failed=(?P<failed>\d+)\s+"
                   r"skipped=(?P<skipped>\d+)\s+rescued=(?P<rescued>\d+)\s+"
                   r"ignored=(?P<ignored>\d+)[ \t]*$", re.M)

DPKG_WARNING = re.compile(r"aviso: dpkg \[-i /tmp/ostrelo-[A-Za-z0-9]{6}/rustdesk-1\.4\.6\.deb\]: "
                          r"exit status 1")


class Play:
    def __init__(self, n, rc, out, report):
        self.n, self.rc, self.out, self.report = n, rc, out, report
        self.recap = {m["host"]: {k: int(v) for k, v in m.groupdict().items() if k != "host"}
                      for m in RECAP.finditer(out)}
        self.recap_lines = [m.group(0).rstrip() for m in RECAP.finditer(out)]
        self.counts, self.summary = parse_summary(out)

    def outcome(self, host):
        for o in self.report or []:
            if o.get("host") == host:
                return o
        return None


def parse_summary(out):
    """The summary after the recap: its counts line, and host -> row of columns
    (after the line of how many hosts are ready)."""
    lines = out.split("\n")
    start = [i for i, x in enumerate(lines) if x.startswith("OSTRELO SUMMARY ")]
    if len(start) != 1 or len(lines) < start[0] + 4:
        return None, {}
    counts, header = lines[start[0] + 2], lines[start[0] + 3]
    at = [header.find(c) for c in SUMMARY_COLUMNS]
    if header.split() != list(SUMMARY_COLUMNS) or at != sorted(at):
        return counts, {}
    rows = {}
    for x in lines[start[0] + 4:]:
        if not x.strip():
            break
        cols = [x[a:b].strip() for a, b in zip(at, at[1:] + [len(x)])]
        rows[cols[0]] = tuple(cols[1:])
    return counts, rows


def playbook(n, deb, extra=(), inventories=(INVENTORY,), seed=None):
    """One run of the playbook as the technician, from the playbook's directory;
    seed: lines the report file holds before the run."""
    report = "%s/report-%d.json" % (TECH_HOME, n)
    if seed is not None:
        system.write(report, "".join(x + "\n" for x in seed), 0o600, TECH)
    inv = []
    for i, text in enumerate(inventories):
        inv += ["-i", "%s/inventory-%d-%d.ini" % (system.RUN, n, i)]
        system.write(inv[-1], text)
    u = pwd.getpwnam(TECH)
    env = {"PATH": system.SUDO_PATH, "HOME": TECH_HOME, "USER": TECH, "LOGNAME": TECH,
           "SHELL": "/bin/bash", "LC_ALL": "C.UTF-8", "ANSIBLE_NOCOLOR": "1",
           "ANSIBLE_FORCE_COLOR": "0", "TERM": "dumb"}
    cmd = ["setpriv", "--reuid", str(u.pw_uid), "--regid", str(u.pw_gid), "--init-groups", "--",
           "ansible-playbook", *inv, "ostrelo.yml",
           "-e", "ostrelo_deb=%s/%s" % (ROLLOUT, os.path.basename(deb)),
           "-e", "ostrelo_report=" + report, "-e", "ostrelo_serial=1"] + list(extra)
    p = subprocess.run(cmd, cwd=ROLLOUT + "/ansible", env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    out = p.stdout.decode(errors="replace")
    mode = None
    try:
        with open(report) as f:
            mode = stat.S_IMODE(os.fstat(f.fileno()).st_mode)
            data = [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError) as e:
        out += "\n(report file %s: %s)" % (report, e)
        data = None
    os.unlink(report) if os.path.exists(report) else None
    with open("%s/playbook-%d.log" % (system.RUN, n), "w") as f:
        f.write(out)
    play = Play(n, p.returncode, out, data)
    play.report_mode = mode
    return play


def show(play):
    print("--- playbook run %d: exit status %d; output:" % (play.n, play.rc))
    print(play.out[-6000:])
    print("--- playbook run %d: report file:" % play.n)
    for line in play.report or []:
        print(json.dumps(line, ensure_ascii=False))


def config_state(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    with open(path, "rb") as f:
        data = f.read()
    return {"ino": st.st_ino, "mode": stat.S_IMODE(st.st_mode), "owner": checks.owner_of(path),
            "data": data}


def ignored_path(p):
    """What ansible itself keeps between runs: its own per-user files."""
    return (p == TECH_HOME + "/.ansible" or p.startswith(TECH_HOME + "/.ansible/")
            or p == "/root/.ansible" or p.startswith("/root/.ansible/"))


def check_recap(c, play, host, want):
    got = play.recap.get(host)
    if got is None:
        c.fail("run %d: no recap line for %s" % (play.n, host))
        return
    got = {k: got[k] for k in want}
    c.eq("run %d: recap of %s" % (play.n, host), want, got)


def client_id():
    """What the installed client answers to --get-id: its last line."""
    p = run(["/usr/bin/rustdesk", "--get-id"])
    lines = p.stdout.decode().split()
    return lines[-1] if p.returncode == 0 and lines else None


def check_line(c, play, host, want):
    """The host's report line: the fields in `want`, and every field present."""
    o = play.outcome(host)
    if o is None:
        c.fail("run %d: no line for %s in the report file: %r" % (play.n, host, play.report))
        return None
    c.eq("run %d: fields of %s's report line" % (play.n, host), sorted(REPORT_FIELDS), sorted(o))
    c.eq("run %d: %s's report line" % (play.n, host), want, {k: o.get(k) for k in want})
    return o


def check_summary(c, play, counts, rows):
    """The summary: its counts line, and host -> (result, changed, account, ID)
    of its rows."""
    c.eq("run %d: counts in the summary" % play.n, counts, play.counts)
    got = {h: r[:4] for h, r in play.summary.items()}
    c.eq("run %d: rows of the summary (result, changed, account, ID)" % play.n, rows, got)


def serve_server():
    """The organisation's server where the rollout's check of it looks: its
    name on loopback, a stand-in listening on its ports (every one open)."""
    with open("/etc/hosts", "a") as f:
        f.write("127.0.0.1 %s\n" % constants.HOST)
    StandInServer().set("127.0.0.1", "open")


def inner_rollout(args):
    c = Checks("rollout with deploy/ansible/ostrelo.yml")
    def copy(m):
        system.copy_payload(args, m)
        shutil.copy(args.deb, m + ROLLOUT + "/")
        shutil.copytree(os.path.join(ROOT, "deploy", "ansible"), m + ROLLOUT + "/ansible")
        system.write(m + ROLLOUT + "/inventory.ini", INVENTORY)
    world = enter(args, args.layer, copy)
    deb = os.path.basename(args.deb)

    # The technician: an ordinary account allowed to use sudo without a
    # password; the person at the desk, with an account of their own.
    world.useradd(TECH, "-u", "1600")
    world.useradd(DESK, "-u", "1601")
    system.write("/etc/sudoers.d/" + TECH, "%s ALL=(ALL:ALL) NOPASSWD: ALL\n" % TECH, 0o440)
    # sudo looks the machine's own name up; only loopback answers here.
    with open("/etc/hosts", "a") as f:
        f.write("127.0.1.1 %s\n" % os.uname().nodename)
    serve_server()
    world.start_site()
    site_requests = lambda: [e for e in world.site_log() if e["kind"] == "request"]

    # ---- run 1: pc-01 installs and configures the technician's client; pc-02
    # (the same machine, next batch with serial 1) finds everything in place and
    # configures the account it names. Both report the client's ID.
    p1 = playbook(1, deb)
    c.eq("run 1: exit status of ansible-playbook", 0, p1.rc)
    check_recap(c, p1, "pc-01", {"changed": 1, "unreachable": 0, "failed": 0})
    check_recap(c, p1, "pc-02", {"changed": 1, "unreachable": 0, "failed": 0})
    cid = client_id()
    if not cid or not cid.isdigit():
        c.fail("the client's --get-id gave no ID: %r" % cid)
    # What each changed, in words: pc-01 the package and its settings file,
    # pc-02 only the settings file of the account it names.
    o = check_line(c, p1, "pc-01", {
        "result": "installed", "changed": True, "rc": 0, "user": TECH,
        "user_source": "connecting account", "id": cid, "errors": [], "file": CONFIG,
        "changes": ["installed " + deb, "configured %s's settings: %s" % (TECH, CONFIG)]})
    if o:
        w = o.get("warnings", [])
        # dpkg's stop at the missing dependency, which apt-get then
        # installed, is not news once the install completed.
        if w != [cloned(cid, "pc-02")]:
            c.fail("run 1: pc-01 warnings should be the ID pc-02 has too, and not dpkg's "
                   "missing dependency: %r" % w)
    check_line(c, p1, "pc-02", {
        "result": "already installed", "changed": True, "rc": 0, "user": DESK,
        "user_source": "named", "id": cid, "client_version": "1.4.6", "session_type": None,
        "warnings": [cloned(cid, "pc-01")], "errors": [], "file": DESK_CONFIG,
        "changes": ["configured %s's settings: %s" % (DESK, DESK_CONFIG)]})
    check_summary(c, p1, "2 host(s): installed 1, already installed 1, failed 0, unreachable 0, "
                  "not attempted 0", {
                      "pc-01": ("installed", "yes", TECH + " (connecting account)", cid),
                      "pc-02": ("already installed", "yes", DESK + " (named)", cid)})
    notes = p1.summary.get("pc-01", ("",) * 5)[4].split(" | ")
    if any(DPKG_WARNING.fullmatch(x) for x in notes) or "installed " + deb not in notes:
        c.fail("run 1: the summary lacks what pc-01 changed, or shows dpkg's warning: %r"
               % (p1.summary.get("pc-01"),))
    c.eq("dpkg status of ostrelo", "install ok installed", dpkg_field("ostrelo", "Status"))
    c.eq("dpkg status of rustdesk", "install ok installed 1.4.6",
         checks.pkg_status())
    c.eq("requests to the release site after run 1", [
        ("GET", "github.com", constants.RELEASE_PATH)],
        [(e["method"], e["host"], e["path"]) for e in site_requests()])
    s1 = config_state(CONFIG)
    for path, owner, state in ((CONFIG, TECH, s1), (DESK_CONFIG, DESK, config_state(DESK_CONFIG))):
        if state is None:
            c.fail("run 1: %s was not written" % path)
        else:
            c.eq("run 1: %s content, owner, mode" % path, (constants.CONFIG_TEXT, (owner, owner), 0o644),
                 (state["data"], state["owner"], state["mode"]))
    c.eq("package kept on the host", True, os.path.isfile(REMOTE_DIR + "/" + deb))

    # ---- run 2: nothing changes, the configuration files hold the settings
    # already and are left alone, so no host reports a change; a third host does not
    # answer and is reported so, the others complete. The machine starts gdm3
    # as its display manager, with its login screen on X11 (Debian's
    # daemon.conf): nothing to warn about.
    os.symlink(GDM3_UNIT, DM_LINK)
    system.write("/etc/gdm3/daemon.conf", "[daemon]\nWaylandEnable=false\n")
    before = world.upper_snapshot()
    n_requests = len(site_requests())
    other = json.dumps({"host": "pc-99", "result": "installed"})
    p2 = playbook(2, deb, inventories=(INVENTORY, INVENTORY_OFF),
                  seed=[json.dumps(x) for x in p1.report or []] + [other])
    after = world.upper_snapshot()
    for path in (DM_LINK, "/etc/gdm3/daemon.conf"):
        os.unlink(path)
    c.eq("run 2: exit status of ansible-playbook (4: a host was unreachable)", 4, p2.rc)
    check_recap(c, p2, "pc-off", {"changed": 0, "unreachable": 1, "failed": 0})
    for h, user, source, path in (("pc-01", TECH, "connecting account", CONFIG),
                                  ("pc-02", DESK, "named", DESK_CONFIG)):
        check_recap(c, p2, h, {"changed": 0, "unreachable": 0, "failed": 0})
        other = "pc-02" if h == "pc-01" else "pc-01"
        check_line(c, p2, h, {"result": "already installed", "changed": False, "user": user,
                              "user_source": source, "id": cid, "warnings": [cloned(cid, other)],
                              "file": path})
    o = check_line(c, p2, "pc-off", {"result": "unreachable", "rc": None, "user": None,
                                     "user_source": None, "id": None, "warnings": []})
    if o and (len(o["errors"]) != 1 or "Connection refused" not in o["errors"][0]):
        c.fail("run 2: pc-off's errors should give ssh's reason: %r" % o["errors"])
    check_summary(c, p2, "3 host(s): installed 0, already installed 2, failed 0, unreachable 1, "
                  "not attempted 0", {
                      "pc-01": ("already installed", "no", TECH + " (connecting account)", cid),
                      "pc-02": ("already installed", "no", DESK + " (named)", cid),
                      "pc-off": ("unreachable", "no", "-", "-")})
    # The earlier run's lines replaced in place, another rollout's host kept,
    # the new host added; the file's mode kept.
    c.eq("run 2: hosts and results in the report file, in order", [
        ("pc-01", "already installed"), ("pc-02", "already installed"),
        ("pc-99", "installed"), ("pc-off", "unreachable")],
        [(o.get("host"), o.get("result")) for o in p2.report or []])
    c.eq("run 2: mode of the report file", 0o600, p2.report_mode)
    changed = [p for p in world.changed(before, after) if not ignored_path(p)]
    c.eq("run 2: paths changed in the system (content, type, mode or owner)", [], changed)
    s2 = config_state(CONFIG)
    if s1 and s2:
        if s2["ino"] != s1["ino"]:
            c.fail("run 2: %s was written again though it held the settings" % CONFIG)
        c.eq("run 2: %s content, owner, mode" % CONFIG, (s1["data"], s1["owner"], s1["mode"]),
             (s2["data"], s2["owner"], s2["mode"]))
    c.eq("run 2: requests to the release site", n_requests, len(site_requests()))

    # ---- run 3, one batch: pc-01 names an account the host lacks and fails
    # before anything is written; pc-02's client does not answer --get-id, so
    # pc-02 completes without an ID and with a warning. The machine starts
    # gdm3, whose configuration leaves its login screen on Wayland (a
    # WaylandEnable=false outside [daemon] does not count).
    system.write("/etc/rustdesk-e2e/hang-get-id", "")
    os.symlink(GDM3_UNIT, DM_LINK)
    system.write("/etc/gdm3/daemon.conf", "[daemon]\n# WaylandEnable=false\n\n[security]\n"
                 "WaylandEnable=false\n")
    inventory = INVENTORY.replace("pc-01" + LOCAL, "pc-01%s ostrelo_user=fantasma" % LOCAL)
    before = world.upper_snapshot()
    p3 = playbook(3, deb, ["-e", "ostrelo_serial=100%", "-e", "ostrelo_id_timeout=1"],
                  inventories=(inventory,))
    after = world.upper_snapshot()
    for path in ("/etc/rustdesk-e2e/hang-get-id", DM_LINK, "/etc/gdm3/daemon.conf"):
        os.unlink(path)
    c.eq("run 3: exit status of ansible-playbook (2: a host failed)", 2, p3.rc)
    check_recap(c, p3, "pc-01", {"changed": 0, "unreachable": 0, "failed": 1})
    check_recap(c, p3, "pc-02", {"changed": 0, "unreachable": 0, "failed": 0})
    lacks = "this host has no account fantasma (ostrelo_user); nothing was changed here"
    check_line(c, p3, "pc-01", {"result": "failed", "rc": None, "user": "fantasma",
                                "user_source": "named", "id": None, "warnings": [],
                                "errors": [lacks], "file": ""})
    check_line(c, p3, "pc-02", {"result": "already installed", "rc": 0, "user": DESK,
                                "id": None, "errors": [],
                                "warnings": [
                                    "rustdesk --get-id did not answer within 1 s",
                                    "gdm3's login screen runs on Wayland (no WaylandEnable=false "
                                    "under [daemon] in /etc/gdm3/daemon.conf): the client cannot "
                                    "serve it, so nobody can connect while no one is logged in "
                                    "(ostrelo_login_x11 sets it)"]})
    check_summary(c, p3, "2 host(s): installed 0, already installed 1, failed 1, unreachable 0, "
                  "not attempted 0", {
                      "pc-01": ("failed", "no", "fantasma (named)", "-"),
                      "pc-02": ("already installed", "no", DESK + " (named)", "-")})
    changed = [p for p in world.changed(before, after) if not ignored_path(p)]
    c.eq("run 3: paths changed in the system", [], changed)
    c.eq("run 3: /home/fantasma exists", False, os.path.lexists("/home/fantasma"))

    # ---- run 4: ostrelo fails (a plain file blocks the configuration
    # directory): pc-01 fails, and as its batch failed whole the rollout stops
    # before pc-02, which the report lists as not attempted; it says why pc-01
    # failed.
    world.as_user(TECH, "rm -rf %s/.config/rustdesk && : > %s/.config/rustdesk" % (TECH_HOME, TECH_HOME))
    p4 = playbook(4, deb)
    c.eq("run 4: exit status of ansible-playbook (2: a host failed)", 2, p4.rc)
    check_recap(c, p4, "pc-01", {"changed": 0, "unreachable": 0, "failed": 1})
    c.eq("run 4: hosts in the recap (the rollout stops after a failed batch)", ["pc-01"],
         sorted(p4.recap))
    o = check_line(c, p4, "pc-01", {"result": "failed", "rc": 1, "user": TECH,
                                    "user_source": "connecting account", "id": None,
                                    "warnings": []})
    if o:
        errs = o.get("errors", [])
        if len(errs) != 1 or not errs[0].startswith("ERRO: Erro ao criar diretório de config: "):
            c.fail("run 4: pc-01 errors: %r" % errs)
    check_line(c, p4, "pc-02", {"result": "not attempted", "rc": None, "user": None,
                                "user_source": None, "id": None, "warnings": [], "errors": []})
    check_summary(c, p4, "2 host(s): installed 0, already installed 0, failed 1, unreachable 0, "
                  "not attempted 1", {
                      "pc-01": ("failed", "no", TECH + " (connecting account)", "-"),
                      "pc-02": ("not attempted", "no", "-", "-")})
    if "ostrelo ended with exit status 1: ERRO: Erro ao criar diretório de config" not in p4.out:
        c.fail("run 4: the failure message does not show ostrelo's error")

    # ---- run 5: the client does not install (its dependency is offered by no
    # repository, so apt-get removes it again): ostrelo fails, and so does the
    # host, with dpkg's warning and the reason in its report line.
    world.as_user(TECH, "rm -f %s/.config/rustdesk" % TECH_HOME)
    p = run(["dpkg", "--purge", "rustdesk", "rustdesk-e2e-runtime"])
    c.eq("run 5: dpkg --purge of the client and its dependency", 0, p.returncode)
    os.unlink("/etc/apt/sources.list.d/e2e.list")
    p = run("rm -rf /var/lib/apt/lists/* && apt-get update -q", shell=True)
    c.eq("run 5: apt-get update without the local repository", 0, p.returncode)
    p5 = playbook(5, deb)
    c.eq("run 5: exit status of ansible-playbook (2: a host failed)", 2, p5.rc)
    # The client's package went from purged to config-files: a change, in
    # the recap as in the summary.
    check_recap(c, p5, "pc-01", {"changed": 1, "unreachable": 0, "failed": 1})
    not_installed = ("ERRO: Erro em instalação: o pacote rustdesk não ficou instalado "
                     "(estado: deinstall ok config-files); veja os avisos acima")
    o = check_line(c, p5, "pc-01", {"result": "failed", "rc": 1, "user": TECH, "id": None,
                                    "errors": [not_installed], "file": ""})
    if o:
        w = o.get("warnings", [])
        if len(w) != 1 or not DPKG_WARNING.fullmatch(w[0]):
            c.fail("run 5: pc-01 warnings should be dpkg's missing dependency only: %r" % w)
    if "ostrelo ended with exit status 1: " + not_installed not in p5.out:
        c.fail("run 5: the failure message does not show why the client is missing")
    if os.path.lexists(CONFIG):
        c.fail("run 5: %s was written although the client did not install" % CONFIG)
    c.eq("run 5: dpkg status of rustdesk", "deinstall ok config-files 1.4.6", checks.pkg_status())

    plays = (p1, p2, p3, p4, p5)
    for p in plays:
        print("run %d recap:" % p.n)
        for line in p.recap_lines:
            print("  " + line)
    if c.failures or os.environ.get("ROLLOUT_VERBOSE"):
        for p in plays:
            show(p)
    return c.report()


# ==================================================================== entry

# What each check runs inside the throw-away system, besides the harness's own.
INSIDE_TOOLS = {"install": ("man",), "rollout": ("ansible-playbook", "sudo")}


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("install", "inner-install"):
        p = sub.add_parser(name)
        p.add_argument("deb")
        p.add_argument("--lower", required=True)
        if name.startswith("inner"):
            p.add_argument("--base", required=True)
    for name in ("rollout", "inner-rollout"):
        p = sub.add_parser(name)
        p.add_argument("--deb", required=True)
        p.add_argument("--packages", required=True)
        p.add_argument("--layer", required=True)
        p.add_argument("--lower", required=True)
        if name.startswith("inner"):
            p.add_argument("--base", required=True)
    args = ap.parse_args()
    if args.cmd.startswith("inner"):
        sys.stdout.reconfigure(line_buffering=True)
        try:
            return inner_install(args) if args.cmd == "inner-install" else inner_rollout(args)
        except system.SetupError as e:
            print("setup failed: %s" % e)
            return 1
    why = system.can_run()
    if why:
        print("skipped: " + why)
        return SKIP
    problem = system.lower_problem(args.lower, INSIDE_TOOLS[args.cmd])
    if problem:
        print("FAILED: " + problem)
        return 1
    if args.cmd == "install":
        return in_namespaces("inner-install", [os.path.abspath(args.deb),
                                               "--lower", os.path.abspath(args.lower)])
    if not os.path.isdir(args.layer):
        print("no layer at %s: run tests/e2e/harness.py prepare first" % args.layer)
        return 1
    return in_namespaces("inner-rollout", ["--deb", os.path.abspath(args.deb),
                                           "--packages", os.path.abspath(args.packages),
                                           "--layer", os.path.abspath(args.layer),
                                           "--lower", os.path.abspath(args.lower)])


if __name__ == "__main__":
    sys.exit(main())
