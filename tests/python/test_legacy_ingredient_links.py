"""An ingredient linked through the digest of its claim alone: the claim
vouches for the ingredient's assertions, so any of them that no longer
matches it is a failure of that ingredient, however the box was altered: the
active manifest's own lists stay clean, the ingredient's delta and the
verdict's ingredient_failure name it."""
import json
import struct

import cbor2
import pytest

import claims
import jumbf
import updates
from pki import make_pki

from quillmar_c2pa import _native

PKI = make_pki("ES256")


def verify(asset):
    return json.loads(_native.verify_bytes(asset, "image/jpeg", json.dumps({"trust_pem": PKI.trust_pem})))


def active_failures(report):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [e["code"] for e in active["failure"] if not e["code"].startswith("signingCredential.")]


def altered_content(child):
    return child.manifest.replace(b"c2pa.created", b"c2pa.cropped", 1)


def renamed_label(child):
    return child.manifest.replace(b"c2pa.actions.v2\0", b"c2pa.actions.v9\0", 1)


def zeroed_size(child):
    # The first assertion's box now runs to the end of the assertion store.
    box = child.builder.box("c2pa.actions.v2")
    at = child.manifest.index(box)
    return child.manifest[:at] + struct.pack(">I", 0) + child.manifest[at + 4:]


@pytest.fixture(scope="module")
def child():
    return updates.standard_jpeg(PKI)


def legacy_linked(child, child_manifest):
    link = updates.legacy_link(child)
    root = updates.standard_jpeg(PKI, extra=[("c2pa.ingredient", {
        "dc:title": "child", "dc:format": "image/jpeg", "relationship": "componentOf", "c2pa_manifest": link})],
        before=[child.manifest])
    return verify(updates.embed(root.base, [child_manifest, root.manifest]))


def test_untampered_legacy_link_is_valid(child):
    report = legacy_linked(child, child.manifest)
    assert report["integrity"] == "valid"
    assert active_failures(report) == []
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    assert "com.quillmar.ingredient.legacyClaimHash" in [e["code"] for e in active["informational"]]


@pytest.mark.parametrize("tamper, carried", [
    (altered_content, {"assertion.hashedURI.mismatch"}),
    (renamed_label, {"assertion.missing"}),
    (zeroed_size, {"assertion.hashedURI.mismatch", "assertion.missing"}),
])
def test_tampered_child_behind_a_legacy_link_is_an_ingredient_failure(child, tamper, carried):
    tampered = tamper(child)
    assert len(tampered) == len(child.manifest) and tampered != child.manifest
    report = legacy_linked(child, tampered)
    # Every reference of the active manifest holds: its own state stands.
    assert report["integrity"] == "valid"
    assert active_failures(report) == []
    (delta,) = report["manifest_report"]["validation_results"]["ingredientDeltas"]
    assert carried <= {e["code"] for e in delta["validationDeltas"]["failure"]}
    failure = report["manifest_report"]["provenance_verdict"]["ingredient_failure"]
    assert failure["code"] in carried
    assert failure["url"].startswith(f"self#jumbf=/c2pa/{child.label}/c2pa.assertions/")


# The root may redact assertions of the child: a redaction it lists and that
# keeps the rules is not a change of the child, however the assertion went.
NOTE = ("org.example.note", {"note": "private"})
KEPT = ("c2pa.actions.v2", NOTE[0], "c2pa.hash.data")


@pytest.fixture(scope="module")
def noted_child():
    return updates.standard_jpeg(PKI, extra=[NOTE])


def without(label):
    def stored(child):
        boxes = [child.builder.box(a) for a in KEPT if a != label]
        return jumbf.manifest(child.label, child.claim, child.signature, assertions=boxes)
    return stored


def zeroed_note(child):
    return child.manifest.replace(child.builder.box(NOTE[0]),
                                  jumbf.assertion(NOTE[0], "cbor", bytes(len(cbor2.dumps(NOTE[1])))), 1)


def altered_note(child):
    return child.manifest.replace(b"private", b"PRIVATE", 1)


def redacting(listed, as_map=False):
    def entries(child):
        uris = [f"self#jumbf=/c2pa/{child.label}/c2pa.assertions/{label}" for label in listed]
        return [{"url": u} for u in uris] if as_map else uris
    return entries


