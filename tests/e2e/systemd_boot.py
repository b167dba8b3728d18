"""A real systemd as PID 1 of a throw-away system: the layer made ready for
it, its mounts, its cgroups, its boot and end (Systemd), and the system whose
commands run inside it (SystemdWorld)."""
import os
import shlex
import signal
import subprocess
import time

from system import SUDO_PATH, SetupError, World, fresh_dev, sh, write


SYSTEMD = "/lib/systemd/systemd"
BOOT_SECONDS = 30
# Units of a booted throw-away system that would reach for the host's terminals
# or run apt and dpkg on their own while a case runs.
MASKED_UNITS = ("getty.target", "getty@.service", "serial-getty@.service",
                "console-getty.service", "container-getty@.service",
                "apt-daily.timer", "apt-daily.service", "apt-daily-upgrade.timer",
                "apt-daily-upgrade.service", "dpkg-db-backup.timer", "fstrim.timer")


def prepare_layer():
    """For a lower system whose PID 1 will be systemd: a fixed machine ID (no
    first boot) and masks on the units listed in MASKED_UNITS."""
    write("/etc/machine-id", "0e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e\n", 0o444)
    for unit in MASKED_UNITS:
        path = "/etc/systemd/system/" + unit
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink("/dev/null", path)


def finish_systemd_mounts(m, tmp_size):
    """Like finish_mounts, for a system that systemd boots: with a read-only /sys."""
    sh(["mount", "-t", "proc", "proc", m + "/proc"])
    sh(["mount", "-t", "sysfs", "-o", "ro,nosuid,nodev,noexec", "sysfs", m + "/sys"])
    fresh_dev(m)
    sh(["mount", "-t", "tmpfs", "-o", "mode=1777,size=" + tmp_size, "tmpfs", m + "/tmp"])
    sh(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", m + "/run"])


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
