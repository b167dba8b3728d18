"""The outcome's schema: its fields and defaults, the module's RETURN that
documents them, and the fields ostrelo's output gives."""
from __future__ import annotations

import ast
import os

import pytest
import yaml

from ansible_collections.quorvel.ostrelo.plugins.module_utils import outcome as o

MODULE = os.path.join(os.path.dirname(os.path.abspath(o.__file__)), "..", "modules", "desk.py")


def test_new_gives_fresh_defaults_and_refuses_unknown_fields():
    a, b = o.new(user="ana"), o.new()
    a["warnings"].append("x")
    assert b["warnings"] == [] and o.DEFAULTS["warnings"] == []
    assert list(a) == list(o.FIELDS) and a["user"] == "ana" and a["file"] == ""
    with pytest.raises(KeyError, match="usr"):
        o.new(usr="ana")


def test_line_keeps_the_fields_in_order_and_nothing_else():
    line = o.line({"result": o.INSTALLED, "host": "pc-01", "_root": "/root"})
    assert list(line) == list(o.FIELDS)
    assert (line["host"], line["result"], line["changes"]) == ("pc-01", o.INSTALLED, [])


def _return_doc():
    tree = ast.parse(open(MODULE, encoding="utf-8").read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "RETURN":
            return yaml.safe_load(node.value.value)
    raise AssertionError("no RETURN in " + MODULE)


def test_return_documents_every_field_with_a_sample():
    doc = _return_doc()
    fields = doc["outcome"]["contains"]
    assert list(fields) == list(o.FIELDS)
    # Every key has a sample, but a mapping whose keys have theirs.
    for name, entry in list(fields.items()) + list(doc.items()):
        assert "sample" in entry or "contains" in entry, name
        assert entry.get("description"), name
    # Every result word is explained.
    words = " ".join(fields["result"]["description"])
    for word in o.ORDER:
        if word not in (o.UNREACHABLE, o.NOT_ATTEMPTED):
            assert "C(%s)" % word in words, word


def test_every_word_is_ordered_once():
    words = {v for k, v in vars(o).items() if k.isupper() and isinstance(v, str)
             and k not in ("LINE_INSTALLED", "LINE_ALREADY", "FILE_LINE", "WARNING", "ERROR")}
    assert sorted(o.ORDER) == sorted(words)
    assert set(o.COUNTED) | set(o.COUNTED_CHECK) | set(o.CHECK_RESULTS) <= set(o.ORDER)


DPKG = "aviso: dpkg [-i /tmp/ostrelo-Ab12Cd/rustdesk-1.4.6.deb]: exit status 1"
OTHER = "aviso: o serviço rustdesk não respondeu"


@pytest.mark.parametrize("rc,lines,want", [
    (0, [o.LINE_INSTALLED, DPKG, OTHER, "  Arquivo  : /home/ana/x.toml"],
     {"result": o.INSTALLED, "warnings": [OTHER], "errors": [], "file": "/home/ana/x.toml"}),
    (0, [o.LINE_ALREADY], {"result": o.ALREADY_INSTALLED, "warnings": [], "errors": [],
                           "file": ""}),
    (0, ["something else"], {"result": o.UNKNOWN, "warnings": [], "errors": [], "file": ""}),
    # Not resolved: the install failed, and dpkg's warning says why.
    (1, [o.LINE_INSTALLED, DPKG, "ERRO: Erro em instalação"],
     {"result": o.FAILED, "warnings": [DPKG], "errors": ["ERRO: Erro em instalação"],
      "file": ""}),
    # Another of dpkg's warnings is news.
    (0, [o.LINE_ALREADY, "aviso: dpkg --configure -a: exit status 1"],
     {"result": o.ALREADY_INSTALLED, "warnings": ["aviso: dpkg --configure -a: exit status 1"],
      "errors": [], "file": ""}),
], ids=["installed", "already", "unknown", "failed keeps dpkg", "other dpkg warning"])
def test_from_ostrelo(rc, lines, want):
    assert o.from_ostrelo(rc, lines) == want


@pytest.mark.parametrize("fields,want", [
    ({"result": o.INSTALLED, "user": "ana", "user_source": "session", "id": "123",
      "file": "/home/ana/x.toml", "password": "set", "changes": ["a", "b"]},
     "installed for ana (session), ID 123; configuration written to /home/ana/x.toml; "
     "password set; changed: a | b"),
    # No ID where the client gave none; the versions of an upgrade.
    ({"result": o.UPGRADED, "user": "ana", "user_source": "named",
      "client_version_before": "1.2.3", "client_version": "1.4.6"},
     "upgraded for ana (named), no ID; client 1.2.3 -> 1.4.6"),
    # Check mode and a failure: no ID part; notes, then the errors.
    ({"result": o.WOULD_CONFIGURE, "user": "bo", "user_source": "named", "id": "9",
      "warnings": ["w1", "w2"]}, "would configure for bo (named); notes: w1 | w2"),
    ({"result": o.FAILED, "user": "bo", "user_source": "named", "warnings": ["w"],
      "errors": ["ERRO: e"]}, "failed for bo (named); notes: w; ERRO: e"),
], ids=["installed", "upgraded without an ID", "check mode", "failed"])
def test_text(fields, want):
    assert o.text(o.new(**fields)) == want
