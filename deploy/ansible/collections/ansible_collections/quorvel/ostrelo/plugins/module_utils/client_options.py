# The client's own options and proxy in RustDesk2.toml, set by value: the
# table `options` made to hold the values asked for (a null one taken out),
# the table `socks` made to hold the proxy asked for (or taken out), every
# other key, table, comment and line of the file kept as it was.
#
# The file is edited in place where its `options` and `socks` are tables of
# their own header (the form the client and ostrelo write) or missing; a file
# that holds them in another form (an inline table, dotted keys) is written
# again in the client's own form, as the client itself would write it back,
# but for a proxy that stays: that is kept as the file has it, line for line,
# whatever its values (the client reads a field of it that is not a string as
# an empty one, and loads the file all the same).
# Either way the new text is read again, with tomllib and with the small
# reader, and must give the client exactly the values asked for and change
# nothing else; else the edit is refused.
from __future__ import annotations

import base64
import json
import math
import os
import re

from ansible_collections.quorvel.ostrelo.plugins.module_utils import password_record, settings
from ansible_collections.quorvel.ostrelo.plugins.module_utils.client_password import (
    SEALED_MIN_BYTES, SEALED_PREFIX, toml_string)

# The options the 1.4.6 client reads from [options] of this file
# (hbb_common keys::KEYS_SETTINGS, without the proxy's three names).
SETTINGS_KEYS = frozenset((
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer",
    "enable-camera", "enable-terminal", "enable-remote-printer", "enable-audio",
    "enable-tunnel", "enable-remote-restart", "enable-record-session", "enable-block-input",
    "allow-remote-config-modification", "allow-numeric-one-time-password",
    "enable-lan-discovery", "direct-server", "direct-access-port", "whitelist",
    "allow-auto-disconnect", "auto-disconnect-timeout", "allow-only-conn-window-open",
    "allow-auto-record-incoming", "enable-abr", "allow-remove-wallpaper",
    "allow-always-software-render", "allow-linux-headless", "enable-hwcodec", "approve-mode",
    "verification-method", "temporary-password-length", "custom-rendezvous-server",
    "api-server", "key", "allow-websocket", "preset-address-book-name",
    "preset-address-book-tag", "preset-address-book-alias", "preset-address-book-password",
    "preset-address-book-note", "preset-device-username", "preset-device-name", "preset-note",
    "enable-directx-capture", "enable-android-software-encoding-half-scale",
    "enable-trusted-devices", "relay-server", "ice-servers", "disable-udp",
    "allow-insecure-tls-fallback", "keep-awake-during-incoming-sessions", "allow-auto-update"))
# The server's options come from the ostrelo package; the off switch is
# ostrelo_client_service's.
SERVER_OPTIONS = ("custom-rendezvous-server", "relay-server", "key")
SWITCH = settings.SWITCH
# Read only from the settings built into a custom client, never from this
# file.
BUILT_IN = ("display-name", "preset-user-name", "proxy-url", "proxy-username",
            "proxy-password", "default-connect-password")
BUILT_IN_PREFIX = "hide-"
# Names written as bare keys only: TOML's bare-key characters.
_NAME = re.compile(r"[A-Za-z0-9_-]+\Z")
PROXY_SCHEMES = ("http", "https", "socks5")
_PROXY_URL = re.compile(r"(?:(?P<scheme>[A-Za-z][A-Za-z0-9+.-]*)://)?"
                        r"(?P<host>\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+):(?P<port>[0-9]{1,5})/?\Z")
SOCKS = "socks"
PROXY_FIELDS = ("proxy", "username", "password")
# Root's record of a salted hash of the proxy password last written, by which
# a later run tells the value the client sealed from another.
RECORD_DIR = password_record.RECORD_DIR
PROXY_RECORD = RECORD_DIR + "/proxy-password"
HIDDEN = "'(secret)'"
HIDDEN_CHANGED = "'(secret, changed)'"


class OptionsError(ValueError):
    """The options cannot be set in the file without changing more; the
    message says why, never a value."""


