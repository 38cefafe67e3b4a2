"""Claim and assertion-store defects, end to end: each one's code, url and
explanation in the report, none of them for a well-formed claim, and the
version verdict."""

import hashlib
import json

import cbor2
import pytest

import containers
import cose
import jumbf
from claims import ClaimBuilder, action, actions, assertion_url, created_actions, data_hash, ingredient
from pki import make_pki
from signer import sign_jpeg

from quillmar_c2pa import _native

PKI = make_pki("ES256")
JPEG = containers.make_jpeg(2, 2)


def builder(**kw):
    b = ClaimBuilder(**kw)
    b.add("c2pa.actions.v2" if b.version == 2 else "c2pa.actions", created_actions())
    b.add("c2pa.hash.data", data_hash(hashlib.sha256(JPEG).digest()))
    return b


def verify(b, claim=None, strict=False, pki=PKI, extra=()):
    claim_bytes = b.claim_cbor(claim)
    signature = cose.sign1(pki.alg, pki.leaf_key, claim_bytes, pki.chain_der)
    store = jumbf.manifest_store([b.manifest(signature, claim_cbor=claim_bytes, extra=extra)])
    options = {"trust_pem": pki.trust_pem, "strict_conformance": strict}
    return json.loads(_native.verify_detached_bytes(JPEG, store, "image/jpeg", json.dumps(options)))


def results(report):
    return report["manifest_report"]["validation_results"]["activeManifest"]


def entries(report, kind="failure"):
    return [(e["code"], e["url"], e["explanation"]) for e in results(report)[kind]]


def sig_uri(b):
    return f"self#jumbf=/c2pa/{b.label}/c2pa.signature"


def test_well_formed_claim_has_no_findings():
    b = builder()
    report = verify(b)
    assert entries(report) == []
    codes = [e[0] for e in entries(report, "success")]
    assert codes.count("assertion.hashedURI.match") == 2
    assert report["manifest_report"]["validation_state"] == "Trusted"
    verdict = report["manifest_report"]["version_verdict"]
    assert verdict["claim_generation"] == 2
    assert verdict["declared_spec_version"] is None
    assert verdict["validated_under"] == "2.4"
    assert [e["version"] for e in verdict["evaluations"]] == ["1.4", "2.0", "2.1", "2.2", "2.3", "2.4"]
    assert verdict["evaluations"][0]["reasons"] == ["claim is v2 (c2pa.claim.v2); introduced in 2.0"]


def _duplicate(b):
    claim = b.claim_map()
    claim["created_assertions"].append(b.hashed_uri("c2pa.actions.v2"))
    return claim, [("claim.malformed", sig_uri(b), "claim declares assertion 'c2pa.actions.v2' more than once")]


def _undeclared(b):
    b.add("c2pa.thumbnail.claim.jpeg", b"\xff\xd8", declare=False)
    url = assertion_url(b.label, "c2pa.thumbnail.claim.jpeg")
    return None, [("assertion.undeclared", url,
                   "assertion 'c2pa.thumbnail.claim.jpeg' is present in the assertion store but absent from the claim")]


def _missing(b):
    claim = b.claim_map()
    claim["created_assertions"].append({"url": assertion_url(b.label, "c2pa.ingredient.v3"), "hash": b"\0" * 32})
    url = assertion_url(b.label, "c2pa.ingredient.v3")
    return claim, [("assertion.missing", url, "referenced assertion 'c2pa.ingredient.v3' not found in manifest")]


def _mismatch(b):
    claim = b.claim_map()
    claim["created_assertions"][1]["hash"] = b"\1" * 32
    url = assertion_url(b.label, "c2pa.hash.data")
    return claim, [("assertion.hashedURI.mismatch", url,
                    "hashed uri mismatch: self#jumbf=c2pa.assertions/c2pa.hash.data")]


def _outside(b):
    claim = b.claim_map()
    other = "self#jumbf=/c2pa/urn:c2pa:other/c2pa.assertions/c2pa.thumbnail.claim.jpeg"
    claim["created_assertions"].append({"url": other, "hash": b"\0" * 32})
    return claim, [("assertion.outsideManifest", other,
                    "assertion reference names a location outside the current manifest")]


