"""Revocation evidence for the claim signer through the real module: responses
made by the cryptography OCSP builder, supplied through ``ocsp_responses``
or stapled in the claim signature."""

import base64
import datetime
import json

import pytest

from quillmar_c2pa import _native
from quillmar_c2pa.report import believable

from ocsp import OCSP_URL, fingerprint, make_ocsp_pki, response, stapled, supplied
from signer import sign_jpeg

NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


@pytest.fixture(scope="module")
def pki():
    return make_ocsp_pki()


@pytest.fixture(scope="module")
def signed(pki):
    return sign_jpeg("ES256", pki=pki)


def verify(asset, pki, **options):
    opts = {"no_default_trust": True, "trust_pem": pki.trust_pem}
    opts.update(options)
    return json.loads(_native.verify_bytes(asset, "image/jpeg", json.dumps(opts)))


def find(report, code):
    """(list name, entry) of every entry with `code`."""
    return [(name, e) for name, entries in report["validation_results"].items() for e in entries
            if e["code"] == code]


def revocation_codes(report):
    return sorted((name, e["code"]) for name, entries in report["validation_results"].items() for e in entries
                  if e["code"].startswith("signingCredential."))


ONLINE = {"source": "online_ocsp"}
NOT_REVOKED = ("success", "signingCredential.ocsp.notRevoked")
REVOKED = ("failure", "signingCredential.ocsp.revoked")
UNKNOWN = ("informational", "signingCredential.ocsp.unknown")
INACCESSIBLE = ("informational", "signingCredential.ocsp.inaccessible")
SKIPPED = ("informational", "signingCredential.ocsp.skipped")


@pytest.mark.parametrize("knobs, expected, revocation", [
    (dict(), NOT_REVOKED, "not_revoked"),
    (dict(responder_id="key"), NOT_REVOKED, "not_revoked"),
    (dict(cert_id_hash="sha256"), NOT_REVOKED, "not_revoked"),
    (dict(by="delegate"), NOT_REVOKED, "not_revoked"),
    (dict(by="delegate", responder_id="key"), NOT_REVOKED, "not_revoked"),
    (dict(by="delegate_no_eku"), INACCESSIBLE, "not_checked"),
    (dict(status="revoked", reason="key_compromise"), REVOKED, "revoked"),
    (dict(status="revoked"), REVOKED, "revoked"),
    (dict(status="unknown"), UNKNOWN, "not_checked"),
    # Without nextUpdate a fetched answer lasts until the same time next day.
    (dict(next_update=None, this_update=NOW - datetime.timedelta(hours=23)), NOT_REVOKED, "not_revoked"),
    (dict(next_update=None, this_update=NOW - datetime.timedelta(hours=25)), INACCESSIBLE, "not_checked"),
    (dict(this_update=NOW - datetime.timedelta(hours=3)), INACCESSIBLE, "not_checked"),  # nextUpdate passed
], ids=["good-by-name", "good-by-key", "sha256-certid", "delegated", "delegated-by-key", "delegated-without-eku",
        "revoked-key-compromise", "revoked-no-reason", "unknown", "no-next-update-23h", "no-next-update-25h",
        "expired"])
def test_supplied_responses(pki, signed, knobs, expected, revocation):
    report = verify(signed.asset, pki, ocsp_responses=supplied(pki, response(pki, **knobs)))
    found = find(report, expected[1])
    assert [name for name, _ in found] == [expected[0]], revocation_codes(report)
    _, entry = found[0]
    assert entry["details"] == ONLINE
    assert entry["url"].endswith(f"{signed.label}/c2pa.signature")
    summary = report["trust"]["revocation"]
    assert summary["status"] == revocation
    if revocation == "not_checked":
        assert summary == {"status": "not_checked", "source": "none", "responder_signature": "not_applicable"}
    else:
        assert summary == {"status": revocation, "source": "online_ocsp", "responder_signature": "valid"}
    # Nothing is asked of the network once the caller answered.
    assert not [n for n in report["network"]["needed"] if n.get("kind") == "ocsp"]


