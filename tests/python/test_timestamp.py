"""Claim-signature time stamps through the real module: tokens made by the
tests/support/tsa.py toolkit in sigTst2 and sigTst headers."""

import datetime
import json
import re

import cbor2
import pytest

from quillmar_c2pa import _native
from quillmar_c2pa.report import Report, parse_time
from quillmar_c2pa.views import tree
from quillmar_c2pa.words import details

from pki import NOW, SERVER_AUTH, TIME_STAMPING, make_pki
from signer import sign_jpeg
from tsa import (make_response, make_token, make_tsa, openssl_reply_text, sign_jpeg_timestamped,
                 sign_jpeg_with_timestamp_assertion)

LATER = NOW + datetime.timedelta(days=1)


def rfc3339(when):
    return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def verify(signed, tsa=None, **options):
    opts = {"no_default_trust": True, "trust_pem": signed.trust_pem}
    if tsa is not None:
        opts["tsa_trust_pem"] = tsa.trust_pem
    opts.update(options)
    return json.loads(_native.verify_bytes(signed.asset, "image/jpeg", json.dumps(opts)))


def results(report, which):
    return [(e["code"], e["explanation"]) for e in report["validation_results"][which]
            if e["code"].startswith(("timeStamp.", "com.quillmar.timestamp.", "timeOfSigning."))]


def codes(report, which):
    return [c for c, _ in results(report, which)]


@pytest.fixture(scope="module")
def tsa_es256():
    return make_tsa("ES256")


@pytest.mark.parametrize("alg", ["ES256", "PS256", "Ed25519"])
def test_tokens_of_each_authority_kind_validate_and_trust(alg):
    authority = make_tsa(alg, slot=10)
    signed = sign_jpeg_timestamped(authority)
    report = verify(signed, authority)
    assert codes(report, "success") == ["timeStamp.validated", "timeStamp.trusted"], report["validation_results"]
    assert codes(report, "informational") == []
    url = report["validation_results"]["success"][0]["url"]
    assert url == f"self#jumbf=/c2pa/{signed.label}/c2pa.signature"


def test_without_the_tsa_anchor_the_token_is_untrusted(tsa_es256):
    signed = sign_jpeg_timestamped(tsa_es256)
    # Another authority's root is not this token's anchor.
    other = make_tsa("ES256", slot=11)
    assert results(verify(signed, other), "informational") == [(
        "timeStamp.untrusted",
        "the timestamp authority does not chain to a supplied TSA trust anchor, or used an algorithm outside the "
        "allowed list (timestamp_tsa_untrusted)")]
    # No TSA list at all: the anchor test itself fails.
    assert codes(verify(signed), "informational") == ["timeStamp.untrusted"]
    assert "(no_tsa_anchors)" in results(verify(signed), "informational")[0][1]
    assert codes(verify(signed), "success") == []


def test_sigtst_response_form_is_accepted_and_flagged_unbound(tsa_es256, tmp_path):
    signed = sign_jpeg_timestamped(tsa_es256, header="sigTst")
    report = verify(signed, tsa_es256)
    assert codes(report, "success") == ["timeStamp.validated", "timeStamp.trusted"]
    assert codes(report, "informational") == ["com.quillmar.timestamp.v1SignatureUnbound"]
    # The same bytes read by OpenSSL's own reply printer: granted, with our imprint.
    text = openssl_reply_text(make_response(make_token(tsa_es256, b"x")), tmp_path)
    assert "Status: Granted." in text and "Hash Algorithm: sha256" in text


TSA_VALID_LATER = dict(not_before=NOW + datetime.timedelta(days=2), not_after=NOW + datetime.timedelta(days=30))