def _empty_actions(b):
    b.replace("c2pa.actions.v2", actions([]))
    return None, [("assertion.action.malformed", sig_uri(b), "c2pa.actions.v2 has an empty actions array")]


def _unnamed_action(b):
    b.replace("c2pa.actions.v2", actions([created_actions()["actions"][0], {"when": "now"}]))
    return None, [("assertion.action.malformed", sig_uri(b), "c2pa.actions.v2 action 1 has no action")]


def _watermark_without_soft_binding(b):
    b.replace("c2pa.actions.v2", actions([created_actions()["actions"][0], action("c2pa.watermarked")]))
    return None, [("assertion.action.softBindingMissing", sig_uri(b),
                   "c2pa.watermarked has no c2pa.soft-binding assertion in this manifest")]


def _redacted_binding(b):
    claim = b.claim_map()
    uri = "self#jumbf=/c2pa/urn:c2pa:ingredient/c2pa.assertions/c2pa.hash.data"
    claim["redacted_assertions"] = [uri]
    return claim, [("assertion.hardBinding.redacted", uri,
                    "assertion 'c2pa.hash.data' in manifest 'urn:c2pa:ingredient' may not be redacted")]


def _redacted_own(b):
    claim = b.claim_map()
    uri = "self#jumbf=c2pa.assertions/c2pa.thumbnail.claim.jpeg"
    claim["redacted_assertions"] = [uri]
    return claim, [("assertion.selfRedacted", f"self#jumbf=/c2pa/{b.label}/c2pa.claim.v2",
                    f"claim redacts an assertion of its own manifest: '{uri}'")]


def _bad_label(b):
    b.label = b.label + ":has space"
    return b.claim_map(), [("claim.malformed", sig_uri(b), f"claim box label invalid: {b.label}")]


def _missing_field(b):
    claim = b.claim_map()
    del claim["instanceID"]
    return claim, [("claim.malformed", sig_uri(b), "claim missing required field(s): instanceID")]


def _empty_list(*dropped):
    # An assertion list that is there but empty is named as empty, not as missing.
    def make(b):
        claim = b.claim_map()
        claim["created_assertions"] = []
        for key in dropped:
            del claim[key]
        missing = f"claim missing required field(s): {', '.join(dropped)}; " if dropped else "claim "
        return claim, [("claim.malformed", sig_uri(b), missing + "required field is empty: created_assertions")]
    return make


def _two_bindings(b):
    b.add("c2pa.hash.boxes", {"boxes": []})
    return None, [("assertion.multipleHardBindings", f"self#jumbf=/c2pa/{b.label}/c2pa.assertions",
                   "claim declares more than one supported primary hard binding")]


def _two_claim_boxes(b):
    second = jumbf.claim(b.claim_cbor(), "c2pa.claim")
    return None, [("claim.multiple", sig_uri(b), "2 claim boxes in manifest (expected 1)")], [second]


def _two_parents(b):
    b.add("c2pa.ingredient.v3", ingredient("parentOf"))
    b.add("c2pa.ingredient.v3__2", ingredient("parentOf"))
    return None, [("manifest.multipleParents", f"self#jumbf=/c2pa/{b.label}",
                   "manifest declares more than one parent ingredient")]


def _bad_json(b):
    b.add("stds.schema-org.CreativeWork", kind="json", payload=b'{"author": ')
    return None, [("assertion.json.invalid", assertion_url(b.label, "stds.schema-org.CreativeWork"),
                   "assertion 'stds.schema-org.CreativeWork' JSON could not be decoded")]


def _without_content(uuid, children, kind_name):
    # The claim vouches for the box, but nothing in it can be read: the
    # ingredient's link would otherwise never be checked.
    def make(b):
        b.add("c2pa.ingredient.v3", kind=uuid, payload=children)
        return None, [(f"assertion.{kind_name.lower()}.invalid", assertion_url(b.label, "c2pa.ingredient.v3"),
                       f"assertion 'c2pa.ingredient.v3' {kind_name} could not be decoded")]
    return make


INGREDIENT_THUMBNAIL = "self#jumbf=/c2pa/urn:c2pa:ingredient/c2pa.assertions/c2pa.thumbnail.ingredient.jpeg"


def _with_redaction_action(b, reason, target):
    fields = {"parameters": {"redacted": target}}
    if reason is not None:
        fields["reason"] = reason
    b.replace("c2pa.actions.v2", actions([created_actions()["actions"][0], action("c2pa.redacted", **fields)]))


