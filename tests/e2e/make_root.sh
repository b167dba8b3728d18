#!/bin/bash
# Makes a Debian system with mmdebstrap from the Debian archive, for use as
# the lower layer of the throw-away systems (harness.py --lower DIR):
#   make_root.sh SUITE OUT [PACKAGE...]
# SUITE is a Debian release (bookworm, trixie); OUT is made anew unless it
# already holds a system made with the same suite and packages. Besides the
# named packages it holds what the end-to-end cases use inside.
set -euo pipefail
suite=${1:?usage: make_root.sh SUITE OUT [PACKAGE...]}
out=${2:?usage: make_root.sh SUITE OUT [PACKAGE...]}
shift 2
base=(python3 openssl ca-certificates iproute2 passwd mount util-linux dpkg-dev apt-utils)
include=$(printf '%s\n' "${base[@]}" "$@" | sort -u | paste -sd, -)
want="$suite $include"

if [ -f "$out/.ostrelo-root" ] && [ "$(cat "$out/.ostrelo-root")" = "$want" ]; then
    exit 0
fi
command -v mmdebstrap >/dev/null || { echo "make_root.sh: mmdebstrap is not installed" >&2; exit 1; }
rm -rf "$out.new"
mmdebstrap --quiet --variant=apt --include="$include" "$suite" "$out.new" \
    http://deb.debian.org/debian
printf '%s\n' "$want" >"$out.new/.ostrelo-root"
rm -rf "$out"
mv "$out.new" "$out"