# (name, authority options, token options, verify options, status code, failure code), in check order.
MUTATIONS = [
    ("trailing byte", {}, dict(trailing=b"\x00"), {}, "timeStamp.malformed", "timestamp_parse_error"),
    ("contentType id-data", {}, dict(content_type_oid="1.2.840.113549.1.7.1"), {}, "timeStamp.malformed",
     "timestamp_not_signed_data"),
    ("eContentType id-data", {}, dict(e_content_type="data"), {}, "timeStamp.malformed", "timestamp_not_tst_info"),
    ("no eContent", {}, dict(omit_e_content=True), {}, "timeStamp.malformed", "timestamp_tst_info_missing"),
    ("TSTInfo version 2", {}, dict(tst_version=2), {}, "timeStamp.malformed", "timestamp_tst_info_invalid"),
    # Stamped after the time it is judged at: said as such, not as a malformed token.
    ("genTime in the future", {}, dict(gen_time=NOW + datetime.timedelta(seconds=301)),
     dict(validation_time=rfc3339(NOW)), "com.quillmar.timestamp.afterValidationTime", "timestamp_time_in_future"),
    ("SHA-1 imprint", {}, dict(imprint_alg="sha1"), {}, "timeStamp.untrusted", "timestamp_imprint_hash_unsupported"),
    ("wrong imprint", {}, dict(imprint=b"\x00" * 32), {}, "timeStamp.mismatch", "timestamp_imprint_mismatch"),
    ("two signers", {}, dict(two_signers=True), {}, "timeStamp.malformed", "timestamp_signer_info_count_invalid"),
    ("no signed attributes", {}, dict(no_signed_attrs=True), {}, "timeStamp.malformed",
     "timestamp_signed_attrs_missing"),
    ("no content-type attribute", {}, dict(omit_content_type_attr=True), {}, "timeStamp.malformed",
     "timestamp_content_type_attr_invalid"),
    ("content-type attribute id-data", {}, dict(content_type_attr_oid="data"), {}, "timeStamp.malformed",
     "timestamp_content_type_attr_invalid"),
    ("content-type attribute with two values", {}, dict(content_type_attr_oid=["tst_info", "data"]), {},
     "timeStamp.malformed", "timestamp_content_type_attr_invalid"),
    ("two content-type attributes", {}, dict(extra_attrs=[{"type": "content_type", "values": ["data"]}]), {},
     "timeStamp.malformed", "timestamp_content_type_attr_invalid"),
    ("SHA-1 signer digest", {}, dict(signer_digest_oid="sha1"), {}, "timeStamp.untrusted",
     "timestamp_digest_hash_unsupported"),
    ("no message-digest attribute", {}, dict(omit_message_digest_attr=True), {}, "timeStamp.malformed",
     "timestamp_message_digest_attr_invalid"),
    ("wrong message digest", {}, dict(message_digest=b"\x01" * 32), {}, "timeStamp.mismatch",
     "timestamp_message_digest_mismatch"),
    ("no certificates", {}, dict(omit_certificates=True), {}, "timeStamp.credentialInvalid",
     "timestamp_signer_cert_missing"),
    ("broken signature", {}, dict(break_signature=True), {}, "timeStamp.mismatch", "timestamp_signature_invalid"),
    ("EKU not critical", dict(eku_critical=False), {}, {}, "timeStamp.credentialInvalid", "timestamp_eku_invalid"),
    ("EKU with a second purpose", dict(eku=(TIME_STAMPING, SERVER_AUTH)), {}, {}, "timeStamp.credentialInvalid",
     "timestamp_eku_invalid"),
    ("leaf without digitalSignature", dict(key_usage=dict(digital_signature=False, content_commitment=True)), {}, {},
     "timeStamp.credentialInvalid", "timestamp_tsa_leaf_profile_invalid"),
    ("no TSA anchors", {}, {}, dict(no_tsa=True), "timeStamp.untrusted", "no_tsa_anchors"),
    ("TSA not yet valid at genTime", TSA_VALID_LATER, {}, {}, "timeStamp.outsideValidity",
     "timestamp_tsa_outside_validity"),
    ("foreign anchor", {}, {}, dict(foreign=True), "timeStamp.untrusted", "timestamp_tsa_untrusted"),
]


@pytest.mark.parametrize("name,authority_opts,token_opts,verify_opts,status,failure", MUTATIONS,
                         ids=[m[0] for m in MUTATIONS])
def test_each_broken_token_reports_its_first_failing_check(name, authority_opts, token_opts, verify_opts, status,
                                                           failure):
    authority = make_tsa("ES256", slot=20, **authority_opts)
    signed = sign_jpeg_timestamped(authority, token_for=lambda covered: make_token(authority, covered, **token_opts))
    opts = dict(verify_opts)
    anchor = None if opts.pop("no_tsa", False) else authority
    if opts.pop("foreign", False):
        anchor = make_tsa("ES256", slot=21)
    report = verify(signed, anchor, **opts)
    informational = results(report, "informational")
    assert informational[0][0] == status, informational
    assert informational[0][1].endswith(f"({failure})")
    if status == "timeStamp.credentialInvalid":
        assert informational[1] == ("timeStamp.untrusted",
                                    "a trust chain to a TSA anchor could not be built from an unacceptable credential")
    assert codes(report, "success") == []


