"""A stand-in for the organisation's RustDesk server, as the rollout's check of
each desk's reach of it sees one: TCP listeners on the server's ports 21115,
21116 and 21117 of loopback addresses (any 127.x.y.z is this machine's), run
by a thread of the test's own process in the test's network namespace. Each
connection is accepted, read until the other side closes it and closed; what
arrived is counted, so a test can tell that nothing but the handshake came.

Each address and port is one of:
  open      listening and accepting;
  closed    nothing listens: the kernel answers a reset, `refused`;
  filtered  a listener that never accepts, its accept queue (backlog 0)
            filled by one connection of the stand-in's own: the kernel drops
            every further SYN, as a firewall's DROP does, `timed out`.
The thread sleeps in one select() until a connection or a change comes, so
an idle stand-in costs no CPU time (the benchmark counts this process's).
"""
import queue
import selectors
import socket
import threading

PORTS = (21115, 21116, 21117)
OPEN, CLOSED, FILTERED = "open", "closed", "filtered"


class StandInServer:
    def __init__(self):
        self._sel = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._sel.register(self._wake_r, selectors.EVENT_READ, None)
        self._jobs = queue.Queue()
        self._listeners = {}     # (address, port) -> listening socket
        self._fillers = {}       # (address, port) -> the connection that fills its queue
        self.states = {}         # (address, port) -> OPEN, CLOSED or FILTERED
        self.accepted = {}       # (address, port) -> connections accepted
        self.received = {}       # (address, port) -> bytes that came over them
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
                else:
                    self._read(key.fileobj, key.data[1])

    def _accept(self, listener, where):
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        self.accepted[where] = self.accepted.get(where, 0) + 1
        conn.setblocking(False)
        self._sel.register(conn, selectors.EVENT_READ, ("conn", where))

    def _read(self, conn, where):
        try:
            data = conn.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            self.received[where] = self.received.get(where, 0) + len(data)
            return
        self._sel.unregister(conn)
        conn.close()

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

    def _set(self, where, state):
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

    def set(self, address, state, ports=PORTS):
        """Each of `ports` on `address` OPEN, CLOSED or FILTERED."""
        for port in ports:
            self._call(lambda where=(address, port): self._set(where, state))

    def counts(self, address):
        """port -> (connections accepted, bytes received) on address so far."""
        return self._call(lambda: {p: (self.accepted.get((address, p), 0),
                                       self.received.get((address, p), 0)) for p in PORTS})

    def stop(self):
        self._call(self._end)
        self._thread.join()

