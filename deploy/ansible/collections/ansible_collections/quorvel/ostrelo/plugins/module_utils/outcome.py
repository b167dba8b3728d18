# A host's outcome of the rollout: its fields, their defaults and the words
# its result takes. The module fills it on the host, the action plugin adds
# the host's name, the time and what it sent, and the report callback writes
# it as the host's line (or makes one for a host the module never ran on).
from __future__ import annotations

import copy
import datetime
import re

# The fields, in the order of the report's lines.
DEFAULTS = {
    "host": None,                   # the inventory name
    "time": None,                   # when it was recorded, UTC
    "rc": None,                     # ostrelo's exit status, None when it did not run
    "result": None,                 # one of the words below
    "changed": False,               # whether the host changed (or would)
    "changes": [],                  # what a real run changed, in words
    "user": None,                   # the account configured
    "user_source": None,            # named, session or connecting account
    "id": None,                     # the client's ID
    "client_version": None,         # dpkg's version of the client's package
    "session_type": None,           # x11 or wayland: the account's graphical session
    "sudo": None,                   # sudo on the client service's PATH (after the run, or would be); None unknown
    "seat_session": None,           # seat0's active session: {user, class, type}; None without one
    "password": None,               # set, unchanged, removed; would set, would remove
    "warnings": [],                 # ostrelo's aviso lines, then the rollout's own notes
    "errors": [],                   # ostrelo's ERRO lines, or why the host failed
    "file": "",                     # the settings file ostrelo wrote
    "server": None,                 # the server as the host reaches it
    "client_version_before": None,  # the client's version before an upgrade
    "sent": None,                   # the files the controller sent in this run
    "service_active": None,         # whether the client's unit runs; None where systemd does not know it
    "service_enabled": None,        # whether the client's unit starts at boot; None likewise
    "off_switch": None,             # stop-service is 'Y' in a RustDesk2.toml (after the run, or would be); None unknown
    "settings_hold": None,          # every settings file holds our settings (after the run, or would); None unknown
    "login_wayland": None,          # gdm3's login screen runs on Wayland; None where not looked at
    "display_manager": None,        # gdm3, sddm, lightdm or another unit's name (display-manager.service); None without one
    "x11_session": None,            # an X11 session is installed; None where the display manager is not gdm3
    "login_screen": None,           # x11, wayland or "x11 after a restart"; None where no display manager is known
    "reboot_needed": None,          # gdm3 reads its X11 setting only when it starts again; None where not looked at
    "tcp_registration": None,       # why the client registers with its server over TCP ([]: over UDP); None where not looked at
    "registered": None,             # the client says it is registered with its server now; None where not asked or no answer
    "latency_ms": None,             # the client's latency to its server, in ms (> 0 registered); None likewise
    "key_confirmed": None,          # the server took the client's key once; None likewise
    "registration_why": None,       # why the client is not registered, or why it is not known
    "server_sees": None,            # the server lists the client's ID as online; None where it was not asked
    "server_sees_why": None,        # why the server was not asked, or gave no answer for the ID
    "ready": False,                 # the desk can be served unattended, as far as the run can tell
    "blockers": [],                 # why it cannot, in short words; empty when ready
}
FIELDS = tuple(DEFAULTS)

# A real run's results.
INSTALLED = "installed"                  # ostrelo installed the client
ALREADY_INSTALLED = "already installed"  # the client was there already
UPGRADED = "upgraded"                    # the client sent from the controller put over an older one
REMOVED = "removed"                      # state=absent took something off
ABSENT = "absent"                        # state=absent found nothing to take off (check mode too)
FAILED = "failed"
UNKNOWN = "unknown"                      # ostrelo ended with 0 without saying which
# A check run's results: what a real run would do.
WOULD_INSTALL = "would install"          # the client is missing
WOULD_UPGRADE = "would upgrade"          # the client sent from the controller, over an older one
WOULD_CONFIGURE = "would configure"      # a settings file not right, or the password to set
WOULD_UPDATE = "would update"            # only the ostrelo package to install or replace
WOULD_REMOVE = "would remove"            # state=absent would take something off
UNCHANGED = "unchanged"                  # nothing would change
# The report's results for hosts without an outcome.
UNREACHABLE = "unreachable"
NOT_ATTEMPTED = "not attempted"