def _redaction(reason, target, listed=True):
    def make(b):
        _with_redaction_action(b, reason, target(b))
        claim = b.claim_map()
        if listed:
            claim["redacted_assertions"] = [INGREDIENT_THUMBNAIL]
        return claim, [("assertion.action.redactionMismatch", sig_uri(b),
                        "c2pa.redacted does not resolve its redacted assertion")]
    return make


def test_redaction_action_matches_a_redaction_of_the_claim():
    # What an action redacts lives in an ingredient's manifest, listed in the
    # claim's redacted_assertions; it can never resolve inside this manifest.
    b = builder()
    _with_redaction_action(b, "c2pa.PII.present", INGREDIENT_THUMBNAIL)
    claim = b.claim_map()
    claim["redacted_assertions"] = [INGREDIENT_THUMBNAIL]
    assert "assertion.action.redactionMismatch" not in [e[0] for e in entries(verify(b, claim))]


PRESERVATION = "c2pa.alternative-content-representation"


def _preservation(b, parameters, label=PRESERVATION):
    value = {"type": "exif.originalPreservationImage"}
    if parameters is not None:
        value["parameters"] = parameters
    b.add(label, value)


def _embedded(b, target="c2pa.actions.v2", digest=None):
    ref = b.hashed_uri(target)
    if digest is not None:
        ref["hash"] = digest
    return {"embeddedOriginalPreservationImage": ref}


def _two_preservations(b):
    _preservation(b, _embedded(b))
    _preservation(b, _embedded(b), label=PRESERVATION + "__2")
    text = "manifest contains more than one original preservation representation"
    return None, [("assertion.alternativeContentRepresentation.malformed", assertion_url(b.label, label), text)
                  for label in (PRESERVATION, PRESERVATION + "__2")]


def _preservation_defect(parameters, code, text):
    def make(b):
        _preservation(b, parameters(b))
        return None, [(code, assertion_url(b.label, PRESERVATION), text)]
    return make


MALFORMED_REPRESENTATION = "assertion.alternativeContentRepresentation.malformed"


DEFECTS = {
    "duplicate declaration": _duplicate,
    "undeclared assertion": _undeclared,
    "missing reference": _missing,
    "digest mismatch": _mismatch,
    "outside the manifest": _outside,
    "empty actions": _empty_actions,
    "unnamed action": _unnamed_action,
    "watermark without soft binding": _watermark_without_soft_binding,
    "redacted hard binding": _redacted_binding,
    "redaction of its own assertion": _redacted_own,
    "bad label": _bad_label,
    "missing field": _missing_field,
    "empty assertion list": _empty_list(),
    "missing field beside an empty assertion list": _empty_list("instanceID"),
    "two hard bindings": _two_bindings,
    "two claim boxes": _two_claim_boxes,
    "two parent ingredients": _two_parents,
    "undecodable JSON assertion": _bad_json,
    "CBOR assertion without a content box": _without_content(jumbf.CBOR_ASSERTION, [], "CBOR"),
    "CBOR assertion holding a JSON box": _without_content(
        jumbf.CBOR_ASSERTION, [jumbf.json_box(b'{"relationship": "parentOf"}')], "CBOR"),
    "JSON assertion holding a CBOR box": _without_content(
        jumbf.JSON_ASSERTION, [jumbf.cbor_box(cbor2.dumps({"relationship": "parentOf"}))], "JSON"),
    "redaction without a reason": _redaction(None, lambda b: INGREDIENT_THUMBNAIL),
    "redaction the claim does not list": _redaction("c2pa.PII.present", lambda b: INGREDIENT_THUMBNAIL, listed=False),
    # An assertion of this manifest is not a redaction the claim records.
    "redaction of an own assertion": _redaction("c2pa.PII.present", lambda b: b.uri("c2pa.hash.data")),
    "two preservation representations": _two_preservations,
    "preservation without parameters": _preservation_defect(
        lambda b: None, MALFORMED_REPRESENTATION, "alternative content representation has no parameters"),
    "preservation with both references": _preservation_defect(
        lambda b: dict(_embedded(b), multiAssetPartIndex=0), MALFORMED_REPRESENTATION,
        "alternative content must contain exactly one representation reference"),
    "preservation part without a multi-asset hash": _preservation_defect(
        lambda b: {"multiAssetPartIndex": 0}, MALFORMED_REPRESENTATION,
        "multiAssetPartIndex requires a c2pa.hash.multi-asset assertion"),
    "preservation outside the manifest": _preservation_defect(
        lambda b: {"embeddedOriginalPreservationImage": {"url": assertion_url(b.label, "c2pa.thumbnail.claim.jpeg"),
                                                         "hash": b"\0" * 32}},
        MALFORMED_REPRESENTATION, "embedded representation does not resolve inside the manifest"),
    "preservation digest mismatch": _preservation_defect(
        lambda b: _embedded(b, digest=b"\1" * 32), "assertion.alternativeContentRepresentation.hashMismatch",
        "embedded representation hash does not match"),
}


