"""The role's variables checked by the module's action, as ansible-playbook
runs it: the role imported without Ansible's own check of its arguments,
over a local host, with the real action plugin. A value the role's
description refuses fails the host with the variable's name before the
module is sent; values that hold get as far as the action's own first check
(no ostrelo_deb given), so nothing reaches a host in either case. The
client's options, which the role does not describe, are checked by the action
itself, after ostrelo_deb is named and before its file is looked for."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

COLLECTION = pathlib.Path(__file__).resolve().parents[4]
COLLECTIONS_DIR = COLLECTION.parents[2]

ROLE_PLAY = """
- name: Rollout
  hosts: all
  gather_facts: false
  tasks:
    - name: Roll ostrelo out
      ansible.builtin.import_role:
        name: quorvel.ostrelo.rollout
        rolespec_validate: false
"""

MODULE_PLAY = """
- name: The module on its own
  hosts: all
  gather_facts: false
  tasks:
    - name: Roll ostrelo out on the host
      quorvel.ostrelo.desk:
        state: present
"""

NO_DEB = "names the package file on the controller; it is required with state=present"
NO_FILE = "names the ostrelo package to roll out, but there is no file"
REFUSED = "Validation of arguments failed (the role quorvel.ostrelo.rollout's variables"


def ansible_env(tmp_path, playbook):
    """The environment of an ansible-playbook run in tmp_path, with the
    playbook written there: this collection only, no configuration of the
    machine's."""
    (tmp_path / "play.yml").write_text(playbook)
    (tmp_path / "ansible.cfg").write_text("")
    return {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "LC_ALL": "C.UTF-8",
            "ANSIBLE_CONFIG": str(tmp_path / "ansible.cfg"),
            "ANSIBLE_LOCAL_TEMP": str(tmp_path / "tmp"),
            "ANSIBLE_COLLECTIONS_PATH": str(COLLECTIONS_DIR),
            "ANSIBLE_COLLECTIONS_SCAN_SYS_PATH": "false", "ANSIBLE_NOCOLOR": "1"}


def play(tmp_path, playbook, variables):
    env = ansible_env(tmp_path, playbook)
    args = ["ansible-playbook", "-i", "desk1,", "-c", "local",
            "-e", "ansible_python_interpreter=" + sys.executable]
    for name, value in variables.items():
        args += ["-e", "%s=%s" % (name, value)]
    p = subprocess.run(args + [str(tmp_path / "play.yml")], cwd=tmp_path, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    return p.returncode, p.stdout


@pytest.mark.parametrize("variables, named", [
    ({"ostrelo_client_service": "on"}, ["ostrelo_client_service"]),
    ({"ostrelo_login_x11": "maybe", "ostrelo_login_x11_restart": "always"},
     ["'ostrelo_login_x11'", "ostrelo_login_x11_restart"]),
    ({"ostrelo_id_timeout": "soon"}, ["ostrelo_id_timeout"]),
    ({"ostrelo_state": "gone", "ostrelo_environment": "nothing"},
     ["ostrelo_state", "ostrelo_environment"]),
])
def test_a_refused_value_fails_the_host_naming_the_variable(tmp_path, variables, named):
    rc, out = play(tmp_path, ROLE_PLAY, variables)
    assert rc == 2, out
    fatal = [x for x in out.splitlines() if x.startswith("fatal: [desk1]")]
    assert len(fatal) == 1 and REFUSED in fatal[0], out
    for name in named:
        assert name in fatal[0], (name, out)
    assert NO_DEB not in out, out


@pytest.mark.parametrize("variables", [
    {},
    # Converted as Ansible's own check converts them, and templated first.
    {"ostrelo_id_timeout": "5", "ostrelo_login_x11": "yes",
     "ostrelo_client_service": "{{ 'run' ~ 'ning' }}"},
])
def test_values_that_hold_pass_the_check(tmp_path, variables):
    rc, out = play(tmp_path, ROLE_PLAY, variables)
    assert rc == 2 and NO_DEB in out and REFUSED not in out, out


def test_the_module_outside_the_role_is_not_held_to_the_roles_variables(tmp_path):
    rc, out = play(tmp_path, MODULE_PLAY, {"ostrelo_client_service": "on"})
    assert rc == 2 and NO_DEB in out and REFUSED not in out, out


# ostrelo_client_proxy's three forms: not given (the role omits the
# argument, and the settings files keep their proxy), null (removed), a proxy.
ABSENT = object()
PROXIES = [("proxy not given", ABSENT), ("proxy null", None),
           ("proxy given", {"url": "socks5://proxy.example.org:1080"})]
# (case, ostrelo_client_options, words of the refusal; None: none)
OPTIONS = [
    ("a server option", {"key": "x"}, "key comes from the ostrelo package"),
    ("the client's off switch", {"stop-service": "Y"},
     "stop-service is the client's own off switch"),
    ("a custom client's built-in name", {"hide-tray": "Y"},
     "hide-tray is read only from a custom client's built-in settings"),
    ("an option the client reads", {"approve-mode": "password"}, None),
]


def test_a_refused_client_option_fails_the_host_whatever_the_proxy(tmp_path):
    # One host a case, each with its own variables, in one run.
    hosts = {}
    for i, (_case, options, _words) in enumerate(OPTIONS):
        for j, (_form, proxy) in enumerate(PROXIES):
            variables = {"ansible_connection": "local", "ostrelo_client_options": options}
            if proxy is not ABSENT:
                variables["ostrelo_client_proxy"] = proxy
            hosts["desk%d-%d" % (i, j)] = variables
    (tmp_path / "hosts.yml").write_text(json.dumps({"all": {"hosts": hosts}}))
    env = ansible_env(tmp_path, ROLE_PLAY)
    # A package file that is not there: a host that gets past the options
    # fails on it, before anything is sent to the host.
    p = subprocess.run(["ansible-playbook", "-i", str(tmp_path / "hosts.yml"),
                        "-e", "ansible_python_interpreter=" + sys.executable,
                        "-e", "ostrelo_deb=" + str(tmp_path / "ostrelo_1.0.0_amd64.deb"),
                        str(tmp_path / "play.yml")],
                       cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, check=False)
    assert p.returncode == 2, p.stdout
    fatal = {}
    for line in p.stdout.splitlines():
        if line.startswith("fatal: ["):
            fatal[line[len("fatal: ["):line.index("]")]] = line
    for i, (case, _options, words) in enumerate(OPTIONS):
        for j, (form, _proxy) in enumerate(PROXIES):
            line = fatal.get("desk%d-%d" % (i, j), "")
            if words is None:
                assert NO_FILE in line, (case, form, p.stdout)
            else:
                assert words in line and "nothing was changed on the host" in line, (
                    case, form, p.stdout)
                assert NO_FILE not in line, (case, form, p.stdout)
