"""A module of the collection's module_utils, loaded from its file: the
collection is not an importable package where the unit tests run."""
import importlib.machinery
import os
import types

MODULE_UTILS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy", "ansible",
                            "collections", "ansible_collections", "quorvel", "ostrelo",
                            "plugins", "module_utils")


def module_utils(name):
    loader = importlib.machinery.SourceFileLoader(name, os.path.join(MODULE_UTILS, name + ".py"))
    module = types.ModuleType(loader.name)
    loader.exec_module(module)
    return module
