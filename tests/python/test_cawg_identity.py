"""CAWG identity assertions with X.509 credentials, signed in the tests."""
import datetime
import hashlib
import json
import types

import cbor2
import pytest
from cryptography.x509.oid import ObjectIdentifier

import cawg
import claims
import cose
import jumbf
import ocsp
import signer
import tsa
import updates
from pki import NOW, make_pki
from quillmar_c2pa import _native as native

CLAIM_PKI = make_pki("ES256")
OTHER_EKU = ObjectIdentifier("1.3.6.1.4.1.99999.1")


def builder_with_binding():
    b = claims.ClaimBuilder()
    b.add("c2pa.actions.v2", claims.created_actions())
    b.add("c2pa.hash.data", claims.data_hash(hashlib.sha256(cawg.ASSET).digest()))
    return b


def verify(builder, **options):
    options.setdefault("trust_pem", CLAIM_PKI.trust_pem)
    store, _, _ = signer.sign_builder(builder, CLAIM_PKI)
    return json.loads(native.verify_detached_bytes(cawg.ASSET, store, "image/jpeg", json.dumps(options)))


def results(report):
    return report["manifest_report"]["validation_results"]["activeManifest"]


def cawg_entries(report, label=None):
    """(list name, code) of the CAWG entries, optionally of one assertion."""
    out = []
    for name in ("success", "informational", "failure"):
        for e in results(report)[name]:
            if ("cawg." in e["code"]) and (label is None or e["url"] == label):
                out.append((name, e["code"]))
    return out


def entry(report, code):
    for name in ("success", "informational", "failure"):
        for e in results(report)[name]:
            if e["code"] == code:
                return e
    raise AssertionError(f"{code} not reported: {cawg_entries(report)}")


DOC = cawg.identity_pki("document_signing")
SMIME = cawg.identity_pki("smime", slot=41)


def test_document_signing_identity_is_trusted():
    b = builder_with_binding()
    b.add("cawg.identity", cawg.x509_identity(b, DOC))
    report = verify(b, cawg_trust_pem=DOC.trust_pem)
    assert cawg_entries(report) == [
        ("success", "cawg.x509.signature.validated"),
        ("success", "cawg.x509.credential.trusted"),
        ("success", "cawg.x509.signature.inside_validity"),
        ("success", "cawg.identity.trusted"),
        ("informational", "cawg.x509.ocsp.skipped"),
    ]
    summary = entry(report, "cawg.identity.trusted")
    assert summary["url"] == "cawg.identity"
    details = summary["details"]
    assert list(details) == ["trust_source", "accepted_eku", "certificate_policy", "trusted_at", "timestamp_trusted",
                             "revocation_status", "payload_encoding"]
    assert details["trust_source"] == "document_signing"
    assert details["accepted_eku"] == "1.3.6.1.5.5.7.3.36"
    assert details["certificate_policy"] is None
    assert details["timestamp_trusted"] is False
    assert details["payload_encoding"] == "canonical"
    assert details["revocation_status"] in ("not_checked", "skipped")
    assert report["validation_state"] != "Invalid"


def test_smime_identity_under_a_caller_anchor():
    b = builder_with_binding()
    b.add("cawg.identity", cawg.x509_identity(b, SMIME))
    details = entry(verify(b, cawg_trust_pem=SMIME.trust_pem), "cawg.identity.trusted")["details"]
    assert details["trust_source"] == "caller_supplied"
    assert details["accepted_eku"] == "1.3.6.1.5.5.7.3.4"
    assert details["certificate_policy"] == cawg.SMIME_POLICY


def test_allowed_certificate_is_trusted_without_a_path():
    b = builder_with_binding()
    b.add("cawg.identity", cawg.x509_identity(b, DOC))
    details = entry(verify(b, cawg_allowed_certs_pem=DOC.leaf_pem, no_default_trust=True),
                    "cawg.identity.trusted")["details"]
    assert details["trust_source"] == "allowed_list"