def secret(name):
    """Whether an option's value is kept out of every output."""
    return "password" in name.lower()


def option_problems(options):
    """(errors, warnings) of ostrelo_client_options, each naming the
    option; the values are never named."""
    errors, warnings = [], []
    if options is None:
        return errors, warnings
    if not isinstance(options, dict):
        return ["ostrelo_client_options must be a mapping of option names to strings (or "
                "null to remove one)"], warnings
    for name, value in options.items():
        shown = json.dumps(name) if isinstance(name, str) else repr(name)
        if not isinstance(name, str) or not _NAME.match(name):
            errors.append("ostrelo_client_options: the option name %s is not one the client has "
                          "(letters, digits, '-' and '_' only)" % shown)
        elif name in SERVER_OPTIONS:
            errors.append("ostrelo_client_options: %s comes from the ostrelo package and cannot "
                          "be set here" % name)
        elif name == SWITCH:
            errors.append("ostrelo_client_options: %s is the client's own off switch; set "
                          "ostrelo_client_service instead" % name)
        elif name in BUILT_IN or name.startswith(BUILT_IN_PREFIX):
            errors.append("ostrelo_client_options: %s is read only from a custom client's "
                          "built-in settings, never from RustDesk2.toml" % name)
        elif value is not None and not isinstance(value, str):
            errors.append("ostrelo_client_options: the value of %s is not a string (quote it: "
                          "'Y', '1')" % name)
        elif name not in SETTINGS_KEYS:
            warnings.append("ostrelo_client_options: %s is not among the settings the client "
                            "1.4.6 reads; written all the same" % name)
    return errors, warnings


def proxy_problems(proxy):
    """The errors of ostrelo_client_proxy (None: remove it)."""
    if proxy is None:
        return []
    if not isinstance(proxy, dict):
        return ["ostrelo_client_proxy must be a mapping with url, username and password, or "
                "null to remove the proxy"]
    errors = ["ostrelo_client_proxy: %s is not one of url, username, password" % json.dumps(k)
              for k in proxy if k not in ("url", "username", "password")]
    for k in ("url", "username", "password"):
        if proxy.get(k) is not None and not isinstance(proxy.get(k), str):
            errors.append("ostrelo_client_proxy: %s is not a string" % k)
    url = proxy.get("url")
    if isinstance(url, str):
        m = _PROXY_URL.match(url)
        if not m or m.group("scheme") and m.group("scheme").lower() not in PROXY_SCHEMES:
            errors.append("ostrelo_client_proxy: url must be SCHEME://HOST:PORT with SCHEME "
                          "http, https or socks5 (none: socks5), not %s" % json.dumps(url))
        elif not 0 < int(m.group("port")) < 65536:
            errors.append("ostrelo_client_proxy: url has no port from 1 to 65535")
    elif url is None:
        errors.append("ostrelo_client_proxy: url is required (null for the whole proxy "
                      "removes it)")
    return errors


def wanted_proxy(proxy):
    """The client's [socks] for the proxy asked for."""
    return {"proxy": proxy["url"], "username": proxy.get("username") or "",
            "password": proxy.get("password") or ""}


def looks_sealed(value):
    """Whether the client takes the value for one it sealed itself."""
    if not value.startswith(SEALED_PREFIX) or len(value) <= len(SEALED_PREFIX):
        return False
    try:
        return len(base64.b64decode(value[len(SEALED_PREFIX):], validate=True)) >= SEALED_MIN_BYTES
    except ValueError:
        return False


# ---------------------------------------------------------------- the record

def read_record(path=PROXY_RECORD):
    return password_record.load_record(path, os.geteuid())


def record_holds(record, password, path):
    """Whether the record says that this password was written into path."""
    return password_record.record_holds(record, password, [path])


record_text = password_record.record_text


# ---------------------------------------------------------------- judging

