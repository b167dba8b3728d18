"""The tool's stdout against a sequence of tokens: literal text, regular
expressions, the progress lines, the output of dpkg and apt-get in between,
the rest of a line; and the sequences the cases put together."""
import re

from constants import BANNER, HOST, STEP_CONFIG, STEP_DOWNLOAD, STEP_INSTALL, summary


class Lit:
    def __init__(self, text):
        self.text = text.encode() if isinstance(text, str) else text

    def describe(self):
        return repr(self.text)

    def match(self, out, pos, res):
        if out.startswith(self.text, pos):
            return pos + len(self.text), None
        return None, None


class Re:
    """A regular expression at this point; named groups land in res.captures."""

    def __init__(self, pattern):
        self.rx = re.compile(pattern.encode(), re.S)

    def describe(self):
        return "/%s/" % self.rx.pattern.decode()

    def match(self, out, pos, res):
        m = self.rx.match(out, pos)
        if not m:
            return None, None
        res.captures.update({k: v.decode(errors="replace") for k, v in m.groupdict().items()})
        return m.end(), None


class Progress:
    """The progress line rewritten after every read: "\\r    %.1f / %.1f MB" each
    time, figures never going down, ending at `last` bytes of `total`; a read never
    delivers more than 32768 bytes, so there is at least one line per 32768 bytes."""

    def __init__(self, total, last=None):
        self.total, self.last = total, total if last is None else last

    def describe(self):
        if self.last < 0:
            return "progress lines stopping below the total %r" % self.fig(self.total)
        return "progress lines ending with %r" % self.fig(self.last)

    def fig(self, n):
        return "\r    %.1f / %.1f MB" % (n / 1e6, self.total / 1e6)

    def match(self, out, pos, res):
        rx = re.compile(rb"\r    (\d+\.\d) / (\d+\.\d) MB")
        values, p = [], pos
        while True:
            m = rx.match(out, p)
            if not m:
                break
            values.append(m.groups())
            p = m.end()
        if not values:
            return None, None
        want_total = ("%.1f" % (self.total / 1e6)).encode()
        if any(t != want_total for _, t in values):
            return None, "a progress line does not show the total %s" % want_total.decode()
        nums = [float(v) for v, _ in values]
        if nums != sorted(nums):
            return None, "progress figures go down: %s" % nums
        if self.last < 0:
            if float(values[-1][0]) >= self.total / 1e6:
                return None, "progress reached the total %s" % want_total.decode()
            return p, None
        if values[-1][0] != ("%.1f" % (self.last / 1e6)).encode():
            return None, "last progress line shows %s, expected %r" % (
                values[-1][0].decode(), self.fig(self.last))
        need = -(-self.last // 32768)
        if len(values) < need:
            return None, ("%d progress lines for %d bytes: fewer than one per read of at "
                          "most 32768 bytes (%d)" % (len(values), self.last, need))
        return p, None


class Section:
    """Output of an outside command, up to the literal `until`: its lines must contain
    lines matching `anchors`, in that order.  The tool itself prints nothing in it."""

    def __init__(self, what, anchors, until):
        self.what, self.anchors, self.until = what, anchors, until.encode()

    def describe(self):
        return "%s output up to %r" % (self.what, self.until)

    def match(self, out, pos, res):
        end = out.find(self.until, pos)
        if end < 0:
            return None, None
        # apt-get runs dpkg on a terminal of its own: those lines end in "\r\n".
        lines = [l.rstrip("\r") for l in out[pos:end].decode(errors="replace").split("\n")]
        i = 0
        for a in self.anchors:
            rx = re.compile(a)
            while i < len(lines) and not rx.fullmatch(lines[i]):
                i += 1
            if i == len(lines):
                return None, "%s output lacks a line /%s/ (in order) in:\n%s" % (
                    self.what, a, out[pos:end].decode(errors="replace"))
            i += 1
        for bad in ("aviso:", "ERRO:", "[1/", "[2/", "[3/"):
            if bad in out[pos:end].decode(errors="replace"):
                return None, "%r inside the %s output" % (bad, self.what)
        return end, None


class Rest:
    """The rest of one line, not empty; optionally containing some texts."""

    def __init__(self, *contains):
        self.contains = contains

    def describe(self):
        return "one line of text" + (" containing %r" % (self.contains,) if self.contains else "")

    def match(self, out, pos, res):
        end = out.find(b"\n", pos)
        if end <= pos:
            return None, None
        line = out[pos:end].decode(errors="replace")
        if "\r" in line:
            return None, "carriage return in %r" % line
        for c in self.contains:
            if c.lower() not in line.lower():
                return None, "%r does not contain %r" % (line, c)
        res.captures["rest"] = line
        return end + 1, None


def match_stdout(out, tokens, res):
    pos = 0
    for tok in tokens:
        new, why = tok.match(out, pos, res)
        if new is None:
            return "stdout differs at byte %d: expected %s%s\n  got: %r" % (
                pos, tok.describe(), ("\n  (" + why + ")") if why else "", out[pos:pos + 300])
        pos = new
    if pos != len(out):
        return "stdout has more than expected from byte %d: %r" % (pos, out[pos:pos + 300])
    return None


# ------------------------------------------------------------ pieces of stdout

def s_banner_download():
    return [Lit(BANNER + STEP_DOWNLOAD)]


def s_download_ok(size):
    return [Progress(size), Lit("\n")]


DPKG_ANCHORS = [r"Selecting previously unselected package rustdesk\.",
                r"Preparing to unpack \.\.\./rustdesk-1\.4\.6\.deb \.\.\.",
                r"Unpacking rustdesk \(1\.4\.6\) \.\.\."]
APT_ANCHORS = [r"Correcting dependencies\.\.\. Done",
               r"The following NEW packages will be installed:",
               r"  rustdesk-e2e-runtime",
               r"Setting up rustdesk-e2e-runtime \(1\.0\) \.\.\.",
               r"Setting up rustdesk \(1\.4\.6\) \.\.\."]
DPKG_WARNING = r"aviso: dpkg \[-i (?P<pkgdir>/[^\s\]]+)/rustdesk-1\.4\.6\.deb\]: "


def s_install(dpkg_error="exit status 1"):
    return [Lit(STEP_INSTALL),
            Section("dpkg", DPKG_ANCHORS, "aviso: dpkg ["),
            Re(DPKG_WARNING + re.escape(dpkg_error) + r"\n"),
            Section("apt-get", APT_ANCHORS, STEP_CONFIG)]


def s_config(path):
    return [Lit(STEP_CONFIG + summary(path))]


def s_fatal_download(*contains):
    return [Lit("\nERRO: Erro em download: "), Rest(*contains)]


# The run's last line: the client's registration with the server, as the
# client's IPC tells it.
NOT_ANSWERING = "o cliente não respondeu"
NO_SOCKET = (NOT_ANSWERING + " (não há o socket /tmp/RustDesk/ipc; o serviço rustdesk está em "
             "execução?)")
IPC_SILENT = NOT_ANSWERING + " em 2 s"
NEVER_REGISTERED = "o cliente ainda não conseguiu se registrar"
REGISTRATION_LOST = "o cliente perdeu o registro e ainda não o refez"


def s_registered():
    return [Re(r"Registrado no servidor %s \(latência (?P<latency>[1-9][0-9]*) ms\)\.\n"
               % re.escape(HOST))]


def s_not_registered(reason=NO_SOCKET):
    return [Lit("Ainda não registrado no servidor %s: %s.\n" % (HOST, reason))]
