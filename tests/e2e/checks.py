"""The checks the cases make on a Result, and the report of a case."""
import grp
import os
import pwd
import stat
import subprocess
import tomllib

from constants import CONFIG_TEXT, CONFIG_TOML, RELEASE_PATH
from stdout_match import match_stdout, s_not_registered
from system import sha256


def printed_at(r, text):
    """When `text` had fully arrived on stdout, or None."""
    seen = b""
    for t, data in r.chunks:
        seen += data
        if text.encode() in seen:
            return t
    return None


def check_stdout(r, tokens, registration=None):
    """A run that completed (exit status 0) ends with the line about the
    client's registration: `registration` (tokens), by default the line of a
    client that does not answer, having no IPC socket; False for none (a
    machine command's output). A run that failed has no such line."""
    if r.rc != 0:
        registration = []
    elif registration is None:
        registration = s_not_registered()
    why = match_stdout(r.out, list(tokens) + (registration or []), r)
    if why:
        r.fail(why)


def check_rc(r, rc):
    r.eq("exit status", rc, r.rc)


def requests(r, port=443):
    return [(e["method"], e["host"], e["path"]) for e in r.log
            if e["kind"] == "request" and e["port"] == port]


def check_no_network(r):
    r.eq("connections that reached the local sites and proxy", [], r.log)


def check_one_get(r):
    r.eq("requests to the release site", [
        ("GET", "github.com", RELEASE_PATH)], requests(r))


def pkg_status(name="rustdesk"):
    p = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", name],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p.stdout.decode() if p.returncode == 0 else "not known to dpkg"


def check_installed(r):
    r.eq("dpkg status of rustdesk", "install ok installed 1.4.6", pkg_status())
    r.eq("dpkg status of rustdesk-e2e-runtime", "install ok installed 1.0",
         pkg_status("rustdesk-e2e-runtime"))


def check_not_installed(r):
    st = pkg_status()
    if st.startswith("install ok"):
        r.fail("rustdesk was installed: %r" % st)


# The client's own IPC socket and its directory, which a client's desk
# process started by the run (the package's scripts start its service) makes.
CLIENT_IPC = ("/tmp/RustDesk", "/tmp/RustDesk/ipc")


def check_tmp_clean(r):
    """Nothing of the tool's left in /tmp: what changed there is the
    client's IPC at most."""
    after = {p: v for p, v in r.tmp_after.items() if p not in CLIENT_IPC or p in r.tmp_before}
    r.eq("entries in /tmp after the run", r.tmp_before, after)


def new_tmp_dirs(r):
    return sorted(p for p in r.tmp_after if p not in r.tmp_before and p.count("/") == 2)


def check_private_dir_left(r, file_content):
    """After a failed download: one new 0700 root directory in /tmp, holding the
    package file with what arrived (or no file when none was created)."""
    dirs = new_tmp_dirs(r)
    if len(dirs) != 1:
        r.fail("expected one private directory left in /tmp, found %r" % dirs)
        return
    d = dirs[0]
    r.eq("kind, mode and owner of the private directory %s" % d,
         (stat.S_IFDIR, 0o700, 0), r.tmp_after[d][:3])
    f = d + "/rustdesk-1.4.6.deb"
    if f in r.tmp_after:  # created with 0666 less the umask (022 here)
        r.eq("kind, mode and owner of %s" % f, (stat.S_IFREG, 0o644, 0), r.tmp_after[f][:3])
    inside = sorted(p for p in r.tmp_after if p.startswith(d + "/"))
    f = d + "/rustdesk-1.4.6.deb"
    if file_content is None:
        r.eq("files in the private directory", [], inside)
        return
    r.eq("files in the private directory", [f], inside)
    if os.path.isfile(f):
        with open(f, "rb") as fh:
            got = fh.read()
        if got != file_content:
            r.fail("package file holds %d bytes (sha256 %s), expected %d bytes (sha256 %s)" % (
                len(got), sha256(got), len(file_content), sha256(file_content)))


def owner_of(path):
    st = os.lstat(path)
    return (pwd.getpwuid(st.st_uid).pw_name if st.st_uid in [u.pw_uid for u in pwd.getpwall()]
            else st.st_uid,
            grp.getgrgid(st.st_gid).gr_name if st.st_gid in [g.gr_gid for g in grp.getgrall()]
            else st.st_gid)


def check_config(r, path, owner=("ana", "ana"), mode=0o644, cwd="/"):
    full = os.path.join(cwd, path)
    try:
        st = os.lstat(full)
    except FileNotFoundError:
        r.fail("configuration file %s was not written" % full)
        return
    if not stat.S_ISREG(st.st_mode):
        r.fail("%s is not a regular file (mode %o)" % (full, st.st_mode))
        return
    with open(full, "rb") as f:
        data = f.read()
    r.eq("content of %s" % full, CONFIG_TEXT, data)
    try:
        r.eq("%s read as TOML" % full, CONFIG_TOML, tomllib.loads(data.decode()))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        r.fail("%s is not TOML: %s" % (full, e))
    r.eq("owner of %s" % full, owner, owner_of(full))
    if mode is None:  # only: not writable by others
        if st.st_mode & 0o022:
            r.fail("%s is writable by group or others: %o" % (full, stat.S_IMODE(st.st_mode)))
    else:
        r.eq("mode of %s" % full, oct(mode), oct(stat.S_IMODE(st.st_mode)))
    old = os.path.join(os.path.dirname(full), "RustDesk.toml")
    if getattr(r, "expect_no_identity_file", True) and os.path.lexists(old):
        r.fail("%s was created" % old)


def check_dirs(r, entries):
    """entries: (path, owner, group, mode) of directories."""
    for path, user, group, mode in entries:
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            r.fail("directory %s missing" % path)
            continue
        if not stat.S_ISDIR(st.st_mode):
            r.fail("%s is not a directory" % path)
            continue
        r.eq("owner of directory %s" % path, (user, group), owner_of(path))
        r.eq("mode of directory %s" % path, oct(mode), oct(stat.S_IMODE(st.st_mode)))


def check_changes_within(r, *roots):
    """Nothing outside `roots` was written, removed or changed owner or mode."""
    outside = [p for p in r.changes
               if not any(p == root or p.startswith(root.rstrip("/") + "/") for root in roots)]
    r.eq("paths changed outside %s" % ", ".join(roots), [], outside)


def report(case, r):
    print("case %s: %s" % (case.name, "ok" if not r.failures else "FAILED"))
    if not r.failures and not os.environ.get("E2E_VERBOSE"):
        return
    for f in r.failures:
        print("- " + f)
    print("--- exit status: %r, %.1f s" % (r.rc, r.elapsed))
    print("--- stdout (last 3000 bytes):")
    print(repr(r.out[-3000:]))
    print("--- stderr (last 1500 bytes):")
    print(r.err[-1500:].decode(errors="replace"))
    print("--- site log:")
    for e in r.log[:30]:
        print("  ", e)
    print("--- changed paths in the throw-away system:")
    for p in r.changes[:60]:
        print("  ", p)
    for note in getattr(r, "notes", []):
        print(note)
    for path in getattr(case, "show_files", []):
        try:
            with open(path, "rb") as f:
                print("--- %s:\n%r" % (path, f.read()[:2000]))
        except OSError as e:
            print("--- %s: %s" % (path, e))
