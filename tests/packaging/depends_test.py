#!/usr/bin/python3
"""Holds the package's Depends against Ubuntu 22.04, the oldest release the tool
is meant for:

  depends_test.py DEB

Every relation of DEB's Depends must name a package that Ubuntu 22.04 (jammy)
ships and be satisfied by the version it was released with (later updates only
raise them), compared with dpkg --compare-versions. A package built on a newer
host must not ask for that host's versions, nor for packages jammy does not
have (Debian 13's libcurl4t64, for one). Each package is named in one relation
only: the field joins the built-in relations and those dpkg-shlibdeps finds.

Exit status: 0 passed, 1 failed.
"""
import subprocess
import sys

# Ubuntu 22.04's released versions (amd64, the jammy pocket; jammy-updates and
# jammy-security carry later ones), as packages.ubuntu.com lists them.
JAMMY = {
    # https://packages.ubuntu.com/jammy/libc6 (source glibc)
    "libc6": "2.35-0ubuntu3",
    # https://packages.ubuntu.com/jammy/libc-bin (source glibc, with libc6)
    "libc-bin": "2.35-0ubuntu3",
    # https://packages.ubuntu.com/jammy/libcurl4 (source curl)
    "libcurl4": "7.81.0-1ubuntu1",
    # https://packages.ubuntu.com/jammy/libssl3 (source openssl)
    "libssl3": "3.0.2-0ubuntu1",
    # https://packages.ubuntu.com/jammy/libstdc++6 (source gcc-12)
    "libstdc++6": "12-20220319-1ubuntu1",
    # https://packages.ubuntu.com/jammy/libgcc-s1 (source gcc-12, with libstdc++6)
    "libgcc-s1": "12-20220319-1ubuntu1",
    # https://packages.ubuntu.com/jammy/apt
    "apt": "2.4.5",
    # https://packages.ubuntu.com/jammy/dpkg
    "dpkg": "1.21.1ubuntu2",
    # https://packages.ubuntu.com/jammy/coreutils
    "coreutils": "8.32-4.1ubuntu1",
}

OPERATORS = {">=": "ge", "<=": "le", ">>": "gt", "<<": "lt", "=": "eq"}


def unmet(depends, table):
    """The relations of a Depends field that the table's versions do not meet,
    each with the reason."""
    out = []
    for relation in (r.strip() for r in depends.split(",")):
        if not relation:
            continue
        # An alternative (a | b) is met when one of its parts is.
        reasons = []
        for part in (p.strip() for p in relation.split("|")):
            name, _, rest = part.partition(" ")
            name = name.split(":")[0]
            have = table.get(name)
            if have is None:
                reasons.append("%s is not in Ubuntu 22.04" % name)
                continue
            if not rest:
                reasons = None
                break
            op, version = rest.strip("() ").split(None, 1)
            if op not in OPERATORS:
                reasons.append("%s: unknown operator %s" % (part, op))
                continue
            ok = subprocess.run(["dpkg", "--compare-versions", have, OPERATORS[op], version],
                                stdin=subprocess.DEVNULL).returncode == 0
            if ok:
                reasons = None
                break
            reasons.append("Ubuntu 22.04 has %s %s, not %s %s" % (name, have, op, version))
        if reasons:
            out.append("%s: %s" % (relation, "; ".join(reasons)))
    return out


def named_twice(depends):
    """The packages that more than one relation of a Depends field names."""
    seen, out = set(), []
    for relation in (r.strip() for r in depends.split(",")):
        names = {p.strip().partition(" ")[0].split(":")[0] for p in relation.split("|")}
        for name in sorted(names & seen):
            if name and name not in out:
                out.append(name)
        seen |= names
    return out


def main():
    if len(sys.argv) != 2:
        print("usage: depends_test.py DEB")
        return 1
    # The comparison itself: the Depends this package once carried, the build
    # host's (Debian 12's) versions, cannot be met; nor can a Debian 13 library.
    wrong = "apt (>= 2.6), libc-bin (>= 2.36), coreutils (>= 9.1), libcurl4t64 (>= 7.81.0)"
    found = unmet(wrong, JAMMY)
    if len(found) != 4:
        print("depends_test: the check misses unmet relations in %r: %r" % (wrong, found))
        return 1
    twice = "libcurl4 (>= 7.81.0), apt, libc6 (>= 2.34), libcurl4 (>= 7.16.2)"
    if named_twice(twice) != ["libcurl4"]:
        print("depends_test: the check misses the package named twice in %r" % twice)
        return 1
    p = subprocess.run(["dpkg-deb", "-f", sys.argv[1], "Depends"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    depends = p.stdout.decode().strip()
    if p.returncode != 0 or not depends:
        print("depends_test: no Depends in %s: %s" % (sys.argv[1], depends))
        return 1
    print("Depends: " + depends)
    failures = unmet(depends, JAMMY)
    failures += ["%s is named in more than one relation" % name for name in named_twice(depends)]
    for f in failures:
        print("- " + f)
    print("Depends against Ubuntu 22.04's released versions, each package once: %s" %
          ("ok" if not failures else "FAILED"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