def _doc(data, toml):
    """The file's values, where the client loads it and reads its options;
    None otherwise."""
    if settings.client_options(data, toml) is None:
        return None
    doc = settings.parse(data, toml)
    options = doc.get("options", {})
    if not isinstance(options, dict) or not all(isinstance(v, str) for v in options.values()):
        return None
    return doc


def proxy_held(held, wanted, sealed_is_wanted):
    """Whether the [socks] the client reads (held) is the proxy asked for: a
    password the client sealed counts as the one asked for when
    sealed_is_wanted (the record says so), and else as another."""
    if not isinstance(held, dict) or any(not isinstance(held.get(k, ""), str)
                                         for k in PROXY_FIELDS):
        return False
    if held.get("proxy", "") != wanted["proxy"] or held.get("username", "") != wanted["username"]:
        return False
    password = held.get("password", "")
    return password == wanted["password"] or (
        bool(wanted["password"]) and looks_sealed(password) and sealed_is_wanted)


def changed_options(data, options, toml=None):
    """The names of `options` whose value the client would not read from the
    file as asked (every one where it does not load the file). A null or
    empty value asks for the option's absence: the client takes an empty
    one for none."""
    held = settings.client_options(data, toml) or {}
    return sorted(name for name, value in options.items()
                  if (held.get(name) or None) != (value or None))


# ---------------------------------------------------------------- the edit

class _Reader(settings._Reader):  # pylint: disable=protected-access
    """The small reader, also keeping where each table's header stands."""

    def __init__(self, text):
        super().__init__(text)
        self.headers = {}
        # (start, path) of every header in the text's order, each element
        # of an array of tables too.
        self.order = []

    def _header(self, root):
        start = self.i
        path = super()._header(root)
        self.headers[path] = (start, self.i)
        self.order.append((start, path))
        return path


def _line_start(s, i):
    return s.rfind("\n", 0, i) + 1


def _line_end(s, i):
    """After the line end of the statement whose value ends at i."""
    end = s.find("\n", i)
    return len(s) if end < 0 else end + 1


def _new_table(s, name, wanted):
    """[(start, end, text)] that add the table `name` holding `wanted` at the
    end of the text s."""
    lines = "".join("%s = %s\n" % (k, toml_string(v)) for k, v in wanted.items()
                    if v is not None)
    if not lines:
        return []
    sep = "" if not s or s.endswith("\n\n") else "\n" if s.endswith("\n") else "\n\n"
    return [(len(s), len(s), "%s[%s]\n%s" % (sep, name, lines))]


def _table_edits(reader, doc, name, wanted):
    """[(start, end, text)] that make the header table `name` hold `wanted`
    (name -> value, None: not there); None where the table is not one of its
    own header."""
    s = reader.s
    table = doc.get(name)
    header = reader.headers.get((name,))
    if table is None and header is None:
        return _new_table(s, name, wanted)
    if header is None or not isinstance(table, dict):
        return None
    spans = {path[1]: span for path, span in reader.spans.items()
             if len(path) == 2 and path[0] == name}
    if set(spans) != set(table) or any(span[0] < header[1] for span in spans.values()):
        return None
    edits = []
    insert_at = _line_end(s, max([header[1]] + [span[1] for span in spans.values()]))
    added = ""
    for key, value in wanted.items():
        if key in spans:
            start, end = spans[key]
            if value is None:
                edits.append((_line_start(s, start), _line_end(s, end), ""))
            elif table[key] != value:
                edits.append((start, end, toml_string(value)))
        elif value is not None:
            added += "%s = %s\n" % (key, toml_string(value))
    if added:
        if insert_at > len(s) or not s[:insert_at].endswith("\n"):
            added = "\n" + added
        edits.append((insert_at, insert_at, added))
    return edits


def _whole_table_removal(reader, doc, name):
    """[(start, end, "")] that take the table `name` out; None where it
    cannot be placed."""
    s = reader.s
    if (name,) in reader.spans:
        start, end = reader.spans[(name,)]
        return [(_line_start(s, start), _line_end(s, end), "")]
    header = reader.headers.get((name,))
    if header is None or any(p[0] == name and len(p) > 1 for p in reader.headers):
        return None
    later = [h[0] for p, h in reader.headers.items() if h[0] > header[0]]
    return [(header[0], min(later) if later else len(s), "")]


