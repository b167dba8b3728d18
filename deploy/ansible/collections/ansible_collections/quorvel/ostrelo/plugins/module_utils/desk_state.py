# The two states a host can be put in: present (ostrelo's package and the
# client installed, ostrelo run for the desk's account, the password set) and
# absent (all of it taken off). Each gathers what the host holds, makes one
# plan of it (plan.py), and reports the plan in check mode or carries it out;
# then the server's reach from the host and what changed, in words.

import contextlib
import glob
import os
import time

from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_deb
from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_status
from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_options as co
from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as schema
from ansible_collections.quorvel.ostrelo.plugins.module_utils import packages as pk
from ansible_collections.quorvel.ostrelo.plugins.module_utils import plan as planner
from ansible_collections.quorvel.ostrelo.plugins.module_utils import reach
from ansible_collections.quorvel.ostrelo.plugins.module_utils.account_files import (
    SETTINGS, diffs, edit_identity, remove_file, settings_files, snapshot, text)
from ansible_collections.quorvel.ostrelo.plugins.module_utils.client_password import (
    IdentityError, holds_password)
from ansible_collections.quorvel.ostrelo.plugins.module_utils.desk_sessions import desktop_notes
from ansible_collections.quorvel.ostrelo.plugins.module_utils.host import (
    SERVICE, ServiceStopped, Stop)
from ansible_collections.quorvel.ostrelo.plugins.module_utils.password_record import (
    IDENTITY, PASSWORD_RECORD, every_identity, identity_files, password_current,
    remove_password, set_password, store_record)
from ansible_collections.quorvel.ostrelo.plugins.module_utils.settings import (
    holds as holds_settings, server_values, switch_cleared, switched_off, tcp_causes)

try:  # Python 3.11 and later; Ubuntu 22.04's Python 3.10 uses the small reader
    import tomllib
except ImportError:  # pragma: no cover
    tomllib = None

OSTRELO = "/usr/sbin/ostrelo"


