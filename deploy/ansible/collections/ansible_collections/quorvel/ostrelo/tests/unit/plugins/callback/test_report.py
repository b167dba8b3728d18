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

# The run-once step of the server's list hands back what `fake_view` gives.
FAKE_VIEW_ACTION = '''
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        result.update(task_vars["fake_view"])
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
    - name: Ask the server which desks it lists
      quorvel.ostrelo.server_view:
      run_once: true
      when: fake_view is defined
"""


def outcome(host, result, changed=False, id_=None, **more):
    """A host's outcome as the module gives it; only what the callback
    reports from it. Ready unless its blockers are given."""
    more.setdefault("ready", not more.get("blockers"))
    return dict({"host": host, "time": "2026-12-17T10:00:00Z", "rc": 0, "result": result,
                 "changed": changed, "changes": [], "user": "ana", "user_source": "session",
                 "id": id_, "client_version": "1.4.6", "session_type": "x11",
                 "password": None, "warnings": [], "errors": [], "file": "", "sent": [],
                 "blockers": []}, **more)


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
            (collections / "plugins" / "action" / "server_view.py").write_text(FAKE_VIEW_ACTION)
            (tmp_path / "play.yml").write_text(PLAYBOOK)
            (tmp_path / "ansible.cfg").write_text("")

    def __call__(self, hosts, *args, view=None):
        if view is not None:
            (self.tmp / "view.json").write_text(json.dumps({"fake_view": view}))
            args += ("-e", "@" + str(self.tmp / "view.json"))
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
        self.out = p.stdout
        return p.stdout[p.stdout.index("OSTRELO SUMMARY"):]

    def lines(self):
        return [json.loads(x) for x in self.report.read_text(encoding="utf-8").splitlines()]


@pytest.fixture(name="run")
def fixture_run(tmp_path):
    return Run(tmp_path)


def rows(summary):
    """The summary's table: host -> its row's words."""
    lines = summary.splitlines()
    table = lines[[x.split()[:1] for x in lines].index(["HOST"]) + 1:]
    return {line.split()[0]: line for line in table[:table.index("") if "" in table else None]}


def last_line(summary):
    return [x for x in summary.splitlines() if x.strip()][-1]


def test_report_and_summary(run):
    summary = run({
        "desk1": {"changed": True, "outcome": outcome("desk1", "installed", True, "111222333",
                                                      changes=["installed ostrelo 1.0.0"])},
        "desk2": {"outcome": outcome("desk2", "already installed", id_="444555666")},
        "desk3": {"failed": True, "msg": "apt-get failed",
                  "outcome": outcome("desk3", "failed", errors=["apt-get: exit status 100"],
                                     blockers=["host failed", "service not running"])},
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
    # The module's verdict as it gave it; the callback's for the hosts
    # without an outcome.
    assert [(x["ready"], x["blockers"]) for x in lines] == [
        (True, []), (True, []), (False, ["host failed", "service not running"]),
        (False, ["host failed"]), (False, ["no answer"]), (False, ["not attempted"])], lines
    assert summary.splitlines()[1] == "ready: 2 of 6 hosts", summary
    assert "not ready" not in table["desk1"] + table["desk2"], summary
    for host, blockers in (("desk3", "host failed, service not running"),
                           ("desk4", "host failed"), ("desk5", "no answer"),
                           ("desk6", "not attempted")):
        assert table[host].split("  ")[-1].startswith("not ready: %s | " % blockers) or \
            table[host].endswith("not ready: %s" % blockers), summary
    # Without a retry file the hosts to run again are named on the command.
    assert last_line(summary) == (
        "run again (4 host(s) failed, did not answer or were not attempted): ansible-playbook "
        "-i hosts.json play.yml --limit desk3,desk4,desk5,desk6 (with this run's -e and other "
        "options)"), summary


def recap(out):
    """Ansible's recap: host -> {ok, changed, failed, ...} as numbers."""
    text = out[out.index("PLAY RECAP"):out.index("OSTRELO SUMMARY")]
    got = {}
    for line in text.splitlines()[1:]:
        if ":" in line:
            host, counts = line.split(":", 1)
            got[host.strip()] = {k: int(v) for k, v in (x.split("=") for x in counts.split())}
    return got


def test_the_recap_counts_what_a_failed_host_changed(run):
    # A host whose rollout failed fails in the module's own task; what it
    # changed before it failed still counts as changed, once.
    run({
        "done": {"changed": True, "outcome": outcome("done", "installed", True)},
        "broke": {"failed": True, "changed": True, "msg": "ostrelo ended with exit status 1",
                  "outcome": outcome("broke", "failed", True, blockers=["host failed"])},
        "early": {"failed": True, "changed": False, "msg": "this host has no account ana",
                  "outcome": outcome("early", "failed", blockers=["host failed"])},
        "crash": {"failed": True, "changed": True, "msg": "MODULE FAILURE"},
        "same": {"outcome": outcome("same", "already installed")},
    })
    got = {h: (r["ok"], r["changed"], r["failed"]) for h, r in recap(run.out).items()}
    assert got == {"done": (1, 1, 0), "broke": (0, 1, 1), "early": (0, 0, 1),
                   "crash": (0, 0, 1), "same": (1, 0, 0)}, run.out
    assert "statistics were not found" not in run.out, run.out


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
    assert "for a restart of gdm3" not in summary, summary
    assert "desk2" in rows(summary)["desk1"], summary
    # Connections may reach the wrong desk: not ready, whatever else holds.
    verdicts = {x["host"]: (x.get("ready"), x.get("blockers")) for x in run.lines()}
    assert all(verdicts["desk%d" % i] == (False, ["client ID shared with another host"])
               for i in (1, 2, 3)), verdicts
    assert all(verdicts["desk%d" % i] == (True, []) for i in (4, 5, 6)), verdicts
    assert "ready: 3 of 6 hosts" in summary.splitlines(), summary
    assert "not ready: client ID shared with another host | " in rows(summary)["desk1"], summary


def test_check_mode_leaves_the_report_and_shows_its_ids(run):
    before = json.dumps({"host": "desk1", "result": "installed", "id": "999000111"}) + "\n"
    run.report.write_text(before)
    retry = run.tmp / "retry.txt"
    retry.write_text("desk9\n")
    summary = run({"desk1": {"outcome": outcome("desk1", "unchanged")},
                   "desk2": {"changed": True, "outcome": outcome(
                       "desk2", "would install", True, blockers=["Wayland session"])},
                   "desk3": {"unreachable": True, "msg": "ssh: connect to host desk3: timed out"}},
                  "--check", "-e", "ostrelo_retry=" + str(retry))
    assert run.report.read_text(encoding="utf-8") == before, run.report.read_text()
    assert retry.read_text() == "desk9\n"
    assert "check mode: nothing was changed" in summary, summary
    assert "3 host(s): would install 1, would configure 0, unchanged 1, failed 0, " \
        "unreachable 1" in summary, summary
    assert "999000111" in rows(summary)["desk1"], summary
    assert summary.splitlines()[1] == "would be ready: 1 of 3 hosts", summary
    assert "would not be ready: Wayland session" in rows(summary)["desk2"], summary
    assert "would not be ready: no answer | " in rows(summary)["desk3"], summary
    assert "run again" not in summary, summary


def test_the_hosts_to_run_again_go_into_the_retry_file_until_a_run_has_none(run):
    retry = run.tmp / "retry.txt"
    arg = ("-e", "ostrelo_retry=" + str(retry))
    done = {"outcome": outcome("desk1", "already installed", id_="1")}
    hosts = {
        "desk1": done,
        "desk2": {"failed": True, "msg": "ostrelo failed",
                  "outcome": outcome("desk2", "failed", blockers=["host failed"])},
        "desk3": {"failed": True, "msg": "Could not decrypt the vaulted variable"},
        "desk4": {"unreachable": True, "msg": "ssh: connect to host desk4: No route to host"},
        "desk5": None,
        # Completed, not ready: running it again would not change that.
        "desk6": {"outcome": outcome("desk6", "already installed", blockers=["no client ID"])},
    }
    summary = run(hosts, *arg)
    assert retry.read_text() == "desk2\ndesk3\ndesk4\ndesk5\n"
    assert retry.stat().st_mode & 0o777 == 0o644, oct(retry.stat().st_mode)
    assert last_line(summary) == (
        "run again (4 host(s) failed, did not answer or were not attempted): ansible-playbook "
        "-i hosts.json play.yml --limit @%s (with this run's -e and other options)" % retry), \
        summary

    # As the line says: only those hosts run; the one that completes now
    # leaves the file, which keeps its mode.
    retry.chmod(0o600)
    hosts["desk2"] = {"outcome": outcome("desk2", "installed", True, "2")}
    summary = run(hosts, "--limit", "@%s" % retry, *arg)
    assert sorted(rows(summary)) == ["desk2", "desk3", "desk4", "desk5"], summary
    assert retry.read_text() == "desk3\ndesk4\ndesk5\n"
    assert retry.stat().st_mode & 0o777 == 0o600, oct(retry.stat().st_mode)
    assert sorted(x["host"] for x in run.lines()) == ["desk%d" % i for i in range(1, 7)]

    # A run with nothing to run again removes the file.
    clean = {h: {"outcome": outcome(h, "already installed", id_=h[-1])} for h in hosts}
    summary = run(clean, *arg)
    assert not retry.exists()
    assert last_line(summary) == "nothing to run again: removed %s" % retry, summary
    summary = run(clean, *arg)
    assert last_line(summary) == "nothing to run again", summary
    assert [x for x in run.tmp.iterdir() if x.name.startswith(".ostrelo-")] == []


def test_a_retry_file_that_cannot_be_written_is_a_warning(run):
    retry = run.tmp / "no-such-dir" / "retry.txt"
    summary = run({"desk1": {"outcome": outcome("desk1", "already installed", id_="1")},
                   "desk2": {"unreachable": True, "msg": "ssh: connect to host desk2: refused"}},
                  "-e", "ostrelo_retry=" + str(retry))
    # (Ansible's warnings go to the standard error, which is not buffered,
    # wrapped at any space or hyphen.)
    warning = "[WARNING]: ostrelo retry file: writing %s failed: No such file or directory" % retry
    assert "".join(warning.split()) in "".join(run.out.split()), run.out
    assert last_line(summary).startswith("run again (1 host(s) failed"), summary
    assert last_line(summary).endswith("--limit desk2 (with this run's -e and other options)")
    assert [x["host"] for x in run.lines()] == ["desk1", "desk2"]


def test_the_desks_waiting_for_a_restart_of_gdm3_are_counted(run):
    waiting = ["Wayland login screen until gdm3 restarts"]
    summary = run({
        "desk1": {"outcome": outcome("desk1", "installed", True, "1", reboot_needed=True,
                                     blockers=waiting, login_screen="x11 after a restart")},
        "desk2": {"outcome": outcome("desk2", "already installed", id_="2", reboot_needed=False,
                                     login_screen="x11")},
        "desk3": {"outcome": outcome("desk3", "already installed", id_="3", reboot_needed=True,
                                     blockers=waiting, login_screen="x11 after a restart")},
    })
    assert ("2 host(s) wait for a restart of gdm3 (or a reboot) before their login screen runs "
            "on X11: desk1, desk3") in summary.splitlines(), summary
    assert "not ready: Wayland login screen until gdm3 restarts" in rows(summary)["desk1"]
    assert "ready: 1 of 3 hosts" in summary.splitlines(), summary


def test_the_display_managers_waited_for_are_named(run):
    summary = run({
        "desk1": {"outcome": outcome("desk1", "installed", True, "1", reboot_needed=True,
                                     display_manager="gdm3")},
        "desk2": {"outcome": outcome("desk2", "installed", True, "2", reboot_needed=True,
                                     display_manager="sddm")},
        "desk3": {"outcome": outcome("desk3", "installed", True, "3", reboot_needed=True,
                                     display_manager="sddm")},
    })
    assert ("3 host(s) wait for a restart of gdm3 or sddm (or a reboot) before their login "
            "screen runs on X11: desk1, desk2, desk3") in summary.splitlines(), summary


def test_the_desks_that_register_over_tcp_are_counted(run):
    summary = run({
        "desk1": {"outcome": outcome("desk1", "installed", True, "1",
                                     tcp_registration=["a proxy ([socks])"])},
        "desk2": {"outcome": outcome("desk2", "already installed", id_="2",
                                     tcp_registration=[])},
        "desk3": {"outcome": outcome("desk3", "already installed", id_="3", tcp_registration=[
            "disable-udp = 'Y'", "allow-websocket = 'Y' (WebSocket)"])},
        "desk4": {"outcome": outcome("desk4", "already installed", id_="4")},
    })
    assert ("2 host(s) register with the server over TCP, which the open-source RustDesk "
            "server does not take (see NOTES): desk1 (a proxy ([socks])), desk3 (disable-udp = "
            "'Y', allow-websocket = 'Y' (WebSocket))") in summary.splitlines(), summary
    assert [x["tcp_registration"] for x in run.lines()] == [
        ["a proxy ([socks])"], [], ["disable-udp = 'Y'", "allow-websocket = 'Y' (WebSocket)"],
        None]


def test_no_tcp_line_where_every_desk_registers_over_udp(run):
    summary = run({"desk1": {"outcome": outcome("desk1", "already installed", id_="1",
                                                tcp_registration=[])}})
    assert "over TCP" not in summary, summary


def view(seen=None, why=None, attempted=True, sees=None):
    """The run-once step's result: the server's answer, and each host's."""
    return {"changed": False, "server_view": {
        "from": "controller", "server": "rd.example", "asked": sorted(seen or {}),
        "address": "198.18.0.1", "port": 21115, "seen": seen, "why": why,
        "attempted": attempted}, "server_sees": sees or {}}


LOOPBACK = "loopback address 127.0.0.1: the server answers its text console there"
NOT_SEEN = "not seen by the server"
SHARED = "client ID shared with another host"

# (case, host -> (its ID, its own blockers), the step's result, host ->
#  (server_sees, server_sees_why, blockers), the summary's first line)
SERVER_VIEWS = [
    ("seen, not seen, no ID",
     {"desk1": ("1", []), "desk2": ("2", []), "desk3": (None, ["no client ID"])},
     view({"1": True, "2": False}, sees={
         "desk1": {"sees": True, "why": None}, "desk2": {"sees": False, "why": None},
         "desk3": {"sees": None, "why": "no client ID to ask about"}}),
     {"desk1": (True, None, []), "desk2": (False, None, [NOT_SEEN]),
      "desk3": (None, "no client ID to ask about", ["no client ID"])},
     "ready: 1 of 3 hosts; the server sees 1"),
    ("not seen after the desk's own blockers",
     {"desk1": ("1", ["Wayland session", "never registered"])},
     view({"1": False}, sees={"desk1": {"sees": False, "why": None}}),
     {"desk1": (False, None, ["Wayland session", "never registered", NOT_SEEN])},
     "ready: 0 of 1 hosts; the server sees 0"),
    ("the server could not be asked: said once",
     {"desk1": ("1", []), "desk2": ("2", [])},
     view(None, LOOPBACK, sees={"desk1": {"sees": None, "why": LOOPBACK},
                                "desk2": {"sees": None, "why": LOOPBACK}}),
     {"desk1": (None, LOOPBACK, []), "desk2": (None, LOOPBACK, [])},
     "ready: 2 of 2 hosts; the server could not be asked: " + LOOPBACK),
    ("not asked",
     {"desk1": ("1", [])},
     view(None, "not asked: ostrelo_server_view is false", attempted=False,
          sees={"desk1": {"sees": None, "why": "not asked: ostrelo_server_view is false"}}),
     {"desk1": (None, "not asked: ostrelo_server_view is false", [])},
     "ready: 1 of 1 hosts; the server was not asked: ostrelo_server_view is false"),
    # Two desks with one ID: the server sees the one ID; neither is ready.
    ("one cloned ID, seen",
     {"desk1": ("5", []), "desk2": ("5", [])},
     view({"5": True}, sees={"desk1": {"sees": True, "why": None},
                             "desk2": {"sees": True, "why": None}}),
     {"desk1": (True, None, [SHARED]), "desk2": (True, None, [SHARED])},
     "ready: 0 of 2 hosts; the server sees 1"),
]


@pytest.mark.parametrize("desks,result,want,first", [c[1:] for c in SERVER_VIEWS],
                         ids=[c[0] for c in SERVER_VIEWS])
def test_the_servers_list_judged_into_each_desk(run, desks, result, want, first):
    summary = run({h: {"outcome": outcome(h, "already installed", id_=i, blockers=b)}
                   for h, (i, b) in desks.items()}, view=result)
    got = {x["host"]: (x["server_sees"], x["server_sees_why"], x["blockers"])
           for x in run.lines()}
    assert got == want, summary
    assert {x["host"]: x["ready"] for x in run.lines()} == {h: not w[2] for h, w in want.items()}
    assert summary.splitlines()[1] == first, summary
    # Each row of a desk that is not ready names its blockers, the server's
    # with them; the reason it could not be asked is said once, not per row.
    for host, (_sees, why, blockers) in want.items():
        if blockers:
            assert "not ready: %s" % ", ".join(blockers) in rows(summary)[host], summary
        if why:
            assert why not in rows(summary)[host], summary