def _socks_edits(reader, doc, proxy, edits):
    """The edits with those that make `socks` the proxy (None: none) added;
    None where it cannot be placed."""
    held = doc.get(SOCKS)
    if proxy is None:
        more = _whole_table_removal(reader, doc, SOCKS)
    elif isinstance(held, dict) and (SOCKS,) in reader.headers:
        more = _table_edits(reader, doc, SOCKS, {k: v for k, v in proxy.items()
                                                 if held.get(k) != v})
    else:
        # An array or an inline table: replaced by a table of its own.
        gone = [] if SOCKS not in doc else _whole_table_removal(reader, doc, SOCKS)
        more = None if gone is None else gone + _new_table(reader.s, SOCKS, proxy)
    return None if more is None else edits + more


def _own_socks(reader):
    """(top, tables): the text of the file's `socks` as it stands: the lines
    of the statements that set it before the first header, and each header
    under it with the lines after it up to the next header; None where the
    file has none."""
    s = reader.s
    first = min([_line_start(s, start) for start, _path in reader.order] + [len(s)])
    top = "".join(s[_line_start(s, start):_line_end(s, end)]
                  for path, (start, end) in sorted(reader.spans.items(), key=lambda e: e[1])
                  if path[0] == SOCKS and end <= first)
    starts = [_line_start(s, start) for start, _path in reader.order] + [len(s)]
    tables = "".join(s[starts[n]:starts[n + 1]] for n, (_start, path) in enumerate(reader.order)
                     if path[0] == SOCKS)
    if not top and not tables:
        return None
    return top, tables


def _client_form(doc, options, socks, kept=None):
    """The file as the client writes it back from the values it loaded; the
    proxy `kept` (_own_socks()) instead as the file has it."""
    lines = []
    for key, kind in (("rendezvous_server", str), ("nat_type", int), ("serial", int),
                      ("unlock_pin", str), ("trusted_devices", str)):
        value = doc.get(key)
        if isinstance(value, kind) and not isinstance(value, bool):
            lines.append("%s = %s" % (key, toml_string(value) if kind is str else value))
    if kept is not None:
        top, tables = kept
        if top:
            lines.append(top.rstrip("\n"))
        if tables:
            lines += ["", tables.rstrip("\n")]
    elif socks is not None:
        lines += ["", "[socks]"] + ["%s = %s" % (k, toml_string(socks.get(k, "")))
                                    for k in PROXY_FIELDS]
    lines += ["", "[options]"] + ["%s = %s" % (k if _NAME.match(k) else toml_string(k),
                                               toml_string(v)) for k, v in options.items()]
    return ("\n".join(lines) + "\n").encode("utf-8")


def _fields(socks):
    return None if socks is None else {k: socks.get(k, "") for k in PROXY_FIELDS}


def _plain(socks):
    """Whether the client's own form says the proxy as it is: a table whose
    fields are strings."""
    return isinstance(socks, dict) and all(isinstance(socks.get(k, ""), str)
                                           for k in PROXY_FIELDS)


