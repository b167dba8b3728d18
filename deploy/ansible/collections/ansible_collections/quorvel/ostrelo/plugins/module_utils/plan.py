# What a run does on a host, decided once from what the module found there:
# a check run reports the plan, a real run carries it out. Nothing here
# touches the host.
from __future__ import annotations

from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as o
from ansible_collections.quorvel.ostrelo.plugins.module_utils.client_deb import UPGRADE


# ostrelo_client_service: the client's service brought up where it is not
# running or not enabled, its own off switch cleared; or left as found.
RUNNING = "running"
AS_FOUND = "as-found"


def service_plan(mode, state, switched):
    """What the run does to the client's service: {"enable", "start"} (each
    whether it is done), "switch" (the settings files whose off switch is
    cleared) and "was" (the state found: "disabled", "stopped", both or
    none). state: {"active", "enabled"} as systemd has the unit, None where
    it does not know it (or the client is missing: its package brings it
    up); switched: the files with the client's off switch set."""
    was = [] if state is None else (["disabled"] if not state["enabled"] else []) + (
        ["stopped"] if not state["active"] else [])
    up = mode == RUNNING and state is not None
    return {"enable": up and not state["enabled"], "start": up and not state["active"],
            "switch": list(switched) if mode == RUNNING else [], "was": was,
            "switched": list(switched)}


def present(client_missing, ostrelo_needed, client, settings, password, service=None,
            options=()):
    """The plan of state=present.

    client_missing: the host has no client (ostrelo, or the client sent from
    the controller, installs it); ostrelo_needed: the host lacks exactly the
    ostrelo package rolled out; client: INSTALL, UPGRADE or None, the client
    sent from the controller; settings: the settings files whose content
    would change (the off switch cleared in them included); password: None
    (none given), "set" (to be set) or "unchanged" (set already); service:
    service_plan(), None when nothing is done to it; options: the settings
    files whose client options or proxy the module sets after ostrelo."""
    service = service or service_plan(AS_FOUND, None, [])
    plan = {"client_missing": bool(client_missing), "ostrelo": bool(ostrelo_needed),
            "client": client, "settings": list(settings), "password": password,
            "service": service, "options": list(options)}
    # The module's own block around ostrelo and the password: the service
    # ends it enabled and running; a running one is stopped for it only
    # where something is written.
    plan["bring_up"] = bool(service["enable"] or service["start"] or service["switch"]) \
        and not client_missing
    # An older client to be upgraded whose settings or password change too:
    # they are written first, into the old client's files (no version of the
    # client migrates them), and the new release goes on last, while the
    # service is still stopped; its package's scripts then start it.
    plan["upgrade_last"] = client == UPGRADE and bool(plan["settings"] or password == "set"
                                                      or plan["options"])
    # The settings and the password both, or either with an upgrade: the
    # client's service is stopped once for all of it (a fresh client's own
    # start aside). The client's options are written by the module, after
    # ostrelo: it stops the service for them, and ostrelo finds it stopped.
    plan["stop_once"] = plan["upgrade_last"] or not client_missing and (
        bool(plan["settings"]) and password == "set" or bool(plan["options"]))
    # What the module's block writes while the client could run (a client
    # sent from the controller otherwise goes on before it).
    plan["writes"] = bool(plan["settings"] or password == "set" or plan["upgrade_last"]
                          or plan["options"])
    plan["changed"] = bool(client_missing or ostrelo_needed or client or plan["settings"]
                           or password == "set" or service["enable"] or service["start"]
                           or plan["options"])
    return plan