@pytest.mark.parametrize("signature_alg,signer_digest,ok", [
    ("rsassa_pkcs1v15", "sha256", True),
    ("rsassa_pkcs1v15", "sha512", True),
    ("sha384_rsa", "sha384", True),
    ("sha384_rsa", "sha256", False),
])
def test_rsa_pkcs1_signature_algorithms(signature_alg, signer_digest, ok):
    # rsaEncryption takes its hash from the signer digest; sha384WithRSA must agree with it.
    authority = make_tsa("PS256", slot=40)
    token_for = lambda covered: make_token(authority, covered, rsa_pkcs1=signature_alg, signer_digest=signer_digest)
    report = verify(sign_jpeg_timestamped(authority, token_for=token_for), authority)
    if ok:
        assert codes(report, "success") == ["timeStamp.validated", "timeStamp.trusted"]
    else:
        assert results(report, "informational")[0][1].endswith("(timestamp_signature_invalid)")


def test_tsa_expired_now_but_valid_at_gen_time_is_accepted():
    authority = make_tsa("ES256", slot=41, not_before=NOW - datetime.timedelta(days=30),
                         not_after=NOW - datetime.timedelta(days=1))
    token_for = lambda covered: make_token(authority, covered, gen_time=NOW - datetime.timedelta(days=2))
    report = verify(sign_jpeg_timestamped(authority, token_for=token_for), authority)
    assert codes(report, "success") == ["timeStamp.validated", "timeStamp.trusted"]


def test_signer_key_id_and_unsorted_signed_attributes_verify(tsa_es256):
    # The signature covers the DER (sorted) form; the wire holds them reversed.
    token_for = lambda covered: make_token(tsa_es256, covered, use_key_id=True, reverse_attrs=True)
    report = verify(sign_jpeg_timestamped(tsa_es256, token_for=token_for), tsa_es256)
    assert codes(report, "success") == ["timeStamp.validated", "timeStamp.trusted"]


@pytest.mark.parametrize("listed", [
    pytest.param(lambda tsa: [tsa.leaf_der], id="the authority's certificate twice"),
    pytest.param(lambda tsa: [tsa.root_der, tsa.root_der], id="its root twice beside it"),
])
def test_a_certificate_listed_twice_in_the_token_verifies(tsa_es256, listed):
    # What `openssl ts` writes when its chain file holds the signer too: a SET OF may repeat an element.
    token_for = lambda covered: make_token(tsa_es256, covered, extra_certificates=listed(tsa_es256))
    report = verify(sign_jpeg_timestamped(tsa_es256, token_for=token_for), tsa_es256)
    assert codes(report, "success") == ["timeStamp.validated", "timeStamp.trusted"], report["validation_results"]
    assert codes(report, "informational") == []


@pytest.mark.parametrize("broken", [False, True])
def test_unsorted_signed_attributes_signed_as_written_verify(tsa_es256, broken):
    # Some authorities sign their attributes in the order they write them.
    token_for = lambda covered: make_token(tsa_es256, covered, reverse_attrs=True, sign_as_written=True,
                                           break_signature=broken)
    report = verify(sign_jpeg_timestamped(tsa_es256, token_for=token_for), tsa_es256)
    if broken:
        assert results(report, "informational")[0][1].endswith("(timestamp_signature_invalid)")
    else:
        assert codes(report, "success") == ["timeStamp.validated", "timeStamp.trusted"]


def test_gen_time_with_a_fraction_is_accepted(tsa_es256):
    text = (NOW.strftime("%Y%m%d%H%M%S") + ".5Z").encode()
    token_for = lambda covered: make_token(tsa_es256, covered, gen_time_text=text)
    report = verify(sign_jpeg_timestamped(tsa_es256, token_for=token_for), tsa_es256)
    assert codes(report, "success") == ["timeStamp.validated", "timeStamp.trusted"], report["validation_results"]


def test_validation_time_at_the_end_of_year_9999_does_not_overflow(tsa_es256):
    signed = sign_jpeg_timestamped(tsa_es256)
    report = verify(signed, tsa_es256, validation_time="9999-12-31T23:59:00Z")
    assert codes(report, "success") == ["timeStamp.validated", "timeStamp.trusted"]


