"""A failed command on the host: one line of text, its status and output kept."""
from __future__ import annotations

from ansible_collections.quorvel.ostrelo.plugins.module_utils.host import Host, Stop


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
