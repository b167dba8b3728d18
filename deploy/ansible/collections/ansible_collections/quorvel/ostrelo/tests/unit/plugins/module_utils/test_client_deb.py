"""When the rollout sends the client's package to a host
(module_utils/client_deb.py): a missing client is installed, an older one is
upgraded only when asked, a newer or the same one never replaced; versions
compared by this machine's dpkg, as the host's compares them."""
import subprocess

from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_deb


def run(argv):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       check=False)
    return p.returncode, p.stdout, p.stderr


PIN = {"file": "rustdesk-1.4.6-x86_64.deb", "version": "1.4.6", "sha256": "0" * 64}


def test_plan():
    install, upgrade = client_deb.INSTALL, client_deb.UPGRADE
    cases = [
        # (pin given, upgrade asked, client missing, installed version, plan)
        (False, True, True, None, None),
        (True, False, True, None, install),
        (True, True, True, "1.2.3", install),      # half-installed counts as missing
        (True, True, False, "1.2.3", upgrade),
        (True, True, False, "1.4.6~rc1", upgrade),
        (True, True, False, "1.3.10", upgrade),
        (True, False, False, "1.2.3", None),
        (True, True, False, "1.4.6", None),
        (True, True, False, "1.4.10", None),       # newer: never downgraded
        (True, True, False, "1:1.0", None),        # an epoch makes it newer
        (True, True, False, "1.4.6-1", None),
        (True, True, False, None, None),
    ]
    wrong = []
    for given, asked, missing, version, want in cases:
        client = dict(PIN, upgrade=asked) if given else None
        got = client_deb.plan(run, client, missing, version)
        if got != want:
            wrong.append((given, asked, missing, version, got))
    assert not wrong, wrong


def test_a_newer_client_is_left_with_a_warning():
    # The plan never puts the pinned release over a newer client; the
    # warning says so wherever an upgrade was asked for and did not happen
    # for that reason.
    newer = ("the installed client is RustDesk %s, newer than the pinned 1.4.6: left as it is "
             "(ostrelo_client_upgrade never downgrades)")
    cases = [
        # (upgrade asked, client missing, installed version, warnings)
        (True, False, "1.4.7", [newer % "1.4.7"]),
        (True, False, "1.4.10", [newer % "1.4.10"]),
        (True, False, "1:1.0", [newer % "1:1.0"]),
        (True, False, "1.4.6", []),
        (True, False, "1.2.3", []),
        (False, False, "1.4.7", []),
        (True, True, "1.4.7", []),
        (True, False, None, []),
    ]
    wrong = []
    for asked, missing, version, want in cases:
        client = dict(PIN, upgrade=asked)
        got = client_deb.newer_notes(run, client, missing, version)
        if got != want or (want and client_deb.plan(run, client, missing, version) is not None):
            wrong.append((asked, missing, version, got))
    assert not wrong, wrong
    assert client_deb.newer_notes(run, None, False, "1.4.7") == []
