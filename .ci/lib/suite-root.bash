# Sourced by the gates whose throw-away systems lie over the test suite's own
# Debian 12 system (tests/e2e/make_root.sh --suite), so that they share the
# one the build of tests/run-all uses: the directory OSTRELO_E2E_ROOTS of
# BUILD_DIR's cache (default build/), else build-roots/ at the top of the
# tree, or $OSTRELO_E2E_ROOTS when set. Run from the top of the tree.

# Prints the directory that holds the suite's systems.
suite_roots() {
  local cached=""
  if [ -f "${BUILD_DIR:-build}/CMakeCache.txt" ]; then
    cached=$(sed -n 's/^OSTRELO_E2E_ROOTS:PATH=//p' "${BUILD_DIR:-build}/CMakeCache.txt")
  fi
  realpath -m "${OSTRELO_E2E_ROOTS:-${cached:-$PWD/build-roots}}"
}

# Makes the suite's system where it is missing or holds other packages
# (mmdebstrap, network to deb.debian.org) and prints its path.
suite_root() {
  local root
  root=$(suite_roots)/bookworm-systemd
  bash tests/e2e/make_root.sh --suite "$root" >&2 || return 1
  echo "$root"
}
