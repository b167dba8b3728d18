# quorvel.ostrelo.server_view: once per run (per batch), after the hosts'
# runs of quorvel.ostrelo.desk, asks the RustDesk server which of the IDs
# they found it lists as online - from the controller, or through the
# connection of the task's host (delegate_to) with that host's ostrelo.
from __future__ import annotations

import json

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_native
from ansible.plugins.action import ActionBase

from ansible_collections.quorvel.ostrelo.plugins.plugin_utils import online
from ansible_collections.quorvel.ostrelo.plugins.plugin_utils.server_list import (
    OSTRELO, desk_facts, remote_reply, sees)

OPTIONS = {
    "enabled": {"type": "bool", "default": True},
    "from_host": {"type": "str", "default": ""},
    "timeout": {"type": "float", "default": 2},
    "desks": {"type": "list", "elements": "str"},
    "result": {"type": "str", "default": "ostrelo_desk"},
}


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(OPTIONS)

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        del tmp
        task_vars = task_vars or {}
        args = self.validate_argument_spec(argument_spec=OPTIONS)[1]
        if not args["timeout"] > 0:
            raise AnsibleActionFail("timeout (ostrelo_server_timeout) must be a number of "
                                    "seconds greater than 0")
        hosts = args["desks"]
        if hosts is None:
            hosts = [str(h) for h in task_vars.get("ansible_play_batch") or []]
        facts = desk_facts(task_vars.get("hostvars") or {}, hosts, args["result"])
        ids = list(dict.fromkeys(ident for _h, ident, _w, _s in facts if ident))
        wait_for = list(dict.fromkeys(ident for _h, ident, w, _s in facts if ident and w))
        wait = max([w for _h, ident, w, _s in facts if ident] or [0])
        server = next((s for _h, _i, _w, s in facts if s), None)
        where = args["from_host"] or "controller"
        view = {"from": where, "server": server, "asked": ids, "address": None,
                "port": None, "seen": None, "why": None, "attempted": False}
        if self._task.check_mode:
            view["why"] = "not asked in check mode"
        elif not args["enabled"]:
            view["why"] = "not asked: ostrelo_server_view is false"
        elif not ids:
            view["why"] = "not asked: no desk gave a client ID"
        elif not server:
            view["why"] = "not asked: no desk's run names the server"
        elif args["from_host"] and args["from_host"] not in (task_vars.get("hostvars") or {}):
            view["why"] = ("not asked: ostrelo_server_view_from names %s, which is not in the "
                           "inventory" % args["from_host"])
        else:
            view["attempted"] = True
            view.update(self._ask(args, server, ids, wait_for, wait))
        result.update(changed=False, server_view=view, server_sees=sees(facts, view))
        return result

    def _ask(self, args, server, ids, wait_for, wait):
        if not args["from_host"]:
            try:
                return online.ask(server, ids, wait_for, wait, args["timeout"])
            except online.WireError as e:
                return {"seen": None, "why": str(e)}
        request = json.dumps({"version": 1, "server": server, "ids": ids, "wait_for": wait_for,
                              "wait": wait, "timeout": args["timeout"]})
        # The request on stdin: nothing of it on the host's command line.
        res = self._low_level_execute_command(OSTRELO + " server-view", sudoable=True,
                                              in_data=request.encode("utf-8"))
        try:
            return remote_reply(res.get("rc", 1), to_native(res.get("stdout") or ""),
                                to_native(res.get("stderr") or ""))
        except ValueError as e:
            return {"seen": None, "why": "on %s: %s" % (args["from_host"], e)}
