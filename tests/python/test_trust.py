"""Signer trust through the real module: caller trust material, the built-in
lists, the allowed lists and the anchor window, the validation time, the
certificate signature forms of a path and the refusals of bad input."""

import datetime
import hashlib
import json

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

import cawg
import claims
import signer
from quillmar_c2pa import _native

from pki import NOW, make_pki, pem, pss_algorithm, pss_resigned, pss_spki, resign, with_certs
from signer import sign_jpeg


def verify(signed, **options):
    return json.loads(_native.verify_bytes(signed.asset, "image/jpeg", json.dumps(options)))


def codes(report, which):
    return [e["code"] for e in report["validation_results"][which]]


@pytest.fixture(scope="module")
def signed():
    return sign_jpeg("ES256")


def test_caller_root_makes_the_signer_trusted(signed):
    report = verify(signed, no_default_trust=True, trust_pem=signed.trust_pem)
    assert "signingCredential.trusted" in codes(report, "success")
    assert "signingCredential.untrusted" not in codes(report, "failure")
    assert report["trust"]["basis"] == "caller_supplied_static_material"


def test_built_in_lists_alone_do_not_trust_a_test_root(signed):
    report = verify(signed)
    assert "signingCredential.trusted" not in codes(report, "success")
    assert "signingCredential.untrusted" in codes(report, "failure")
    assert report["trust"]["basis"] == "bundled_static_material"


@pytest.mark.parametrize("strict", [False, True])
def test_no_trust_material_is_never_trusted(signed, strict):
    report = verify(signed, no_default_trust=True, strict_conformance=strict)
    assert "signingCredential.trusted" not in codes(report, "success")
    assert report["trust"]["basis"] == "none"
    # Only the strict profile says so out loud.
    assert ("signingCredential.untrusted" in codes(report, "failure")) == strict


def test_another_root_does_not_trust_the_signer(signed):
    other = make_pki("ES256", slot=7)
    report = verify(signed, no_default_trust=True, trust_pem=other.trust_pem)
    assert "signingCredential.untrusted" in codes(report, "failure")


def test_allowed_end_entity_is_trusted_without_a_root(signed):
    report = verify(signed, no_default_trust=True, allowed_list_pem=pem(signed.pki.leaf))
    assert "signingCredential.trusted" in codes(report, "success")
    assert report["trust"]["basis"] == "caller_supplied_static_material"


def test_allowed_end_entity_with_the_wrong_purpose_is_not_trusted():
    wrong = sign_jpeg("ES256", pki=make_pki("ES256", leaf_variant="wrong_eku", slot=3))
    report = verify(wrong, no_default_trust=True, allowed_list_pem=pem(wrong.pki.leaf))
    assert "signingCredential.trusted" not in codes(report, "success")


def test_anchor_window_keeps_a_caller_root_out(signed):
    past = (NOW - datetime.timedelta(days=1)).isoformat().replace("+00:00", "Z")
    report = verify(signed, no_default_trust=True, trust_pem=signed.trust_pem, trust_anchor_not_after=past)
    assert "signingCredential.untrusted" in codes(report, "failure")


def test_validation_time_round_trips_with_its_offset(signed):
    local = (NOW - datetime.timedelta(hours=2)).astimezone(datetime.timezone(datetime.timedelta(hours=5, minutes=30)))
    text = local.isoformat(timespec="milliseconds").replace(".000", ".250")
    report = verify(signed, no_default_trust=True, trust_pem=signed.trust_pem, validation_time=text)
    assert report["trust"]["validation_time"] == text.replace(".250", ".25")
    assert report["trust"]["validation_time"].endswith("+05:30")
    assert "signingCredential.trusted" in codes(report, "success")