CHECK_RESULTS = (WOULD_INSTALL, WOULD_UPGRADE, WOULD_CONFIGURE, WOULD_UPDATE, WOULD_REMOVE,
                 UNCHANGED)
# The results the summary always counts, in a real run and in a check run;
# others are counted where they occur, in ORDER.
COUNTED = (INSTALLED, ALREADY_INSTALLED, FAILED, UNREACHABLE, NOT_ATTEMPTED)
COUNTED_CHECK = (WOULD_INSTALL, WOULD_CONFIGURE, UNCHANGED, FAILED, UNREACHABLE, NOT_ATTEMPTED)
ORDER = (INSTALLED, ALREADY_INSTALLED, UPGRADED, REMOVED, ABSENT, WOULD_INSTALL, WOULD_UPGRADE,
         WOULD_CONFIGURE, WOULD_UPDATE, UNCHANGED, WOULD_REMOVE, FAILED, UNKNOWN, UNREACHABLE,
         NOT_ATTEMPTED)

# ostrelo's output.
LINE_INSTALLED = "[1/3] Baixando RustDesk..."
LINE_ALREADY = "[1/2] RustDesk já instalado, pulando download e instalação."
FILE_LINE = "  Arquivo  : "
WARNING = "aviso: "
ERROR = "ERRO: "
# dpkg -i of the client's package stops at its missing dependencies, which
# apt-get then installs: the first step of every fresh install, not news
# once ostrelo completed (its own output keeps the line).
RESOLVED_DPKG = re.compile(r"aviso: dpkg \[-i [^\]]*\]: exit status [0-9]+")


def new(**fields):
    """An outcome: the defaults (fresh lists), with the fields given."""
    unknown = set(fields) - set(DEFAULTS)
    if unknown:
        raise KeyError("not fields of the outcome: %s" % ", ".join(sorted(unknown)))
    out = copy.deepcopy(DEFAULTS)
    out.update(fields)
    return out


def line(outcome):
    """The outcome as the report's line: every field, in order, nothing else."""
    return {k: outcome.get(k, copy.deepcopy(DEFAULTS[k])) for k in FIELDS}


def text(outcome):
    """The outcome in one line of words, as the run shows it for each host
    once the host is done: the result, the account, the ID, then what
    changed, the notes and the errors."""
    o = line(outcome)
    words = "%s for %s (%s)" % (o["result"], o["user"], o["user_source"])
    if o["result"] in (INSTALLED, ALREADY_INSTALLED, UPGRADED):
        words += ", " + ("ID %s" % o["id"] if o["id"] else "no ID")
    if o["client_version_before"]:
        words += "; client %s -> %s" % (o["client_version_before"], o["client_version"])
    if o["file"]:
        words += "; configuration written to %s" % o["file"]
    if o["password"]:
        words += "; password %s" % o["password"]
    if o["changes"]:
        words += "; changed: " + " | ".join(o["changes"])
    if o["warnings"]:
        words += "; notes: " + " | ".join(o["warnings"])
    if o["errors"]:
        words += "; " + " | ".join(o["errors"])
    return words


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def from_ostrelo(rc, lines):
    """The fields that ostrelo's exit status and output lines give."""
    result = (FAILED if rc != 0 else INSTALLED if LINE_INSTALLED in lines
              else ALREADY_INSTALLED if LINE_ALREADY in lines else UNKNOWN)
    files = [x[len(FILE_LINE):] for x in lines if x.startswith(FILE_LINE)]
    warnings = [x for x in lines if x.startswith(WARNING)
                and not (rc == 0 and RESOLVED_DPKG.fullmatch(x))]
    return {"result": result, "warnings": warnings,
            "errors": [x for x in lines if x.startswith(ERROR)],
            "file": files[0] if files else ""}
