#!/usr/bin/python3
"""`fleet.py up`, as a person uses it: the fleet brought up at a terminal (a
pseudo-terminal made by script(1)), the controller entered with the command
it prints and Ansible run there against every host, the release site up,
then Ctrl-C typed at that terminal; and once more without a terminal, ended
with SIGTERM. Each time the fleet must end: the process exits 0 saying
which signal ended it, the hosts' systemd, the namespaces' processes and the
fleet's mount points are gone.

  python3 -B tests/fleet/up_test.py [--hosts N] [fleet.py's --deb, --packages,
                                     --layer, --lower, --suite]

Needs root and what .ci/gates/90-package.sh builds (as rollout_test.py);
reports skipped (77) without root or namespaces.
"""
import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet  # noqa: E402

FLEET = os.path.join(HERE, "fleet.py")
ENDS = "ends the fleet."


class Failed(Exception):
    pass


class Up:
    """One `fleet.py up`, at a pseudo-terminal or not; its output read as it
    comes."""

    def __init__(self, argv, terminal):
        cmd = [fleet.PY, "-B", FLEET, "up"] + argv
        if terminal:
            cmd = ["script", "-q", "-e", "-c", shlex.join(cmd), "/dev/null"]
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        self.out = b""

    def read_until(self, text, seconds):
        deadline = time.monotonic() + seconds
        os.set_blocking(self.p.stdout.fileno(), False)
        while text.encode() not in self.out:
            if time.monotonic() > deadline or self.p.poll() is not None and not self._read():
                raise Failed("no %r within %d s; the output:\n%s" % (text, seconds, self.text()))
            if not self._read():
                time.sleep(0.1)
        return self.text()

    def _read(self):
        try:
            chunk = os.read(self.p.stdout.fileno(), 65536)
        except BlockingIOError:
            return False
        self.out += chunk
        return bool(chunk)

    def text(self):
        return self.out.decode(errors="replace").replace("\r\n", "\n")

    def wait(self, seconds):
        deadline = time.monotonic() + seconds
        while self.p.poll() is None:
            self._read()
            if time.monotonic() > deadline:
                os.killpg(self.p.pid, signal.SIGKILL)
                raise Failed("still running %d s after the signal:\n%s" % (seconds, self.text()))
            time.sleep(0.1)
        while self._read():
            pass
        return self.p.returncode


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def fleet_of(text):
    """From fleet.py up's output: the controller's command, its PID, the
    hosts' systemd PIDs."""
    enter = re.search(r"^\s+(nsenter -t (\d+) .*/opt/fleet/shell)$", text, re.M)
    hosts = re.search(r"PID its systemd's: pc-01 (\d+)(?:, \.\.\. pc-\d+ (\d+))?", text)
    outer = re.search(r"SIGTERM to fleet\.py up's PID (\d+)", text)
    if not (enter and hosts and outer):
        raise Failed("fleet.py up did not say how to reach its fleet:\n" + text)
    return (enter.group(1), int(enter.group(2)), [int(x) for x in hosts.groups() if x],
            int(outer.group(1)))


def top_of(pid):
    """The fleet's directory of mount points (the inner process's --top)."""
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        argv = f.read().decode().split("\0")
    return argv[argv.index("--top") + 1]


def use_controller(enter, n):
    """The controller's shell, as printed: Ansible reaches every host, the
    release site answers, and so does the server's list port at the
    controller's address for the server's name."""
    # The shell echoes each line it reads: what is looked for is made by it.
    script = ("ansible -i /opt/fleet/inventory.ini ostrelo -m ansible.builtin.ping -o\n"
              "(exec 3<>/dev/tcp/127.0.0.1/443) && echo site-answers-$((6 * 7))\n"
              "echo server=$(getent hosts %s)\n"
              "(exec 3<>/dev/tcp/%s/21115) && echo list-answers-$((6 * 7))\n"
              "echo in=$PWD\nexit\n" % (fleet.SERVER_NAME, fleet.SERVER_NAME))
    p = subprocess.run(enter.split(), input=script.encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=300)
    out = p.stdout.decode(errors="replace")
    pongs = re.findall(r"^(pc-\d+) \| SUCCESS", out, re.M)
    problems = []
    if sorted(pongs) != ["pc-%02d" % (i + 1) for i in range(n)]:
        problems.append("ping answered by %r, not the %d hosts" % (pongs, n))
    # The server's name is the controller's own address of the stand-in's.
    for want in ("site-answers-42", "server=%s %s" % (fleet.CONTROLLER_SERVER_ADDRESS,
                                                      fleet.SERVER_NAME),
                 "list-answers-42", "in=/opt/fleet/ansible"):
        if want not in out:
            problems.append("no %r" % want)
    if problems:
        raise Failed("in the controller: %s:\n%s" % ("; ".join(problems), out))


def one(argv, n, terminal):
    how = "Ctrl-C at the terminal" if terminal else "SIGTERM"
    up = Up(argv, terminal)
    try:
        text = up.read_until(ENDS, 120 + 3 * n)
        enter, inner, hosts, outer = fleet_of(text)
        top = top_of(inner)
        use_controller(enter, n)
        if terminal:
            up.p.stdin.write(b"\x03")
            up.p.stdin.flush()
        else:
            os.kill(outer, signal.SIGTERM)
        rc = up.wait(60)
    finally:
        if up.p.poll() is None:
            os.killpg(up.p.pid, signal.SIGKILL)
    text = up.text()
    problems = []
    want = "SIGINT" if terminal else "SIGTERM"
    if "fleet.py up: %s: ending the fleet" % want not in text:
        problems.append("it did not say that %s ended the fleet" % want)
    if rc != 0:
        problems.append("exit status %d" % rc)
    left = [pid for pid in [inner] + hosts if alive(pid)]
    if left:
        problems.append("processes of the fleet still running: %r" % left)
    if os.path.exists(top):
        problems.append("its mount points' directory %s is left" % top)
    if problems:
        raise Failed("%s: %s:\n%s" % (how, "; ".join(problems), text[-4000:]))
    print("ok: %s: ended, exit status 0, nothing left" % how)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hosts", type=int, default=2)
    fleet.add_fleet_options(ap)
    args = ap.parse_args()
    why = fleet.can_run()
    if why:
        print("skipped: " + why)
        return 77
    why = fleet.fill_fleet_options(args) or fleet.root_problem(args.lower)
    if why:
        print("up_test: " + why)
        return 1
    argv = ["--hosts", str(args.hosts), "--suite", args.suite]
    for key in ("deb", "packages", "layer", "lower"):
        argv += ["--" + key, getattr(args, key)]
    try:
        one(argv, args.hosts, terminal=True)
        one(argv, args.hosts, terminal=False)
    except Failed as e:
        print("FAILED: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
