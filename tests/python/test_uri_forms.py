"""Manifests whose absolute JUMBF urls lack the slash after "self#jumbf="
("self#jumbf=c2pa/<manifest>/...", as some signers write them) read exactly
as their twins written in the rooted form "self#jumbf=/c2pa/...": each pair
is signed with the same labels and must get the same findings, which report
urls in the rooted form."""
import hashlib
import json

import pytest

import cawg
import claims
import signer
import updates
from claims import assertion_url, ingredient, signature_url
from pki import NOW, make_pki

from quillmar_c2pa import _native

PKI = make_pki("ES256")
DOC = cawg.identity_pki("document_signing")
OTHER = "urn:c2pa:0b7e1c2d-0000-4000-8000-00000000aaaa"


def form(url, unslashed):
    return claims.unslashed(url) if unslashed else url


def verify(asset, detached=None, **options):
    # One validation time for both twins, which their findings may carry.
    options = json.dumps({"trust_pem": PKI.trust_pem, "validation_time": NOW.isoformat(), **options})
    if detached is not None:
        return json.loads(_native.verify_detached_bytes(asset, detached, "image/jpeg", options))
    return json.loads(_native.verify_bytes(asset, "image/jpeg", options))


def builder(unslashed, label, signature=None, **kw):
    # The rooted twin names its claim signature in the long form too.
    signature = form(signature_url(signature or label), unslashed)
    b = claims.ClaimBuilder(label=label, unslashed_urls=unslashed, signature_ref=signature, **kw)
    b.add("c2pa.actions.v2", claims.created_actions())
    return b


def signed_jpeg(unslashed, label, **kw):
    return signer.sign_builder_jpeg(builder(unslashed, label, **kw), PKI).asset


# ---- the cases: each builds one asset in the form asked for and verifies it ----

def intact_v2(unslashed):
    return verify(signed_jpeg(unslashed, "urn:c2pa:0b7e1c2d-0000-4000-8000-000000000001"))


def intact_v1(unslashed):
    return verify(signed_jpeg(unslashed, "urn:c2pa:0b7e1c2d-0000-4000-8000-000000000002", version=1))


def tampered_assertion(unslashed):
    asset = signed_jpeg(unslashed, "urn:c2pa:0b7e1c2d-0000-4000-8000-000000000003")
    assert asset.count(b"c2pa.created") == 1
    return verify(asset.replace(b"c2pa.created", b"c2pa.cropped"))


def tampered_image_byte(unslashed):
    asset = bytearray(signed_jpeg(unslashed, "urn:c2pa:0b7e1c2d-0000-4000-8000-000000000004"))
    asset[-3] ^= 0x01  # entropy-coded data after the store, before EOI
    return verify(bytes(asset))


def reference_to_another_manifest(unslashed):
    class Builder(claims.ClaimBuilder):
        def claim_map(self):
            claim = super().claim_map()
            claim["created_assertions"].append({"url": form(assertion_url(OTHER, "c2pa.actions.v2"), unslashed),
                                                "hash": bytes(32)})
            return claim

    label = "urn:c2pa:0b7e1c2d-0000-4000-8000-000000000005"
    b = Builder(label=label, unslashed_urls=unslashed, signature_ref=form(signature_url(label), unslashed))
    b.add("c2pa.actions.v2", claims.created_actions())
    return verify(signer.sign_builder_jpeg(b, PKI).asset)


def signature_reference_to_another_manifest(unslashed):
    return verify(signed_jpeg(unslashed, "urn:c2pa:0b7e1c2d-0000-4000-8000-000000000006", signature=OTHER))


def ingredient_links(unslashed):
    # The child's malformed time-stamp assertion is ignored only when the link names the child.
    child = updates.standard_jpeg(PKI, label="urn:c2pa:0b7e1c2d-0000-4000-8000-000000000007",
                                  extra=[("c2pa.time-stamp", "not a map")])
    active, signature = updates.links(child.label, child.manifest, child.signature, unslashed)
    # Recorded as the child's examination finds it, so that no delta remains.
    recorded = [{"code": "claimSignature.validated", "url": form(signature_url(child.label), unslashed)}]
    recorded += [{"code": "assertion.hashedURI.match", "url": form(assertion_url(child.label, a), unslashed)}
                 for a in ("c2pa.actions.v2", "c2pa.time-stamp", "c2pa.hash.data")]
    recorded = {"activeManifest": {"success": recorded, "informational": [], "failure": []}}
    label = "urn:c2pa:0b7e1c2d-0000-4000-8000-000000000008"
    thumb = ("c2pa.thumbnail.ingredient.jpeg", b"\xff\xd8 thumbnail \xff\xd9")
    thumbnail = {"url": form(assertion_url(label, thumb[0]), unslashed),
                 "hash": hashlib.sha256(claims.ClaimBuilder().add(*thumb).box_payload(thumb[0])).digest()}
    root = updates.standard_jpeg(PKI, extra=[thumb, ("c2pa.ingredient.v3", ingredient(
        "parentOf", activeManifest=active, claimSignature=signature, validationResults=recorded,
        thumbnail=thumbnail))], before=[child.manifest], label=label, unslashed_urls=unslashed,
        signature_ref=form(signature_url(label), unslashed))
    return verify(updates.embed(root.base, [child.manifest, root.manifest]))


