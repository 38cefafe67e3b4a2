"""Verifier of C2PA content credentials."""

from . import _native  # noqa: F401

__all__ = ["_native"]
