"""An ingredient linked through the digest of its claim alone: the claim
vouches for the ingredient's assertions, so any of them that no longer
matches it breaks the active manifest, however the box was altered."""
import json
import struct

import pytest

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
def test_tampered_child_behind_a_legacy_link_is_invalid(child, tamper, carried):
    tampered = tamper(child)
    assert len(tampered) == len(child.manifest) and tampered != child.manifest
    report = legacy_linked(child, tampered)
    assert report["integrity"] == "invalid"
    failures = active_failures(report)
    assert set(failures) == carried
    # What the child's own examination found is also its delta.
    (delta,) = report["manifest_report"]["validation_results"]["ingredientDeltas"]
    assert carried <= {e["code"] for e in delta["validationDeltas"]["failure"]}
