"""The callback quorvel.ostrelo.report as Ansible drives it: ansible-playbook
runs a play of the module quorvel.ostrelo.desk over local hosts, in a copy of
the collection whose action plugin only hands back the result each host's
variable `fake` gives (an outcome, a failure before one, an unreachable
host), and the report file and the summary are checked."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

COLLECTION = pathlib.Path(__file__).resolve().parents[4]

FAKE_ACTION = '''
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        result.update(task_vars["fake"])
        return result
'''

PLAYBOOK = """
- name: Rollout
  hosts: all
  gather_facts: false
  tasks:
    - name: Roll ostrelo out on the host
      quorvel.ostrelo.desk:
        deb: ostrelo_1.0.0_amd64.deb
      when: fake is defined
"""


def outcome(host, result, changed=False, id_=None, **more):
    """A host's outcome as the module gives it; only what the callback
    reports from it."""
    return dict({"host": host, "time": "2026-12-17T10:00:00Z", "rc": 0, "result": result,
                 "changed": changed, "changes": [], "user": "ana", "user_source": "session",
                 "id": id_, "client_version": "1.4.6", "session_type": "x11",
                 "password": None, "warnings": [], "errors": [], "file": "", "sent": []},
                **more)


class Run:
    """ansible-playbook over the hosts {name: fake result or None (the task
    skipped)}, with the report file `report`."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.report = tmp_path / "rollout.jsonl"
        collections = tmp_path / "collections" / "ansible_collections" / "quorvel" / "ostrelo"
        if not collections.exists():
            shutil.copytree(COLLECTION / "plugins", collections / "plugins")
            shutil.copytree(COLLECTION / "meta", collections / "meta")
            (collections / "plugins" / "action" / "desk.py").write_text(FAKE_ACTION)
            (tmp_path / "play.yml").write_text(PLAYBOOK)
            (tmp_path / "ansible.cfg").write_text("")

    def __call__(self, hosts, *args):
        inventory = {"all": {"hosts": {
            name: dict({"ansible_connection": "local", "ansible_python_interpreter":
                        sys.executable}, **({"fake": fake} if fake is not None else {}))
            for name, fake in hosts.items()}}}
        (self.tmp / "hosts.json").write_text(json.dumps(inventory))
        env = {"PATH": os.environ["PATH"], "HOME": str(self.tmp), "LC_ALL": "C.UTF-8",
               "ANSIBLE_CONFIG": str(self.tmp / "ansible.cfg"),
               "ANSIBLE_LOCAL_TEMP": str(self.tmp / "tmp"),
               "ANSIBLE_COLLECTIONS_PATH": str(self.tmp / "collections"),
               "ANSIBLE_COLLECTIONS_SCAN_SYS_PATH": "false",
               "ANSIBLE_CALLBACKS_ENABLED": "quorvel.ostrelo.report",
               "ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORKS": "8"}
        p = subprocess.run(["ansible-playbook", "-i", str(self.tmp / "hosts.json"),
                            "-e", "ostrelo_report=" + str(self.report), *args,
                            str(self.tmp / "play.yml")],
                           cwd=self.tmp, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, check=False)
        assert "OSTRELO SUMMARY" in p.stdout, p.stdout
        return p.stdout[p.stdout.index("OSTRELO SUMMARY"):]

    def lines(self):
        return [json.loads(x) for x in self.report.read_text(encoding="utf-8").splitlines()]


@pytest.fixture(name="run")
def fixture_run(tmp_path):
    return Run(tmp_path)


def rows(summary):
    """The summary's table: host -> its row's words."""
    return {line.split()[0]: line for line in summary.splitlines()[2:]
            if line and not line.startswith(("HOST", "\n")) and "host(s)" not in line}


