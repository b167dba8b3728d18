"""One run of the tool in a throw-away system: its environment and standard
input, its stdout as it arrived, and what it changed (Result)."""
import os
import pwd
import stat
import subprocess
import threading
import time

from system import SUDO_PATH, TOOL, SetupError


def tmp_listing():
    out = {}
    for dirpath, dirs, files in os.walk("/tmp"):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            out[p] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_size)
    return out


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