def test_revoked_signer_is_untrusted(pki, signed):
    trusted = verify(signed.asset, pki, ocsp_responses=supplied(pki, response(pki)))
    assert find(trusted, "signingCredential.trusted")
    assert trusted["trust"]["status"] == "valid_for_supplied_material"

    revoked = verify(signed.asset, pki, ocsp_responses=supplied(pki, response(pki, status="revoked",
                                                                               reason="key_compromise")))
    assert not find(revoked, "signingCredential.trusted")
    assert [n for n, _ in find(revoked, "signingCredential.untrusted")] == ["failure"]
    assert revoked["trust"]["status"] == "not_valid_for_supplied_material"


def test_revoked_intermediate_makes_the_signer_untrusted(pki, signed):
    inter = response(pki, status="revoked", subject=pki.intermediate, issuer=pki.root)
    options = {fingerprint(pki.leaf): base64.b64encode(response(pki)).decode(),
               fingerprint(pki.intermediate): base64.b64encode(inter).decode()}
    report = verify(signed.asset, pki, ocsp_responses=options)
    assert find(report, "signingCredential.ocsp.notRevoked")
    untrusted = find(report, "signingCredential.untrusted")
    assert [e["explanation"] for _, e in untrusted] == ["verified OCSP response: CA certificate revoked"]
    assert not find(report, "signingCredential.trusted")


def test_response_for_another_certificate_is_inaccessible(pki, signed):
    other = make_ocsp_pki(slot=8)
    report = verify(signed.asset, pki, ocsp_responses=supplied(pki, response(other)))
    assert [n for n, _ in find(report, "signingCredential.ocsp.inaccessible")] == ["informational"]


def test_unreachable_responder(pki, signed):
    fp = fingerprint(pki.leaf)
    report = verify(signed.asset, pki, ocsp_unreachable=[fp])
    assert [n for n, _ in find(report, "signingCredential.ocsp.inaccessible")] == ["informational"]
    # A response supplied as well is used.
    report = verify(signed.asset, pki, ocsp_unreachable=[fp], ocsp_responses=supplied(pki, response(pki)))
    assert find(report, "signingCredential.ocsp.notRevoked")
    assert not find(report, "signingCredential.ocsp.inaccessible")


def test_no_evidence_is_skipped_and_asks_the_responder(pki, signed):
    report = verify(signed.asset, pki)
    skipped = find(report, "signingCredential.ocsp.skipped")
    assert [n for n, _ in skipped] == ["informational"]
    assert "details" not in skipped[0][1]
    assert report["trust"]["revocation"]["status"] == "not_checked"
    needs = [n for n in report["network"]["needed"] if n.get("kind") == "ocsp"]
    assert needs == [{"kind": "ocsp", "purpose": "claim_signer", "responder_url": OCSP_URL,
                      "certificate_sha256": fingerprint(pki.leaf)}]


def test_signer_without_responder_records_no_need():
    p = make_ocsp_pki(url=None, slot=9)
    report = verify(sign_jpeg("ES256", pki=p).asset, p)
    assert find(report, "signingCredential.ocsp.skipped")
    assert not [n for n in report["network"]["needed"] if n.get("kind") == "ocsp"]


def test_supplied_response_not_base64_is_refused(pki, signed):
    with pytest.raises(ValueError, match="ocsp_responses"):
        verify(signed.asset, pki, ocsp_responses={fingerprint(pki.leaf): "***"})


# Without a time a verified time stamp attests, a stapled good answer says
# nothing of the signing time (skipped), while a revoked one means revoked
# now: the manifest is Invalid, and no one may believe it.
@pytest.mark.parametrize("status, expected", [("good", SKIPPED), ("revoked", REVOKED)])
def test_stapled_without_time_stamp(pki, status, expected):
    asset = sign_jpeg("ES256", pki=pki, cose_options=stapled(response(pki, status=status))).asset
    report = verify(asset, pki)
    assert [e["code"] for e in report["validation_results"]["failure"] + report["validation_results"]["informational"]
            if e["code"].startswith("signingCredential.ocsp.")] == [expected[1]]
    assert [n for n, _ in find(report, expected[1])] == [expected[0]]
    assert report["validation_state"] == ("Trusted" if status == "good" else "Invalid")
    assert believable(report) == (status == "good")


