# The rollout's report: one JSON line per host in the file named by
# ostrelo_report, and a summary after the recap. A callback, not a task at the
# end of the playbook: Ansible ends the playbook when a rolling batch fails
# beyond ostrelo_max_fail_percentage, and a host that does not answer drops
# out of the play, but every host's results and the end of the run reach here.
from __future__ import annotations

import datetime
import json
import os
import tempfile

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
    name: ostrelo_report
    type: aggregate
    short_description: report and summary of the ostrelo rollout
    description:
      - For the plays that set the variable ostrelo_rollout, records each
        host's outcome (the fact ostrelo_outcome, or why the host failed or was
        unreachable before it, or that the rollout never reached it), writes it
        as one JSON line per host into the file named by ostrelo_report and
        prints a summary at the end of the run.
"""

FIELDS = ("host", "time", "rc", "result", "user", "user_source", "id", "warnings", "errors",
          "file")
RESULTS = ("installed", "already installed", "failed", "unreachable", "not attempted")


def _now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _plain(value):
    """The value with Ansible's own string, list and mapping types made plain."""
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, dict) or hasattr(value, "items"):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return str(value)


def _result_data(result):
    # ansible-core 2.19 names the result's parts without the underscore.
    data = getattr(result, "result", None)
    return data if data is not None else result._result


def _host_name(result):
    host = getattr(result, "host", None) or result._host
    return host.get_name()


def _first_line(text):
    lines = [x.strip() for x in str(text or "").splitlines() if x.strip()]
    return lines[0] if lines else ""


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "ostrelo_report"
    # Loaded whenever ostrelo.yml runs, whatever ansible.cfg is in use.
    CALLBACK_NEEDS_ENABLED = False

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._active = False      # the current play is the rollout
        self._seen = False        # some play was
        self._hosts = []          # the rollout's hosts, in inventory order
        self._report = None       # the report file, or None
        self._facts = {}          # host -> {"ostrelo_account": ..., "ostrelo_outcome": ...}
        self._failed = {}         # host -> why it failed before it had an outcome
        self._unreachable = {}    # host -> ssh's reason
        self._times = {}          # host -> time of its last result

    # ------------------------------------------------------------ events

    def v2_playbook_on_play_start(self, play):
        variables = play.get_variable_manager().get_vars(play=play)
        self._active = bool(variables.get("ostrelo_rollout"))
        if not self._active:
            return
        self._seen = True
        for h in variables.get("ansible_play_hosts_all") or []:
            if str(h) not in self._hosts:
                self._hosts.append(str(h))
        report = variables.get("ostrelo_report")
        if report:
            self._report = os.path.expanduser(str(report))

    def v2_runner_on_ok(self, result):
        if not self._active:
            return
        host = _host_name(result)
        self._times[host] = _now()
        facts = _result_data(result).get("ansible_facts") or {}
        for name in ("ostrelo_account", "ostrelo_outcome"):
            if name in facts:
                self._facts.setdefault(host, {})[name] = _plain(facts[name])

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if not self._active or ignore_errors:
            return
        host = _host_name(result)
        self._times[host] = _now()
        data = _result_data(result)
        why = _first_line(data.get("msg"))
        detail = _first_line(data.get("stderr")) or _first_line(data.get("module_stderr"))
        if detail and detail not in why:
            why = "%s: %s" % (why, detail) if why else detail
        self._failed[host] = "%s: %s" % (result.task_name, why)

    def v2_runner_on_unreachable(self, result):
        if not self._active:
            return
        host = _host_name(result)
        self._times[host] = _now()
        self._unreachable[host] = _first_line(_result_data(result).get("msg")) or "unreachable"

    def v2_playbook_on_stats(self, stats):
        if not self._seen:
            return
        lines = [self._line(h) for h in self._hosts]
        if self._report:
            try:
                self._write_report(lines)
            except OSError as e:
                self._display.error("ostrelo report: writing %s failed: %s" % (self._report, e))
        self._summary(lines)

    # ------------------------------------------------------------ outcome

    def _line(self, host):
        facts = self._facts.get(host, {})
        outcome = facts.get("ostrelo_outcome")
        if outcome:
            return {k: outcome.get(k) for k in FIELDS}
        account = facts.get("ostrelo_account") or {}
        line = {"host": host, "time": self._times.get(host, _now()), "rc": None,
                "result": "not attempted", "user": account.get("user"),
                "user_source": account.get("source"), "id": None, "warnings": [], "errors": [],
                "file": ""}
        if host in self._unreachable:
            line.update(result="unreachable", errors=[self._unreachable[host]])
        elif host in self._failed:
            line.update(result="failed", errors=[self._failed[host]])
        return line

    def _write_report(self, lines):
        """Replaces the lines of this run's hosts, keeps the others, in place."""
        path = self._report
        new = {x["host"]: json.dumps(x, ensure_ascii=False) for x in lines}
        kept = []
        mode = 0o644
        try:
            with open(path, encoding="utf-8") as f:
                mode = os.fstat(f.fileno()).st_mode & 0o7777
                for text in f:
                    text = text.rstrip("\n")
                    try:
                        host = json.loads(text).get("host")
                    except (ValueError, AttributeError):
                        host = None
                    if host in new:
                        kept.append(new.pop(host))
                    elif text.strip():
                        kept.append(text)
        except FileNotFoundError:
            pass
        kept.extend(new[x["host"]] for x in lines if x["host"] in new)
        directory = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(prefix=".ostrelo-report-", dir=directory)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write("".join(x + "\n" for x in kept))
                os.fchmod(f.fileno(), mode)
            os.replace(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise

    def _summary(self, lines):
        counts = {r: 0 for r in RESULTS}
        for x in lines:
            counts[x["result"]] = counts.get(x["result"], 0) + 1
        self._display.banner("OSTRELO SUMMARY")
        self._display.display("%d host(s): %s" % (
            len(lines), ", ".join("%s %d" % (r, n) for r, n in counts.items())))
        if not lines:
            return
        rows = [("HOST", "RESULT", "ACCOUNT", "ID", "NOTES")]
        for x in lines:
            account = "%s (%s)" % (x["user"], x["user_source"]) if x["user"] else "-"
            notes = list(x["errors"] or []) + list(x["warnings"] or [])
            rows.append((x["host"], x["result"], account, x["id"] or "-", " | ".join(notes)))
        widths = [max(len(r[i]) for r in rows) for i in range(4)]
        for r in rows:
            self._display.display("  ".join(
                [c.ljust(w) for c, w in zip(r, widths)] + [r[4]]).rstrip())
