#!/usr/bin/python3
"""The test client's desk process (make_packages.sh) against the stand-in
rendezvous server (rendezvous_standin.py), both real, in network and mount
namespaces of this test's own: the server on addresses of 198.18.0.0/15
routed as local on the namespace's loopback, the server's name in an
/etc/hosts bound over the namespace's own, /tmp a tmpfs of its own.

Each desk process runs with the settings of one case, as the client's
service would start it; what the test reads is what the client's own
readers would: its IPC answers, its identity file and the server's list."""
import json
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rendezvous_wire as wire  # noqa: E402
from rendezvous_standin import RendezvousStandIn  # noqa: E402

SKIP = 77
NAME = "rd.e2e.test"
FORM_LINE = "server: wrote its settings in its own form"
IPC = "/tmp/RustDesk/ipc"


def client_source():
    """The desk process's program, as make_packages.sh writes it."""
    with open(os.path.join(HERE, "make_packages.sh")) as f:
        text = f.read()
    m = re.search(r"<<'STANDIN'\n(.*?)\nSTANDIN\n", text, re.S)
    return m.group(1) + "\n"


def program():
    """The desk process's files, by name: the program and its modules."""
    files = {"client": client_source()}
    for n in ("client_crypto.py", "rendezvous_wire.py"):
        with open(os.path.join(HERE, n)) as f:
            files[n] = f.read()
    return files


# Filled by inside(), before the test's own /tmp hides the checkout's.
PROGRAM = {}


