#!/usr/bin/env bash
# Gate: the README's build-and-run command works as a new user meets it, on a
# fresh Debian 12 and 13 system that has never updated its package lists
# (tests/readme/readme_test.py: the command taken from README.md, run by an
# ordinary account with sudo from a copy of this checkout, must build the tool
# and start it, and so must the command without `sudo`, run by root where sudo
# is not installed (Debian 12); without its apt-get update it must fail).
# Needs root (throw-away systems) and the Debian archive (deb.debian.org);
# work files go to $README_GATE_DIR (default build-readme/).
set -euo pipefail
cd "$(dirname "$0")/../.."
work=${README_GATE_DIR:-$PWD/build-readme}
mkdir -p "$work"
start=$SECONDS
fail() { echo "95-readme: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root for the throw-away systems"

# The run as root without sudo follows the README's advice, which is the same
# on both releases: Debian 12 only.
for suite in bookworm trixie; do
  step=$SECONDS
  runs=control,readme,root
  [ "$suite" = bookworm ] || runs=control,readme
  echo "-- $suite: making a minimal system with mmdebstrap"
  bash tests/e2e/make_root.sh --minimal "$suite" "$work/root-$suite" sudo \
    || fail "making the $suite system failed"
  echo "-- $suite: system ready ($((SECONDS - step)) s)"
  python3 -B tests/readme/readme_test.py --root "$work/root-$suite" --logs "$work" --runs "$runs" \
    || fail "the README's build-and-run command on $suite (logs in $work)"
  echo "-- $suite: done ($((SECONDS - step)) s)"
done
echo "-- done ($((SECONDS - start)) s)"
