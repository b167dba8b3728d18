"""The client's own options and proxy set in RustDesk2.toml by value
(module_utils/client_options.py): the edit over the shared table of settings
files, read back with tomllib and with the small reader; what is refused
before a host is touched; the proxy's sealed password; the secrets kept out
of a diff; the plan's one stop for them."""
import os
import pathlib
import tomllib

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils import client_options as co
from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as o
from ansible_collections.quorvel.ostrelo.plugins.module_utils import plan
from ansible_collections.quorvel.ostrelo.plugins.module_utils import settings


def _fixtures():
    for parent in pathlib.Path(__file__).resolve().parents:
        if (parent / "tests" / "settings" / "verdicts.tsv").is_file():
            return parent / "tests" / "settings"
    raise RuntimeError("tests/settings of the ostrelo sources not found above %s" % __file__)


FIXTURES = _fixtures()
READERS = (("tomllib", tomllib), ("the small reader", None))
UNATTENDED = {"approve-mode": "password", "verification-method": "use-permanent-password",
              "whitelist": "10.20.0.0/16,192.0.2.7", "allow-remote-config-modification": "Y",
              "enable-audio": "N", "av1-test": None, "local-ip-addr": ""}
PROXY = co.wanted_proxy({"url": "http://proxy.example.org:3128", "username": "desk",
                         "password": "pr0xy's \"pass\""})
# Values the client must read back exactly.
AWKWARD = {"whitelist": "a'b\"c\\d", "preset-note": "line one\nline two\ttab",
           "preset-device-name": "c\x01\x1f\x7f end", "enable-camera": "caf\u00e9 \u2028",
           "api-server": "'''", "direct-access-port": ""}


def loaded_fixtures():
    """(name, bytes) of the fixtures whose options the client reads."""
    out = []
    for path in sorted(FIXTURES.glob("*.toml")):
        data = path.read_bytes()
        if co._doc(data, tomllib) is not None and co._doc(data, None) is not None:
            out.append((path.name, data))
    return out


def expected_options(data, options, toml):
    want = dict(settings.client_options(data, toml))
    for k, v in options.items():
        if v:
            want[k] = v
        else:
            want.pop(k, None)
    return want


@pytest.mark.parametrize("options,proxy", [
    (UNATTENDED, PROXY), (AWKWARD, None), ({"enable-audio": None}, PROXY),
    (dict(AWKWARD, **{"approve-mode": "'\"\\\n"}), None)],
    ids=["unattended with a proxy", "awkward values, proxy removed", "one option removed",
         "awkward values over the unattended ones"])
def test_edit_over_the_settings_table(options, proxy):
    """Every fixture the client loads: after the edit both readers read the
    options and the proxy asked for and every other value as before, the
    lines outside what changed are kept, and a second edit changes
    nothing."""
    failures = []
    fixtures = loaded_fixtures()
    assert len(fixtures) > 15
    for name, base in fixtures:
        for reader, toml in READERS:
            data = base
            if "approve-mode" in options and options is not UNATTENDED:
                # Over the values an edit wrote before.
                data = co.with_options(base, UNATTENDED, PROXY, keep_proxy=False, toml=toml)
            new = co.with_options(data, options, proxy, keep_proxy=False, toml=toml)
            if new is None:
                failures.append("%s (%s): nothing changed" % (name, reader))
                continue
            doc = settings.parse(new, toml)
            before = settings.parse(data, toml)
            want = expected_options(data, options, toml)
            if settings.client_options(new, toml) != want or settings.parse(new, None) != doc:
                failures.append("%s (%s): options %r" % (name, reader, doc.get("options")))
            if doc.get("socks") != (None if proxy is None else dict(
                    before.get("socks") if isinstance(before.get("socks"), dict) else {},
                    **proxy)):
                failures.append("%s (%s): socks %r" % (name, reader, doc.get("socks")))
            rest = {k: v for k, v in doc.items() if k not in ("options", "socks")}
            if rest != {k: v for k, v in before.items() if k not in ("options", "socks")}:
                failures.append("%s (%s): other values changed" % (name, reader))
            if not settings.holds(new, settings.server_values(data, toml), toml) \
                    and settings.holds(data, settings.server_values(data, toml), toml):
                failures.append("%s (%s): no longer holds our settings" % (name, reader))
            if co.with_options(new, options, proxy, keep_proxy=False, toml=toml) is not None:
                failures.append("%s (%s): a second edit changes it again" % (name, reader))
    assert not failures, "\n".join(failures)