@pytest.mark.parametrize("name", list(DEFECTS))
def test_defect_reported_with_code_url_and_explanation(name):
    b = builder()
    claim, want, *extra = DEFECTS[name](b)
    report = verify(b, claim, extra=extra[0] if extra else ())
    found = entries(report)
    for entry in want:
        assert entry in found, found
    # The same entries lead the report's validation_status.
    status = [(e["code"], e["url"], e["explanation"]) for e in report["manifest_report"]["validation_status"]]
    assert status == found
    assert report["manifest_report"]["validation_state"] == "Invalid"


def test_preservation_representation_that_resolves_is_a_match():
    b = builder()
    _preservation(b, _embedded(b))
    report = verify(b)
    assert entries(report) == []
    assert ("assertion.alternativeContentRepresentation.match", assertion_url(b.label, PRESERVATION),
            "alternative content representation validated") in entries(report, "success")
    assert report["manifest_report"]["validation_state"] == "Trusted"


@pytest.mark.parametrize("strict", [False, True])
def test_non_semver_spec_version(strict):
    b = builder(generator={"name": "g", "specVersion": "2.1"})
    report = verify(b, strict=strict)
    entry = ("claim.malformed" if strict else "com.quillmar.claim.specVersionNotSemver", sig_uri(b),
             "claim_generator_info.specVersion '2.1' is not a SemVer value")
    assert entry in entries(report, "failure" if strict else "informational")
    assert report["manifest_report"]["version_verdict"]["declared_spec_version"] == "2.1"
    # A structural failure withholds claimSignature.validated, not insideValidity.
    success = [e[0] for e in entries(report, "success")]
    assert ("claimSignature.validated" in success) != strict
    assert "claimSignature.insideValidity" in success


@pytest.mark.parametrize("tampered", [False, True], ids=["intact", "tampered"])
@pytest.mark.parametrize("strict", [False, True], ids=["default", "strict"])
def test_expired_leaf_validates_only_in_the_default_profile(strict, tampered):
    expired = make_pki("ES256", leaf_variant="expired")
    asset = sign_jpeg("ES256", pki=expired).asset
    if tampered:
        asset = containers.flip_byte(asset, containers.image_data_offset(asset))
    options = {"trust_pem": expired.trust_pem, "strict_conformance": strict}
    report = json.loads(_native.verify_bytes(asset, "image/jpeg", json.dumps(options)))
    success = [e[0] for e in entries(report, "success")]
    failure = [e[0] for e in entries(report)]
    assert "claimSignature.outsideValidity" in failure
    assert ("claimSignature.validated" in success) != strict
    # The signature verified, so what it signs is checked in both profiles: the binding too.
    assert "assertion.hashedURI.match" in success
    assert report["hard_binding"] == ("mismatch" if tampered else "match")
    assert ("assertion.dataHash.mismatch" in failure) == tampered


@pytest.mark.parametrize("declared,validated_under", [("2.1.0", "2.1"), ("2.1.0-rc.1", "2.1"), ("2.1.1", "2.4"),
                                                      ("9.9.0", "2.4")])
def test_version_verdict_follows_the_declared_version(declared, validated_under):
    b = builder(generator={"name": "g", "specVersion": declared})
    verdict = verify(b)["manifest_report"]["version_verdict"]
    assert verdict["declared_spec_version"] == declared
    assert verdict["validated_under"] == validated_under


