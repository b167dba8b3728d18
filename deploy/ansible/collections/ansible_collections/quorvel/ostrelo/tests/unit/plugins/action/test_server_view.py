"""The action quorvel.ostrelo.server_view as Ansible runs it, over local
hosts whose desk results a play sets: what it asks, and why it asks
nothing - switched off, check mode, no IDs, a host to ask from that the
inventory lacks, a server whose name is a loopback address."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

COLLECTIONS = pathlib.Path(__file__).resolve().parents[6]

PLAYBOOK = """
- name: The server's list
  hosts: all
  gather_facts: false
  tasks:
    - name: A desk's result
      ansible.builtin.set_fact:
        ostrelo_desk:
          register_wait: 0
          rendezvous_server: "{{ server }}"
          outcome: {id: "{{ desk_id | default(omit) }}"}
    - name: Ask the server which desks it lists
      quorvel.ostrelo.server_view: "{{ view_args }}"
      run_once: true
      register: view
    - name: Keep the answer
      ansible.builtin.copy:
        content: "{{ view | to_json }}"
        dest: "{{ out }}"
        mode: "0600"
      run_once: true
      check_mode: false
"""

LOOPBACK = "loopback address 127.0.0.1: the server answers its text console there"

# (case, host -> its ID or None, the server's setting, the action's
#  arguments, more options, (attempted, why, host -> (sees, why)))
CASES = [
    ("switched off", {"pc1": "111"}, "198.18.0.1", {"enabled": False}, [],
     (False, "not asked: ostrelo_server_view is false",
      {"pc1": (None, "not asked: ostrelo_server_view is false")})),
    ("check mode", {"pc1": "111"}, "198.18.0.1", {}, ["--check"],
     (False, "not asked in check mode", {"pc1": (None, "not asked in check mode")})),
    ("no desk gave an ID", {"pc1": None, "pc2": None}, "198.18.0.1", {}, [],
     (False, "not asked: no desk gave a client ID",
      {"pc1": (None, "no client ID to ask about"), "pc2": (None, "no client ID to ask about")})),
    ("a host to ask from that the inventory lacks", {"pc1": "111"}, "198.18.0.1",
     {"from_host": "elsewhere"}, [],
     (False, "not asked: ostrelo_server_view_from names elsewhere, which is not in the "
      "inventory", {"pc1": (None, "not asked: ostrelo_server_view_from names elsewhere, which "
                            "is not in the inventory")})),
    ("a loopback address: the text console, not asked", {"pc1": "111", "pc2": None},
     "localhost:21116", {}, [],
     (True, LOOPBACK, {"pc1": (None, LOOPBACK), "pc2": (None, "no client ID to ask about")})),
]


def run(tmp, hosts, server, view_args, more):
    inventory = {"all": {"hosts": {
        name: dict({"ansible_connection": "local", "ansible_python_interpreter": sys.executable,
                    "server": server}, **({"desk_id": i} if i else {}))
        for name, i in hosts.items()}}}
    (tmp / "hosts.json").write_text(json.dumps(inventory))
    (tmp / "play.yml").write_text(PLAYBOOK)
    (tmp / "vars.json").write_text(json.dumps({"view_args": view_args,
                                               "out": str(tmp / "view.json")}))
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp), "LC_ALL": "C.UTF-8",
           "ANSIBLE_LOCAL_TEMP": str(tmp / "tmp"), "ANSIBLE_COLLECTIONS_PATH": str(COLLECTIONS),
           "ANSIBLE_COLLECTIONS_SCAN_SYS_PATH": "false", "ANSIBLE_NOCOLOR": "1"}
    p = subprocess.run(["ansible-playbook", "-i", str(tmp / "hosts.json"), "-e",
                        "@" + str(tmp / "vars.json"), *more, str(tmp / "play.yml")], cwd=tmp,
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       check=False)
    return p


@pytest.mark.parametrize("hosts,server,view_args,more,want", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_what_is_asked(tmp_path, hosts, server, view_args, more, want):
    p = run(tmp_path, hosts, server, view_args, more)
    assert p.returncode == 0, p.stdout
    got = json.loads((tmp_path / "view.json").read_text())
    view = got["server_view"]
    assert (view["attempted"], view["why"], view["seen"]) == (want[0], want[1], None), got
    assert view["asked"] == [i for i in hosts.values() if i], got
    assert {h: (v["sees"], v["why"]) for h, v in got["server_sees"].items()} == want[2], got
    assert got["changed"] is False


def test_a_bound_that_is_not_positive_is_refused(tmp_path):
    p = run(tmp_path, {"pc1": "111"}, "198.18.0.1", {"timeout": 0}, [])
    assert p.returncode != 0
    assert "timeout (ostrelo_server_timeout) must be a number of seconds greater than 0" \
        in p.stdout, p.stdout