@pytest.mark.parametrize("pki, options, outcome", [
    # Nothing configured: well formed, with the reason.
    (DOC, {"no_default_trust": True}, ("well-formed", "document_signing_anchor_required")),
    # An S/MIME policy outside the accepted six, under a configured anchor: a failure.
    (cawg.identity_pki("smime", policies=("2.23.140.1.5.2.1",), slot=42), "own", ("untrusted",
                                                                               "smime_policy_not_accepted")),
    # Neither key purpose.
    (cawg.identity_pki("smime", eku=[OTHER_EKU], slot=43), "own", ("untrusted", "eku_not_accepted")),
    (cawg.identity_pki("smime", eku=[OTHER_EKU], slot=43), {"no_default_trust": True},
     ("well-formed", "eku_not_accepted")),
    # A document-signing leaf under an anchor that is not its own.
    (DOC, {"cawg_trust_pem": SMIME.trust_pem}, ("untrusted", "document_signing_anchor_required")),
])
def test_trust_model_refusals(pki, options, outcome):
    if options == "own":
        options = {"cawg_trust_pem": pki.trust_pem}
    b = builder_with_binding()
    b.add("cawg.identity", cawg.x509_identity(b, pki))
    report = verify(b, **options)
    kind, reason = outcome
    if kind == "well-formed":
        details = entry(report, "cawg.identity.well-formed")["details"]
        assert details["trust_source"] == "none" and details["trusted_at"] is None
        assert details["trust_failure"] == reason
    else:
        e = entry(report, "cawg.x509.credential.untrusted")
        assert e["details"] == {"reason": reason}
        assert not any(code.startswith("cawg.identity.") for _, code in cawg_entries(report))


def test_expired_identity_chain_is_outside_validity():
    import datetime
    from pki import NOW
    old = cawg.identity_pki(not_before=NOW - datetime.timedelta(days=30), not_after=NOW - datetime.timedelta(days=2),
                            slot=44)
    b = builder_with_binding()
    b.add("cawg.identity", cawg.x509_identity(b, old))
    # Allowed one by one, so the trust model accepts it without a path.
    report = verify(b, cawg_allowed_certs_pem=old.leaf_pem, no_default_trust=True)
    codes = cawg_entries(report)
    assert ("success", "cawg.x509.credential.trusted") in codes
    assert ("failure", "cawg.x509.signature.outside_validity") in codes
    # Under an anchor the path itself is refused at the trusted time.
    report = verify(b, cawg_trust_pem=old.trust_pem)
    assert entry(report, "cawg.x509.credential.untrusted")["details"] == {"reason": "document_signing_anchor_required"}
    assert not any(c in ("cawg.identity.trusted", "cawg.identity.well-formed") for _, c in codes)


def test_legacy_field_order_retry():
    b = builder_with_binding()
    # Keys out of canonical (length-first) order: referenced_assertions before sig_type.
    payload = {"referenced_assertions": cawg.hard_binding_refs(b), "sig_type": "cawg.x509.cose"}
    b.add("cawg.identity", cawg.x509_identity(b, DOC, payload=payload, legacy=True))
    lenient = verify(b, cawg_trust_pem=DOC.trust_pem)
    assert ("informational", "com.quillmar.cawg.legacyProfile") in cawg_entries(lenient)
    assert entry(lenient, "cawg.identity.trusted")["details"]["payload_encoding"] == "legacy-field-order"
    for strict in ({"cawg_strict_encoding": True}, {"strict_conformance": True}):
        report = verify(b, cawg_trust_pem=DOC.trust_pem, **strict)
        assert ("failure", "cawg.x509.signature.mismatch") in cawg_entries(report)
        assert ("informational", "com.quillmar.cawg.legacyProfile") not in cawg_entries(report)


def test_signature_failures():
    b = builder_with_binding()
    b.add("cawg.identity", cawg.x509_identity(b, DOC, sign_bytes=b"something else"))
    b.add("cawg.identity__2", cawg.x509_identity(b, DOC, cose_options={"cose_alg": -257}))
    report = verify(b, cawg_trust_pem=DOC.trust_pem)
    first = cawg_entries(report, "cawg.identity")
    assert first[-1] == ("failure", "cawg.x509.signature.mismatch")
    assert ("informational", "cawg.x509.ocsp.skipped") in first
    assert cawg_entries(report, "cawg.identity__2") == [("failure", "cawg.x509.algorithm.unsupported")]


def test_identity_time_stamp_header_v1_is_malformed():
    b = builder_with_binding()
    b.add("cawg.identity", cawg.x509_identity(b, DOC, cose_options={"unprotected": {"sigTst": {"tstTokens": [
        {"val": b"\x30\x00"}]}}}))
    report = verify(b, cawg_trust_pem=DOC.trust_pem)
    e = entry(report, "cawg.x509.time_stamp.malformed")
    assert e["explanation"] == "the identity time stamp is malformed and is ignored (identity_sig_tst_v1)"
    assert entry(report, "cawg.identity.trusted")["details"]["timestamp_trusted"] is False