def test_stapled_revoked_without_time_stamp_says_so(pki):
    asset = sign_jpeg("ES256", pki=pki, cose_options=stapled(response(pki, status="revoked"))).asset
    report = verify(asset, pki)
    assert [e["explanation"] for _, e in find(report, "signingCredential.ocsp.revoked")] == [
        "embedded OCSP response: signing certificate revoked, and no trusted time stamp shows the signature "
        "made before the revocation"]
    assert report["trust"]["revocation"] == {"status": "revoked", "source": "embedded_ocsp",
                                             "responder_signature": "valid"}
    assert report["manifest_report"]["provenance_verdict"]["caveats"] == []


def test_too_many_stapled_responses_are_skipped(pki):
    asset = sign_jpeg("ES256", pki=pki, cose_options=stapled(*[response(pki)] * 33)).asset
    report = verify(asset, pki, ocsp_responses=supplied(pki, response(pki)))
    # The embedded evidence is indeterminate; the supplied answer still settles the leaf.
    assert find(report, "signingCredential.ocsp.notRevoked")


# ---------------------------------------------------------------------------
# Stapled responses with a verified time stamp giving the signing time.

from tsa import make_tsa, sign_jpeg_timestamped  # noqa: E402

EMBEDDED_NOT_REVOKED = ("success", "signingCredential.ocsp.notRevoked")
EMBEDDED_REVOKED = ("failure", "signingCredential.ocsp.revoked")


@pytest.fixture(scope="module")
def tsa():
    return make_tsa("ES256", slot=70)


def verify_stapled(pki, tsa, responses, **options):
    signed = sign_jpeg_timestamped(tsa, pki=pki, cose_options=stapled(*responses))
    report = verify(signed.asset, pki, tsa_trust_pem=tsa.trust_pem, **options)
    assert find(report, "timeStamp.validated") or find(report, "timeStamp.trusted"), revocation_codes(report)
    return report


@pytest.mark.parametrize("knobs, expected, revocation", [
    (dict(), EMBEDDED_NOT_REVOKED, "not_revoked"),
    (dict(responder_id="key"), EMBEDDED_NOT_REVOKED, "not_revoked"),
    (dict(cert_id_hash="sha256"), EMBEDDED_NOT_REVOKED, "not_revoked"),
    (dict(by="delegate"), EMBEDDED_NOT_REVOKED, "not_revoked"),
    (dict(by="delegate_no_eku"), SKIPPED, "not_checked"),
    (dict(status="revoked", reason="key_compromise"), EMBEDDED_REVOKED, "revoked"),
    (dict(status="revoked", reason="remove_from_crl"), EMBEDDED_NOT_REVOKED, "not_revoked"),
    (dict(status="unknown"), SKIPPED, "not_checked"),
    # Without nextUpdate a stapled answer covers a signature made within 24 h.
    (dict(next_update=None, this_update=NOW - datetime.timedelta(hours=23)), EMBEDDED_NOT_REVOKED, "not_revoked"),
    (dict(next_update=None, this_update=NOW - datetime.timedelta(hours=25)), SKIPPED, "not_checked"),
], ids=["good-by-name", "good-by-key", "sha256-certid", "delegated", "delegated-without-eku", "revoked",
        "remove-from-crl", "unknown", "no-next-update-23h", "no-next-update-25h"])
def test_stapled_responses(pki, tsa, knobs, expected, revocation):
    report = verify_stapled(pki, tsa, [response(pki, **knobs)])
    found = find(report, expected[1])
    assert [name for name, _ in found] == [expected[0]], revocation_codes(report)
    assert "details" not in found[0][1]
    summary = report["trust"]["revocation"]
    if revocation == "not_checked":
        assert summary == {"status": "not_checked", "source": "none", "responder_signature": "not_applicable"}
    else:
        assert summary == {"status": revocation, "source": "embedded_ocsp", "responder_signature": "valid"}


