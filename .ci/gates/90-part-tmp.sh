#!/usr/bin/env bash
# Gate: the Debian package, its manual pages and the Ansible rollout.
#   1. builds ostrelo_<version>_amd64.deb with the default built-in values and
#      checks `cmake --install` into a staging prefix
#   2. lintian on the package: any error (E:) fails the gate; its Depends
#      against Ubuntu 22.04's released versions (tests/packaging/depends_test.py)
#   3. the manual pages through man --warnings and groff -ww: any warning fails
#   4. installs the package in a throw-away system: files, Depends, removal
#   5. builds the package again with the end-to-end suite's built-in values and
#      rolls it out with deploy/ansible/ostrelo.yml against that suite's local
#      release site, five runs (install; rerun with an unreachable host; a
#      missing named account and a hanging --get-id; a failing host that
#      stops the rollout; a client that does not install)
#   6. the same package, and one with a 3 s bound on the wait for the package
#      system, rolled out over OpenSSH to eight throw-away hosts booting
#      systemd, from a controller running Ansible (tests/fleet/rollout_test.py;
#      the hosts and the controller lie over one Debian 12 root, made once
#      with mmdebstrap and kept in $OSTRELO_E2E_ROOTS, default build-roots/,
#      as bookworm-fleet)
#   7. the same rollouts with the hosts and the controller over a Debian 13
#      root (trixie-fleet beside it: systemd 257, OpenSSH 10, sudo 1.9.16,
#      ansible-core 2.19 on the controller); the package is the same Debian 12
#      build, which installs on Debian 13 (README, "Supported systems")
# The throw-away systems of steps 4 and 5 lie over the test suite's own
# Debian 12 system (tests/e2e/make_root.sh --suite; the one the build of
# tests/run-all uses, made when missing), those of steps 6 and 7 over the
# fleet's;
# never over the host's root.
# Needs root (throw-away systems); work files go to $PACKAGE_GATE_DIR
# (default build-package/).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
. .ci/lib/suite-root.bash
work=${PACKAGE_GATE_DIR:-$src/build-package}
mkdir -p "$work"
start=$SECONDS
step() { echo "-- $* ($((SECONDS - start)) s)"; }
fail() { echo "90-package: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root for the throw-away systems"

build_package() { # DIR [cmake -D options...]
  local dir=$1; shift
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DOSTRELO_TESTS=OFF \
        -DOSTRELO_WERROR=ON "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; fail "configuring $dir failed"; }
  cmake --build "$dir" -j"$(nproc)" >"$dir.build.log" 2>&1 \
    || { cat "$dir.build.log"; fail "building $dir failed"; }
  rm -f "$dir"/ostrelo_*.deb
  (cd "$dir" && cpack -G DEB >"$dir.cpack.log" 2>&1) \
    || { cat "$dir.cpack.log"; fail "cpack in $dir failed"; }
}

# ---------------------------------------------------------------- 1. package
step "building the package"
mkdir -p "$work/default"
build_package "$work/default"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/default/CMakeCache.txt")
deb=$work/default/ostrelo_${version}_amd64.deb
[ -f "$deb" ] || fail "cpack did not make $(basename "$deb"): $(ls "$work/default"/*.deb 2>&1)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
changelog_version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
[ "$changelog_version" = "$version" ] \
  || fail "packaging/changelog starts with $changelog_version, the project is $version"
echo "package: $(basename "$deb")"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

step "cmake --install into a staging prefix"
stage=$work/stage
rm -rf "$stage"
cmake --install "$work/default" --prefix "$stage/usr/local" >/dev/null
for f in usr/local/sbin/ostrelo usr/local/share/man/man8/ostrelo.8.gz \
         usr/local/share/man/en/man8/ostrelo.8.gz; do
  [ -f "$stage/$f" ] || fail "cmake --install did not put $f in place"
done
[ -x "$stage/usr/local/sbin/ostrelo" ] || fail "installed ostrelo is not executable"

# ---------------------------------------------------------------- 2. lintian
step "lintian"
lintian_out=$work/lintian.txt
# As an ordinary user (lintian warns against running as root), on a copy of
# the package in a directory of its own that it also works in: the checkout
# may lie where that user cannot enter (a home of mode 0700, a mktemp -d).
# --fail-on error: status 1 for errors only, 2 when lintian itself failed.
lintian_dir=$(mktemp -d /tmp/ostrelo-lintian-XXXXXX)
trap 'rm -rf "$lintian_dir"' EXIT
chmod 0755 "$lintian_dir"
install -m 0644 "$deb" "$lintian_dir/"
lintian_rc=0
(cd "$lintian_dir" && setpriv --reuid nobody --regid nogroup --clear-groups -- \
  env HOME=/nonexistent TMPDIR=/tmp lintian --fail-on error --info --display-info --pedantic \
  "$lintian_dir/$(basename "$deb")") >"$lintian_out" 2>&1 || lintian_rc=$?
cat "$lintian_out"
case $lintian_rc in
  0) grep -q '^E: ' "$lintian_out" && fail "lintian reports errors" ;;
  1) fail "lintian reports errors" ;;
  *) fail "lintian could not check the package (status $lintian_rc)" ;;
