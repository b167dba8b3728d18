# Whether a desk reaches the organisation's RustDesk server: the server's name
# resolved by the desk's own resolver, then a TCP handshake with each port the
# client uses, all at once, each bounded. Nothing is sent beyond the
# handshake, so nothing registers on the server; the client's UDP (21116) is
# not checked, as a UDP probe cannot tell a filtered port from a quiet one.
from __future__ import annotations

import errno
import os
import selectors
import socket
import threading
import time

# The client's TCP ports on its server, and what it uses each for.
PORTS = ((21115, "NAT test"), (21116, "rendezvous"), (21117, "relay"))
OPEN, REFUSED, TIMED_OUT, UNRESOLVED, NO_ROUTE = (
    "open", "refused", "timed out", "unresolved", "no route")


def host_of(server):
    """The host name of a server setting, without a port."""
    server = server.strip()
    if server.startswith("["):  # [IPv6]:port
        return server[1:].partition("]")[0]
    if server.count(":") == 1:
        return server.partition(":")[0]
    return server


def _resolve(name, seconds):
    """([(family, socket address)] in the resolver's order, or None, and why
    not): getaddrinfo in a thread of its own, so that a resolver that does not
    answer costs the bound, not its own timeouts."""
    box = {}

    # An ASCII name as bytes: a str goes through the idna codec, whose first
    # import costs more CPU time than the whole check.
    host = name.encode("ascii") if name.isascii() else name

    def work():
        try:
            box["infos"] = socket.getaddrinfo(host, None, socket.AF_UNSPEC, socket.SOCK_STREAM)
        except socket.gaierror as e:
            box["why"] = e.strerror or str(e)
        except (OSError, UnicodeError) as e:
            box["why"] = str(e)

    if not name:
        return None, "the package's settings name no server"
    worker = threading.Thread(target=work, daemon=True)
    worker.start()
    worker.join(seconds)
    if "infos" not in box:
        return None, box.get("why") or "no answer within %g s" % seconds
    seen, addresses = set(), []
    for family, _type, _proto, _name, sockaddr in box["infos"]:
        if (family, sockaddr[0]) not in seen:
            seen.add((family, sockaddr[0]))
            addresses.append((family, sockaddr))
    return addresses, None


def _result(err):
    if err == errno.ECONNREFUSED:
        return REFUSED
    if err == errno.ETIMEDOUT:
        return TIMED_OUT
    if err in (errno.ENETUNREACH, errno.EHOSTUNREACH):
        return NO_ROUTE
    return os.strerror(err).lower()


def _connect_all(addresses, seconds):
    """port -> its result: every port's handshake started at once, each trying
    the addresses in turn as a client does, all ended at the bound."""
    deadline = time.monotonic() + seconds
    results = {port: TIMED_OUT for port, _use in PORTS}
    tried = dict.fromkeys(results, 0)
    sel = selectors.DefaultSelector()

    def start(port):
        """The port's next address, until one is under way or none is left."""
        while tried[port] < len(addresses):
            family, sockaddr = addresses[tried[port]]
            tried[port] += 1
            try:
                s = socket.socket(family, socket.SOCK_STREAM)
            except OSError as e:
                results[port] = _result(e.errno)
                continue
            s.setblocking(False)
            err = s.connect_ex((sockaddr[0], port) + tuple(sockaddr[2:]))
            if err in (errno.EINPROGRESS, errno.EAGAIN):
                sel.register(s, selectors.EVENT_WRITE, port)
                return
            s.close()
            results[port] = OPEN if err == 0 else _result(err)
            if err == 0:
                return

    try:
        for port, _use in PORTS:
            start(port)
        while sel.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                break
            for key, _events in sel.select(left):
                s, port = key.fileobj, key.data
                sel.unregister(s)
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                s.close()
                results[port] = OPEN if err == 0 else _result(err)
                if err != 0:
                    start(port)
        for key in list(sel.get_map().values()):
            results[key.data] = TIMED_OUT
    finally:
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
    return results


def check(name, seconds):
    """The server `name` as this host reaches it, within about `seconds` for
    the name and as much again for the ports: (its record for the report, a
    warning naming each port not open or None)."""
    t0 = time.monotonic()
    addresses, why = _resolve(name, seconds)
    if addresses:
        results = _connect_all(addresses, seconds)
    else:
        results = {port: UNRESOLVED for port, _use in PORTS}
    server = {"name": name, "addresses": [a[1][0] for a in addresses or []],
              "ports": {str(port): results[port] for port, _use in PORTS},
              "seconds": round(time.monotonic() - t0, 3)}
    bad = ["%d (%s) %s%s" % (port, use, results[port],
                             " after %g s" % seconds if results[port] == TIMED_OUT else "")
           for port, use in PORTS if results[port] != OPEN]
    if not bad:
        return server, None
    if addresses:
        where = "the server %s (%s)" % (name, ", ".join(server["addresses"]))
    else:
        where = "the server %s (the name does not resolve here: %s)" % (name or "-", why)
    return server, "%s is not reachable from this host: %s" % (where, ", ".join(bad))
