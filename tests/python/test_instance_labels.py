"""Instance labels ("label__N", "label__+N") read as the assertion they are an
instance of, and the https form of an IPTC digital source type, in files the
toolkit signs."""
import json

import pytest

import containers
import updates
from claims import ClaimBuilder, assertion_url, created_actions, data_hash
from pki import make_pki
from signer import sign_builder_jpeg

from quillmar_c2pa import _native

PKI = make_pki("ES256")


def verify(asset):
    return json.loads(_native.verify_bytes(asset, "image/jpeg", json.dumps({"trust_pem": PKI.trust_pem})))


def active(report):
    return report["manifest_report"]["validation_results"]["activeManifest"]


def codes(report, which):
    return [e["code"] for e in active(report)[which] if not e["code"].startswith("signingCredential.")]


@pytest.fixture(scope="module")
def child():
    return updates.standard_jpeg(PKI)


@pytest.mark.parametrize("label, want", [
    ("c2pa.actions.v2__1", ["assertion.action.redacted"]),
    ("c2pa.actions.v2__+1", ["assertion.action.redacted"]),
    ("c2pa.actions__+1", ["assertion.action.redacted"]),
    ("c2pa.hash.data__+2", ["assertion.hardBinding.redacted"]),
    # Not an instance: an ordinary label, absent from the child, so a lawful redaction.
    ("c2pa.actions__0", []),
    ("org.example.note", []),
])
def test_redacting_an_instance_of_a_protected_assertion(child, label, want):
    uri = assertion_url(child.label, label)
    root = updates.standard_jpeg(PKI, before=[child.manifest], claim_fields={"redacted_assertions": [uri]})
    report = verify(updates.embed(root.base, [child.manifest, root.manifest]))
    assert codes(report, "failure") == want
    assert report["validation_state"] == ("Invalid" if want else "Trusted")
    if want:
        (entry,) = active(report)["failure"]
        assert entry["url"] == uri
        assert entry["explanation"] == f"assertion '{label}' in manifest '{child.label}' may not be redacted"


def bound(labels, tamper=False):
    """A JPEG whose first label carries the data hash over the image; any
    further data-hash labels carry a digest of nothing in particular."""
    b = ClaimBuilder()
    b.add("c2pa.actions.v2", created_actions())
    for extra in labels[1:]:
        b.add(extra, data_hash(bytes(32), [(0, 0)]))
    asset = sign_builder_jpeg(b, PKI, binding_label=labels[0]).asset
    if tamper:
        asset = containers.flip_byte(asset, containers.image_data_offset(asset) + 3)
    return b, verify(asset)


@pytest.mark.parametrize("labels, tamper, state, binding", [
    (["c2pa.hash.data"], False, "Trusted", "match"),
    (["c2pa.hash.data__1"], False, "Trusted", "match"),
    (["c2pa.hash.data__+7"], False, "Trusted", "match"),
    (["c2pa.hash.data__1"], True, "Invalid", "mismatch"),
    (["c2pa.hash.data"], True, "Invalid", "mismatch"),
    # Two instances of one kind are two bindings, as two kinds are.
    (["c2pa.hash.data", "c2pa.hash.data__1"], False, "Invalid", "unknown"),
    (["c2pa.hash.data__1", "c2pa.hash.data"], False, "Invalid", "unknown"),
    # "__0" names no instance: no binding at all.
    (["c2pa.hash.data__0"], False, "Invalid", "missing"),
])
def test_hard_binding_under_an_instance_label(labels, tamper, state, binding):
    b, report = bound(labels, tamper)
    assert report["validation_state"] == state
    assert report["hard_binding"] == binding
    failures = codes(report, "failure")
    if len(labels) == 2:
        assert failures == ["assertion.multipleHardBindings"]
    elif labels[0].endswith("__0"):
        assert failures == ["claim.hardBindings.missing"]
    else:
        which = "failure" if tamper else "success"
        code = "assertion.dataHash.mismatch" if tamper else "assertion.dataHash.match"
        assert [(e["code"], e["url"]) for e in active(report)[which] if e["code"].startswith("assertion.dataHash")] \
            == [(code, assertion_url(b.label, labels[0]))]
        assert failures == ([code] if tamper else [])


IPTC = "cv.iptc.org/newscodes/digitalsourcetype/"


@pytest.mark.parametrize("dst, ok", [
    ("http://" + IPTC + "trainedAlgorithmicMedia", True),
    ("https://" + IPTC + "trainedAlgorithmicMedia", True),
    (" https://" + IPTC + "digitalCapture ", True),
    ("https://" + IPTC, False),
    ("https://" + IPTC + "a/b", False),
    ("https://" + IPTC + "a#b", False),
    ("https://c2pa.org/digitalsourcetype/empty", False),
])
def test_digital_source_type_under_either_iptc_prefix(dst, ok):
    b = ClaimBuilder()
    b.add("c2pa.actions.v2", created_actions(dst=dst))
    report = verify(sign_builder_jpeg(b, PKI).asset)
    assert report["validation_state"] == ("Trusted" if ok else "Invalid")
    assert [e["explanation"] for e in active(report)["failure"]] == (
        [] if ok else ["digitalSourceType is not a registered IPTC or C2PA value"])
