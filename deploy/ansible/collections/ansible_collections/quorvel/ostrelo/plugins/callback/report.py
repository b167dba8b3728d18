# The rollout's report: one JSON line per host in the file named by
# ostrelo_report, and a summary after the recap. A callback, not a task at the
# end of the playbook: Ansible ends the playbook when a rolling batch fails
# beyond its max_fail_percentage, and a host that does not answer drops out of
# the play, but every host's results and the end of the run reach here.

import json
import os
import shlex
import sys
import tempfile

from ansible import context
from ansible.executor.stats import AggregateStats
from ansible.plugins.callback import CallbackBase

from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as schema
from ansible_collections.quorvel.ostrelo.plugins.module_utils import readiness
from ansible_collections.quorvel.ostrelo.plugins.plugin_utils.role_check import is_rollout_role

DOCUMENTATION = """
    name: report
    type: aggregate
    short_description: report and summary of the ostrelo rollout
    version_added: 1.0.0
    description:
      - For the plays that apply the role quorvel.ostrelo.rollout (or run the module
        quorvel.ostrelo.desk), records each host's outcome, or why the host failed or was
        unreachable before it had one, or that the rollout never reached it; writes it as one
        JSON line per host into the report file (replacing that host's line from an earlier
        run, keeping the others) and prints a summary at the end.
      - "Prints each host's outcome in one line as the host finishes: C(ostrelo: [HOST] ...)."
      - A host whose rollout failed after it changed something (the module's task failed with
        C(changed) true) is counted as changed in Ansible's recap as well; Ansible itself counts
        a failed task as failed only.
      - >-
        Each host's line says whether its desk is C(ready) to be served unattended from the
        server, as far as the run can tell (not a guarantee), and else its C(blockers), short
        reasons that stay the same from run to run - C(host failed), C(no answer),
        C(not attempted), C(client removed), C(client not installed), C(service not running),
        C(service not enabled), C(off switch set), C(settings not loaded by the client),
        C(server name not resolved), C(server port closed: 21117/tcp), C(Wayland session),
        C(Wayland login screen), C(Wayland login screen until gdm3 restarts),
        C(Wayland login screen until sddm restarts),
        C(no X11 session), C(Debian-gdm login screen not recognised), C(sudo missing),
        C(no client ID),
        C(never registered), C(registration lost),
        C(client not answering), C(not seen by the server),
        C(client ID shared with another host).
      - The summary counts the desks whose login screen waits for a restart of gdm3 or sddm
        (or a reboot) before it runs on X11 (C(reboot_needed)), and names them.
      - It also counts, once per run, the desks whose client registers with the server over
        TCP (C(tcp_registration) - a proxy, C(disable-udp) or WebSocket), which the
        open-source RustDesk server does not take, and names each with its causes.
      - The summary's first line counts the hosts that are ready, and
        where the run asked the server's own list (the role's run-once step
        quorvel.ostrelo.server_view) how many of the IDs asked the server sees
        (C(the server sees K)), or why it could not be asked, once. Each host's line gets the
        server's answer for its desk (C(server_sees), and C(server_sees_why) where null), and a
        desk the server does not list is not ready (C(not seen by the server)).
      - Each row of a host that is not ready names its blockers, and the summary's last line
        gives the command that runs the rollout again on the hosts that failed, did not answer
        or were not attempted.
      - In check mode the report file and the retry file are left as they are; the summary
        shows what a real run would do (which hosts would be ready), and each host's ID from
        its line in the report file.
    requirements:
      - enabled with callbacks_enabled = quorvel.ostrelo.report (ANSIBLE_CALLBACKS_ENABLED)
    options:
      report:
        description:
          - The report file on the controller, one JSON line per host. Where it is not set here,
            the play's variable C(ostrelo_report) (for example C(-e ostrelo_report=FILE)) names
            it; with neither, only the summary is shown.
        type: path
        ini:
          - section: callback_ostrelo_report
            key: report
        env:
          - name: OSTRELO_REPORT
      retry:
        description:
          - A file on the controller for the hosts to run again - those that failed, did not
            answer or were not attempted - one inventory name a line, as
            C(ansible-playbook --limit @FILE) reads it. A run with none removes the file; one
            that cannot write it warns. Where it is not set here, the play's variable
            C(ostrelo_retry) (for example C(-e ostrelo_retry=FILE)) names it.
        type: path
        ini:
          - section: callback_ostrelo_report
            key: retry
        env:
          - name: OSTRELO_RETRY
"""

