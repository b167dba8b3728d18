# The host as the module works on it: its commands, dpkg's view of its
# packages, systemd's of its units, and the client's service stopped for a
# while. A failed step ends the host's part with Stop.
from __future__ import annotations

import signal

SERVICE = "rustdesk.service"
# Held from the stop of the client's service until it runs again, so that a
# hang-up, Ctrl-C or a timeout cannot leave the desk without it.
HELD_SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT}
# systemd's words for a unit that runs, and for one that starts at boot (or
# cannot be enabled otherwise).
ACTIVE = ("active", "reloading")
ENABLED = ("enabled", "enabled-runtime", "static", "indirect", "generated", "alias")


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

    def service_state(self):
        """{"active": bool, "enabled": bool} of the client's unit, in one
        question to systemd; None where it does not know the unit (as
        unit_known)."""
        if not self.has("systemctl"):
            return None
        rc, out, _err = self.run(["systemctl", "show", "--property=LoadState",
                                  "--property=ActiveState", "--property=UnitFileState", SERVICE])
        props = dict(x.split("=", 1) for x in out.splitlines() if "=" in x)
        if rc != 0 or props.get("LoadState") != "loaded":
            return None
        return {"active": props.get("ActiveState") in ACTIVE,
                "enabled": props.get("UnitFileState") in ENABLED}


# systemd's Result for a unit whose start it refused because the unit was
# started too often (StartLimitIntervalSec=, StartLimitBurst=).
START_LIMIT_HIT = "start-limit-hit"
START_LIMIT_CHANGE = ("cleared %s's failed state (systemctl reset-failed) and started it once "
                      "more: systemd had refused the start, the unit started too often "
                      "(start-limit-hit)" % SERVICE)


def failed_call(argv, rc, out, err):
    """A command that ended with a status other than 0, in one line: the
    command, its status and all it said."""
    return "%s: exit status %d: %s" % (" ".join(argv), rc, " ".join((err or out).split()))


def start_service(host):
    """systemctl start of the client's service: (exit status, output,
    errors, why it failed or ""). A start that systemd refused because the
    unit hit its start limit (its Result is then start-limit-hit) is tried
    once more after systemctl reset-failed, and the host's changes say so;
    why a second failure came names both calls. A start that fails for any
    other reason is not tried again."""
    argv = ["systemctl", "start", SERVICE]
    rc, out, err = host.run(argv)
    if rc == 0:
        return rc, out, err, ""
    first = failed_call(argv, rc, out, err)
    _rc, result, _err = host.run(["systemctl", "show", "--property=Result", "--value", SERVICE])
    if result.strip() != START_LIMIT_HIT:
        return rc, out, err, first
    reset = ["systemctl", "reset-failed", SERVICE]
    rc, out, err = host.run(reset)
    if rc != 0:
        return rc, out, err, "%s; %s" % (first, failed_call(reset, rc, out, err))
    rc, out, err = host.run(argv)
    if rc != 0:
        return rc, out, err, "%s; after %s, %s" % (first, " ".join(reset),
                                                   failed_call(argv, rc, out, err))
    host.changes.append(START_LIMIT_CHANGE)
    return rc, out, err, ""


class ServiceStopped:
    """The client's service stopped for the block when it runs, and started
    again after it (unless the block started it), whatever way the block
    ends; while it is stopped the signals that would end the module are
    held, and act after the start. A stop that systemd does not carry out
    leaves the service running as it was and ends the host's part before
    anything is written. Where the service does not run, nothing is stopped
    or started.

    With `bring_up` the service ends the block enabled and running even
    where it was neither (the signals then held from the block's start);
    with `stop` false a running service is not stopped for the block (it
    writes nothing the client holds). `enabled` and `started` say what the
    block's end had to do."""

    def __init__(self, host, bring_up=False, stop=True):
        self.host = host
        self.bring_up, self.stop = bring_up, stop
        self.mask = None
        self.enabled = self.started = False

    def _active(self):
        return self.host.run(["systemctl", "is-active", "--quiet", SERVICE])[0] == 0

    def __enter__(self):
        if not self.host.unit_known(SERVICE):
            return self
        if not self._active() or not self.stop:
            if self.bring_up:
                self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
            return self
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
        rc, out, err = self.host.run(["systemctl", "stop", SERVICE])
        if rc != 0 or self._active():
            # The stop may have taken it down after all.
            if not self._active():
                start_service(self.host)
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            said = " ".join((err or out).split()) or "the service is still active"
            raise Stop("could not stop %s (systemctl stop %s: exit status %d: %s); nothing "
                       "was written, the service runs as it did" % (SERVICE, SERVICE, rc, said),
                       rc=rc, stdout=out, stderr=err)
        self.mask = mask
        return self

    def _end(self):
        """The enable (where asked and needed) and the start (unless the
        block started it): (exit status, output, errors, why it failed)."""
        if self.bring_up:
            state = self.host.service_state() or {}
            if not state.get("enabled"):
                argv = ["systemctl", "enable", SERVICE]
                rc, out, err = self.host.run(argv)
                if rc != 0:
                    return rc, out, err, failed_call(argv, rc, out, err)
                self.enabled = True
        if self._active():
            # The client's package, put on in the block, starts it itself.
            return 0, "", "", ""
        rc, out, err, why = start_service(self.host)
        self.started = rc == 0
        return rc, out, err, why

    def __exit__(self, exc_type, exc, tb):
        if self.mask is None:
            return False
        try:
            rc, out, err, why = self._end()
        finally:
            mask, self.mask = self.mask, None
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        if rc != 0:
            if isinstance(exc, Stop):
                raise Stop("%s; and %s" % (exc, why), rc=rc, stdout=out, stderr=err) from None
            raise Stop(why, rc=rc, stdout=out, stderr=err)
        return False
