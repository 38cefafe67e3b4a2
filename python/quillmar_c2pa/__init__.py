"""Verifier of C2PA content credentials."""

from importlib import metadata as _metadata

from . import _native  # noqa: F401

try:
    __version__ = _metadata.version("quillmar-c2pa")
except _metadata.PackageNotFoundError:  # imported from a build folder, not installed
    __version__ = "unknown"

__all__ = ["_native", "__version__"]
