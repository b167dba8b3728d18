"""The end-to-end cases, grouped; each becomes its own CTest test.

A case has: `configure` (before the mounts: site behaviour, size of /tmp),
`setup` (inside the throw-away system, after the common preparation and the
account "ana"), the tool's environment, and `check` on the result.
"""
import grp
import hashlib
import io
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import tarfile
import time
import tomllib

from checks import (check_changes_within, check_config, check_dirs, check_installed,
                    check_no_network, check_not_installed, check_one_get, check_private_dir_left,
                    check_rc, check_stdout, check_tmp_clean, owner_of, pkg_status, printed_at,
                    requests)
from constants import (BANNER, CONFIG_TEXT, HOST, KEY, RELEASE_PATH, STEP_CONFIG, STEP_DOWNLOAD,
                       STEP_INSTALL, STEP_SKIP, summary)
from stdout_match import (APT_ANCHORS, DPKG_ANCHORS, DPKG_WARNING, IPC_SILENT, NEVER_REGISTERED,
                          NOT_ANSWERING, Lit, Progress, Re, Rest, Section, match_stdout,
                          s_banner_download, s_config, s_download_ok, s_fatal_download, s_install,
                          s_not_registered, s_registered)
from system import (CURL_OTHER_TLS, CURL_STANDIN, E2E, MISBEHAVING_CALLS, PKG, RUN, SUDO_PATH,
                    SYNC_RECORDER, SetupError, TOOL, sh, write)

ANA_FILE = "/home/ana/.config/rustdesk/RustDesk2.toml"
ANA_DIR = "/home/ana/.config/rustdesk"


def package_bytes():
    with open(PKG, "rb") as f:
        return f.read()


class Case:
    def __init__(self, name, setup=None, check=None, env=None, prefix=(), cwd="/root",
                 umask=0o022, timeout=120, site=None, tmp_size=None, cert=None,
                 show_files=(), systemd=False, stdin=None):
        self.name, self._setup, self._check = name, setup, check
        self.env, self.prefix, self.cwd, self.umask = env or {}, list(prefix), cwd, umask
        self.timeout, self.site, self.tmp_size, self.cert = timeout, site or {}, tmp_size, cert
        self.show_files = list(show_files)
        self.systemd = systemd
        self.stdin = stdin  # bytes in a pipe as the tool's standard input (else /dev/null)
        self.args = []

    def configure(self, world):
        world.site_cfg.update(self.site)
        if self.tmp_size:
            world.tmp_size = self.tmp_size

    def setup(self, world):
        if self.cert:
            world.use_cert(self.cert)
        if self._setup:
            self._setup(world)

    def check(self, r):
        self._check(r)


ALL = []
SYSTEMD = []  # run where PID 1 is a real systemd (harness.py list --systemd)


def case(*a, **kw):
    c = Case(*a, **kw)
    (SYSTEMD if c.systemd else ALL).append(c)
    return c


def by_name(name):
    for c in ALL + SYSTEMD:
        if c.name == name:
            return c
    raise SystemExit("no case named %r" % name)


def fresh_home_dirs(user="ana", group="ana", home="/home/ana", mode=0o755):
    return [(home + "/.config", user, group, mode), (home + "/.config/rustdesk", user, group, mode)]


# ===================================================================== recorded commands
# A script first on the tool's PATH stands in front of a real command and
# records each start: the command, its arguments, when the tool itself
# started it what `wc -c` counts on its standard input (given at most 5 s, so
# an input that never ends cannot stall the case), and the supplementary
# groups it started with (the "Groups:" line of its /proc status); then it
# runs the real one.

COMMANDS_LOG = RUN + "/commands.log"
RECORDER = r"""#!/bin/sh
input=-
if [ "$(readlink /proc/$PPID/exe)" = %(tool)s ]; then
    input=$(timeout 5 wc -c 2>&1) || input="$input (status $?)"
fi
groups=$(sed -n 's/^Groups:[[:space:]]*//p' /proc/$$/status)
printf '%%s\t%%s\t%%s\t%%s\n' %(name)s "$*" "$input" "$groups" >> %(log)s
exec %(real)s "$@"
"""
REAL_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def record_commands(*names):
    """Setup: a recorder in /usr/local/sbin in front of each command that exists."""
    def setup(w):
        write(COMMANDS_LOG, "")
        for name in names:
            real = shutil.which(name, path=REAL_PATH)
            if real:
                write("/usr/local/sbin/" + name,
                      RECORDER % {"tool": TOOL, "name": name, "real": real, "log": COMMANDS_LOG},
                      0o755)
    return setup


def recorded(with_groups=False):
    """(command, arguments, input) of each start; input None when not the tool's.
    with_groups: (command, arguments, sorted supplementary groups) instead."""
    out = []
    with open(COMMANDS_LOG) as f:
        for line in f.read().splitlines():
            name, args, given, groups = line.split("\t")
            if with_groups:
                out.append((name, args, group_list(groups)))
            else:
                out.append((name, args, None if given == "-" else given))
    return out


def group_list(text):
    return sorted(int(g) for g in text.split())


# The superuser's supplementary groups when it starts the tool: its own group
# and one more (adm), so that a way back from the user's identity that leaves
# no groups, or only the group ID, shows as well as one that keeps the user's.
ROOT_GROUPS = [0, 4]


def root_groups(w):
    """Setup: the harness, and so the tool it starts, has ROOT_GROUPS."""
    os.setgroups(ROOT_GROUPS)


def tool_groups():
    """The supplementary groups the tool was started with: the harness's own."""
    return sorted(os.getgroups())


def started_chown():
    return [args for name, args, _ in recorded() if name == "chown"]


def check_chown_groups(r):
    """Every chown starts as the superuser the tool was started as, with none of
    the groups of the user whose identity the settings were written with."""
    got = [(args, groups) for name, args, groups in recorded(with_groups=True) if name == "chown"]
    r.eq("supplementary groups each chown started with", [(a, tool_groups()) for a, _ in got], got)


def then(*setups):
    """One setup made of several, run in order (None ones left out)."""
    def setup(w):
        for s in setups:
            if s:
                s(w)
    return setup


# ===================================================================== installation
# The client is missing: download from the local release site, dpkg, apt-get.

def check_full_install(r, progress=True, pkgdir_root="/tmp"):
    size = len(package_bytes())
    body = [Progress(size), Lit("\n")] if progress else [Lit("\n")]
    check_stdout(r, s_banner_download() + body + s_install() + s_config(ANA_FILE))
    check_rc(r, 0)
    check_installed(r)
    pkgdir = r.captures.get("pkgdir", "")
    if pkgdir and os.path.dirname(pkgdir) != pkgdir_root:
        r.fail("package directory %s is not under %s" % (pkgdir, pkgdir_root))
    if pkgdir and os.path.lexists(pkgdir):
        r.fail("private directory %s was not removed" % pkgdir)
    check_tmp_clean(r)
    check_config(r, ANA_FILE)
    check_dirs(r, fresh_home_dirs())
    if b"rustdesk depends on rustdesk-e2e-runtime" not in r.err:
        r.fail("dpkg did not report the missing dependency on stderr")
    if os.path.lexists("/root/.config/rustdesk/RustDesk2.toml"):
        r.fail("the superuser's copy was written though no service runs")


def _fresh(r):
    check_full_install(r)
    check_one_get(r)


case("install_fresh", check=_fresh)


def _ten_redirects(r):
    check_full_install(r)
    chain = [("GET", "github.com", RELEASE_PATH)] + [
        ("GET", "objects.githubusercontent.com" if n % 2 else "github.com", "/hop/%d" % n)
        for n in range(1, 11)]
    r.eq("requests along the redirect chain", chain, requests(r))


case("install_ten_redirects", site={"redirects": 10}, check=_ten_redirects)


def _no_length(r):
    check_full_install(r, progress=False)
    check_one_get(r)


case("install_no_length_until_close", site={"mode": "nolength"}, check=_no_length)
case("install_no_length_chunked", site={"mode": "chunked"}, check=_no_length)


def _progress_while_waiting(r):
    check_full_install(r)
    resume = [e["t"] for e in r.log if e["kind"] == "resume"]
    header = printed_at(r, STEP_DOWNLOAD)
    shown = "\r    1.0 / %.1f MB" % (len(package_bytes()) / 1e6)
    figure = printed_at(r, shown)
    if not resume:
        r.fail("the site never resumed the body")
        return
    for what, t in (("the [1/3] header", header), ("the progress line %r" % shown, figure)):
        if t is None or t >= resume[0]:
            r.fail("%s was not on stdout while the download waited (printed %s, site resumed %.2f)"
                   % (what, "never" if t is None else "%.2f" % t, resume[0]))


# The first megabyte, a pause, the rest: the console shows it while it waits.
case("install_progress_shows_during_a_pause", site={"mode": "pause", "send": 1000000, "pause": 2},
     check=_progress_while_waiting)


def proxy_check(expect_tunnel):
    def check(r):
        check_full_install(r)
        check_one_get(r)
        tunnels = [e["line"] for e in r.log if e["kind"] == "proxy"]
        r.eq("requests to the proxy", ["CONNECT github.com:443 HTTP/1.1"] if expect_tunnel else [],
             tunnels)
    return check


for var, extra, tunnel in [("https_proxy", {}, True),
                           ("HTTPS_PROXY", {}, True),
                           ("https_proxy", {"no_proxy": "github.com"}, False)]:
    case("install_proxy_%s%s" % (var, "_no_proxy" if extra else ""),
         env=dict({var: "http://127.0.0.1:3128"}, **extra), check=proxy_check(tunnel))


def plant_dot_rustdesk(world):
    os.makedirs("/srv/cwd", exist_ok=True)
    write("/srv/cwd/rustdesk", "#!/bin/sh\nexit 0\n", 0o755)


def plant_dangling(world):
    os.symlink("/nonexistent/rustdesk", "/usr/bin/rustdesk")


def plant_directory(world):
    os.mkdir("/usr/local/bin/rustdesk", 0o755)


def dot_shadows_client(world):
    # The first match lies in "." and decides: the client later on PATH is not seen.
    plant_dot_rustdesk(world)
    world.fake_installed("/usr/local/bin/rustdesk")


# A "rustdesk" reachable only through a relative PATH entry, or a /usr/bin/rustdesk
# whose status cannot be read, is no installed client.
for name, path, setup in [("dot_entry", ".:" + SUDO_PATH, plant_dot_rustdesk),
                          ("empty_entry", ":" + SUDO_PATH, plant_dot_rustdesk),
                          ("dot_entry_before_client_on_path", ".:" + SUDO_PATH, dot_shadows_client),
                          ("dangling_usr_bin_link", SUDO_PATH, plant_dangling),
                          ("directory_on_path", SUDO_PATH, plant_directory)]:
    case("install_despite_%s" % name, env={"PATH": path}, cwd="/srv/cwd" if "entry" in name else "/root",
         setup=setup, check=_fresh)


def _tmpdir(r):
    check_full_install(r, pkgdir_root="/var/tmp/e2e")
    if os.listdir("/var/tmp/e2e"):
        r.fail("left in TMPDIR: %r" % os.listdir("/var/tmp/e2e"))


case("install_honours_tmpdir", env={"TMPDIR": "/var/tmp/e2e"},
     setup=lambda w: os.makedirs("/var/tmp/e2e", mode=0o1777), check=_tmpdir)


# ===================================================================== download failures
# Each ends through must("download", ...): exit 1, no [2/3], nothing installed.

def download_failure(after_header, left_file, log_check=None, timing=None):
    def check(r):
        check_stdout(r, s_banner_download() + after_header(r))
        check_rc(r, 1)
        check_not_installed(r)
        check_private_dir_left(r, left_file() if callable(left_file) else left_file)
        if os.path.exists("/home/ana/.config"):
            r.fail("configuration written after a failed download")
        if log_check:
            log_check(r)
        if timing:
            lo, hi = timing
            if not lo <= r.elapsed <= hi:
                r.fail("took %.1f s, expected between %d and %d s" % (r.elapsed, lo, hi))
    return check


def expected_digest():
    return hashlib.sha256(package_bytes()).hexdigest()


