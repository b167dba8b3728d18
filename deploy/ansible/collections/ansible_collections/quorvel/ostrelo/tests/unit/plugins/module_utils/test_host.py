"""A failed command on the host: one line of text, its status and output kept;
the client's service stopped around a block and started after it."""
from __future__ import annotations

import signal

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils.host import (
    START_LIMIT_CHANGE, Host, ServiceStopped, Stop)


class Module:
    def __init__(self, rc, out, err):
        self.answer = (rc, out, err)

    def run_command(self, argv, environ_update=None, check_rc=False):
        return self.answer


def failure(rc, out, err):
    try:
        Host(Module(rc, out, err)).run(["apt-get", "purge", "-y", "rustdesk"], check_rc=True)
    except Stop as e:
        return e
    raise AssertionError("no Stop")


def test_failed_command_is_one_line_with_its_status_and_output():
    err = "E: Could not get lock /var/lib/dpkg/lock-frontend\nE: Unable to acquire it\n"
    e = failure(100, "Reading package lists...\n", err)
    assert str(e) == "apt-get purge -y rustdesk: exit status 100: E: Unable to acquire it"
    assert e.result() == {"failed": True, "msg": str(e), "rc": 100,
                          "stdout": "Reading package lists...\n", "stderr": err}


def test_failed_command_without_stderr_or_output():
    assert str(failure(1, "done\n\n", "")) == "apt-get purge -y rustdesk: exit status 1: done"
    assert str(failure(2, "", "")) == "apt-get purge -y rustdesk: exit status 2"


def test_stop_without_a_command():
    assert Stop("this host has no account ana").result() == {
        "failed": True, "msg": "this host has no account ana"}
    assert Host(Module(1, "", "x")).run(["false"]) == (1, "", "x")


class Systemd:
    """The client's unit as systemctl shows it: active or not, the stops
    and starts asked of it; a stop it may refuse, a start it may fail. With
    `start_limit` the unit has hit its start limit: every start is refused,
    its Result start-limit-hit, until reset-failed clears it."""

    def __init__(self, active, refuse_stop=False, fail_start=False, enabled=True,
                 fail_enable=False, start_limit=False, fail_reset=False):
        self.active, self.refuse_stop, self.fail_start = active, refuse_stop, fail_start
        self.enabled, self.fail_enable = enabled, fail_enable
        self.start_limit, self.fail_reset = start_limit, fail_reset
        self.result = "success"
        self.jobs = []

    def get_bin_path(self, program):
        return "/usr/bin/" + program

    def run_command(self, argv, environ_update=None, check_rc=False):
        verb = argv[1]
        if verb == "show":
            if "--property=Result" in argv:
                return 0, self.result + "\n", ""
            if "--value" in argv:
                return 0, "loaded\n", ""
            return 0, "LoadState=loaded\nActiveState=%s\nUnitFileState=%s\n" % (
                "active" if self.active else "inactive",
                "enabled" if self.enabled else "disabled"), ""
        if verb == "is-active":
            return (0 if self.active else 3), "", ""
        self.jobs.append(verb)
        if verb == "stop":
            if self.refuse_stop:
                return 4, "", "Failed to stop rustdesk.service: Operation refused.\n"
            self.active = False
        elif verb == "enable":
            if self.fail_enable:
                return 1, "", "Failed to enable unit: Unit file rustdesk.service is masked.\n"
            self.enabled = True
        elif verb == "reset-failed":
            if self.fail_reset:
                return 1, "", "Failed to reset failed state of unit rustdesk.service: Access denied\n"
            self.start_limit, self.result = False, "success"
        elif verb == "start":
            if self.start_limit:
                self.result = "start-limit-hit"
                return 1, "", ("Job for rustdesk.service failed because start of the service was "
                               "attempted too often.\n")
            if self.fail_start:
                self.result = "exit-code"
                return 1, "", "Job for rustdesk.service failed.\n"
            self.active = True
        return 0, "", ""


def stopped_for(systemd, block):
    """The jobs asked of systemd around `block` (given the unit), and the
    Stop that ended it, if any."""
    try:
        with ServiceStopped(Host(systemd)):
            block(systemd)
    except Stop as e:
        return systemd.jobs, str(e)
    return systemd.jobs, None


def started_by_the_package(systemd):
    systemd.jobs.append("(the package's scripts start it)")
    systemd.active = True


def host_fails(_systemd):
    raise Stop("apt-get install: exit status 100")


# (case, unit, block, jobs asked, Stop, active after)
SERVICE_STOPPED = [
    ("stopped for the block and started after it", Systemd(True), lambda s: None,
     ["stop", "start"], None, True),
    ("started in the block: not started again", Systemd(True), started_by_the_package,
     ["stop", "(the package's scripts start it)"], None, True),
    ("not running: left alone", Systemd(False), lambda s: None, [], None, False),
    ("a refused stop: the block does not run", Systemd(True, refuse_stop=True),
     started_by_the_package, ["stop"],
     "could not stop rustdesk.service (systemctl stop rustdesk.service: exit status 4: "
     "Failed to stop rustdesk.service: Operation refused.); nothing was written, the service "
     "runs as it did", True),
    ("the block fails: started all the same", Systemd(True), host_fails,
     ["stop", "start"], "apt-get install: exit status 100", True),
    ("the block fails and so does the start: both said", Systemd(True, fail_start=True),
     host_fails, ["stop", "start"],
     "apt-get install: exit status 100; and systemctl start rustdesk.service: exit status 1: "
     "Job for rustdesk.service failed.", False),
]


