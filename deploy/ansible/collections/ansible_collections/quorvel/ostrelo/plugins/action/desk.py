# The controller's half of quorvel.ostrelo.desk: reads the ostrelo package on
# the controller, runs the module on the host once, and only when the host
# needs the package and has no copy of it sends the package and runs the
# module again.
from __future__ import annotations

import os

from ansible import constants as C
from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_native
from ansible.plugins.action import ActionBase

from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_options as co
from ansible_collections.quorvel.ostrelo.plugins.module_utils.client_password import problem
from ansible_collections.quorvel.ostrelo.plugins.module_utils.desk_options import OPTIONS
from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as schema
from ansible_collections.quorvel.ostrelo.plugins.plugin_utils import client_deb
from ansible_collections.quorvel.ostrelo.plugins.plugin_utils.deb import DebError, read_package
from ansible_collections.quorvel.ostrelo.plugins.plugin_utils.role_check import (
    role_variable_problems)

MODULE = "quorvel.ostrelo.desk"

ACTION_OPTIONS = dict(OPTIONS, deb={"type": "path"}, client_options={"type": "raw"},
                      client_proxy={"type": "raw", "no_log": True}, **client_deb.OPTIONS)


def _plain(value):
    """A vaulted value as its text; every other value as it is."""
    if type(value).__name__ == "AnsibleVaultEncryptedUnicode":
        return to_native(value)
    return value


# A null templated by the role into a task argument: None, or its text where
# Ansible's templating renders it as a string.
NULLS = (None, "", "None")


def client_wish(args, proxy_given):
    """(module arguments, warnings) of client_options and client_proxy, the
    secrets apart; AnsibleActionFail naming the option where one is refused."""
    options = args["client_options"]
    if isinstance(options, dict):
        options = {k: _plain(v) for k, v in options.items()}
    elif isinstance(options, str) and options in NULLS:
        options = None
    proxy = args["client_proxy"]
    if isinstance(proxy, str) and proxy in NULLS:
        proxy = None
    if isinstance(proxy, dict):
        proxy = {k: _plain(v) for k, v in proxy.items()}
    errors, warnings = co.option_problems(options)
    if proxy_given:
        errors += co.proxy_problems(proxy)
    if errors:
        raise AnsibleActionFail("; ".join(errors) + " (in the role quorvel.ostrelo.rollout; "
                                "nothing was changed on the host)")
    options = options or {}
    out = {"client_options": {k: v for k, v in options.items() if not co.secret(k)},
           "client_secret_options": {k: v for k, v in options.items() if co.secret(k)},
           "client_proxy_state": "keep" if not proxy_given else "remove" if proxy is None
           else "set"}
    if isinstance(proxy, dict):
        out["client_proxy"] = {"url": proxy["url"], "username": proxy.get("username") or ""}
        out["client_proxy_password"] = proxy.get("password") or ""
    return out, warnings


def package_path(deb):
    """The package file on the controller that deb names: a relative path is
    taken from the directory ansible-playbook was started in, as the shell
    there takes it."""
    path = os.path.join(os.getcwd(), deb)
    if os.path.isfile(path):
        return path
    where = "" if os.path.isabs(deb) else (
        " (a relative ostrelo_deb is taken from the directory ansible-playbook was started "
        "in, %s)" % os.getcwd())
    raise AnsibleActionFail("ostrelo_deb names the ostrelo package to roll out, but there is "
                            "no file %s on the controller%s; pass the package file's absolute "
                            "path, for example -e ostrelo_deb=/srv/packages/%s"
                            % (path, where, os.path.basename(deb) or "ostrelo_1.0.0_amd64.deb"))


