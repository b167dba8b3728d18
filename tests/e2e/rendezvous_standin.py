"""A stand-in for the organisation's RustDesk server (the open-source hbbs),
run by a thread of the test's own process in the test's network namespace,
on as many addresses as the test gives it, with one registry of IDs for
all of them:

  UDP 21116  registrations (rendezvous_wire.py's messages, one a datagram):
             RegisterPeer refreshes a known ID that has a key and is
             answered request_pk where the ID has none; RegisterPk stores
             the ID's key and UUID and is answered OK (UUID_MISMATCH where
             the ID is held by another UUID, INVALID_ID_FORMAT where it is
             empty). Both count as the ID's registration.
  TCP 21116  one framed RegisterPk is answered NOT_SUPPORT, as the
             open-source server answers a registration over TCP, and the
             peer is not kept.
  TCP 21115  one framed OnlineRequest is answered OnlineResponse (an ID is
             online when it registered within the last ONLINE_SECONDS),
             after a KeyExchange where key_exchange is switched on; to a
             peer in 127.0.0.0/8 the port is the server's text console
             instead: it reads a line and answers a line of text.
  TCP 21117  the relay's port: accepted, read, closed.

What the reach checks of the rollout see on the TCP ports of each address:
each address and port is one of
  open      listening and accepting;
  closed    nothing listens: the kernel answers a reset, `refused`;
  filtered  a listener that never accepts, its accept queue (backlog 0)
            filled by one connection of the stand-in's own: the kernel drops
            every further SYN, as a firewall's DROP does, `timed out`.
A connection that carries no message of the protocol (a reach check's: the
handshake, then its end) is counted with the bytes that came over it
(counts()), so that a test can tell that nothing but the handshake came;
those that carry one are the protocol's, counted apart (requests()).

Switches: drop_udp(address) makes the datagrams to that address go
unanswered and unregistered, as a firewall dropping them would;
forget(ID) drops an ID from the registry.

The thread sleeps in one select() until a packet, a connection or a change
comes, so an idle stand-in costs no CPU time (the benchmark counts this
process's).
"""
import os
import queue
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rendezvous_wire as wire  # noqa: E402

LIST_PORT, RENDEZVOUS_PORT, RELAY_PORT = 21115, 21116, 21117
PORTS = (LIST_PORT, RENDEZVOUS_PORT, RELAY_PORT)
OPEN, CLOSED, FILTERED = "open", "closed", "filtered"
ONLINE_SECONDS = 30
# What the server's text console answers to what it does not know.
CONSOLE_ANSWER = b"unknown command, try h for help\n"


def loopback(address):
    """Whether a peer's address is loopback's (127.0.0.0/8, ::1, or IPv4's
    loopback mapped into IPv6). The test systems' python3 is Debian's
    minimal one, which has no ipaddress module."""
    return address.startswith(("127.", "::ffff:127.")) or address == "::1"


