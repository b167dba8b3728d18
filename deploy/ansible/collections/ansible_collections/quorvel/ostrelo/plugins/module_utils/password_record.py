# The client's password on the host: the identity files that carry it, and
# root's record of a salted hash of the password last set, by which a later
# run knows it is set already without writing or restarting anything.
from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import pwd
import stat

from ansible_collections.quorvel.ostrelo.plugins.module_utils.account_files import (
    edit_identity, replace_whole, snapshot)
from ansible_collections.quorvel.ostrelo.plugins.module_utils.client_password import (
    IdentityError, holds_password, with_password, without_password)
from ansible_collections.quorvel.ostrelo.plugins.module_utils.host import ServiceStopped, Stop

try:  # Python 3.11 and later: checks each identity file edit
    import tomllib
except ImportError:  # pragma: no cover - Ubuntu 22.04's Python 3.10
    tomllib = None

IDENTITY = "RustDesk.toml"
RECORD_DIR = "/var/lib/ostrelo"
PASSWORD_RECORD = RECORD_DIR + "/client-password"
SCRYPT = {"n": 1 << 14, "r": 8, "p": 1, "dklen": 32}


def identity_files(account, root_dir):
    """[(path, account whose rights write it)] of the identity files that
    carry the password: the account's and the superuser's. The desk's process
    takes the superuser's identity only when it holds an ID and a key pair,
    and else keeps its own and later sends it to the service: so both."""
    files = [(os.path.join(account.pw_dir, ".config", "rustdesk", IDENTITY), account)]
    root_file = os.path.join(root_dir, ".config", "rustdesk", IDENTITY)
    if root_file != files[0][0]:
        files.append((root_file, None))
    return files


def _scrypt(password, salt):
    return hashlib.scrypt(password.encode("utf-8"), salt=salt, maxmem=64 << 20, **SCRYPT)


def load_record(path, owner, limit=65536):
    """The JSON object in the record file at path (its first `limit` bytes),
    or None: missing, a link, not a regular file, not owned by the user ID
    `owner`, readable or writable by others, not an object."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    # Looked at before it becomes a file object, which a directory cannot be.
    try:
        st = os.fstat(fd)
    except OSError:
        os.close(fd)
        return None
    if not stat.S_ISREG(st.st_mode) or st.st_uid != owner or st.st_mode & 0o077:
        os.close(fd)
        return None
    with os.fdopen(fd, "rb") as f:
        try:
            record = json.loads(f.read(limit))
        except ValueError:
            return None
    return record if isinstance(record, dict) else None


def store_record(path, data):
    """The record file at path (in RECORD_DIR, made 0700) replaced whole by
    data, mode 0600."""
    os.makedirs(RECORD_DIR, 0o700, exist_ok=True)
    os.chmod(RECORD_DIR, 0o700)
    replace_whole(path, lambda f: f.write(data), 0o600)


def read_record():
    """The record of the password last set, or None (missing, not root's own,
    readable by others, not a record)."""
    return load_record(PASSWORD_RECORD, 0)


def record_holds(record, password, paths):
    """Whether the record says that this password was set in these files."""
    try:
        if not set(paths) <= set(record["files"]) or record["scrypt"] != SCRYPT:
            return False
        salt, digest = base64.b64decode(record["salt"]), base64.b64decode(record["hash"])
    except (KeyError, TypeError, ValueError):
        return False
    return hmac.compare_digest(_scrypt(password, salt), digest)


def record_text(password, paths):
    """The record's bytes for this password set in these files: a fresh
    salt and the password's scrypt hash with it."""
    salt = os.urandom(16)
    return json.dumps({"scrypt": SCRYPT, "salt": base64.b64encode(salt).decode(),
                       "hash": base64.b64encode(_scrypt(password, salt)).decode(),
                       "files": sorted(paths)}).encode()


def write_record(password, paths):
    store_record(PASSWORD_RECORD, record_text(password, paths))


def password_current(files, password):
    """Whether the password is set already: the record says so, and each
    identity file still holds a password."""
    record = read_record()
    if record is None or not record_holds(record, password, [p for p, _owner in files]):
        return False
    held = snapshot(files)
    return all(holds_password(held[p]) for p, _owner in files)


def set_password(host, files, password):
    """Writes the password into the identity files with the client's service
    stopped (by the caller already, or here), and starts it again after if it
    ran."""
    with ServiceStopped(host):
        for path, who in files:
            write_identity(who, path, password)
        write_record(password, [p for p, _owner in files])


def every_identity(files):
    """[(path, account whose rights read and write it)] of the identity files
    on the host: `files`, then every account's that exists (the desk's
    process keeps a copy of the superuser's identity in the home of whoever
    sits at the desk, a display manager's account at the login screen), one
    entry per path."""
    found, seen = list(files), {path for path, _owner in files}
    for entry in pwd.getpwall():
        if not os.path.isabs(entry.pw_dir or ""):
            continue
        path = os.path.join(entry.pw_dir, ".config", "rustdesk", IDENTITY)
        if path not in seen and os.path.lexists(path):
            seen.add(path)
            found.append((path, None if entry.pw_uid == 0 else entry))
    return found


def write_identity(account, path, password):
    """Sets the password in the identity file at path with the account's
    rights (root's for None); the file made when missing."""
    try:
        edit_identity(account, path, lambda data: with_password(data, password, tomllib))
    except IdentityError as e:
        raise Stop("could not set the client's password in %s: %s" % (path, e)) from None


def remove_password(account, path):
    """Takes the password out of the identity file at path with the
    account's rights (root's for None), every other line kept; whether it
    held one. A missing file is left missing."""
    def edit(data):
        return None if data is None else without_password(data, tomllib)
    try:
        return edit_identity(account, path, edit, make_dir=False)
    except IdentityError as e:
        raise Stop("could not take the client's password out of %s: %s" % (path, e)) from None
