# Ansible callback for bench/rollout: when FLEET_TIMING_FILE is set, writes
# there, as JSON at the end of the run, when the playbook started, when each
# task started (in the order they ran) and how long each host took in each.
# The wall clock (time.time) is used, so that the benchmark can add what
# happens before the playbook starts.
import json
import os
import time

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "rollout_timing"
    CALLBACK_NEEDS_ENABLED = False

    def __init__(self):
        super().__init__()
        self.file = os.environ.get("FLEET_TIMING_FILE")
        self.data = {"playbook_start": None, "tasks": [], "runs": [], "end": None}
        self.started = {}

    def v2_playbook_on_start(self, playbook):
        self.data["playbook_start"] = time.time()

    def v2_playbook_on_task_start(self, task, is_conditional):
        self.data["tasks"].append({"uuid": task._uuid, "name": task.get_name(), "start": time.time()})

    def v2_playbook_on_handler_task_start(self, task):
        self.v2_playbook_on_task_start(task, False)

    def v2_runner_on_start(self, host, task):
        self.started[(host.get_name(), task._uuid)] = time.time()

    def _end(self, result, status):
        host, uuid = result._host.get_name(), result._task._uuid
        start = self.started.pop((host, uuid), None)
        if start is not None:
            run = {"uuid": uuid, "host": host, "status": status, "start": start,
                   "end": time.time()}
            # What the module's check of the server took on the host.
            data = result._result
            server = (data.get("outcome") or {}).get("server") if isinstance(
                data.get("outcome"), dict) else None
            if isinstance(server, dict) and "server_cpu_seconds" in data:
                run.update(server_wall=server.get("seconds"),
                           server_cpu=data["server_cpu_seconds"])
            self.data["runs"].append(run)

    def v2_runner_on_ok(self, result):
        self._end(result, "ok")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._end(result, "failed")

    def v2_runner_on_skipped(self, result):
        self._end(result, "skipped")

    def v2_runner_on_unreachable(self, result):
        self._end(result, "unreachable")

    def v2_playbook_on_stats(self, stats):
        self.data["end"] = time.time()
        if self.file:
            with open(self.file, "w") as f:
                json.dump(self.data, f)
