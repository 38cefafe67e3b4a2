"""The errors of the library: one class per kind of error the module raises, and the library's own two.

Every one is a `ValueError`, as the module's own exceptions are, so code written for `_native` keeps
working; `str(error)` is the module's text, "<kind>: <message>".
"""

from typing import Dict, Optional, Type


class Error(ValueError):
    """No report could be made. `kind` names why (the module's word for it), `message` says it."""

    kind = "error"

    def __init__(self, message: str, kind: Optional[str] = None, text: Optional[str] = None) -> None:
        if kind is not None:
            self.kind = kind
        self.message = message
        super().__init__(text or "%s: %s" % (self.kind, message))


class InvalidOptions(Error):
    """The options do not parse, name an unknown key or give a value of the wrong type."""

    kind = "invalid_options"


class InvalidArgument(Error):
    """An argument the module or the library cannot use (an unknown stream word, a keyword that the
    options also give)."""

    kind = "invalid_argument"


class UnsupportedMime(Error):
    """The MIME type is not one the verifier reads."""

    kind = "unsupported_mime"


class UnknownMime(UnsupportedMime):
    """No MIME type was given, and neither the source's name nor its content tells one."""

    kind = "unknown_mime"


class InvalidTrustMaterial(Error):
    """Trust anchors that cannot be used: a file or bytes holding no certificate, or PEM that does not
    parse."""

    kind = "invalid_trust_material"


class InvalidValidationTime(Error):
    """The validation time or a trust-anchor window time is not an RFC 3339 date-time."""

    kind = "invalid_validation_time"


class VerificationError(Error):
    """The asset cannot be read as its type, a detached store is empty or too large, or a check cannot
    run."""

    kind = "verification_error"


class UnreadableAsset(Error, OSError):
    """A source (an asset, a fragment or a manifest store) that cannot be read: also an `OSError`."""

    kind = "unreadable_asset"


_BY_KIND: Dict[str, Type[Error]] = {c.kind: c for c in (InvalidOptions, InvalidArgument, UnsupportedMime,
                                                       InvalidTrustMaterial, InvalidValidationTime,
                                                       VerificationError)}


def from_text(text: str) -> Error:
    """The error of a module message "<kind>: <message>" (its first line); a kind the library has no class
    for (such as "serialization_error") gives an `Error` of that kind."""
    line = text.splitlines()[0] if text else ""
    kind, sep, message = line.partition(": ")
    if not sep or not kind or " " in kind:
        return Error(line or "verification failed", text=line or None)
    known = _BY_KIND.get(kind)
    return known(message) if known is not None else Error(message, kind)