def present(module, host, p, account, out, root_dir):
    """Plans from what the host holds, then reports the plan (check mode) or
    carries it out: the packages, ostrelo for the account, the password."""
    pkg, client = p["_package"], p.get("_client")
    states = host.packages(pkg["name"], pk.CLIENT_PACKAGE)
    missing = pk.client_missing(host, states)
    mode = p.get("client_service") or planner.RUNNING
    # A missing client's package starts its service where systemd runs.
    found = None if missing else host.service_state()
    service = os.path.isdir("/run/systemd/system") if missing else found is not None
    files = settings_files(account, root_dir, service)
    before = snapshot(files)
    expected = pkg["settings"].encode("utf-8")
    wanted = server_values(expected, tomllib)
    # The client's own off switch ("Stop service"): cleared by value, as its
    # "Start service" does, before ostrelo runs, so that ostrelo finds the
    # files as the client will load them; or, as found, left set, and
    # ostrelo not run over it (it would clear it).
    switched = [path for path in before if switched_off(before[path], tomllib)]
    cleared = {path: switch_cleared(before[path], tomllib) or expected for path in switched
               } if mode == planner.RUNNING else {}
    skip = bool(switched) and mode == planner.AS_FOUND and not missing
    staged = dict(before, **cleared)
    # As ostrelo judges them: when every file holds the host and key of the
    # package's settings, it leaves them all alone; otherwise it writes each
    # one whole.
    differ = not skip and not all(holds_settings(data, wanted, tomllib)
                                  for data in staged.values())
    after = dict(staged, **{path: expected for path in staged if differ})
    wish = None if skip else client_wish(p)
    final = dict(after, **{path: new for path, new in (
        (path, options_applied(path, after[path], wish)) for path in after) if new is not None})
    password = p["client_password"] or None
    identities = identity_files(account, root_dir)
    version = pk.client_version(states)
    plan = planner.present(
        missing, pk.package_needed(host, pkg, states),
        None if skip else client_deb.plan(host.run, client, missing, version),
        [path for path in before if after[path] != before[path]],
        None if password is None or skip else
        "unchanged" if password_current(identities, password) else "set",
        planner.service_plan(mode, found, switched),
        [path for path in final if final[path] != after[path]])
    desktop = desktop_notes(account.pw_name, out["session_type"])
    notes = (client_deb.newer_notes(host.run, client, missing, version)
             + planner.service_warnings(plan["service"], mode))

    if module.check_mode:
        out.update(result=planner.present_result(plan, True), changed=plan["changed"],
                   password=planner.present_password(plan, True),
                   client_version=version)
        out["warnings"] += (pk.client_version_notes(host, out["client_version"]) + desktop
                            + notes + planner.present_notes(plan, pkg, client, account.pw_name)
                            + wish_notes(wish, after, plan["options"], True))
        # What a real run would leave: a missing client's package brings its
        # service up, and so does this run unless as found.
        if missing:
            state = {"active": True, "enabled": True} if service else None
        else:
            state = found and {k: found[k] or mode == planner.RUNNING for k in found}
        facts(out, state, final, wanted)
        registration(out, final, True)
        out.update(client_status.unknown("not asked in check mode"))
        return {"changed": plan["changed"], "diff": co.masked_diffs(diffs(before, {
            path: final[path] for path in before if path in plan["settings"] + plan["options"]}))}

    copy = os.path.join(p["remote_dir"], pkg["file"])
    uploads = [what for what, wanted, held, sent in (
        ("ostrelo", plan["ostrelo"], lambda: pk.file_sha256(copy) == pkg["sha256"],
         p.get("_upload")),
        ("client", plan["client"], lambda: client_deb.has_copy(client, p["remote_dir"]),
         p.get("_client_upload"))) if wanted and not sent and not held()]
    if uploads:
        return {"_needs_upload": uploads}
    changed = False
    if plan["ostrelo"]:
        if pk.file_sha256(copy) != pkg["sha256"]:
            pk.place_copy(pkg, p["remote_dir"], p["_upload"])
        pk.install_package(host, copy)
        changed = out["changed"] = True
    if plan["client"] and not plan["upgrade_last"]:
        pk.install_client(host, client, plan["client"], p, out, states)
        changed = True
    if not os.access(OSTRELO, os.X_OK):
        raise Stop("%s is not there after the package was installed" % OSTRELO)

    env = dict(p["env"] or {})
    env.update(SUDO_USER=account.pw_name, SUDO_UID=str(account.pw_uid),
               SUDO_GID=str(account.pw_gid))
    # The settings and the password both to change, or either with an
    # upgrade: the service is stopped once, here, for all of it. ostrelo then
    # finds it stopped, writes the settings and leaves the start to the
    # module, after the password; or to the new client's package, put over
    # the old one last. A service to bring up (not running, not enabled, or
    # its off switch set) is started here too, once, after all of it.
    block = (ServiceStopped(host, bring_up=True, stop=plan["writes"]) if plan["bring_up"]
             else ServiceStopped(host) if plan["stop_once"] else contextlib.nullcontext())
    with block:
        for path, who in files:
            if path in cleared:
                clear_switch(who, path, expected)
        if skip:
            rc, stdout, stderr = None, "", ""
            out["result"] = planner.present_result(plan, False, schema.ALREADY_INSTALLED)
        else:
            rc, stdout, stderr = host.run([OSTRELO], env={k: str(v) for k, v in env.items()})
            out.update(schema.from_ostrelo(rc, stdout.splitlines()), rc=rc)
            out["result"] = planner.present_result(plan, False, out["result"])
        lines = stdout.splitlines()
        # The files the run may have touched, now that the client is installed.
        # Only an installation changes the client's package and its service:
        # where there was none, what was asked before still holds.
        installed = missing or plan["client"] or out["result"] == schema.INSTALLED
        run_files = settings_files(
            account, root_dir, host.unit_known(SERVICE) if installed else service)
        if rc == 0 and plan["options"]:
            # After ostrelo, which writes a file whole where it differs: in
            # the block's one stop (a fresh client's service stopped here).
            with ServiceStopped(host):
                set_options(host, run_files, wish)
        now = snapshot(run_files)
        changes = co.masked_diffs(diffs(before, now))
        after_states = host.packages(pk.CLIENT_PACKAGE) if installed else states
        changed = changed or bool(changes) or (after_states.get(pk.CLIENT_PACKAGE)
                                               != states.get(pk.CLIENT_PACKAGE))
        out["client_version"] = pk.client_version(after_states)
        upgrade_last = plan["upgrade_last"] and rc == 0
        if not upgrade_last:
            out["warnings"] += pk.client_version_notes(host, out["client_version"])
        # What a failure from here on reports as changed.
        out["changed"] = changed
        if rc == 0 and plan["password"]:
            if plan["password"] == "set":
                set_password(host, identities, password)
                changed = True
            out["password"] = plan["password"]
        if upgrade_last:
            pk.install_client(host, client, plan["client"], p, out, states)
            changed = out["changed"] = True
            out["client_version"] = pk.client_version(host.packages(pk.CLIENT_PACKAGE))
            out["warnings"] += pk.client_version_notes(host, out["client_version"])
    # A service stopped only for the writes and started again is no change.
    done = ((block.enabled, block.started and plan["service"]["start"]) if plan["bring_up"]
            else (False, False))
    host.changes += planner.service_changes(dict(plan["service"], switch=list(cleared)), done)
    changed = changed or any(done)
    # Where ostrelo ran through and nothing was installed, stopped, started
    # or written, the service is as it was found: systemd is not asked again.
    untouched = (rc in (0, None) and not changed and not installed
                 and isinstance(block, contextlib.nullcontext))
    facts(out, found if untouched else host.service_state(), now, wanted)
    registration(out, now, False)
    # After ostrelo's own warnings, which its output gives.
    out["warnings"] += notes
    # The client's own word on its registration, waited for where this run
    # installed the client or stopped and started its service (a client
    # that registered already answers at once); its ID with it.
    wait = int(p.get("register_wait") or 0) if changed or installed else 0
    if rc == 0:
        status, ident = client_status.ask(host, wait)
        out.update(status)
        if ident:
            out["id"] = ident
        else:
            out["id"], warning = pk.client_id(host, p["id_timeout"])
            if warning:
                out["warnings"].append(warning)
    else:
        out.update(client_status.unknown(
            "not asked: the client's off switch is set and left as found" if skip
            else "not asked: ostrelo failed"))
    out["warnings"] += desktop
    out["changed"] = changed
    res = {"changed": changed, "diff": changes, "stdout": stdout, "stderr": stderr, "rc": rc,
           "register_wait": wait if rc == 0 else 0}
    if skip:
        del res["rc"]
    elif rc != 0:
        tail = out["errors"] or (lines[-1:] + stderr.splitlines())[-2:]
        res.update(failed=True, msg="ostrelo ended with exit status %d: %s" % (rc, " ".join(tail)))
    return res


