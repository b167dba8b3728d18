# sudo, with which the client's service starts its server in a user's
# session (`sudo -u USER rustdesk --server`): the client's package does not
# depend on it. Looked for as that service finds it, on its own PATH, and
# installed with apt where ostrelo_install_sudo asks for it.
from __future__ import annotations

import os

from ansible_collections.quorvel.ostrelo.plugins.module_utils.client_deb import (
    APT_ENV, APT_LOCK_SECONDS)

# The PATH of the client's service (systemd's for a system unit).
SERVICE_PATH = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")
PACKAGE = "sudo"
MISSING = ("sudo missing: the client cannot start its server in a user's session (its service "
           "runs sudo -u USER, and the client's package does not depend on sudo); "
           "ostrelo_install_sudo: true installs it")
WOULD_INSTALL = "would install the package sudo, which the client's service runs"


def on_service_path(root="/"):
    """Whether the client's service finds an executable sudo on its PATH
    (under `root`)."""
    for folder in SERVICE_PATH:
        path = os.path.join(root, folder.lstrip("/"), "sudo")
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return True
    return False


def install(host):
    host.run(["apt-get", "install", "-y", "-q", "-o", "DPkg::Lock::Timeout=%d" % APT_LOCK_SECONDS,
              PACKAGE], env=APT_ENV, check_rc=True)
    host.changes.append("installed sudo")


def step(module, host, p, out, root="/"):
    """The outcome's `sudo` (as the run leaves it, or would) and its note;
    with install_sudo, sudo installed where it is missing (in check mode,
    said). The diffs of what it did, or would do."""
    found = on_service_path(root)
    if found or not p.get("install_sudo"):
        out["sudo"] = found
        if not found:
            out["warnings"].append(MISSING)
        return []
    diff = [{"before_header": "packages", "after_header": "packages",
             "before": "", "after": "sudo (apt-get install sudo)\n"}]
    if module.check_mode:
        out["warnings"].append(WOULD_INSTALL)
        out["sudo"] = True
        return diff
    install(host)
    out["sudo"] = on_service_path(root)
    if not out["sudo"]:
        out["warnings"].append(MISSING)
    return diff
