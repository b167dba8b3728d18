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
# that the download spans many reads and several progress figures.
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
printf '#!/bin/sh\necho "rustdesk 1.4.6 (e2e)"\n' >"$cli/usr/bin/rustdesk"
/usr/bin/python3 - "$cli/usr/share/rustdesk/payload.bin" <<'PY'
import hashlib, sys
with open(sys.argv[1], "wb") as f:
    for i in range(75000):  # 2.4 MB
        f.write(hashlib.sha256(b"ostrelo-e2e-%d" % i).digest())
PY
chmod 0755 "$cli/usr/bin/rustdesk"
chmod 0644 "$cli/usr/share/rustdesk/payload.bin" "$cli/DEBIAN/control" \
    "$dep/DEBIAN/control" "$dep/usr/share/doc/rustdesk-e2e-runtime/marker"
find "$cli" "$dep" -type d -exec chmod 0755 {} +
stamp "$cli"; stamp "$dep"

mkdir -p "$out/repo"
rm -f "$out/repo/"*.deb
build "$cli" "$out/rustdesk-1.4.6.deb"
build "$dep" "$out/repo/rustdesk-e2e-runtime_1.0_all.deb"
(cd "$out/repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
