#!/usr/bin/python3
"""The README's build-and-run command, run as a new user would, in a fresh system.

  readme_test.py --root DIR [--readme FILE] [--logs DIR] [--runs RUN,...]

DIR is a minimal Debian system (tests/e2e/make_root.sh --minimal SUITE DIR sudo).
The command is the first code block under "## Build and run" in FILE (default:
the README.md of this checkout). Three runs (--runs: some of control, readme,
root; all by default), each in a throw-away system:

  1. control: the command without its `apt-get update` steps must fail to
     install the build dependencies, as it does on a system that has never
     updated its package lists (otherwise the system was not such a one and
     the other runs would prove nothing);
  2. the command itself, run by an ordinary account with sudo rights, must
     build the tool and start it: the banner, an empty line and the first
     step, printed by the tool running as the superuser through sudo;
  3. what the README says where sudo is not installed: with sudo purged from
     the system, the command with the word `sudo` left out, run by root, must
     do the same.

Each throw-away system is an overlay over DIR with its upper layer on a tmpfs,
in new mount and PID namespaces (the network is the host's: apt-get needs
deb.debian.org), with /var/lib/apt/lists emptied, GitHub's names mapped to
127.0.0.1 (the tool's download then fails at once, with or without internet),
an ordinary account `leitor` allowed to use sudo, and a copy of this
checkout's tracked files in a directory of the running account's home whose
path holds a space. The command runs there with bash -c. The host's packages,
users and groups must be the same afterwards.

Exit status: 0 passed, 1 failed, 77 skipped (not root, or no namespaces).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
# The end-to-end suite's modules (the tool's console texts, mount helpers).
import constants  # noqa: E402
import system  # noqa: E402

PY = "/usr/bin/python3"
SKIP = system.SKIP
USER = "leitor"
CLONE = "meus projetos/ostrelo"   # under the home of the account that runs the command
USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"
ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
NOT_FOUND = re.compile(r"^E: (Unable to locate package \S+|"
                       r"Package '\S+' has no installation candidate)$", re.M)
UPDATE_STEP = re.compile(r"^(sudo\s+)?apt(-get)?\s+update(\s|$)")
SUDO_WORD = re.compile(r"\bsudo\s+")


class Failure(Exception):
    pass


# ------------------------------------------------------------------ the command

def readme_command(path):
    """The first fenced code block of the "## Build and run" section."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^## Build and run[ \t]*\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not m:
        raise Failure("%s has no section \"## Build and run\"" % path)
    block = re.search(r"^```[^\n]*\n(.*?)^```[ \t]*$", m.group(1), re.S | re.M)
    if not block or not block.group(1).strip():
        raise Failure("the section \"## Build and run\" of %s has no code block" % path)
    return block.group(1).strip("\n")


def without_update(command):
    """The command with its `apt-get update` steps left out, as it was before
    it updated the package lists."""
    steps = [s.strip() for s in command.split("&&")]
    kept = [s for s in steps if not UPDATE_STEP.match(s)]
    if len(kept) == len(steps):
        raise Failure("the README's command has no `apt-get update` step joined with &&:\n  "
                      + command)
    return " && ".join(kept)


# ------------------------------------------------------- the throw-away system

