"""The controller's reader of the ostrelo package (plugin_utils/deb.py): the
name, version, digest, md5sums and settings file of a .deb, without dpkg; and
a file it cannot use refused with the reason."""
import hashlib
import io
import shutil
import subprocess
import tarfile

import pytest

from ansible_collections.quorvel.ostrelo.plugins.plugin_utils import deb

SETTINGS = "[options]\ncustom-rendezvous-server = 'rd.example.com'\n"
CONTROL = "Package: ostrelo\nVersion: 1.0.0-1\nArchitecture: amd64\nDescription: x\n more\n"
MD5SUMS = "d41d8cd98f00b204e9800998ecf8427e  usr/bin/ostrelo\n"


def tar(files, compression="gz", prefix="./"):
    """A tar archive of {path: bytes}, each path under prefix."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:" + compression) as t:
        for path, data in files.items():
            info = tarfile.TarInfo(prefix + path)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def ar(members):
    """An ar archive of [(name, bytes)], as dpkg-deb writes it."""
    out = [b"!<arch>\n"]
    for name, data in members:
        header = (name.encode(), 0, 0, 0, b"100644", len(data))
        out.append(b"%-16s%-12d%-6d%-6d%-8s%-10d`\n" % header)
        out.append(data + (b"\n" if len(data) % 2 else b""))
    return b"".join(out)


def package(control=CONTROL, settings=SETTINGS, compression="xz", prefix="./", md5sums=MD5SUMS):
    control_files = {"control": control.encode()}
    if md5sums is not None:
        control_files["md5sums"] = md5sums.encode()
    data_files = {"usr/bin/ostrelo": b"\x7fELF"}
    if settings is not None:
        data_files[deb.SETTINGS_PATH] = settings if isinstance(settings, bytes) else \
            settings.encode()
    ext = {"xz": ".xz", "gz": ".gz", "bz2": ".bz2", "": ""}[compression]
    return ar([("debian-binary", b"2.0\n"),
               ("control.tar" + ext, tar(control_files, compression, prefix)),
               ("data.tar" + ext, tar(data_files, compression, prefix))])


def read(tmp_path, data):
    path = tmp_path / "ostrelo_1.0.0-1_amd64.deb"
    path.write_bytes(data)
    return deb.read_package(str(path))


@pytest.mark.parametrize("compression", ["xz", "gz", "bz2", ""])
@pytest.mark.parametrize("prefix", ["./", ""])
def test_reads_the_package(tmp_path, compression, prefix):
    data = package(compression=compression, prefix=prefix)
    got = read(tmp_path, data)
    assert got == {"name": "ostrelo", "version": "1.0.0-1",
                   "sha256": hashlib.sha256(data).hexdigest(), "md5sums": MD5SUMS,
                   "settings": SETTINGS}, got


def test_a_member_of_odd_size_and_no_md5sums(tmp_path):
    # ar pads a member of odd size with a newline that is not part of it;
    # dpkg skips members whose names start with "_".
    good = package(md5sums=None)
    data = good[:8 + 60 + 4] + ar([("_odd", b"abc")])[8:] + good[8 + 60 + 4:]
    got = read(tmp_path, data)
    assert (got["settings"], got["md5sums"]) == (SETTINGS, ""), got


@pytest.mark.skipif(shutil.which("dpkg-deb") is None, reason="needs dpkg-deb")
def test_reads_what_dpkg_deb_builds(tmp_path):
    root = tmp_path / "root"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text(CONTROL, encoding="utf-8")
    (root / "DEBIAN" / "md5sums").write_text(MD5SUMS, encoding="utf-8")
    settings = root / deb.SETTINGS_PATH
    settings.parent.mkdir(parents=True)
    settings.write_text(SETTINGS, encoding="utf-8")
    out = tmp_path / "built.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(root), str(out)],
                   check=True, stdout=subprocess.DEVNULL)
    got = deb.read_package(str(out))
    assert (got["name"], got["version"], got["settings"], got["md5sums"]) == \
        ("ostrelo", "1.0.0-1", SETTINGS, MD5SUMS), got
    assert got["sha256"] == hashlib.sha256(out.read_bytes()).hexdigest()


def damaged_size():
    data = bytearray(package())
    data[8 + 48:8 + 58] = b"12x4      "
    return bytes(data)


@pytest.mark.parametrize("data, why", [
    (b"", "no ar archive header"),
    (b"PK\x03\x04 a zip file", "no ar archive header"),
    (package()[:30], "damaged ar member header at byte 8"),
    (damaged_size(), "damaged ar member size at byte 8"),
    (package()[:-10], "ends after the end of the file"),
    (ar([("debian-binary", b"2.0\n"), ("data.tar.xz", tar({}, "xz"))]), "no control.tar member"),
    (ar([("debian-binary", b"2.0\n"), ("control.tar.xz", tar({"control": CONTROL.encode()},
                                                             "xz"))]), "no data.tar member"),
    (ar([("control.tar.gz", b"not gzip at all")]), "control.tar.gz: "),
    (ar([("control.tar.zst", b"(\xb5/\xfd zstd"), ("data.tar.zst", b"")]), "control.tar.zst: "),
    (package(control="Version: 1\n"), "the package is None, not ostrelo"),
    (package(control="Package: rustdesk\nVersion: 1\n"), "the package is 'rustdesk', not ostrelo"),
    (package(settings=None), "has no /usr/share/ostrelo/RustDesk2.toml"),
    (package(settings=b"\xff\xfe"), "/usr/share/ostrelo/RustDesk2.toml is not UTF-8"),
], ids=["empty", "not ar", "short header", "bad size", "truncated", "no control.tar",
        "no data.tar", "damaged tar", "zstd", "no Package", "another package", "no settings",
        "settings not UTF-8"])
def test_refuses(tmp_path, data, why):
    with pytest.raises(deb.DebError) as e:
        read(tmp_path, data)
    assert why in str(e.value), str(e.value)


def test_no_control_file(tmp_path):
    data = ar([("control.tar.xz", tar({"md5sums": b""}, "xz")),
               ("data.tar.xz", tar({deb.SETTINGS_PATH: b""}, "xz"))])
    with pytest.raises(deb.DebError, match="no control file"):
        read(tmp_path, data)


def test_the_runs_cache_holds_each_package_by_its_digest(tmp_path, monkeypatch):
    # The first host of a run unpacks the package; the others read what it
    # kept, and a different package at the same path is read anew.
    cache = tmp_path / "run"
    cache.mkdir()
    path = tmp_path / "ostrelo_1.0.0-1_amd64.deb"
    first = package()
    path.write_bytes(first)
    got = deb.read_package(str(path), str(cache))
    unpacked = []
    real = deb._read_members
    monkeypatch.setattr(deb, "_read_members", lambda *a: unpacked.append(1) or real(*a))
    assert deb.read_package(str(path), str(cache)) == got and not unpacked
    second = package(settings="[options]\nrelay-server = 'other'\n")
    path.write_bytes(second)
    again = deb.read_package(str(path), str(cache))
    assert unpacked == [1] and again["settings"] != got["settings"], again
    assert again["sha256"] == hashlib.sha256(second).hexdigest(), again
    # A kept file that is damaged, or that names another digest, is not used.
    for name in [x.name for x in cache.iterdir()]:
        (cache / name).write_text('{"sha256": "0", "settings": "forged"}')
    assert deb.read_package(str(path), str(cache)) == again and unpacked == [1, 1]
    assert sorted(x.name for x in cache.iterdir() if x.name.startswith(".")) == []