def test_gen_time_exactly_300_seconds_ahead_is_accepted(tsa_es256):
    token_for = lambda covered: make_token(tsa_es256, covered, gen_time=NOW + datetime.timedelta(seconds=300))
    signed = sign_jpeg_timestamped(tsa_es256, token_for=token_for)
    report = verify(signed, tsa_es256, validation_time=rfc3339(NOW))
    assert codes(report, "success") == ["timeStamp.validated", "timeStamp.trusted"]


@pytest.mark.parametrize("header,explanation", [
    ({"sigTst": {"tstTokens": [{"val": b"a"}]}, "sigTst2": {"tstTokens": [{"val": b"b"}]}},
     "sigTst and sigTst2 are mutually exclusive; both were present"),
    ({"sigTst2": {"tstTokens": [{"val": b""}]}}, "timestamp header does not have the closed sigTst/sigTst2 shape"),
    ({"sigTst2": {"tstTokens": []}}, "tstTokens does not contain exactly one token"),
    ({"sigTst": {"tstTokens": [{"val": b"\x30\x00"}]}},
     "legacy sigTst response was not a granted RFC 3161 TimeStampResp"),
])
def test_header_problems_are_informational(header, explanation):
    report = verify(sign_jpeg_timestamped(raw_header=header))
    assert results(report, "informational") == [("timeStamp.malformed", explanation)]
    assert "claimSignature.validated" in [e["code"] for e in report["validation_results"]["success"]]


def test_expired_signer_is_judged_at_the_attested_time():
    # The leaf expired yesterday; the token (and the iat) say it signed while valid.
    tsa_es256 = make_tsa("ES256", slot=30, not_before=NOW - datetime.timedelta(days=60))
    signer_pki = make_pki("ES256", not_before=NOW - datetime.timedelta(days=30),
                          not_after=NOW - datetime.timedelta(days=1))
    signed_at = NOW - datetime.timedelta(days=2)
    iat = int(signed_at.timestamp())
    token_for = lambda covered: make_token(tsa_es256, covered, gen_time=signed_at + datetime.timedelta(seconds=5))
    signed = sign_jpeg_timestamped(tsa_es256, pki=signer_pki, token_for=token_for,
                                   cose_options=dict(protected_extra={6: iat}))
    report = verify(signed, tsa_es256)
    success = [e["code"] for e in report["validation_results"]["success"]]
    assert "timeStamp.trusted" in success
    assert "claimSignature.insideValidity" in success
    assert "signingCredential.trusted" in success
    assert codes(report, "informational") == ["timeOfSigning.insideValidity"]
    # Without the TSA anchor there is no attested time: the certificate is judged now.
    report = verify(signed)
    assert "claimSignature.outsideValidity" in [e["code"] for e in report["validation_results"]["failure"]]


def test_iat_after_the_attested_time_is_outside_validity(tsa_es256):
    token_for = lambda covered: make_token(tsa_es256, covered, gen_time=NOW - datetime.timedelta(hours=1))
    signed = sign_jpeg_timestamped(tsa_es256, token_for=token_for,
                                   cose_options=dict(protected_extra={6: int(NOW.timestamp())}))
    assert results(verify(signed, tsa_es256), "informational") == [(
        "timeOfSigning.outsideValidity",
        "the claimed time of signing falls outside the signer chain's validity or is later than the attested "
        "timestamp")]


LEAF_NOT_AFTER = NOW - datetime.timedelta(days=1)
OUTSIDE = ("the claimed time of signing falls outside the signer chain's validity or is later than the attested "
           "timestamp")
INSIDE = "the claimed time of signing falls inside the signer chain's validity"
UNUSABLE = "the protected iat header is not a usable NumericDate"


