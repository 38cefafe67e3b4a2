"""Text assets without any manifest block carry no credentials; broken blocks are findings."""

import json

import pytest

import jumbf
import quillmar_c2pa._native as native
from text import wrapper

STRUCTURED = {
    "text/css": ("/*", "*/"),
    "text/xml": ("<!--", "-->"),
    "application/xml": ("<!--", "-->"),
    "text/markdown": ("<!--", "-->"),
    "text/yaml": ("#", ""),
    "application/yaml": ("#", ""),
    "application/toml": ("#", ""),
    "text/javascript": ("//", ""),
}
BEGIN = "-----BEGIN C2PA MANIFEST-----"
END = "-----END C2PA MANIFEST-----"


def verify(text, mime):
    return json.loads(native.verify_bytes(text.encode(), mime, "{}"))


def failure_codes(report):
    return [e["code"] for e in report["validation_results"]["failure"]]


@pytest.mark.parametrize("mime", sorted(STRUCTURED) + ["text/plain"])
@pytest.mark.parametrize("text", ["hello world\n", ""])
def test_no_block_is_no_credentials(mime, text):
    report = verify(text, mime)
    assert report["present"] is False
    assert failure_codes(report) == []
    assert report["manifest_report"]["active_manifest"] is None


def block(mime, inner):
    prefix, suffix = STRUCTURED[mime]
    return "body\n%s %s%s %s\n" % (prefix, inner, "", suffix)


MALFORMED = [
    ("lone end marker", END, "manifest.structuredText.noManifest"),
    ("lone begin marker", BEGIN, "manifest.structuredText.noManifest"),
    ("markers reversed", END + " x " + BEGIN, "manifest.structuredText.noManifest"),
    ("empty block", BEGIN + "   " + END, "manifest.structuredText.emptyReference"),
    ("two blocks", BEGIN + " a " + END + BEGIN + " b " + END, "manifest.structuredText.multipleReferences"),
    ("not a reference", BEGIN + " not a uri " + END, "manifest.structuredText.malformedReference"),
    ("bad data uri", BEGIN + " data:application/c2pa;base64,!!!! " + END,
     "manifest.structuredText.malformedReference"),
    ("remote reference", BEGIN + " https://example.com/m.c2pa " + END,
     "manifest.structuredText.noResolutionPath"),
]


@pytest.mark.parametrize("mime", ["text/css", "text/yaml"])
@pytest.mark.parametrize("name,inner,code", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_broken_blocks_stay_failures(mime, name, inner, code):
    report = verify(block(mime, inner), mime)
    assert report["present"] is True
    assert report["integrity"] == "invalid"
    assert failure_codes(report) == [code]


STORE = jumbf.manifest_store([])
CORRUPTED = [
    ("unknown version", wrapper(STORE, version=2)),
    ("length past the selectors", wrapper(STORE, declared=len(STORE) + 1)),
    ("payload not a superbox", wrapper(jumbf.box("free", b""))),
    ("truncated box", wrapper(STORE[:-1])),
]


@pytest.mark.parametrize("name,carrier", CORRUPTED, ids=[c[0] for c in CORRUPTED])
def test_corrupted_wrapper_is_a_failure(name, carrier):
    report = verify("plain " + carrier + " text\n", "text/plain")
    assert report["present"] is True
    assert report["integrity"] == "invalid"
    assert failure_codes(report) == ["manifest.text.corruptedWrapper"]
