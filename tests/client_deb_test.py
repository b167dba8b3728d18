#!/usr/bin/python3
"""When the rollout sends the client's package to a host (the collection's
module_utils/client_deb.py): a missing client is installed, an older one is
upgraded only when asked, a newer or the same one never replaced; versions
compared by this machine's dpkg, as the host's compares them."""
import subprocess
import unittest

from collection_file import module_utils

client_deb = module_utils("client_deb")


def run(argv):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p.returncode, p.stdout, p.stderr


PIN = {"file": "rustdesk-1.4.6-x86_64.deb", "version": "1.4.6", "sha256": "0" * 64}


class PlanTest(unittest.TestCase):
    def test_plan(self):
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
        for given, asked, missing, version, want in cases:
            client = dict(PIN, upgrade=asked) if given else None
            with self.subTest(given=given, asked=asked, missing=missing, version=version):
                self.assertEqual(want, client_deb.plan(run, client, missing, version))


if __name__ == "__main__":
    unittest.main()
