# What the run-once step of the server's list takes from the hosts' runs of
# quorvel.ostrelo.desk and gives each host back, and the reply of ostrelo's
# own "server-view" where the step asks from a host.
from __future__ import annotations

import json

OSTRELO = "/usr/sbin/ostrelo"


def desk_facts(hostvars, hosts, result):
    """[(host, the client's ID or None, the seconds its run waited for the
    registration, the server's setting or None)] from each host's result of
    quorvel.ostrelo.desk (the variable `result`)."""
    found = []
    for host in hosts:
        try:
            res = hostvars[host].get(result)
        except KeyError:
            res = None
        res = res if isinstance(res, dict) else {}
        outcome = res.get("outcome") if isinstance(res.get("outcome"), dict) else {}
        ident = outcome.get("id")
        try:
            wait = max(0, int(res.get("register_wait") or 0))
        except (TypeError, ValueError):
            wait = 0
        server = res.get("rendezvous_server") or (outcome.get("server") or {}).get("name")
        found.append((host, str(ident) if ident else None, wait, str(server) if server else None))
    return found


def sees(facts, view):
    """host -> {"sees": bool or None, "why": None or why not known}."""
    out = {}
    for host, ident, _wait, _server in facts:
        if not ident:
            out[host] = {"sees": None, "why": "no client ID to ask about"}
        elif view["seen"] is None:
            out[host] = {"sees": None, "why": view["why"]}
        else:
            out[host] = {"sees": view["seen"].get(ident), "why": None}
    return out


def remote_reply(rc, stdout, stderr):
    """The answer of `ostrelo server-view` run on a host, as online.ask()
    gives its own; ValueError naming what is wrong with it."""
    line = next((x for x in stdout.splitlines() if x.strip().startswith("{")), "")
    try:
        reply = json.loads(line)
    except ValueError:
        said = next((x.strip() for x in (stderr + "\n" + stdout).splitlines() if x.strip()), "")
        raise ValueError("%s server-view: exit status %d%s" % (
            OSTRELO, rc, ": " + said if said else "")) from None
    if not isinstance(reply, dict) or reply.get("version") != 1:
        raise ValueError("%s server-view: an answer that is not of version 1" % OSTRELO)
    seen = reply.get("seen")
    if seen is not None and not isinstance(seen, dict):
        raise ValueError("%s server-view: 'seen' is neither an object nor null" % OSTRELO)
    return {"address": reply.get("address"), "port": reply.get("port"),
            "seen": {str(k): v if isinstance(v, bool) else None for k, v in seen.items()}
            if seen is not None else None,
            "why": None if seen is not None else str(reply.get("why") or "no reason given")}
