"""A file replaced whole beside itself (module_utils/account_files.py,
write_beside): the new bytes with the owner and mode asked for, renamed over
the file; where a step fails, the file as it was and no temporary file left
beside it."""
import os

import pytest

from ansible_collections.quorvel.ostrelo.plugins.module_utils import account_files as af


def _write(directory, name, data, mode, owner=None):
    dfd = os.open(str(directory), os.O_RDONLY | os.O_DIRECTORY)
    try:
        af.write_beside(dfd, name, data, mode, owner)
    finally:
        os.close(dfd)


def test_replaced_with_the_mode_and_owner_asked_for(tmp_path):
    (tmp_path / "f").write_bytes(b"old\n")
    _write(tmp_path, "f", b"new\n", 0o640)
    st = os.stat(tmp_path / "f")
    assert (tmp_path / "f").read_bytes() == b"new\n" and st.st_mode & 0o7777 == 0o640
    assert os.listdir(tmp_path) == ["f"]
    if os.geteuid() != 0:
        pytest.skip("another owner needs root")
    _write(tmp_path, "f", b"x\n", 0o600, (1, 2))
    st = os.stat(tmp_path / "f")
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (1, 2, 0o600)


def test_a_failed_write_leaves_the_file_and_nothing_beside_it(tmp_path):
    (tmp_path / "f").write_bytes(b"old\n")
    with pytest.raises(TypeError):
        _write(tmp_path, "f", "not bytes", 0o600)
    with pytest.raises(FileNotFoundError):
        _write(tmp_path / "missing", "f", b"new\n", 0o600)
    assert (tmp_path / "f").read_bytes() == b"old\n" and os.listdir(tmp_path) == ["f"]
