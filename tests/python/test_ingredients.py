"""Ingredient links and the ingredient graph on real sample files."""
import json
import os

import pytest

from conftest import TESTDATA
from quillmar_c2pa import _native as native
from quillmar_c2pa.report import believable

if not os.path.isdir(TESTDATA):
    pytest.skip(f"sample assets not found at {TESTDATA}", allow_module_level=True)


def codes(entries):
    return [e["code"] for e in entries]


# The ingredient of CIE-sig-CA links its manifest by the claim's digest (a C2PA 1.0 link) and recorded, in the
# older flat status list, that the manifest's claim signature fails: that failure, which the manifest still
# shows, is reported, not counted. The link still binds the claim, and the claim its assertions, so an
# assertion changed within that manifest is a change made after the parent signed, which it never recorded.
CIE = "adobe-20220124-CIE-sig-CA.jpg"
# CIE-sig-CA byte for byte but for its ingredient's actions assertion ("contrast" made "deadbeef").
E_URI = "adobe-20220124-E-uri-CIE-sig-CA.jpg"
INGREDIENT_MANIFEST = b"contentauth:urn:uuid:04cdf4ec"


def actions_box(data):
    """Offsets of the ingredient manifest's actions superbox and of its label."""
    label = data.index(b"c2pa.actions\x00", data.index(INGREDIENT_MANIFEST))
    box = label - 1 - 16 - 8 - 8  # toggles, UUID, the description's header, the superbox's header
    assert data[box + 4:box + 8] == b"jumb" and data[box + 12:box + 16] == b"jumd"
    return box, label


def changed(data):
    _, label = actions_box(data)
    at = data.index(b"c2pa.opened", label)
    return data[:at] + b"c2pa.edited" + data[at + 11:]


def renamed(data):
    data = changed(data)
    _, label = actions_box(data)
    return data[:label] + b"c2pa.actionz" + data[label + 12:]


def unsized(data):
    data = changed(data)
    box, _ = actions_box(data)
    return data[:box] + bytes(4) + data[box + 4:]


def read(name, form=lambda data: data):
    with open(os.path.join(TESTDATA, name), "rb") as f:
        return json.loads(native.verify_bytes(form(f.read()), "image/jpeg", "{}"))


def test_the_recorded_bad_signature_is_reported_not_counted():
    report = read(CIE)
    results = report["manifest_report"]["validation_results"]
    active = [c for c in codes(results["activeManifest"]["failure"]) if not c.startswith("signingCredential.")]
    assert report["validation_state"] == "Valid" and report["integrity"] == "valid" and active == []
    assert "assertion.dataHash.match" in codes(results["activeManifest"]["success"])
    assert "ingredient_failure" not in report["manifest_report"]["provenance_verdict"]
    assert believable(report) and report["verdict"]["ok"]
    (delta,) = results["ingredientDeltas"]
    assert delta["ingredientAssertionURI"].endswith("/c2pa.assertions/c2pa.ingredient")
    assert list(delta["validationDeltas"]) == ["success", "informational", "failure"]
    # The recorded bad signature is what the manifest shows now: no delta of its own, nothing counted.
    assert delta["validationDeltas"]["failure"] == []
    assert [(e["code"], e.get("details")) for e in delta["validationDeltas"]["informational"]
            if e["code"] == "timeStamp.mismatch"] == [("timeStamp.mismatch", {"source": "recorded"})]


@pytest.mark.parametrize("name, form, counted", [
    (E_URI, None, "assertion.hashedURI.mismatch"),
    *[(name, form, counted) for name in (CIE, E_URI) for form, counted in (
        (changed, "assertion.hashedURI.mismatch"),
        (renamed, "assertion.missing"),
        (unsized, "assertion.hashedURI.mismatch"))],
], ids=lambda v: v.__name__ if callable(v) else None)
def test_a_change_within_a_manifest_recorded_as_badly_signed_counts(name, form, counted):
    report = read(name, form or (lambda data: data))
    # The active manifest's own state is untouched; the ingredient's manifest is not believed.
    assert report["validation_state"] == "Valid" and report["integrity"] == "valid"
    assert not believable(report) and report["verdict"]["ok"] is False
    failure = report["manifest_report"]["provenance_verdict"]["ingredient_failure"]
    assert failure["code"] == counted and failure["ingredient"] == "E-sig-CA.jpg"
    assert failure["url"] == "self#jumbf=/c2pa/contentauth:urn:uuid:04cdf4ec-f713-4e47-a8d6-7af56501ce4b" \
                             "/c2pa.assertions/c2pa.actions"
    (delta,) = report["manifest_report"]["validation_results"]["ingredientDeltas"]
    counting = [e["code"] for e in delta["validationDeltas"]["failure"] if e["counts"]]
    assert counted in counting
    # The recorded bad signature itself still counts for nothing.
    assert "claimSignature.mismatch" not in counting
