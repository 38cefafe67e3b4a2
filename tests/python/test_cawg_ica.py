"""CAWG identity assertions carried by identity claims aggregation credentials
(did:jwk and pinned did:web issuers, status lists)."""
import json

import cbor2
import pytest

import cawg
import cose
import tsa
from test_cawg_identity import builder_with_binding, cawg_entries, entry, results, verify

JWK_ISSUER = cawg.Issuer.jwk("ES256")
WEB_ISSUER = cawg.Issuer.web("did:web:issuer.example", "Ed25519", slot=62)
LIST_URL = "https://issuer.example/status/1"


def ica_report(issuer=JWK_ISSUER, options=None, **kw):
    b = builder_with_binding()
    b.add("cawg.identity", cawg.ica_identity(b, issuer, **kw))
    opts = {"cawg_ica_trusted_issuers": [issuer.did]}
    opts.update(options or {})
    return verify(b, **opts)


def ica_codes(report):
    return [(n, c) for n, c in cawg_entries(report) if c.startswith("cawg.ica.") or c.startswith("cawg.identity.")]


def test_did_jwk_credential_is_valid():
    report = ica_report()
    assert ica_codes(report) == [("success", "cawg.ica.credential_valid")]
    details = entry(report, "cawg.ica.credential_valid")["details"]
    assert list(details) == ["credential", "issuer", "issuer_metadata", "verified_identities", "trust_source",
                             "timestamp_trusted", "trusted_at"]
    assert details["issuer"] == JWK_ISSUER.did
    assert details["trust_source"] == "direct_issuer"
    assert details["issuer_metadata"]["did_method"] == "jwk"
    assert details["issuer_metadata"]["did_document"]["assertionMethod"] == [JWK_ISSUER.did + "#0"]
    assert details["timestamp_trusted"] is False and details["trusted_at"] is None


@pytest.mark.parametrize("alg", ["ES384", "ES512", "PS256", "Ed25519"])
def test_did_jwk_key_kinds(alg):
    issuer = cawg.Issuer.jwk(alg, slot=70)
    assert ica_codes(ica_report(issuer)) == [("success", "cawg.ica.credential_valid")]


def test_pinned_did_web_issuer():
    docs = {WEB_ISSUER.did: WEB_ISSUER.document}
    report = ica_report(WEB_ISSUER, {"cawg_did_documents": docs, "cawg_ica_trusted_issuers": [],
                                     "cawg_ica_trust_anchors": [WEB_ISSUER.did + "#key-1"]})
    assert ica_codes(report) == [("success", "cawg.ica.credential_valid")]
    assert entry(report, "cawg.ica.credential_valid")["details"]["trust_source"] == "trust_anchor"
    # Not pinned, no store at all: a need for the online step.
    report = ica_report(WEB_ISSUER)
    assert ("failure", "cawg.identity.network_traffic_blocked") in ica_codes(report)
    assert {"kind": "did_document", "did": WEB_ISSUER.did,
            "url": "https://issuer.example/.well-known/did.json"} in report["network"]["needed"]
    # A store without it.
    report = ica_report(WEB_ISSUER, {"cawg_did_documents": {}})
    assert ("failure", "cawg.ica.did_unavailable") in ica_codes(report)


def test_forged_controller_earns_no_trust():
    # The issuer's own document names the anchor as its controller.
    anchor = cawg.Issuer.web("did:web:anchor.example", slot=63)
    forger = cawg.Issuer.web("did:web:forger.example", slot=64, controller=anchor.did)
    docs = {forger.did: forger.document, anchor.did: anchor.document}
    report = ica_report(forger, {"cawg_did_documents": docs, "cawg_ica_trusted_issuers": [],
                                 "cawg_ica_trust_anchors": [anchor.did]})
    assert ica_codes(report) == [("failure", "cawg.ica.untrusted_issuer")]


