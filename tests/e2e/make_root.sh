#!/bin/bash
# Makes a Debian system with mmdebstrap from the Debian archive, for use as
# the lower layer of the throw-away systems (harness.py --lower DIR):
#   make_root.sh [--minimal] SUITE OUT [PACKAGE...]
#   make_root.sh --suite OUT
# SUITE is a Debian release (bookworm, trixie); OUT is made anew unless it
# already holds a system made with the same suite and packages. Besides the
# named packages it holds what the end-to-end cases use inside; with
# --minimal it holds only the named packages on top of a minimal system as
# Debian's container images have it (the required packages and apt).
#
# --suite makes the test suite's own Debian 12 system, the lower layer of every
# throw-away system of the tests (end-to-end cases, binary checks, package
# checks, the valgrind gate): besides the base list, systemd as init for the
# cases under a real systemd, the libraries the tool links against (libcurl4,
# with libssl3), the sanitizer runtimes of the sanitizer build, valgrind, and
# what the package checks use (man-db, sudo, ansible-core with python3-apt).
# Its host name, /etc/hosts and /etc/resolv.conf are fixed ones, not the
# copies of the host's that mmdebstrap makes.
set -euo pipefail
usage="usage: make_root.sh [--minimal] SUITE OUT [PACKAGE...] | make_root.sh --suite OUT"
variant=apt
base=(python3 openssl ca-certificates iproute2 passwd mount util-linux dpkg-dev apt-utils)
hooks=()
if [ "${1:-}" = --suite ]; then
    set -- bookworm "${2:?$usage}" systemd systemd-sysv dbus libcurl4 libasan8 libubsan1 \
        valgrind man-db sudo ansible-core python3-apt
    hooks=('--customize-hook=echo ostrelo-e2e >"$1/etc/hostname"'
           '--customize-hook=printf "127.0.0.1 localhost\n::1 localhost\n" >"$1/etc/hosts"'
           '--customize-hook=: >"$1/etc/resolv.conf"')
elif [ "${1:-}" = --minimal ]; then
    variant=minbase
    base=()
    shift
fi
suite=${1:?$usage}
out=${2:?$usage}
shift 2
include=$(printf '%s\n' "${base[@]}" "$@" | sed '/^$/d' | sort -u | paste -sd, -)
want="$suite $include"
[ "$variant" = apt ] || want="$suite $variant $include"
[ ${#hooks[@]} = 0 ] || want="$want ${hooks[*]}"

made() { [ -f "$out/.ostrelo-root" ] && [ "$(cat "$out/.ostrelo-root")" = "$want" ]; }
made && exit 0
command -v mmdebstrap >/dev/null || { echo "make_root.sh: mmdebstrap is not installed" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
# Several build directories share one system: one of them makes it, the
# others wait and then find it made.
exec 9>"$out.lock"
flock 9
made && exit 0
rm -rf "$out.new"
mmdebstrap --quiet --variant="$variant" ${include:+--include="$include"} "${hooks[@]}" \
    "$suite" "$out.new" http://deb.debian.org/debian
printf '%s\n' "$want" >"$out.new/.ostrelo-root"
rm -rf "$out"
mv "$out.new" "$out"