@pytest.mark.parametrize("stored, redactions, carried, own", [
    # Lawful: the note removed or zeroed, and listed.
    (without(NOTE[0]), redacting([NOTE[0]]), set(), set()),
    (without(NOTE[0]), redacting([NOTE[0]], as_map=True), set(), set()),
    (zeroed_note, redacting([NOTE[0]]), set(), set()),
    # Not listed: another redaction does not cover it.
    (without(NOTE[0]), redacting(["org.example.other"]), {"assertion.missing"}, set()),
    # Listed, but a redaction the rules refuse: still a change of the child.
    (without("c2pa.actions.v2"), redacting(["c2pa.actions.v2"]), {"assertion.missing"},
     {"assertion.action.redacted"}),
    (without("c2pa.hash.data"), redacting(["c2pa.hash.data"]), {"assertion.missing"},
     {"assertion.hardBinding.redacted"}),
    (altered_note, redacting([NOTE[0]]), {"assertion.hashedURI.mismatch"}, {"assertion.notRedacted"}),
])
def test_redaction_behind_a_legacy_link(noted_child, stored, redactions, carried, own):
    child_manifest = stored(noted_child)
    root = updates.standard_jpeg(PKI, extra=[("c2pa.ingredient", {
        "dc:title": "child", "dc:format": "image/jpeg", "relationship": "componentOf",
        "c2pa_manifest": updates.legacy_link(noted_child)})],
        before=[child_manifest], claim_fields={"redacted_assertions": redactions(noted_child)})
    report = verify(updates.embed(root.base, [child_manifest, root.manifest]))
    assert set(active_failures(report)) == own
    assert report["integrity"] == ("invalid" if own else "valid")
    # The child's own examination still shows what is gone from it.
    (delta,) = report["manifest_report"]["validation_results"]["ingredientDeltas"]
    assert {e["code"] for e in delta["validationDeltas"]["failure"]} & {
        "assertion.missing", "assertion.hashedURI.mismatch"}
    # What is gone by right is no failure of the child; anything else is.
    assert ("ingredient_failure" in report["manifest_report"]["provenance_verdict"]) == bool(carried)


# Older ingredients keep what they recorded of their manifest as one flat status list ("validationStatus"),
# each entry in the list its code's kind names: a failure recorded there is the ingredient's record, and a
# failure the manifest shows now that matches it (same code, same subject) is no change of it.
def flipped(child):
    """The child's manifest with one byte of its claim's instanceID changed: its signature fails."""
    at = child.manifest.index(b"xmp:iid:") + 8
    out = bytearray(child.manifest)
    out[at] = ord("0") if out[at] != ord("0") else ord("1")
    return bytes(out)


@pytest.mark.parametrize("status, failing", [
    (lambda child: [{"code": "claimSignature.mismatch", "url": claims.signature_url(child.label)}], None),
    (lambda child: [], "claimSignature.mismatch"),
    # Of another manifest: no record of this one.
    (lambda child: [{"code": "claimSignature.mismatch", "url": claims.signature_url("urn:c2pa:other")}],
     "claimSignature.mismatch"),
], ids=["recorded", "not-recorded", "recorded-of-another"])
def test_the_older_flat_status_list_is_the_ingredients_record(child, status, failing):
    broken = flipped(child)
    link, _ = updates.links(child.label, broken, child.signature)
    root = updates.standard_jpeg(PKI, extra=[("c2pa.ingredient", {
        "dc:title": "child", "dc:format": "image/jpeg", "relationship": "componentOf", "c2pa_manifest": link,
        "validationStatus": status(child)})], before=[broken])
    report = verify(updates.embed(root.base, [broken, root.manifest]))
    assert report["validation_state"] == "Trusted" and active_failures(report) == []
    verdict = report["manifest_report"]["provenance_verdict"]
    assert verdict.get("ingredient_failure", {}).get("code") == failing
    (delta,) = report["manifest_report"]["validation_results"]["ingredientDeltas"]
    computed = [e["code"] for e in delta["validationDeltas"]["failure"] if "details" not in e]
    assert ("claimSignature.mismatch" in computed) == (failing is not None)