@pytest.mark.parametrize("case,systemd,block,jobs,stop,active", SERVICE_STOPPED,
                         ids=[row[0] for row in SERVICE_STOPPED])
def test_service_stopped(case, systemd, block, jobs, stop, active):
    assert stopped_for(systemd, block) == (jobs, stop)
    assert systemd.active is active


def brought_up(systemd, block, stop=True):
    """As stopped_for, the block's end bringing the service up: also what
    it had to do (enabled, started)."""
    held = []

    def watched(s):
        held.append(signal.SIGTERM in signal.pthread_sigmask(signal.SIG_BLOCK, set()))
        block(s)
    try:
        with ServiceStopped(Host(systemd), bring_up=True, stop=stop) as done:
            watched(systemd)
    except Stop as e:
        return systemd.jobs, str(e), None, held
    return systemd.jobs, None, (done.enabled, done.started), held


# (case, unit, block, stop a running one, jobs asked, Stop, what it had to do,
#  enabled and active after)
BROUGHT_UP = [
    ("off by the client's own switch: enabled and started", Systemd(False, enabled=False),
     lambda s: None, True, ["enable", "start"], None, (True, True), (True, True)),
    ("stopped: started", Systemd(False), lambda s: None, True, ["start"], None, (False, True),
     (True, True)),
    ("running, disabled, nothing written: enabled, not stopped",
     Systemd(True, enabled=False), lambda s: None, False, ["enable"], None, (True, False),
     (True, True)),
    ("running, a write: stopped and started once", Systemd(True), lambda s: None, True,
     ["stop", "start"], None, (False, True), (True, True)),
    ("started in the block: not started again", Systemd(False, enabled=False),
     started_by_the_package, True, ["(the package's scripts start it)", "enable"], None,
     (True, False), (True, True)),
    ("a masked unit: the enable fails, nothing started",
     Systemd(False, enabled=False, fail_enable=True), lambda s: None, True, ["enable"], "systemctl enable rustdesk.service: exit status 1: "
     "Failed to enable unit: Unit file rustdesk.service is masked.", None, (False, False)),
    ("the block fails: brought up all the same, both said", Systemd(False, enabled=False),
     host_fails, True, ["enable", "start"], "apt-get install: exit status 100", None,
     (True, True)),
]


@pytest.mark.parametrize("case,systemd,block,stop,jobs,failure,done,after", BROUGHT_UP,
                         ids=[row[0] for row in BROUGHT_UP])
def test_service_brought_up(case, systemd, block, stop, jobs, failure, done, after):
    got_jobs, got_failure, got_done, held = brought_up(systemd, block, stop)
    assert (got_jobs, got_failure, got_done) == (jobs, failure, done)
    assert (systemd.enabled, systemd.active) == after
    # The ending signals are held in the block, and not after it.
    assert held == [True]
    assert signal.SIGTERM not in signal.pthread_sigmask(signal.SIG_BLOCK, set())


TOO_OFTEN = ("systemctl start rustdesk.service: exit status 1: Job for rustdesk.service failed "
             "because start of the service was attempted too often.")
RETRIED = ["start", "reset-failed", "start"]
# (case, unit, bring_up, jobs asked, Stop, active after, the host's changes)
START_LIMIT = [
    ("after the block's stop: reset-failed, started once more", Systemd(True, start_limit=True),
     False, ["stop"] + RETRIED, None, True, [START_LIMIT_CHANGE]),
    ("brought up: the same", Systemd(False, start_limit=True), True, RETRIED, None, True,
     [START_LIMIT_CHANGE]),
    ("the second start fails too: both calls said",
     Systemd(True, start_limit=True, fail_start=True), False, ["stop"] + RETRIED,
     TOO_OFTEN + "; after systemctl reset-failed rustdesk.service, systemctl start "
     "rustdesk.service: exit status 1: Job for rustdesk.service failed.", False, []),
    ("reset-failed refused: no second start", Systemd(True, start_limit=True, fail_reset=True),
     False, ["stop", "start", "reset-failed"],
     TOO_OFTEN + "; systemctl reset-failed rustdesk.service: exit status 1: Failed to reset "
     "failed state of unit rustdesk.service: Access denied", False, []),
    ("a start failing for another reason: not tried again", Systemd(True, fail_start=True),
     False, ["stop", "start"],
     "systemctl start rustdesk.service: exit status 1: Job for rustdesk.service failed.", False,
     []),
]


@pytest.mark.parametrize("case,systemd,bring_up,jobs,failure,active,changes", START_LIMIT,
                         ids=[row[0] for row in START_LIMIT])
def test_start_refused_for_the_start_limit(case, systemd, bring_up, jobs, failure, active,
                                           changes):
    host = Host(systemd)
    got = None
    try:
        with ServiceStopped(host, bring_up=bring_up):
            pass
    except Stop as e:
        got = str(e)
    assert (systemd.jobs, got, systemd.active, host.changes) == (jobs, failure, active, changes)
