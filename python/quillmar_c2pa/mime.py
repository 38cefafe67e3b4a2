"""MIME types: from a file's extension, from its leading bytes, how people name them, and the hints for the
usual slips in spelling one."""

import json
import os
from typing import List, Optional, Tuple

from . import _native

# Common spellings that are no registered MIME type, which the module refuses, and the registered type;
# the spellings the module reads as their type (its aliases) are not here.
_SPELLINGS = {"image/jpg": "image/jpeg", "image/pjpeg": "image/jpeg", "image/x-jpeg": "image/jpeg",
              "image/x-png": "image/png", "image/tif": "image/tiff", "image/x-tiff": "image/tiff",
              "image/svg": "image/svg+xml", "image/heics": "image/heic-sequence", "image/x-jxl": "image/jxl",
              "audio/x-mpeg": "audio/mpeg", "audio/m4a": "audio/mp4", "audio/x-m4a": "audio/mp4",
              "audio/x-ogg": "audio/ogg", "video/mov": "video/quicktime", "application/x-pdf": "application/pdf",
              "font/truetype": "font/ttf", "font/opentype": "font/otf"}

# The extensions DASH and HLS packagers give the media segments of fragmented ISO BMFF: fragments, which
# verify with their init segment, not alone.
FRAGMENT_EXTENSIONS = ("m4s", "cmfv", "cmfa")

# A manifest store given alone, which no conformance scope lists: `formats_json()` leaves it out.
STORE = "application/c2pa"

_SUPPORTED: List[str] = []
_EXTENSIONS: List[Tuple[str, str]] = []


def supported() -> List[str]:
    """The MIME types `formats_json()` lists."""
    if not _SUPPORTED:
        _SUPPORTED.extend(json.loads(_native.formats_json()))
    return _SUPPORTED


def extensions() -> List[Tuple[str, str]]:
    """The [extension, MIME type] pairs of `extensions_json()`."""
    if not _EXTENSIONS:
        _EXTENSIONS.extend((ext, mime) for ext, mime in json.loads(_native.extensions_json()))
    return _EXTENSIONS


def extension(name: str) -> str:
    """The extension of a file name, lower case and without its dot ("" for none)."""
    return os.path.splitext(name)[1].lower().lstrip(".")


def for_extension(name: str) -> Optional[str]:
    """The MIME type the extension table gives for a file name, or None."""
    ext = extension(name)
    for known, mime in extensions():
        if known == ext:
            return mime
    return None


def is_text(mime: str) -> bool:
    """Whether a type carries its manifest as text (plain, structured or HTML) rather than in a container."""
    return _facts(mime)["text"] is True


def _facts(mime: str) -> dict:
    """What the module knows of a type as written: "mime", "family", "name" and "text"."""
    return json.loads(_native.mime_json(mime))


def family(mime: str) -> str:
    """The reader a type shares with others; types of one family read the same bytes the same way."""
    return _facts(mime)["family"]


def sniff(data: bytes) -> Optional[str]:
    """The supported container type that the leading bytes name, or None."""
    return _native.sniff_mime(data)


def type_name(mime: str, name: Optional[str] = None) -> str:
    """How a person names a type ("JPEG"); else the extension of `name` in capitals, else the type."""
    found = _facts(mime)["name"]
    if found is None and name is not None and extension(name):
        found = extension(name).upper()
    return found or mime


def read_note(mime: str, named: Optional[str] = None, name: Optional[str] = None) -> str:
    """What is said of a source read as the type of its content: `named` is the type its name gave (None
    when the name has no extension, or one this verifier does not know), `name` the name (None for a source
    without one)."""
    if named is None:
        if not name:
            why = "the source has no name"
        elif extension(name):
            why = "the extension .%s is not one this verifier knows" % extension(name)
        else:
            why = "the name has no extension"
        return "read as %s: the content is %s (%s)" % (mime, type_name(mime), why)
    return "read as %s: the content is %s, not %s as its name says" % (mime, type_name(mime),
                                                                         type_name(named, name))


def spelling_hint(given: str) -> str:
    """For a MIME type the module refused: "; <what it is>" when it is a file extension or a common
    spelling of a registered type, else ""."""
    typed = given.strip().lower()
    for known, mime in extensions():
        if known == typed.lstrip("."):
            return "; %s is a file extension, not a MIME type: its MIME type is %s" % (given, mime)
    if typed in _SPELLINGS:
        return "; %s is not a registered MIME type: use %s" % (given, _SPELLINGS[typed])
    return ""