KEEP = "keep"


def client_wish(p):
    """What ostrelo_client_options and ostrelo_client_proxy ask of both
    settings files, or None when they ask nothing: {"options": name ->
    value (None: out), "proxy": KEEP, None (out) or the client's [socks],
    "record": the record of the proxy password last written}."""
    options = dict(p.get("client_options") or {}, **(p.get("client_secret_options") or {}))
    state = p.get("client_proxy_state") or KEEP
    if not options and state == KEEP:
        return None
    proxy = KEEP if state == KEEP else None if state == "remove" else co.wanted_proxy(
        dict(p.get("client_proxy") or {}, password=p.get("client_proxy_password")))
    record = co.read_record() if isinstance(proxy, dict) and proxy["password"] else None
    return {"options": options, "proxy": proxy, "record": record}


def _applied(path, data, wish):
    """options_applied(), OptionsError where it cannot be done."""
    if wish is None or data is None:
        return None
    proxy = wish["proxy"]
    record = wish["record"]
    sealed = record is not None and co.record_holds(record, proxy["password"], path)
    return co.with_options(data, wish["options"], None if proxy == KEEP else proxy,
                           keep_proxy=proxy == KEEP, sealed_is_wanted=sealed, toml=tomllib)


def options_applied(path, data, wish):
    """The settings file's bytes with the wish applied; None when the
    client reads them so already (or nothing is asked)."""
    try:
        return _applied(path, data, wish)
    except co.OptionsError as e:
        raise Stop("could not set the client's options in %s: %s" % (path, e)) from None