class Desk:
    """One desk process, its HOME its own, its settings given as the
    superuser's by a stand-in of the client's service."""

    def __init__(self, top, name, settings, desk_id):
        self.name = name
        self.home = os.path.join(top, name)
        # Its own ID (a plaintext one, which the client takes and seals):
        # the ID the client would make is the machine's, the same for all.
        os.makedirs(self.home + "/.config/rustdesk")
        for n, text in (("RustDesk.toml", "id = '%s'\n" % desk_id), ("RustDesk2.toml", settings)):
            with open(os.path.join(self.home, ".config/rustdesk", n), "w") as f:
                f.write(text)
        ours, theirs = socket.socketpair()
        self.link = ours
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "PYTHONPATH": top,
               "RUSTDESK_E2E_IPC_FD": str(theirs.fileno())}
        self.out = open(os.path.join(top, name + ".log"), "w+")
        self.proc = subprocess.Popen([sys.executable, "-B", os.path.join(top, "client"), "--server"],
                                     env=env, pass_fds=[theirs.fileno()], stdout=self.out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        theirs.close()
        self.buffer = b""
        self.next_message()  # {"get": true}
        ours.sendall(json.dumps({"settings": {"RustDesk.toml": None, "RustDesk2.toml": None}})
                     .encode() + b"\n")

    def next_message(self):
        while b"\n" not in self.buffer:
            data = self.link.recv(65536)
            if not data:
                raise AssertionError("%s: the desk process ended:\n%s" % (self.name, self.log()))
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def log(self):
        self.out.seek(0)
        return self.out.read()

    def wait_log(self, line, seconds=30):
        deadline = time.monotonic() + seconds
        while line not in self.log().splitlines():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("%s: no line %r within %d s:\n%s"
                                     % (self.name, line, seconds, self.log()))
            # The service's end of the link read, so that the desk never blocks on it.
            if select.select([self.link], [], [], 0.1)[0]:
                self.link.recv(65536)

    def identity(self):
        with open(os.path.join(self.home, ".config/rustdesk/RustDesk.toml")) as f:
            return f.read()

    def end(self):
        self.proc.kill()
        self.proc.wait()
        self.link.close()
        self.out.close()


def ask_ipc(messages, path=IPC):
    """The answers of the client's IPC to each message, one connection."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        answers = []
        for m in messages:
            s.sendall(wire.frame(json.dumps(m).encode()))
            buf = b""
            while wire.unframe(buf) is None:
                data = s.recv(65536)
                if not data:
                    raise AssertionError("the IPC closed the connection")
                buf += data
            answers.append(json.loads(wire.unframe(buf)[0]))
        return answers


def status():
    online, config = ask_ipc([{"t": "OnlineStatus", "c": None}, {"t": "Config", "c": ["id", None]}])
    return online["c"], config["c"][1]


def ask_list(address, ids, source=None):
    """The frames the server's list port answers an OnlineRequest for ids with."""
    with socket.socket() as s:
        s.settimeout(5)
        if source:
            s.bind((source, 0))
        s.connect((address, 21115))
        s.sendall(wire.frame(wire.encode("online_request", peers=ids)))
        frames, buf = [], b""
        while True:
            data = s.recv(65536)
            if not data:
                return frames
            buf += data
            while wire.unframe(buf) is not None:
                payload, buf = wire.unframe(buf)
                frames.append(wire.decode(payload))
                if frames[-1][0] == "online_response":
                    return frames


def wait_for(what, fn, seconds=60):
    deadline = time.monotonic() + seconds
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("not within %d s: %s" % (seconds, what))
        time.sleep(0.2)


def settings(server, options="", socks=""):
    return ("rendezvous_server = ''\nnat_type = 0\nserial = 0\n%s\n[options]\n"
            "custom-rendezvous-server = '%s'\nkey = 'k'\n%s" % (socks, server, options))


# case -> (settings, the server's address the desk's name finds, how it registers)
CASES = {
    "udp": (settings(NAME), "198.18.0.1", "udp"),
    "udp-port": (settings("198.18.0.3:21116"), "198.18.0.3", "udp"),
    "disable-udp": (settings(NAME, "disable-udp = 'Y'\n"), "198.18.0.1", "tcp"),
    "websocket": (settings(NAME, "allow-websocket = 'Y'\n"), "198.18.0.1", "tcp"),
    "proxy": (settings(NAME, socks="\n[socks]\nproxy = '127.0.0.1:1080'\n"), "198.18.0.1", "tcp"),
    "stop-service": (settings(NAME, "stop-service = 'Y'\n"), "198.18.0.1", None),
    "dropped": (settings("198.18.0.2"), "198.18.0.2", "dropped"),
    "tcp-refused": (settings("198.18.0.4", "disable-udp = 'Y'\n"), "198.18.0.4", "refused"),
}


class Registration(unittest.TestCase):
    """Each case's desk in turn (one IPC socket a system), against one server."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="registration-", dir="/tmp")
        for n, text in PROGRAM.items():
            with open(os.path.join(cls.top, n), "w") as f:
                f.write(text)
        cls.server = RendezvousStandIn()
        for a in ("198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"):
            cls.server.set(a, "open")
        cls.server.drop_udp("198.18.0.2")
        cls.server.set("198.18.0.4", "closed", [21116])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def run_desk(self, name, n):
        text, address, how = CASES[name]
        desk = Desk(self.top, "%s-%d" % (name, n), text, "%09d" % (100000000 + 1000 * n))
        self.addCleanup(desk.end)
        desk.wait_log(FORM_LINE)
        return desk, address, how

    def test_each_way_of_registering(self):
        for n, name in enumerate(CASES):
            with self.subTest(case=name):
                tcp_before = self.server.requests(CASES[name][1])[21116]
                desk, address, how = self.run_desk(name, n)
                # Right after the settings' own form is written the identity
                # holds what the first registration confirmed.
                identity = desk.identity()
                (latency, confirmed), desk_id = status()
                self.assertRegex(desk_id, r"^\d{9}$")
                events = [e for e in self.server.registrations() if e[2] == desk_id]
                if how == "udp":
                    self.assertIn("key_confirmed = true\n", identity)
                    prefix = "rd" if name == "udp" else '"198.18.0.3:21116"'
                    self.assertIn("\n[keys_confirmed]\n%s = true\n" % prefix, identity)
                    self.assertGreaterEqual(latency, 1)
                    self.assertIs(confirmed, True)
                    self.assertEqual(events, [(address, "register_pk", desk_id, wire.OK)])
                    self.assertEqual(self.server.online([desk_id]), {desk_id: True})
                    self.assertEqual(self.server.peers()[desk_id]["address"], address)
                else:
                    self.assertNotIn("key_confirmed = true", identity)
                    if how == "tcp":
                        # NOT_SUPPORT is an answer: the latency measured, as
                        # "Ready" in the client's window, the key unconfirmed.
                        self.assertGreaterEqual(latency, 1)
                        self.assertIs(confirmed, False)
                    else:
                        self.assertEqual((latency, confirmed), (0, False))
                    self.assertEqual(self.server.online([desk_id]), {desk_id: False})
                    want = {"tcp": [(address, "tcp register_pk", desk_id, "NOT_SUPPORT")],
                            None: [], "dropped": [], "refused": []}[how]
                    self.assertEqual(events, want)
                    self.assertEqual(self.server.requests(address)[21116] - tcp_before,
                                     int(how == "tcp"))
                if how == "refused":
                    # Tried again each second, the failure logged once.
                    line = "server: cannot connect to 198.18.0.4 over TCP: Connection refused"
                    time.sleep(3)
                    self.assertEqual(desk.log().splitlines().count(line), 1, desk.log())
                if how == "dropped":
                    # Unanswered: sent again each second, the latency -1 after several.
                    wait_for("latency -1", lambda: status()[0] == [-1, False])
                    self.assertNotIn(desk_id, self.server.peers())

    def test_a_forgotten_id_registers_its_key_again(self):
        desk, address, _ = self.run_desk("udp", 99)
        desk_id = status()[1]
        self.server.forget(desk_id)
        self.assertEqual(self.server.online([desk_id]), {desk_id: False})
        # Its next registration (REG_INTERVAL later) finds it unknown.
        wait_for("registered again", lambda: self.server.online([desk_id])[desk_id], 40)
        events = [e[1:] for e in self.server.registrations() if e[2] == desk_id]
        self.assertEqual(events, [("register_pk", desk_id, wire.OK),
                                  ("register_peer", desk_id, "request_pk"),
                                  ("register_pk", desk_id, wire.OK)])
        self.assertEqual(status()[0][1], True)


class TheServersList(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = RendezvousStandIn()
        cls.server.set("198.18.0.1", "open")
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        for peer in ("111111111", "333333333"):
            s.sendto(wire.encode("register_pk", id=peer, uuid=b"u" + peer.encode(), pk=b"p"),
                     ("198.18.0.1", 21116))
            cls.answer = wire.decode(s.recv(100))
        s.close()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_online_bits_in_the_order_asked(self):
        self.assertEqual(self.answer, ("register_pk_response", {"result": wire.OK,
                                                                "keep_alive": 0}))
        ids = ["111111111", "222222222", "333333333"]
        before = self.server.requests("198.18.0.1")[21115]
        frames = ask_list("198.18.0.1", ids)
        self.assertEqual(frames, [("online_response", {"states": b"\xa0"})])
        # A request is the protocol's, not a reach check's connection.
        self.assertEqual(self.server.requests("198.18.0.1")[21115] - before, 1)
        self.assertEqual(self.server.counts("198.18.0.1")[21115], (0, 0))
        with socket.create_connection(("198.18.0.1", 21115), 5):
            pass
        wait_for("the check's connection counted",
                 lambda: self.server.counts("198.18.0.1")[21115] == (1, 0))

    def test_key_exchange_first_when_switched_on(self):
        self.server.set_key_exchange(True)
        try:
            frames = ask_list("198.18.0.1", ["111111111"])
        finally:
            self.server.set_key_exchange(False)
        self.assertEqual([k for k, _ in frames], ["key_exchange", "online_response"])
        self.assertEqual(frames[1][1], {"states": b"\x80"})

    def test_from_loopback_the_text_console(self):
        with socket.socket() as s:
            s.settimeout(5)
            s.bind(("127.0.0.1", 0))
            s.connect(("198.18.0.1", 21115))
            s.sendall(wire.frame(wire.encode("online_request", peers=["111111111"])) + b"\n")
            answer = s.makefile("rb").readline()
        self.assertTrue(answer.endswith(b"\n") and answer.isascii(), answer)
        self.assertNotEqual(answer[:1], b"\x18")

    def test_a_key_over_tcp_not_supported_and_not_kept(self):
        with socket.socket() as s:
            s.settimeout(5)
            s.connect(("198.18.0.1", 21116))
            s.sendall(wire.frame(wire.encode("register_pk", id="444444444", uuid=b"u", pk=b"p")))
            buf = b""
            while wire.unframe(buf) is None:
                buf += s.recv(100)
        self.assertEqual(wire.decode(wire.unframe(buf)[0]),
                         ("register_pk_response", {"result": wire.NOT_SUPPORT, "keep_alive": 0}))
        self.assertEqual(self.server.online(["444444444"]), {"444444444": False})

    def test_online_only_within_the_window_since_the_registration(self):
        server = RendezvousStandIn(online_seconds=1)
        self.addCleanup(server.stop)
        server.set("198.18.0.5", "open")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(wire.encode("register_pk", id="555555555", uuid=b"u", pk=b"p"),
                     ("198.18.0.5", 21116))
            s.recv(100)
            registered = time.monotonic()
            self.assertEqual(ask_list("198.18.0.5", ["555555555"])[-1][1]["states"], b"\x80")
            wait_for("offline", lambda: ask_list("198.18.0.5", ["555555555"])[-1][1]["states"]
                     == b"\x00", 10)
            self.assertGreaterEqual(time.monotonic() - registered, 1)
            # A RegisterPeer of the known ID is a registration too.
            s.sendto(wire.encode("register_peer", id="555555555"), ("198.18.0.5", 21116))
            self.assertEqual(wire.decode(s.recv(100)),
                             ("register_peer_response", {"request_pk": False}))
        self.assertEqual(server.online(["555555555"]), {"555555555": True})

    def test_another_uuid_for_a_held_id_is_refused(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(wire.encode("register_pk", id="111111111", uuid=b"other", pk=b"p"),
                     ("198.18.0.1", 21116))
            self.assertEqual(wire.decode(s.recv(100))[1]["result"], wire.UUID_MISMATCH)
        self.assertEqual(self.server.peers()["111111111"]["uuid"], b"u111111111")


def inside():
    # Read before /tmp is covered by a tmpfs: the checkout may lie under it.
    PROGRAM.update(program())
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "route", "add", "local", "198.18.0.0/15", "dev", "lo"],
                ["mount", "-t", "tmpfs", "tmpfs", "/tmp"]):
        subprocess.run(cmd, check=True)
    hosts = tempfile.NamedTemporaryFile("w", delete=False, dir="/tmp")
    hosts.write("127.0.0.1 localhost\n198.18.0.1 %s\n" % NAME)
    hosts.close()
    subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)
    sys.argv[1:] = [a for a in sys.argv[1:] if a != "--inside"]
    unittest.main(verbosity=2)


if __name__ == "__main__":
    if "--inside" in sys.argv:
        inside()
    if os.geteuid() != 0:
        print("skipped: not root (the test makes network and mount namespaces)")
        sys.exit(SKIP)
    sys.exit(subprocess.run(["unshare", "-m", "-n", "--propagation", "private",
                             sys.executable, "-B", os.path.abspath(__file__), "--inside"]
                            + sys.argv[1:]).returncode)
