"""A CBOR map that gives a key twice wherever the verifier reads CBOR (claim,
assertion, binding, COSE header), or wraps a key in a tag, and a JSON
assertion object that names a member twice. Readers disagree on such input
(the first entry, the last, a tag stripped, or a refusal), so it is
malformed: never Trusted, never exit 0."""

import json

import pytest
from cbor2 import CBORTag

import claims
import quillmar_c2pa._native as native
from boxes import sign_boxes
from pki import make_pki
from quillmar_c2pa import cli
from rawcbor import with_entries
from signer import sign_builder_jpeg

PKI = make_pki("ES256")
CREATIVE_WORK = b'{"@context": "https://schema.org", "@type": "CreativeWork"'
BINDING_CBOR = ["assertion.cbor.invalid", "assertion.dataHash.mismatch"]


def signed_jpeg(binding=None, repeat=(), cose=None, actions=None, json_work=CREATIVE_WORK + b"}"):
    b = claims.ClaimBuilder()
    b.add("c2pa.actions.v2", actions or claims.created_actions())
    b.add("stds.schema-org.CreativeWork", kind="json", payload=json_work)
    b.repeat = list(repeat)
    s = sign_builder_jpeg(b, PKI, binding=binding, cose_options=cose)
    return s.asset, "image/jpeg", s.trust_pem


def first_exclusion_repeats_start(data_hash):
    (exclusion,) = data_hash["exclusions"]
    return data_hash | {"exclusions": [with_entries(exclusion, [("start", 0)])]}


def signed_png_box_hash(binding):
    s = sign_boxes("png", PKI, binding=binding)
    return s.asset, s.mime, s.trust_pem


# name: (the signed asset, codes its failures must hold). Each repeat comes
# after the entry that verifies, where a first-wins reader saw Trusted.
ROWS = {
    "data hash gives hash twice": (lambda: signed_jpeg(binding=lambda d: with_entries(d, [("hash", bytes(32))])),
                                   BINDING_CBOR),
    "data hash gives exclusions twice": (lambda: signed_jpeg(binding=lambda d: with_entries(d, [("exclusions", [])])),
                                         BINDING_CBOR),
    "data hash gives alg twice": (lambda: signed_jpeg(binding=lambda d: with_entries(d, [("alg", "sha512")])),
                                  BINDING_CBOR),
    "an exclusion gives start twice": (lambda: signed_jpeg(binding=first_exclusion_repeats_start), BINDING_CBOR),
    "box hash gives alg twice": (lambda: signed_png_box_hash(lambda v: with_entries(v, [("alg", "sha512")])),
                                 ["assertion.cbor.invalid", "assertion.boxesHash.malformed"]),
    "claim gives alg twice": (lambda: signed_jpeg(repeat=[("alg", "sha512")]), ["claim.cbor.invalid"]),
    "claim gives created_assertions twice": (lambda: signed_jpeg(repeat=[("created_assertions", [])]),
                                             ["claim.cbor.invalid"]),
    "actions give actions twice": (
        lambda: signed_jpeg(actions=with_entries(claims.created_actions(), [("actions", [])])),
        ["assertion.cbor.invalid"]),
    "protected header gives alg twice": (lambda: signed_jpeg(cose={"repeat_protected": [(1, -35)]}),
                                         ["claimSignature.mismatch"]),
    "unprotected header gives a label twice": (
        lambda: signed_jpeg(cose={"repeat_unprotected": [("pad", b""), ("pad", b"\0")]}),
        ["claimSignature.mismatch"]),
    "JSON assertion names a member twice": (lambda: signed_jpeg(json_work=CREATIVE_WORK + b', "@type": "Photo"}'),
                                            ["assertion.json.invalid"]),
    # A key in tag 0: a reader that strips tags sees it as the plain key.
    "data hash gives hash again, tagged": (
        lambda: signed_jpeg(binding=lambda d: with_entries(d, [(CBORTag(0, "hash"), bytes(32))])), BINDING_CBOR),
    "data hash gives exclusions again, tagged": (
        lambda: signed_jpeg(binding=lambda d: with_entries(d, [(CBORTag(0, "exclusions"), [])])), BINDING_CBOR),
    # Read plainly, the claim's sha256 applies; with the tag stripped, sha512.
    "data hash gives alg only tagged": (
        lambda: signed_jpeg(binding=lambda d: with_entries({k: v for k, v in d.items() if k != "alg"},
                                                          [(CBORTag(0, "alg"), "sha512")])), BINDING_CBOR),
    "claim gives alg again, tagged": (lambda: signed_jpeg(repeat=[(CBORTag(0, "alg"), "sha512")]),
                                      ["claim.cbor.invalid"]),
    "protected header gives alg again, tagged": (lambda: signed_jpeg(cose={"repeat_protected": [(CBORTag(0, 1), -35)]}),
                                                 ["claimSignature.mismatch"]),
}


def verify(asset, mime, trust_pem):
    return json.loads(native.verify_bytes(asset, mime, json.dumps({"trust_pem": trust_pem})))


def failure_codes(report):
    return {e["code"] for e in report["manifest_report"]["validation_results"]["activeManifest"]["failure"]}


def test_the_fixtures_without_a_repeat_are_trusted():
    for asset, mime, trust_pem in (signed_jpeg(), signed_png_box_hash(None)):
        report = verify(asset, mime, trust_pem)
        assert report["validation_state"] == "Trusted" and failure_codes(report) == set()


@pytest.mark.parametrize("name", sorted(ROWS))
def test_a_repeated_key_is_malformed_and_never_trusted(name, tmp_path):
    make, codes = ROWS[name]
    asset, mime, trust_pem = make()
    report = verify(asset, mime, trust_pem)
    assert set(codes) <= failure_codes(report), failure_codes(report)
    assert report["validation_state"] == "Invalid"
    path = tmp_path / ("asset.png" if mime == "image/png" else "asset.jpg")
    path.write_bytes(asset)
    (tmp_path / "trust.pem").write_text(trust_pem)
    assert cli.main(["verify", str(path), "--trust", str(tmp_path / "trust.pem"), "--quiet"]) == 1