MODULE = "quorvel.ostrelo.desk"
SERVER_VIEW = "quorvel.ostrelo.server_view"
_now = schema.now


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


def _task(result):
    return getattr(result, "task", None) or result._task


def _is_module(task):
    names = {str(getattr(task, "resolved_action", None) or ""), str(task.action)}
    return MODULE in names or "desk" in names


def _is_server_view(task):
    names = {str(getattr(task, "resolved_action", None) or ""), str(task.action)}
    return SERVER_VIEW in names or "server_view" in names


def _first_line(text):
    lines = [x.strip() for x in str(text or "").splitlines() if x.strip()]
    return lines[0] if lines else ""


def _applies_role(play):
    return any(is_rollout_role(role) for role in play.get_roles())


def _in_role(task):
    """Whether the task is one of the role's, also where a play includes the
    role as a task (include_role), which the play's roles do not show."""
    role = getattr(task, "_role", None)
    return role is not None and is_rollout_role(role)


def _run_stats():
    """The run's statistics, the ones Ansible's recap prints: those of the
    task queue manager that calls the callbacks (the caller of this event's
    method); None where it cannot be found."""
    frame = sys._getframe(1)
    while frame is not None:
        stats = getattr(frame.f_locals.get("self"), "_stats", None)
        if isinstance(stats, AggregateStats):
            return stats
        frame = frame.f_back
    return None