@pytest.mark.parametrize("options, prefix", [
    ({"validation_time": "2024-02-30T00:00:00Z"}, "invalid_validation_time: "),
    ({"validation_time": "yesterday"}, "invalid_validation_time: "),
    ({"validation_time": "2024-01-01T00:00:00"}, "invalid_validation_time: "),
    ({"trust_anchor_not_before": "2024-01-01"}, "invalid_validation_time: "),
    ({"validation_time": "bad", "trust_pem": ""}, "invalid_validation_time: "),
    ({"trust_pem": ""}, "invalid_trust_material: "),
    ({"tsa_trust_pem": "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}, "invalid_trust_material: "),
    ({"ocsp_responses": {"k": "not base64!"}}, "verification_error: "),
])
def test_refusals_raise_with_their_kind(signed, options, prefix):
    with pytest.raises(ValueError) as err:
        verify(signed, **options)
    assert str(err.value).startswith(prefix)


def test_trust_anchor_window_message_names_the_option(signed):
    with pytest.raises(ValueError, match="trust_anchor_not_after: "):
        verify(signed, trust_anchor_not_after="never")


def rfc3339(t):
    return t.isoformat().replace("+00:00", "Z")


@pytest.mark.parametrize("ca_alg, ca_pss", [
    ("PS256", True), ("PS384", True), ("PS512", True),
    ("PS256", False),  # PKCS#1 v1.5, as before
])
def test_rsa_authorities_chain_to_their_root(ca_alg, ca_pss):
    signed = sign_jpeg("PS256", pki=make_pki("PS256", ca_alg=ca_alg, ca_pss=ca_pss, slot=11))
    report = verify(signed, no_default_trust=True, trust_pem=signed.trust_pem)
    assert "signingCredential.trusted" in codes(report, "success")
    assert report["validation_state"] == "Trusted"


def _flipped(sig):
    return sig[:-1] + bytes([sig[-1] ^ 0x01])


def _pss_tamper(p, **params):
    return with_certs(p, intermediate=pss_resigned(p.intermediate, p.root_key, **params))


def _pss_corrupted(p):
    pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
    sign = lambda tbs: _flipped(p.root_key.sign(tbs, pss, hashes.SHA256()))  # noqa: E731
    return with_certs(p, intermediate=resign(p.intermediate, pss_algorithm("sha256"), sign))


def _pss_key_tamper(p, key_params):
    """The intermediate's key under id-RSASSA-PSS with these parameters (the
    leaf below it is signed RSASSA-PSS over SHA-256)."""
    spki = pss_spki(p.intermediate_key.public_key(), key_params)
    return with_certs(p, intermediate=pss_resigned(p.intermediate, p.root_key, spki=spki))


def _relabelled_leaf(p, algorithm):
    return with_certs(p, leaf=resign(p.leaf, {"algorithm": algorithm}, p.intermediate_key.sign))


_PSS_CHAIN = make_pki("PS256", ca_alg="PS256", ca_pss=True, slot=12)
_ED_CHAIN = make_pki("ES256", ca_alg="Ed25519", slot=13)
_SHA256_PSS = pss_algorithm("sha256")["parameters"]


@pytest.mark.parametrize("make, trusted", [
    (lambda: _pss_tamper(_PSS_CHAIN, hash_name="sha384"), True),
    (lambda: _pss_tamper(_PSS_CHAIN, hash_name="sha256", mgf_hash="sha384"), False),
    (lambda: _pss_tamper(_PSS_CHAIN, hash_name="sha256", salt=20), False),
    (lambda: _pss_tamper(_PSS_CHAIN, hash_name="sha1"), False),
    (lambda: _pss_corrupted(_PSS_CHAIN), False),
    (lambda: _pss_key_tamper(_PSS_CHAIN, None), True),
    (lambda: _pss_key_tamper(_PSS_CHAIN, _SHA256_PSS), True),
    (lambda: _pss_key_tamper(_PSS_CHAIN, pss_algorithm("sha384")["parameters"]), False),
    (lambda: _relabelled_leaf(_ED_CHAIN, "ed25519"), True),
    (lambda: _relabelled_leaf(_ED_CHAIN, "sha256_ecdsa"), False),
    (lambda: _relabelled_leaf(_ED_CHAIN, "sha256_rsa"), False),
], ids=["pss-sha384-resigned", "pss-mgf1-other-digest", "pss-salt-20", "pss-sha1", "pss-corrupted",
        "pss-key-no-params", "pss-key-sha256", "pss-key-sha384-signs-sha256",
        "ed25519-labelled-ed25519", "ed25519-labelled-ecdsa", "ed25519-labelled-rsa"])
def test_certificate_signature_forms(make, trusted):
    p = make()
    report = verify(sign_jpeg(p.alg, pki=p), no_default_trust=True, trust_pem=p.trust_pem)
    assert ("signingCredential.trusted" in codes(report, "success")) == trusted
    assert ("signingCredential.untrusted" in codes(report, "failure")) != trusted
    assert (report["validation_state"] == "Trusted") == trusted


_CAWG_CLAIM_PKI = make_pki("ES256", slot=14)
_CAWG_DOC = cawg.identity_pki("document_signing", slot=45)


def _allowed_claim_signer_trusted(signed, options):
    report = verify(signed, no_default_trust=True, allowed_list_pem=pem(signed.pki.leaf), **options)
    return "signingCredential.trusted" in codes(report, "success")


def _allowed_cawg_identity_trusted(options):
    b = claims.ClaimBuilder()
    b.add("c2pa.actions.v2", claims.created_actions())
    b.add("c2pa.hash.data", claims.data_hash(hashlib.sha256(cawg.ASSET).digest()))
    b.add("cawg.identity", cawg.x509_identity(b, _CAWG_DOC))
    store, _, _ = signer.sign_builder(b, _CAWG_CLAIM_PKI)
    options = dict(options, no_default_trust=True, cawg_allowed_certs_pem=_CAWG_DOC.leaf_pem)
    report = json.loads(_native.verify_detached_bytes(cawg.ASSET, store, "image/jpeg", json.dumps(options)))
    found = report["manifest_report"]["validation_results"]["activeManifest"]
    trusted = [e for e in found["success"] if e["code"] == "cawg.identity.trusted"]
    untrusted = [e for e in found["failure"] if e["code"] == "cawg.x509.credential.untrusted"]
    assert len(trusted) + len(untrusted) == 1
    if trusted:
        assert trusted[0]["details"]["trust_source"] == "allowed_list"
    return bool(trusted)


SECOND = datetime.timedelta(seconds=1)
HOUR = datetime.timedelta(hours=1)


@pytest.mark.parametrize("route", ["claim", "cawg"])
@pytest.mark.parametrize("window, inside", [
    ({}, True),
    ({"trust_anchor_not_before": -HOUR, "trust_anchor_not_after": HOUR}, True),
    ({"trust_anchor_not_before": 0 * SECOND, "trust_anchor_not_after": 0 * SECOND}, True),  # both ends count
    ({"trust_anchor_not_after": -SECOND}, False),
    ({"trust_anchor_not_before": SECOND}, False),
], ids=["open", "around", "exact", "ended", "not-begun"])
def test_anchor_window_holds_the_allowed_lists(signed, route, window, inside):
    options = {name: rfc3339(NOW + delta) for name, delta in window.items()}
    options["validation_time"] = rfc3339(NOW)
    if route == "claim":
        assert _allowed_claim_signer_trusted(signed, options) == inside
    else:
        assert _allowed_cawg_identity_trusted(options) == inside
