# The sessions systemd-logind keeps, read through sd-login, libsystemd's C
# interface to them (the one loginctl itself uses), from the module's own
# process: the same answers as `loginctl list-sessions` and `loginctl
# show-session -p Name -p Class -p State -p Type -p Seat`, without two commands on
# every host and run. Where libsystemd cannot be loaded the callers ask
# loginctl as before.
from __future__ import annotations

import ctypes
import errno
import pwd

LIBRARY = "libsystemd.so.0"
PROPERTIES = ("Class", "State", "Type")


class _Lib:
    def __init__(self):
        self.sd = ctypes.CDLL(LIBRARY, use_errno=True)
        self.libc = ctypes.CDLL(None)
        self.libc.free.argtypes = [ctypes.c_void_p]
        self.libc.free.restype = None
        self.sd.sd_get_sessions.argtypes = [ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p))]
        self.sd.sd_get_sessions.restype = ctypes.c_int
        self.sd.sd_session_get_uid.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint32)]
        self.sd.sd_session_get_uid.restype = ctypes.c_int
        for name in ("sd_session_get_class", "sd_session_get_state", "sd_session_get_type",
                     "sd_session_get_seat"):
            fn = getattr(self.sd, name)
            fn.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
            fn.restype = ctypes.c_int

    def taken(self, pointer):
        """The text at a pointer that sd-login handed over, then freed."""
        if not pointer:
            return ""
        try:
            return ctypes.string_at(pointer).decode("utf-8", "replace")
        finally:
            self.libc.free(pointer)

    def session_ids(self):
        array = ctypes.POINTER(ctypes.c_void_p)()
        n = self.sd.sd_get_sessions(ctypes.byref(array))
        if n < 0:
            raise OSError(-n, "sd_get_sessions: %s" % errno.errorcode.get(-n, -n))
        try:
            return [self.taken(array[i]) for i in range(n)]
        finally:
            self.libc.free(ctypes.cast(array, ctypes.c_void_p))

    def text(self, name, sid):
        out = ctypes.c_void_p()
        rc = getattr(self.sd, "sd_session_get_" + name.lower())(sid, ctypes.byref(out))
        return None if rc < 0 else self.taken(out.value)


def _load():
    try:
        return _Lib()
    except (OSError, AttributeError):
        return None


def sessions():
    """[{"Id", "Name", "Class", "State", "Type", "Seat"}] of logind's
    sessions, as loginctl shows them (Seat "" for a session on no seat; a
    session that ended while it was read left out);
    None where sd-login cannot be used here."""
    lib = _load()
    if lib is None:
        return None
    try:
        ids = lib.session_ids()
    except OSError:
        return None
    out = []
    for sid in ids:
        key = sid.encode()
        uid = ctypes.c_uint32()
        if lib.sd.sd_session_get_uid(key, ctypes.byref(uid)) < 0:
            continue  # it ended in between
        props = {p: lib.text(p, key) for p in PROPERTIES}
        if None in props.values():
            continue
        try:
            name = pwd.getpwuid(uid.value).pw_name
        except KeyError:
            name = str(uid.value)
        out.append(dict(props, Id=sid, Name=name, Seat=lib.text("Seat", key) or ""))
    return out
