# The options that quorvel.ostrelo.desk's action plugin (on the controller)
# takes and hands on to its module (on the host).
from __future__ import annotations

OPTIONS = {
    "state": {"type": "str", "default": "present", "choices": ["present", "absent"]},
    "user": {"type": "str", "default": ""},
    "remote_dir": {"type": "path", "default": "/var/cache/ostrelo"},
    "id_timeout": {"type": "int", "default": 5},
    "register_wait": {"type": "int", "default": 10},
    "env": {"type": "dict", "default": {}, "no_log": True},
    "remove_identity": {"type": "bool", "default": False},
    "client_password": {"type": "str", "no_log": True},
    "server_timeout": {"type": "float", "default": 2},
    "require_server": {"type": "bool", "default": False},
    "client_service": {"type": "str", "default": "running", "choices": ["running", "as-found"]},
    "login_x11": {"type": "bool", "default": False},
    "login_x11_restart": {"type": "str", "default": "never", "choices": ["never", "idle"]},
    "install_sudo": {"type": "bool", "default": False},
}

# The client's own options and proxy, as the action plugin hands them on:
# the values that are secrets (an option whose name holds "password", the
# proxy's password) apart, kept out of every output.
CLIENT_OPTIONS = {
    "client_options": {"type": "dict"},
    "client_secret_options": {"type": "dict", "no_log": True},
    "client_proxy_state": {"type": "str", "default": "keep", "choices": ["keep", "remove", "set"]},
    "client_proxy": {"type": "dict"},
    "client_proxy_password": {"type": "str", "no_log": True},
}
