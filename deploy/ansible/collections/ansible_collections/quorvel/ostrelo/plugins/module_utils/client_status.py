# The client's own word on its registration with the server: ostrelo's
# "status" asks the client's IPC (as the client's window does) and prints
# one line of JSON; here that line becomes the outcome's fields. An ostrelo
# too old to know "status", a line that is not its JSON, a command that does
# not end: nothing known (null), and why.
from __future__ import annotations

import json

OSTRELO = "/usr/sbin/ostrelo"
# Beyond the wait asked: the tool's own bound of one question to the client
# is 2 s, and the ID is asked after.
SLACK = 8
# The tool's why where the client does not answer its IPC.
NOT_ANSWERING = "client not answering"
NEVER = "never registered"
LOST = "registration lost"

FIELDS = ("registered", "latency_ms", "key_confirmed", "registration_why")


def unknown(why):
    """The outcome's fields where nothing is known of the registration."""
    return {"registered": None, "latency_ms": None, "key_confirmed": None,
            "registration_why": why}


def _first_line(text):
    lines = [x.strip() for x in (text or "").splitlines() if x.strip()]
    return lines[0] if lines else ""


def _bool(value):
    return value if isinstance(value, bool) else None


def _int(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def parse(rc, stdout, stderr):
    """(the outcome's fields, the client's ID or None) from `ostrelo status`'s
    exit status and output."""
    if rc in (124, 137):
        return unknown("ostrelo status did not end in time"), None
    answer = None
    for text in (stdout or "").splitlines():
        text = text.strip()
        if text.startswith("{"):
            try:
                answer = json.loads(text)
            except ValueError:
                answer = None
            break
    if rc != 0 or not isinstance(answer, dict):
        said = _first_line(stderr) or _first_line(stdout)
        if rc == 1 and not isinstance(answer, dict):
            # ostrelo before "status" refuses it as an unknown argument.
            return unknown("the installed ostrelo does not answer 'status' (an older release?): "
                           "%s" % (said or "exit status 1")), None
        return unknown("ostrelo status: exit status %d%s" % (
            rc, ": " + said if said else "" if rc != 0 else ": no JSON line")), None
    if answer.get("version") != 1:
        return unknown("ostrelo status: answer of version %r, not 1" % answer.get("version")), None
    registered = _bool(answer.get("registered"))
    key_confirmed = _bool(answer.get("key_confirmed"))
    why = answer.get("why")
    why = str(why) if why is not None else None
    if registered is False and not why:
        why = LOST if key_confirmed else NEVER
    elif registered is None and not why:
        why = "ostrelo status gave no verdict"
    if registered:
        why = None
    ident = answer.get("id")
    ident = str(ident) if isinstance(ident, (str, int)) and not isinstance(ident, bool) else None
    ident = ident if ident and ident.strip().isdigit() and ident.isascii() else None
    return {"registered": registered, "latency_ms": _int(answer.get("latency_ms")),
            "key_confirmed": key_confirmed, "registration_why": why}, ident


def ask(host, wait):
    """(the outcome's fields, the client's ID or None): `ostrelo status` run
    on the host, waiting up to `wait` seconds for the registration."""
    wait = max(0, int(wait))
    rc, out, err = host.run(["timeout", "--kill-after=2", str(wait + SLACK), OSTRELO, "status",
                             "--wait", str(wait)])
    return parse(rc, out, err)