def ref(b, label, **changes):
    r = b.hashed_uri(label)
    r.update(changes)
    return r


def shape_cases():
    """(name, assertion value maker, expected (code, explanation or reason))."""
    def sign(payload):
        return cawg.x509_signature(DOC, payload)

    def make(refs=None, **kw):
        def build(b):
            payload = cawg.signer_payload(b, refs(b) if refs else None)
            payload.update(kw.pop("payload_extra", {}))
            return cawg.identity_value(payload, sign(payload), **kw)
        return build

    return [
        ("duplicate hashed uri", make(lambda b: [b.hashed_uri("c2pa.hash.data")] * 2),
         ["cawg.identity.assertion.duplicate"]),
        ("missing assertion", make(lambda b: [b.hashed_uri("c2pa.hash.data"),
                                              ref(b, "c2pa.actions.v2", hash=b"\1" * 32)]),
         [("cawg.identity.assertion.mismatch", "missing_assertion")]),
        ("no hard binding", make(lambda b: [b.hashed_uri("c2pa.actions.v2")]),
         ["cawg.identity.hard_binding_missing"]),
        ("wrong hard binding hash", make(lambda b: [ref(b, "c2pa.hash.data", hash=b"\2" * 32)]),
         [("cawg.identity.assertion.mismatch", "missing_assertion"), "cawg.identity.hard_binding_incorrect"]),
        ("pad1 missing", make(pad1=None), ["cawg.identity.pad.invalid"]),
        ("pad2 not zero", make(pad2=b"\x01"), ["cawg.identity.pad.invalid"]),
        ("empty role", make(payload_extra={"role": []}),
         [("cawg.identity.cbor.invalid", "signer_payload violates the CAWG Identity 1.3 CDDL")]),
        ("empty alg", make(lambda b: [dict(b.hashed_uri("c2pa.hash.data"), alg="")]),
         [("cawg.identity.cbor.invalid", "signer_payload violates the CAWG Identity 1.3 CDDL")]),
        ("sig_type case", make(payload_extra={"sig_type": "CAWG.x509.cose"}),
         [("cawg.identity.sig_type.unknown", "unsupported identity signature type: CAWG.x509.cose")]),
        ("no signer_payload", lambda b: {"signature": b"x", "pad1": b""},
         [("cawg.identity.cbor.invalid", "signer_payload is missing")]),
        ("empty signature", lambda b: cawg.identity_value(cawg.signer_payload(b), b""),
         [("cawg.identity.cbor.invalid", "signature is empty")]),
    ]


@pytest.mark.parametrize("name, make, expected", shape_cases(), ids=[c[0] for c in shape_cases()])
def test_identity_assertion_defects(name, make, expected):
    b = builder_with_binding()
    b.add("cawg.identity", make(b))
    report = verify(b, cawg_trust_pem=DOC.trust_pem)
    got = [e for e in results(report)["failure"] if e["url"] == "cawg.identity"]
    want = []
    for item in expected:
        want.append(item if isinstance(item, tuple) else (item, None))
    assert len(got) == len(want), got
    for e, (code, text) in zip(got, want):
        assert e["code"] == code
        if text is not None:
            assert text in (e["explanation"], (e.get("details") or {}).get("reason"))
    assert not any(c in ("cawg.identity.trusted", "cawg.identity.well-formed") for _, c in cawg_entries(report))


@pytest.mark.parametrize("claim_form, identity_form", [
    ("relative", "absolute"), ("absolute", "relative"), ("unslashed", "relative"), ("relative", "unslashed")])
def test_identity_references_in_another_url_form_than_the_claim(claim_form, identity_form):
    # Writers differ in the form of the urls they sign; the claim's and the
    # identity's name the same assertions of this manifest either way.
    b = claims.ClaimBuilder(relative_urls=claim_form == "relative", unslashed_urls=claim_form == "unslashed")
    b.add("c2pa.actions.v2", claims.created_actions())
    b.add("c2pa.hash.data", claims.data_hash(hashlib.sha256(cawg.ASSET).digest()))
    forms = {"relative": lambda label: f"self#jumbf=c2pa.assertions/{label}",
             "absolute": lambda label: claims.assertion_url(b.label, label),
             "unslashed": lambda label: claims.unslashed(claims.assertion_url(b.label, label))}
    refs = [dict(b.hashed_uri(label), url=forms[identity_form](label)) for label in ("c2pa.actions.v2", "c2pa.hash.data")]
    b.add("cawg.identity", cawg.x509_identity(b, DOC, referenced=refs))
    report = verify(b, cawg_trust_pem=DOC.trust_pem)
    assert [c for n, c in cawg_entries(report) if n == "failure"] == []
    assert ("success", "cawg.identity.trusted") in cawg_entries(report)