def wrong_body():
    data = bytearray(package_bytes())
    data[len(data) // 2] ^= 0xFF
    return bytes(data)


def first_bytes(n):
    data = package_bytes()
    while len(data) < n:
        data += package_bytes()
    return data[:n]


def no_request(r):
    r.eq("HTTP requests that reached the release site", [], requests(r) + requests(r, 80))


def one_request(r):
    check_one_get(r)


def chain_of(n):
    def check(r):
        got = requests(r)
        r.eq("requests made (the first and %d redirects)" % (n - 1), n, len(got))
        if got:
            r.eq("last request", "/hop/%d" % (n - 1), got[-1][2])
    return check


def http_untouched(r):
    r.eq("requests to the plain-HTTP site", [], requests(r, 80))




DOWNLOAD_FAILURES = [
    # name, site settings, cert, stdout after the header, file left, extra check
    ("http_404", {"mode": "status", "status": 404}, None,
     lambda r: [Lit("\nERRO: Erro em download: HTTP 404\n")], None, one_request),
    ("http_500", {"mode": "status", "status": 500}, None,
     lambda r: [Lit("\nERRO: Erro em download: HTTP 500\n")], None, one_request),
    ("redirect_then_404", {"mode": "status", "status": 404, "redirects": 2}, None,
     lambda r: [Lit("\nERRO: Erro em download: HTTP 404\n")], None, chain_of(3)),
    ("eleven_redirects", {"redirects": 11}, None,
     lambda r: s_fatal_download(), None, chain_of(11)),
    ("redirect_to_plain_http", {"redirects": 1, "redirect_target": "http://github.com/hop/1"}, None,
     lambda r: s_fatal_download(), None, http_untouched),
    ("wrong_digest", {"mode": "wrong"}, None,
     lambda r: s_download_ok(len(package_bytes())) + s_fatal_download(
         expected_digest(), hashlib.sha256(wrong_body()).hexdigest()),
     wrong_body, one_request),
    ("empty_body", {"mode": "empty"}, None,
     lambda r: [Lit("\n")] + s_fatal_download(expected_digest(), hashlib.sha256(b"").hexdigest()),
     b"", one_request),
    # 1.5 of 20 announced MB, then the connection ends: the last figures stay on
    # the line and the fatal message starts on a new one.
    ("broken_transfer", {"mode": "short", "announce": 20000000, "send": 1500000}, None,
     lambda r: [Progress(20000000, 1500000)] + s_fatal_download(),
     lambda: first_bytes(1500000), one_request),
    ("untrusted_certificate", {}, "foreign",
     lambda r: s_fatal_download(), None, no_request),
    ("certificate_for_another_name", {}, "wrongname",
     lambda r: s_fatal_download(), None, no_request),
]

for name, site, cert, after, left, extra in DOWNLOAD_FAILURES:
    case("download_" + name, site=site, cert=cert, check=download_failure(after, left, extra))


def _stall_log(r):
    accepts = [e for e in r.log if e["kind"] == "accept"]
    if not accepts:
        r.fail("the tool never connected to the stalling site")
    no_request(r)


case("download_stalled_handshake", site={"mode": "stall"},
     check=download_failure(lambda r: s_fatal_download(), None, _stall_log, timing=(9, 16)))


# Connection setup gives up after 30 s: the site's accept queue is full, so the
# tool's SYNs go unanswered.
case("download_connection_never_set_up", site={"mode": "no-answer"},
     check=download_failure(lambda r: s_fatal_download(), None, no_request, timing=(29, 40)))


def _full_tmp(r):
    check_stdout(r, s_banner_download() + [Progress(len(package_bytes()), last=-1)] +
                 s_fatal_download("no space left on device"))
    check_rc(r, 1)
    check_not_installed(r)
    if os.path.exists("/home/ana/.config"):
        r.fail("configuration written after a failed download")


case("download_full_tmp", tmp_size="1m", check=_full_tmp)


# ===================================================================== an older libcurl
# The libcurl stand-in (curl_before_7_85.c) preloaded into the tool refuses what
# libcurl 7.81 (Ubuntu 22.04) does not know: the string forms of the protocol
# lists and CURLINFO_CAPATH. Its log shows each refusal and each protocol bit
# mask set, so a case also sees that the stand-in was at work.

CURL_LOG = RUN + "/curl-standin.log"
STANDIN_FALLBACK = ["refused CURLOPT_PROTOCOLS_STR", "CURLOPT_PROTOCOLS 2",  # CURLPROTO_HTTPS
                    "refused CURLOPT_REDIR_PROTOCOLS_STR", "CURLOPT_REDIR_PROTOCOLS 2",
                    "refused CURLINFO_CAPATH"]


def old_curl(refuse=""):
    # In a sanitizer build the stand-in comes before the sanitizer's runtime.
    env = {"LD_PRELOAD": CURL_STANDIN, "E2E_CURL_LOG": CURL_LOG,
           "ASAN_OPTIONS": "verify_asan_link_order=0"}
    if refuse:
        env["E2E_CURL_REFUSE"] = refuse
    return env


def standin_log(r):
    try:
        with open(CURL_LOG) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def _old_curl_install(r):
    _fresh(r)
    r.eq("what the libcurl stand-in refused and was given", STANDIN_FALLBACK, standin_log(r))


def _old_curl_redirect(r):
    r.eq("requests to the release site (the first, whose answer redirects to http://)",
         [("GET", "github.com", RELEASE_PATH)], requests(r))
    r.eq("what the libcurl stand-in refused and was given", STANDIN_FALLBACK, standin_log(r))


case("old_curl_install_fresh", env=old_curl(), check=_old_curl_install)
case("old_curl_redirect_to_plain_http", env=old_curl(),
     site={"redirects": 1, "redirect_target": "http://github.com/hop/1"},
     check=download_failure(lambda r: s_fatal_download(), None,
                            lambda r: (http_untouched(r), _old_curl_redirect(r))))


def refused_setting(name, log):
    def check(r):
        r.eq("what the libcurl stand-in refused and was given", log, standin_log(r))
    return download_failure(
        lambda r: [Lit("\nERRO: Erro em download: o cliente HTTPS recusou a opção %s: "
                       "An unknown option was passed in to libcurl\n" % name)],
        None, lambda r: (no_request(r), check(r)))


# Any other setting refused ends the download before it starts, naming it:
# the tool never runs with weaker settings than it asked for.
for name, log in [
        ("CURLOPT_PROTOCOLS", STANDIN_FALLBACK[:1] + ["refused CURLOPT_PROTOCOLS"]),
        ("CURLOPT_REDIR_PROTOCOLS", STANDIN_FALLBACK[:3] + ["refused CURLOPT_REDIR_PROTOCOLS"]),
        ("CURLOPT_SSL_VERIFYPEER", STANDIN_FALLBACK[:4] + ["refused CURLOPT_SSL_VERIFYPEER"])]:
    case("old_curl_refuses_" + name[len("CURLOPT_"):].lower(), env=old_curl(name),
         check=refused_setting(name, log))


# ===================================================================== another TLS library
# The libcurl stand-in curl_other_tls.c reports another TLS library than the
# OpenSSL the tool runs with: one built against an OpenSSL 1.1 (as Debian 11's
# libcurl4 is), or, refusing the TLS context callback as a libcurl with GnuTLS
# does, a GnuTLS. Either way the download ends before any connection is made.

OTHER_TLS_LOG = RUN + "/curl-other-tls.log"
NOT_BUILT_IN = ("A requested feature, protocol or option was not found built-in in this libcurl "
                "due to a build-time decision.")


def other_tls(tls, refuse_callback=False):
    env = {"LD_PRELOAD": CURL_OTHER_TLS, "E2E_CURL_LOG": OTHER_TLS_LOG, "E2E_CURL_TLS": tls,
           "ASAN_OPTIONS": "verify_asan_link_order=0"}
    if refuse_callback:
        env["E2E_CURL_NO_SSL_CTX"] = "1"
    return env


def system_openssl():
    """The version of the throw-away system's OpenSSL, asked of a fresh process
    (this one has the host's loaded)."""
    return sh(["python3", "-c", "import ctypes\n"
               "f = ctypes.CDLL('libcrypto.so.3').OpenSSL_version\n"
               "f.restype, f.argtypes = ctypes.c_char_p, [ctypes.c_int]\n"
               "print(f(6).decode())"]).strip()  # OPENSSL_VERSION_STRING


def other_tls_check(message, logged):
    def standin(r):
        try:
            with open(OTHER_TLS_LOG) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        if logged not in lines:
            r.fail("the libcurl stand-in did not log %r: %r" % (logged, lines))
    return download_failure(
        lambda r: [Lit("\nERRO: Erro em download: %s\n" % message())], None,
        lambda r: (check_no_network(r), check_nothing_configured(r), standin(r)))


OTHER_TLS = [
    # name, what the stand-in reports, whether it refuses the callback, the error, its log line
    ("openssl_1_1", "OpenSSL/1.1.1w", False,
     lambda: "a biblioteca TLS do libcurl carregado (OpenSSL/1.1.1w) não é a OpenSSL com que o "
             "ostrelo roda (OpenSSL/%s)" % system_openssl(),
     "reported OpenSSL/1.1.1w"),
    ("gnutls", "GnuTLS/3.7.9", True,
     lambda: "o cliente HTTPS recusou a opção CURLOPT_SSL_CTX_FUNCTION: " + NOT_BUILT_IN,
     "refused CURLOPT_SSL_CTX_FUNCTION"),
]
for name, tls, refuse, message, logged in OTHER_TLS:
    case("other_tls_" + name, env=other_tls(tls, refuse), check=other_tls_check(message, logged))


# ===================================================================== already installed

def skip_check(path=ANA_FILE):
    def check(r):
        check_stdout(r, [Lit(BANNER + STEP_SKIP)] + s_config(path))
        check_rc(r, 0)
        check_no_network(r)
        check_tmp_clean(r)
        check_config(r, path)
        # Where dpkg does not know the client, dpkg-query says so on its
        # standard error; the tool asks it quietly.
        r.eq("standard error", b"", r.err)
    return check


def chmod_plain(path):
    def setup(w):
        w.fake_installed(path)
        os.chmod(path, 0o644)
    return setup


def relative_and_real(w):
    plant_dot_rustdesk(w)
    w.fake_installed("/usr/bin/rustdesk")


INSTALLED = [
    # name, setup, PATH, cwd
    ("usr_bin", lambda w: w.fake_installed("/usr/bin/rustdesk"), SUDO_PATH, "/root"),
    ("on_path_only", lambda w: w.fake_installed("/usr/local/bin/rustdesk"), SUDO_PATH, "/root"),
    ("usr_bin_not_executable", chmod_plain("/usr/bin/rustdesk"), SUDO_PATH, "/root"),
    ("usr_bin_link_to_client", lambda w: (w.fake_installed("/opt/client/rustdesk"),
                                          os.symlink("/opt/client/rustdesk", "/usr/bin/rustdesk")),
     "/usr/local/bin:/bin", "/root"),
    ("dot_match_and_usr_bin", relative_and_real, ".:" + SUDO_PATH, "/srv/cwd"),
    # Installed and configured by dpkg: its status is asked, and it is complete.
    ("by_dpkg", lambda w: sh(["apt-get", "install", "-y", "-q", PKG]), SUDO_PATH, "/root"),
]

for name, setup, path, cwd in INSTALLED:
    case("installed_" + name, setup=setup, env={"PATH": path}, cwd=cwd, check=skip_check())

# Arguments other than the machine commands are refused before anything is
# done: the error names the argument, then the usage; nothing is printed
# first (not the banner) and nothing changes.
USAGE = ("Uso:\n  sudo ostrelo\n  ostrelo status [--wait SEGUNDOS]\n"
         "  ostrelo server-view < PEDIDO.json\n")
STATUS_USAGE = "Uso: ostrelo status [--wait SEGUNDOS]\n"


def refused_check(expected):
    def check(r):
        check_stdout(r, [Lit(expected)])
        check_rc(r, 1)
        check_no_network(r)
        r.eq("paths changed in the throw-away system", [], r.changes)
        check_tmp_clean(r)
    return check


for name, args, expected in [
        ("help", ["--help", "-v"], "\nERRO: argumento desconhecido: --help\n" + USAGE),
        ("server", ["--server=evil.example", "/etc/passwd"],
         "\nERRO: argumento desconhecido: --server=evil.example\n" + USAGE),
        ("empty", [""], "\nERRO: argumento desconhecido: \n" + USAGE),
        ("status_other", ["status", "--json"],
         "\nERRO: argumento desconhecido para status: --json\n" + STATUS_USAGE),
        ("status_wait_alone", ["status", "--wait"],
         "\nERRO: --wait sem o número de segundos\n" + STATUS_USAGE),
        ("status_wait_negative", ["status", "--wait", "-1"],
         "\nERRO: --wait espera um número inteiro de segundos de 0 a 86400, não -1\n"
         + STATUS_USAGE),
        ("server_view_argument", ["server-view", "x.json"],
         "\nERRO: argumento desconhecido para server-view: x.json\n" + USAGE)]:
    case("arguments_refused_" + name, setup=lambda w: w.fake_installed(),
         check=refused_check(expected)).args = args


# ===================================================================== machine commands
# `ostrelo status` and `ostrelo server-view`: one line of JSON each, exit
# status 0 whatever the answer; the organisation's server is the suite's
# stand-in (rendezvous_standin.py) on its address outside loopback, HOST in
# /etc/hosts.

LISTED_ID, UNKNOWN_ID = "123456789", "987654321"
ANA_PREFIX = ["setpriv", "--reuid", "ana", "--regid", "ana", "--init-groups", "--"]


def registered_with_server(peer_id):
    """Setup: `peer_id` registered with the stand-in server as a client
    registers its key, one datagram to its UDP port, answered."""
    def setup(w):
        import socket
        import rendezvous_wire as wire
        from system import RENDEZVOUS_ADDRESS
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(10)
            s.sendto(wire.encode("register_pk", id=peer_id, uuid=b"e2e-uuid-" + peer_id.encode(),
                                 pk=b"k" * 32), (RENDEZVOUS_ADDRESS, 21116))
            kind, fields = wire.decode(s.recvfrom(4096)[0])
        if kind != "register_pk_response" or fields.get("result", 0) != 0:
            raise SetupError("the stand-in server answered %r %r" % (kind, fields))
    return setup


def json_line_check(expected, server_requests=None):
    """stdout is exactly the one line `expected` (a dict, written in the
    tool's member order); server_requests: the list's connections that
    carried a request to the stand-in, where they count."""
    def check(r):
        import json
        check_stdout(r, [Lit(json.dumps(expected, separators=(",", ":"), ensure_ascii=False)
                             + "\n")], registration=False)
        check_rc(r, 0)
        r.eq("standard error", b"", r.err)
        if server_requests is not None:
            from system import RENDEZVOUS_ADDRESS
            r.eq("requests on the server's list port", server_requests,
                 r.world.rendezvous.requests(RENDEZVOUS_ADDRESS)[21115])
    return check


def view_request(**fields):
    import json
    return json.dumps(dict({"version": 1}, **fields)).encode()


def no_client(why):
    return {"version": 1, "registered": None, "latency_ms": None, "key_confirmed": None,
            "id": None, "why": "client not answering: " + why}


def seen(address, port, answer, why=None):
    return {"version": 1, "address": address, "port": port, "seen": answer, "why": why}


# No client's desk process serves the IPC: said so, by an ordinary user.
case("status_without_a_client", prefix=ANA_PREFIX, cwd="/home/ana",
     check=json_line_check(no_client("no socket /tmp/RustDesk/ipc"))).args = ["status"]
# Something that is not the client's socket where it would be: not asked.
c_ = case("status_ipc_not_a_socket", prefix=ANA_PREFIX, cwd="/home/ana",
          setup=lambda w: (os.makedirs("/tmp/RustDesk", mode=0o777),
                           os.symlink("/run/elsewhere", "/tmp/RustDesk/ipc")),
          check=json_line_check(no_client("not a socket: /tmp/RustDesk/ipc")))
c_.args = ["status", "--wait", "0"]

for name, setup, request, expected, requests_made in [
        # The built-in server, one ID registered and one not.
        ("lists_the_ids", registered_with_server(LISTED_ID), {"ids": [LISTED_ID, UNKNOWN_ID]},
         seen("198.18.0.1", 21115, {LISTED_ID: True, UNKNOWN_ID: False}), 1),
        # The server's answer after a key exchange, which is passed over.
        ("after_a_key_exchange",
         then(registered_with_server(LISTED_ID),
              lambda w: w.rendezvous.set_key_exchange(True)),
         {"ids": [UNKNOWN_ID, LISTED_ID], "server": HOST + ":21116"},
         seen("198.18.0.1", 21115, {UNKNOWN_ID: False, LISTED_ID: True}), 1),
        # Where the server's name leads to loopback, its port is its text
        # console: not asked.
        ("loopback", None, {"ids": [LISTED_ID], "server": "127.0.0.1"},
         seen("127.0.0.1", 21115, None,
              "loopback address 127.0.0.1: the server answers its text console there"), 0),
        # Nothing listens on the port below a rendezvous port of 31116.
        ("refused", None, {"ids": [LISTED_ID], "server": "198.18.0.1:31116"},
         seen("198.18.0.1", 31115, None, "connect(198.18.0.1:31115): Connection refused"), 0)]:
    case("server_view_" + name, setup=setup, stdin=view_request(**request),
         check=json_line_check(expected, requests_made)).args = ["server-view"]


def _server_view_unresolved(r):
    import json
    check_rc(r, 0)
    try:
        reply = json.loads(r.out)
    except ValueError as e:
        r.fail("stdout is not JSON: %s: %r" % (e, r.out))
        return
    r.eq("reply less its reason", seen(None, 21115, None), dict(reply, why=None))
    why = reply.get("why") or ""
    if not why.startswith("name not resolved: nowhere.e2e.test: "):
        r.fail("why %r does not say that the name was not resolved" % why)
    if r.out.count(b"\n") != 1 or not r.out.endswith(b"\n"):
        r.fail("stdout is not one line: %r" % r.out)


case("server_view_name_not_resolved", stdin=view_request(ids=[LISTED_ID],
                                                         server="nowhere.e2e.test"),
     check=_server_view_unresolved).args = ["server-view"]
# A request of another shape: a Portuguese error, exit status 1.
case("server_view_bad_request", stdin=b'{"version":1,"ids":"123456789"}',
     check=refused_check('\nERRO: Erro em server-view: "ids" deve ser uma lista de até 10000 '
                         'IDs\n')).args = ["server-view"]


# ===================================================================== not root

def not_root_check(r):
    check_stdout(r, [Lit(BANNER + "\nERRO: Execute com sudo:\n  sudo ostrelo\n")])
    check_rc(r, 1)
    check_no_network(r)
    r.eq("paths changed in the throw-away system", [], r.changes)
    check_tmp_clean(r)
    check_not_installed(r)


ANA = ["setpriv", "--reuid", "ana", "--regid", "ana", "--init-groups", "--"]
NOT_ROOT = [
    ("ordinary_user", ANA, {"HOME": "/home/ana"}),
    ("ordinary_user_with_sudo_variables", ANA, {}),
    # Effective ID 0 but real ID of ana: still not run through sudo.
    ("real_uid_not_zero", ["setpriv", "--ruid", "ana", "--"], {}),
]
for name, prefix, env in NOT_ROOT:
    case("not_root_" + name, prefix=prefix, env=env, cwd="/home/ana", check=not_root_check)


# ===================================================================== homes
# The client is present, so each run goes straight to the configuration.

def installed(extra=None):
    def setup(w):
        w.fake_installed()
        if extra:
            extra(w)
    return setup


def home_check(path, owner, dirs, cwd="/", warning=None, chown=()):
    """chown: the arguments of each chown the tool starts, in order."""
    def check(r):
        tail = [Lit(warning)] if warning else []
        check_stdout(r, [Lit(BANNER + STEP_SKIP)] + s_config(path) + tail)
        check_rc(r, 0)
        check_config(r, path, owner=owner, cwd=cwd)
        check_dirs(r, dirs)
        check_no_network(r)
        r.eq("chown started (arguments)", list(chown), started_chown())
        check_chown_groups(r)
        if not warning:
            # dpkg-query does not know the client here and says so on its
            # standard error, which the tool discards.
            r.eq("standard error", b"", r.err)
    return check


def handoff(env, path):
    """The one chown that hands the settings directory to SUDO_USER; none without it."""
    user = env.get("SUDO_USER", "ana")
    return ["-R %s:%s %s" % (user, user, os.path.dirname(path))] if user else []


def suporte(w):
    # The account of the example: suporte:x:1001:1001:Suporte,,,:/srv/suporte:/bin/bash
    ids = ["-u", "1001", "-U"] if not taken_id(1001) else ["-U"]
    u = w.useradd("suporte", *ids, "-c", "Suporte,,,", "-d", "/srv/suporte")
    line = sh(["getent", "passwd", "suporte"])
    want = "suporte:x:%d:%d:Suporte,,,:/srv/suporte:/bin/bash\n" % (u.pw_uid, u.pw_gid)
    if line != want:
        raise AssertionError("unexpected account entry %r" % line)


def taken_id(n):
    import grp
    return any(u.pw_uid == n for u in pwd.getpwall()) or any(g.gr_gid == n for g in grp.getgrall())


def bruno(w):
    sh(["groupadd", "equipe"])
    w.useradd("bruno", "-g", "equipe", "-N")


def home_through_desk(w):
    # ana reaches her home only as a member of the group "desk".
    sh(["groupadd", "desk"])
    sh(["usermod", "-aG", "desk", "ana"])
    os.chown("/home/ana", 0, grp.getgrnam("desk").gr_gid)
    os.chmod("/home/ana", 0o770)


def passwd_home(user, home):
    def setup(w):
        w.useradd(user)
        sh(["usermod", "-d", home, user]) if home else sh(
            ["sed", "-i", "s#^%s:\\([^:]*\\):\\([^:]*\\):\\([^:]*\\):\\([^:]*\\):[^:]*:#%s:\\1:\\2:\\3:\\4::#"
             % (user, user), "/etc/passwd"])
        os.makedirs("/srv/odd/h", exist_ok=True)
        os.makedirs("/srv/cwd", exist_ok=True)
        u = pwd.getpwnam(user)
        for d in ("/srv/odd", "/srv/cwd"):
            os.chown(d, u.pw_uid, u.pw_gid)
    return setup


def cwd_dirs():
    os.makedirs("/srv/cwd/sub", exist_ok=True)
    os.makedirs("/srv/cwd/rel/home", exist_ok=True)


def root_dirs(home):
    return [(home + "/.config", "root", "root", 0o755), (home + "/.config/rustdesk", "root", "root", 0o755)]


NO_SUDO = {"SUDO_USER": None, "SUDO_UID": None, "SUDO_GID": None}
ROOT_FILE = "/root/.config/rustdesk/RustDesk2.toml"

HOMES = [
    # name, setup, env, cwd, summary path, file owner, directories, warning after summary
    ("sudo_user", None, {}, "/root", ANA_FILE, ("ana", "ana"), fresh_home_dirs(), None),
    # Written as ana with all of her groups, the supplementary ones included.
    ("reachable_through_supplementary_group", home_through_desk, {}, "/root", ANA_FILE,
     ("ana", "ana"), [("/home/ana", "root", "desk", 0o770)] + fresh_home_dirs(), None),
    ("account_database", suporte, {"SUDO_USER": "suporte"}, "/root",
     "/srv/suporte/.config/rustdesk/RustDesk2.toml", ("suporte", "suporte"),
     fresh_home_dirs("suporte", "suporte", "/srv/suporte"), None),
    ("sudo_user_root", None, {"SUDO_USER": "root"}, "/root", ROOT_FILE, ("root", "root"),
     root_dirs("/root"), None),
    ("unknown_user", None, {"SUDO_USER": "ghost"}, "/root",
     "/home/ghost/.config/rustdesk/RustDesk2.toml", ("root", "root"),
     [("/home/ghost", "root", "root", 0o755)] + root_dirs("/home/ghost"),
     "aviso: chown [-R ghost:ghost /home/ghost/.config/rustdesk]: exit status 1\n"),
    ("primary_group_of_another_name", bruno, {"SUDO_USER": "bruno"}, "/root",
     "/home/bruno/.config/rustdesk/RustDesk2.toml", ("bruno", "equipe"),
     fresh_home_dirs("bruno", "equipe", "/home/bruno"),
     "aviso: chown [-R bruno:bruno /home/bruno/.config/rustdesk]: exit status 1\n"),
    ("no_sudo_user_home_root", None, dict(NO_SUDO, HOME="/root"), "/root", ROOT_FILE,
     ("root", "root"), root_dirs("/root"), None),
    ("empty_sudo_user_home_root", None, dict(NO_SUDO, SUDO_USER="", HOME="/root"), "/root",
     ROOT_FILE, ("root", "root"), root_dirs("/root"), None),
    ("home_needs_cleaning", None, dict(NO_SUDO, HOME="//root/./x/..//"), "/root", ROOT_FILE,
     ("root", "root"), root_dirs("/root"), None),
    ("home_is_root_dir", None, dict(NO_SUDO, HOME="/"), "/root", "/.config/rustdesk/RustDesk2.toml",
     ("root", "root"), root_dirs(""), None),
    ("relative_home", lambda w: cwd_dirs(), dict(NO_SUDO, HOME="rel/./x/../home"), "/srv/cwd",
     "rel/home/.config/rustdesk/RustDesk2.toml", ("root", "root"), root_dirs("/srv/cwd/rel/home"),
     None),
    ("home_above_cwd", lambda w: cwd_dirs(), dict(NO_SUDO, HOME="../up"), "/srv/cwd/sub",
     "../up/.config/rustdesk/RustDesk2.toml", ("root", "root"),
     [("/srv/cwd/up", "root", "root", 0o755)] + root_dirs("/srv/cwd/up"), None),
    ("empty_home", lambda w: cwd_dirs(), dict(NO_SUDO, HOME=""), "/srv/cwd",
     ".config/rustdesk/RustDesk2.toml", ("root", "root"), root_dirs("/srv/cwd"), None),
    ("no_home", lambda w: cwd_dirs(), dict(NO_SUDO, HOME=None), "/srv/cwd",
     ".config/rustdesk/RustDesk2.toml", ("root", "root"), root_dirs("/srv/cwd"), None),
    # The account's home field as it stands: cleaned when joined, relative when empty.
    ("account_home_needs_cleaning", passwd_home("odd", "/srv/odd/./h/../"), {"SUDO_USER": "odd"},
     "/root", "/srv/odd/.config/rustdesk/RustDesk2.toml", ("odd", "odd"),
     fresh_home_dirs("odd", "odd", "/srv/odd"), None),
    ("account_home_empty", passwd_home("vazio", ""), {"SUDO_USER": "vazio"}, "/srv/cwd",
     ".config/rustdesk/RustDesk2.toml", ("vazio", "vazio"),
     fresh_home_dirs("vazio", "vazio", "/srv/cwd"), None),
]

# Each row also records the chown calls: only SUDO_USER's directory is handed over.
for name, setup, env, cwd, path, owner, dirs, warning in HOMES:
    case("home_" + name, setup=installed(then(root_groups, record_commands("chown"), setup)),
         env=env, cwd=cwd,
         check=home_check(path, owner, dirs, cwd=cwd, warning=warning, chown=handoff(env, path)))


def _own_dir_kept(w):
    w.fake_installed()
    w.as_user("ana", "mkdir -p %s && echo old > %s" % (ANA_DIR, ANA_FILE))


def _no_handoff(r):
    # Without SUDO_USER the file is the superuser's work and nobody is handed anything.
    check_stdout(r, [Lit(BANNER + STEP_SKIP)] + s_config(ANA_FILE))
    check_rc(r, 0)
    check_config(r, ANA_FILE, owner=("root", "root"))
    check_dirs(r, fresh_home_dirs())
    # "chown -R : DIR" would change nothing and succeed: only its absence tells.
    r.eq("chown started (arguments)", [], started_chown())


case("home_no_sudo_user_no_handoff", setup=then(record_commands("chown"), _own_dir_kept),
     env=dict(NO_SUDO, HOME="/home/ana"), check=_no_handoff)


def _umask(r):
    check_stdout(r, [Lit(BANNER + STEP_SKIP)] + s_config(ANA_FILE))
    check_rc(r, 0)
    check_config(r, ANA_FILE, mode=0o600)
    check_dirs(r, fresh_home_dirs(mode=0o700))


case("home_new_file_under_umask_077", setup=installed(), umask=0o077, check=_umask)


# ===================================================================== hostile home
# The home belongs to the user, who may have planted anything in it.

def state_of(path):
    """Type, mode, owner, content, and for files the modification time; a
    directory by its entries (its own time moves with a temporary file)."""
    st = os.lstat(path)
    if stat.S_ISREG(st.st_mode):
        data = (st.st_mtime_ns, open(path, "rb").read())
    elif stat.S_ISLNK(st.st_mode):
        data = os.readlink(path)
    else:
        data = sorted(os.listdir(path))
    return (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, data)


class Keep:
    """Records paths before the run; the check finds them as they were."""

    def __init__(self, *paths):
        self.paths, self.seen = paths, {}

    def record(self):
        for p in self.paths:
            self.seen[p] = state_of(p)

    def check(self, r):
        for p in self.paths:
            try:
                now = state_of(p)
            except FileNotFoundError:
                now = None
            if now != self.seen[p]:
                r.fail("%s changed:\n  before: %r\n  after:  %r" % (p, self.seen[p], now))


def hostile(name, plant, keep, outcome, mode=0o644, file_owner=("ana", "ana"),
            show=()):
    """plant: shell run as ana in her home; keep: paths that must not change;
    outcome: "ok" (file written), or the fatal message prefix."""
    k = Keep(*keep)

    def setup(w):
        w.fake_installed()
        os.makedirs("/etc/e2e-victim", exist_ok=True)
        write("/etc/e2e-victim/data", "root's data\n", 0o644)
        os.makedirs("/srv/shared", exist_ok=True)
        os.chown("/srv/shared", pwd.getpwnam("ana").pw_uid, pwd.getpwnam("ana").pw_gid)
        w.as_user("ana", "cd /home/ana && " + plant)
        k.record()

    def check(r):
        if outcome == "ok":
            check_stdout(r, [Lit(BANNER + STEP_SKIP)] + s_config(ANA_FILE))
            check_rc(r, 0)
            r.expect_no_identity_file = not name.startswith("identity")
            check_config(r, ANA_FILE, owner=file_owner, mode=mode)
            left = sorted(os.listdir(ANA_DIR)) if os.path.isdir(ANA_DIR) else []
            want = ["RustDesk.toml", "RustDesk2.toml"] if "RustDesk.toml" in left else ["RustDesk2.toml"]
            r.eq("entries of %s" % ANA_DIR, want, left)
        else:
            check_stdout(r, [Lit(BANNER + STEP_SKIP + STEP_CONFIG + "\nERRO: " + outcome), Rest()])
            check_rc(r, 1)
        k.check(r)
        check_changes_within(r, "/home/ana")
    return case("hostile_" + name, setup=setup, check=check, show_files=show)


SHADOW = "/etc/shadow"
MKDIR = "mkdir -p .config/rustdesk && "
OLD = "printf 'rendezvous_server = \\x27old.example\\x27\\nextra = 1\\nmore = 2\\n' > .config/rustdesk/RustDesk2.toml"
GRAVAR = "Erro ao gravar %s: " % ANA_FILE
CRIAR = "Erro ao criar diretório de config: "

hostile("link_at_file_to_shadow", MKDIR + "ln -s /etc/shadow .config/rustdesk/RustDesk2.toml",
        [SHADOW], "ok", mode=None)
hostile("link_at_dir_to_root_dir", "mkdir .config && ln -s /etc/e2e-victim .config/rustdesk",
        ["/etc/e2e-victim", "/etc/e2e-victim/data"], GRAVAR)
hostile("link_at_config_to_etc", "ln -s /etc .config", ["/etc"], CRIAR)
# The link lends no mode either: the new file is 0644, not its target's 0666.
hostile("link_at_file_to_world_writable_file",
        MKDIR + "echo 'notes of ana' > /srv/shared/open && chmod 0666 /srv/shared/open"
        " && ln -s /srv/shared/open .config/rustdesk/RustDesk2.toml",
        ["/srv/shared/open"], "ok")
hostile("hard_link_to_outside_file",
        MKDIR + "echo 'notes of ana' > /srv/shared/notes && ln /srv/shared/notes .config/rustdesk/RustDesk2.toml",
        ["/srv/shared/notes"], "ok")
hostile("existing_file_mode_0600", MKDIR + OLD + " && chmod 0600 .config/rustdesk/RustDesk2.toml",
        [], "ok", mode=0o600)
hostile("existing_file_mode_0664", MKDIR + OLD + " && chmod 0664 .config/rustdesk/RustDesk2.toml",
        [], "ok", mode=0o664)
hostile("identity_file_untouched",
        MKDIR + "printf 'id = \\x27123456789\\x27\\npassword = \\x27secret\\x27\\n' > .config/rustdesk/RustDesk.toml"
        " && chmod 0600 .config/rustdesk/RustDesk.toml && touch -d @1600000000 .config/rustdesk/RustDesk.toml",
        ["/home/ana/.config/rustdesk/RustDesk.toml"], "ok")
hostile("plain_file_at_config", "echo blocker > .config", ["/home/ana/.config"], CRIAR)
hostile("plain_file_at_rustdesk_dir", "mkdir .config && echo blocker > .config/rustdesk",
        ["/home/ana/.config/rustdesk"], CRIAR)
hostile("directory_at_file", MKDIR + "mkdir .config/rustdesk/RustDesk2.toml && touch .config/rustdesk/RustDesk2.toml/x",
        [ANA_DIR, ANA_FILE], GRAVAR)


def _root_owned_old_file(w):
    w.fake_installed()
    os.makedirs(ANA_DIR)
    write(ANA_FILE, "rendezvous_server = 'old'\n", 0o644)
    for d in ("/home/ana/.config", ANA_DIR):
        os.chown(d, pwd.getpwnam("ana").pw_uid, pwd.getpwnam("ana").pw_gid)


def _root_owned_check(r):
    check_stdout(r, [Lit(BANNER + STEP_SKIP)] + s_config(ANA_FILE))
    check_rc(r, 0)
    check_config(r, ANA_FILE)


# A file left by an older tool that wrote as root: replaced, and the user's now.
case("hostile_root_owned_old_file", setup=_root_owned_old_file, check=_root_owned_check)


# ===================================================================== nothing lost

def full_home(limit):
    def setup(w):
        w.fake_installed()
        u = pwd.getpwnam("ana")
        sh(["mount", "-t", "tmpfs", "-o", "size=256k,nr_inodes=64,mode=0755,uid=%d,gid=%d"
            % (u.pw_uid, u.pw_gid), "tmpfs", "/home/ana"])
        w.as_user("ana", "mkdir -p %s && printf 'old content\\n' > %s" % (ANA_DIR, ANA_FILE))
        if limit == "blocks":
            w.as_user("ana", "cat /dev/zero > /home/ana/filler 2>/dev/null; true")
        else:
            w.as_user("ana", "i=0; while touch /home/ana/f$i 2>/dev/null; do i=$((i+1)); done")
        keep.record()
    keep = Keep(ANA_DIR, ANA_FILE)

    def check(r):
        check_stdout(r, [Lit(BANNER + STEP_SKIP + STEP_CONFIG + "\nERRO: " + GRAVAR), Rest()])
        check_rc(r, 1)
        keep.check(r)
    return setup, check


for limit in ("blocks", "inodes"):
    s, c = full_home(limit)
    case("lost_nothing_home_out_of_" + limit, setup=s, check=c)


# ===================================================================== outside commands

def s_not_installed(state):
    """The end of a run whose installation did not leave the client installed."""
    return [Lit("\nERRO: Erro em instalação: o pacote rustdesk não ficou instalado (estado: %s); "
                "veja os avisos acima\n" % state)]


def check_nothing_configured(r):
    if os.path.exists("/home/ana/.config"):
        r.fail("configuration written although the client is not installed")
    if os.path.exists("/root/.config/rustdesk"):
        r.fail("the superuser's configuration written although the client is not installed")


def dpkg_signal(sig, text):
    def setup(w):
        # dpkg's own hook mechanism ends the real dpkg with the signal before it
        # unpacks; only the first run of dpkg, the tool's own.
        write("/etc/dpkg/dpkg.cfg.d/e2e-kill",
              "pre-invoke=[ -e %s/dpkg-ended ] || { touch %s/dpkg-ended; kill -%s $PPID; }\n"
              % (RUN, RUN, sig))

    def check(r):
        check_stdout(r, s_banner_download() + s_download_ok(len(package_bytes())) + [
            Lit(STEP_INSTALL), Section("dpkg", [], "aviso: dpkg ["),
            Re(DPKG_WARNING + re.escape(text) + r"\n"),
            Section("apt-get", [r"\d+ upgraded, 0 newly installed, 0 to remove and \d+ not upgraded\."],
                    "\nERRO: ")] + s_not_installed("desconhecido pelo dpkg"))
        check_rc(r, 1)
        check_not_installed(r)
        check_tmp_clean(r)
        check_nothing_configured(r)
    return setup, check


for sig, text in (("KILL", "signal: killed"), ("TERM", "signal: terminated")):
    s, c_ = dpkg_signal(sig, text)
    case("outside_dpkg_ended_by_sig%s" % sig.lower(), setup=s, check=c_)


def _apt_missing(r):
    check_stdout(r, s_banner_download() + s_download_ok(len(package_bytes())) + [
        Lit(STEP_INSTALL), Section("dpkg", DPKG_ANCHORS, "aviso: dpkg ["),
        Re(DPKG_WARNING + r"exit status 1\n"),
        Lit("aviso: apt-get [-f install -y]: "), Rest()] + s_not_installed("install ok unpacked"))
    check_rc(r, 1)
    r.eq("dpkg status of rustdesk", "install ok unpacked 1.4.6", pkg_status())
    check_tmp_clean(r)
    check_nothing_configured(r)


case("outside_apt_get_missing", setup=lambda w: os.unlink("/usr/bin/apt-get"), check=_apt_missing)


def _chown_missing(r):
    check_stdout(r, [Lit(BANNER + STEP_SKIP)] + s_config(ANA_FILE) +
                 [Lit("aviso: chown [-R ana:ana %s]: " % ANA_DIR), Rest()])
    check_rc(r, 0)
    check_config(r, ANA_FILE)


case("outside_chown_missing", setup=installed(lambda w: os.unlink("/usr/bin/chown")),
     check=_chown_missing)


def _plant_dpkg(w):
    os.makedirs("/srv/cwd", exist_ok=True)
    write("/srv/cwd/dpkg", "#!/bin/sh\ntouch /srv/cwd/planted-dpkg-ran\nexit 0\n", 0o755)


def _dpkg_in_dot(r):
    check_stdout(r, s_banner_download() + s_download_ok(len(package_bytes())) + [
        Lit(STEP_INSTALL), Re(DPKG_WARNING + r"[^\n]+\n"),
        Section("apt-get", [r"0 upgraded, 0 newly installed, 0 to remove and \d+ not upgraded\."],
                "\nERRO: ")] + s_not_installed("desconhecido pelo dpkg"))
    check_rc(r, 1)
    if os.path.exists("/srv/cwd/planted-dpkg-ran"):
        r.fail("the dpkg found through '.' was started")
    check_not_installed(r)
    check_tmp_clean(r)
    check_nothing_configured(r)


case("outside_dpkg_only_through_dot", setup=_plant_dpkg, env={"PATH": ".:" + SUDO_PATH},
     cwd="/srv/cwd", check=_dpkg_in_dot)


# dpkg-query fails for the tool (exit status 2, a message on its standard error;
# dpkg and apt-get get the real one): the client's state is unknown, which is
# no "not known to dpkg". Without the client's files the only query is the
# last one, after apt-get.
QUERY_LOG = RUN + "/dpkg-query.log"
FAILING_QUERY = r"""#!/bin/sh
if [ "$(readlink /proc/$PPID/exe)" = %s ]; then
    echo "$*" >> %s
    echo 'dpkg-query: error: e2e stand-in cannot read the database' >&2
    exit 2
fi
exec /usr/bin/dpkg-query "$@"
""" % (TOOL, QUERY_LOG)


def _failing_query(w):
    write(QUERY_LOG, "")
    write("/usr/local/sbin/dpkg-query", FAILING_QUERY, 0o755)


def _query_failed(r):
    check_stdout(r, s_banner_download() + s_download_ok(len(package_bytes())) + [
        Lit(STEP_INSTALL), Section("dpkg", DPKG_ANCHORS, "aviso: dpkg ["),
        Re(DPKG_WARNING + r"exit status 1\n"),
        Section("apt-get", APT_ANCHORS, "\nERRO: "),
        Lit("\nERRO: Erro em instalação: não foi possível consultar o estado do pacote rustdesk "
            "(dpkg-query [-W --showformat=${Status} rustdesk]: exit status 2); "
            "veja os avisos acima\n")])
    check_rc(r, 1)
    check_installed(r)
    check_tmp_clean(r)
    check_nothing_configured(r)
    with open(QUERY_LOG) as f:
        r.eq("dpkg-query started by the tool (arguments)", ["-W --showformat=${Status} rustdesk"],
             f.read().splitlines())
    if b"e2e stand-in" in r.err:
        r.fail("dpkg-query's error output reached the console")


case("outside_dpkg_query_fails", setup=_failing_query, check=_query_failed,
     show_files=[QUERY_LOG])


# The tool's own standard input holds answers ("y" to every question); the
# commands it starts must not see them: each finds its input at its end at once.
OUTSIDE = ("dpkg-query", "dpkg", "apt-get", "systemctl", "getent", "chown")
# The superuser's account is looked up (a second getent) only where systemd
# knows the client's service, which it does not here.
STARTED_BY_THE_TOOL = ["dpkg", "apt-get", "dpkg-query", "getent", "systemctl", "systemctl",
                       "chown"]


def _empty_stdin(r):
    _fresh(r)
    started = [(name, given) for name, _, given in recorded() if given is not None]
    present = [n for n in STARTED_BY_THE_TOOL if shutil.which(n, path=REAL_PATH)]
    r.eq("commands the tool started", present, [name for name, _ in started])
    r.eq("bytes each command read from its standard input",
         [(name, "0") for name, _ in started], started)


case("outside_commands_get_empty_stdin", setup=record_commands(*OUTSIDE), stdin=b"y\n" * 30000,
     check=_empty_stdin, show_files=[COMMANDS_LOG])


# ===================================================================== the package system
# What dpkg reports decides, not the outside commands' exit statuses.

def _no_repository(w):
    # The dependency is offered by no configured repository.
    os.unlink("/etc/apt/sources.list.d/e2e.list")
    sh("rm -rf /var/lib/apt/lists/* && apt-get update -q")


def _dependency_unavailable(r):
    check_stdout(r, s_banner_download() + s_download_ok(len(package_bytes())) + [
        Lit(STEP_INSTALL), Section("dpkg", DPKG_ANCHORS, "aviso: dpkg ["),
        Re(DPKG_WARNING + r"exit status 1\n"),
        Section("apt-get", [r"The following packages will be REMOVED:", r"  rustdesk",
                            r"Removing rustdesk \(1\.4\.6\) \.\.\."], "\nERRO: ")]
        + s_not_installed("deinstall ok config-files"))
    check_rc(r, 1)
    r.eq("dpkg status of rustdesk", "deinstall ok config-files 1.4.6", pkg_status())
    check_tmp_clean(r)
    check_nothing_configured(r)


# apt-get removes the client again to mend the breakage; dpkg keeps it as a
# removed package whose maintainer scripts stay until a purge, and the final
# check must not take that for installed.
case("package_dependency_offered_by_no_repository", setup=_no_repository,
     check=_dependency_unavailable)


def _unpack_earlier(w):
    # An earlier run that stopped half-way: files unpacked, nothing configured.
    sh(["dpkg", "--unpack", PKG])


UNPACK_AGAIN = [r"Preparing to unpack \.\.\./rustdesk-1\.4\.6\.deb \.\.\.",
                r"Unpacking rustdesk \(1\.4\.6\) over \(1\.4\.6\) \.\.\."]


def _finish_half_done(r):
    check_stdout(r, s_banner_download() + s_download_ok(len(package_bytes())) + [
        Lit(STEP_INSTALL), Section("dpkg", UNPACK_AGAIN, "aviso: dpkg ["),
        Re(DPKG_WARNING + r"exit status 1\n"),
        Section("apt-get", APT_ANCHORS, STEP_CONFIG)] + s_config(ANA_FILE))
    check_rc(r, 0)
    check_installed(r)
    check_one_get(r)
    check_tmp_clean(r)
    check_config(r, ANA_FILE)


case("package_left_unpacked_is_finished", setup=_unpack_earlier, check=_finish_half_done)


# Holds the lock for SECONDS; with a PATTERN and a SIZE, for SECONDS from when
# a file matching PATTERN has grown to SIZE bytes (within two minutes).
LOCK_HOLDER = r"""
import fcntl, glob, os, sys, time
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
open("/run/e2e/locked", "w").close()
if len(sys.argv) > 4:
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not any(
            os.path.getsize(p) >= int(sys.argv[4]) for p in glob.glob(sys.argv[3])):
        time.sleep(0.02)
time.sleep(float(sys.argv[2]))
open("/run/e2e/released", "w").write(repr(time.time()))
"""
DOWNLOADED = "/tmp/ostrelo-*/rustdesk-1.4.6.deb"


def hold_lock(path, seconds, after_download=False):
    """Another program holds dpkg's lock for a while, from before the run;
    with after_download, for `seconds` from when the tool has downloaded the
    package, however long the download took on this machine."""
    def setup(w):
        after = [DOWNLOADED, str(len(package_bytes()))] if after_download else []
        p = subprocess.Popen(["/usr/bin/python3", "-c", LOCK_HOLDER, path, str(seconds)]
                             + after, stdin=subprocess.DEVNULL)
        write(RUN + "/holder.pid", str(p.pid))
        deadline = time.time() + 10
        while not os.path.exists(RUN + "/locked"):
            if p.poll() is not None or time.time() > deadline:
                raise SetupError("the lock holder did not take %s" % path)
            time.sleep(0.02)
    return setup


def holder_pid():
    return int(open(RUN + "/holder.pid").read())


def waiting_line():
    return "Aguardando o sistema de pacotes (em uso pelo processo %d)...\n" % holder_pid()


def released_at(r):
    """When the lock holder let go, or None (with a failure) if it had not by now."""
    try:
        with open(RUN + "/released") as f:
            return float(f.read())
    except FileNotFoundError:
        r.fail("the lock holder had not released the lock when the run ended: the tool "
               "did not wait for it")
        return None


def check_started_after_release(r, what, first_line):
    """`what` printed its first line only once the holder had let go."""
    released = released_at(r)
    started = printed_at(r, first_line)
    if released is not None and (started is None or started < released):
        r.fail("%s started at %s, before the lock was released at %.2f"
               % (what, "never" if started is None else "%.2f" % started, released))


def _waited(r):
    check_stdout(r, s_banner_download() + s_download_ok(len(package_bytes())) +
                 [Lit(STEP_INSTALL), Lit(waiting_line())] + s_install()[1:] + s_config(ANA_FILE))
    check_rc(r, 0)
    check_installed(r)
    check_tmp_clean(r)
    check_config(r, ANA_FILE)
    check_started_after_release(r, "dpkg", "Selecting previously unselected package rustdesk.")


case("package_system_busy_is_waited_for",
     setup=hold_lock("/var/lib/dpkg/lock-frontend", 2, after_download=True),
     check=_waited)


# Another program takes the lock in the moment between dpkg and apt-get: dpkg,
# as the tool starts it for -i, is a script in front of the real one that
# starts such a holder once the real dpkg has ended, and ends only when the
# holder has the lock. The tool must wait again before apt-get.
HOLDER_SCRIPT = RUN + "/hold_lock.py"
DPKG_THEN_HOLDER = r"""#!/bin/sh
if [ "$1" = -i ] && [ "$(readlink /proc/$PPID/exe)" = %(tool)s ]; then
    %(real)s "$@"
    status=$?
    %(py)s %(holder)s /var/lib/dpkg/lock-frontend 2 </dev/null >/dev/null 2>&1 &
    echo $! > %(run)s/holder.pid
    tries=0
    until [ -e %(run)s/locked ]; do
        tries=$((tries + 1))
        if [ $tries -gt 500 ]; then
            echo "e2e: the lock holder did not take the lock" >&2
            break
        fi
        sleep 0.02
    done
    exit $status
fi
exec %(real)s "$@"
"""


def lock_taken_after_dpkg(w):
    write(HOLDER_SCRIPT, LOCK_HOLDER)
    write("/usr/local/sbin/dpkg", DPKG_THEN_HOLDER % {
        "tool": TOOL, "real": shutil.which("dpkg", path=REAL_PATH), "py": "/usr/bin/python3",
        "holder": HOLDER_SCRIPT, "run": RUN}, 0o755)


def _waited_before_apt_get(r):
    check_stdout(r, s_banner_download() + s_download_ok(len(package_bytes())) + [
        Lit(STEP_INSTALL), Section("dpkg", DPKG_ANCHORS, "aviso: dpkg ["),
        Re(DPKG_WARNING + r"exit status 1\n"), Lit(waiting_line()),
        Section("apt-get", APT_ANCHORS, STEP_CONFIG)] + s_config(ANA_FILE))
    check_rc(r, 0)
    check_installed(r)
    check_tmp_clean(r)
    check_config(r, ANA_FILE)
    check_started_after_release(r, "apt-get", "Reading package lists...")


case("package_system_busy_between_dpkg_and_apt_get", setup=lock_taken_after_dpkg,
     check=_waited_before_apt_get)


def _gave_up(r):
    check_stdout(r, s_banner_download() + s_download_ok(len(package_bytes())) + [
        Lit(STEP_INSTALL + waiting_line() +
            "\nERRO: Erro em instalação: o sistema de pacotes continua em uso pelo processo %d "
            "(/var/lib/dpkg/lock) após 3 s\n" % holder_pid())])
    check_rc(r, 1)
    check_not_installed(r)
    check_tmp_clean(r)
    check_nothing_configured(r)
    # The bound counts from just before the waiting line; the lock is looked at
    # once a second, so the run gives up at the first look at or past 3 s: a
    # little over 3 s after that line, and never as late as a fourth second.
    # The lower limit allows for the moment between the start of the wait and
    # the line, the upper one for a loaded machine waking the tool late.
    waiting, gave_up = printed_at(r, waiting_line()), printed_at(r, "\nERRO: ")
    if waiting is None or gave_up is None:
        return
    if not 2.9 <= gave_up - waiting < 3.8:
        r.fail("gave up %.2f s after the waiting line, expected the bound of 3 s (at least "
               "2.9 s and below 3.8 s)" % (gave_up - waiting))


c_ = case("package_system_busy_past_the_bound", setup=hold_lock("/var/lib/dpkg/lock", 120),
          check=_gave_up, timeout=60)
c_.tool = E2E + "/ostrelo-short-lock"


# ===================================================================== the client's service
# A systemctl stand-in answers for the client's unit as systemd would: known
# to systemd or not (LoadState), running or not (is-active).

SYSTEMCTL = r"""#!/bin/sh
# Stand-in for systemctl: a unit whose LoadState is %(load)s, running when
# is-active answers 0 (it answers %(active)d). Records each call with what ana's
# file looked like then, the owner of its directory and the supplementary
# groups it started with.
f=/home/ana/.config/rustdesk/RustDesk2.toml
if [ -f "$f" ] && [ ! -L "$f" ]; then file=$(sha256sum < "$f" | cut -c1-64); else file=-; fi
dir=$(stat -c %%U /home/ana/.config/rustdesk 2>/dev/null || echo -)
groups=$(sed -n 's/^Groups:[[:space:]]*//p' /proc/$$/status)
printf '%%s|%%s|%%s|%%s\n' "$*" "$file" "$dir" "$groups" >> /run/e2e/systemctl.log
case "$1" in
show) case "$2" in
      --property=Result) cat /run/e2e/result 2>/dev/null || echo success ;;
      *) echo %(load)s ;;
      esac ;;
is-active) exit %(active)d ;;
%(more)s
esac
exit 0
"""
GOOD = hashlib.sha256(CONFIG_TEXT).hexdigest()
OLD_TEXT = b"rendezvous_server = 'old.example'\nnat_type = 1\nserial = 0\n\n[options]\n"
SHOW = "show --property=LoadState --value rustdesk"
IS_ACTIVE = "is-active --quiet rustdesk"
INODES = RUN + "/inodes-before"


def service(load="loaded", active=True, extra=None, more=""):
    """more: further branches of the stand-in's case over its first argument."""
    def setup(w):
        root_groups(w)
        w.fake_installed()
        write("/usr/local/sbin/systemctl",
              SYSTEMCTL % {"load": load, "active": 0 if active else 3, "more": more}, 0o755)
        if extra:
            extra(w)
        # Which inode each settings file had, to tell a file written again.
        write(INODES, repr({f: os.lstat(f).st_ino for f in (ANA_FILE, ROOT_FILE)
                            if os.path.lexists(f)}))
    return setup


def systemctl_calls(r):
    """(arguments | ana's file then | owner of its directory then) of each call;
    each has the groups the tool was started with."""
    try:
        lines = open(RUN + "/systemctl.log").read().splitlines()
    except FileNotFoundError:
        lines = []
    calls = [line.rsplit("|", 1)[0] for line in lines]
    r.eq("supplementary groups each systemctl started with",
         [(c, tool_groups()) for c in calls],
         [(line.rsplit("|", 1)[0], group_list(line.rsplit("|", 1)[1])) for line in lines])
    return calls


def check_not_rewritten(r, files):
    """Each of `files` is the file that was there before the run."""
    with open(INODES) as f:
        before = eval(f.read())  # noqa: S307 - written by the setup above
    for path in files:
        if path not in before or os.lstat(path).st_ino != before[path]:
            r.fail("%s was written again though it held our settings" % path)


def rewritten(r, files):
    """Each of `files` that was there before the run is a new file after it."""
    with open(INODES) as f:
        before = eval(f.read())  # noqa: S307 - written by the setup above
    for path in files:
        if path in before and os.lstat(path).st_ino == before[path]:
            r.fail("%s was not written again (the same inode as before the run)" % path)


def service_check(calls, root_copy=True, stdout=None, rc=0, kept=None):
    """kept: the settings files hold our settings already, each file's bytes
    as the setup left them: they are not written again."""
    def check(r):
        check_stdout(r, stdout or [Lit(BANNER + STEP_SKIP)] + s_config(ANA_FILE))
        check_rc(r, rc)
        r.eq("systemctl calls (arguments | ana's file then | owner of its directory then)",
             calls, systemctl_calls(r))
        if rc:
            return
        if kept is not None:
            for path, data in kept.items():
                r.eq("content of %s, which held our settings already" % path, data, held(path))
            check_not_rewritten(r, list(kept))
            return
        check_config(r, ANA_FILE)
        if root_copy:
            check_config(r, ROOT_FILE, owner=("root", "root"))
        elif os.path.lexists(ROOT_FILE):
            r.fail("the superuser's copy was written though systemd knows no such unit")
        rewritten(r, [ANA_FILE, ROOT_FILE])
    return check


def settings_of(ana, root):
    """Setup: ana's file and the superuser's copy hold these (None: no file)."""
    def setup(w):
        if ana is not None:
            w.as_user("ana", "mkdir -p %s" % ANA_DIR)
            write(ANA_FILE, ana, owner="ana")
        if root is not None:
            write(ROOT_FILE, root)
    return setup


def blocked(path, owner="root"):
    """Setup: a directory where the settings file belongs: it cannot be replaced."""
    def setup(w):
        if owner == "ana":
            w.as_user("ana", "mkdir -p %s" % path)
        else:
            os.makedirs(path)
    return setup


SHARED_FILE = "/srv/shared/RustDesk2.toml"


def ana_link_to_settings(w):
    # ana's file is a link to a file anyone may read that holds the settings:
    # not her own file holding them. The run replaces it with one.
    settings_of(None, CONFIG_TEXT)(w)
    write(SHARED_FILE, CONFIG_TEXT)
    w.as_user("ana", "mkdir -p %s && ln -s %s %s" % (ANA_DIR, SHARED_FILE, ANA_FILE))


def written_as_fatal(path):
    return [Re(r"\nERRO: Erro ao gravar %s: rename %s/\.RustDesk2\.toml\.\w{6} %s: "
               r"Is a directory\n" % (re.escape(path), re.escape(os.path.dirname(path)),
                                      re.escape(path)))]


STOP_START = ["stop rustdesk|-|-", "start rustdesk|%s|ana" % GOOD]
CURRENT = ["%s|%s|ana" % (SHOW, GOOD), "%s|%s|ana" % (IS_ACTIVE, GOOD)]


def client_text(host=HOST, key=KEY, extra=""):
    """A settings file as the client writes it back: its own fields and
    options, its order."""
    return ("rendezvous_server = '%s:21116'\nnat_type = 1\nserial = 0\nunlock_pin = ''\n"
            "trusted_devices = ''\n\n[options]\nkey = '%s'\nlocal-ip-addr = '10.0.0.23'\n"
            "av1-test = 'Y'\nrelay-server = '%s'\ncustom-rendezvous-server = '%s'\n%s"
            % (host, key, host, host, extra)).encode()


CLIENT_TEXT = client_text()
CLIENT_ROOT_TEXT = client_text(extra="api-server = ''\n")
OTHER_KEY_TEXT = client_text(key="T3RoZXIta2V5LW9mLWFub3RoZXItc2VydmVyLTMyYiE=")


def calls_seeing(text, *calls):
    return ["%s|%s|ana" % (c, hashlib.sha256(text).hexdigest()) for c in calls]


def hostile_settings(data):
    """Setup: ana's file holds `data`, the superuser's copy our settings."""
    return settings_of(data, CONFIG_TEXT)


def ana_fifo(w):
    # Opened for reading, a FIFO with no writer would wait for one.
    settings_of(None, CONFIG_TEXT)(w)
    w.as_user("ana", "mkdir -p %s && mkfifo %s" % (ANA_DIR, ANA_FILE))

SERVICE_CASES = [
    # name, LoadState, running, setup, systemctl calls, check arguments
    # Running: stopped before the files change, started after the handoff.
    ("active", "loaded", True, None, [SHOW + "|-|-", IS_ACTIVE + "|-|-"] + STOP_START, {}),
    # Installed but stopped: both files written, the service left stopped.
    ("inactive", "loaded", False, None, [SHOW + "|-|-", IS_ACTIVE + "|-|-"], {}),
    # No such unit: the user's file alone.
    ("not_installed", "not-found", False, None, [SHOW + "|-|-", IS_ACTIVE + "|-|-"],
     {"root_copy": False}),
    # Both files hold the settings already: no stop, no start, no write.
    ("active_files_current", "loaded", True, settings_of(CONFIG_TEXT, CONFIG_TEXT), CURRENT,
     {"kept": {ANA_FILE: CONFIG_TEXT, ROOT_FILE: CONFIG_TEXT}}),
    # The same in the form the client writes back, with its own fields and
    # options: our values are what counts, not the bytes.
    ("active_files_in_the_clients_form", "loaded", True,
     settings_of(CLIENT_TEXT, CLIENT_ROOT_TEXT), calls_seeing(CLIENT_TEXT, SHOW, IS_ACTIVE),
     {"kept": {ANA_FILE: CLIENT_TEXT, ROOT_FILE: CLIENT_ROOT_TEXT}}),
    ("inactive_files_in_the_clients_form", "loaded", False,
     settings_of(CLIENT_TEXT, CLIENT_ROOT_TEXT), calls_seeing(CLIENT_TEXT, SHOW, IS_ACTIVE),
     {"kept": {ANA_FILE: CLIENT_TEXT, ROOT_FILE: CLIENT_ROOT_TEXT}}),
    # The client's form naming another key: stopped, both written whole, started.
    ("active_users_file_other_key", "loaded", True, settings_of(OTHER_KEY_TEXT, CLIENT_ROOT_TEXT),
     calls_seeing(OTHER_KEY_TEXT, SHOW, IS_ACTIVE, "stop rustdesk")
     + ["start rustdesk|%s|ana" % GOOD], {}),
    # A FIFO where ana's file belongs is not opened to be read: it is replaced.
    ("active_users_file_a_fifo", "loaded", True, ana_fifo,
     [SHOW + "|-|ana", IS_ACTIVE + "|-|ana", "stop rustdesk|-|ana", "start rustdesk|%s|ana" % GOOD],
     {}),
    # Either file with something else: stopped and started.
    ("active_superusers_copy_old", "loaded", True, settings_of(CONFIG_TEXT, OLD_TEXT),
     CURRENT + ["stop rustdesk|%s|ana" % GOOD, "start rustdesk|%s|ana" % GOOD], {}),
    ("active_users_file_old", "loaded", True, settings_of(OLD_TEXT, CONFIG_TEXT),
     ["%s|%s|ana" % (c, hashlib.sha256(OLD_TEXT).hexdigest()) for c in (SHOW, IS_ACTIVE)]
     + ["stop rustdesk|%s|ana" % hashlib.sha256(OLD_TEXT).hexdigest(),
        "start rustdesk|%s|ana" % GOOD], {}),
    ("active_users_file_a_link", "loaded", True, ana_link_to_settings,
     [SHOW + "|-|ana", IS_ACTIVE + "|-|ana", "stop rustdesk|-|ana", "start rustdesk|%s|ana" % GOOD],
     {}),
    # A file that cannot be written after the stop: the service is started
    # again before the run ends with the error.
    ("active_users_file_not_writable", "loaded", True, blocked(ANA_FILE, "ana"),
     [SHOW + "|-|ana", IS_ACTIVE + "|-|ana", "stop rustdesk|-|ana", "start rustdesk|-|ana"],
     {"rc": 1, "stdout": [Lit(BANNER + STEP_SKIP + STEP_CONFIG)] + written_as_fatal(ANA_FILE)}),
    # The superuser's copy that cannot be written: no success summary before
    # the error.
    ("active_superusers_copy_not_writable", "loaded", True, blocked(ROOT_FILE),
     [SHOW + "|-|-", IS_ACTIVE + "|-|-", "stop rustdesk|-|-", "start rustdesk|%s|ana" % GOOD],
     {"rc": 1, "stdout": [Lit(BANNER + STEP_SKIP + STEP_CONFIG)] + written_as_fatal(ROOT_FILE)}),
]

# Whatever ana's file holds that is not our settings as the client reads
# them, it is replaced whole, never a crash or a hang: text that is not TOML,
# binary, not UTF-8, nested past any reader's depth, larger than the tool
# reads, our keys holding a number or a table, or outside [options].
HOSTILE_SETTINGS = [
    ("empty", b""),
    ("binary", bytes(range(256)) * 4),
    ("not_utf8", CONFIG_TEXT + b"note = '\xff\xfe'\n"),
    ("not_toml", CONFIG_TEXT + b"[options\n"),
    ("deeply_nested", b"deep = " + b"[" * 20000 + b"]" * 20000 + b"\n" + CONFIG_TEXT),
    ("huge", CONFIG_TEXT + (b"#" + b"x" * 1023 + b"\n") * 1024 * 8),
    ("key_a_number", CONFIG_TEXT.replace(b"key = '%s'" % KEY.encode(), b"key = 44")),
    ("relay_a_table", CONFIG_TEXT.replace(b"relay-server = '%s'" % HOST.encode(),
                                          b"relay-server = { host = '%s' }" % HOST.encode())),
    ("outside_options", CONFIG_TEXT.replace(b"[options]\n", b"") + b"\n[options]\n"),
    # The client keeps none of its options when one is not a string.
    ("another_option_a_number", CONFIG_TEXT + b"direct-access-port = 21118\n"),
]
for name, data in HOSTILE_SETTINGS:
    SERVICE_CASES.append((
        "active_users_file_" + name, "loaded", True, hostile_settings(data),
        calls_seeing(data, SHOW, IS_ACTIVE, "stop rustdesk") + ["start rustdesk|%s|ana" % GOOD],
        {}))

for name, load, active, extra, calls, kw in SERVICE_CASES:
    case("service_" + name, setup=service(load, active, extra), check=service_check(calls, **kw))


# The client's off switch: "Stop service" in the client's window sets the
# option stop-service to Y in both files and disables and stops the service,
# which stops itself again whenever it starts while the option is on. A file
# with it holds our settings no longer; once both are written, a service that
# systemd knows is enabled and started, as the client's "Start service" does,
# and the run says so before the summary. A failed enable or start ends the
# run; the files written stay.
OFF_TEXT = client_text(extra="stop-service = 'Y'\n")
REENABLED = "Serviço rustdesk reativado: o próprio cliente o havia desligado.\n"
REENABLE = ["enable rustdesk|%s|ana" % GOOD, "start rustdesk|%s|ana" % GOOD]
ENABLE_REFUSED = 'enable) echo "Failed to enable unit: Access denied" >&2; exit 1 ;;'
REFUSED = [Lit("\nERRO: Erro ao reativar o serviço rustdesk (systemctl [enable rustdesk]: "
               "exit status 1: Failed to enable unit: Access denied)\n")]
RESULT = "show --property=Result --value rustdesk"
# The retry of a start that systemd refused for the unit's start limit.
START_LIMIT_RETRY = [RESULT, "reset-failed rustdesk", "start rustdesk"]
START_LIMIT_WARNING = ("aviso: systemctl [start rustdesk]: o systemd recusou o início por excesso "
                       "de inícios (start-limit-hit); após systemctl [reset-failed rustdesk], o "
                       "serviço iniciou na segunda tentativa\n")
# systemd refuses the first start for the unit's start limit; the second
# goes through, or fails for the reason `then` gives.
START_LIMITED = r"""start) if [ ! -e /run/e2e/start-refused ]; then
         : > /run/e2e/start-refused; echo start-limit-hit > /run/e2e/result
         echo "Job for rustdesk.service failed because start of the service was attempted too often." >&2
         exit 1
       fi
       %s ;;
reset-failed) rm -f /run/e2e/result ;;"""
CONTROL_FAILED = ("Job for rustdesk.service failed because the control process exited with "
                  "error code.")
START_LIMIT_REFUSED = ("systemctl [start rustdesk]: exit status 1: Job for rustdesk.service "
                       "failed because start of the service was attempted too often.")
RETRIED = ["%s|%s|ana" % (c, GOOD) for c in START_LIMIT_RETRY]
# A hang-up that comes while the service is enabled: held until it has started.
HANGUP_AT_ENABLE = "enable) kill -HUP $PPID ;;"


def reenabled_stdout(path=ANA_FILE):
    return [Lit(BANNER + STEP_SKIP + STEP_CONFIG + REENABLED + summary(path))]


def ended(rc, ending):
    """A run that ended before its summary: the header, then `ending`; both
    files hold our settings all the same."""
    def check(calls):
        def check_ended(r):
            check_stdout(r, [Lit(BANNER + STEP_SKIP + STEP_CONFIG)] + ending)
            check_rc(r, rc)
            r.eq("systemctl calls (arguments | ana's file then | owner of its directory then)",
                 calls, systemctl_calls(r))
            check_config(r, ANA_FILE)
            check_config(r, ROOT_FILE, owner=("root", "root"))
        return check_ended
    return check


def reenabled(calls):
    return service_check(calls, stdout=reenabled_stdout())


def reenabled_after_retry(calls):
    """Enabled and started, the refused start tried once more and said so."""
    return service_check(calls, stdout=[Lit(BANNER + STEP_SKIP + STEP_CONFIG + START_LIMIT_WARNING
                                            + REENABLED + summary(ANA_FILE))])


OFF_SWITCH_CASES = [
    # name, LoadState, running, setup, more branches of systemctl, its calls, check
    # Both files switched off, the service stopped: both written, then the
    # service enabled and started.
    ("inactive_both_files", "loaded", False, settings_of(OFF_TEXT, OFF_TEXT), "",
     calls_seeing(OFF_TEXT, SHOW, IS_ACTIVE) + REENABLE, reenabled),
    # The user's file alone switched off, the service running: one stop, then
    # the enable and the start.
    ("active_users_file", "loaded", True, settings_of(OFF_TEXT, CLIENT_ROOT_TEXT), "",
     calls_seeing(OFF_TEXT, SHOW, IS_ACTIVE, "stop rustdesk") + REENABLE, reenabled),
    ("inactive_superusers_copy", "loaded", False, settings_of(CLIENT_TEXT, OFF_TEXT), "",
     calls_seeing(CLIENT_TEXT, SHOW, IS_ACTIVE) + REENABLE, reenabled),
    # No unit that systemd knows: the user's file is replaced, nothing started.
    ("no_unit", "not-found", False, settings_of(OFF_TEXT, None), "",
     calls_seeing(OFF_TEXT, SHOW, IS_ACTIVE), lambda calls: service_check(calls, root_copy=False)),
    ("enable_refused", "loaded", False, settings_of(OFF_TEXT, OFF_TEXT), ENABLE_REFUSED,
     calls_seeing(OFF_TEXT, SHOW, IS_ACTIVE) + REENABLE[:1], ended(1, REFUSED)),
    # A service this run stopped is started again before the refused enable
    # ends the run.
    ("active_enable_refused", "loaded", True, settings_of(OFF_TEXT, CLIENT_ROOT_TEXT),
     ENABLE_REFUSED, calls_seeing(OFF_TEXT, SHOW, IS_ACTIVE, "stop rustdesk") + REENABLE,
     ended(1, REFUSED)),
    # systemd refuses the start for the unit's start limit: the run clears
    # the unit's failed state, starts it once more and says so.
    ("start_limit_hit", "loaded", False, settings_of(OFF_TEXT, OFF_TEXT), START_LIMITED % ":",
     calls_seeing(OFF_TEXT, SHOW, IS_ACTIVE) + REENABLE + RETRIED,
     reenabled_after_retry),
    ("active_start_limit_hit", "loaded", True, settings_of(OFF_TEXT, CLIENT_ROOT_TEXT),
     START_LIMITED % ":", calls_seeing(OFF_TEXT, SHOW, IS_ACTIVE, "stop rustdesk") + REENABLE
     + RETRIED,
     reenabled_after_retry),
    # The second start fails too: the run fails, naming both calls.
    ("start_limit_hit_then_start_fails", "loaded", False, settings_of(OFF_TEXT, OFF_TEXT),
     START_LIMITED % ('echo "%s" >&2; exit 1' % CONTROL_FAILED),
     calls_seeing(OFF_TEXT, SHOW, IS_ACTIVE) + REENABLE + RETRIED,
     ended(1, [Lit("\nERRO: Erro ao reativar o serviço rustdesk (%s; após systemctl "
                   "[reset-failed rustdesk], systemctl [start rustdesk]: exit status 1: %s)\n"
                   % (START_LIMIT_REFUSED, CONTROL_FAILED))])),
    # A start that fails for another reason is not tried again.
    ("start_fails", "loaded", False, settings_of(OFF_TEXT, OFF_TEXT),
     'start) echo "%s" >&2; exit 1 ;;' % CONTROL_FAILED,
     calls_seeing(OFF_TEXT, SHOW, IS_ACTIVE) + REENABLE + ["%s|%s|ana" % (RESULT, GOOD)],
     ended(1, [Lit("\nERRO: Erro ao reativar o serviço rustdesk (systemctl [start rustdesk]: "
                   "exit status 1: %s)\n" % CONTROL_FAILED)])),
    # The hang-up waits until the service has started, then ends the run.
    ("hangup_while_enabling", "loaded", False, settings_of(OFF_TEXT, OFF_TEXT), HANGUP_AT_ENABLE,
     calls_seeing(OFF_TEXT, SHOW, IS_ACTIVE) + REENABLE, ended(-signal.SIGHUP, [Lit(REENABLED)])),
]

for name, load, active, extra, more, calls, check in OFF_SWITCH_CASES:
    case("service_switched_off_" + name, setup=service(load, active, extra, more),
         check=check(calls))


def _systemctl_missing(w):
    w.fake_installed()
    for p in ("/usr/bin/systemctl", "/bin/systemctl"):
        if os.path.lexists(p):
            os.unlink(p)


def _no_systemctl(r):
    check_stdout(r, [Lit(BANNER + STEP_SKIP)] + s_config(ANA_FILE))
    check_rc(r, 0)
    check_config(r, ANA_FILE)
    if os.path.lexists(ROOT_FILE):
        r.fail("the superuser's copy was written though there is no systemctl")


# No systemctl on the search path counts as no service: no warning, no copy.
case("service_systemctl_missing", setup=_systemctl_missing, check=_no_systemctl)


# ===================================================================== durable settings
# A settings file replaced in place must survive a power loss: the temporary
# file holding the new content is synced before it is renamed over the old one,
# and the directory after the rename. sync_calls.c, preloaded into the tool (and
# inherited by everything it starts), records those calls under .config/rustdesk.

SYNC_LOG = RUN + "/sync.log"
SYNC_ENV = {"LD_PRELOAD": SYNC_RECORDER, "E2E_SYNC_LOG": SYNC_LOG,
            "E2E_SYNC_MATCH": "/.config/rustdesk",
            # In a sanitizer build the recorder comes before the sanitizer's runtime.
            "ASAN_OPTIONS": "verify_asan_link_order=0"}
TEMP_NAME = re.compile(r"\.RustDesk2\.toml\.[A-Za-z0-9]{6}")


def sync_log_ready(w):
    # Written by whoever writes the file, ana included.
    write(SYNC_LOG, "", 0o666)


def check_synced_before_rename(r, files):
    with open(SYNC_LOG) as f:
        lines = f.read().splitlines()
    calls = [line.split("\t") for line in lines]
    shown = "\n  recorded calls:\n    " + "\n    ".join(lines or ["(none)"])
    syncs = ("fsync", "fdatasync")
    for target in files:
        onto = [i for i, c in enumerate(calls) if c[0].startswith("rename") and c[4] == target]
        if len(onto) != 1:
            r.fail("%d renames onto %s, expected one%s" % (len(onto), target, shown))
            continue
        i = onto[0]
        _, pid, result, temp, _ = calls[i]
        if (pid, result) != (str(r.pid), "0"):
            r.fail("rename onto %s: by process %s with result %s, expected the tool (%d) and 0%s"
                   % (target, pid, result, r.pid, shown))
        if (os.path.dirname(temp) != os.path.dirname(target)
                or not TEMP_NAME.fullmatch(os.path.basename(temp))):
            r.fail("%s was renamed from %s, not from a .RustDesk2.toml.XXXXXX beside it%s"
                   % (target, temp, shown))
        before = [c for c in calls[:i] if c[0] in syncs and c[1] == pid and c[4] == temp]
        if not before:
            r.fail("%s was not synced (fsync or fdatasync) before its rename onto %s%s"
                   % (temp, target, shown))
        elif before[-1][2:4] != ["0", str(len(CONFIG_TEXT))]:
            r.fail("last sync of %s before the rename: result %s with %s bytes in the file, "
                   "expected 0 with all %d%s" % (temp, before[-1][2], before[-1][3],
                                                 len(CONFIG_TEXT), shown))
        folder = os.path.dirname(target)
        if not [c for c in calls[i + 1:] if c[0] in syncs and c[1] == pid and c[4] == folder]:
            r.fail("the directory %s was not synced after the rename onto %s%s"
                   % (folder, target, shown))


def _durable_fresh(r):
    _fresh(r)
    check_synced_before_rename(r, [ANA_FILE])


def _old_file(w):
    w.fake_installed()
    w.as_user("ana", "mkdir -p %s && printf 'old\\n' > %s && chmod 0600 %s"
              % (ANA_DIR, ANA_FILE, ANA_FILE))


def _durable_over_old(r):
    check_stdout(r, [Lit(BANNER + STEP_SKIP)] + s_config(ANA_FILE))
    check_rc(r, 0)
    check_config(r, ANA_FILE, mode=0o600)
    check_synced_before_rename(r, [ANA_FILE])


def _old_root_copy(w):
    os.makedirs("/root/.config/rustdesk")
    write(ROOT_FILE, "rendezvous_server = 'old.example'\n")


_service_setup = service(extra=lambda w: _old_root_copy(w))
_service_check = service_check([SHOW + "|-|-", IS_ACTIVE + "|-|-"] + STOP_START)

DURABLE = [
    # name, setup, check
    # dpkg and apt-get run with the recorder too, and their work is unchanged.
    ("after_full_install", None, _durable_fresh),
    ("over_old_file", _old_file, _durable_over_old),
    # The service runs: the superuser's old copy is replaced as well.
    ("with_superusers_copy", _service_setup,
     lambda r: (_service_check(r), check_synced_before_rename(r, [ANA_FILE, ROOT_FILE]))),
]

for name, setup, check in DURABLE:
    case("durable_" + name, setup=then(sync_log_ready, setup), env=SYNC_ENV, check=check,
         show_files=[SYNC_LOG])


# ===================================================================== system calls that misbehave
# misbehaving_calls.c, preloaded, makes some system calls of the tool (and of
# nothing it starts) misbehave as a real system's may; its log has a line for
# each call it changed.

FAULTS_LOG = RUN + "/misbehaving-calls.log"


def misbehaving(faults):
    # In a sanitizer build the library comes before the sanitizer's runtime.
    return {"LD_PRELOAD": MISBEHAVING_CALLS, "E2E_FAULTS": faults, "E2E_FAULTS_EXE": TOOL,
            "E2E_FAULTS_LOG": FAULTS_LOG, "ASAN_OPTIONS": "verify_asan_link_order=0"}


def faults_log_ready(w):
    # The tool writes ana's settings as ana.
    write(FAULTS_LOG, "", 0o666)


def changed_calls():
    with open(FAULTS_LOG) as f:
        return [line.split("\t") for line in f.read().splitlines()]


NO_LOCKS = "aviso: fcntl F_GETLK /var/lib/dpkg/lock-frontend: No locks available\n"


def _lock_not_examined(r):
    # Each look at the lock warns, and the run goes on: dpkg and apt-get take
    # their locks themselves.
    check_stdout(r, s_banner_download() + s_download_ok(len(package_bytes())) + [
        Lit(STEP_INSTALL + NO_LOCKS), Section("dpkg", DPKG_ANCHORS, "aviso: dpkg ["),
        Re(DPKG_WARNING + r"exit status 1\n"), Lit(NO_LOCKS),
        Section("apt-get", APT_ANCHORS, STEP_CONFIG)] + s_config(ANA_FILE))
    check_rc(r, 0)
    check_installed(r)
    check_tmp_clean(r)
    check_config(r, ANA_FILE)


PAYLOAD = "/usr/share/rustdesk/payload.bin"


def check_payload_installed(r):
    """The installed payload is the package's own, byte for byte."""
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", PKG], stdout=subprocess.PIPE,
                         check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        want = t.extractfile("." + PAYLOAD).read()
    try:
        with open(PAYLOAD, "rb") as f:
            got = f.read()
    except FileNotFoundError:
        r.fail("%s was not installed" % PAYLOAD)
        return
    if got != want:
        r.fail("%s holds %d bytes (sha256 %s), the package's %d bytes (sha256 %s)"
               % (PAYLOAD, len(got), hashlib.sha256(got).hexdigest(), len(want),
                  hashlib.sha256(want).hexdigest()))


def _short_writes(r):
    _fresh(r)
    check_payload_installed(r)
    # Short writes reached both files the tool writes.
    short = {os.path.basename(c[3]) for c in changed_calls() if c[0] == "write" and c[1] != c[2]}
    if "rustdesk-1.4.6.deb" not in short:
        r.fail("no write to the package file was made short: %r" % sorted(short))
    if not any(TEMP_NAME.fullmatch(n) for n in short):
        r.fail("no write to the settings' temporary file was made short: %r" % sorted(short))


MISBEHAVING = [
    # name, E2E_FAULTS, check
    # A file system that keeps no locks: the package system's lock cannot be
    # looked at.
    ("lock_query_fails", "fcntl-getlk", _lock_not_examined),
    # Every write to a file writes half of what it is given: the package and
    # the settings arrive whole all the same.
    ("short_writes", "short-writes", _short_writes),
]

for name, faults, check in MISBEHAVING:
    case("calls_" + name, setup=faults_log_ready, env=misbehaving(faults), check=check,
         show_files=[FAULTS_LOG])


# ===================================================================== under a real systemd
# PID 1 is systemd; the client's package brings rustdesk.service, whose stand-in
# (make_packages.sh) treats the settings as the client does: the root service
# and the desk's process for ana each hold their files in memory and write
# their copy back, within a second, over a file that holds something else; the
# desk's process, when it starts, takes the superuser's files over its own once
# the superuser's identity has an ID and a key pair (which it has from the
# desk's process itself after the first start). The package's maintainer script
# enables and starts the service.

OLD_SETTINGS = OLD_TEXT
# The desk's process's settings when it has none of its own.
DEFAULT_SETTINGS = b"rendezvous_server = ''\nnat_type = 0\nserial = 0\n\n[options]\n"
DROP_IN = "/etc/systemd/system/rustdesk.service.d/e2e.conf"
# Longer than two rounds of the stand-in, which writes back every second: what
# its processes hold has reached the files by then.
SETTLE_SECONDS = 2.5


def settle():
    time.sleep(SETTLE_SECONDS)


def install_package(w):
    w.inside(["apt-get", "install", "-y", "-q", PKG])


def expect_state(w, want, when):
    got = w.unit_state()
    if got != want:
        raise SetupError("rustdesk.service %s: is-active/is-enabled %r, expected %r"
                         % (when, got, want))


def main_pid(w):
    return w.systemctl("show", "--property=MainPID", "--value", "rustdesk")[1].strip()


def held(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def sd_installed(before=None, after=None, state=("active", "enabled")):
    """The package installed in the booted system (its script started the
    service), then `after` inside; the unit is in `state` when the tool starts,
    whose systemctl calls are recorded from then on."""
    def setup(w):
        if before:
            before(w)
        install_package(w)
        if after:
            after(w)
        expect_state(w, state, "before the run")
        w.pid_before = main_pid(w)
        write(INODES, repr({f: os.lstat(f).st_ino for f in (ANA_FILE, ROOT_FILE)
                            if os.path.lexists(f)}))
        record_commands("systemctl")(w)
    return setup


def own_start(w, verb):
    """The case's own start (or restart) of the client's service: its start
    limit cleared first, so that systemd counts the tool's starts alone,
    however fast they follow each other on this machine."""
    w.inside(["systemctl", "reset-failed", "rustdesk"], check=False)
    w.inside(["systemctl", verb, "rustdesk"])


def stopped(w):
    w.inside(["systemctl", "stop", "rustdesk"])


def old_server(running):
    """Both files name an old server, as a rollout to it left them: written with
    the service stopped, which is then started again when `running`."""
    def setup(w):
        stopped(w)
        write(ROOT_FILE, OLD_SETTINGS)
        write(ANA_FILE, OLD_SETTINGS, owner="ana")
        if running:
            own_start(w, "start")
            settle()
            for f in (ANA_FILE, ROOT_FILE):
                if (our_values(held(f)) != our_values(OLD_SETTINGS)
                        or b"'old.example" not in (held(f) or b"")):
                    raise SetupError("%s holds %r once the service runs" % (f, held(f)))
    return setup


def first_run(w):
    """The tool's first run on the desk, as a technician starts it through sudo."""
    u = pwd.getpwnam("ana")
    env = {"PATH": SUDO_PATH, "HOME": "/root", "USER": "root", "LOGNAME": "root",
           "SUDO_USER": "ana", "SUDO_UID": str(u.pw_uid), "SUDO_GID": str(u.pw_gid)}
    sh(w.systemd.enter([TOOL]), env=env)
    settle()


def drop_in(text):
    def add(w):
        write(DROP_IN, text)
        w.inside(["systemctl", "daemon-reload"])
    return add


def tool_systemctl():
    """The arguments of each systemctl the tool itself started."""
    return [args for name, args, given in recorded() if name == "systemctl" and given is not None]


def our_values(data):
    """What the client reads of a settings file: the server, relay and key
    options, or what stops it reading them."""
    try:
        options = tomllib.loads(data.decode()).get("options", {})
    except (AttributeError, UnicodeDecodeError, tomllib.TOMLDecodeError) as e:
        return "not readable: %s" % e
    return {k: options.get(k) for k in ("custom-rendezvous-server", "relay-server", "key")}


OUR_VALUES = our_values(CONFIG_TEXT)


def check_files(r, want, when):
    """Both files hold the values of `want`, as the client reads them."""
    for f in (ANA_FILE, ROOT_FILE):
        r.eq("settings in %s %s" % (f, when), our_values(want), our_values(held(f)))


def in_clients_form(w):
    """Until the service's processes have written both files back in the
    client's own form."""
    deadline = time.monotonic() + 15
    while not all(b"local-ip-addr" in (held(f) or b"") for f in (ANA_FILE, ROOT_FILE)):
        if time.monotonic() > deadline:
            raise SetupError("the client did not write its settings back in its own form: %r"
                             % {f: held(f) for f in (ANA_FILE, ROOT_FILE)})
        time.sleep(0.1)
    w.bytes_before = {f: held(f) for f in (ANA_FILE, ROOT_FILE)}


STOP_AND_START = [SHOW, IS_ACTIVE, "stop rustdesk", "start rustdesk"]


def sd_check(stdout, calls=STOP_AND_START, rc=0, state=("active", "enabled"), restart=True,
             full_install=False, written=True, settled=CONFIG_TEXT, start_after=False,
             kept=False, registration=None):
    """calls: the tool's systemctl calls; written: both files hold the settings
    right after the run (not looked at where the service's processes may have
    written theirs back already); settled: what both files hold once those
    processes had time to write (None: not looked at); restart: what a reboot
    does (the service stopped and started) is checked too; start_after: the
    service left stopped is started, and then the desk names the
    organisation's server; kept: both files hold, byte for byte, what they
    held when the run started (in_clients_form), and are the same files;
    registration: the run's last line, by default that the client is
    registered where the service runs after the run."""
    def check(r):
        w = r.world
        r.expect_no_identity_file = False  # the client's own, made by its processes
        last = registration
        if last is None:
            last = s_registered() if state[0] == "active" else s_not_registered()
        check_stdout(r, stdout(), registration=last)
        check_rc(r, rc)
        if kept:
            for f, data in w.bytes_before.items():
                r.eq("content of %s, as the client left it" % f, data, held(f))
            check_not_rewritten(r, list(w.bytes_before))
        if full_install:
            check_installed(r)
            check_tmp_clean(r)
        r.eq("systemctl calls of the tool", calls, tool_systemctl())
        r.eq("is-active / is-enabled of rustdesk.service after the run", state, w.unit_state())
        if "stop rustdesk" not in calls and "start rustdesk" not in calls and state[0] == "active":
            r.eq("main process of rustdesk.service after the run (the one before it)",
                 w.pid_before, main_pid(w))
        if rc == 0 and written:
            # Written by the run; a started service's processes may have
            # written them back in the client's form by now (a second after
            # they start, sooner than a slow build's run ends), so what
            # counts is what the client reads of them.
            for f, owner in ((ANA_FILE, ("ana", "ana")), (ROOT_FILE, ("root", "root"))):
                r.eq("settings in %s right after the run" % f, OUR_VALUES, our_values(held(f)))
                if os.path.lexists(f):
                    r.eq("owner of %s" % f, owner, owner_of(f))
            rewritten(r, [ANA_FILE, ROOT_FILE])
        check_dirs(r, fresh_home_dirs())
        settle()
        if settled is not None:
            check_files(r, settled, "once the service's processes had time to write")
        steps = ([["systemctl", "restart", "rustdesk"]] if restart else []) + (
            [["systemctl", "start", "rustdesk"]] if start_after else [])
        for step in steps:
            try:
                own_start(w, step[1])
            except SetupError as e:
                r.fail(str(e))
                return
            what = " ".join(step)
            r.eq("is-active / is-enabled after %s" % what, ("active", "enabled"), w.unit_state())
            check_files(r, CONFIG_TEXT, "after %s" % what)
            r.eq("owner of %s after %s" % (ANA_FILE, what), ("ana", "ana"), owner_of(ANA_FILE))
    return check


def skip_stdout(tail=""):
    return lambda: [Lit(BANNER + STEP_SKIP)] + s_config(ANA_FILE) + ([Lit(tail)] if tail else [])


def fresh_stdout():
    return (s_banner_download() + s_download_ok(len(package_bytes())) + s_install() +
            s_config(ANA_FILE))


# A start that fails once this file exists.
FAIL_LATER = "/run/e2e-start-fails"
START_FAILS_LATER = "[Service]\nExecStartPre=/bin/sh -c 'test ! -e %s'\n" % FAIL_LATER


def start_limit(burst):
    """A drop-in that lets `burst` starts of the unit through in ten minutes,
    whatever the machine's speed: the run's own starts come well within it."""
    return "[Unit]\nStartLimitIntervalSec=10min\nStartLimitBurst=%d\n" % burst


def add_drop_in(w, name, text):
    path = os.path.join(os.path.dirname(DROP_IN), name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write(path, text)
    w.inside(["systemctl", "daemon-reload"])


def start_limit_full(burst):
    """Setup: the running service started `burst` times since its start
    limit was cleared, so that the next start is refused."""
    def setup(w):
        add_drop_in(w, "e2e-start-limit.conf", start_limit(burst))
        w.inside(["systemctl", "reset-failed", "rustdesk"])
        for _ in range(burst):
            w.inside(["systemctl", "restart", "rustdesk"])
        expect_state(w, ("active", "enabled"), "after %d starts" % burst)
    return setup


STOP_REFUSED = "[Unit]\nRefuseManualStop=yes\n"
STOP_FAILS = "[Service]\nExecStop=/bin/false\n"
START_FAILS = "[Service]\nExecStartPre=/bin/false\n"

SYSTEMD_CASES = [
    # name, setup, check
    ("fresh_install", then(lambda w: write(INODES, "{}"), record_commands("systemctl")),
     sd_check(fresh_stdout, full_install=True)),
    # A second run: both files hold the settings in the form the client wrote
    # them back in, so the service runs on untouched (no stop, no start: the
    # remote sessions stay open) and the files are left as the client left
    # them.
    ("second_run", sd_installed(after=then(first_run, in_clients_form)),
     sd_check(skip_stdout(), calls=[SHOW, IS_ACTIVE], written=False, kept=True)),
    # Installed but stopped, both files naming an old server: the run leaves it
    # stopped, and once it is started the desk names the organisation's server.
    ("installed_service_stopped",
     sd_installed(after=old_server(running=False), state=("inactive", "enabled")),
     sd_check(skip_stdout(), calls=[SHOW, IS_ACTIVE], state=("inactive", "enabled"),
              restart=False, start_after=True,
              # The socket the stopped client's desk process left: nothing
              # listens on it, and the run does not wait.
              registration=s_not_registered(
                  NOT_ANSWERING + " (connect(/tmp/RustDesk/ipc): Connection refused)"))),
    # A server move: the running service holds the old server; one stop before
    # the write, one start after it, and the new server through a restart.
    ("server_move", sd_installed(after=old_server(running=True)), sd_check(skip_stdout())),
    # systemctl stop refused (exit status 4): the run writes nothing (the
    # running service would write back what it holds), says why and fails;
    # the service runs on as it was.
    ("service_refuses_to_stop", sd_installed(after=then(drop_in(STOP_REFUSED), in_clients_form)),
     sd_check(lambda: [Lit(BANNER + STEP_SKIP),
                       Re(r"\nERRO: Erro ao parar o serviço rustdesk \(systemctl \[stop rustdesk\]: "
                          r"exit status 4: [^\n]*refuse[^\n]*\); nenhum arquivo foi alterado\n")],
              calls=[SHOW, IS_ACTIVE, "stop rustdesk", IS_ACTIVE], rc=1, written=False,
              settled=None, restart=False, kept=True)),
    # A failing ExecStop= does not fail the stop: systemd still ends the service
    # and systemctl stop succeeds.
    ("service_stop_command_fails", sd_installed(after=drop_in(STOP_FAILS)),
     sd_check(skip_stdout())),
    # A service the run stopped that does not start again leaves the desk
    # unreachable: the run fails, with what systemctl said. A start that
    # fails for its own reasons is not tried again.
    ("service_fails_to_start", sd_installed(after=drop_in(START_FAILS)),
     sd_check(lambda: [Lit(BANNER + STEP_SKIP)] + s_config(ANA_FILE) + [
         Re(r"\nERRO: Erro ao iniciar o serviço rustdesk \(systemctl \[start rustdesk\]: "
            r"exit status 1: Job for rustdesk\.service failed because the control process "
            r"exited with error code[^\n]*\); a configuração foi gravada, mas o serviço ficou "
            r"parado\n")],
              calls=STOP_AND_START + [RESULT], rc=1, state=("failed", "enabled"),
              restart=False)),
    # The unit started as often as its start limit allows just before the
    # run: systemd refuses the start after the run's stop, the run clears the
    # unit's failed state, starts it once more and says so.
    ("start_limit_hit_after_the_stop",
     sd_installed(after=then(old_server(running=True), start_limit_full(3))),
     sd_check(skip_stdout(START_LIMIT_WARNING), calls=STOP_AND_START + START_LIMIT_RETRY)),
    # The same, where the second start fails for another reason: both calls
    # named, the run fails.
    ("start_limit_hit_then_start_fails",
     sd_installed(after=then(old_server(running=True), drop_in(START_FAILS_LATER),
                             start_limit_full(3), lambda w: write(FAIL_LATER, "")),
                  state=("active", "enabled")),
     sd_check(lambda: [Lit(BANNER + STEP_SKIP)] + s_config(ANA_FILE) + [
         Re(r"\nERRO: Erro ao iniciar o serviço rustdesk \(systemctl \[start rustdesk\]: "
            r"exit status 1: Job for rustdesk\.service failed because start of the service was "
            r"attempted too often[^\n]*; após systemctl \[reset-failed rustdesk\], systemctl "
            r"\[start rustdesk\]: exit status 1: Job for rustdesk\.service failed because the "
            r"control process exited with error code[^\n]*\); a configuração foi gravada, mas o "
            r"serviço ficou parado\n")],
              calls=STOP_AND_START + START_LIMIT_RETRY, rc=1, state=("failed", "enabled"),
              restart=False)),
]

# A signal that comes while the service is stopped (here from the unit's
# ExecStopPost=, so during the run's systemctl stop) is held until the service
# runs again: the run writes the files, starts the service and only then
# ends as the signal ends it.
# ($$ is systemd's way of writing a $.)
SIGNAL_AT_STOP = ("[Service]\nExecStopPost=/bin/sh -c 'for p in /proc/[0-9]*; do "
                  "[ \"$$(readlink $$p/exe)\" = %s ] && kill -%s $${p#/proc/}; done; exit 0'\n")
for sig in ("HUP", "INT", "TERM", "QUIT"):
    SYSTEMD_CASES.append((
        "signal_%s_while_stopped" % sig.lower(),
        sd_installed(after=then(old_server(running=True), drop_in(SIGNAL_AT_STOP % (TOOL, sig)))),
        sd_check(skip_stdout(), rc=-getattr(signal, "SIG" + sig), written=True, restart=False)))

# A file that cannot be written after the stop ends the run with its error,
# and the service it stopped runs again by then.
for name, path, owner, stdout in [
        ("users_file", ANA_FILE, "ana",
         lambda: [Lit(BANNER + STEP_SKIP + STEP_CONFIG)] + written_as_fatal(ANA_FILE)),
        ("superusers_copy", ROOT_FILE, "root",
         lambda: [Lit(BANNER + STEP_SKIP + STEP_CONFIG)] + written_as_fatal(ROOT_FILE))]:
    SYSTEMD_CASES.append((
        "%s_not_writable_after_the_stop" % name, sd_installed(before=blocked(path, owner)),
        sd_check(stdout, rc=1, settled=None, restart=False)))

# The client's off switch under systemd: "Stop service" in the client's
# window left the option stop-service = 'Y' in both files and the service
# disabled and stopped, and the service stops itself whenever it starts while
# the option is on (make_packages.sh). The run replaces both files, then
# enables and starts the service as the client's "Start service" does.
OFF_SWITCH = b"stop-service = 'Y'\n"


def options_of(data):
    try:
        return tomllib.loads(data.decode()).get("options", {})
    except (AttributeError, UnicodeDecodeError, tomllib.TOMLDecodeError):
        return {}


def switched_off_by_the_client(w):
    """As "Stop service" leaves the desk: the option in both files (their
    [options] come last in the client's form), then the service started, which
    finds it on and disables and stops itself."""
    stopped(w)
    for f, owner in ((ANA_FILE, "ana"), (ROOT_FILE, None)):
        write(f, held(f) + OFF_SWITCH, 0o600, owner=owner)
        if options_of(held(f)).get("stop-service") != "Y":
            raise SetupError("%s does not switch the service off: %r" % (f, held(f)))
    own_start(w, "start")
    deadline = time.monotonic() + 15
    while w.unit_state() != ("inactive", "disabled"):
        if time.monotonic() > deadline:
            raise SetupError("the service did not switch itself off: is-active/is-enabled %r"
                             % (w.unit_state(),))
        time.sleep(0.1)


def switched_off_desk(*more):
    return sd_installed(after=then(first_run, in_clients_form, switched_off_by_the_client, *more),
                        state=("inactive", "disabled"))


def check_switch_gone(r, when):
    for f in (ANA_FILE, ROOT_FILE):
        r.eq("stop-service in the options of %s %s" % (f, when), None,
             options_of(held(f) or b"").get("stop-service"))


def second_run_changes_nothing(r):
    """Once the client has written its files back: a second run stops and
    starts nothing, writes nothing and prints no line about the service."""
    w = r.world
    settle()
    files = (ANA_FILE, ROOT_FILE)
    before = {f: (held(f), os.lstat(f).st_ino) for f in files}
    calls_before = len(tool_systemctl())
    u = pwd.getpwnam("ana")
    env = {"PATH": SUDO_PATH, "HOME": "/root", "USER": "root", "LOGNAME": "root",
           "SUDO_USER": "ana", "SUDO_UID": str(u.pw_uid), "SUDO_GID": str(u.pw_gid)}
    p = subprocess.run(w.systemd.enter([TOOL]), env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    r.eq("exit status of the second run", 0, p.returncode)
    why = match_stdout(p.stdout, skip_stdout()() + s_registered(), r)
    if why:
        r.fail("the second run's " + why)
    r.eq("systemctl calls of the second run", [SHOW, IS_ACTIVE], tool_systemctl()[calls_before:])
    r.eq("both files after the second run (content, inode)", before,
         {f: (held(f), os.lstat(f).st_ino) for f in files})
    r.eq("is-active / is-enabled after the second run", ("active", "enabled"), w.unit_state())


def reenabled_under_systemd():
    switched_on = sd_check(lambda: [Lit(BANNER + STEP_SKIP + STEP_CONFIG + REENABLED
                                        + summary(ANA_FILE))],
                           calls=[SHOW, IS_ACTIVE, "enable rustdesk", "start rustdesk"])

    def check(r):
        check_switch_gone(r, "right after the run")
        switched_on(r)
        check_switch_gone(r, "once the client wrote them back")
        second_run_changes_nothing(r)
    return check


def start_fails_after_reenabling():
    ended_run = sd_check(lambda: [Lit(BANNER + STEP_SKIP + STEP_CONFIG),
                                  Re(r"\nERRO: Erro ao reativar o serviço rustdesk \(systemctl "
                                     r"\[start rustdesk\]: exit status 1: Job for rustdesk\.service "
                                     r"failed[^\n]*\)\n")],
                         calls=[SHOW, IS_ACTIVE, "enable rustdesk", "start rustdesk", RESULT],
                         rc=1, state=("failed", "enabled"), restart=False)

    def check(r):
        ended_run(r)
        for f in (ANA_FILE, ROOT_FILE):
            r.eq("content of %s, written before the failed start" % f, CONFIG_TEXT, held(f))
    return check


SYSTEMD_CASES += [
    ("switched_off_by_the_client", switched_off_desk(), reenabled_under_systemd()),
    ("switched_off_start_fails", switched_off_desk(drop_in(START_FAILS)),
     start_fails_after_reenabling()),
]

# ===================================================================== registration
# The run's last line and `ostrelo status` against the client's own desk
# process, registering with the suite's stand-in server.

HANG_IPC = "/etc/rustdesk-e2e/hang-ipc"  # the test client's IPC accepts and never answers


def fresh_install_setup(*more):
    return then(lambda w: write(INODES, "{}"), record_commands("systemctl"), *more)


SYSTEMD_CASES += [
    # The server drops the registrations: after its wait the run says the
    # client has not registered, and completes as ever.
    ("fresh_install_registrations_dropped",
     fresh_install_setup(lambda w: w.drop_registrations()),
     sd_check(fresh_stdout, full_install=True, registration=s_not_registered(NEVER_REGISTERED))),
    # The client's IPC accepts and never answers: the run says so after one
    # question's bound, and its exit status is the same.
    ("fresh_install_ipc_hangs", fresh_install_setup(lambda w: write(HANG_IPC, "")),
     sd_check(fresh_stdout, full_install=True, registration=s_not_registered(IPC_SILENT))),
]


def status_registered(r):
    """`ostrelo status --wait` on a desk whose client registered: one line,
    registered, with the ID the server holds."""
    import json
    check_rc(r, 0)
    r.eq("standard error", b"", r.err)
    if r.out.count(b"\n") != 1 or not r.out.endswith(b"\n"):
        r.fail("stdout is not one line: %r" % r.out)
    try:
        status = json.loads(r.out)
    except ValueError as e:
        r.fail("stdout is not JSON: %s: %r" % (e, r.out))
        return
    r.eq("members of the status, in order",
         ["version", "registered", "latency_ms", "key_confirmed", "id", "why"], list(status))
    r.eq("status less its latency and ID",
         {"version": 1, "registered": True, "key_confirmed": True, "why": None},
         {k: v for k, v in status.items() if k not in ("latency_ms", "id")})
    latency = status.get("latency_ms")
    if not isinstance(latency, int) or isinstance(latency, bool) or latency <= 0:
        r.fail("latency_ms %r is not a whole number above 0" % (latency,))
    peers = r.world.rendezvous.peers()
    if status.get("id") not in peers:
        r.fail("the ID %r is not one the server holds (%r)" % (status.get("id"), sorted(peers)))


for name, setup, check in SYSTEMD_CASES:
    case("systemd_" + name, setup=setup, check=check, systemd=True, timeout=180)
# After a run, as an ordinary user: the client's own word on its registration.
case("systemd_status_after_a_run", setup=sd_installed(after=first_run), check=status_registered,
     systemd=True, timeout=180, prefix=ANA_PREFIX, cwd="/home/ana").args = ["status", "--wait", "10"]
