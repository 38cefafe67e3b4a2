"""Ingredient links and the ingredient graph on real sample files."""
import json
import os

import pytest

from conftest import TESTDATA
from quillmar_c2pa import _native as native

if not os.path.isdir(TESTDATA):
    pytest.skip(f"sample assets not found at {TESTDATA}", allow_module_level=True)


def verify(name):
    with open(os.path.join(TESTDATA, name), "rb") as f:
        return json.loads(native.verify_bytes(f.read(), "image/jpeg", "{}"))


def codes(entries):
    return [e["code"] for e in entries]


@pytest.mark.parametrize(
    "name, ingredient_failure",
    [
        # The ingredient's signature is broken: only its delta says so.
        ("adobe-20220124-CIE-sig-CA.jpg", "claimSignature.mismatch"),
        # The ingredient's assertion was altered behind a claim-digest link as
        # well: every hashed URI of the active manifest still matches.
        ("adobe-20220124-E-uri-CIE-sig-CA.jpg", "assertion.hashedURI.mismatch"),
    ],
)
def test_ingredient_manifest_findings(name, ingredient_failure):
    report = verify(name)
    results = report["manifest_report"]["validation_results"]
    active = [c for c in codes(results["activeManifest"]["failure"]) if not c.startswith("signingCredential.")]
    assert report["integrity"] == "valid"
    assert active == []
    assert "assertion.dataHash.match" in codes(results["activeManifest"]["success"])
    verdict = report["manifest_report"]["provenance_verdict"]
    assert verdict["ingredient_failure"]["code"] == ingredient_failure
    (delta,) = results["ingredientDeltas"]
    assert delta["ingredientAssertionURI"].endswith("/c2pa.assertions/c2pa.ingredient")
    assert "claimSignature.mismatch" in codes(delta["validationDeltas"]["failure"])
    assert list(delta["validationDeltas"]) == ["success", "informational", "failure"]
