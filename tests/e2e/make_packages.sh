#!/bin/bash
# Builds the packages the end-to-end cases install, byte for byte the same on
# every run so that their digest can be built into the test binary:
#   OUT/rustdesk-1.4.6.deb   the client package served by the local release site
#   OUT/rustdesk-1.2.3.deb   the same client as an older release
#   OUT/repo/                a flat apt repository holding only its dependency
# Usage: make_packages.sh OUT
set -euo pipefail
out=${1:?usage: make_packages.sh OUT}
export SOURCE_DATE_EPOCH=1700000000
export LC_ALL=C TZ=UTC
umask 022

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

stamp() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }
build() { dpkg-deb --root-owner-group -Znone --build "$1" "$2" >/dev/null; }

# The dependency, reachable only through the local repository.
dep=$work/dep
mkdir -p "$dep/DEBIAN" "$dep/usr/share/doc/rustdesk-e2e-runtime"
cat >"$dep/DEBIAN/control" <<CTL
Package: rustdesk-e2e-runtime
Version: 1.0
Architecture: all
Maintainer: Ostrelo e2e <e2e@rd.e2e.test>
Description: runtime needed by the e2e client package
CTL
echo "runtime marker" >"$dep/usr/share/doc/rustdesk-e2e-runtime/marker"

# The client: an executable /usr/bin/rustdesk plus incompressible payload so
# that the download spans many reads and several progress figures, and its
# service and the desk's process (below).
cli=$work/cli
mkdir -p "$cli/DEBIAN" "$cli/usr/bin" "$cli/usr/share/rustdesk"
cat >"$cli/DEBIAN/control" <<CTL
Package: rustdesk
Version: 1.4.6
Architecture: amd64
Maintainer: Ostrelo e2e <e2e@rd.e2e.test>
Depends: rustdesk-e2e-runtime (>= 1.0)
Description: e2e stand-in for the RustDesk client
CTL
# The command, as the client's: --service and --server are its long-running
# modes, --get-id prints the ID after its name line (below). With
# /etc/rustdesk-e2e/hang-get-id present --get-id never answers.
cat >"$cli/usr/bin/rustdesk" <<'CLIENT'
#!/bin/sh
case "${1-}" in
--service|--server) exec /usr/share/rustdesk/client "$@" ;;
esac
echo "rustdesk 1.4.6 (e2e)"
[ "${1-}" = --get-id ] || exit 0
[ -e /etc/rustdesk-e2e/hang-get-id ] && exec sleep 3600
exec /usr/share/rustdesk/client --get-id
CLIENT

