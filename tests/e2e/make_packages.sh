#!/bin/bash
# Builds the packages the end-to-end cases install, byte for byte the same on
# every run so that their digest can be built into the test binary:
#   OUT/rustdesk-1.4.6.deb   the client package served by the local release site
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
# service (below).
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
# --get-id answers as the client does after its name line: an ID of this
# host's own, 9 digits taken from a digest of /etc/machine-id, /etc/hostname
# and the kernel's host name, so that hosts that differ in any of them differ
# in their IDs. With /etc/rustdesk-e2e/hang-get-id present it never answers.
cat >"$cli/usr/bin/rustdesk" <<'CLIENT'
#!/bin/sh
echo "rustdesk 1.4.6 (e2e)"
[ "${1-}" = --get-id ] || exit 0
[ -e /etc/rustdesk-e2e/hang-get-id ] && exec sleep 3600
digest=$({ cat /etc/machine-id /etc/hostname; uname -n; } 2>/dev/null | sha256sum)
echo $(( 0x$(printf %.15s "$digest") % 900000000 + 100000000 ))
CLIENT

# The client's root service, as the real package has it: a unit that its
# maintainer script enables and starts when systemd is the init system, and
# a stand-in program that treats the settings as the client's service does.
mkdir -p "$cli/usr/lib/systemd/system"
cat >"$cli/usr/lib/systemd/system/rustdesk.service" <<'UNIT'
[Unit]
Description=RustDesk (e2e stand-in for the client's service)

[Service]
Type=notify
ExecStart=/usr/share/rustdesk/service ana
TimeoutStopSec=30

[Install]
WantedBy=multi-user.target
UNIT
cat >"$cli/usr/share/rustdesk/service" <<'SERVICE'
#!/usr/bin/python3
"""Stand-in for the client's root service, run by rustdesk.service.

At start it copies the superuser's RustDesk2.toml over the desktop user's
(named by the first argument) and keeps those settings in memory; without a
superuser's file it keeps the user's, or defaults when there is none.  When
stopped (SIGTERM) it writes what it holds back over the user's file.
"""
import os
import pwd
import signal
import socket
import sys

DEFAULTS = b"rendezvous_server = ''\nnat_type = 0\nserial = 0\n\n[options]\n"
user = pwd.getpwnam(sys.argv[1])
root_file = os.path.join(pwd.getpwnam("root").pw_dir, ".config/rustdesk/RustDesk2.toml")
user_dirs = [os.path.join(user.pw_dir, ".config"), os.path.join(user.pw_dir, ".config/rustdesk")]
user_file = os.path.join(user_dirs[-1], "RustDesk2.toml")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def put(data):
    """Over the user's file in place, as the client does; new ones are the user's."""
    for d in user_dirs:
        if not os.path.isdir(d):
            os.mkdir(d, 0o755)
            os.chown(d, user.pw_uid, user.pw_gid)
    new = not os.path.lexists(user_file)
    fd = os.open(user_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        if new:
            os.fchown(f.fileno(), user.pw_uid, user.pw_gid)


def stop(signum, frame):
    put(memory)
    print("stopped: wrote %d bytes over %s" % (len(memory), user_file), flush=True)
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
memory = read(root_file)
if memory is not None:
    put(memory)
    print("started: copied %s over %s" % (root_file, user_file), flush=True)
else:
    memory = read(user_file) or DEFAULTS
    print("started: holding %d bytes" % len(memory), flush=True)
addr = os.environ.get("NOTIFY_SOCKET", "")
if addr:
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(b"READY=1", "\0" + addr[1:] if addr.startswith("@") else addr)
while True:
    signal.pause()
SERVICE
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
chmod 0755 "$cli/usr/bin/rustdesk" "$cli/usr/share/rustdesk/service" "$cli/DEBIAN/postinst"
chmod 0644 "$cli/usr/share/rustdesk/payload.bin" "$cli/DEBIAN/control" \
    "$cli/usr/lib/systemd/system/rustdesk.service" \
    "$dep/DEBIAN/control" "$dep/usr/share/doc/rustdesk-e2e-runtime/marker"
find "$cli" "$dep" -type d -exec chmod 0755 {} +
stamp "$cli"; stamp "$dep"

mkdir -p "$out/repo"
rm -f "$out/repo/"*.deb
build "$cli" "$out/rustdesk-1.4.6.deb"
build "$dep" "$out/repo/rustdesk-e2e-runtime_1.0_all.deb"
(cd "$out/repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