def service_changes(service, done=None, check=False):
    """What the run did (or, `check`, would do) to the client's service, in
    words: the switch cleared, then what it enabled and started and how it
    found it. done: (enabled, started) as the block's end had to; None: as
    planned."""
    enabled, started = done if done is not None else (service["enable"], service["start"])
    would = "would " if check else ""
    words = []
    if service["switch"]:
        words.append("%s the client's own off switch (stop-service) in %s"
                     % (would + ("clear" if check else "cleared"), ", ".join(service["switch"])))
    steps = (("enable", "enabled", enabled), ("start", "started", started))
    verbs = [now if check else past for now, past, did in steps if did]
    if verbs:
        words.append("%s%s the client's service, which %s %s%s" % (
            would, " and ".join(verbs), "is" if check else "was",
            " and ".join(service["was"]) or "neither",
            " (its own switch)" if service["switched"] else ""))
    return words


def service_warnings(service, mode):
    """The warnings of ostrelo_client_service=as-found where the service or
    the switch is not as a served desk needs it."""
    if mode != AS_FOUND:
        return []
    if service["switched"]:
        return ["the client's own off switch is set (stop-service = 'Y' in %s): its service "
                "stays off and the desk cannot be reached; ostrelo is not run over it "
                "(ostrelo_client_service: as-found)" % ", ".join(service["switched"])]
    if service["was"]:
        return ["the client's service is %s: left as it is (ostrelo_client_service: as-found)"
                % " and ".join(service["was"])]
    return []


def present_result(plan, check_mode, ostrelo_result=None):
    """The outcome's result: in check mode what a real run would do; in a
    real run ostrelo's word (from its output), unless the client sent from
    the controller was installed or upgraded."""
    if check_mode:
        if plan["client_missing"]:
            return o.WOULD_INSTALL
        if plan["client"] == UPGRADE:
            return o.WOULD_UPGRADE
        if plan["settings"] or plan["password"] == "set" or plan["service"]["enable"] \
                or plan["service"]["start"] or plan["options"]:
            return o.WOULD_CONFIGURE
        if plan["ostrelo"]:
            return o.WOULD_UPDATE
        return o.UNCHANGED
    if ostrelo_result == o.FAILED or not plan["client"]:
        return ostrelo_result
    return o.UPGRADED if plan["client"] == UPGRADE else o.INSTALLED


def present_password(plan, check_mode):
    """The outcome's password: None when none was given."""
    if plan["password"] == "set" and check_mode:
        return "would set"
    return plan["password"]


def present_notes(plan, package, client, account):
    """What a check run says it would do, in words (the settings files
    named; a missing client's are part of its installation)."""
    notes = []
    if plan["client"]:
        notes.append("would %s the client %s sent from the controller" % (plan["client"],
                                                                          client["version"]))
    if plan["ostrelo"]:
        notes.append("would install the package %s %s" % (package["name"], package["version"]))
    if plan["settings"] and not plan["client_missing"]:
        notes.append("would configure %s's settings: %s" % (account, ", ".join(plan["settings"])))
    if plan["password"] == "set":
        notes.append("would set the password")
    if not plan["client_missing"]:
        notes += service_changes(plan["service"], check=True)
    return notes


def absent(packages, files, copies, password_files):
    """The plan of state=absent: the packages to purge, the files to remove
    (settings, identity where asked, the password record), the package
    copies to remove, the identity files to take the password out of."""
    plan = {"purge": list(packages), "remove": list(files), "copies": list(copies),
            "password": list(password_files)}
    plan["changed"] = any(plan.values())
    return plan


def absent_result(plan, check_mode):
    if not plan["changed"]:
        return o.ABSENT
    return o.WOULD_REMOVE if check_mode else o.REMOVED


def absent_password(plan, check_mode, recorded):
    """The outcome's password: removed where the rollout's password (its
    record is there) is taken out of a file; else None."""
    if not (recorded and plan["password"]):
        return None
    return "would remove" if check_mode else "removed"


def absent_notes(plan):
    notes = []
    if plan["purge"]:
        notes.append("would purge %s" % ", ".join(plan["purge"]))
    if plan["password"]:
        notes.append("would take the client's password out of %s" % ", ".join(plan["password"]))
    gone = plan["remove"] + plan["copies"]
    if gone:
        notes.append("would remove %s" % ", ".join(gone))
    return notes
