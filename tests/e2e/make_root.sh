#!/bin/bash
# Makes a Debian system with mmdebstrap from the Debian archive, for use as
# the lower layer of the throw-away systems (harness.py --lower DIR):
#   make_root.sh [--minimal] SUITE OUT [PACKAGE...]
# SUITE is a Debian release (bookworm, trixie); OUT is made anew unless it
# already holds a system made with the same suite and packages. Besides the
# named packages it holds what the end-to-end cases use inside; with
# --minimal it holds only the named packages on top of a minimal system as
# Debian's container images have it (the required packages and apt).
set -euo pipefail
variant=apt
base=(python3 openssl ca-certificates iproute2 passwd mount util-linux dpkg-dev apt-utils)
if [ "${1:-}" = --minimal ]; then
    variant=minbase
    base=()
    shift
fi
suite=${1:?usage: make_root.sh [--minimal] SUITE OUT [PACKAGE...]}
out=${2:?usage: make_root.sh [--minimal] SUITE OUT [PACKAGE...]}
shift 2
include=$(printf '%s\n' "${base[@]}" "$@" | sed '/^$/d' | sort -u | paste -sd, -)
want="$suite $include"
[ "$variant" = apt ] || want="$suite $variant $include"

if [ -f "$out/.ostrelo-root" ] && [ "$(cat "$out/.ostrelo-root")" = "$want" ]; then
    exit 0
fi
command -v mmdebstrap >/dev/null || { echo "make_root.sh: mmdebstrap is not installed" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
rm -rf "$out.new"
mmdebstrap --quiet --variant="$variant" ${include:+--include="$include"} "$suite" "$out.new" \
    http://deb.debian.org/debian
printf '%s\n' "$want" >"$out.new/.ostrelo-root"
rm -rf "$out"
mv "$out.new" "$out"