def test_report_and_summary(run):
    summary = run({
        "desk1": {"changed": True, "outcome": outcome("desk1", "installed", True, "111222333",
                                                      changes=["installed ostrelo 1.0.0"])},
        "desk2": {"outcome": outcome("desk2", "already installed", id_="444555666")},
        "desk3": {"failed": True, "msg": "apt-get failed",
                  "outcome": outcome("desk3", "failed", errors=["apt-get: exit status 100"])},
        "desk4": {"failed": True, "msg": "Could not decrypt the vaulted variable\ndetails"},
        "desk5": {"unreachable": True, "msg": "ssh: connect to host desk5: No route to host"},
        "desk6": None,
    })
    lines = run.lines()
    assert [x["host"] for x in lines] == ["desk%d" % i for i in range(1, 7)], lines
    by_host = {x["host"]: x for x in lines}
    assert [(x["result"], x["changed"], x["id"]) for x in lines] == [
        ("installed", True, "111222333"), ("already installed", False, "444555666"),
        ("failed", False, None), ("failed", False, None), ("unreachable", False, None),
        ("not attempted", False, None)], lines
    assert by_host["desk1"]["changes"] == ["installed ostrelo 1.0.0"], lines
    assert by_host["desk3"]["errors"] == ["apt-get: exit status 100"], lines
    assert "Could not decrypt the vaulted variable" in by_host["desk4"]["errors"][0], lines
    assert "No route to host" in by_host["desk5"]["errors"][0], lines
    assert all(x["warnings"] == [] for x in lines), lines
    assert "6 host(s): installed 1, already installed 1, failed 2, unreachable 1, " \
        "not attempted 1" in summary, summary
    table = rows(summary)
    assert table["desk1"].split()[1:3] == ["installed", "yes"], summary
    assert "111222333" in table["desk1"] and "installed ostrelo 1.0.0" in table["desk1"], summary
    assert "ana (session)" in table["desk2"], summary
    assert "No route to host" in table["desk5"], summary
    assert "share their ID" not in summary, summary


def test_a_run_replaces_its_hosts_lines_and_keeps_the_others(run):
    run.report.write_text(
        json.dumps({"host": "old", "result": "installed", "id": "1"}) + "\n"
        + json.dumps({"host": "desk1", "result": "installed", "id": "2"}) + "\n"
        + "not json, kept\n")
    run.report.chmod(0o600)
    run({"desk2": {"outcome": outcome("desk2", "installed", True, "3")},
         "desk1": {"outcome": outcome("desk1", "already installed", id_="2")}})
    text = run.report.read_text(encoding="utf-8").splitlines()
    assert json.loads(text[0]) == {"host": "old", "result": "installed", "id": "1"}, text
    assert json.loads(text[1])["result"] == "already installed", text
    assert text[2] == "not json, kept", text
    assert json.loads(text[3])["host"] == "desk2", text
    assert len(text) == 4, text
    assert run.report.stat().st_mode & 0o777 == 0o600, oct(run.report.stat().st_mode)


def test_cloned_ids_are_flagged(run):
    # desk1 and desk2 share an ID in this run; desk3 shares one with a host
    # the report keeps from an earlier run; desk4's own earlier line with
    # its ID does not count; hosts without an ID never share one.
    run.report.write_text(
        json.dumps({"host": "elsewhere", "result": "installed", "id": "777"}) + "\n"
        + json.dumps({"host": "desk4", "result": "installed", "id": "888"}) + "\n")
    summary = run({
        "desk1": {"outcome": outcome("desk1", "installed", True, "555")},
        "desk2": {"outcome": outcome("desk2", "already installed", id_="555")},
        "desk3": {"outcome": outcome("desk3", "already installed", id_="777")},
        "desk4": {"outcome": outcome("desk4", "already installed", id_="888")},
        "desk5": {"outcome": outcome("desk5", "already installed")},
        "desk6": {"outcome": outcome("desk6", "already installed")},
    })
    warned = {x["host"]: x.get("warnings") for x in run.lines()}
    assert warned["elsewhere"] is None, warned      # kept as it was
    assert [w for w in warned["desk1"] if "555" in w and "desk2" in w], warned
    assert [w for w in warned["desk2"] if "555" in w and "desk1" in w], warned
    assert [w for w in warned["desk3"] if "777" in w and "elsewhere" in w], warned
    assert warned["desk4"] == warned["desk5"] == warned["desk6"] == [], warned
    assert all(len(warned[h]) == 1 for h in ("desk1", "desk2", "desk3")), warned
    assert "3 host(s) share their ID with another host of the report" in summary, summary
    assert "desk2" in rows(summary)["desk1"], summary


def test_check_mode_leaves_the_report_and_shows_its_ids(run):
    before = json.dumps({"host": "desk1", "result": "installed", "id": "999000111"}) + "\n"
    run.report.write_text(before)
    summary = run({"desk1": {"outcome": outcome("desk1", "unchanged")},
                   "desk2": {"changed": True, "outcome": outcome("desk2", "would install",
                                                                 True)}}, "--check")
    assert run.report.read_text(encoding="utf-8") == before, run.report.read_text()
    assert "check mode: nothing was changed" in summary, summary
    assert "2 host(s): would install 1, would configure 0, unchanged 1" in summary, summary
    assert "999000111" in rows(summary)["desk1"], summary