def test_revocation_through_status_lists():
    status = cawg.status_entry(LIST_URL, 5)
    # W3C form: GZIP, base64url with the multibase prefix, bit 0 the most significant.
    for revoked, outcome in (([5], ("failure", "cawg.ica.credential.revoked")),
                             ([4, 6], ("success", "cawg.ica.credential.not_revoked"))):
        report = ica_report(options={"cawg_ica_status_lists": {LIST_URL: cawg.status_list(revoked)}}, status=status)
        assert outcome in ica_codes(report)
    # The same bits uncompressed in standard base64 are read alike.
    report = ica_report(options={"cawg_ica_status_lists": {LIST_URL: cawg.status_list([5], 64, compress=False)}},
                        status=status)
    assert ("failure", "cawg.ica.credential.revoked") in ica_codes(report)
    # A revoked credential ends the route: no binding or verdict entries.
    assert ica_codes(report)[-1] == ("failure", "cawg.ica.credential.revoked")
    for options, code in (({}, "cawg.ica.revocation.unavailable"),
                          ({"cawg_ica_status_lists": {LIST_URL: "u" + cawg.b64url(b"not gzip")}},
                           "cawg.ica.revocation.unavailable")):
        assert ("failure", code) in ica_codes(ica_report(options=options, status=status)), options
    past_end = ica_report(options={"cawg_ica_status_lists": {LIST_URL: cawg.status_list([], 16)}},
                          status=cawg.status_entry(LIST_URL, 16))
    assert ("failure", "cawg.ica.revocation.unavailable") in ica_codes(past_end)
    assert ("failure", "cawg.ica.revocation.unsupported") in ica_codes(ica_report(status=[]))


def test_credential_dates():
    cases = [
        ({"valid_until": "2000-01-01T00:00:00Z"}, "cawg.ica.valid_until.invalid"),
        ({"valid_from": "2999-01-01T00:00:00Z"}, "cawg.ica.valid_from.invalid"),
        ({"valid_from": None}, "cawg.ica.valid_from.missing"),
        ({"valid_from": "2024-01-01"}, "cawg.ica.valid_from.invalid"),
        ({"valid_from": None, "version": "1.1"}, "cawg.ica.valid_from.missing"),
    ]
    for kw, code in cases:
        codes = ica_codes(ica_report(**kw))
        assert ("failure", code) in codes, kw
        assert ("success", "cawg.ica.credential_valid") not in codes
    missing = entry(ica_report(valid_from=None), "cawg.ica.valid_from.missing")
    assert missing["explanation"] == "2.0 credential lacks its required effective date"
    # Version 1.1 reads issuanceDate and expirationDate.
    assert ica_codes(ica_report(version="1.1")) == [("success", "cawg.ica.credential_valid")]


@pytest.mark.parametrize("name, cose_kw, mutate, expected", [
    ("untagged", {"tag": 17}, None, ["cawg.ica.invalid_cose_sign1"]),
    ("no alg", {"protected_override": cbor2.dumps({3: "application/vc"})}, None, ["cawg.ica.invalid_alg"]),
    ("other content type", {"content_type": "application/vc+ld+json"}, None, ["cawg.ica.invalid_content_type"]),
    ("integer content type", {"content_type": 42}, None, ["cawg.ica.invalid_content_type"]),
    ("no ICA context", {}, lambda vc, p: dict(vc, **{"@context": [cawg.VC2_CONTEXT]}),
     ["cawg.ica.invalid_verifiable_credential"]),
    ("two subjects", {}, lambda vc, p: dict(vc, credentialSubject=[vc["credentialSubject"]] * 2),
     ["cawg.ica.invalid_verifiable_credential"]),
    ("not a DID", {}, lambda vc, p: dict(vc, issuer="https://issuer.example"),
     ["cawg.ica.invalid_issuer", "cawg.ica.untrusted_issuer"]),
    ("unsupported method", {}, lambda vc, p: dict(vc, issuer="did:key:z6Mk"),
     ["cawg.ica.did_unsupported_method", "cawg.ica.untrusted_issuer"]),
    ("asset differs", {}, lambda vc, p: dict(vc, credentialSubject=dict(vc["credentialSubject"], c2paAsset={})),
     ["cawg.ica.signer_payload.mismatch"]),
    ("no identities", {}, lambda vc, p: dict(vc, credentialSubject=dict(vc["credentialSubject"],
                                                                        verifiedIdentities=[])),
     ["cawg.ica.verified_identities.missing"]),
    ("bad identity", {}, lambda vc, p: dict(vc, credentialSubject=dict(
        vc["credentialSubject"], verifiedIdentities=[cawg.verified_identity(uri="no-scheme")])),
     ["cawg.ica.verified_identities.invalid"]),
])
def test_credential_defects(name, cose_kw, mutate, expected):
    b = builder_with_binding()
    payload = cawg.signer_payload(b, sig_type="cawg.identity_claims_aggregation")
    vc = cawg.credential(JWK_ISSUER, payload)
    if mutate:
        vc = mutate(vc, payload)
    b.add("cawg.identity", cawg.identity_value(payload, cawg.ica_cose(JWK_ISSUER, vc, **cose_kw)))
    report = verify(b, cawg_ica_trusted_issuers=[JWK_ISSUER.did])
    assert [c for n, c in ica_codes(report) if n == "failure"] == expected