def test_edit_keeps_every_other_line():
    """The client's own form with a comment added: each line not of an option
    asked for stays, in its place; nothing else is added."""
    data = (FIXTURES / "client-form-socks.toml").read_bytes().replace(
        b"[options]\n", b"# set by hand\n[options]\n")
    new = co.with_options(data, {"approve-mode": "click", "stop-service": None,
                                 "api-server": "https://api.example.org"}, None,
                          keep_proxy=True, toml=tomllib)
    old_lines = data.decode().splitlines()
    new_lines = new.decode().splitlines()
    kept = [line for line in old_lines
            if not line.startswith(("stop-service", "api-server"))]
    assert [line for line in new_lines
            if not line.startswith(("approve-mode", "api-server"))] == kept
    assert "api-server = \"https://api.example.org\"" in new_lines
    assert new_lines[-1] == "approve-mode = \"click\""
    # The options already as asked: nothing to write.
    assert co.with_options(new, {"approve-mode": "click"}, None, toml=tomllib) is None


@pytest.mark.parametrize("text", [
    # An inline options table, dotted option keys, a socks array: written in
    # the client's own form.
    b"rendezvous_server = ''\nnat_type = 1\noptions = { key = 'K', relay-server = 'h' }\n",
    b"rendezvous_server = ''\noptions.key = 'K'\noptions.relay-server = 'h'\n",
    b"socks = ['10.0.0.1:1080', 'u', 'p']\n\n[options]\nkey = 'K'\n",
    b"[options]\nkey = 'K'\n[socks]\nproxy = 'x:1'\n",
    b"",
], ids=["inline options", "dotted options", "socks array", "socks after options", "empty"])
def test_edit_of_other_forms(text):
    for reader, toml in READERS:
        new = co.with_options(text, UNATTENDED, PROXY, keep_proxy=False, toml=toml)
        assert settings.client_options(new, toml) == expected_options(text, UNATTENDED, toml), \
            reader
        assert settings.parse(new, toml)["socks"] == PROXY, reader
        gone = co.with_options(new, {}, None, keep_proxy=False, toml=toml)
        assert "socks" not in settings.parse(gone, toml), reader


# A [socks] the client loads although a field of it, or the whole, is not a
# string: the client reads such a field as empty (no proxy) and keeps the
# file's other values.
ODD_SOCKS = [
    ("integer", "[socks]\nproxy = 1080\n"),
    ("float", "[socks]\nproxy = 1.5\n"),
    ("nan and inf", "[socks]\nproxy = nan\nusername = -inf\n"),
    ("boolean", "[socks]\nproxy = '10.0.0.5:1080'\nusername = true\n"),
    ("array", "[socks]\nproxy = [\n  '10.0.0.5:1080', # the old one\n  2,\n]\n"),
    ("inline table", "[socks]\npassword = { sealed = false, n = 1 }\n"),
    ("date and time", "[socks]\nproxy = 1979-05-27T07:32:00Z\nusername = 1979-05-27\n"
                      "password = 07:32:00.5\n"),
    ("an array for the table", "socks = ['10.0.0.5:1080', 2, 1979-05-27]\n"),
    ("a date-time for the table", "socks = 1979-05-27T07:32:00-03:00\n"),
    ("an inline table for the table", "socks = { proxy = 1.5, username = true }\n"),
    ("dotted keys", "socks.proxy = 1080 # port only\nsocks.username = 'u'\n"),
    ("a table under it", "[socks.extra]\nproxy = 1.5\n"),
]
OUR_OPTIONS = ("custom-rendezvous-server = 'acesso.example.org', relay-server = 'acesso.example.org', "
               "key = 'Q6kXG52FBAPOnfg5cl8X5+qCRNAA+PUrv3dv9QRaJNc='")


def _odd_socks_file(socks, options_form):
    """A settings file with the [socks] given, and its options as an inline
    table (written again in the client's form) or as a table of their own
    (edited in place)."""
    top = "rendezvous_server = 'acesso.example.org:21116'\nnat_type = 1\n"
    if options_form == "inline":
        return (top + "options = { %s }\n" % OUR_OPTIONS + socks).encode()
    return (top + socks + "\n[options]\n" + OUR_OPTIONS.replace(", ", "\n") + "\n").encode()