@pytest.mark.parametrize("listed", [True, False])
def test_identity_references_an_assertion_of_an_ingredients_manifest(listed):
    # The identity names an assertion of the ingredient's manifest: present
    # when that manifest's claim lists it as signed, missing otherwise.
    ing = claims.ClaimBuilder()
    ing.add("c2pa.actions.v2", claims.created_actions())
    ing.add("c2pa.hash.data", claims.data_hash(hashlib.sha256(b"the ingredient").digest()))
    ing_claim = ing.claim_cbor()
    ing_sig = cose.sign1(CLAIM_PKI.alg, CLAIM_PKI.leaf_key, ing_claim, CLAIM_PKI.chain_der)
    ing_manifest = ing.manifest(ing_sig, claim_cbor=ing_claim)
    active, signature = updates.links(ing.label, ing_manifest, ing_sig)
    b = builder_with_binding()
    b.add("c2pa.ingredient.v3", claims.ingredient("componentOf", activeManifest=active, claimSignature=signature))
    taken = ing.hashed_uri("c2pa.actions.v2")
    if not listed:
        taken["hash"] = b"\1" * 32
    b.add("cawg.identity", cawg.x509_identity(b, DOC, referenced=cawg.hard_binding_refs(b) + [taken]))
    claim = b.claim_cbor()
    store = jumbf.manifest_store([ing_manifest, b.manifest(cose.sign1(CLAIM_PKI.alg, CLAIM_PKI.leaf_key, claim,
                                                                      CLAIM_PKI.chain_der), claim_cbor=claim)])
    options = {"trust_pem": CLAIM_PKI.trust_pem, "cawg_trust_pem": DOC.trust_pem}
    report = json.loads(native.verify_detached_bytes(cawg.ASSET, store, "image/jpeg", json.dumps(options)))
    assert "ingredient.manifest.validated" in [e["code"] for e in results(report)["success"]]
    failures = [(e["code"], (e.get("details") or {}).get("reason")) for e in results(report)["failure"]
                if e["url"] == "cawg.identity"]
    if listed:
        assert failures == [] and ("success", "cawg.identity.trusted") in cawg_entries(report)
    else:
        assert failures == [("cawg.identity.assertion.mismatch", "missing_assertion")]


# ---- identities in the manifests of ingredients ----


def signed(b, update=False):
    claim = b.claim_cbor()
    signature = cose.sign1(CLAIM_PKI.alg, CLAIM_PKI.leaf_key, claim, CLAIM_PKI.chain_der)
    return updates.Manifest(b.label, b.manifest(signature, claim_cbor=claim, update=update), claim, signature, b)


def linked(child, relationship="componentOf"):
    active, signature = updates.links(child.label, child.manifest, child.signature)
    return claims.ingredient(relationship, activeManifest=active, claimSignature=signature)


def put_identity(b, referenced=None):
    value = cawg.x509_identity(b, DOC, referenced=referenced)
    try:
        b.replace("cawg.identity", value)
    except KeyError:
        b.add("cawg.identity", value)