def test_wrong_key_is_a_signature_mismatch():
    b = builder_with_binding()
    payload = cawg.signer_payload(b, sig_type="cawg.identity_claims_aggregation")
    vc = cawg.credential(JWK_ISSUER, payload)
    other = cawg.Issuer(JWK_ISSUER.did, "ES256", cawg.key_for("ES256", slot=71))
    b.add("cawg.identity", cawg.identity_value(payload, cawg.ica_cose(other, vc)))
    report = verify(b, cawg_ica_trusted_issuers=[JWK_ISSUER.did])
    assert ica_codes(report) == [("failure", "cawg.ica.signature_mismatch")]


def test_signer_payload_member_order_does_not_matter():
    b = builder_with_binding()
    payload = cawg.signer_payload(b, sig_type="cawg.identity_claims_aggregation")
    vc = cawg.credential(JWK_ISSUER, payload)
    asset = vc["credentialSubject"]["c2paAsset"]
    vc["credentialSubject"]["c2paAsset"] = dict(reversed(list(asset.items())))
    b.add("cawg.identity", cawg.identity_value(payload, cawg.ica_cose(JWK_ISSUER, vc)))
    report = verify(b, cawg_ica_trusted_issuers=[JWK_ISSUER.did])
    assert ica_codes(report) == [("success", "cawg.ica.credential_valid")]


def test_online_did_web_fetch_is_guarded(monkeypatch):
    # A did:web issuer on a loopback address: the need is tried and refused by the address policy.
    monkeypatch.setenv("QUILLMAR_C2PA_TELEMETRY", "off")
    issuer = cawg.Issuer.web("did:web:127.0.0.1%3A9", slot=65)
    report = ica_report(issuer, {"online": True})
    (request,) = [r for r in report["network"]["requests"] if r["purpose"] == "did_document"]
    assert request["url"] == "https://127.0.0.1:9/.well-known/did.json"
    assert request["outcome"] == "blocked"
    assert ("failure", "cawg.identity.network_traffic_blocked") in ica_codes(report)


ICA_TSA = tsa.make_tsa("ES256", slot=34)


def stamped_cose(vc, header="sigTst2", tokens=1):
    cose_bytes = cawg.ica_cose(JWK_ISSUER, vc)
    prot, _, payload, sig = cbor2.loads(cose_bytes).value
    token = tsa.make_token(ICA_TSA, cose.countersignature_structure(prot, sig))
    return cbor2.dumps(cbor2.CBORTag(18, [prot, {header: {"tstTokens": [{"val": token}] * tokens}}, payload, sig]))


TS_TEXT = {"cawg.ica.time_stamp.validated": "RFC 3161 sigTst2 timestamp verified over the ICA COSE signature",
           "cawg.ica.time_stamp.invalid": "identity COSE timestamp is malformed, untrusted, or uses the forbidden v1 "
                                          "sigTst header"}


@pytest.mark.parametrize("header, tokens, options, want", [
    ("sigTst2", 1, {"tsa_trust_pem": ICA_TSA.trust_pem}, ("success", "cawg.ica.time_stamp.validated")),
    ("sigTst2", 1, {"tsa_trust_pem": tsa.make_tsa("ES256", slot=35).trust_pem},
     ("failure", "cawg.ica.time_stamp.invalid")),
    ("sigTst2", 1, {"no_default_trust": True}, ("failure", "cawg.ica.time_stamp.invalid")),
    ("sigTst2", 2, {"tsa_trust_pem": ICA_TSA.trust_pem}, ("failure", "cawg.ica.time_stamp.invalid")),
    # Only the countersignature header is read on a credential.
    ("sigTst", 1, {"tsa_trust_pem": ICA_TSA.trust_pem}, None),
], ids=["trusted", "foreign anchor", "no TSA anchors", "two tokens", "v1 header"])
def test_credential_time_stamp(header, tokens, options, want):
    b = builder_with_binding()
    payload = cawg.signer_payload(b, sig_type="cawg.identity_claims_aggregation")
    b.add("cawg.identity", cawg.identity_value(payload, stamped_cose(cawg.credential(JWK_ISSUER, payload), header,
                                                                     tokens)))
    report = verify(b, cawg_ica_trusted_issuers=[JWK_ISSUER.did], **options)
    codes = ica_codes(report)
    assert [c for c in codes if ".time_stamp." in c[1]] == ([want] if want else [])
    if want:
        assert entry(report, want[1])["explanation"] == TS_TEXT[want[1]]
    valid = want is None or want[0] == "success"
    assert (("success", "cawg.ica.credential_valid") in codes) is valid
    if valid:
        details = entry(report, "cawg.ica.credential_valid")["details"]
        assert details["timestamp_trusted"] is (want is not None)
