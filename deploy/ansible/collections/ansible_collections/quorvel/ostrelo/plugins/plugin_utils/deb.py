# Reading an ostrelo package on the controller, which need not be Debian (no
# dpkg-deb there): a .deb is an ar archive holding control.tar.* and
# data.tar.*, which Python's tarfile reads (gzip, xz, bzip2).
from __future__ import annotations

import hashlib
import io
import json
import os
import tarfile
import tempfile

# Where the package keeps the settings file that its ostrelo writes, byte for
# byte: the values built into that package's binary.
SETTINGS_PATH = "usr/share/ostrelo/RustDesk2.toml"
_AR_MAGIC = b"!<arch>\n"


class DebError(Exception):
    """The file is not an ostrelo package this collection can read."""


def _ar_members(data):
    """name -> bytes of each member of an ar archive."""
    if not data.startswith(_AR_MAGIC):
        raise DebError("not a Debian package (no ar archive header)")
    members, pos = {}, len(_AR_MAGIC)
    while pos < len(data):
        header = data[pos:pos + 60]
        if len(header) < 60 or header[58:60] != b"`\n":
            raise DebError("damaged ar member header at byte %d" % pos)
        name = header[:16].decode("ascii", "replace").strip().rstrip("/")
        try:
            size = int(header[48:58].decode("ascii").strip())
        except ValueError:
            raise DebError("damaged ar member size at byte %d" % pos) from None
        start = pos + 60
        if start + size > len(data):
            raise DebError("member %s ends after the end of the file" % name)
        members[name] = data[start:start + size]
        pos = start + size + (size & 1)
    return members


def _tar_member(members, prefix, path):
    """The bytes of `path` in the member control.tar.* or data.tar.*, or None."""
    names = [n for n in members if n.startswith(prefix + ".tar")]
    if not names:
        raise DebError("no %s.tar member" % prefix)
    try:
        with tarfile.open(fileobj=io.BytesIO(members[names[0]]), mode="r:*") as tar:
            for info in tar:
                if info.name.lstrip("./") == path and info.isfile():
                    f = tar.extractfile(info)
                    return f.read() if f is not None else None
    except (tarfile.TarError, EOFError, OSError) as e:
        raise DebError("%s: %s" % (names[0], e)) from None
    return None


def _control_fields(text):
    fields, key = {}, None
    for line in text.splitlines():
        if line[:1] in (" ", "\t") and key:
            fields[key] += "\n" + line.strip()
        elif ":" in line:
            key, _sep, value = line.partition(":")
            key = key.strip()
            fields[key] = value.strip()
    return fields


def read_package(path, cache_dir=None):
    """What the rollout needs of the ostrelo package at `path`: its name,
    version, SHA-256, dpkg's md5sums of its files and the settings file its
    ostrelo writes. With `cache_dir` (the run's own temporary directory on
    the controller), what was read of a package is kept there under its
    SHA-256 and read back for every other host of the run, instead of its
    members being unpacked again."""
    with open(path, "rb") as f:
        data = f.read()
    digest = hashlib.sha256(data).hexdigest()
    cached = os.path.join(cache_dir, "ostrelo-package-%s.json" % digest) if cache_dir else None
    if cached:
        try:
            with open(cached, encoding="utf-8") as f:
                got = json.load(f)
            if isinstance(got, dict) and got.get("sha256") == digest:
                return got
        except (OSError, ValueError):
            pass
    got = _read_members(data, digest)
    if cached:
        _keep(cached, got)
    return got


def _keep(path, package):
    """The package's facts written beside `path` and renamed over it, so that
    a host reading it at the same time finds it whole or not at all; a
    directory that cannot be written only costs the next host a reading."""
    try:
        fd, tmp = tempfile.mkstemp(prefix=".ostrelo-package-", dir=os.path.dirname(path))
    except OSError:
        return
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(package, f)
        os.replace(tmp, path)
    except OSError:
        try:
            os.unlink(tmp)
        except OSError:
            pass


def _read_members(data, digest):
    members = _ar_members(data)
    control = _tar_member(members, "control", "control")
    if control is None:
        raise DebError("no control file")
    fields = _control_fields(control.decode("utf-8", "replace"))
    if fields.get("Package") != "ostrelo":
        raise DebError("the package is %r, not ostrelo" % fields.get("Package"))
    settings = _tar_member(members, "data", SETTINGS_PATH)
    if settings is None:
        raise DebError("the package has no /%s (built before it carried it?)" % SETTINGS_PATH)
    md5sums = _tar_member(members, "control", "md5sums") or b""
    try:
        settings_text = settings.decode("utf-8")
    except UnicodeDecodeError:
        raise DebError("/%s is not UTF-8" % SETTINGS_PATH) from None
    return {
        "name": fields["Package"],
        "version": fields.get("Version", ""),
        "sha256": digest,
        "md5sums": md5sums.decode("utf-8", "replace"),
        "settings": settings_text,
    }
