# The client's package on the controller (the role's ostrelo_client_deb): the
# pin the ostrelo package carries, the package file the admin gives or the
# pinned release downloaded once into a cache kept across runs, and its
# digest checked against the pin before any host is touched.
from __future__ import annotations

import fcntl
import hashlib
import json
import os
import ssl
import tempfile
import urllib.request

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_native

from ansible_collections.quorvel.ostrelo.plugins.module_utils.client_deb import sha256_of
from ansible_collections.quorvel.ostrelo.plugins.plugin_utils.deb import (
    DebError, _ar_members, _tar_member)

# Where the ostrelo package keeps the client's pin: file name, version, URL
# and SHA-256 of the package its ostrelo downloads.
PIN_PATH = "usr/share/ostrelo/client.json"
DOWNLOAD = "download"
DOWNLOAD_SECONDS = 300

# The action plugin's own options (the module gets the pin instead).
OPTIONS = {
    "client_deb": {"type": "str"},
    "client_upgrade": {"type": "bool", "default": False},
    "client_cache": {"type": "path", "default": "~/.cache/ostrelo"},
}


class ClientDebError(Exception):
    """The client's package cannot be used; no host is changed."""


def read_pin(deb_path):
    """The client's pin in the ostrelo package at deb_path."""
    with open(deb_path, "rb") as f:
        members = _ar_members(f.read())
    data = _tar_member(members, "data", PIN_PATH)
    if data is None:
        raise DebError("the package has no /%s (built before it carried the client's pin?)"
                       % PIN_PATH)
    try:
        pin = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise DebError("/%s: %s" % (PIN_PATH, e)) from None
    if not isinstance(pin, dict) or not all(isinstance(pin.get(k), str) and pin.get(k)
                                            for k in ("file", "version", "url", "sha256")):
        raise DebError("/%s does not name the file, version, url and sha256" % PIN_PATH)
    if os.path.basename(pin["file"]) != pin["file"]:
        raise DebError("/%s: the file %r is not a plain file name" % (PIN_PATH, pin["file"]))
    return pin


def check(path, pin):
    """Fails unless the file at path has the pinned digest."""
    try:
        got = sha256_of(path)
    except OSError as e:
        raise ClientDebError("the client's package %s: %s" % (path, e.strerror or e)) from None
    if got is None:
        raise ClientDebError("the client's package %s is not there" % path)
    if got != pin["sha256"]:
        raise ClientDebError("the client's package %s has SHA-256 %s, but the ostrelo package "
                             "pins %s (%s): no host was changed"
                             % (path, got, pin["sha256"], pin["file"]))


def _opener():
    """HTTPS as ostrelo's libcurl does it on the hosts: the system's trusted
    roots, the chain and the host name checked, redirects followed, the
    controller's proxy variables used. Python 3.13's extra X.509 strictness
    (VERIFY_X509_STRICT, which libcurl does not ask for) is left off; what
    is kept is checked against the pinned digest anyway."""
    context = ssl.create_default_context()
    context.verify_flags &= ~getattr(ssl, "VERIFY_X509_STRICT", 0)
    return urllib.request.build_opener(urllib.request.HTTPSHandler(context=context))


def _fetch(pin, cache_dir):
    """The pinned release in cache_dir, downloaded there when it is not
    already; (path, whether this call downloaded it). A lock on the cache
    lets one of the run's hosts download while the others wait for it."""
    os.makedirs(cache_dir, 0o700, exist_ok=True)
    target = os.path.join(cache_dir, pin["file"])
    with open(os.path.join(cache_dir, ".lock"), "a") as lock:
        fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        if sha256_of(target) == pin["sha256"]:
            return target, False
        fd, temp = tempfile.mkstemp(prefix=".download-", dir=cache_dir)
        try:
            h = hashlib.sha256()
            with os.fdopen(fd, "wb") as out:
                src = _opener().open(pin["url"], timeout=DOWNLOAD_SECONDS)
                for chunk in iter(lambda: src.read(1 << 20), b""):
                    h.update(chunk)
                    out.write(chunk)
                out.flush()
                os.fsync(out.fileno())
            if h.hexdigest() != pin["sha256"]:
                raise ClientDebError("the client's package downloaded from %s has SHA-256 %s, "
                                     "but the ostrelo package pins %s: no host was changed"
                                     % (pin["url"], h.hexdigest(), pin["sha256"]))
            os.replace(temp, target)
        except BaseException:
            if os.path.exists(temp):
                os.unlink(temp)
            raise
        return target, True


def resolve(value, pin, cache_dir, find):
    """The controller's path of the client's package, its digest checked:
    `download` for the pinned release (cache_dir), else a file found with
    find(value) as the task's files are."""
    if value == DOWNLOAD:
        try:
            path = _fetch(pin, os.path.expanduser(cache_dir))[0]
        except ClientDebError:
            raise
        except Exception as e:  # the URL library's many errors, the cache's OSError
            raise ClientDebError("downloading the client's package %s into %s failed: %s"
                                 % (pin["url"], cache_dir, e)) from None
        return path
    path = find(value)
    check(path, pin)
    return path


def prepare(action, args, local, module_args):
    """With client_deb: the pin read from the ostrelo package at `local`, the
    client's package resolved and checked, the pin handed to the module;
    the package's path on the controller, or None without client_deb."""
    if args["client_upgrade"] and not args["client_deb"]:
        raise AnsibleActionFail("client_upgrade (ostrelo_client_upgrade) needs client_deb "
                                "(ostrelo_client_deb): the controller sends the client's package")
    if not args["client_deb"] or args["state"] != "present":
        return None
    try:
        pin = read_pin(local)
        path = resolve(args["client_deb"], pin, args["client_cache"],
                       lambda name: action._find_needle("files", name))
    except (OSError, DebError) as e:
        raise AnsibleActionFail("%s: %s" % (local, to_native(e))) from None
    except ClientDebError as e:
        raise AnsibleActionFail(to_native(e)) from None
    module_args["_client"] = {"file": pin["file"], "version": pin["version"],
                              "sha256": pin["sha256"], "upgrade": args["client_upgrade"]}
    return path
