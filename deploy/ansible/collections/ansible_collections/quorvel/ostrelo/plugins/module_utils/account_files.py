# Files in an account's home, read, removed and written with that account's
# own rights (in a child process that has them), so that a link in the home
# cannot send root elsewhere; and root's own files replaced whole.
from __future__ import annotations

import os
import stat
import tempfile

from ansible_collections.quorvel.ostrelo.plugins.module_utils.client_password import IdentityError
from ansible_collections.quorvel.ostrelo.plugins.module_utils.host import Stop

READ_LIMIT = 1 << 20
SETTINGS = "RustDesk2.toml"


def _as_account(account, work):
    """Runs work() in a child process with the account's user ID and groups
    (as root for None); (exit status, bytes the child wrote to the pipe)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns
        status = 1
        try:
            os.close(r)
            if account is not None:
                os.setgroups(os.getgrouplist(account.pw_name, account.pw_gid))
                os.setresgid(account.pw_gid, account.pw_gid, account.pw_gid)
                os.setresuid(account.pw_uid, account.pw_uid, account.pw_uid)
            status = work(w)
        except FileNotFoundError:
            status = 2
        except BaseException:  # noqa: B036 - the child reports by its status only
            status = 1
        finally:
            os._exit(status)
    os.close(w)
    chunks = []
    with os.fdopen(r, "rb") as f:
        while True:
            chunk = f.read(65536)
            if not chunk:
                break
            chunks.append(chunk)
    _pid, wstatus = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(wstatus), b"".join(chunks)


def read_file(account, path):
    """The file's bytes read with the account's rights, not following a link
    at its end; None when it is missing, not a regular file or unreadable."""
    def work(w):
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return 3
            data = f.read(READ_LIMIT + 1)
        view = memoryview(data)
        while view:
            n = os.write(w, view)
            view = view[n:]
        return 0
    status, data = _as_account(account, work)
    return data if status == 0 else None


def remove_file(account, path, and_empty_dir=False):
    """Removes the file with the account's rights (the directory too when it
    is left empty); whether the file was there."""
    def work(_w):
        try:
            os.unlink(path)
        except FileNotFoundError:
            return 2
        if and_empty_dir:
            try:
                os.rmdir(os.path.dirname(path))
            except OSError:
                pass
        return 0
    status, _data = _as_account(account, work)
    if status not in (0, 2):
        raise Stop("could not remove %s" % path)
    return status == 0


def replace_whole(path, fill, mode):
    """A new file at path, as root: fill(f) writes it into a temporary file
    beside path (mode `mode`), synced, then renamed over path."""
    fd, temp = tempfile.mkstemp(prefix=".ostrelo-", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "wb") as out:
            fill(out)
            os.fchmod(out.fileno(), mode)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def write_beside(dfd, name, data, mode, owner=None):
    """The file `name` in the directory open as dfd replaced whole by data:
    written into a new temporary file beside it (never following a link),
    given the owner (user ID, group ID) when not None and the mode, synced,
    renamed over it, the directory synced; the temporary file removed when
    any step fails."""
    temp = ".ostrelo-%s" % os.urandom(6).hex()
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o600, dir_fd=dfd)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            if owner is not None:
                os.fchown(f.fileno(), *owner)
            os.fchmod(f.fileno(), mode)
            f.flush()
            os.fsync(f.fileno())
        os.rename(temp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
    except BaseException:
        os.unlink(temp, dir_fd=dfd)
        raise
    os.fsync(dfd)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def edit_identity(account, path, edit, make_dir=True):
    """Changes the identity file at path with the account's rights (root's
    for None): the file read without following a link at its end (None when
    it is missing), edit(bytes or None) gives the new content (None: leave
    it), which is written whole beside it (mode 0600) and renamed over it;
    the directory made (0700) when missing and `make_dir`. Whether it was
    changed; IdentityError with the reason when it could not be."""
    directory, name = os.path.split(path)

    def work(w):
        try:
            if make_dir:
                os.makedirs(directory, 0o700, exist_ok=True)
            dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError as e:
            if not make_dir:
                return 3
            _write_all(w, ("%s: %s" % (directory, e.strerror)).encode())
            return 1
        except OSError as e:
            _write_all(w, ("%s: %s" % (directory, e.strerror)).encode())
            return 1
        try:
            try:
                fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                             dir_fd=dfd)
                with os.fdopen(fd, "rb") as f:
                    if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                        _write_all(w, b"not a regular file")
                        return 1
                    data = f.read(READ_LIMIT + 1)
            except FileNotFoundError:
                data = None
            if data is not None and len(data) > READ_LIMIT:
                _write_all(w, b"larger than 1 MiB")
                return 1
            try:
                new = edit(data)
            except IdentityError as e:
                _write_all(w, ("%s; left as it was" % e).encode())
                return 1
            if new is None:
                return 3
            write_beside(dfd, name, new, 0o600)
            return 0
        except OSError as e:
            _write_all(w, (e.strerror or str(e)).encode())
            return 1
        finally:
            os.close(dfd)

    status, why = _as_account(account, work)
    if status not in (0, 3):
        raise IdentityError(why.decode("utf-8", "replace") or "exit status %d" % status)
    return status == 0


def snapshot(files):
    """path -> its bytes (None when missing) of [(path, account)]."""
    return {path: read_file(who, path) for path, who in files}


def text(data):
    return "" if data is None else data[:READ_LIMIT].decode("utf-8", "replace")


def diffs(before, after):
    """Ansible's diffs of the files whose bytes differ from before to after."""
    return [{"before_header": p, "after_header": p, "before": text(before.get(p)),
             "after": text(after.get(p))}
            for p in after if before.get(p) != after.get(p)]


def settings_files(account, root_dir, with_root):
    """[(path, account whose rights read it)] of the settings ostrelo writes:
    the account's, and the superuser's where the client's service is known."""
    files = [(os.path.join(account.pw_dir, ".config", "rustdesk", SETTINGS), account)]
    if with_root:
        root_file = os.path.join(root_dir, ".config", "rustdesk", SETTINGS)
        if root_file != files[0][0]:
            files.append((root_file, None))
    return files
