"""Update manifests through the module: the binding of the standard manifest
their parent chain reaches, with its exclusions moved to the grown store."""
import json

import pytest

import containers
import cose
import jumbf
import updates
from claims import action, actions, ingredient
from pki import make_pki

from quillmar_c2pa import _native

PKI = make_pki("ES256")


def verify(asset, detached=None):
    options = json.dumps({"trust_pem": PKI.trust_pem})
    if detached is not None:
        return json.loads(_native.verify_detached_bytes(asset, detached, "image/jpeg", options))
    return json.loads(_native.verify_bytes(asset, "image/jpeg", options))


def entries(report, kind="failure"):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [(e["code"], e["explanation"]) for e in active[kind]]


def codes(report, kind="failure"):
    return [c for c, _ in entries(report, kind) if not c.startswith("signingCredential.")]


@pytest.fixture(scope="module")
def std():
    return updates.standard_jpeg(PKI)


def test_update_over_a_data_hashed_standard_manifest(std):
    # The store grew by the update manifest: only the adjusted exclusion fits.
    u = updates.update_manifest(PKI, std)
    report = verify(updates.embed(std.base, [std.manifest, u.manifest]))
    assert (report["integrity"], report["hard_binding"], report["signature"]) == ("valid", "match", "valid")
    assert codes(report) == []
    assert "assertion.dataHash.match" in codes(report, "success")
    assert "ingredient.manifest.validated" in codes(report, "success")
    # The same store with the standard manifest active: its exclusion stays put and misses the store.
    report = verify(updates.embed(std.base, [u.manifest, std.manifest]))
    assert report["integrity"] == "invalid"
    assert "assertion.dataHash.mismatch" in codes(report)


def test_two_updates_check_the_intermediate_then_the_binding(std):
    u1 = updates.update_manifest(PKI, std)
    u2 = updates.update_manifest(PKI, u1)
    report = verify(updates.embed(std.base, [std.manifest, u1.manifest, u2.manifest]))
    assert (report["integrity"], report["hard_binding"]) == ("valid", "match")
    assert codes(report, "success").count("ingredient.manifest.validated") == 2

    # A broken link in the intermediate keeps the standard binding unchecked.
    bad = updates.update_manifest(PKI, std, link_hash=b"\0" * 32)
    u2 = updates.update_manifest(PKI, bad)
    report = verify(updates.embed(std.base, [std.manifest, bad.manifest, u2.manifest]))
    assert report["integrity"] == "invalid"
    assert "ingredient.manifest.mismatch" in codes(report)
    assert "assertion.dataHash.match" not in codes(report, "success")


def test_tampered_asset_under_an_update_manifest(std):
    u = updates.update_manifest(PKI, std)
    asset = bytearray(updates.embed(std.base, [std.manifest, u.manifest]))
    asset[-3] ^= 0x01  # inside the entropy-coded data, before EOI
    report = verify(bytes(asset))
    assert (report["integrity"], report["hard_binding"]) == ("invalid", "mismatch")
    assert ("assertion.dataHash.mismatch", "asset hash mismatch") in entries(report)


def test_exclusions_that_cannot_follow_the_store():
    # A detached store leaves no carrier in the asset to move the exclusion to.
    std = updates.standard_jpeg(PKI, containers.make_jpeg(32, 32))
    u = updates.update_manifest(PKI, std)
    report = verify(std.base, detached=jumbf.manifest_store([std.manifest, u.manifest]))
    assert report["integrity"] == "invalid"
    assert ("assertion.dataHash.mismatch",
            "data-hash exclusions cannot be adjusted for the updated manifest store") in entries(report)


def test_parent_chain_findings(std):
    # A broken parent link.
    broken = updates.update_manifest(PKI, std, link_hash=b"\1" * 32)
    report = verify(updates.embed(std.base, [std.manifest, broken.manifest]))
    assert report["integrity"] == "invalid"
    assert ("ingredient.manifest.mismatch", "ingredient manifest hash mismatch") in entries(report)

    # Two update manifests naming each other: the chain cycles at the active one.
    b_label = "urn:c2pa:00000000-0000-4000-8000-00000000000b"
    a = updates.update_manifest(PKI, updates.Manifest(b_label, b"\0" * 8, b"", b"", None))
    b = updates.update_manifest(PKI, a, label=b_label)
    report = verify(updates.embed(std.base, [std.manifest, a.manifest, b.manifest]))
    assert report["integrity"] == "invalid"
    assert ("claim.hardBindings.missing", f"update manifest parent chain cycles at '{b_label}'") in entries(report)


