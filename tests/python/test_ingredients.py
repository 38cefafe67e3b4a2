"""Ingredient links and the ingredient graph on real sample files."""
import json
import os

import pytest

from conftest import TESTDATA
from quillmar_c2pa import _native as native
from quillmar_c2pa.report import believable

if not os.path.isdir(TESTDATA):
    pytest.skip(f"sample assets not found at {TESTDATA}", allow_module_level=True)


def verify(name):
    with open(os.path.join(TESTDATA, name), "rb") as f:
        return json.loads(native.verify_bytes(f.read(), "image/jpeg", "{}"))


def codes(entries):
    return [e["code"] for e in entries]


# Their ingredient's manifest has a claim signature that does not verify, and their ingredient recorded so
# when they were signed, in the older flat status list: a failure recorded for that ingredient is reported,
# not counted against the active manifest. The second one's ingredient also holds an altered assertion, under
# that recorded bad signature: a manifest signed by no one vouches for nothing it holds, so it is reported in
# the ingredient's delta and not counted either.
@pytest.mark.parametrize(
    "name, reported",
    [
        ("adobe-20220124-CIE-sig-CA.jpg", []),
        ("adobe-20220124-E-uri-CIE-sig-CA.jpg", ["assertion.hashedURI.mismatch"]),
    ],
)
def test_an_ingredient_recorded_as_failing_is_reported_not_counted(name, reported):
    report = verify(name)
    results = report["manifest_report"]["validation_results"]
    active = [c for c in codes(results["activeManifest"]["failure"]) if not c.startswith("signingCredential.")]
    assert report["integrity"] == "valid" and report["validation_state"] == "Valid"
    assert active == []
    assert "assertion.dataHash.match" in codes(results["activeManifest"]["success"])
    assert "ingredient_failure" not in report["manifest_report"]["provenance_verdict"]
    assert believable(report)
    (delta,) = results["ingredientDeltas"]
    assert delta["ingredientAssertionURI"].endswith("/c2pa.assertions/c2pa.ingredient")
    assert list(delta["validationDeltas"]) == ["success", "informational", "failure"]
    # The recorded bad signature is what the manifest shows now: no delta of its own.
    assert codes(delta["validationDeltas"]["failure"]) == reported
    assert [(e["code"], e.get("details")) for e in delta["validationDeltas"]["informational"]
            if e["code"] == "timeStamp.mismatch"] == [("timeStamp.mismatch", {"source": "recorded"})]
