"""Signer trust through the real module: caller trust material, the built-in
lists, the allowed list, the validation time and the refusals of bad input."""

import datetime
import json

import pytest

from quillmar_c2pa import _native

from pki import NOW, make_pki, pem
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
