"""Real C2PA sample files made by other tools, checked against expected.json.

Where a sample disagrees with this verifier's rules, the rule holds and the
case says what the file shows instead (DIFFERS). Cases that wait for a check
another part of the verifier does not make yet are marked xfail (PENDING)."""

import json
import os

import pytest

import quillmar_c2pa._native as native
from conftest import TESTDATA

EXPECTED = os.path.join(TESTDATA, "expected.json")
MORE = os.path.join(os.path.dirname(TESTDATA), "more")

if not os.path.isfile(EXPECTED):
    pytest.skip(f"sample assets not found at {TESTDATA}", allow_module_level=True)

with open(EXPECTED, encoding="utf-8") as f:
    CASES = {k: v for k, v in json.load(f).items() if not k.startswith("_")}

# The more/ folder names each file's MIME type beside its expectations.
MORE_CASES = {}
if os.path.isfile(os.path.join(MORE, "expected.json")):
    with open(os.path.join(MORE, "expected.json"), encoding="utf-8") as f:
        MORE_CASES = {k: v for k, v in json.load(f).items() if not k.startswith("_")}

# The exclusion of these files runs from offset 0 over SOI and the APP1
# metadata up to the end of the APP11 segments. An exclusion around the
# manifest carrier may cover only zero padding, so the binding is refused.
TRUEPIC_PADDING = {
    "present": True,
    "integrity": "invalid",
    "success_all_of": ["claimSignature.validated"],
    "failure_with_explanation": (
        "assertion.dataHash.mismatch",
        "data-hash exclusion covering the manifest store contains non-padding data at offset 0",
    ),
}
# The claim signature carries its x5chain in the unprotected header, which the
# COSE rules accept, and the PS256 signature verifies over the claim.
NIKON_UNPROTECTED_X5CHAIN = {
    "present": True,
    "integrity": "valid",
    "success_all_of": ["claimSignature.validated", "assertion.dataHash.match"],
}
DIFFERS = {
    "nikon-20221019-building.jpeg": NIKON_UNPROTECTED_X5CHAIN,
    "truepic-20230212-camera.jpg": TRUEPIC_PADDING,
    "truepic-20230212-landscape.jpg": TRUEPIC_PADDING,
    "truepic-20230212-library.jpg": TRUEPIC_PADDING,
}

PENDING = {}


def verify(name, options="{}", folder=TESTDATA, mime="image/jpeg"):
    with open(os.path.join(folder, name), "rb") as f:
        data = f.read()
    return json.loads(native.verify_bytes(data, mime, options))


def active_lists(report):
    results = (report.get("manifest_report") or {}).get("validation_results") or {}
    active = results.get("activeManifest") or {}
    return active.get("success", []), active.get("failure", [])


@pytest.mark.parametrize("name", sorted(CASES))
def test_sample(name):
    if name in PENDING:
        pytest.xfail(PENDING[name])
    check(verify(name), DIFFERS.get(name, CASES[name]))


@pytest.mark.parametrize("name", sorted(MORE_CASES))
def test_more_sample(name):
    if name in PENDING:
        pytest.xfail(PENDING[name])
    want = MORE_CASES[name]
    check(verify(name, folder=MORE, mime=want["mime"]), want)


def test_more_folder_is_read():
    if os.path.isdir(MORE):
        assert "legacy.mp4" in MORE_CASES


def check(report, want):
    assert report["present"] is want["present"]
    if not want["present"]:
        return
    if "integrity" in want:
        assert report["integrity"] == want["integrity"]
    success, failure = active_lists(report)
    success_codes = {e["code"] for e in success}
    failure_codes = {e["code"] for e in failure}
    for code in want.get("success_all_of", []):
        assert code in success_codes, (code, sorted(failure_codes))
    if "failure_any_of" in want:
        assert failure_codes & set(want["failure_any_of"]), sorted(failure_codes)
    if "failure_with_explanation" in want:
        assert list(want["failure_with_explanation"]) in [[e["code"], e["explanation"]] for e in failure]


def test_samples_cover_every_hard_binding_outcome():
    """The untampered samples match their data hash; the X and E-dat ones do not."""
    matched = [n for n in CASES if CASES[n].get("present") and "assertion.dataHash.match" in CASES[n].get("success_all_of", [])]
    assert len(matched) >= 10
    for name in ("adobe-20220124-XCA.jpg", "adobe-20220124-E-dat-CA.jpg"):
        report = verify(name)
        _, failure = active_lists(report)
        assert ["assertion.dataHash.mismatch", "asset hash mismatch"] in [[e["code"], e["explanation"]] for e in failure]
        assert report["hard_binding"] == "mismatch"


def test_font_sample_store_is_found():
    with open(os.path.join(TESTDATA, "monotype-20240712-monotype_sans.ttf"), "rb") as f:
        report = json.loads(native.verify_bytes(f.read(), "font/ttf", "{}"))
    assert report["present"] is True
    assert report["manifest_report"]["active_manifest"] is not None
