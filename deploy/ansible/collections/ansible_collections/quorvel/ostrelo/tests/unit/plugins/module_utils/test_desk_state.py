"""What the run reports of the desk's files as it leaves them: how the
client registers with its server."""
from __future__ import annotations

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils import desk_state
from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as o

ROOT = "/root/.config/rustdesk/RustDesk2.toml"
ANA = "/home/ana/.config/rustdesk/RustDesk2.toml"
OURS = b"[options]\nkey = 'k'\n"
PROXY = b"[socks]\nproxy = 'http://proxy.example:3128'\n" + OURS
NO_UDP = b"[options]\ndisable-udp = 'Y'\n"

# (case, files, check mode, off switch, tcp_registration, the warning's causes or None)
REGISTRATION = [
    ("over UDP", {ROOT: OURS, ANA: OURS}, False, False, [], None),
    ("a proxy in both files", {ROOT: PROXY, ANA: PROXY}, False, False, ["a proxy ([socks])"],
     "a proxy ([socks]) in %s, %s" % (ROOT, ANA)),
    ("each file its own cause", {ROOT: PROXY, ANA: NO_UDP}, True, False,
     ["a proxy ([socks])", "disable-udp = 'Y'"],
     "a proxy ([socks]) in %s; disable-udp = 'Y' in %s" % (ROOT, ANA)),
    ("a missing file and one the client does not load", {ROOT: None, ANA: b"[socks\n"}, False,
     False, [], None),
    # A client with its off switch set registers with no server at all.
    ("the off switch set", {ROOT: PROXY}, False, True, None, None),
]


@pytest.mark.parametrize("case,files,check,off,field,causes", REGISTRATION,
                         ids=[row[0] for row in REGISTRATION])
def test_how_the_client_registers(case, files, check, off, field, causes):
    out = o.new(off_switch=off)
    desk_state.registration(out, files, check)
    assert out["tcp_registration"] == field
    if causes is None:
        assert out["warnings"] == []
    else:
        assert out["warnings"] == [desk_state.TCP_WARNING % (
            "would register" if check else "registers", causes)]
        assert "over TCP, not UDP (%s)" % causes in out["warnings"][0]
