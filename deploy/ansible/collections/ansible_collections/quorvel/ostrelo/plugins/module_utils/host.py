# The host as the module works on it: its commands, dpkg's view of its
# packages, systemd's of its units, and the client's service stopped for a
# while. A failed step ends the host's part with Stop.
from __future__ import annotations

import signal

SERVICE = "rustdesk.service"
# Held from the stop of the client's service until it runs again, so that a
# hang-up, Ctrl-C or a timeout cannot leave the desk without it.
HELD_SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT}


class Stop(Exception):
    """Ends the host's part with this message; nothing after it runs. Where a
    command failed, its exit status and output go with it."""

    def __init__(self, msg, rc=None, stdout="", stderr=""):
        super().__init__(msg)
        self.rc, self.stdout, self.stderr = rc, stdout, stderr

    def result(self):
        """The module's result keys for this failure."""
        res = {"failed": True, "msg": str(self)}
        if self.rc is not None:
            res.update(rc=self.rc, stdout=self.stdout, stderr=self.stderr)
        return res


def last_line(*texts):
    """The last non-empty line of the first text that has one, or ""."""
    for text in texts:
        lines = [x.strip() for x in (text or "").splitlines() if x.strip()]
        if lines:
            return lines[-1]
    return ""


def command_failed(argv, rc, out, err):
    """The Stop for a command that ended with a status other than 0: one line
    naming it, its status and the last thing it said."""
    said = last_line(err, out)
    return Stop("%s: exit status %d%s" % (" ".join(argv), rc, ": " + said if said else ""),
                rc=rc, stdout=out, stderr=err)


class Host:
    def __init__(self, module):
        self.m = module
        # What the run changed on the host, in words (the outcome's changes).
        self.changes = []

    def run(self, argv, env=None, check_rc=False):
        rc, out, err = self.m.run_command(argv, environ_update=env or {}, check_rc=False)
        if check_rc and rc != 0:
            raise command_failed(argv, rc, out, err)
        return rc, out, err

    def has(self, program):
        return self.m.get_bin_path(program) is not None

    def packages(self, *names):
        """name -> (dpkg's status, version); missing names are not known."""
        _rc, out, _err = self.run(["dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Version}\n"]
                                  + list(names))
        found = {}
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) == 3 and parts[1]:
                found[parts[0]] = (parts[1], parts[2])
        return found

    def control_file(self, package, name):
        rc, out, _err = self.run(["dpkg-query", "--control-show", package, name])
        return out if rc == 0 else None

    def unit_known(self, unit):
        """Whether systemd knows the unit (active or not), as ostrelo asks it:
        without systemctl, or where systemd is not running (systemctl then
        fails), it does not."""
        if not self.has("systemctl"):
            return False
        rc, out, _err = self.run(["systemctl", "show", "--property=LoadState", "--value", unit])
        return rc == 0 and out.strip() == "loaded"


class ServiceStopped:
    """The client's service stopped for the block when it runs, and started
    again after it (unless the block started it), whatever way the block
    ends; while it is stopped the signals that would end the module are
    held, and act after the start. A stop that systemd does not carry out
    leaves the service running as it was and ends the host's part before
    anything is written. Where the service does not run, nothing is stopped
    or started."""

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
                       "was written, the service runs as it did" % (SERVICE, SERVICE, rc, said),
                       rc=rc, stdout=out, stderr=err)
        self.mask = mask
        return self

    def __exit__(self, exc_type, exc, tb):
        if self.mask is None:
            return False
        try:
            # The client's package, put on in the block, starts it itself.
            rc, out, err = ((0, "", "") if self._active()
                            else self.host.run(["systemctl", "start", SERVICE]))
        finally:
            mask, self.mask = self.mask, None
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        if rc != 0:
            why = "systemctl start %s: exit status %d: %s" % (SERVICE, rc,
                                                              " ".join((err or out).split()))
            if isinstance(exc, Stop):
                raise Stop("%s; and %s" % (exc, why), rc=rc, stdout=out, stderr=err) from None
            raise Stop(why, rc=rc, stdout=out, stderr=err)
        return False