@pytest.mark.parametrize("name,iat,chain,expected", [
    ("no iat", None, None, []),
    ("iat at notAfter", LEAF_NOT_AFTER.timestamp(), None, [("timeOfSigning.insideValidity", INSIDE)]),
    ("0.9 s past notAfter: whole seconds compared", LEAF_NOT_AFTER.timestamp() + 0.9, None,
     [("timeOfSigning.insideValidity", INSIDE)]),
    ("1 s past notAfter", LEAF_NOT_AFTER.timestamp() + 1, None, [("timeOfSigning.outsideValidity", OUTSIDE)]),
    ("iat 10^20", 1e20, None, [("timeOfSigning.outsideValidity", UNUSABLE)]),
    ("iat as text", "yesterday", None, [("timeOfSigning.outsideValidity", UNUSABLE)]),
    ("undecodable certificate in the chain", LEAF_NOT_AFTER.timestamp(), "junk",
     [("timeOfSigning.outsideValidity", OUTSIDE)]),
    ("empty x5chain", LEAF_NOT_AFTER.timestamp(), "empty", [("timeOfSigning.outsideValidity", OUTSIDE)]),
], ids=lambda v: v if isinstance(v, str) else None)
def test_time_of_signing_against_the_chain(name, iat, chain, expected):
    signer_pki = make_pki("ES256", not_before=NOW - datetime.timedelta(days=30), not_after=LEAF_NOT_AFTER)
    if chain == "junk":
        signer_pki.chain_der = [signer_pki.chain_der[0], b"\x30\x03\x02\x01\x01"]
    elif chain == "empty":
        signer_pki.chain_der = []
    options = {} if iat is None else dict(protected_extra={6: iat})
    signed = sign_jpeg(pki=signer_pki, cose_options=options)
    assert results(verify(signed), "informational") == expected


@pytest.mark.parametrize("offset,expected", [(0, "timeOfSigning.insideValidity"),
                                             (0.001, "timeOfSigning.outsideValidity")])
def test_iat_against_the_attested_time(tsa_es256, offset, expected):
    gen = NOW - datetime.timedelta(minutes=10)
    token_for = lambda covered: make_token(tsa_es256, covered, gen_time=gen)
    signed = sign_jpeg_timestamped(tsa_es256, token_for=token_for,
                                   cose_options=dict(protected_extra={6: gen.timestamp() + offset}))
    assert codes(verify(signed, tsa_es256), "informational") == [expected]


def test_a_time_stamp_assertion_in_another_manifest_attests_the_active_one(tsa_es256):
    signed, holder = sign_jpeg_with_timestamp_assertion(tsa_es256)
    report = verify(signed, tsa_es256)
    assert codes(report, "success") == ["timeStamp.validated", "timeStamp.trusted"]
    assert report["validation_results"]["success"][0]["url"].endswith(signed.label + "/c2pa.signature")


def test_a_malformed_time_stamp_assertion_is_a_failure_and_adds_nothing(tsa_es256):
    signed, holder = sign_jpeg_with_timestamp_assertion(
        tsa_es256, entries_for=lambda label, sig: {label: make_token(tsa_es256, sig), "urn:x": "not bytes"})
    report = verify(signed, tsa_es256)
    assert codes(report, "success") == []
    malformed = [e for e in report["validation_results"]["failure"] if e["code"] == "assertion.timestamp.malformed"]
    assert [(e["url"], e["explanation"]) for e in malformed] == [(
        f"self#jumbf=/c2pa/{holder}/c2pa.assertions/c2pa.time-stamp",
        "c2pa.time-stamp assertion is not a non-empty map of manifest identifiers to tokens, or exceeds verifier "
        "limits")]


GEN = NOW - datetime.timedelta(minutes=10)
IAT = (GEN - datetime.timedelta(minutes=1)).timestamp() + 0.25
IAT_TEXT = rfc3339(GEN - datetime.timedelta(minutes=1)).replace("Z", ".25Z")
MADE = "2025-03-01T10:00:00Z"


def signing_time(report):
    info = report["manifest_report"]["manifests"][report["manifest_report"]["active_manifest"]]["signature_info"]
    return info.get("time"), info.get("time_source"), info.get("time_stamp_authority")


def made(when):
    return {"claim_fields": {"metadata": {"dateTime": when}}}


def stamped(tsa, covered_by=None, cose_options=None):
    """A JPEG whose claim signature carries a token of `tsa` (over other bytes with `covered_by`)."""
    def token_for(covered):
        return make_token(tsa, covered if covered_by is None else covered_by, gen_time=GEN)
    return sign_jpeg_timestamped(tsa, token_for=token_for, cose_options=cose_options)


NAMELESS_TSA = make_tsa("ES256", cn=None, slot=12)
OTHER_TSA = make_tsa("ES256", slot=13)
TRUSTED = "Quillmar Test TSA"