def test_stapled_revoked_signer(pki, tsa):
    report = verify_stapled(pki, tsa, [response(pki, status="revoked", reason="key_compromise")])
    assert [e["explanation"] for _, e in find(report, "signingCredential.ocsp.revoked")] == [
        "embedded OCSP response: signing certificate revoked at signing"]
    assert not find(report, "signingCredential.trusted")
    assert report["validation_state"] == "Invalid" and not believable(report)
    assert report["trust"]["status"] == "not_valid_for_supplied_material"
    # A supplied online answer takes the leaf's entry over.
    online = verify_stapled(pki, tsa, [response(pki, status="revoked")],
                            ocsp_responses=supplied(pki, response(pki, status="revoked")))
    assert [e.get("details") for _, e in find(online, "signingCredential.ocsp.revoked")] == [ONLINE]
    assert online["trust"]["revocation"]["source"] == "online_ocsp"


# A revoked answer weighed against the time the signature's time stamp gives:
# only a stamp from a trusted authority, before the revocation, lets the
# signature stand.
LATER = NOW + datetime.timedelta(hours=1)  # the validation time, after the revocation below
REVOKED_LATER = dict(status="revoked", revoked_at=NOW + datetime.timedelta(minutes=10),
                     this_update=NOW + datetime.timedelta(minutes=30))


@pytest.mark.parametrize("knobs, tsa_trusted, expected, state", [
    (dict(status="revoked"), True, REVOKED, "Invalid"),          # revoked before the trusted stamp
    (dict(status="revoked"), False, REVOKED, "Invalid"),         # a stamp from an authority not trusted
    (REVOKED_LATER, True, EMBEDDED_NOT_REVOKED, "Trusted"),      # signed before the revocation
    (REVOKED_LATER, False, REVOKED, "Invalid"),                  # no trusted time: revoked now
], ids=["revoked-before-stamp", "untrusted-stamp", "stamp-before-revocation", "untrusted-stamp-before-revocation"])
def test_stapled_revoked_against_the_time_stamp(pki, tsa, knobs, tsa_trusted, expected, state):
    signed = sign_jpeg_timestamped(tsa, pki=pki, cose_options=stapled(response(pki, **knobs)))
    options = {"validation_time": LATER.strftime("%Y-%m-%dT%H:%M:%SZ")}
    if tsa_trusted:
        options["tsa_trust_pem"] = tsa.trust_pem
    report = verify(signed.asset, pki, **options)
    assert bool(find(report, "timeStamp.trusted")) == tsa_trusted
    assert [n for n, _ in find(report, expected[1])] == [expected[0]], revocation_codes(report)
    assert report["validation_state"] == state
    assert believable(report) == (state != "Invalid")


def test_stapled_revoked_intermediate(pki, tsa):
    inter = response(pki, status="revoked", subject=pki.intermediate, issuer=pki.root)
    report = verify_stapled(pki, tsa, [response(pki), inter])
    assert not find(report, "signingCredential.ocsp.notRevoked")
    assert not find(report, "signingCredential.ocsp.revoked")
    assert [e["explanation"] for _, e in find(report, "signingCredential.untrusted")] == [
        "verified OCSP response: CA certificate revoked"]
    assert not find(report, "signingCredential.trusted")


@pytest.mark.parametrize("strict", [False, True])
def test_good_outranks_revoked_only_in_strict_profile(pki, tsa, strict):
    responses = [response(pki, status="revoked", reason="key_compromise"), response(pki)]
    report = verify_stapled(pki, tsa, responses, strict_conformance=strict)
    conflict = find(report, "com.quillmar.ocsp.conflictingRevokedResponse")
    if strict:
        assert [n for n, _ in conflict] == ["informational"]
        assert find(report, "signingCredential.ocsp.notRevoked")
    else:
        assert not conflict
        assert find(report, "signingCredential.ocsp.revoked")


@pytest.mark.parametrize("count", [32, 33])
def test_store_wide_certificate_status_bound(pki, count):
    value = {"ocspVals": [response(pki)]}
    assertions = [(f"c2pa.certificate-status__{i + 1}", "cbor", value) for i in range(count)]
    report = verify(sign_jpeg("ES256", pki=pki, assertions=assertions).asset, pki)
    malformed = [e["explanation"] for _, e in find(report, "claim.malformed")]
    expected = ["store-wide certificate-status evidence exceeds verifier bounds"] if count == 33 else []
    assert malformed == expected
