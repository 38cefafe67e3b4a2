"""The errors of the library: one class per kind of error, each a `ValueError` whose `str()` is
"<kind>: <message>" (the telemetry preference's error: its message alone).

The classes are the module's own, which it raises by type with their fields as attributes, and the
library's two beside them: `UnknownMime` and `UnreadableAsset`. Decide on the type and its attributes;
the text is for people. Every error pickles with its type, message and attributes.
"""

from typing import Type, TypeVar

from ._native import (Error, FormulaError, InvalidArgument, InvalidOptions, InvalidTrustMaterial,
                      InvalidValidationTime, IoError, OnlinePreferenceError, SerializationError,
                      TelemetryPreferenceError, UnsupportedMime, VerificationError)

__all__ = ["Error", "InvalidOptions", "InvalidArgument", "UnsupportedMime", "UnknownMime", "InvalidTrustMaterial",
           "InvalidValidationTime", "VerificationError", "IoError", "UnreadableAsset", "TelemetryPreferenceError",
           "OnlinePreferenceError", "SerializationError", "FormulaError", "amended"]


class UnknownMime(UnsupportedMime):
    """No MIME type was given, and neither the source's name nor its content tells one (`mime_type` is
    None)."""

    kind = "unknown_mime"


class UnreadableAsset(IoError):
    """A source (an asset, a fragment or a manifest store) that cannot be read: also an `OSError`, with
    `errno`, `filename` and `strerror` set."""

    kind = "unreadable_asset"


E = TypeVar("E", bound=Error)


def amended(error: E, message: str) -> E:
    """The same error with another message: its type and its fields kept."""
    kind: Type[E] = type(error)
    return kind(message, **{name: getattr(error, name) for name in kind.fields})
