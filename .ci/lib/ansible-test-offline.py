#!/usr/bin/python3
"""ansible-test with the Python packages of this system instead of PyPI.

ansible-test runs each sanity test in a virtual environment of its own and
installs the test's pinned requirements there with pip, which needs PyPI.
Here no pip runs: a test that needs packages gets a virtual environment that
sees this system's packages (Debian's python3-voluptuous, yamllint, pylint,
...), one that needs none (the import test of the modules) an empty one, as
ansible-test makes it. Everything else is ansible-test's own: the tests, their
configuration, the collection's ignore files. The arguments are ansible-test's.
"""
import os
import sys

# pylint: disable=wrong-import-position
from ansible_test._internal.commands import sanity
from ansible_test._internal import main as ansible_test_main

_create = sanity.create_virtual_environment


def _create_virtual_environment(args, python, path, system_site_packages=False, pip=False):
    # ansible-test keeps the environments in .../venv/<label>/<version>/<hash>,
    # the label "sanity" for the tests that install nothing.
    label = os.path.basename(os.path.dirname(os.path.dirname(path)))
    return _create(args, python, path, system_site_packages or label != "sanity", pip)


def _run_pip(args, python, commands, connection):
    del args, python, commands, connection


sanity.create_virtual_environment = _create_virtual_environment
sanity.run_pip = _run_pip

if __name__ == "__main__":
    sys.exit(ansible_test_main())
