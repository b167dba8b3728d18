#!/usr/bin/python3
"""The fleet's parts that decide its size, without making a fleet: each
host's names, UIDs, port and server address up to the largest fleet, the
playbook's time bound, and the count of inotify instances the limits check
relies on."""
import ctypes
import ipaddress
import os
import re
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

# What useradd takes for a name (Debian's default NAME_REGEX).
ACCOUNT = re.compile(r"^[a-z][-a-z0-9_]*$")


class HostsTest(unittest.TestCase):
    def test_each_host_its_own_up_to_the_largest_fleet(self):
        n = fleet.MAX_HOSTS
        names = [fleet.desk_name(i) for i in range(n)]
        uids = [fleet.desk_uid(i) for i in range(n)]
        ports = [fleet.FIRST_PORT + i for i in range(n)]
        addresses = [fleet.server_address(i) for i in range(n)]
        for what, values in (("desk account", names), ("UID", uids), ("port", ports),
                             ("server address", addresses)):
            self.assertEqual(len(set(values)), n, "a %s given to two hosts" % what)
        # Nobody else's: the technician's, the service account's, the root's.
        for other in (fleet.TECH, fleet.SERVICE_USER, "root"):
            self.assertNotIn(other, names)
        for uid in (fleet.TECH_UID, 1500):
            self.assertNotIn(uid, uids)
        for name in names:
            self.assertRegex(name, ACCOUNT)
        # Outside loopback's 127.0.0.0/8 (where the server's list is its text
        # console), inside the range the fleet routes as local, none the
        # controller's or a network's or broadcast address.
        net = ipaddress.ip_network(fleet.LOCAL_NET)
        for a in addresses + [fleet.CONTROLLER_SERVER_ADDRESS]:
            ip = ipaddress.ip_address(a)
            self.assertFalse(ip.is_loopback, a)
            self.assertIn(ip, net, a)
            self.assertTrue(1 <= int(a.split(".")[3]) <= 254, a)
        self.assertNotIn(fleet.CONTROLLER_SERVER_ADDRESS, addresses)
        self.assertLess(ports[-1], 21115, "a host's sshd port among the server's")

    def test_the_first_twelve_as_the_fleet_test_knows_them(self):
        cases = [(0, "bruno", 1501, "198.18.1.1"), (2, "davi", 1503, "198.18.1.3"),
                 (11, "nina", 1512, "198.18.1.12"), (12, "mesa13", 1513, "198.18.1.13"),
                 (98, "mesa99", 1599, "198.18.1.99"), (99, "mesa100", 1601, "198.18.1.100"),
                 (253, "mesa254", 1755, "198.18.1.254"), (254, "mesa255", 1756, "198.18.2.1")]
        for i, name, uid, address in cases:
            self.assertEqual((fleet.desk_name(i), fleet.desk_uid(i), fleet.server_address(i)),
                             (name, uid, address), "host index %d" % i)

    def test_playbook_bound_grows_with_the_fleet(self):
        self.assertEqual(fleet.playbook_seconds(8), 300)
        self.assertEqual(fleet.playbook_seconds(25), 300)
        # A fresh 64-host rollout took up to 307 s on a loaded machine.
        self.assertGreaterEqual(fleet.playbook_seconds(64), 2 * 307)
        bounds = [fleet.playbook_seconds(n) for n in range(1, fleet.MAX_HOSTS + 1)]
        self.assertEqual(bounds, sorted(bounds))


class LimitsTest(unittest.TestCase):
    def test_inotify_instances_counted_by_uid(self):
        libc = ctypes.CDLL(None, use_errno=True)
        # This process's own: the other processes of the UID come and go
        # meanwhile (the tests run side by side).
        own = [os.getpid()]
        before = fleet._inotify_in_use(own).get(os.getuid(), 0)
        fds = [libc.inotify_init1(os.O_CLOEXEC) for _ in range(3)]
        try:
            self.assertTrue(all(fd >= 0 for fd in fds), os.strerror(ctypes.get_errno()))
            self.assertEqual(fleet._inotify_in_use(own).get(os.getuid(), 0) - before, 3)
        finally:
            for fd in fds:
                os.close(fd)

    def test_a_fleet_too_large_is_refused_naming_the_limit(self):
        self.assertIsNone(fleet.limits_problem(1))
        why = fleet.limits_problem(fleet.MAX_HOSTS + 1)
        self.assertIn("hosts (the fleet's own bound): %d needed, %d free"
                      % (fleet.MAX_HOSTS + 1, fleet.MAX_HOSTS), why)
        # More hosts than root may have inotify instances.
        free = dict((w.split(" (")[0], have) for w, _, have in fleet.limits(1))
        n = free["inotify instances of root"] // fleet.PER_HOST["inotify_root"] + 1
        self.assertIn("inotify instances of root", fleet.limits_problem(n))

    def test_processes_that_end_while_counted_are_passed_over(self):
        # Other work ends processes between the listing of /proc and the
        # reading of each one's threads.
        real = os.listdir
        vanished = []

        def listdir(path="."):
            if str(path).endswith("/task") and not vanished:
                vanished.append(path)
                raise FileNotFoundError(2, "No such file or directory", path)
            return real(path)
        with mock.patch.object(fleet.os, "listdir", listdir):
            got = dict((w.split(" (")[0], have) for w, _, have in fleet.limits(1))
        self.assertTrue(vanished)
        self.assertIn("processes and threads", got)


if __name__ == "__main__":
    unittest.main()
