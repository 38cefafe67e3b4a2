"""Verifier of C2PA content credentials."""

from . import _native  # noqa: F401

# _version.py is written when the wheel is built (and by scripts/dev-module.sh); reading the
# installed distribution's metadata instead would cost every import tens of milliseconds.
try:
    from ._version import __version__
except ImportError:  # a package folder laid out by hand
    __version__ = "unknown"

__all__ = ["_native", "__version__"]