def tracked_files(src):
    p = subprocess.run(["git", "-C", src, "ls-files", "-z"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, check=False)
    if p.returncode != 0:
        raise Failure("git ls-files in %s failed: %s" % (src, p.stderr.decode(errors="replace")))
    return [f for f in p.stdout.decode().split("\0") if f and os.path.lexists(os.path.join(src, f))]


def copy_checkout(src, dest, uid, gid):
    """What a clone holds: the tracked files, as they are in the work tree."""
    for rel in tracked_files(src):
        s, d = os.path.join(src, rel), os.path.join(dest, rel)
        os.makedirs(os.path.dirname(d), exist_ok=True)
        if os.path.islink(s):
            os.symlink(os.readlink(s), d)
        else:
            shutil.copy2(s, d)
    for dirpath, dirnames, filenames in os.walk(os.path.dirname(dest)):
        for n in [dirpath] + [os.path.join(dirpath, x) for x in dirnames + filenames]:
            os.lchown(n, uid, gid)


def account(m, name):
    """uid, gid and groups of an account of the system at m, from its files."""
    with open(m + "/etc/passwd") as f:
        pw = next(l.split(":") for l in f if l.split(":")[0] == name)
    uid, gid = int(pw[2]), int(pw[3])
    groups = {gid}
    with open(m + "/etc/group") as f:
        for line in f:
            g = line.rstrip("\n").split(":")
            if name in g[3].split(","):
                groups.add(int(g[2]))
    return uid, gid, sorted(groups)


def make_system(base, root, reader):
    """Inside fresh namespaces: the fresh machine at base/m; returns its path."""
    system.sh(["mount", "-t", "tmpfs", "-o", "mode=0700,size=8g", "tmpfs", base])
    for d in ("u", "w", "m"):
        os.mkdir(os.path.join(base, d))
    m = base + "/m"
    system.sh(["mount", "-t", "overlay", "overlay", "-o",
               "lowerdir=%s,upperdir=%s/u,workdir=%s/w" % (root, base, base), m])
    system.sh(["mount", "-t", "proc", "proc", m + "/proc"])
    system.sh(["mount", "--rbind", "/dev", m + "/dev"])
    system.sh(["mount", "-t", "tmpfs", "-o", "mode=1777,size=1g", "tmpfs", m + "/tmp"])
    system.sh(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", m + "/run"])
    # A system that has never run apt-get update: no package lists, no caches.
    lists = m + "/var/lib/apt/lists"
    for n in os.listdir(lists):
        p = os.path.join(lists, n)
        shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)
    os.mkdir(lists + "/partial")
    for n in ("pkgcache.bin", "srcpkgcache.bin"):
        if os.path.lexists(m + "/var/cache/apt/" + n):
            os.unlink(m + "/var/cache/apt/" + n)
    # The host's resolver; GitHub's names lead to 127.0.0.1, where the download fails at once.
    for p in ("/etc/resolv.conf", "/etc/hosts"):
        if os.path.lexists(m + p):
            os.unlink(m + p)
    with open("/etc/resolv.conf", "rb") as f:
        system.write(m + "/etc/resolv.conf", f.read())
    system.write(m + "/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 %s\n::1 localhost\n"
                 "127.0.0.1 github.com objects.githubusercontent.com\n" % os.uname().nodename)
    if not reader:
        return m
    # The reader: an ordinary account that may use sudo.
    system.sh(["chroot", m, "useradd", "-m", "-s", "/bin/bash", "-G", "sudo", USER])
    system.write(m + "/etc/sudoers.d/" + USER, "%s ALL=(ALL:ALL) NOPASSWD: ALL\n" % USER, 0o440)
    return m


def run_as(m, name, command, log, timeout):
    """bash -c COMMAND as that account, in its clone; returns (status, output)."""
    uid, gid, groups = account(m, name)
    home = "/root" if name == "root" else "/home/" + name

    def enter():
        os.chroot(m)
        os.chdir(home + "/" + CLONE)
        os.setgroups(groups)
        os.setgid(gid)
        os.setuid(uid)

    env = {"HOME": home, "USER": name, "LOGNAME": name, "SHELL": "/bin/bash",
           "PATH": ROOT_PATH if name == "root" else USER_PATH}
    with open(log, "wb") as out:
        p = subprocess.Popen(["/bin/bash", "-c", command], preexec_fn=enter, env=env,
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            rc = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            rc = "killed after %d s" % timeout
    with open(log, "rb") as f:
        return rc, f.read()


def tail(data, n=40):
    return "\n".join(data.decode(errors="replace").splitlines()[-n:])


def inner(args):
    m = make_system(args.base, args.root, reader=args.what != "root")
    name = USER
    if args.what == "root":
        name = "root"
        system.sh(["chroot", m, "env", "SUDO_FORCE_REMOVE=yes", "dpkg", "--purge", "sudo"])
        if os.path.lexists(m + "/usr/bin/sudo"):
            raise system.SetupError("sudo is still there after dpkg --purge sudo")
    uid, gid, _ = account(m, name)
    copy_checkout(ROOT, "%s%s/%s" % (m, "/root" if name == "root" else "/home/" + name, CLONE),
                  uid, gid)
    start = time.monotonic()
    rc, out = run_as(m, name, args.command, args.log, args.timeout)
    took = time.monotonic() - start
    print("%s: exit status %s after %.0f s, as %s (log: %s)" % (args.what, rc, took, name,
                                                                 args.log))
    text = out.decode(errors="replace")
    banner = constants.BANNER + constants.STEP_DOWNLOAD
    if args.what == "control":
        missing = NOT_FOUND.findall(text)
        if rc == 0 or not missing or constants.BANNER in text:
            print("control FAILED: without apt-get update the command should stop at apt-get "
                  "install (\"Unable to locate package\"), but it did not:\n" + tail(out))
            return 1
        print("control: as expected, apt-get install found no candidate:\n  "
              + "\n  ".join(missing))
        return 0
    at = text.find("\n" + banner)
    if at < 0 and not text.startswith(banner):
        print("FAILED: the tool's banner, an empty line and %r are not in the output:\n%s"
              % (constants.STEP_DOWNLOAD.strip(), tail(out)))
        return 1
    after = text[at + 1:].splitlines()[:6] if at >= 0 else text.splitlines()[:6]
    print("the tool started:\n  " + "\n  ".join(after))
    return 0


# ------------------------------------------------------------------ entry

def in_namespaces(args, what, command, log):
    base = tempfile.mkdtemp(prefix="ostrelo-readme-")
    try:
        return subprocess.run(["unshare", "-m", "-p", "--fork", "--propagation", "private",
                               PY, "-B", os.path.abspath(__file__), "inner", "--base", base,
                               "--root", os.path.abspath(args.root), "--what", what,
                               "--command", command, "--log", log,
                               "--timeout", str(args.timeout)],
                              stdin=subprocess.DEVNULL).returncode
    finally:
        try:
            os.rmdir(base)
        except OSError as e:
            print("could not remove %s: %s" % (base, e))


def can_run():
    if os.geteuid() != 0:
        return "not root"
    for tool in ("unshare", "mount", "chroot", "git"):
        if not shutil.which(tool):
            return "%s missing" % tool
    p = subprocess.run(["unshare", "-m", "-p", "--fork", "true"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if p.returncode != 0:
        return "no mount and PID namespaces here"
    return None


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd")
    i = sub.add_parser("inner")
    for a in ("--base", "--root", "--what", "--command", "--log"):
        i.add_argument(a, required=True)
    i.add_argument("--timeout", type=int, required=True)
    ap.add_argument("--root")
    ap.add_argument("--readme", default=os.path.join(ROOT, "README.md"))
    ap.add_argument("--logs", default=tempfile.gettempdir())
    ap.add_argument("--timeout", type=int, default=1800)
    ap.add_argument("--runs", default="control,readme,root")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    if args.cmd == "inner":
        try:
            return inner(args)
        except (system.SetupError, OSError) as e:
            print("setup failed: %s" % e)
            return 1
    if not args.root:
        ap.error("--root is required")
    why = can_run()
    if why:
        print("skipped: " + why)
        return SKIP
    if not os.path.isfile(os.path.join(args.root, "etc", "os-release")):
        print("no Debian system at %s (tests/e2e/make_root.sh --minimal SUITE DIR sudo)"
              % args.root)
        return 1
    try:
        command = readme_command(args.readme)
        old = without_update(command)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    args.logs = os.path.abspath(args.logs)
    os.makedirs(args.logs, exist_ok=True)
    name = os.path.basename(os.path.normpath(args.root))
    print("command from %s:\n  %s" % (args.readme, command))
    before = system.host_state()
    runs = [("control", old), ("readme", command), ("root", SUDO_WORD.sub("", command))]
    wanted = args.runs.split(",")
    unknown = set(wanted) - {what for what, _ in runs}
    if unknown:
        ap.error("unknown runs: %s" % ", ".join(sorted(unknown)))
    rc = 0
    for what, cmd in (r for r in runs if r[0] in wanted):
        if what != "readme":
            print("%s command:\n  %s" % (what, cmd))
        rc = in_namespaces(args, what, cmd, os.path.join(args.logs, "%s-%s.log" % (name, what)))
        if rc:
            break
    msgs = system.compare_host(before, system.host_state())
    for msg in msgs:
        print("FAILED: " + msg)
    return 1 if msgs else rc


if __name__ == "__main__":
    sys.exit(main())
