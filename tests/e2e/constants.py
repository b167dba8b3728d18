"""What the ostrelo_e2e variant is built with, and what it prints and writes:
the values every part of the suite compares the tool's output with."""
import os
import re


# Built-in server values of the ostrelo_e2e variant: CMakeLists.txt here
# builds it with these (harness.py constants).
HOST = "rd.e2e.test"
KEY = "b3N0cmVsby1lMmUtc2VydmVyLWtleS0zMi1ieXRlcyE="


def _release_path():
    """The package's path on the release site, as the build's checks of the
    package URL state it (OSTRELO_RELEASE_PATH in cmake/OstreloConstants.cmake)."""
    name = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake",
                        "OstreloConstants.cmake")
    with open(name) as f:
        m = re.search(r'^set\(OSTRELO_RELEASE_PATH "([^"]+)"\)$', f.read(), re.M)
    if m is None:
        raise RuntimeError("%s: no set(OSTRELO_RELEASE_PATH \"...\")" % name)
    return m.group(1)


# The package's path on the release site (github.com, the default URL's host).
RELEASE_PATH = _release_path()

BANNER = "=== Ostrelo - Quorvel Tecnologia ===\n\n"
STEP_DOWNLOAD = "[1/3] Baixando RustDesk...\n"
STEP_INSTALL = "[2/3] Instalando RustDesk...\n"
STEP_SKIP = "[1/2] RustDesk já instalado, pulando download e instalação.\n"
STEP_CONFIG = "[3/3] Aplicando configuração do servidor...\n"
def config_text(host, key):
    """The settings file a build with these server values writes."""
    return ("rendezvous_server = '%s'\nnat_type = 1\nserial = 0\n\n[options]\n"
            "custom-rendezvous-server = '%s'\nrelay-server = '%s'\nkey = '%s'\n"
            % (host, host, host, key)).encode()


CONFIG_TEXT = config_text(HOST, KEY)
CONFIG_TOML = {"rendezvous_server": HOST, "nat_type": 1, "serial": 0,
               "options": {"custom-rendezvous-server": HOST, "relay-server": HOST, "key": KEY}}


def summary(path):
    return ("\nConfiguração aplicada com sucesso!\n  Servidor : %s\n  Arquivo  : %s\n\n"
            % (HOST, path))
