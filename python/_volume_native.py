"""Loads the volume module from orvikcompute's native library.

The volume bindings live in the same shared library as ``orvikcompute._native``;
loading that very file under this name keeps one library instance per process
(a copied library would be a second instance with its own classes).
"""

import importlib.machinery
import importlib.util
import sys

_path = importlib.util.find_spec("orvikcompute._native").origin
_loader = importlib.machinery.ExtensionFileLoader(__name__, _path)
_spec = importlib.util.spec_from_file_location(__name__, _path, loader=_loader)
_module = importlib.util.module_from_spec(_spec)
sys.modules[__name__] = _module
_loader.exec_module(_module)
