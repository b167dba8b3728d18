"""Root's records under /var/lib/ostrelo (module_utils/password_record.py):
a record read only where it is a regular file of the expected owner that no
one else may read or write, holding a JSON object within the read limit;
the record of a password told by its salted hash."""
import json
import os

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils import password_record as pr

RECORD = {"path": "/etc/gdm3/daemon.conf", "line": "WaylandEnable=false"}


def _link(path):
    target = path.with_name("target")
    target.write_bytes(json.dumps(RECORD).encode())
    os.chmod(target, 0o600)
    path.symlink_to(target)


# (case, the file made at path, the owner asked for (None: ours), the limit,
# what is read)
CASES = [
    ("ours, 0600", json.dumps(RECORD).encode(), 0o600, None, 65536, RECORD),
    ("another owner's", json.dumps(RECORD).encode(), 0o600, 1, 65536, None),
    ("readable by the group", json.dumps(RECORD).encode(), 0o640, None, 65536, None),
    ("writable by others", json.dumps(RECORD).encode(), 0o602, None, 65536, None),
    ("not JSON", b"{\"path\": ", 0o600, None, 65536, None),
    ("a list", b"[1, 2]", 0o600, None, 65536, None),
    ("longer than the limit", json.dumps(RECORD).encode() + b" " * 100, 0o600, None,
     len(json.dumps(RECORD)) - 1, None),
    ("within a larger limit", json.dumps(RECORD).encode() + b" " * 70000, 0o600, None,
     80000, RECORD),
    ("a link to one", _link, None, None, 65536, None),
    ("missing", None, None, None, 65536, None),
    ("a directory", "dir", 0o700, None, 65536, None),
]


@pytest.mark.parametrize("made, mode, owner, limit, read", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_record_read_only_where_the_owner_alone_has_it(tmp_path, made, mode, owner, limit, read):
    path = tmp_path / "record"
    if callable(made):
        made(path)
    elif made == "dir":
        path.mkdir(mode)
    elif made is not None:
        path.write_bytes(made)
        os.chmod(path, mode)
    owner = os.geteuid() if owner is None else os.geteuid() + owner
    assert pr.load_record(str(path), owner, limit) == read


def test_record_of_a_password_set_in_files(tmp_path):
    path = tmp_path / "client-password"
    path.write_bytes(pr.record_text("s3cret", ["/root/b", "/home/a"]))
    os.chmod(path, 0o600)
    record = pr.load_record(str(path), os.geteuid())
    assert record["files"] == ["/home/a", "/root/b"] and b"s3cret" not in path.read_bytes()
    assert pr.record_holds(record, "s3cret", ["/home/a", "/root/b"])
    assert pr.record_holds(record, "s3cret", ["/home/a"])
    assert not pr.record_holds(record, "s3cret", ["/home/a", "/home/c"])
    assert not pr.record_holds(record, "s3cret ", ["/home/a"])
    assert not pr.record_holds(dict(record, scrypt=dict(pr.SCRYPT, n=1 << 10)), "s3cret",
                               ["/home/a"])
    assert not pr.record_holds(dict(record, salt="not base64!"), "s3cret", ["/home/a"])
    assert not pr.record_holds({"files": ["/home/a"]}, "s3cret", ["/home/a"])