def test_v1_claim_content_digest_counts_only_for_v1():
    # Older generators hashed the content box alone; v2 claims may not.
    for version in (1, 2):
        b = builder(version=version)
        label = "c2pa.actions" if version == 1 else "c2pa.actions.v2"
        claim = b.claim_map()
        key = "assertions" if version == 1 else "created_assertions"
        content = jumbf.payload_of(jumbf.payload_of(b.box(label))[len(jumbf.description(jumbf.CBOR_ASSERTION, label)):])
        claim[key][0]["hash"] = hashlib.sha256(content).digest()
        report = verify(b, claim)
        codes = {e[0]: e for e in entries(report, "success") + entries(report)
                 if e[1] == assertion_url(b.label, label)}
        expected = "assertion.hashedURI.match" if version == 1 else "assertion.hashedURI.mismatch"
        assert expected in codes, codes


def test_strict_profile_reports_the_target_version_nonconformance():
    b = builder(version=1)
    report = verify(b, strict=True)
    entry = ("com.quillmar.conformance.specVersionNonConformant", sig_uri(b),
             "manifest does not conform to target spec 2.4: claim is v1 (c2pa.claim); 2.x manifests require claim v2")
    assert entry in entries(report)
    assert entry not in entries(verify(b), "informational") + entries(verify(b))


def test_many_references_to_one_large_ingredient_stay_cheap():
    # 10^5 action references to one 4 MiB ingredient: hashed once, not 10^5 times.
    b = ClaimBuilder()
    b.add("c2pa.ingredient.v3", {"relationship": "componentOf", "blob": b"\7" * (4 << 20)})
    ref = b.hashed_uri("c2pa.ingredient.v3")
    placed = action("c2pa.placed", parameters={"ingredients": [ref] * 100000})
    b.add("c2pa.actions.v2", actions([created_actions()["actions"][0], placed]))
    b.add("c2pa.hash.data", data_hash(hashlib.sha256(JPEG).digest()))
    report = verify(b)
    # Only the inner-reference bound speaks; every action reference resolved.
    assert entries(report) == [("claim.malformed", assertion_url(b.label, "c2pa.actions.v2"),
                                "assertion reference count exceeds verifier bound (4096)")]
    assert "claimSignature.validated" in [e[0] for e in entries(report, "success")]


def _link(url):
    return {"url": url, "alg": "sha256", "hash": b"\0" * 32}


@pytest.mark.parametrize("fields, kind, want", [
    # An ingredient that brought no credentials along is only noted.
    ({"relationship": "componentOf"}, "informational",
     ("ingredient.unknownProvenance", "ingredient 'c2pa.ingredient.v3' has no C2PA manifest")),
    ({"relationship": "inputTo"}, None, None),
    ({"relationship": "componentOf", "activeManifest": _link("self#jumbf=/c2pa/urn:c2pa:absent")}, "failure",
     ("ingredient.manifest.missing", "ingredient references manifest 'urn:c2pa:absent' not in store")),
    ({"relationship": "componentOf", "activeManifest": _link("self#jumbf=/c2pa/urn:c2pa:absent/c2pa.claim")},
     "failure", ("ingredient.manifest.missing", "ingredient activeManifest does not resolve to a manifest")),
    ({"relationship": "componentOf", "c2pa_manifest": _link("self#jumbf=c2pa.claim")}, "failure",
     ("ingredient.manifest.missing", "ingredient activeManifest does not resolve to a manifest")),
])
def test_ingredient_links(fields, kind, want):
    b = builder()
    b.add("c2pa.ingredient.v3", ingredient(**fields))
    report = verify(b)
    ingredient_codes = {k: [(c, x) for c, _, x in entries(report, k) if c.startswith("ingredient.")]
                        for k in ("success", "informational", "failure")}
    expected = {"success": [], "informational": [], "failure": []}
    if kind is not None:
        expected[kind] = [want]
    assert ingredient_codes == expected
    url = [u for c, u, _ in entries(report, kind) if c == want[0]][0] if kind else None
    if kind == "informational":
        assert url == assertion_url(b.label, "c2pa.ingredient.v3")
    elif kind == "failure":
        assert url == fields.get("activeManifest", fields.get("c2pa_manifest"))["url"]
    assert report["manifest_report"]["validation_state"] == ("Invalid" if kind == "failure" else "Trusted")
