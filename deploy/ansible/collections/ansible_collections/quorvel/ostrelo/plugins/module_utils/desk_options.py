# The options that quorvel.ostrelo.desk's action plugin (on the controller)
# takes and hands on to its module (on the host).
from __future__ import annotations

OPTIONS = {
    "state": {"type": "str", "default": "present", "choices": ["present", "absent"]},
    "user": {"type": "str", "default": ""},
    "remote_dir": {"type": "path", "default": "/var/cache/ostrelo"},
    "id_timeout": {"type": "int", "default": 5},
    "env": {"type": "dict", "default": {}, "no_log": True},
    "remove_identity": {"type": "bool", "default": False},
    "client_password": {"type": "str", "no_log": True},
    "server_timeout": {"type": "float", "default": 2},
    "require_server": {"type": "bool", "default": False},
    "client_service": {"type": "str", "default": "running", "choices": ["running", "as-found"]},
    "login_x11": {"type": "bool", "default": False},
    "login_x11_restart": {"type": "str", "default": "never", "choices": ["never", "idle"]},
}
