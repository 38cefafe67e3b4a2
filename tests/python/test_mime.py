"""The module's knowledge of MIME types, which the library's mime module asks rather than keeps."""

import json
import struct

import pytest

import quillmar_c2pa._native as native
from quillmar_c2pa import mime
from containers import id3_tag, text_frame


def _zip_with_mimetype(named):
    """A local header (version, flags, method, time, date, CRC, then the sizes) of a stored "mimetype" entry."""
    return b"PK\x03\x04" + bytes(14) + struct.pack("<IIHH", len(named), len(named), 8, 0) + b"mimetype" + named


@pytest.mark.parametrize("head, found", [
    (b"\xff\xd8\xff\xe0" + bytes(12), "image/jpeg"),
    (b"RIFF\x00\x00\x00\x00WAVE", "audio/wav"),
    (b"RIFF\x00\x00\x00\x00XYZW", None),  # a form this verifier does not read
    (b"\x00\x00\x00\x18ftypheic", "image/heic"),
    (b"\x00\x00\x00\x18ftypabcd", "video/mp4"),  # any other brand
    (id3_tag([text_frame(b"TIT2", b"t")]) + b"fLaC", "audio/flac"),
    (id3_tag([text_frame(b"TIT2", b"t")]) + b"\xff\xfb", "audio/mpeg"),
    (_zip_with_mimetype(b"application/epub+zip"), "application/epub+zip"),
    (_zip_with_mimetype(b"application/x-unknown"), "application/zip"),
    (b"PK\x03\x04", None),  # too short for a local header
    (b"", None),
])
def test_sniff_is_the_modules(head, found):
    assert native.sniff_mime(head) == found
    assert mime.sniff(head) == found


@pytest.mark.parametrize("given, facts", [
    (" Image/JPEG ", {"mime": "image/jpeg", "family": "image/jpeg", "name": "JPEG", "text": False}),
    ("audio/aac", {"mime": "audio/mp4", "family": "bmff", "name": None, "text": False}),  # an alias: named as written
    ("image/webp", {"mime": "image/webp", "family": "image/webp", "name": "WebP", "text": False}),
    ("application/vnd.ms-excel", {"mime": "application/vnd.ms-excel", "family": "zip", "name": None, "text": False}),
    ("x/unknown", {"mime": "x/unknown", "family": "x/unknown", "name": None, "text": False}),
    # Text of each kind carries its store as text; SVG and Ogg, whose stores ride in markup or a comment of
    # their own containers, do not.
    ("Text/Plain", {"mime": "text/plain", "family": "text/plain", "name": None, "text": True}),
    ("application/yaml", {"mime": "application/yaml", "family": "application/yaml", "name": None, "text": True}),
    ("text/html", {"mime": "text/html", "family": "text/html", "name": None, "text": True}),
    ("image/svg+xml", {"mime": "image/svg+xml", "family": "image/svg+xml", "name": "SVG", "text": False}),
    ("audio/ogg", {"mime": "audio/ogg", "family": "audio/ogg", "name": "Ogg", "text": False}),
])
def test_mime_facts_are_the_modules(given, facts):
    assert json.loads(native.mime_json(given)) == facts
    assert mime.family(given) == facts["family"]
    assert mime.is_text(given) == facts["text"]
    assert mime.type_name(given) == (facts["name"] or given)
