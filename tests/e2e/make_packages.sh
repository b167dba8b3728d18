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
    lines += ["", "[keys_confirmed]"] + ["%s = %s" % (k, toml_value(v))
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
    first = True
    up_at = time.monotonic() + TICK
    written_form = False
    while True:
        form_now = not written_form and time.monotonic() >= up_at
        if form_now:
            files.memory[SETTINGS] = client_form(files.memory[SETTINGS])
            written_form = True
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
        time.sleep(TICK)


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
