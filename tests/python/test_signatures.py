"""Claim signatures through the real module, on manifests made by the signing
toolkit (tests/support: pki, cose, signer)."""

import json

import cbor2
import pytest

from quillmar_c2pa import _native

from pki import ALGORITHMS, TIME_STAMPING, key_for, make_pki
from claims import ClaimBuilder, created_actions
from signer import flip_claim_byte, sign_builder_jpeg, sign_jpeg

CLAIM_SIGNATURE = "/c2pa.signature"


def verify(signed, **options):
    opts = {"no_default_trust": True, "trust_pem": signed.trust_pem}
    opts.update(options)
    return json.loads(_native.verify_bytes(signed.asset, "image/jpeg", json.dumps(opts)))


def entries(report, which):
    return report["validation_results"][which]


def codes(report, which):
    return [e["code"] for e in entries(report, which)]


def entry(report, which, code):
    found = [e for e in entries(report, which) if e["code"] == code]
    assert found, f"{code} not in {which}: {codes(report, which)}"
    return found[0]


@pytest.fixture(scope="module", params=list(ALGORITHMS))
def signed_pair(request):
    """For one algorithm: an intact manifest and one whose stored claim differs by one byte."""
    alg = request.param
    pki = make_pki(alg)
    return alg, sign_jpeg(alg, pki=pki), sign_jpeg(alg, pki=pki, claim_transform=flip_claim_byte())


def test_every_algorithm_validates_and_a_changed_claim_byte_is_a_mismatch(signed_pair):
    alg, good, tampered = signed_pair
    report = verify(good)
    assert "claimSignature.validated" in codes(report, "success"), report["validation_results"]
    assert "claimSignature.insideValidity" in codes(report, "success")
    assert entry(report, "success", "claimSignature.validated")["url"].endswith(good.label + CLAIM_SIGNATURE)
    assert "claimSignature.mismatch" not in codes(report, "failure")

    bad = verify(tampered)
    assert "claimSignature.validated" not in codes(bad, "success")
    mismatch = entry(bad, "failure", "claimSignature.mismatch")
    assert mismatch["explanation"].startswith("claim signature invalid: signature verification failed: ")


def test_ecdsa_der_signatures_validate_too():
    for alg in ("ES256", "ES384", "ES512"):
        signed = sign_jpeg(alg, cose_options={"ecdsa_encoding": "der"})
        assert "claimSignature.validated" in codes(verify(signed), "success"), alg


@pytest.mark.parametrize("cose_options", [
    {"x5chain_bucket": "unprotected"},
    {"x5chain_label": "x5chain"},
    {"x5chain_bucket": "unprotected", "x5chain_label": "x5chain"},
], ids=["label-33-unprotected", "text-protected", "text-unprotected"])
def test_x5chain_is_found_in_either_bucket_under_either_label(cose_options):
    signed = sign_jpeg("ES256", cose_options=cose_options)
    assert "claimSignature.validated" in codes(verify(signed), "success")


def test_signature_over_other_bytes_is_a_mismatch():
    signed = sign_jpeg("Ed25519", sign_claim=b"not the claim")
    report = verify(signed)
    assert "claimSignature.mismatch" in codes(report, "failure")
    assert "claimSignature.validated" not in codes(report, "success")


def test_unlisted_algorithm_is_reported_as_unsupported():
    # RS256 (-257) is not among the seven; the signature bytes do not matter.
    signed = sign_jpeg("PS256", cose_options={"cose_alg": -257})
    report = verify(signed)
    unsupported = entry(report, "failure", "algorithm.unsupported")
    assert unsupported["explanation"] == "claim signature algorithm -257 is not on the C2PA allowed list"
    assert "claimSignature.validated" not in codes(report, "success")


def test_algorithm_does_not_override_the_key():
    # The header says ES256 but the leaf holds an Ed25519 key: refused, never validated.
    pki = make_pki("Ed25519")
    pki.alg = "ES256"
    pki.leaf_key = key_for("ES256", slot=7)
    report = verify(sign_jpeg("ES256", pki=pki))
    mismatch = entry(report, "failure", "claimSignature.mismatch")
    assert "certificate public key is not EC" in mismatch["explanation"]


def test_missing_x5chain_leaves_the_signature_unverified():
    pki = make_pki("ES256")
    pki.chain_der = []
    report = verify(sign_jpeg("ES256", pki=pki))
    invalid = entry(report, "failure", "signingCredential.invalid")
    assert invalid["explanation"] == "malformed COSE_Sign1: no x5chain in protected or unprotected header"
    assert "claimSignature.mismatch" in codes(report, "failure")


def test_expired_leaf_still_verifies_in_the_default_profile():
    signed = sign_jpeg("ES256", pki=make_pki("ES256", leaf_variant="expired"))
    report = verify(signed)
    assert "claimSignature.validated" in codes(report, "success")
    assert "claimSignature.outsideValidity" in codes(report, "failure")


@pytest.mark.parametrize("variant", ["expired", "not_yet_valid"])
def test_leaf_outside_its_window_is_not_validated_in_the_strict_profile(variant):
    signed = sign_jpeg("ES256", pki=make_pki("ES256", leaf_variant=variant))
    report = verify(signed, strict_conformance=True)
    assert "claimSignature.validated" not in codes(report, "success")
    assert "claimSignature.outsideValidity" in codes(report, "failure")


@pytest.mark.parametrize("eku", [None, [TIME_STAMPING]], ids=["server-auth", "time-stamping"])
def test_leaf_without_a_claim_signing_purpose_is_an_invalid_credential(eku):
    pki = make_pki("ES256", leaf_variant="wrong_eku") if eku is None else make_pki("ES256", eku=eku)
    report = verify(sign_jpeg("ES256", pki=pki))
    assert entry(report, "failure", "signingCredential.invalid")["explanation"] == \
        "signing certificate is not a valid claim-signing credential"


@pytest.mark.parametrize("ca_alg", ["ES256", "ES384", "ES512", "PS256", "Ed25519"])
def test_toolkit_chain_is_trusted_only_with_its_root(ca_alg):
    signed = sign_jpeg("ES256", pki=make_pki("ES256", ca_alg=ca_alg))
    assert "signingCredential.trusted" in codes(verify(signed), "success")
    other_root = make_pki("ES256", slot=1).trust_pem
    assert "signingCredential.untrusted" in codes(verify(signed, trust_pem=other_root), "failure")


def test_signer_summary_names_the_toolkit_leaf():
    signed = sign_jpeg("PS384")
    text = json.dumps(verify(signed)["manifest_report"])
    assert '"Ps384"' in text
    assert "Quillmar Test Signer" in text


@pytest.mark.parametrize("version", [1, 2])
def test_claims_built_with_the_claim_builder_sign_and_verify(version):
    builder = ClaimBuilder(version=version).add("c2pa.actions" if version == 1 else "c2pa.actions.v2",
                                                created_actions())
    signed = sign_builder_jpeg(builder, make_pki("ES384"))
    report = verify(signed)
    assert "claimSignature.validated" in codes(report, "success"), report["validation_results"]
    assert "assertion.dataHash.match" in codes(report, "success")