# The time of signing and who gives it, through the report, the library's Signer, the summary line, the
# details (-v) and the tree: a time stamp by an authority on a trust list in use, else one whose token
# verified but whose authority is on no list in use, else what the signer says (iat, else the claim's own
# dateTime). A token that fails for more than its authority's trust tells nothing.
@pytest.mark.parametrize("make,anchor,expected,words", [
    (lambda t: sign_jpeg(), "tsa", (None, None, None), None),
    (lambda t: sign_jpeg(cose_options=dict(protected_extra={6: IAT})), None, (IAT_TEXT, "claimed", None),
     "signer says " + IAT_TEXT),
    (lambda t: sign_jpeg(cose_options=dict(protected_extra={6: 1e20})), None, (None, None, None), None),
    (lambda t: sign_jpeg(**made(MADE)), None, (MADE, "claimed", None), "signer says " + MADE),
    (lambda t: sign_jpeg(**made(cbor2.CBORTag(0, "2025-03-01 11:00:00.5+01:00"))), None,
     ("2025-03-01T11:00:00.5+01:00", "claimed", None), "signer says 2025-03-01T11:00:00.5+01:00"),
    (lambda t: sign_jpeg(cose_options=dict(protected_extra={6: IAT}), **made(MADE)), None,
     (IAT_TEXT, "claimed", None), "signer says " + IAT_TEXT),
    (lambda t: sign_jpeg(**made("yesterday")), None, (None, None, None), None),
    (lambda t: sign_jpeg(claim_fields={"metadata": MADE}), None, (None, None, None), None),
    (lambda t: stamped(t), "tsa", (rfc3339(GEN), "timestamp", TRUSTED),
     '%s, time-stamped by "%s"' % (rfc3339(GEN), TRUSTED)),
    (lambda t: stamped(t, cose_options=dict(protected_extra={6: IAT})), "tsa", (rfc3339(GEN), "timestamp", TRUSTED),
     '%s, time-stamped by "%s"' % (rfc3339(GEN), TRUSTED)),
    (lambda t: stamped(t, cose_options=dict(protected_extra={6: IAT})), None,
     (rfc3339(GEN), "untrusted_timestamp", TRUSTED),
     '%s, time-stamped by "%s", not on a trust list in use' % (rfc3339(GEN), TRUSTED)),
    (lambda t: stamped(t), "other", (rfc3339(GEN), "untrusted_timestamp", TRUSTED),
     '%s, time-stamped by "%s", not on a trust list in use' % (rfc3339(GEN), TRUSTED)),
    (lambda t: stamped(NAMELESS_TSA), None, (rfc3339(GEN), "untrusted_timestamp", None),
     "%s, time-stamped by an authority on no trust list in use" % rfc3339(GEN)),
    (lambda t: stamped(NAMELESS_TSA), "nameless", (rfc3339(GEN), "timestamp", None),
     "%s, time-stamped by a trusted authority" % rfc3339(GEN)),
    (lambda t: stamped(t, covered_by=b"other bytes", cose_options=dict(protected_extra={6: IAT})), None,
     (IAT_TEXT, "claimed", None), "signer says " + IAT_TEXT),
    (lambda t: stamped(t, covered_by=b"other bytes"), "tsa", (None, None, None), None),
], ids=["nothing", "iat", "unusable-iat", "claim-made", "claim-made-tagged-with-offset", "iat-before-claim-made",
        "unreadable-claim-made", "metadata-not-a-map", "trusted-stamp", "trusted-stamp-before-iat",
        "untrusted-stamp-before-iat", "stamp-of-another-authority", "nameless-untrusted-authority",
        "nameless-trusted-authority", "mismatched-stamp-then-iat", "mismatched-stamp-alone"])
def test_the_time_of_signing_and_who_gives_it(tsa_es256, make, anchor, expected, words):
    tsa = {"tsa": tsa_es256, "other": OTHER_TSA, "nameless": NAMELESS_TSA, None: None}[anchor]
    raw = verify(make(tsa_es256), tsa)
    assert signing_time(raw) == expected
    report = Report(json.dumps(raw))
    signer = report.active_manifest.signer
    when, source, authority = expected
    assert (signer.time, signer.time_source, signer.time_stamp_authority) == (parse_time(when), source, authority)
    # The line gives the date alone, whoever gives the time; its source is for -v and the tree.
    dated = re.search(" \u00b7 (\\d{4}-\\d\\d-\\d\\d)", report.summary)
    assert (dated.group(1) if dated else None) == (when[:10] if when and report.ok else None), report.summary
    shown = ["signed: " + words] if words else []
    assert [line for line in details(raw) if line.startswith("signed: ")] == shown
    assert [line.strip() for line in tree(report) if line.strip().startswith("signed: ")] == shown