@pytest.mark.parametrize("options_form", ["inline", "table"])
@pytest.mark.parametrize("socks", [s for _name, s in ODD_SOCKS], ids=[n for n, _s in ODD_SOCKS])
def test_a_socks_that_is_not_strings(socks, options_form):
    """Kept, it stays as the file has it, line for line, and reads as before;
    set, the client reads the proxy asked for; removed, there is none. Each
    time the options are as asked, the client loads the file, and a second
    edit changes nothing."""
    data = _odd_socks_file(socks, options_form)
    options = {"stop-service": None, "key": None, "approve-mode": "click"}
    for reader, toml in READERS:
        before = settings.parse(data, toml)
        assert "socks" in before and settings.client_options(data, toml) is not None, reader
        for wish, proxy, keep in (("kept", None, True), ("set", PROXY, False),
                                  ("removed", None, False)):
            where = "%s, %s" % (wish, reader)
            new = co.with_options(data, options, proxy, keep_proxy=keep, toml=toml)
            for toml_again in (tomllib, None):
                assert settings.client_options(new, toml_again) == expected_options(
                    data, options, toml), where
                held = settings.parse(new, toml_again).get("socks")
                if wish == "kept":
                    # repr: a NaN is the same NaN read again.
                    assert repr(held) == repr(before["socks"]), where
                elif wish == "set":
                    assert {k: held.get(k) for k in co.PROXY_FIELDS} == PROXY, where
                else:
                    assert held is None, where
            if wish == "kept":
                assert socks in new.decode(), where
            if wish == "kept" and options_form == "table":
                # Edited in place: the option taken out and the one added
                # are the only lines that differ.
                assert [line for line in new.decode().split("\n")
                        if not line.startswith("approve-mode")] == [
                    line for line in data.decode().split("\n") if not line.startswith("key")], where
            assert co.with_options(new, options, proxy, keep_proxy=keep, toml=toml) is None, where


@pytest.mark.parametrize("socks,kept", [
    ("[socks]\nproxy = 'p:1'\n", {"proxy": "p:1", "username": "", "password": ""}),
    ("[socks]\nproxy = 1.5\n", None),
    ("socks = ['p:1', 2]\n", None),
], ids=["strings", "a float", "an array"])
def test_a_socks_only_tomllib_reads(socks, kept):
    """Where the small reader cannot place the proxy (the file is nested
    deeper than it reads), a proxy the client's form says as it is stays,
    and any other is refused, never an error of another kind."""
    data = ("trusted_devices = %s%s\noptions = { key = 'K' }\n%s" % (
        "[" * (settings.MAX_DEPTH + 1), "]" * (settings.MAX_DEPTH + 1), socks)).encode()
    assert settings.parse(data, None) is None and co._doc(data, tomllib) is not None
    if kept is None:
        with pytest.raises(co.OptionsError):
            co.with_options(data, {"approve-mode": "click"}, None, toml=tomllib)
    else:
        new = co.with_options(data, {"approve-mode": "click"}, None, toml=tomllib)
        assert settings.parse(new, tomllib)["socks"] == kept
        assert settings.client_options(new, tomllib) == {"key": "K", "approve-mode": "click"}


def test_a_file_the_client_does_not_load_is_refused():
    for name in ("socks-string.toml", "unterminated.toml", "other-option-number.toml"):
        with pytest.raises(co.OptionsError):
            co.with_options((FIXTURES / name).read_bytes(), UNATTENDED, toml=tomllib)


@pytest.mark.parametrize("options,proxy,named", [
    ({"key": "x"}, None, "key"),
    ({"custom-rendezvous-server": "h"}, None, "custom-rendezvous-server"),
    ({"relay-server": None}, None, "relay-server"),
    ({"stop-service": "Y"}, None, "stop-service"),
    ({"enable-audio": True}, None, "enable-audio"),
    ({"temporary-password-length": 8}, None, "temporary-password-length"),
    ({"hide-tray": "Y"}, None, "hide-tray"),
    ({"display-name": "x"}, None, "display-name"),
    ({"proxy-url": "http://p:1"}, None, "proxy-url"),
    ({"a=b": "x"}, None, '"a=b"'),
    ({"a\nb": "x"}, None, '"a\\nb"'),
    ({"caf\u00e9": "x"}, None, "caf"),
    ({"[x": "x"}, None, '"[x"'),
    ({"\"q\"": "x"}, None, "q"),
    (["approve-mode"], None, "ostrelo_client_options"),
    (None, {"url": "http://:3128"}, "url"),
    (None, {"url": "http://proxy"}, "url"),
    (None, {"url": "ftp://proxy:21"}, "url"),
    (None, {"url": "proxy:99999"}, "port"),
    (None, {"username": "u"}, "url"),
    (None, {"url": "p:1", "password": 5}, "password"),
    (None, {"url": "p:1", "pasword": "x"}, "pasword"),
    (None, "socks5://p:1", "ostrelo_client_proxy"),
])
def test_refused_naming_the_option(options, proxy, named):
    errors, _warnings = co.option_problems(options)
    errors += co.proxy_problems(proxy)
    assert len(errors) == 1 and named in errors[0], errors
    # Never a value.
    assert "http://:3128" not in errors[0] or named == "url"