def _replace_lines(path, lines, mode, prefix):
    """The file at path replaced as a whole by the lines, each ended by a
    newline: written into a temporary file beside it (name starting with
    prefix, mode `mode`) and renamed over it; the temporary file removed
    when a step fails."""
    fd, tmp = tempfile.mkstemp(prefix=prefix, dir=os.path.dirname(os.path.abspath(path)))
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write("".join(x + "\n" for x in lines))
            os.fchmod(f.fileno(), mode)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "quorvel.ostrelo.report"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._play = None         # the current play: its hosts, its report file, its state
        self._hosts = []          # the rollout's hosts, in inventory order
        self._report = None       # the report file, or None
        self._retry = None        # the file of the hosts to run again, or None
        self._seen = False        # some play was the rollout
        self._outcomes = {}       # host -> outcome
        self._failed = {}         # host -> why it failed before it had an outcome
        self._unreachable = {}    # host -> ssh's reason
        self._times = {}          # host -> time of its last result
        self._views = []          # the server's answers (server_view), one per batch
        self._sees = {}           # host -> {"sees": bool or None, "why": ...}
        self._check = bool(context.CLIARGS.get("check"))

    # ------------------------------------------------------------ events

    def v2_playbook_on_play_start(self, play):
        variables = play.get_variable_manager().get_vars(play=play)
        self._play = {"hosts": [str(h) for h in variables.get("ansible_play_hosts_all") or []],
                      "report": variables.get("ostrelo_report"),
                      "retry": variables.get("ostrelo_retry"), "active": False,
                      "failed": {}, "unreachable": {}}
        if _applies_role(play):
            self._activate()

    def _activate(self):
        play = self._play
        if play is None or play["active"]:
            return
        play["active"] = self._seen = True
        for h in play["hosts"]:
            if h not in self._hosts:
                self._hosts.append(h)
        report = self.get_option("report") or play["report"]
        if report:
            self._report = os.path.expanduser(str(report))
        retry = self.get_option("retry") or play["retry"]
        if retry:
            self._retry = os.path.expanduser(str(retry))
        self._failed.update(play["failed"])
        self._unreachable.update(play["unreachable"])

    def _outcome(self, result):
        task = _task(result)
        outcome = _result_data(result).get("outcome")
        if not _is_module(task) or not isinstance(outcome, dict):
            return False
        self._activate()
        host = _host_name(result)
        self._outcomes[host] = _plain(outcome)
        self._failed.pop(host, None)
        # Each host's outcome as it finishes, under the module task's own
        # line; the summary at the end has them all again.
        self._display.display("ostrelo: [%s] %s" % (host, schema.text(self._outcomes[host])))
        return True

    def _seen_task(self, result):
        """The result of one of the role's tasks makes its play the rollout,
        before the module has an outcome (a host failed before it ran)."""
        if self._play is not None and not self._play["active"] and _in_role(_task(result)):
            self._activate()

    def _server_view(self, result):
        """The server's own list, asked once per batch: each desk's answer,
        put into its line at the end."""
        if not _is_server_view(_task(result)):
            return
        data = _plain(_result_data(result))
        view, sees = data.get("server_view"), data.get("server_sees")
        if isinstance(view, dict):
            self._views.append(view)
        if isinstance(sees, dict):
            self._sees.update({h: v for h, v in sees.items() if isinstance(v, dict)})

    def v2_runner_on_ok(self, result):
        self._times[_host_name(result)] = _now()
        self._seen_task(result)
        if not self._outcome(result):
            self._server_view(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        host = _host_name(result)
        self._times[host] = _now()
        self._seen_task(result)
        if self._outcome(result):
            if not ignore_errors:
                self._count_change(result, host)
            return
        if ignore_errors or self._play is None:
            return
        data = _result_data(result)
        # Ansible's own error (a module's crash, a value that cannot be
        # templated or decrypted), which names the task only when it has
        # nothing else to say.
        why = _first_line(data.get("msg"))
        detail = _first_line(data.get("stderr")) or _first_line(data.get("module_stderr"))
        if detail and detail not in why:
            why = "%s: %s" % (why, detail) if why else detail
        text = why or "%s failed" % _task(result).get_name()
        (self._failed if self._play["active"] else self._play["failed"])[host] = text

    def _count_change(self, result, host):
        """A host whose rollout failed after it changed something (installed
        the package, wrote a file) fails in the module's own task; Ansible
        counts a failed task as failed only, so the change is added to the
        run's statistics here, before the recap prints them."""
        if not _result_data(result).get("changed"):
            return
        stats = _run_stats()
        if stats is None:
            self._display.warning("ostrelo report: the run's statistics were not found; the "
                                  "recap does not count %s's change" % host)
            return
        stats.increment("changed", host)

    def v2_runner_on_unreachable(self, result):
        host = _host_name(result)
        self._times[host] = _now()
        self._seen_task(result)
        if self._play is None:
            return
        text = _first_line(_result_data(result).get("msg")) or "unreachable"
        (self._unreachable if self._play["active"] else self._play["unreachable"])[host] = text

    def v2_playbook_on_stats(self, stats):
        if not self._seen:
            return
        self._check = self._check or any(o.get("result") in schema.CHECK_RESULTS
                                         for o in self._outcomes.values())
        lines = [self._server_seen(self._line(h)) for h in self._hosts]
        earlier, mode = [], 0o644
        if self._report:
            try:
                earlier, mode = self._read_report()
            except OSError as e:
                self._display.error("ostrelo report: reading %s failed: %s" % (self._report, e))
        if self._check:
            self._known_ids(lines, earlier)
        cloned = self._flag_cloned_ids(lines, earlier)
        if self._report and not self._check:
            try:
                self._write_report(lines, earlier, mode)
            except OSError as e:
                self._display.error("ostrelo report: writing %s failed: %s" % (self._report, e))
        self._summary(lines, cloned)
        self._server_summary(lines)
        self._tcp_summary(lines)
        if not self._check:
            self._run_again(lines)

    # ------------------------------------------------------------ outcome

    def _line(self, host):
        outcome = self._outcomes.get(host)
        if outcome:
            return schema.line(outcome)
        line = schema.new(host=host, time=self._times.get(host, _now()),
                          result=schema.NOT_ATTEMPTED)
        if host in self._unreachable:
            line.update(result=schema.UNREACHABLE, errors=[self._unreachable[host]])
        elif host in self._failed:
            line.update(result=schema.FAILED, errors=[self._failed[host]])
        return readiness.judge(line)

    def _server_seen(self, line):
        """The line with the server's answer for its desk, judged again: a
        desk the server does not list is not ready."""
        sees = self._sees.get(line["host"])
        if sees is not None and line["result"] not in (schema.UNREACHABLE,
                                                       schema.NOT_ATTEMPTED):
            value = sees.get("sees")
            line["server_sees"] = value if isinstance(value, bool) else None
            line["server_sees_why"] = None if line["server_sees"] is not None else (
                str(sees.get("why")) if sees.get("why") else None)
            # The desk's own verdict kept, the server's answer added to it.
            found = [b for b in line["blockers"] or [] if b != readiness.NOT_SEEN]
            line["blockers"] = found + ([readiness.NOT_SEEN] if line["server_sees"] is False
                                        else [])
            line["ready"] = not line["blockers"]
        return line

    def _server_words(self):
        """What the first line of the summary says of the server's list:
        how many of the IDs asked it sees, or why it could not be asked;
        nothing where it was not part of the run."""
        if not self._views:
            return ""
        answered = [v for v in self._views if isinstance(v.get("seen"), dict)]
        whys = list(dict.fromkeys(str(v["why"]) for v in self._views
                                  if not isinstance(v.get("seen"), dict) and v.get("why")))
        if answered:
            seen = {i for v in answered for i, s in v["seen"].items() if s is True}
            words = "; the server sees %d" % len(seen)
            if whys:
                words += " (not asked for a batch: %s)" % "; ".join(whys)
            return words
        why = "; ".join(whys) or "no reason given"
        if any(v.get("attempted") for v in self._views):
            return "; the server could not be asked: " + why
        # "not asked in check mode", "not asked: ostrelo_server_view is false"
        return "; the server was " + (why if why.startswith("not asked") else "not asked: " + why)

    def _read_report(self):
        """The report file's lines as (host or None, parsed line or None, text),
        and its mode; none when it does not exist yet."""
        earlier = []
        try:
            with open(self._report, encoding="utf-8") as f:
                mode = os.fstat(f.fileno()).st_mode & 0o7777
                for text in f:
                    text = text.rstrip("\n")
                    try:
                        line = json.loads(text)
                        host = line.get("host")
                    except (ValueError, AttributeError):
                        line = host = None
                    if host is not None or text.strip():
                        earlier.append((host, line, text))
        except FileNotFoundError:
            return [], 0o644
        return earlier, mode

    @staticmethod
    def _known_ids(lines, earlier):
        """A check run does not ask the clients: each host's ID is the one
        its line in the report file holds from the last real run."""
        known = {host: line.get("id") for host, line, _text in earlier if isinstance(line, dict)}
        for x in lines:
            if not x.get("id") and known.get(x["host"]):
                x["id"] = str(known[x["host"]])

    def _flag_cloned_ids(self, lines, earlier):
        """Warns on each of this run's hosts whose ID another host of the
        report also has: this run's, and those whose lines the file keeps from
        earlier runs (their last ID). How many of this run's hosts that is."""
        current = {x["host"] for x in lines}
        owners = {}
        for x in lines:
            if x.get("id"):
                owners.setdefault(str(x["id"]), []).append(x["host"])
        for host, line, _text in earlier:
            if host not in current and isinstance(line, dict) and line.get("id"):
                owners.setdefault(str(line["id"]), []).append(host)
        cloned = 0
        for x in lines:
            others = [h for h in owners.get(str(x.get("id") or ""), []) if h != x["host"]]
            if x.get("id") and others:
                cloned += 1
                readiness.judge(x, [readiness.SHARED_ID])
                x["warnings"] = list(x["warnings"] or []) + [
                    "the ID %s is also the ID of %s: machines cloned from one disk image with "
                    "the client's identity? The server cannot tell them apart, and connections "
                    "may reach the wrong desk" % (x["id"], ", ".join(sorted(set(others))))]
        return cloned

    def _write_report(self, lines, earlier, mode):
        """Replaces the lines of this run's hosts, keeps the others, in place."""
        path = self._report
        new = {x["host"]: json.dumps(x, ensure_ascii=False) for x in lines}
        kept = []
        for host, _line, text in earlier:
            if host in new:
                kept.append(new.pop(host))
            elif text.strip():
                kept.append(text)
        kept.extend(new[x["host"]] for x in lines if x["host"] in new)
        _replace_lines(path, kept, mode, ".ostrelo-report-")

    def _summary(self, lines, cloned=0):
        counted = schema.COUNTED_CHECK if self._check else schema.COUNTED
        counts = {r: 0 for r in counted}
        for x in lines:
            counts[x["result"]] = counts.get(x["result"], 0) + 1
        shown = [r for r in schema.ORDER if r in counted or counts.get(r)]
        shown += [r for r in counts if r not in shown]
        if self._check:
            self._display.banner("OSTRELO SUMMARY (check mode: nothing was changed)")
        else:
            self._display.banner("OSTRELO SUMMARY")
        self._display.display("%s: %d of %d hosts%s" % (
            "would be ready" if self._check else "ready", sum(1 for x in lines if x["ready"]),
            len(lines), self._server_words()))
        self._display.display("%d host(s): %s" % (
            len(lines), ", ".join("%s %d" % (r, counts.get(r, 0)) for r in shown)))
        if not lines:
            return
        rows = [("HOST", "RESULT", "CHANGED", "ACCOUNT", "ID", "NOTES")]
        for x in lines:
            account = "%s (%s)" % (x["user"], x["user_source"]) if x["user"] else "-"
            notes = list(x["errors"] or []) + list(x["changes"] or []) + list(x["warnings"] or [])
            if not x["ready"]:
                notes.insert(0, "%s: %s" % ("would not be ready" if self._check else "not ready",
                                            ", ".join(x["blockers"] or ["-"])))
            rows.append((x["host"], x["result"], "yes" if x["changed"] else "no", account,
                         x["id"] or "-", " | ".join(notes)))
        widths = [max(len(r[i]) for r in rows) for i in range(5)]
        for r in rows:
            self._display.display("  ".join(
                [c.ljust(w) for c, w in zip(r, widths)] + [r[5]]).rstrip())
        if cloned:
            self._display.display("\n%d host(s) share their ID with another host of the "
                                  "report (see NOTES)" % cloned)
        waiting = [x for x in lines if x.get("reboot_needed")]
        if waiting:
            managers = sorted({x.get("display_manager") or "gdm3" for x in waiting})
            self._display.display("\n%d host(s) %s for a restart of %s (or a reboot) before "
                                  "their login screen runs on X11: %s" % (
                                      len(waiting), "would wait" if self._check else "wait",
                                      " or ".join(managers),
                                      ", ".join(x["host"] for x in waiting)))

    def _tcp_summary(self, lines):
        """The hosts whose client registers with the server over TCP, which
        the open-source server does not take: how many, and each with why."""
        hosts = ["%s (%s)" % (x["host"], ", ".join(x["tcp_registration"]))
                 for x in lines if x.get("tcp_registration")]
        if hosts:
            self._display.display("\n%d host(s) %s with the server over TCP, which the "
                                  "open-source RustDesk server does not take (see NOTES): %s"
                                  % (len(hosts), "would register" if self._check else "register",
                                     ", ".join(hosts)))

    def _server_summary(self, lines):
        """The hosts from which the server's check found a port not open: how
        many, and each with its ports' results."""
        hosts = []
        for x in lines:
            ports = (x.get("server") or {}).get("ports") or {}
            by_result = {}
            for port in sorted(ports):
                if ports[port] != "open":
                    by_result.setdefault(ports[port], []).append(port)
            if by_result:
                hosts.append("%s (%s)" % (x["host"], ", ".join(
                    "%s %s" % ("/".join(p), r) for r, p in by_result.items())))
        if hosts:
            self._display.display("\n%d host(s) do not reach the server on every port (see "
                                  "NOTES): %s" % (len(hosts), ", ".join(hosts)))

    # ------------------------------------------------------------ run again

    def _run_again(self, lines):
        """The hosts to run again (failed, did not answer, not attempted): into
        the retry file, and the command that runs the rollout on them as the
        summary's last line. A run with none removes the file."""
        hosts = [x["host"] for x in lines
                 if x["result"] in (schema.FAILED, schema.UNREACHABLE, schema.NOT_ATTEMPTED)]
        if not hosts:
            if self._retry:
                try:
                    os.unlink(self._retry)
                    self._display.display("\nnothing to run again: removed %s" % self._retry)
                except FileNotFoundError:
                    self._display.display("\nnothing to run again")
                except OSError as e:
                    self._display.warning("ostrelo retry file: removing %s failed: %s"
                                          % (self._retry, e.strerror or e))
            return
        limit = ",".join(hosts)
        if self._retry:
            try:
                self._write_retry(hosts)
                limit = "@" + self._retry
            except OSError as e:
                self._display.warning("ostrelo retry file: writing %s failed: %s"
                                      % (self._retry, e.strerror or e))
        self._display.display("\nrun again (%d host(s) failed, did not answer or were not "
                              "attempted): %s (with this run's -e and other options)"
                              % (len(hosts), shlex.join(self._command(limit))))

    def _write_retry(self, hosts):
        """The retry file replaced as a whole, keeping its mode."""
        path = self._retry
        try:
            mode = os.stat(path).st_mode & 0o7777
        except FileNotFoundError:
            mode = 0o644
        _replace_lines(path, hosts, mode, ".ostrelo-retry-")

    @staticmethod
    def _command(limit):
        """This run's ansible-playbook with its inventories and playbooks (paths
        below the current directory relative to it, as typed there) and the
        limit given."""
        def shown(path):
            path = str(path)
            if not os.path.isabs(path):
                return path
            rel = os.path.relpath(path)
            return path if rel.startswith("..") else rel

        argv = ["ansible-playbook"]
        inventories = context.CLIARGS.get("inventory") or ()
        if isinstance(inventories, str):
            inventories = [inventories]
        for inv in inventories:
            argv += ["-i", shown(inv) if "," not in str(inv) else str(inv)]
        argv += [shown(p) for p in context.CLIARGS.get("args") or ()]
        return argv + ["--limit", limit]