def set_options(host, files, wish):
    """The wish applied to each settings file, with its owner's rights, the
    client's service stopped (by the caller); the record of the proxy
    password written where it was; what changed in words."""
    before = snapshot(files)
    proxied = []
    for path, who in files:
        if before[path] is None:
            continue

        def edit(data, path=path):
            try:
                return _applied(path, data, wish)
            except co.OptionsError as e:
                raise IdentityError(str(e)) from None
        try:
            if edit_identity(who, path, edit, make_dir=False) and wish["proxy"] != KEEP:
                proxied.append(path)
        except IdentityError as e:
            raise Stop("could not set the client's options in %s: %s" % (path, e)) from None
    after = snapshot(files)
    proxied = [path for path in proxied if proxy_of(before[path]) != proxy_of(after[path])]
    if proxied:
        password = isinstance(wish["proxy"], dict) and wish["proxy"]["password"]
        if password:
            store_record(co.PROXY_RECORD, co.record_text(password, [path for path, _who in files]))
        elif os.path.lexists(co.PROXY_RECORD):
            os.unlink(co.PROXY_RECORD)
    host.changes += wish_notes(wish, before, [p for p in before if before[p] != after[p]],
                               False, proxied)


def proxy_of(data):
    return (co.settings.parse(data, tomllib) or {}).get(co.SOCKS) if data else None


def wish_notes(wish, files, paths, check, proxied=None):
    """The options and the proxy set (or, `check`, to be set) in the files,
    in words: their names, never their values."""
    if wish is None or not paths:
        return []
    would = "would " if check else ""
    names = sorted({n for path in paths if files.get(path) is not None
                    for n in co.changed_options(files[path], wish["options"], tomllib)})
    notes = []
    if names:
        notes.append("%sset the client's options %s in %s" % (would, ", ".join(names),
                                                              ", ".join(paths)))
    if proxied is None:
        proxied = [] if wish["proxy"] == KEEP else [
            path for path in paths
            if options_applied(path, files.get(path), dict(wish, options={})) is not None]
    if proxied:
        verb = "set" if wish["proxy"] else "remove" if check else "removed"
        notes.append("%s%s the client's proxy in %s" % (would, verb, ", ".join(proxied)))
    return notes


def clear_switch(who, path, expected):
    """The client's off switch cleared in the file, with its owner's rights
    (the value set to "", every other kept; where it cannot be put in place,
    the file replaced by the package's settings, as ostrelo replaces a file
    that does not hold them)."""
    try:
        edit_identity(who, path, lambda data: None if data is None or not switched_off(
            data, tomllib) else switch_cleared(data, tomllib) or expected, make_dir=False)
    except IdentityError as e:
        raise Stop("could not clear the client's off switch in %s: %s" % (path, e)) from None


def facts(out, state, files, wanted):
    """The outcome's facts of the client's service and settings: state as
    service_state() gives it (None: systemd does not know the unit), files
    path -> bytes as the run leaves them (or would)."""
    out["service_active"] = None if state is None else state["active"]
    out["service_enabled"] = None if state is None else state["enabled"]
    out["off_switch"] = any(switched_off(data, tomllib) for data in files.values())
    out["settings_hold"] = all(holds_settings(data, wanted, tomllib) for data in files.values())


TCP_WARNING = ("the client %s with its server over TCP, not UDP (%s): the open-source RustDesk "
               "server answers a registration over TCP with 'not supported' and never lists "
               "such a desk as online; only a server that takes it (a paid edition) can serve "
               "this desk")


def registration(out, files, check):
    """The outcome's tcp_registration: why the client, loading the files as
    the run leaves them (or would), registers with its server over TCP ([]
    where it registers over UDP); and where it does, the desk's warning,
    which names each cause and the files that hold it."""
    if out.get("off_switch"):
        # A client with its off switch set registers with no server at all.
        out["tcp_registration"] = None
        return
    causes = {}
    for path, data in files.items():
        for cause in tcp_causes(data, tomllib) or []:
            causes.setdefault(cause, []).append(path)
    out["tcp_registration"] = list(causes)
    if causes:
        out["warnings"].append(TCP_WARNING % (
            "would register" if check else "registers",
            "; ".join("%s in %s" % (cause, ", ".join(paths)) for cause, paths in causes.items())))


