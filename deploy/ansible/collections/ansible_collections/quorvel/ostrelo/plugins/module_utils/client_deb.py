# The host's part in installing the client's package sent from the controller
# (the role's ostrelo_client_deb): whether the host needs it, the copy checked
# against the pinned digest, apt-get, and dpkg's state afterwards. The host
# never downloads it; without a pin from the controller none of this runs.
from __future__ import annotations

import hashlib
import os

CLIENT_PACKAGE = "rustdesk"
# As the module's own apt-get runs: another program's hold on dpkg's lock is
# waited for this long.
APT_LOCK_SECONDS = 60
APT_ENV = {"DEBIAN_FRONTEND": "noninteractive", "APT_LISTCHANGES_FRONTEND": "none"}

INSTALL = "install"
UPGRADE = "upgrade"


class ClientDebError(Exception):
    """The client's package could not be put on the host; nothing after it runs."""


def sha256_of(path):
    h = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
    except FileNotFoundError:
        return None
    return h.hexdigest()


def older(run, version, than):
    """Whether dpkg orders `version` before `than`; run(argv) -> (rc, out, err)."""
    return run(["dpkg", "--compare-versions", version, "lt", than])[0] == 0


def plan(run, client, missing, version):
    """INSTALL when the client is missing, UPGRADE when it is older than the
    pinned release and upgrades are asked for, else None. A newer client is
    never replaced."""
    if not client:
        return None
    if missing:
        return INSTALL
    if client.get("upgrade") and version and version != client["version"] \
            and older(run, version, client["version"]):
        return UPGRADE
    return None


def newer_notes(run, client, missing, version):
    """A warning where an upgrade is asked for and the installed client is
    newer than the pinned release: it is left as it is, never downgraded."""
    if not (client and client.get("upgrade")) or missing or not version \
            or version == client["version"] or older(run, version, client["version"]):
        return []
    return ["the installed client is RustDesk %s, newer than the pinned %s: left as it is "
            "(ostrelo_client_upgrade never downgrades)" % (version, client["version"])]


def copy_path(client, remote_dir):
    return os.path.join(remote_dir, client["file"])


def has_copy(client, remote_dir):
    """Whether the host already holds the pinned package (an earlier run's
    copy whose install did not finish)."""
    return sha256_of(copy_path(client, remote_dir)) == client["sha256"]


def install(run, packages, client, remote_dir):
    """apt-get installs the copy (its dependencies from the host's own
    repositories), which is checked against the digest once more; then dpkg
    must hold the pinned version fully installed. The copy goes once it is
    installed. run(argv, env) -> (rc, out, err); packages(name) -> {name:
    (status, version)}."""
    path = copy_path(client, remote_dir)
    got = sha256_of(path)
    if got != client["sha256"]:
        raise ClientDebError("%s has SHA-256 %s, not the pinned %s; nothing was installed"
                             % (path, got, client["sha256"]))
    rc, out, err = run(["apt-get", "install", "-y", "-q",
                        "-o", "DPkg::Lock::Timeout=%d" % APT_LOCK_SECONDS,
                        "-o", "Dpkg::Options::=--force-confdef",
                        "-o", "Dpkg::Options::=--force-confold", path], APT_ENV)
    if rc != 0:
        said = (err or out).strip().splitlines()[-1:]
        raise ClientDebError("apt-get install %s: exit status %d: %s"
                             % (path, rc, " ".join(said)))
    state = packages(CLIENT_PACKAGE).get(CLIENT_PACKAGE, ("", ""))
    if state != ("install ok installed", client["version"]):
        raise ClientDebError("after apt-get, dpkg holds %s as %r, not %s fully installed"
                             % (CLIENT_PACKAGE, " ".join(state).strip(), client["version"]))
    os.unlink(path)
    try:
        os.rmdir(remote_dir)
    except OSError:
        pass