def test_accepted_and_warned():
    errors, warnings = co.option_problems(dict(UNATTENDED, **AWKWARD, **{"my-own": "x"}))
    assert errors == []
    assert len(warnings) == 3 and all(n in " ".join(warnings) for n in
                                      ("my-own", "av1-test", "local-ip-addr"))
    for url in ("http://proxy:3128", "https://10.0.0.1:443", "socks5://[::1]:1080",
                "proxy.example.org:1080"):
        assert co.proxy_problems({"url": url}) == [], url


SEALED = "00" + "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"


@pytest.mark.parametrize("held,record,is_held", [
    ({"proxy": PROXY["proxy"], "username": "desk", "password": PROXY["password"]}, False, True),
    ({"proxy": PROXY["proxy"], "username": "desk", "password": SEALED}, True, True),
    ({"proxy": PROXY["proxy"], "username": "desk", "password": SEALED}, False, False),
    ({"proxy": PROXY["proxy"], "username": "desk", "password": "00short"}, True, False),
    ({"proxy": PROXY["proxy"], "username": "other", "password": SEALED}, True, False),
    ({"proxy": "socks5://x:1", "username": "desk", "password": PROXY["password"]}, True, False),
    ({"proxy": PROXY["proxy"], "username": "desk"}, True, False),
    (["a", "b", "c"], True, False),
], ids=["plaintext", "sealed, recorded", "sealed, no record", "not a sealed value",
        "another user", "another url", "no password", "an array"])
def test_proxy_judged_by_value(held, record, is_held):
    assert co.proxy_held(held, PROXY, record) is is_held


def test_record_of_the_proxy_password(tmp_path):
    path = tmp_path / "proxy-password"
    path.write_bytes(co.record_text(PROXY["password"], ["/root/a", "/home/b"]))
    os.chmod(path, 0o600)
    record = co.read_record(str(path))
    assert PROXY["password"].encode() not in path.read_bytes()
    assert co.record_holds(record, PROXY["password"], "/home/b")
    assert not co.record_holds(record, PROXY["password"] + "x", "/home/b")
    assert not co.record_holds(record, PROXY["password"], "/home/c")
    os.chmod(path, 0o644)
    assert co.read_record(str(path)) is None


def test_secrets_out_of_the_diff():
    before = (FIXTURES / "client-form.toml").read_bytes()
    options = {"preset-address-book-password": "abook-secret", "approve-mode": "password"}
    mid = co.with_options(before, options, PROXY, keep_proxy=False, toml=tomllib)
    after = co.with_options(mid, {"preset-address-book-password": "new-secret"},
                            co.wanted_proxy(dict(url=PROXY["proxy"], username="desk",
                                                 password="other-secret")),
                            keep_proxy=False, toml=tomllib)
    for old, new in ((before, mid), (mid, after), (mid, mid)):
        shown_before, shown_after = co.masked(old.decode(), new.decode())
        for value in ("abook-secret", "new-secret", "other-secret", "pr0xy"):
            assert value not in shown_before + shown_after
        assert ("approve-mode = \"password\"" in shown_after) is (new is not before)
        assert (co.HIDDEN_CHANGED in shown_after) is (old != new)


@pytest.mark.parametrize("missing,options,once,check", [
    (False, ["/root/.config/rustdesk/RustDesk2.toml"], True, o.WOULD_CONFIGURE),
    (False, [], False, o.UNCHANGED),
    (True, ["/root/.config/rustdesk/RustDesk2.toml"], False, o.WOULD_INSTALL),
], ids=["options only: one stop by the module", "nothing", "a fresh client"])
def test_plan_of_the_options(missing, options, once, check):
    p = plan.present(missing, False, None, [], None, options=options)
    assert p["stop_once"] is once
    assert p["changed"] is bool(missing or options)
    assert p["writes"] is bool(options)
    assert plan.present_result(p, True) == check
    upgrade = plan.present(False, False, "upgrade", [], None, options=options)
    assert upgrade["upgrade_last"] is bool(options)
