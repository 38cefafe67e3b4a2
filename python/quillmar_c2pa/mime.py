"""MIME types: from a file's extension, from its leading bytes, how people name them, and the hints for the
usual slips in spelling one."""

import json
import os
from typing import List, Optional, Tuple

from . import _native

# Container families by MIME type: types of one family share a reader, so reading as another
# member of the family cannot help.
_BMFF = ("video/mp4", "video/x-m4v", "video/quicktime", "audio/mp4", "audio/aac", "application/mp4", "image/heic",
         "image/heic-sequence", "image/heif", "image/heif-sequence", "image/avif")
_FAMILIES = {m: "bmff" for m in _BMFF}
_FAMILIES.update({"image/tiff": "tiff", "image/x-adobe-dng": "tiff", "font/ttf": "font", "font/otf": "font",
                  "font/sfnt": "font", "application/font-sfnt": "font", "application/x-font-ttf": "font"})
# How a person names a type.
_NAMES = {"image/jpeg": "JPEG", "image/png": "PNG", "image/gif": "GIF", "image/tiff": "TIFF", "image/webp": "WebP",
          "audio/wav": "WAV", "video/x-msvideo": "AVI", "image/jxl": "JPEG XL", "video/mp4": "MP4",
          "video/quicktime": "QuickTime", "audio/mp4": "MPEG-4 audio", "image/heic": "HEIC", "image/heif": "HEIF",
          "image/avif": "AVIF", "audio/flac": "FLAC", "audio/ogg": "Ogg", "application/pdf": "PDF",
          "audio/mpeg": "MP3", "font/ttf": "TrueType", "font/otf": "OpenType", "application/zip": "ZIP",
          "application/epub+zip": "EPUB", "image/svg+xml": "SVG", "application/c2pa": "a C2PA manifest store"}
_BMFF_BRANDS = {b"avif": "image/avif", b"avis": "image/avif", b"heic": "image/heic", b"heix": "image/heic",
                b"mif1": "image/heif", b"msf1": "image/heif", b"qt  ": "video/quicktime", b"M4A ": "audio/mp4"}
# Common spellings that are no registered MIME type, and the registered type.
_SPELLINGS = {"image/jpg": "image/jpeg", "image/pjpeg": "image/jpeg", "image/x-jpeg": "image/jpeg",
              "image/x-png": "image/png", "image/tif": "image/tiff", "image/x-tiff": "image/tiff",
              "image/svg": "image/svg+xml", "image/heics": "image/heic-sequence", "image/x-jxl": "image/jxl",
              "audio/x-mpeg": "audio/mpeg", "audio/m4a": "audio/mp4", "audio/x-m4a": "audio/mp4",
              "audio/x-flac": "audio/flac", "audio/wave": "audio/wav", "audio/vnd.wave": "audio/wav",
              "audio/x-ogg": "audio/ogg", "video/mov": "video/quicktime", "video/avi": "video/x-msvideo",
              "video/msvideo": "video/x-msvideo", "application/x-pdf": "application/pdf",
              "font/truetype": "font/ttf", "font/opentype": "font/otf"}

# The extensions DASH and HLS packagers give the media segments of fragmented ISO BMFF: fragments, which
# verify with their init segment, not alone.
FRAGMENT_EXTENSIONS = ("m4s", "cmfv", "cmfa")

# A manifest store given alone, which no conformance scope lists: `formats_json()` leaves it out.
STORE = "application/c2pa"
# The JUMBF description box of a C2PA manifest store: its type, the C2PA UUID.
_STORE_DESCRIPTION = b"jumd" + bytes.fromhex("6332706100110010800000aa00389b71")

# The types that carry a manifest as text (plain, structured or HTML), not in a container of their own.
_TEXT = frozenset(("text/plain", "text/csv", "text/tab-separated-values", "application/json", "text/x-python",
                   "application/toml", "application/yaml", "application/javascript", "text/css", "text/markdown",
                   "text/xml", "application/xml", "application/xhtml+xml", "text/html"))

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
    """Whether a type carries its manifest as text rather than in a container."""
    return mime.strip().lower() in _TEXT