esac

# ---------------------------------------------------------------- 3. manual pages
step "manual pages"
# The pages as configured for this build, and as installed (compressed).
for pair in "ostrelo.8 man8/ostrelo.8.gz" "en/ostrelo.8 en/man8/ostrelo.8.gz"; do
  read -r page installed <<<"$pair"
  page=$work/default/packaging/man/$page
  installed=$stage/usr/local/share/man/$installed
  warn=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) \
    || fail "man could not format $page"
  warn+=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$installed" 2>&1 >/dev/null) \
    || fail "man could not format $installed"
  warn+=$(groff -ww -k -man -Tutf8 -z "$page" 2>&1) || fail "groff could not format $page"
  if [ -n "$warn" ]; then echo "$warn"; fail "warnings from the manual page $page"; fi
  echo "${page#"$work"/default/packaging/}: no warnings from man --warnings and groff -ww"
done

# ---------------------------------------------------------------- 4. install
step "Depends against Ubuntu 22.04's released versions"
python3 -B tests/packaging/depends_test.py "$deb" || fail "Ubuntu 22.04 cannot meet the Depends"

step "installing the package in a throw-away system"
root=$(suite_root) || fail "making the test suite's Debian 12 system failed"
python3 -B tests/packaging/package_test.py install "$deb" --lower "$root" \
  || fail "package install checks failed (status $?)"

# ---------------------------------------------------------------- 5. rollout
step "building the package with the end-to-end suite's values"
e2e_packages=$work/e2e-packages
bash tests/e2e/make_packages.sh "$e2e_packages"
read -r e2e_host e2e_key < <(cd tests/e2e && python3 -B -c 'import constants; print(constants.HOST, constants.KEY)')
e2e_digest=$(sha256sum "$e2e_packages/rustdesk-1.4.6.deb" | cut -d' ' -f1)
mkdir -p "$work/e2e"
build_package "$work/e2e" -DOSTRELO_SERVER_HOST="$e2e_host" -DOSTRELO_SERVER_KEY="$e2e_key" \
  -DOSTRELO_PACKAGE_SHA256="$e2e_digest"
e2e_deb=$work/e2e/ostrelo_${version}_amd64.deb
[ -f "$e2e_deb" ] || fail "cpack did not make $e2e_deb"

step "preparing the end-to-end layer"
python3 -B tests/e2e/harness.py prepare --packages "$e2e_packages" --layer "$work/layer" \
  --lower "$root" || fail "preparing the end-to-end layer failed"

step "rolling out with Ansible"
python3 -B tests/packaging/package_test.py rollout --deb "$e2e_deb" \
  --packages "$e2e_packages" --layer "$work/layer" --lower "$root" || fail "rollout checks failed"

step "done (part)"