def _same(a, b):
    """Whether two values read from TOML are the same, a NaN the same as a
    NaN."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def _reads_as(new, doc, toml):
    """Whether both readers read `doc` from the new bytes, and the client
    loads it."""
    return (_same(settings.parse(new, toml), doc) and _same(settings.parse(new, None), doc)
            and settings.client_options(new, toml) is not None
            and settings.client_options(new, None) is not None)


def with_options(data, options, proxy=None, keep_proxy=True, sealed_is_wanted=False, toml=None):
    """The settings file's bytes with `options` (name -> str, None or "" to
    take it out) set in its table `options` and, unless keep_proxy, its
    `socks` made the proxy asked for (`proxy` as wanted_proxy() gives it,
    None: none); None when the client reads all of it so already. The file
    must load in the client (ostrelo replaces one that does not)."""
    doc = _doc(data, toml)
    if doc is None:
        raise OptionsError("the client would not load it")
    held_opts = doc.get("options") or {}
    opts = {k: (v or None) for k, v in options.items() if (held_opts.get(k) or None) != (v or None)}
    socks_change = not keep_proxy and (
        (proxy is None and SOCKS in doc)
        or (proxy is not None and not proxy_held(doc.get(SOCKS), proxy, sealed_is_wanted)))
    if not opts and not socks_change:
        return None
    want = dict(doc)
    want_opts = {k: v for k, v in held_opts.items() if k not in opts}
    want_opts.update({k: v for k, v in opts.items() if v is not None})
    want["options"] = want_opts
    if socks_change:
        if proxy is None:
            want.pop(SOCKS, None)
        else:
            held_socks = doc.get(SOCKS) if isinstance(doc.get(SOCKS), dict) else {}
            want[SOCKS] = dict(held_socks, **proxy)
    text = data.decode("utf-8")
    new = None
    try:
        reader = _Reader(text)
        reader.document()
    except (ValueError, RecursionError):
        reader = None
    if reader is not None:
        edits = _table_edits(reader, doc, "options", opts)
        if edits is not None and socks_change:
            edits = None if edits is None else _socks_edits(reader, doc, proxy, edits)
        if edits is not None:
            s = reader.s
            # From the end; of two at one place the one listed first ends
            # up first.
            for _n, (start, end, part) in sorted(enumerate(edits), reverse=True,
                                                 key=lambda e: (e[1][0], e[1][1], e[0])):
                s = s[:start] + part + s[end:]
            new = s.encode("utf-8")
            if not _reads_as(new, want, toml):
                new = None
    if new is None:
        # The client's own form: what it keeps of the file, but a proxy that
        # stays as it is in the file.
        socks = want.get(SOCKS)
        kept = None if socks_change or socks is None or reader is None else _own_socks(reader)
        if kept is None and socks is not None and not _plain(socks):
            raise OptionsError("its proxy cannot be kept as it is")
        new = _client_form(doc, want_opts, socks, kept)
        read = [settings.parse(new, t) or {} for t in (toml, None)]
        if (settings.client_options(new, toml) != want_opts
                or settings.client_options(new, None) != want_opts
                or not all(_same(r.get(SOCKS), socks) if kept else
                           _fields(r.get(SOCKS)) == _fields(socks) for r in read)):
            raise OptionsError("the options cannot be written so that the client reads them "
                               "back as asked")
    return new


# ---------------------------------------------------------------- the diff

_ASSIGNMENT = re.compile(r"""^([ \t]*)("[^"\n]*"|'[^'\n]*'|[A-Za-z0-9_.-]+)([ \t]*=[ \t]*)(.*)$""")


def _secret_values(text):
    """line index -> (key, value text) of the lines that set a secret."""
    out = {}
    for i, line in enumerate(text.split("\n")):
        m = _ASSIGNMENT.match(line)
        if m and secret(m.group(2)):
            out[i] = (m.group(2), m.group(4))
    return out


def masked(before, after):
    """The two texts of a settings file's diff with every value whose key
    holds "password" replaced: the same placeholder where it stays, another
    in `after` where it changes."""
    held = {}
    for key, value in _secret_values(before).values():
        held.setdefault(key, value)

    def mask(text, is_after):
        lines = text.split("\n")
        for i, (key, value) in _secret_values(text).items():
            m = _ASSIGNMENT.match(lines[i])
            shown = HIDDEN_CHANGED if is_after and held.get(key) != value else HIDDEN
            lines[i] = m.group(1) + m.group(2) + m.group(3) + shown
        return "\n".join(lines)
    return mask(before, False), mask(after, True)


def masked_diffs(diffs):
    """Ansible's diffs with the secrets replaced (masked())."""
    return [dict(d, **dict(zip(("before", "after"), masked(d["before"], d["after"]))))
            for d in diffs]
