"""sudo as the client's service finds it (on its own PATH), and installed
with apt where ostrelo_install_sudo asks for it."""
from __future__ import annotations

import os

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_sudo as cs
from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as o


def place(root, path, mode=0o755, folder=False):
    full = os.path.join(str(root), path.lstrip("/"))
    if folder:
        os.makedirs(full)
        return
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n")
    os.chmod(full, mode)


# (case, what the host holds: (path, mode or "dir"), found by the service)
PATH_CASES = [
    ("Debian's /usr/bin/sudo", [("/usr/bin/sudo", 0o4755)], True),
    ("only under /bin (unmerged /usr)", [("/bin/sudo", 0o755)], True),
    ("only in /usr/local/bin, not on the service's PATH", [("/usr/local/bin/sudo", 0o755)],
     False),
    ("not executable", [("/usr/bin/sudo", 0o644)], False),
    ("a directory of that name", [("/usr/bin/sudo", "dir")], False),
    ("none at all", [], False),
]


@pytest.mark.parametrize("case,held,found", PATH_CASES, ids=[c[0] for c in PATH_CASES])
def test_on_service_path(tmp_path, case, held, found):
    for path, mode in held:
        place(tmp_path, path, folder=mode == "dir", **({} if mode == "dir" else {"mode": mode}))
    assert cs.on_service_path(str(tmp_path)) is found, case


class Module:
    def __init__(self, check_mode):
        self.check_mode = check_mode


class Host:
    """Records what it runs; apt-get install sudo puts /usr/bin/sudo there."""

    def __init__(self, root, apt_rc=0):
        self.root, self.apt_rc, self.ran, self.changes = root, apt_rc, [], []

    def run(self, argv, env=None, check_rc=False):
        self.ran.append(argv)
        if argv[:2] == ["apt-get", "install"] and self.apt_rc == 0:
            place(self.root, "/usr/bin/sudo")
        if check_rc and self.apt_rc:
            raise RuntimeError("apt-get failed")
        return self.apt_rc, "", ""


# (case, sudo there, install_sudo, check mode: sudo after, a diff, apt run,
#  the note's start or None)
STEP_CASES = [
    ("there already", True, True, False, True, False, False, None),
    ("missing, not asked to install", False, False, False, False, False, False,
     "sudo missing: the client cannot start its server in a user's session"),
    ("missing, check mode says it would install", False, True, True, True, True, False,
     "would install the package sudo"),
    ("missing, installed", False, True, False, True, True, True, None),
]


@pytest.mark.parametrize("case,there,asked,check,after,diff,apt,note", STEP_CASES,
                         ids=[c[0] for c in STEP_CASES])
def test_step(tmp_path, case, there, asked, check, after, diff, apt, note):
    if there:
        place(tmp_path, "/usr/bin/sudo")
    host = Host(str(tmp_path))
    out = o.new()
    diffs = cs.step(Module(check), host, {"install_sudo": asked}, out, str(tmp_path))
    assert out["sudo"] is after, case
    assert bool(diffs) is diff, case
    assert bool(host.ran) is apt, case
    if apt:
        assert host.ran == [["apt-get", "install", "-y", "-q", "-o", "DPkg::Lock::Timeout=%d"
                             % cs.APT_LOCK_SECONDS, "sudo"]]
        assert host.changes == ["installed sudo"]
    if note is None:
        assert out["warnings"] == [], case
    else:
        assert len(out["warnings"]) == 1 and out["warnings"][0].startswith(note), case
    # Run again over what this run left: nothing more to do.
    if not check and after:
        again = Host(str(tmp_path))
        out = o.new()
        assert cs.step(Module(False), again, {"install_sudo": asked}, out, str(tmp_path)) == []
        assert again.ran == [] and out["sudo"] is True