def update_manifest(unslashed):
    std = updates.standard_jpeg(PKI, label="urn:c2pa:0b7e1c2d-0000-4000-8000-000000000009",
                                unslashed_urls=unslashed)
    u = updates.update_manifest(PKI, std, label="urn:c2pa:0b7e1c2d-0000-4000-8000-000000000010",
                                unslashed=unslashed)
    return verify(updates.embed(std.base, [std.manifest, u.manifest]))


def cawg_identity(unslashed, identity_unslashed=None):
    label = "urn:c2pa:0b7e1c2d-0000-4000-8000-000000000011"
    b = builder(unslashed, label)
    b.add("c2pa.hash.data", claims.data_hash(hashlib.sha256(cawg.ASSET).digest()))
    refs = [b.hashed_uri("c2pa.hash.data")]
    if identity_unslashed is not None:
        refs[0]["url"] = form(assertion_url(label, "c2pa.hash.data"), identity_unslashed)
    b.add("cawg.identity", cawg.x509_identity(b, DOC, referenced=refs))
    store, _, _ = signer.sign_builder(b, PKI)
    return verify(cawg.ASSET, store, cawg_trust_pem=DOC.trust_pem)


def cawg_identity_in_the_other_form(unslashed):
    # The identity names the hard binding in the other form than the claim does.
    return cawg_identity(unslashed, identity_unslashed=not unslashed)


def failure_codes(report):
    return {e["code"] for e in report["manifest_report"]["validation_results"]["activeManifest"]["failure"]}


def success_entries(report):
    return {(e["code"], e["url"]) for e in report["manifest_report"]["validation_results"]["activeManifest"]["success"]}


def trusted(report):
    return report["validation_state"] == "Trusted" and not failure_codes(report)


CASES = [
    (intact_v2, trusted),
    (intact_v1, trusted),
    (tampered_assertion, lambda r: "assertion.hashedURI.mismatch" in failure_codes(r)),
    (tampered_image_byte, lambda r: "assertion.dataHash.mismatch" in failure_codes(r)),
    (reference_to_another_manifest, lambda r: ("assertion.outsideManifest", assertion_url(OTHER, "c2pa.actions.v2"))
     in {(e["code"], e["url"]) for e in r["manifest_report"]["validation_results"]["activeManifest"]["failure"]}),
    (signature_reference_to_another_manifest, lambda r: "claimSignature.missing" in failure_codes(r)),
    (ingredient_links, lambda r: trusted(r) and
     ("ingredient.manifest.validated", "self#jumbf=/c2pa/urn:c2pa:0b7e1c2d-0000-4000-8000-000000000007")
     in success_entries(r) and "ingredientDeltas" not in r["manifest_report"]["validation_results"]),
    (update_manifest, lambda r: trusted(r) and r["hard_binding"] == "match"),
    (cawg_identity, lambda r: trusted(r) and ("cawg.identity.trusted", "cawg.identity") in success_entries(r)),
    (cawg_identity_in_the_other_form, lambda r: trusted(r) and ("cawg.identity.trusted", "cawg.identity")
     in success_entries(r)),
]


def findings(report):
    """What the twins must share: the verdict and every status entry."""
    m = report["manifest_report"]
    return {
        "verdict": [report[k] for k in ("present", "integrity", "signature", "hard_binding", "validation_state")],
        "validation_results": report["validation_results"],
        "manifest_results": m["validation_results"],
        "manifest_status": m["validation_status"],
    }


@pytest.mark.parametrize("case, outcome", CASES, ids=[c.__name__ for c, _ in CASES])
def test_unslashed_manifest_reads_as_its_rooted_twin(case, outcome):
    rooted, unslashed = case(False), case(True)
    assert outcome(rooted), findings(rooted)
    assert findings(unslashed) == findings(rooted)
    assert "self#jumbf=c2pa/" not in json.dumps(findings(unslashed))
