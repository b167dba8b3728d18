# The packages on the host: the ostrelo package (whether the host has exactly
# the one rolled out, its copy, its install) and the client's (its version,
# whether it is missing as ostrelo judges it, the one sent from the
# controller, its ID once installed).
from __future__ import annotations

import os
import shutil

from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_deb
from ansible_collections.quorvel.ostrelo.plugins.module_utils.account_files import replace_whole
from ansible_collections.quorvel.ostrelo.plugins.module_utils.host import Stop

CLIENT_PACKAGE = client_deb.CLIENT_PACKAGE
CLIENT_PATH = "/usr/bin/rustdesk"
# The client release ostrelo installs.
CLIENT_RELEASE = "1.4.6"
HALF_DONE = ("unpacked", "half-installed", "half-configured")
APT_LOCK_SECONDS = client_deb.APT_LOCK_SECONDS
APT_ENV = client_deb.APT_ENV

file_sha256 = client_deb.sha256_of


def installed(states, name):
    """Whether dpkg holds the package as anything but not-installed."""
    return name in states and states[name][0].split(" ")[-1] != "not-installed"


def client_version(states):
    """dpkg's version of the client's package, or None when dpkg does not know it."""
    status, version = states.get(CLIENT_PACKAGE, ("", ""))
    return version or None if status and not status.endswith(" not-installed") else None


def client_version_notes(host, version):
    """A warning when the installed client is older than the release ostrelo
    installs."""
    if not version or version == CLIENT_RELEASE:
        return []
    rc, _out, _err = host.run(["dpkg", "--compare-versions", version, "lt", CLIENT_RELEASE])
    if rc != 0:
        return []
    return ["the installed client is RustDesk %s, older than %s: ostrelo keeps an installed "
            "client as it is (remove it, or upgrade it, and run again)"
            % (version, CLIENT_RELEASE)]


def client_missing(host, states):
    """As ostrelo judges it: no client program, or dpkg left its package half done."""
    if not host.has("rustdesk") and not os.path.exists(CLIENT_PATH):
        return True
    status = states.get(CLIENT_PACKAGE, ("", ""))[0]
    return status.split(" ")[-1] in HALF_DONE


def package_needed(host, pkg, states):
    """Whether the host lacks exactly this ostrelo package (name, version and
    every file's digest)."""
    status, version = states.get(pkg["name"], ("", ""))
    if status != "install ok installed" or version != pkg["version"]:
        return True
    if pkg["md5sums"]:
        installed = host.control_file(pkg["name"], "md5sums")
        return installed is None or (sorted(installed.split("\n"))
                                     != sorted(pkg["md5sums"].split("\n")))
    return False


def place_copy(pkg, remote_dir, upload):
    """Puts the uploaded package into remote_dir, checked against its digest."""
    if file_sha256(upload) != pkg["sha256"]:
        raise Stop("the package sent to the host does not have the SHA-256 of %s" % pkg["file"])
    os.makedirs(remote_dir, 0o755, exist_ok=True)

    def fill(out):
        with open(upload, "rb") as src:
            shutil.copyfileobj(src, out)
        os.fchown(out.fileno(), 0, 0)

    replace_whole(os.path.join(remote_dir, pkg["file"]), fill, 0o644)


def install_package(host, path):
    host.run(["apt-get", "install", "-y", "-q", "--reinstall", "--allow-downgrades",
              "-o", "DPkg::Lock::Timeout=%d" % APT_LOCK_SECONDS,
              "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
              path], env=APT_ENV, check_rc=True)
    host.changes.append("installed %s" % os.path.basename(path))


def install_client(host, client, plan, p, outcome, states):
    """The client's package sent from the controller installed (or put over
    an older client) before ostrelo runs, which then finds it. An upgrade
    keeps the client's identity: dpkg's scripts stop the service once and
    start it once, and touch no identity file."""
    try:
        if p.get("_client_upload"):
            # Checked against the pinned digest, as the ostrelo package's copy.
            place_copy(client, p["remote_dir"], p["_client_upload"])
        outcome["changed"] = True
        if plan == client_deb.UPGRADE:
            outcome["client_version_before"] = client_version(states)
        client_deb.install(lambda argv, env=None: host.run(argv, env=env), host.packages,
                           client, p["remote_dir"])
        host.changes.append(
            "upgraded the client from %s to %s" % (outcome["client_version_before"],
                                                   client["version"])
            if plan == client_deb.UPGRADE else "installed the client %s" % client["file"])
    except client_deb.ClientDebError as e:
        raise Stop(str(e)) from None


def client_id(host, seconds):
    """(the client's ID or None, a warning or None)."""
    rc, out, _err = host.run(["timeout", "--kill-after=2", str(seconds), "rustdesk", "--get-id"])
    digits = [x.strip() for x in out.splitlines() if x.strip().isdigit() and x.strip().isascii()]
    if digits:
        return digits[-1], None
    if rc in (124, 137):
        return None, "rustdesk --get-id did not answer within %d s" % seconds
    return None, "rustdesk --get-id gave no ID (exit status %d)" % rc


def purge(host, names):
    """apt-get purges the packages (the client's scripts stop its service and
    every process of it)."""
    host.run(["apt-get", "purge", "-y", "-q", "-o", "DPkg::Lock::Timeout=%d" % APT_LOCK_SECONDS]
             + list(names), env=APT_ENV, check_rc=True)
    host.changes.append("purged %s" % ", ".join(names))