# The client's root service, as the real package has it: a unit that its
# maintainer script enables and starts when systemd is the init system. It
# tells systemd it is ready once the desk's process has taken its settings,
# so that a case sees the settings of a started service at once.
mkdir -p "$cli/usr/lib/systemd/system"
cat >"$cli/usr/lib/systemd/system/rustdesk.service" <<'UNIT'
[Unit]
Description=RustDesk (e2e stand-in for the client's service)

[Service]
Type=notify
ExecStart=/usr/bin/rustdesk --service
TimeoutStopSec=30

[Install]
WantedBy=multi-user.target
UNIT
cat >"$cli/usr/share/rustdesk/client" <<'STANDIN'
#!/usr/bin/python3
"""Stand-in for the client's long-running modes and its --get-id, treating
the settings as the client's own source does:

  rustdesk --service  the root service of rustdesk.service (HOME=/root). It
                      starts the desk's process for the user at the seat (the
                      user of the one active graphical session; without one,
                      the account ana, as the display manager's account at
                      the login screen) and keeps what that process sends it
                      as its own settings.
  rustdesk --server   the desk's process, as that user with the user's HOME.
  rustdesk --get-id   the ID: the desk's process's, through the service, while
                      the service runs; else the caller's own, from its
                      RustDesk.toml, made and stored there when it has none.

Each process loads its two files from $HOME/.config/rustdesk once, at its
start, and keeps them in memory: RustDesk.toml (the identity: the ID, the
permanent password, the key pair) and RustDesk2.toml (the server settings).
A plaintext `password` or `id` in the identity is taken as it is and kept
sealed with the machine's ID (client_crypto); a sealed ID that does not open
on this machine is dropped, and a new one made. It never takes a file's
content again. Every second it writes its whole copy back over each file
that no longer holds it (a temporary file of mode 0600 beside it, then a
rename), as the client's own writes after every change (a latency measured,
an option set) do; a file edited while it runs is thus overwritten within a
second.

About a second after it starts, the desk's process writes RustDesk2.toml
back in the client's own form, as the client does once it has reached the
rendezvous server and tested its codecs: every field of its record in order,
each written even when empty, [socks] only when set, [options] last in an
order that differs from one start to the next, strings as literal strings,
and the options it sets itself (local-ip-addr, av1-test) added, nat_type
set and rendezvous_server set to the custom server with its port. What it
cannot read as TOML gives the defaults; an option that is not a string
empties the options.

The desk's process registers with the rendezvous server its settings in
memory name (the option custom-rendezvous-server, host[:port], port 21116
by default), as the client's rendezvous mediator does, with
rendezvous_wire's messages: over UDP a RegisterPk until its key is
confirmed, then a RegisterPeer, answered with request_pk where the server
does not know the ID (a RegisterPk follows). It registers again every 15 s
once answered, every second while not; a missed answer counts, and after 3
the latency is 0, after 6 it is -1. The latency is the last round trip in
ms, at least 1. An OK to its key sets key_confirmed = true and
[keys_confirmed] for the server's first label (the whole address where
that is a number) in its identity, as the client writes them. It uses TCP
instead (framed; straight to the server, standing in for the proxy's
passing it on) where [socks] holds a proxy, allow-websocket is Y or
disable-udp is Y: its key every 15 s until confirmed; the open-source
server's NOT_SUPPORT measures the latency, as any answer does, and leaves
its key unconfirmed (never listed by that server). While stop-service
is Y, or no server is set, it registers with none. The first attempt is
made just before the write in its own form, waiting up to 2 s for the
answers, so that what it confirms is in the files as that write leaves
them.

The desk's process also serves the client's IPC socket /tmp/RustDesk/ipc
(the directory and the socket mode 0777): BytesCodec-framed JSON
{"t": NAME, "c": CONTENT}; {"t":"OnlineStatus","c":null} is answered
{"t":"OnlineStatus","c":[LATENCY,KEY_CONFIRMED]} and
{"t":"Config","c":["id",null]} with the ID; the rest goes unanswered. With
/etc/rustdesk-e2e/hang-ipc present when a connection comes, it is accepted
and never answered.

At its start the desk's process asks the service for the superuser's files and
takes both over its own when the superuser's identity holds an ID and a key
pair. Then it makes itself an ID and a key pair where it has none, and sends
its copy to the service whenever it differs from what the two last agreed on;
the service keeps it and writes it into the superuser's files.

A stop (SIGTERM to both) ends them at once: neither writes on its way out.
The service tells systemd it is ready once the desk's process has started.

The client's off switch ("Stop service" sets the option stop-service to Y):
a service that finds it on in the superuser's settings as it starts
disables and stops itself (systemctl disable rustdesk, then systemctl stop
rustdesk), before it starts the desk's process. It tells systemd it is ready
first, so that the start that brought it up succeeds, as the client's own
(started as a simple service) does.
"""
import base64
import errno
import hashlib
import json
import os
import pwd
import random
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tomllib

sys.path.insert(0, "/usr/share/rustdesk")
import client_crypto  # noqa: E402
import rendezvous_wire as wire  # noqa: E402

DESK_USER = "ana"
IDENTITY, SETTINGS = "RustDesk.toml", "RustDesk2.toml"
NAMES = (IDENTITY, SETTINGS)
DEFAULT_SETTINGS = b"rendezvous_server = ''\nnat_type = 0\nserial = 0\n\n[options]\n"
IPC_FD = "RUSTDESK_E2E_IPC_FD"  # the desk's end of the socket to the service
# Where the service answers --get-id.
GET_ID_SOCKET = "/run/rustdesk-e2e/get-id"
TICK = 1.0


def log(text):
    print("%s: %s" % (sys.argv[1].lstrip("-"), text), flush=True)


def write_whole(directory, name, data):
    """As the client writes a file: a temporary file of mode 0600, renamed."""
    os.makedirs(directory, 0o755, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.rename(temp, os.path.join(directory, name))
    except OSError:
        os.unlink(temp)
        raise


class Files:
    """One process's two files: what it loaded, kept in memory, written back."""

    def __init__(self, home):
        self.dir = os.path.join(home, ".config", "rustdesk")
        self.memory = {n: self.read(n) for n in NAMES}  # bytes, or None: no file
        self.memory[IDENTITY] = loaded_identity(self.memory[IDENTITY])
        self.failed = {}  # name -> the last write error logged

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def write_back(self):
        """Every file that does not hold the copy in memory gets it, whole."""
        for name in NAMES:
            data = self.memory[name]
            if data is None or self.read(name) == data:
                continue
            try:
                write_whole(self.dir, name, data)
                self.failed.pop(name, None)
                log("wrote %d bytes to %s" % (len(data), os.path.join(self.dir, name)))
            except OSError as e:
                if self.failed.get(name) != str(e):
                    self.failed[name] = str(e)
                    log("could not write %s: %s" % (name, e))


# ----------------------------------------------------------------- the identity

def parsed(data):
    """The identity's fields; None when it is not TOML."""
    try:
        return tomllib.loads((data or b"").decode())
    except (UnicodeDecodeError, tomllib.TOMLDecodeError):
        return None


def machine_id():
    try:
        with open("/etc/machine-id", "rb") as f:
            return f.read()
    except OSError:
        return b""


def loaded_identity(data):
    """The identity as the client keeps it after loading the file: None for
    none (a missing or unparsable file); a plaintext password or ID sealed, a
    sealed ID of another machine dropped."""
    if data is None:
        return None
    fields = parsed(data)
    if fields is None:
        return None
    changed = False
    mid = machine_id()
    password = fields.get("password")
    if isinstance(password, str) and password and not client_crypto.looks_sealed(password):
        fields["password"] = client_crypto.seal(password, mid)
        changed = True
    plain_id = fields.pop("id", None)
    if isinstance(plain_id, str) and plain_id:
        fields["enc_id"] = client_crypto.seal(plain_id, mid)
        changed = True
    enc_id = fields.get("enc_id")
    if isinstance(enc_id, str) and enc_id:
        if not client_crypto.looks_sealed(enc_id):
            fields["enc_id"] = client_crypto.seal(enc_id, mid)
            changed = True
        elif client_crypto.open_sealed(enc_id, mid) is None:
            del fields["enc_id"]
            changed = True
    return identity_text(fields) if changed else data


def id_of(data):
    """The ID the identity holds, or None."""
    enc_id = (parsed(data) or {}).get("enc_id")
    if not isinstance(enc_id, str) or not enc_id:
        return None
    return client_crypto.open_sealed(enc_id, machine_id())


def has_id_and_key_pair(data):
    fields = parsed(data) or {}
    key_pair = fields.get("key_pair")
    return (bool(fields.get("enc_id") or fields.get("id"))
            and isinstance(key_pair, list) and len(key_pair) == 2 and bool(key_pair[0]))


def host_id():
    """A new ID of this host's own (the client takes its network card's
    address): 9 digits from /etc/machine-id, /etc/hostname and the kernel's
    host name, so that hosts that differ in any of them differ in their IDs."""
    seen = b""
    for path in ("/etc/machine-id", "/etc/hostname"):
        try:
            with open(path, "rb") as f:
                seen += f.read()
        except OSError:
            pass
    digest = hashlib.sha256(seen + os.uname().nodename.encode() + b"\n").hexdigest()
    return str(int(digest[:15], 16) % 900000000 + 100000000)


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, list):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    v = str(v)
    return "'%s'" % v if "'" not in v and "\n" not in v else json.dumps(v)


def identity_text(fields):
    """RustDesk.toml in the client's order: the values, then [keys_confirmed]."""
    order = ("enc_id", "password", "salt", "key_pair", "key_confirmed")
    fields = dict(fields)
    confirmed = fields.pop("keys_confirmed", {})
    lines = ["%s = %s" % (k, toml_value(fields.pop(k))) for k in order if k in fields]
    lines += ["%s = %s" % (k, toml_value(v)) for k, v in fields.items()
              if not isinstance(v, dict)]
    lines += ["", "[keys_confirmed]"] + ["%s = %s" % (toml_key(k), toml_value(v))
                                         for k, v in confirmed.items()]
    return ("\n".join(lines) + "\n").encode()


def with_id(data):
    """The identity, with an ID made where it has none."""
    if id_of(data):
        return data
    fields = parsed(data) or {}
    fields.pop("id", None)
    fields["enc_id"] = client_crypto.seal(host_id(), machine_id())
    return identity_text(fields)


def with_id_and_key_pair(data):
    """The identity, with an ID and a key pair made where it lacks them."""
    if has_id_and_key_pair(data):
        return data
    data = with_id(data)
    fields = parsed(data)
    seed = hashlib.sha512(id_of(data).encode()).digest()
    fields["key_pair"] = [list(seed), list(seed[32:])]
    fields.setdefault("key_confirmed", False)
    return identity_text(fields)


# ----------------------------------------------------------------- the settings

# The client's settings record (hbb_common's Config2), in its order, with the
# default of each field.
SETTINGS_RECORD = (("rendezvous_server", ""), ("nat_type", 0), ("serial", 0),
                   ("unlock_pin", ""), ("trusted_devices", ""))
# The address the client reports having used to reach the server.
LOCAL_IP = "127.0.0.1"


def toml_text(v):
    """A value as the client's TOML writer words it."""
    if isinstance(v, int):
        return str(v)
    if any(ord(c) < 32 or ord(c) == 127 for c in v):
        return json.dumps(v, ensure_ascii=False)
    return "'''%s'''" % v if "'" in v else "'%s'" % v


def toml_key(k):
    return k if re.fullmatch(r"[A-Za-z0-9_-]+", k) else json.dumps(k, ensure_ascii=False)


def client_form(data):
    """RustDesk2.toml as the client writes it back once it is up."""
    try:
        fields = tomllib.loads((data or b"").decode())
    except (UnicodeDecodeError, tomllib.TOMLDecodeError, RecursionError):
        fields = {}
    record = {}
    for name, default in SETTINGS_RECORD:
        value = fields.get(name, default)
        record[name] = value if type(value) is type(default) else default
    options = fields.get("options")
    if not isinstance(options, dict) or not all(isinstance(v, str) for v in options.values()):
        options = {}
    options = dict(options, **{"local-ip-addr": LOCAL_IP})
    options.setdefault("av1-test", "Y")
    record["nat_type"] = 1
    server = options.get("custom-rendezvous-server", "")
    if server:
        record["rendezvous_server"] = server if ":" in server else server + ":21116"
    lines = ["%s = %s" % (name, toml_text(record[name])) for name, _ in SETTINGS_RECORD]
    socks = fields.get("socks")
    if isinstance(socks, dict) and socks and all(isinstance(v, str) for v in socks.values()):
        lines += ["", "[socks]"] + ["%s = %s" % (toml_key(k), toml_text(v))
                                    for k, v in socks.items()]
    items = list(options.items())
    random.shuffle(items)
    lines += ["", "[options]"] + ["%s = %s" % (toml_key(k), toml_text(v)) for k, v in items]
    return ("\n".join(lines) + "\n").encode()


# ----------------------------------------------------------------- the link between them

def send(sock, message):
    sock.sendall(json.dumps(message).encode() + b"\n")


def receive(sock, buffered):
    """The next message, or None at the end; `buffered` keeps what came with it."""
    while b"\n" not in buffered[0]:
        data = sock.recv(65536)
        if not data:
            return None
        buffered[0] += data
    line, buffered[0] = buffered[0].split(b"\n", 1)
    return json.loads(line)


def packed(memory):
    return {n: None if d is None else base64.b64encode(d).decode() for n, d in memory.items()}


def unpacked(message):
    return {n: None if d is None else base64.b64decode(d) for n, d in message.items()}


# ----------------------------------------------------------------- registration with the server

RENDEZVOUS_PORT = 21116
REG_INTERVAL = 15.0   # between registrations once answered
RESEND = 1.0          # between sends while unanswered
MAX_FAILS1, MAX_FAILS2 = 3, 6  # missed answers that make the latency 0, then -1
FIRST_WAIT = 2.0      # how long the first attempt waits for its answers
CONNECT_TIMEOUT = 2.0


def settings_fields(data):
    """The settings' record as the client loads it: {} where it cannot."""
    try:
        fields = tomllib.loads((data or b"").decode())
    except (UnicodeDecodeError, tomllib.TOMLDecodeError, RecursionError):
        return {}
    options = fields.get("options")
    if not isinstance(options, dict) or not all(isinstance(v, str) for v in options.values()):
        fields["options"] = {}
    return fields


def host_prefix(server):
    """The name under which the client notes a confirmed key for the server:
    its first label, or the whole address where that label is a number."""
    first = server.split(".")[0]
    try:
        int(first)
        return server
    except ValueError:
        return first


class Registration:
    """The client's registration of its ID and key with its rendezvous
    server: over UDP, or over TCP (framed) where a proxy, WebSocket or
    disable-udp says so; none while stop-service is Y or no server is set."""

    def __init__(self, files):
        self.files = files
        fields = settings_fields(files.memory[SETTINGS])
        options = fields["options"]
        self.server = options.get("custom-rendezvous-server", "")
        self.prefix = host_prefix(self.server)
        host, _, port = self.server.rpartition(":") if ":" in self.server else (self.server, "", "")
        self.host, self.port = host, int(port) if port.isdigit() else RENDEZVOUS_PORT
        socks = fields.get("socks")
        causes = [c for c, on in (("a proxy in [socks]", isinstance(socks, dict) and bool(socks)),
                                  ("allow-websocket is Y", options.get("allow-websocket") == "Y"),
                                  ("disable-udp is Y", options.get("disable-udp") == "Y")) if on]
        self.tcp = bool(causes)
        self.mode = None
        if options.get("stop-service") == "Y":
            log("stop-service is Y: registers with no server")
        elif not self.server:
            log("no rendezvous server set: registers with none")
        else:
            self.mode = "tcp" if self.tcp else "udp"
            log("registers with %s over %s%s" % (self.server, self.mode.upper(),
                                                 " (%s)" % ", ".join(causes) if causes else ""))
        self.addr = None
        self.udp = self.conn = None
        self.connecting = None  # (socket, deadline) of a TCP connection under way
        self.noted = None  # the failure logged last
        self.inbox = b""
        self.last_sent = self.last_resp = None  # monotonic times
        self.awaiting = False  # an answer to the last send
        self.fails = 0
        self.latency = 0

    # the identity's part -------------------------------------------------------
    def fields(self):
        return parsed(self.files.memory[IDENTITY]) or {}

    def confirmed(self):
        fields = self.fields()
        keys = fields.get("keys_confirmed")
        return (fields.get("key_confirmed") is True and isinstance(keys, dict)
                and keys.get(self.prefix) is True)

    def confirm(self):
        if self.confirmed():
            return
        fields = self.fields()
        fields["key_confirmed"] = True
        keys = fields.get("keys_confirmed")
        fields["keys_confirmed"] = dict(keys if isinstance(keys, dict) else {}, **{self.prefix: True})
        self.files.memory[IDENTITY] = identity_text(fields)
        log("key confirmed by %s" % self.server)

    def message(self, peer):
        """RegisterPeer once the key is confirmed, else RegisterPk."""
        identity = self.files.memory[IDENTITY]
        desk_id = id_of(identity) or ""
        if peer and self.confirmed():
            serial = settings_fields(self.files.memory[SETTINGS]).get("serial", 0)
            return wire.encode("register_peer", id=desk_id,
                               serial=serial if isinstance(serial, int) else 0)
        key_pair = self.fields().get("key_pair")
        pk = bytes(key_pair[1]) if isinstance(key_pair, list) and len(key_pair) == 2 else b""
        return wire.encode("register_pk", id=desk_id, uuid=uuid_of(), pk=pk)

    # the sockets ---------------------------------------------------------------
    def sockets(self):
        """What it waits to read from."""
        return [s for s in (self.udp, self.conn) if s is not None]

    def note(self, text):
        """A failure logged once, not again each second while it lasts."""
        if text != self.noted:
            self.noted = text
            log(text)

    def writers(self):
        """What it waits to write to: a TCP connection under way."""
        return [self.connecting[0]] if self.connecting else []

    def connected(self, now):
        """The TCP connection under way done (or failed): its key sent."""
        conn, _ = self.connecting
        self.connecting = None
        error = conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if error:
            conn.close()
            self.note("cannot connect to %s over TCP: %s" % (self.server, os.strerror(error)))
            return
        self.conn, self.last_sent, self.noted = conn, None, None
        self.tick(now)

    def resolve(self):
        try:
            infos = socket.getaddrinfo(self.host, self.port, socket.AF_INET,
                                       socket.SOCK_DGRAM if self.mode == "udp" else socket.SOCK_STREAM)
        except (OSError, UnicodeError) as e:
            if self.addr is not False:
                log("cannot resolve %s: %s" % (self.host, e))
            self.addr = False
            return None
        self.addr = infos[0][4]
        return self.addr

    def send(self, data, now):
        try:
            if self.mode == "udp":
                self.udp.sendto(data, self.addr)
            else:
                self.conn.sendall(wire.frame(data))
        except OSError as e:
            log("could not send to %s: %s" % (self.server, e))
            self.close_tcp()
        self.last_sent, self.awaiting = now, True

    def close_tcp(self):
        if self.conn is not None:
            self.conn.close()
            self.conn, self.inbox, self.awaiting = None, b"", False

    def missed(self):
        self.fails += 1
        if self.fails >= MAX_FAILS2:
            self.latency = -1
        elif self.fails >= MAX_FAILS1:
            self.latency = 0

    def tick(self, now):
        """What the client's one-second timer does: over UDP a registration
        every REG_INTERVAL once answered, every RESEND while not; over TCP
        the key every REG_INTERVAL until the server confirms it."""
        if self.mode is None or (not self.addr and self.resolve() is None):
            return
        if self.mode == "udp":
            if self.udp is None:
                self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.udp.setblocking(False)
            if self.awaiting and now - self.last_sent >= RESEND:
                self.missed()
                self.send(self.message(True), now)
            elif not self.awaiting and (self.last_resp is None
                                        or now - self.last_resp >= REG_INTERVAL):
                self.send(self.message(True), now)
            return
        if self.connecting and now >= self.connecting[1]:
            self.connecting[0].close()
            self.connecting = None
            self.note("cannot connect to %s over TCP: timed out" % self.server)
        if self.conn is None:
            # Not waited for here: the IPC is served meanwhile.
            if self.connecting is None:
                conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                conn.setblocking(False)
                error = conn.connect_ex(self.addr)
                if error not in (0, errno.EINPROGRESS):
                    conn.close()
                    self.note("cannot connect to %s over TCP: %s" % (self.server,
                                                                     os.strerror(error)))
                    return
                self.connecting = (conn, now + CONNECT_TIMEOUT)
            return
        if not self.confirmed() and (self.last_sent is None
                                     or now - self.last_sent >= REG_INTERVAL):
            self.send(self.message(False), now)

    def answered(self, now):
        """An answer to what was sent last: the latency its round trip."""
        if self.awaiting:
            self.latency = max(1, round((now - self.last_sent) * 1000))
        self.last_resp, self.awaiting, self.fails = now, False, 0

    def received(self, sock):
        """The messages that came over sock; [] when it failed (a UDP send's
        ICMP error comes back here) or ended."""
        messages = []
        try:
            if sock is self.udp:
                while True:
                    try:
                        messages.append(sock.recv(65536))
                    except BlockingIOError:
                        return messages
            data = sock.recv(65536)
        except BlockingIOError:
            return messages
        except OSError as e:
            if sock is self.conn:
                log("the TCP connection to %s: %s" % (self.server, e))
                self.close_tcp()
            return messages
        if not data:
            log("the server closed the TCP connection")
            self.close_tcp()
            return messages
        self.inbox += data
        while True:
            got = wire.unframe(self.inbox)
            if got is None:
                return messages
            payload, self.inbox = got
            messages.append(payload)

    def readable(self, sock, now):
        for data in self.received(sock):
            try:
                kind, fields = wire.decode(data)
            except wire.WireError:
                continue
            if kind == "register_peer_response":
                self.answered(now)
                if fields["request_pk"]:
                    log("request_pk received from %s" % self.server)
                    self.send(self.message(False), now)
            elif kind == "register_pk_response":
                result = fields["result"]
                if result == wire.OK:
                    self.answered(now)
                    self.confirm()
                    continue
                # Any answer measures the latency, as the client's mediator
                # does before it looks at the result: over TCP the
                # open-source server's NOT_SUPPORT thus shows as "Ready" in
                # the client's window, with its key never confirmed.
                self.answered(now)
                log("the server answered the key with %s" % (
                    "NOT_SUPPORT" if result == wire.NOT_SUPPORT else "result %d" % result))

    def first_attempt(self, now, ipc):
        """The first registration, waiting up to FIRST_WAIT for its answers
        (the IPC served meanwhile), so that what it confirms is in the files
        written next."""
        self.tick(now)
        deadline = now + FIRST_WAIT
        while (self.awaiting and self.sockets()) or self.connecting:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            wait(self, ipc, left)


def wait(registration, ipc, seconds):
    """Up to `seconds` for what comes to either, handled."""
    readers, writers, _ = select.select(registration.sockets() + ipc.sockets(),
                                        registration.writers(), [], seconds)
    now = time.monotonic()
    if writers:
        registration.connected(now)
    for s in readers:
        if s in registration.sockets():
            registration.readable(s, now)
        elif s in ipc.sockets():
            ipc.readable(s)


def uuid_of():
    """The client's UUID: the machine's ID, as the client takes it."""
    return machine_id().strip()


# ----------------------------------------------------------------- the client's IPC

IPC_DIR = "/tmp/RustDesk"
IPC_PATH = IPC_DIR + "/ipc"
HANG_IPC = "/etc/rustdesk-e2e/hang-ipc"


class Ipc:
    """The desk process's IPC socket: framed JSON {"t": NAME, "c": CONTENT};
    OnlineStatus and Config id answered, the rest passed over. Where
    HANG_IPC exists, a connection is accepted and never answered."""

    def __init__(self, registration, files):
        self.registration, self.files = registration, files
        self.conns = {}  # socket -> [buffer, hanging]
        self.listener = None
        try:
            os.makedirs(IPC_DIR, exist_ok=True)
            try:
                os.chmod(IPC_DIR, 0o777)
            except OSError:
                pass
            try:
                os.unlink(IPC_PATH)
            except FileNotFoundError:
                pass
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(IPC_PATH)
            os.chmod(IPC_PATH, 0o777)
            s.listen(16)
            s.setblocking(False)
            self.listener = s
        except OSError as e:
            log("cannot serve %s: %s" % (IPC_PATH, e))

    def sockets(self):
        return ([self.listener] if self.listener else []) + list(self.conns)

    def readable(self, sock):
        if sock is self.listener:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            conn.setblocking(False)
            self.conns[conn] = [b"", os.path.exists(HANG_IPC)]
            return
        try:
            data = sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            del self.conns[sock]
            sock.close()
            return
        state = self.conns[sock]
        if state[1]:
            return
        state[0] += data
        while True:
            got = wire.unframe(state[0])
            if got is None:
                return
            payload, state[0] = got
            answer = self.answer(payload)
            if answer is not None:
                try:
                    sock.setblocking(True)
                    sock.sendall(wire.frame(json.dumps(answer, separators=(",", ":")).encode()))
                    sock.setblocking(False)
                except OSError:
                    del self.conns[sock]
                    sock.close()
                    return

    def answer(self, payload):
        try:
            message = json.loads(payload)
        except ValueError:
            return None
        if not isinstance(message, dict):
            return None
        if message.get("t") == "OnlineStatus":
            return {"t": "OnlineStatus",
                    "c": [self.registration.latency, self.registration.confirmed()]}
        c = message.get("c")
        if message.get("t") == "Config" and isinstance(c, list) and len(c) == 2 and c[1] is None:
            value = id_of(self.files.memory[IDENTITY]) if c[0] == "id" else None
            return {"t": "Config", "c": [c[0], value]}
        return None


# ----------------------------------------------------------------- the processes

def desk():
    sock = socket.socket(fileno=int(os.environ[IPC_FD]))
    buffered = [b""]
    files = Files(os.environ["HOME"])
    send(sock, {"get": True})
    root = unpacked(receive(sock, buffered)["settings"])
    if has_id_and_key_pair(root[IDENTITY]):
        files.memory = {IDENTITY: root[IDENTITY], SETTINGS: root[SETTINGS] or DEFAULT_SETTINGS}
        log("took the superuser's settings over its own")
    agreed = dict(files.memory)
    files.memory[IDENTITY] = with_id_and_key_pair(files.memory[IDENTITY])
    if files.memory[SETTINGS] is None:
        files.memory[SETTINGS] = DEFAULT_SETTINGS
    registration = Registration(files)
    ipc = Ipc(registration, files)
    first = True
    up_at = time.monotonic() + TICK
    written_form = False
    next_tick = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= next_tick:
            form_now = not written_form and now >= up_at
            if form_now:
                # Registered first, so that the files settle with this write.
                registration.first_attempt(now, ipc)
                files.memory[SETTINGS] = client_form(files.memory[SETTINGS])
                written_form = True
            elif written_form:
                registration.tick(now)
            files.write_back()
            if form_now:
                # Logged once the file is written: a reader of the journal that
                # sees this line finds the file in its final form.
                log("wrote its settings in its own form")
            if files.memory != agreed:
                send(sock, {"sync": packed(files.memory)})
                agreed = dict(files.memory)
            if first:
                send(sock, {"started": id_of(files.memory[IDENTITY])})
                first = False
            next_tick = max(next_tick + TICK, time.monotonic())
            continue
        wait(registration, ipc, next_tick - now)


def notify_ready():
    addr = os.environ.get("NOTIFY_SOCKET", "")
    if addr:
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(b"READY=1", "\0" + addr[1:] if addr.startswith("@") else addr)


def seat_user():
    """The user of the one active graphical session, else DESK_USER."""
    try:
        out = subprocess.run(["loginctl", "list-sessions", "--no-legend"], capture_output=True,
                             text=True, timeout=5).stdout
        users = set()
        for sid in [line.split()[0] for line in out.splitlines() if line.split()]:
            props = subprocess.run(["loginctl", "show-session", sid, "-p", "Name", "-p", "Class",
                                    "-p", "State", "-p", "Type"], capture_output=True,
                                   text=True, timeout=5).stdout
            p = dict(x.split("=", 1) for x in props.splitlines() if "=" in x)
            if (p.get("Class") == "user" and p.get("State") == "active"
                    and p.get("Type") in ("x11", "wayland")):
                users.add(p.get("Name"))
        if len(users) == 1:
            return pwd.getpwnam(users.pop())
    except (OSError, subprocess.SubprocessError, KeyError):
        pass
    return pwd.getpwnam(DESK_USER)


def listen_for_get_id():
    os.makedirs(os.path.dirname(GET_ID_SOCKET), 0o755, exist_ok=True)
    try:
        os.unlink(GET_ID_SOCKET)
    except FileNotFoundError:
        pass
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(GET_ID_SOCKET)
    s.listen(8)
    return s


def switched_off(data):
    """Whether the client, loading these settings, finds its off switch on."""
    try:
        options = tomllib.loads((data or b"").decode()).get("options")
    except (UnicodeDecodeError, tomllib.TOMLDecodeError, RecursionError):
        return False
    return (isinstance(options, dict) and all(isinstance(v, str) for v in options.values())
            and options.get("stop-service") == "Y")


def service():
    # Ended at once, before it could take the desk's process ending for a fault.
    signal.signal(signal.SIGTERM, lambda signum, frame: os._exit(0))
    files = Files(pwd.getpwnam("root").pw_dir)
    if switched_off(files.memory[SETTINGS]):
        notify_ready()
        log("stop-service is Y: disabling and stopping the service")
        for verb in ("disable", "stop"):
            subprocess.run(["systemctl", verb, "rustdesk"], stdin=subprocess.DEVNULL)
        while True:
            signal.pause()
    user = seat_user()
    ours, theirs = socket.socketpair()
    env = {"HOME": user.pw_dir, "USER": user.pw_name, "LOGNAME": user.pw_name,
           "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", IPC_FD: str(theirs.fileno())}
    child = subprocess.Popen(["/usr/bin/rustdesk", "--server"], env=env, cwd=user.pw_dir,
                             user=user.pw_uid, group=user.pw_gid,
                             extra_groups=os.getgrouplist(user.pw_name, user.pw_gid),
                             pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL)
    theirs.close()
    log("started the desk's process for %s (pid %d)" % (user.pw_name, child.pid))
    get_id = listen_for_get_id()
    desk_id = None
    buffered = [b""]
    next_tick = time.monotonic()
    while True:
        wait = max(0.0, next_tick - time.monotonic())
        ready = [ours] if buffered[0] else select.select([ours, get_id], [], [], wait)[0]
        if get_id in ready:
            conn, _ = get_id.accept()
            with conn:
                conn.sendall(("%s\n" % (desk_id or "")).encode())
        if ours in ready:
            message = receive(ours, buffered)
            if message is None:
                log("the desk's process ended (status %s)" % child.wait())
                sys.exit(1)
            if "get" in message:
                send(ours, {"settings": packed(files.memory)})
            if "sync" in message:
                files.memory = unpacked(message["sync"])
                desk_id = id_of(files.memory[IDENTITY]) or desk_id
                log("stored the desk's settings")
                files.write_back()
            if "started" in message:
                desk_id = message["started"]
                notify_ready()
        if time.monotonic() >= next_tick:
            files.write_back()
            next_tick = time.monotonic() + TICK


def print_id():
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(4)
            s.connect(GET_ID_SOCKET)
            answer = s.makefile().readline().strip()
        if answer:
            print(answer)
            return
    except OSError:
        pass
    files = Files(os.environ.get("HOME") or pwd.getpwuid(os.getuid()).pw_dir)
    identity = with_id(files.memory[IDENTITY])
    if identity != files.read(IDENTITY):
        write_whole(files.dir, IDENTITY, identity)
    print(id_of(identity))


if __name__ == "__main__":
    {"--service": service, "--server": desk, "--get-id": print_id}[sys.argv[1]]()
STANDIN
# Like the real package's script: the service part only when PID 1 is systemd.
cat >"$cli/DEBIAN/postinst" <<'POSTINST'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
    init=$(readlink /proc/1/exe 2>/dev/null || true)
    if [ "${init##*/}" = systemd ]; then
        systemctl daemon-reload
        systemctl enable rustdesk
        systemctl start rustdesk
    fi
fi
POSTINST
# The real package has a postrm (it cleans up on purge), so this one has one
# too. Its presence alone keeps a removed package known to dpkg, as
# "deinstall ok config-files", until it is purged.
cat >"$cli/DEBIAN/postrm" <<'POSTRM'
#!/bin/sh
exit 0
POSTRM
chmod 0755 "$cli/DEBIAN/postrm"
# Like the real package's: a removal stops and disables the service first.
cat >"$cli/DEBIAN/prerm" <<'PRERM'
#!/bin/sh
set -e
init=$(readlink /proc/1/exe 2>/dev/null || true)
if [ "${init##*/}" = systemd ]; then
    systemctl stop rustdesk || true
    systemctl disable rustdesk || true
fi
PRERM
chmod 0755 "$cli/DEBIAN/prerm"
/usr/bin/python3 - "$cli/usr/share/rustdesk/payload.bin" <<'PY'
import hashlib, sys
with open(sys.argv[1], "wb") as f:
    for i in range(75000):  # 2.4 MB
        f.write(hashlib.sha256(b"ostrelo-e2e-%d" % i).digest())
PY
install -m 0644 "$(dirname "$0")/client_crypto.py" "$cli/usr/share/rustdesk/client_crypto.py"
install -m 0644 "$(dirname "$0")/rendezvous_wire.py" "$cli/usr/share/rustdesk/rendezvous_wire.py"
chmod 0755 "$cli/usr/bin/rustdesk" "$cli/usr/share/rustdesk/client" "$cli/DEBIAN/postinst"
chmod 0644 "$cli/usr/share/rustdesk/payload.bin" "$cli/DEBIAN/control" \
    "$cli/usr/lib/systemd/system/rustdesk.service" \
    "$dep/DEBIAN/control" "$dep/usr/share/doc/rustdesk-e2e-runtime/marker"
find "$cli" "$dep" -type d -exec chmod 0755 {} +
stamp "$cli"; stamp "$dep"

mkdir -p "$out/repo"
rm -f "$out/repo/"*.deb
build "$cli" "$out/rustdesk-1.4.6.deb"
# An older release of the same client, for the rollout's case of a desk that
# has one installed already.
cp -a "$cli" "$work/old"
sed -i 's/^Version: 1\.4\.6$/Version: 1.2.3/' "$work/old/DEBIAN/control"
stamp "$work/old"
build "$work/old" "$out/rustdesk-1.2.3.deb"
build "$dep" "$out/repo/rustdesk-e2e-runtime_1.0_all.deb"
(cd "$out/repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