def family(mime: str) -> str:
    """The reader a type shares with others; types of one family read the same bytes the same way."""
    mime = mime.strip().lower()
    if mime in _FAMILIES:
        return _FAMILIES[mime]
    if mime.endswith("zip") or "openxmlformats" in mime or "vnd.ms-" in mime or "opendocument" in mime or \
            mime in ("application/x-zip-compressed", "application/oxps", "application/vnd.ms-xpsdocument"):
        return "zip"
    return mime


def _zip_type(data: bytes) -> Optional[str]:
    """The MIME type a ZIP-based document names in its leading stored "mimetype" entry, or a plain ZIP's."""
    name_length = int.from_bytes(data[26:28], "little")
    extra_length = int.from_bytes(data[28:30], "little")
    size = int.from_bytes(data[18:22], "little")
    if data[30:30 + name_length] == b"mimetype" and size < 128:
        start = 30 + name_length + extra_length
        named = data[start:start + size].decode("ascii", errors="replace").strip().lower()
        if named in supported():
            return named
    return "application/zip" if "application/zip" in supported() else None


def _after_id3(data: bytes) -> bytes:
    """The bytes after a leading ID3v2 tag (FLAC files may begin with one): its 10-byte header, its
    syncsafe size and a v2.4 footer."""
    size = 0
    for b in data[6:10]:
        size = size << 7 | (b & 0x7F)
    end = 10 + size
    if data[3:4] == b"\x04" and len(data) > 5 and data[5] & 0x10 and data[end:end + 3] == b"3DI":
        end += 10
    return data[end:end + 4]


def sniff(data: bytes) -> Optional[str]:
    """The supported container type that the leading bytes name, or None."""
    head = data[:16]
    found: Optional[str]
    if head.startswith(b"\xff\xd8\xff"):
        found = "image/jpeg"
    elif head.startswith(b"\x89PNG\r\n\x1a\n"):
        found = "image/png"
    elif head[:6] in (b"GIF87a", b"GIF89a"):
        found = "image/gif"
    elif head[:4] in (b"II*\x00", b"MM\x00*"):
        found = "image/tiff"
    elif head[:4] == b"RIFF":
        found = {b"WEBP": "image/webp", b"WAVE": "audio/wav", b"AVI ": "video/x-msvideo"}.get(head[8:12])
    elif head.startswith(b"\xff\x0a") or head.startswith(b"\x00\x00\x00\x0cJXL \r\n\x87\n"):
        found = "image/jxl"
    elif head[4:8] == b"ftyp":
        found = _BMFF_BRANDS.get(head[8:12], "video/mp4")
    elif head[:4] == b"fLaC":
        found = "audio/flac"
    elif head[:4] == b"OggS":
        found = "audio/ogg"
    elif head[:5] == b"%PDF-":
        found = "application/pdf"
    elif head[:3] == b"ID3":
        found = "audio/flac" if _after_id3(data)[:4] == b"fLaC" else "audio/mpeg"
    elif head[:4] in (b"\x00\x01\x00\x00", b"true"):
        found = "font/ttf"
    elif head[:4] == b"OTTO":
        found = "font/otf"
    elif head[:4] == b"PK\x03\x04" and len(data) >= 30:
        found = _zip_type(data)
    elif head[4:8] == b"jumb" and _STORE_DESCRIPTION in (data[12:32], data[20:40]):  # 8- or 16-byte header
        return STORE
    else:
        found = None
    return found if found in supported() else None


def type_name(mime: str, name: Optional[str] = None) -> str:
    """How a person names a type ("JPEG"); else the extension of `name` in capitals, else the type."""
    found = _NAMES.get(mime.strip().lower())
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