class RendezvousStandIn:
    def __init__(self, online_seconds=ONLINE_SECONDS):
        self.online_seconds = online_seconds
        self._sel = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._sel.register(self._wake_r, selectors.EVENT_READ, None)
        self._jobs = queue.Queue()
        self._listeners = {}     # (address, port) -> listening socket
        self._fillers = {}       # (address, port) -> the connection that fills its queue
        self._udp = {}           # address -> its UDP socket on RENDEZVOUS_PORT
        self._conns = {}         # socket -> {"where", "bytes", "inbox", "protocol"}
        self.states = {}         # (address, port) -> OPEN, CLOSED or FILTERED
        self.accepted = {}       # (address, port) -> connections accepted
        self.plain_bytes = {}    # (address, port) -> bytes over ended plain connections
        self.protocol = {}       # (address, port) -> connections that carried a message
        self.dropped = set()     # addresses whose UDP goes unanswered
        self.key_exchange = False
        self.registry = {}       # ID -> {"pk", "uuid", "last", "from", "address"}
        self.events = []         # (address, kind, ID, answer) of every UDP/TCP registration
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    # ------------------------------------------------------------ the thread

    def _run(self):
        while True:
            for key, _ in self._sel.select():
                if key.fileobj is self._wake_r:
                    self._wake_r.recv(4096)
                    while not self._jobs.empty():
                        job, done, box = self._jobs.get()
                        try:
                            box["value"] = job()
                        except Exception as e:  # noqa: BLE001 - handed to the caller
                            box["error"] = e
                        done.set()
                        if job == self._end:
                            return
                elif key.data[0] == "listener":
                    self._accept(key.fileobj, key.data[1])
                elif key.data[0] == "udp":
                    self._datagram(key.fileobj, key.data[1])
                else:
                    self._read(key.fileobj)

    def _accept(self, listener, where):
        try:
            conn, peer = listener.accept()
        except OSError:
            return
        self.accepted[where] = self.accepted.get(where, 0) + 1
        conn.setblocking(False)
        console = where[1] == LIST_PORT and loopback(peer[0])
        self._conns[conn] = {"where": where, "bytes": 0, "inbox": b"", "protocol": False,
                             "console": console}
        self._sel.register(conn, selectors.EVENT_READ, ("conn", where))

    def _close(self, conn):
        c = self._conns.pop(conn)
        if not c["protocol"]:
            self.plain_bytes[c["where"]] = self.plain_bytes.get(c["where"], 0) + c["bytes"]
        self._sel.unregister(conn)
        conn.close()

    def _read(self, conn):
        try:
            data = conn.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._close(conn)
            return
        c = self._conns[conn]
        c["bytes"] += len(data)
        c["inbox"] += data
        if c["console"]:
            if b"\n" in c["inbox"]:
                self._mark(c)
                self._send(conn, CONSOLE_ANSWER)
                self._close(conn)
            return
        while conn in self._conns:
            got = wire.unframe(c["inbox"])
            if got is None:
                return
            payload, c["inbox"] = got
            try:
                kind, fields = wire.decode(payload)
            except wire.WireError:
                continue
            self._tcp_message(conn, c, kind, fields)

    def _mark(self, c):
        if not c["protocol"]:
            c["protocol"] = True
            self.protocol[c["where"]] = self.protocol.get(c["where"], 0) + 1

    def _send(self, conn, data):
        try:
            conn.setblocking(True)
            conn.settimeout(2)
            conn.sendall(data)
            conn.setblocking(False)
        except OSError:
            self._close(conn)

    def _tcp_message(self, conn, c, kind, fields):
        address, port = c["where"]
        if port == LIST_PORT and kind == "online_request":
            self._mark(c)
            if self.key_exchange:
                self._send(conn, wire.frame(wire.encode("key_exchange", keys=[os.urandom(32)])))
            if conn in self._conns:
                now = time.monotonic()
                online = {i for i in fields["peers"] if self._online(i, now)}
                self._send(conn, wire.frame(wire.encode(
                    "online_response", states=wire.online_states(fields["peers"], online))))
        elif port == RENDEZVOUS_PORT and kind == "register_pk":
            self._mark(c)
            self.events.append((address, "tcp register_pk", fields["id"], "NOT_SUPPORT"))
            self._send(conn, wire.frame(wire.encode("register_pk_response",
                                                    result=wire.NOT_SUPPORT)))

    def _online(self, peer, now):
        entry = self.registry.get(peer)
        return entry is not None and now - entry["last"] <= self.online_seconds

    def _datagram(self, sock, address):
        while True:
            try:
                data, peer = sock.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                continue
            if address in self.dropped:
                continue
            try:
                kind, fields = wire.decode(data)
            except wire.WireError:
                continue
            answer = self._registration(address, peer, kind, fields)
            if answer is not None:
                try:
                    sock.sendto(answer, peer)
                except OSError:
                    pass

    def _registration(self, address, peer, kind, fields):
        now = time.monotonic()
        if kind == "register_peer":
            entry = self.registry.get(fields["id"])
            known = entry is not None and bool(entry["pk"])
            if known:
                entry.update(last=now, address=address, peer=peer)
            self.events.append((address, "register_peer", fields["id"],
                                "ok" if known else "request_pk"))
            return wire.encode("register_peer_response", request_pk=not known)
        if kind == "register_pk":
            peer_id = fields["id"]
            entry = self.registry.get(peer_id)
            if not peer_id:
                result = wire.INVALID_ID_FORMAT
            elif entry is not None and entry["uuid"] and entry["uuid"] != fields["uuid"]:
                result = wire.UUID_MISMATCH
            else:
                result = wire.OK
                self.registry[peer_id] = {"pk": fields["pk"], "uuid": fields["uuid"],
                                          "last": now, "address": address, "peer": peer}
            self.events.append((address, "register_pk", peer_id, result))
            return wire.encode("register_pk_response", result=result)
        return None

    def _call(self, job):
        done, box = threading.Event(), {}
        self._jobs.put((job, done, box))
        self._wake_w.send(b"x")
        done.wait()
        if "error" in box:
            raise box["error"]
        return box.get("value")

    def _end(self):
        for key in list(self._sel.get_map().values()):
            if key.fileobj is not self._wake_r:
                key.fileobj.close()
        for s in list(self._listeners.values()) + list(self._fillers.values()):
            s.close()

    # ------------------------------------------------------------ states

    def _drop(self, where):
        s = self._listeners.pop(where, None)
        if s is not None:
            if self.states.get(where) == OPEN:
                self._sel.unregister(s)
            s.close()
        f = self._fillers.pop(where, None)
        if f is not None:
            f.close()
        self.states[where] = CLOSED

    @staticmethod
    def _listener(where, backlog):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(where)
        s.listen(backlog)
        return s

    def _bind_udp(self, address):
        if address in self._udp:
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, RENDEZVOUS_PORT))
        s.setblocking(False)
        self._sel.register(s, selectors.EVENT_READ, ("udp", address))
        self._udp[address] = s

    def _set(self, where, state):
        self._bind_udp(where[0])
        if self.states.get(where) == state:
            return
        self._drop(where)
        if state == OPEN:
            s = self._listener(where, 64)
            s.setblocking(False)
            self._sel.register(s, selectors.EVENT_READ, ("listener", where))
            self._listeners[where] = s
        elif state == FILTERED:
            self._listeners[where] = self._listener(where, 0)
            # (connect, not create_connection: that resolves the address
            # through the idna codec, which the test, chrooted into the
            # controller's root, may not be able to import any more.)
            filler = socket.socket()
            filler.settimeout(2)
            filler.connect(where)
            self._fillers[where] = filler
            # The queue is full when the next handshake goes unanswered.
            probe = socket.socket()
            probe.settimeout(0.3)
            try:
                probe.connect(where)
                raise RuntimeError("%s:%d still accepts a handshake with its queue full" % where)
            except socket.timeout:
                pass
            finally:
                probe.close()
        self.states[where] = state

    # ------------------------------------------------------------ the test's side

    def set(self, address, state, ports=PORTS):
        """Each of the TCP `ports` on `address` OPEN, CLOSED or FILTERED; its
        UDP registrations taken from the first call on."""
        for port in ports:
            self._call(lambda where=(address, port): self._set(where, state))

    def drop_udp(self, address, dropped=True):
        """The datagrams to `address` unanswered and unregistered, or not."""
        self._call(lambda: (self.dropped.add if dropped else self.dropped.discard)(address))

    def set_key_exchange(self, on):
        """Whether the list's answer comes after a KeyExchange message."""
        def job():
            self.key_exchange = on
        self._call(job)

    def forget(self, peer_id):
        """The ID out of the registry: unknown, its key asked for again."""
        self._call(lambda: self.registry.pop(peer_id, None))

    def online(self, ids):
        """{ID: online}, as the list's answer says."""
        return self._call(lambda: {i: self._online(i, time.monotonic()) for i in ids})

    def peers(self):
        """ID -> {"pk", "uuid", "address" (the server's address it used last),
        "seconds" (since its last registration)}."""
        def job():
            now = time.monotonic()
            return {i: {"pk": e["pk"], "uuid": e["uuid"], "address": e["address"],
                        "seconds": now - e["last"]} for i, e in self.registry.items()}
        return self._call(job)

    def registrations(self):
        """[(address, kind, ID, answer)] of every registration so far, in order."""
        return self._call(lambda: list(self.events))

    def counts(self, address):
        """port -> (plain connections accepted, bytes received over them) on
        address so far: those that carried no message of the protocol."""
        def job():
            out = {}
            for p in PORTS:
                where = (address, p)
                open_bytes = sum(c["bytes"] for c in self._conns.values()
                                 if c["where"] == where and not c["protocol"])
                out[p] = (self.accepted.get(where, 0) - self.protocol.get(where, 0),
                          self.plain_bytes.get(where, 0) + open_bytes)
            return out
        return self._call(job)

    def requests(self, address):
        """port -> connections on address that carried a message of the protocol."""
        return self._call(lambda: {p: self.protocol.get((address, p), 0) for p in PORTS})

    def stop(self):
        self._call(self._end)
        self._thread.join()