def ingredient_holding_an_identity(shape):
    """The report of a store whose active manifest links an ingredient with an identity of its own,
    and the label of the ingredient's manifest."""
    options = {"trust_pem": CLAIM_PKI.trust_pem, "cawg_trust_pem": DOC.trust_pem}
    if shape == "parent-of-an-update":
        parent = updates.standard_jpeg(CLAIM_PKI, then=put_identity)
        asset = updates.embed(parent.base, [parent.manifest, updates.update_manifest(CLAIM_PKI, parent).manifest])
        return json.loads(native.verify_bytes(asset, "image/jpeg", json.dumps(options))), parent.label
    top = builder_with_binding()
    ing = builder_with_binding()
    before = []
    referenced = {"no-hard-binding": [ing.hashed_uri("c2pa.actions.v2")]}
    if shape == "names-another-ingredient":
        sibling = signed(builder_with_binding())
        before.append(sibling.manifest)
        top.add("c2pa.ingredient.v3__2", linked(sibling))
        referenced[shape] = cawg.hard_binding_refs(ing) + [sibling.builder.hashed_uri("c2pa.actions.v2")]
    if shape == "names-its-own-ingredient":
        grand = signed(builder_with_binding())
        before.append(grand.manifest)
        ing.add("c2pa.ingredient.v3", linked(grand))
        referenced[shape] = cawg.hard_binding_refs(ing) + [grand.builder.hashed_uri("c2pa.actions.v2")]
    put_identity(ing, referenced.get(shape))
    held = signed(ing)
    if shape == "signature-fails":
        signature = cose.sign1(CLAIM_PKI.alg, CLAIM_PKI.leaf_key, held.claim + b"\0", CLAIM_PKI.chain_der)
        held = updates.Manifest(ing.label, ing.manifest(signature, claim_cbor=held.claim), held.claim, signature, ing)
    if shape == "content-altered":
        ing.replace("c2pa.actions.v2", claims.created_actions(None))
        held = updates.Manifest(ing.label, ing.manifest(held.signature, claim_cbor=held.claim), held.claim,
                                held.signature, ing)
    top.add("c2pa.ingredient.v3", linked(held))
    store = jumbf.manifest_store([*before, held.manifest, signed(top).manifest])
    return json.loads(native.verify_detached_bytes(cawg.ASSET, store, "image/jpeg", json.dumps(options))), ing.label


TRUSTED_IDENTITY = [
    ("success", "cawg.x509.signature.validated"),
    ("success", "cawg.x509.credential.trusted"),
    ("success", "cawg.x509.signature.inside_validity"),
    ("success", "cawg.identity.trusted"),
    ("informational", "cawg.x509.ocsp.skipped"),
]


@pytest.mark.parametrize("shape, found, failing", [
    ("trusted", TRUSTED_IDENTITY, None),
    ("parent-of-an-update", TRUSTED_IDENTITY, None),
    # An identity names what the ingredient's own links reach, and nothing else.
    ("names-its-own-ingredient", TRUSTED_IDENTITY, None),
    ("names-another-ingredient", [("failure", "cawg.identity.assertion.mismatch")], None),
    ("no-hard-binding", [("failure", "cawg.identity.hard_binding_missing")], None),
    # As for the active manifest: only a manifest whose signature holds, with no other failure, is asked.
    ("signature-fails", [], "claimSignature.mismatch"),
    ("content-altered", [], "assertion.hashedURI.mismatch"),
])
def test_identities_of_ingredients_are_reported_in_their_deltas(shape, found, failing):
    report, holder = ingredient_holding_an_identity(shape)
    deltas = report["manifest_report"]["validation_results"].get("ingredientDeltas") or []
    entries = [(name, e) for d in deltas for name in ("success", "informational", "failure")
               for e in d["validationDeltas"][name] if e["code"].startswith("cawg.")]
    assert [(name, e["code"]) for name, e in entries] == found
    assert {e["url"] for _, e in entries} <= {claims.assertion_url(holder, "cawg.identity")}
    # Neither the active manifest's list nor its verdict speaks of them.
    assert cawg_entries(report) == []
    assert report["validation_state"] == "Trusted"
    assert report["manifest_report"]["provenance_verdict"].get("ingredient_failure", {}).get("code") == failing