def test_update_whose_parent_ingredient_was_not_validated_is_not_valid(std):
    # A link through the parent's claim digest vouches for the claim only, with
    # no failure of its own: the asset would otherwise be bound by nothing.
    u = updates.update_manifest(PKI, std, legacy=True)
    report = verify(updates.embed(std.base, [std.manifest, u.manifest]))
    assert "com.quillmar.ingredient.legacyClaimHash" in codes(report, "informational")
    assert report["integrity"] == "invalid"
    assert report["hard_binding"] == "missing"
    assert (f"update manifest's parent ingredient '{std.label}' was not validated, so no hard binding covers "
            "the asset") in [x for c, x in entries(report) if c == "claim.hardBindings.missing"]


def _second_ingredient(pki, std):
    return updates.update_manifest(pki, std, extra=[("c2pa.ingredient.v3__2", ingredient("componentOf"))])


def _thumbnail(pki, std):
    return updates.update_manifest(pki, std, extra=[("c2pa.thumbnail.claim.jpeg", b"\xff\xd8")])


def _edit_action(pki, std):
    return updates.update_manifest(pki, std, extra=[("c2pa.actions.v2", actions([action("c2pa.edited")]))])


WRONG_PARENTS = "manifest.update.wrongParents"
INVALID = "manifest.update.invalid"


@pytest.mark.parametrize("make, code, text", [
    (_second_ingredient, WRONG_PARENTS, "update manifest must declare exactly one parentOf ingredient"),
    (_thumbnail, INVALID, "update manifest contains forbidden content or an incomplete parent link"),
    (_edit_action, INVALID, "update manifest contains forbidden content or an incomplete parent link"),
])
def test_update_manifest_rules(std, make, code, text):
    # The rule broken by the active update manifest itself, and then by the
    # intermediate one of a chain that the active manifest reaches.
    bad = make(PKI, std)
    report = verify(updates.embed(std.base, [std.manifest, bad.manifest]))
    assert report["integrity"] == "invalid"
    assert (code, f"self#jumbf=/c2pa/{bad.label}", text) in located(report)

    top = updates.update_manifest(PKI, bad)
    report = verify(updates.embed(std.base, [std.manifest, bad.manifest, top.manifest]))
    assert report["integrity"] == "invalid"
    chain_text = text.replace("update manifest ", "update manifest in parent chain ", 1)
    assert (code, f"self#jumbf=/c2pa/{bad.label}", chain_text) in located(report)
    top_url = f"self#jumbf=/c2pa/{top.label}"
    assert not [e for e in located(report) if e[1] == top_url and e[0].startswith("manifest.update.")]


def test_update_manifest_with_an_empty_assertion_list_is_malformed(std):
    u = updates.update_manifest(PKI, std)
    claim = u.builder.claim_cbor({**u.builder.claim_map(), "created_assertions": []})
    signature = cose.sign1(PKI.alg, PKI.leaf_key, claim, PKI.chain_der)
    empty = u.builder.manifest(signature, claim_cbor=claim, update=True)
    report = verify(updates.embed(std.base, [std.manifest, empty]))
    assert report["integrity"] == "invalid"
    assert ("claim.malformed", f"self#jumbf=/c2pa/{u.label}/c2pa.signature",
            "claim required field is empty: created_assertions") in located(report)


def located(report):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [(e["code"], e["url"], e["explanation"]) for e in active["failure"]]


def verify_svg(asset):
    return json.loads(_native.verify_bytes(asset, "image/svg+xml", json.dumps({"trust_pem": PKI.trust_pem})))


@pytest.mark.parametrize("exclude", ["content", "element"])
def test_svg_updates_stretch_the_exclusion_over_the_grown_store(exclude):
    # An exclusion over only the base64 text of the manifest element follows the grown text, as one over
    # the element follows the element.
    std = updates.standard_svg(PKI, exclude=exclude)
    assert verify_svg(updates.embed_svg([std.manifest], exclude))["validation_state"] == "Trusted"
    u1 = updates.update_manifest(PKI, std)
    u2 = updates.update_manifest(PKI, u1)
    for chain in ([std.manifest, u1.manifest], [std.manifest, u1.manifest, u2.manifest]):
        report = verify_svg(updates.embed_svg(chain, exclude))
        assert (report["validation_state"], report["hard_binding"], codes(report)) == ("Trusted", "match", [])
    # The text changed under the exclusion's end is no longer the store's: the hash sees it.
    asset = bytearray(updates.embed_svg([std.manifest, u1.manifest], exclude))
    asset[asset.index(b"<rect") + 1] ^= 0x20
    report = verify_svg(bytes(asset))
    assert report["hard_binding"] == "mismatch"