def absent(module, host, p, account, out, root_dir):
    """Plans the removal from what the host holds, then reports it (check
    mode) or carries it out; a host with nothing left is absent."""
    states = host.packages(pk.CLIENT_PACKAGE, "ostrelo")
    remove = []  # (path, rights)
    identities = []  # (path, rights) of the identity files the rollout set a password in
    for folder, who in ([(os.path.join(account.pw_dir, ".config", "rustdesk"), account)]
                        if account is not None else []) + [
            (os.path.join(root_dir, ".config", "rustdesk"), None)]:
        remove.append((os.path.join(folder, SETTINGS), who))
        identities.append((os.path.join(folder, IDENTITY), who))
    if p["remove_identity"]:
        remove += identities
    remove.append((PASSWORD_RECORD, None))
    remove.append((co.PROXY_RECORD, None))
    pkg = p.get("_package")
    copies = [os.path.join(p["remote_dir"], pkg["file"])] if pkg else sorted(
        glob.glob(os.path.join(glob.escape(p["remote_dir"]), "ostrelo_*.deb")))
    found = snapshot(remove)
    present_files = [(path, who) for path, who in remove if found[path] is not None]
    # The password the rollout set (its record says so) is taken out of
    # every identity file that holds one, the rest of each file kept; those
    # removed whole need no edit.
    holding = []
    recorded = found[PASSWORD_RECORD] is not None
    if recorded:
        removed = {path for path, _account in present_files}
        candidates = [(path, who) for path, who in every_identity(identities)
                      if path not in removed]
        held = snapshot(candidates)
        holding = [(path, who) for path, who in candidates if holds_password(held[path])]
    plan = planner.absent([n for n in (pk.CLIENT_PACKAGE, "ostrelo") if pk.installed(states, n)],
                          [path for path, _account in present_files],
                          [c for c in copies if os.path.lexists(c)],
                          [path for path, _account in holding])
    out.update(result=planner.absent_result(plan, module.check_mode), changed=plan["changed"],
               password=planner.absent_password(plan, module.check_mode, recorded))
    # Only the settings files are shown: an identity file holds the client's
    # keys.
    changes = co.masked_diffs([
        {"before_header": path, "after_header": path, "before": text(found[path]), "after": ""}
        for path, _account in present_files if os.path.basename(path) == SETTINGS])
    if module.check_mode:
        out["warnings"] += planner.absent_notes(plan)
        return {"changed": plan["changed"], "diff": changes}
    if not plan["changed"]:
        return {"changed": False, "diff": changes}
    if plan["purge"]:
        # The client's package scripts stop its service and every process of
        # it, which would otherwise write its identity back from memory.
        pk.purge(host, plan["purge"])
    # Before the record goes: a host that fails here keeps it, and the next
    # removal tries again.
    edited = [path for path, who in holding if remove_password(who, path)]
    if edited:
        host.changes.append("took the client's password out of %s" % ", ".join(edited))
    for path, who in present_files:
        remove_file(who, path, and_empty_dir=True)
    for c in plan["copies"]:
        os.unlink(c)
        try:
            os.rmdir(p["remote_dir"])
        except OSError:
            pass
    gone = plan["remove"] + plan["copies"]
    if gone:
        host.changes.append("removed %s" % ", ".join(gone))
    return {"changed": True, "diff": changes}


def check_server(p, out, res):
    """After the configuration of a host that did not fail, also in check
    mode: the server the package's settings name, as this host reaches it. A
    port not open is a warning, or with require_server the host's failure;
    the configuration stays as it is."""
    out["server"] = None
    if p["state"] != "present" or res.get("failed") or res.get("_needs_upload"):
        return
    cpu = time.process_time()
    values = server_values(p["_package"]["settings"].encode("utf-8"), tomllib)
    res["rendezvous_server"] = values[0] if values else None
    out["server"], problem = reach.check(reach.host_of(values[0] if values else ""),
                                         p["server_timeout"])
    res["server_cpu_seconds"] = round(time.process_time() - cpu, 4)
    if problem and p["require_server"]:
        out["result"] = schema.FAILED
        out["errors"].append("%s (ostrelo_require_server)" % problem)
        res.update(failed=True, msg=problem)
    elif problem:
        out["warnings"].append(problem)


def change_notes(host, res, out, name):
    """What a real run changed on the host, in words: what the host's steps
    recorded, the settings files whose content changed, the password."""
    notes = list(host.changes)
    written = [d["after_header"] for d in res.get("diff") or []]
    if written and out["result"] != schema.REMOVED:
        notes.append("configured %s's settings: %s" % (name, ", ".join(written)))
    if out["password"] == "set":
        notes.append("set the password")
    return notes