def test_identities_of_ingredients_are_checked_up_to_a_bound():
    # A chain of 17 ingredients holding 64 identities each: the first 16 fill
    # the 1024 identity checks the ingredients get, the 17th is not asked.
    per, ceiling = 64, 1024
    below = None
    manifests = []
    for _ in range(ceiling // per + 1):
        b = builder_with_binding()
        if below is not None:
            b.add("c2pa.ingredient.v3", linked(below))
        value = cawg.x509_identity(b, DOC)
        for k in range(per):
            b.add("cawg.identity" if k == 0 else "cawg.identity__%d" % (k + 1), value)
        below = signed(b)
        manifests.append(below)
    top = builder_with_binding()
    top.add("c2pa.ingredient.v3", linked(below))
    store = jumbf.manifest_store([m.manifest for m in manifests] + [signed(top).manifest])
    options = {"trust_pem": CLAIM_PKI.trust_pem, "cawg_trust_pem": DOC.trust_pem}
    report = json.loads(native.verify_detached_bytes(cawg.ASSET, store, "image/jpeg", json.dumps(options)))
    checked = {e["url"].split("/")[2] for d in report["manifest_report"]["validation_results"]["ingredientDeltas"]
               for e in d["validationDeltas"]["success"] if e["code"] == "cawg.identity.trusted"}
    # The walk takes the newest first.
    assert checked == {m.label for m in manifests[1:]}
    limit = entry(report, "com.quillmar.ingredient.graphLimitExceeded")
    assert limit["details"] == {"limit": "identity checks", "ceiling": ceiling}
    assert limit["url"] == "self#jumbf=/c2pa/" + top.label
    assert report["validation_state"] == "Trusted" and cawg_entries(report) == []


def test_duplicate_map_key_nested_in_a_reference():
    b = builder_with_binding()
    good = cawg.x509_identity(b, DOC)
    # Rename the "hash" key of the reference to "url": two "url" keys in one map.
    raw = cbor2.dumps(good).replace(b"\x64hash", b"\x63url", 1)
    b.add("cawg.identity", payload=raw)
    report = verify(b, cawg_trust_pem=DOC.trust_pem)
    # Not valid CBOR, as any assertion that repeats a key: the manifest is invalid, not the identity alone.
    e = entry(report, "assertion.cbor.invalid")
    assert e["url"] == b.uri("cawg.identity") and report["validation_state"] == "Invalid"
    assert cawg_entries(report) == []


def test_identity_references_and_cycles():
    b = builder_with_binding()
    # cawg.identity__1 and __2 reference each other; __3 references __4, which references nothing else.
    b.add("cawg.identity__4", cawg.x509_identity(b, DOC))
    for label in ("cawg.identity__1", "cawg.identity__2"):
        b.add(label, {"placeholder": True})
    b.add("cawg.identity__3", cawg.x509_identity(b, DOC, referenced=cawg.hard_binding_refs(b) + [
        b.hashed_uri("cawg.identity__4")]))
    one = cawg.identity_value(cawg.signer_payload(b, cawg.hard_binding_refs(b) + [
        {"url": b.uri("cawg.identity__2"), "hash": b"\0" * 32}]), b"sig", b"")
    two = cawg.identity_value(cawg.signer_payload(b, cawg.hard_binding_refs(b) + [
        {"url": b.uri("cawg.identity__1"), "hash": b"\0" * 32}]), b"sig", b"")
    b.replace("cawg.identity__1", one)
    b.replace("cawg.identity__2", two)
    report = verify(b, cawg_trust_pem=DOC.trust_pem)
    for label, reason in (("cawg.identity__1", "reference_cycle"), ("cawg.identity__2", "reference_cycle"),
                          ("cawg.identity__3", "identity_assertion_reference")):
        (e,) = [e for e in results(report)["failure"]
                if e["url"] == label and e["code"] == "cawg.identity.assertion.mismatch"]
        assert e["details"] == {"reason": reason}
    assert ("success", "cawg.identity.trusted") in cawg_entries(report, "cawg.identity__4")


def test_identity_count_limit():
    b = builder_with_binding()
    value = cawg.x509_identity(b, DOC)
    for i in range(65):
        b.add(f"cawg.identity__{i + 1}", value)
    report = verify(b, cawg_trust_pem=DOC.trust_pem)
    assert cawg_entries(report) == [("failure", "cawg.identity.cbor.invalid")]
    assert entry(report, "cawg.identity.cbor.invalid")["explanation"] == \
        "manifest has 65 CAWG identities; maximum is 64"


def test_other_failures_suppress_identity_checks():
    b = builder_with_binding()
    b.add("cawg.identity", cawg.x509_identity(b, DOC))
    b.replace("c2pa.hash.data", claims.data_hash(b"\0" * 32))
    b.replace("cawg.identity", cawg.x509_identity(b, DOC))
    report = verify(b, cawg_trust_pem=DOC.trust_pem)
    assert any(e["code"] == "assertion.dataHash.mismatch" for e in results(report)["failure"])
    assert cawg_entries(report) == []


# ---- revocation, time stamps and time of signing of the identity signature ----

# The identity leaf's issuer is its root, which answers for it.
DOC_RESPONDER = types.SimpleNamespace(leaf=DOC.leaf, intermediate=DOC.root, intermediate_key=DOC.root_key,
                                      root_key=DOC.root_key)


def ocsp_der(status):
    return ocsp.response(DOC_RESPONDER, status=status)


def stapled_identity(status, stamped=True):
    # Stapled evidence is weighed at the identity's attested time, here its own time stamp.
    if stamped:
        return lambda b: identity_time_stamp(b, TSA, **ocsp.stapled(ocsp_der(status)))
    return lambda b: cawg.x509_identity(b, DOC, cose_options=ocsp.stapled(ocsp_der(status)))


def online(status):
    return {"ocsp_responses": ocsp.supplied(DOC_RESPONDER, ocsp_der(status))}


UNREACHABLE = {"ocsp_unreachable": [ocsp.fingerprint(DOC.leaf)]}
REVOKED = ("failure", "cawg.identity.credential_revoked",
           "verified OCSP evidence reports the identity signing certificate revoked")


@pytest.mark.parametrize("make, options, want", [
    (None, online("good"), ("success", "cawg.x509.ocsp.not_revoked",
                            "online OCSP response reports the identity leaf not revoked")),
    (None, online("revoked"), REVOKED),
    (None, online("unknown"), ("informational", "cawg.x509.ocsp.unknown",
                               "the OCSP responder reports an unknown status for the identity certificate")),
    (None, UNREACHABLE, ("informational", "cawg.x509.ocsp.inaccessible",
                         "the OCSP responder for the identity certificate returned no usable response")),
    (stapled_identity("good"), {}, ("success", "cawg.x509.ocsp.not_revoked",
                                    "verified OCSP evidence reports the identity leaf not revoked")),
    (stapled_identity("revoked"), {}, REVOKED),
    # Without an attested time the stapled answer cannot be placed in its window.
    (stapled_identity("good", stamped=False), {}, ("informational", "cawg.x509.ocsp.skipped",
                                                   "no online OCSP check was performed, and stapled evidence did not "
                                                   "establish the identity leaf status")),
    # A live answer outranks what was stapled; the summary still tells what the stapled evidence said.
    (stapled_identity("revoked"), online("good"), ("success", "cawg.x509.ocsp.not_revoked",
                                                   "online OCSP response reports the identity leaf not revoked")),
], ids=["online good", "online revoked", "online unknown", "unreachable", "stapled good", "stapled revoked",
        "stapled without a time", "online good over stapled revoked"])
def test_identity_revocation_outcomes(make, options, want):
    b = builder_with_binding()
    b.add("cawg.identity", (make or (lambda b: cawg.x509_identity(b, DOC)))(b))
    report = verify(b, cawg_trust_pem=DOC.trust_pem, tsa_trust_pem=TSA.trust_pem, **options)
    kind, code, text = want
    assert entry(report, code)["explanation"] == text
    assert (kind, code) in cawg_entries(report)
    ocsp_codes = [c for _, c in cawg_entries(report) if ".ocsp." in c or c == REVOKED[1]]
    assert ocsp_codes == [code]
    summaries = [c for _, c in cawg_entries(report) if c in ("cawg.identity.trusted", "cawg.identity.well-formed")]
    if want == REVOKED:
        # Revocation ends the identity's checks.
        assert summaries == []
    else:
        assert summaries == ["cawg.identity.trusted"]
    if make is not None and options:
        assert entry(report, "cawg.identity.trusted")["details"]["revocation_status"] == "leaf_revoked"


def identity_time_stamp(b, authority, token_for=None, tokens=None, **cose_options):
    """A DOC identity whose signature carries a sigTst2 header: one token made
    by token_for(covered) (a good one of `authority` by default), or the raw
    `tokens` list."""
    value = cawg.x509_identity(b, DOC, cose_options=cose_options or None)
    if tokens is not None:
        item = cbor2.loads(value["signature"])
        prot, unprot, payload, sig = item.value
        unprot = dict(unprot, sigTst2={"tstTokens": [{"val": t} for t in tokens]})
        value["signature"] = cbor2.dumps(cbor2.CBORTag(18, [prot, unprot, payload, sig]))
    else:
        value["signature"] = tsa.timestamp_signature(value["signature"], None,
                                                     token_for or (lambda c: tsa.make_token(authority, c)))
    return value


TSA = tsa.make_tsa("ES256", slot=30)
TSA_LATER = tsa.make_tsa("ES256", slot=31, not_before=NOW + datetime.timedelta(days=2),
                         not_after=NOW + datetime.timedelta(days=30))
TSA_EKU_NOT_CRITICAL = tsa.make_tsa("ES256", slot=32, eku_critical=False)
TS = "cawg.x509.time_stamp."


@pytest.mark.parametrize("authority, make, anchor, want", [
    (TSA, None, TSA, [
        ("success", TS + "validated",
         "the RFC 3161 token's signature and message imprint validated against the identity signature"),
        ("success", TS + "trusted", "the time stamping authority chains to a supplied TSA trust anchor")]),
    (TSA, lambda c: tsa.make_token(TSA, c + b"x"), TSA, [
        ("informational", TS + "mismatch", "the identity time stamp's signature or message imprint did not match and "
                                           "is ignored (timestamp_imprint_mismatch)")]),
    (TSA, None, tsa.make_tsa("ES256", slot=33), [
        ("informational", TS + "untrusted", "the identity time stamping authority is untrusted or used an algorithm "
                                            "outside the allowed list, and is ignored (timestamp_tsa_untrusted)")]),
    (TSA_EKU_NOT_CRITICAL, None, TSA_EKU_NOT_CRITICAL, [
        ("informational", TS + "credential_invalid",
         "the identity time stamping authority's certificate is invalid (timestamp_eku_invalid)"),
        ("informational", TS + "untrusted", "a trust chain to a TSA anchor could not be built from an invalid "
                                            "credential")]),
    (TSA_LATER, None, TSA_LATER, [
        ("informational", TS + "outside_validity", "the attested time falls outside the TSA chain's validity window "
                                                   "and is ignored (timestamp_tsa_outside_validity)")]),
    (TSA, "two tokens", TSA, [
        ("informational", TS + "malformed",
         "the identity time stamp is malformed and is ignored (identity_sig_tst2_token_count)")]),
], ids=["trusted", "imprint mismatch", "foreign anchor", "invalid credential", "outside validity", "two tokens"])
def test_identity_time_stamp_outcomes(authority, make, anchor, want):
    b = builder_with_binding()
    if make == "two tokens":
        token = tsa.make_token(authority, b"whatever")
        value = identity_time_stamp(b, authority, tokens=[token, token])
    else:
        value = identity_time_stamp(b, authority, token_for=make)
    b.add("cawg.identity", value)
    report = verify(b, cawg_trust_pem=DOC.trust_pem, tsa_trust_pem=anchor.trust_pem)
    got = [(k, e["code"], e["explanation"]) for k in ("success", "informational", "failure")
           for e in results(report)[k] if e["code"].startswith(TS)]
    assert got == want
    # A failed identity time stamp is ignored, never a failure of the identity.
    details = entry(report, "cawg.identity.trusted")["details"]
    assert details["timestamp_trusted"] is (want[0][0] == "success")


TOS = "cawg.x509.time_of_signing."
GEN_TIME = NOW - datetime.timedelta(minutes=5)


@pytest.mark.parametrize("iat, stamped, want", [
    (None, False, None),
    (int(NOW.timestamp()) - 60, False, "inside_validity"),
    (0, False, "outside_validity"),  # long before the chain was issued
    (-1, False, "outside_validity"),  # not a NumericDate
    (int(GEN_TIME.timestamp()), True, "inside_validity"),
    (int(GEN_TIME.timestamp()) + 1, True, "outside_validity"),  # later than the attested time
], ids=["no iat", "inside", "before the chain", "negative", "at the attested time", "after the attested time"])
def test_identity_time_of_signing(iat, stamped, want):
    b = builder_with_binding()
    options = {"protected_extra": {6: iat}} if iat is not None else {}
    if stamped:
        value = identity_time_stamp(b, TSA, token_for=lambda c: tsa.make_token(TSA, c, gen_time=GEN_TIME),
                                    **options)
    else:
        value = cawg.x509_identity(b, DOC, cose_options=options or None)
    b.add("cawg.identity", value)
    report = verify(b, cawg_trust_pem=DOC.trust_pem, tsa_trust_pem=TSA.trust_pem)
    got = [(k, c) for k, c in cawg_entries(report) if c.startswith(TOS)]
    assert got == ([] if want is None else [("informational", TOS + want)])
    if stamped:
        assert ("success", TS + "validated") in cawg_entries(report)
    assert ("success", "cawg.identity.trusted") in cawg_entries(report)