class ActionModule(ActionBase):
    # Files are sent only to a host that needs a package, into a directory
    # made then: a host that needs none (every re-run) gets no temporary
    # directory, and no two commands to make and remove one.
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(ACTION_OPTIONS)

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        del tmp
        # The role's variables first, by their own names: before anything
        # else is read or done, on the controller or on the host.
        why = role_variable_problems(self._task, self._templar, task_vars or {})
        if why:
            result.update(failed=True, changed=False, msg=why)
            return result
        args = self.validate_argument_spec(argument_spec=ACTION_OPTIONS)[1]
        if args["state"] == "present" and not args["deb"]:
            raise AnsibleActionFail("deb (ostrelo_deb in the role quorvel.ostrelo.rollout) "
                                    "names the package file on the controller; it is required "
                                    "with state=present")
        if args["id_timeout"] < 1:
            raise AnsibleActionFail("id_timeout must be a whole number of seconds, at least 1")
        if not 0 <= args["register_wait"] <= 600:
            raise AnsibleActionFail("register_wait (ostrelo_register_wait) must be a whole number "
                                    "of seconds from 0 to 600")
        if not args["server_timeout"] > 0:
            raise AnsibleActionFail("server_timeout must be a number of seconds greater than 0")

        module_args = {k: args[k] for k in OPTIONS}
        warnings = []
        if args["state"] == "present":
            wish, warnings = client_wish(args, self._task.args.get("client_proxy", False)
                                         is not False)
            module_args.update(wish)
        secrets = args["state"] == "present" and bool(
            args["client_password"] or any(module_args.get("client_secret_options", {}).values())
            or module_args.get("client_proxy_password"))
        if args["state"] == "absent":
            # A removal uses neither the password nor the package's content:
            # the file's name tells which copy on the host to remove.
            module_args["client_password"] = None
            if args["deb"]:
                module_args["_package"] = {"file": os.path.basename(args["deb"])}
        elif secrets:
            why = args["client_password"] and problem(args["client_password"])
            if why:
                raise AnsibleActionFail("client_password (ostrelo_client_password in the role "
                                        "quorvel.ostrelo.rollout) is not set: %s" % why)
            # Without pipelining Ansible writes the module and its arguments
            # into a file on the host before it runs it.
            if not self._is_pipelining_enabled("new", wrap_async=bool(self._task.async_val)):
                given = [name for name, value in (
                    ("client_password (ostrelo_client_password)", args["client_password"]),
                    ("the proxy's password (ostrelo_client_proxy)",
                     module_args.get("client_proxy_password")),
                    ("the options whose name holds 'password' (ostrelo_client_options)",
                     any(module_args.get("client_secret_options", {}).values()))) if value]
                raise AnsibleActionFail("%s %s pipelining, so that %s never written into a file "
                                        "on the host: set pipelining = true under [connection] in "
                                        % (" and ".join(given),
                                           "needs" if len(given) == 1 else "need",
                                           "it is" if len(given) == 1 else "they are") +
                                        "ansible.cfg (or ANSIBLE_PIPELINING=true), with a become "
                                        "method other than su and no keep_remote_files")
        local = None
        if args["state"] == "present":
            local = package_path(args["deb"])
            try:
                package = read_package(local, C.DEFAULT_LOCAL_TMP)
            except (OSError, DebError) as e:
                raise AnsibleActionFail("%s: %s" % (local, to_native(e))) from None
            package["file"] = os.path.basename(local)
            module_args["_package"] = package
        client_local = client_deb.prepare(self, args, local, module_args)

        host = (task_vars or {}).get("inventory_hostname")
        res = self._execute_module(MODULE, module_args=module_args, task_vars=task_vars)
        needs = res.pop("_needs_upload", None)
        sent = []
        if needs and not self._task.check_mode:
            # One directory for what is sent (or the one the connection has
            # already), removed after.
            remote_tmp = self._connection._shell.tmpdir or self._make_tmp_path()
            try:
                for what, src, key, name in (("ostrelo", local, "_upload", "ostrelo.deb"),
                                             ("client", client_local, "_client_upload",
                                              "client.deb")):
                    if what not in needs:
                        continue
                    remote = self._connection._shell.join_path(remote_tmp, name)
                    self._transfer_file(src, remote)
                    self._fixup_perms2((remote_tmp, remote))
                    module_args[key] = remote
                    sent.append(os.path.basename(src))
                res = self._execute_module(MODULE, module_args=module_args,
                                           task_vars=task_vars)
                res.pop("_needs_upload", None)
            finally:
                self._remove_tmp_path(remote_tmp)
        outcome = res.get("outcome")
        if isinstance(outcome, dict):
            outcome["warnings"] = warnings + list(outcome.get("warnings") or [])
            res["outcome"] = schema.line(dict(outcome, host=host, time=schema.now(), sent=sent))
        result.update(res)
        return result
