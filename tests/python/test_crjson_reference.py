"""Our crJSON document of each signal sample against C2PA's own crJSON of it, over the members the
rubrics read: the two differ only where ours rightly says something else, and each such member is listed
here with its reason. A member named or shaped otherwise would make a rubric silently false."""

import copy
import glob
import json
import os

import pytest

import quillmar_c2pa
from quillmar_c2pa import _native

from conftest import SHARED, TESTDATA

SIGNALS = os.path.join(SHARED, "testdata", "signals")
SAMPLES = sorted(glob.glob(os.path.join(SIGNALS, "*.jpg")))
pytestmark = pytest.mark.skipif(not SAMPLES, reason="signal samples not found")


def ours(path, **options):
    with open(path, "rb") as f:
        return json.loads(_native.verify_bytes(f.read(), "image/jpeg", json.dumps(options)))


def reference(path):
    with open(os.path.join(SIGNALS, "crjson", os.path.basename(path) + ".json"), encoding="utf-8") as f:
        return json.load(f)


def manifests(doc):
    return doc["manifests"]


def hashed_uris(value):
    """Every object that holds both a url and a hash, anywhere in the value."""
    if isinstance(value, dict):
        if "url" in value and "hash" in value:
            yield value
        for v in value.values():
            yield from hashed_uris(v)
    elif isinstance(value, list):
        for v in value:
            yield from hashed_uris(v)


def drop_top(doc, *keys):
    for k in keys:
        doc.pop(k, None)


def each_manifest(edit):
    def apply(doc, _side):
        for m in manifests(doc):
            edit(m)
    return apply


def time_suffix(doc, _side):
    for m in manifests(doc):
        validity = m.get("signature", {}).get("certificateInfo", {}).get("validity", {})
        for k, v in validity.items():
            if v.endswith("+00:00"):
                validity[k] = v[:-6] + "Z"


def algorithm_case(doc, _side):
    for m in manifests(doc):
        if "algorithm" in m.get("signature", {}):
            m["signature"]["algorithm"] = m["signature"]["algorithm"].lower()


def entries_without_words(doc, _side):
    for m in manifests(doc):
        results = m["validationResults"]
        for kind in ("success", "informational", "failure"):
            for e in results[kind]:
                e.pop("explanation", None)
        # Order within a list is the validator's; only failure codes are matched by the rubrics, as a set.
        for kind in ("success", "informational", "failure"):
            results[kind].sort(key=lambda e: (e["code"], e.get("url", "")))


def only_the_active_manifests_results(doc, _side):
    for m in manifests(doc)[1:]:
        for kind in ("success", "informational", "failure"):
            m["validationResults"].pop(kind, None)


def active_success_and_informational(extra):
    def apply(doc, side):
        if side != "ours":
            return
        results = manifests(doc)[0]["validationResults"]
        for kind, code in extra:
            results[kind] = [e for e in results[kind] if e["code"] != code]
    return apply


def empty_pad(doc, side):
    if side != "reference":
        return
    for ref in hashed_uris(doc):
        if ref.get("pad") == "b64''":
            del ref["pad"]


# Each member where our document rightly differs from C2PA's, how it is set aside, and why. No rubric
# reads any of them (asset-rubrics/*.yml and composables/*.yml read manifests[*].label, assertions, claim,
# claim.v2, signature.certificateInfo and manifests[0].validationResults.failure codes).
RIGHTLY_DIFFERENT = [
    ("@context", "our vocabulary IRIs end with a slash, C2PA's writer writes them without",
     lambda doc, side: drop_top(doc, "@context")),
    ("jsonGenerator", "names the program that wrote the document",
     lambda doc, side: drop_top(doc, "jsonGenerator")),
    ("manifests[*].isUpdateManifest, isCompressedManifest", "flags that C2PA's writer adds",
     each_manifest(lambda m: [m.pop(k, None) for k in ("isUpdateManifest", "isCompressedManifest")])),
    ("manifests[*].signature.algorithm", "ours writes the COSE name (ES256), C2PA's writer lower case",
     algorithm_case),
    ("manifests[*].signature.certificateInfo.validity", "ours writes UTC as Z, C2PA's writer as +00:00",
     time_suffix),
    ("manifests[*].validationResults.validationTime", "the time of each validation",
     each_manifest(lambda m: m["validationResults"].pop("validationTime", None))),
    ("manifests[*].validationResults.specVersion", "the version each validator judges by: 2.4 here, 2.3 there",
     each_manifest(lambda m: m["validationResults"].pop("specVersion", None))),
    ("manifests[*].validationResults.*[*].explanation, order", "each validator's own words and order",
     entries_without_words),
    ("manifests[0].validationResults success ingredient.manifest.validated, informational "
     "ingredient.unknownProvenance", "ours says of the active manifest what its ingredients came to",
     active_success_and_informational((("success", "ingredient.manifest.validated"),
                                       ("informational", "ingredient.unknownProvenance")))),
    ("manifests[1:].validationResults lists", "ours gives an ingredient's manifest its own validation's results, "
     "C2PA's writer only the ingredient's delta", only_the_active_manifests_results),
    ("manifests[*].ingredientDeltas", "ours carry the ingredient manifest's own results as its deltas",
     each_manifest(lambda m: m.pop("ingredientDeltas", None))),
    ("hashed URIs' pad", "C2PA's writer adds an empty pad that the asset does not hold", empty_pad),
]


def set_aside(doc, side, rules=RIGHTLY_DIFFERENT):
    doc = copy.deepcopy(doc)
    for _member, _reason, apply in rules:
        apply(doc, side)
    return doc


@pytest.fixture(scope="module")
def documents():
    return {os.path.basename(p): (ours(p, content_credentials=True)["content_credentials"], reference(p))
            for p in SAMPLES}


def test_each_sample_matches_the_reference_but_for_the_listed_members(documents):
    assert len(documents) == 21
    for name, (mine, theirs) in documents.items():
        # The active manifest first, then the store backwards: the rubrics' manifests[0].
        assert [m["label"] for m in manifests(mine)] == [m["label"] for m in manifests(theirs)], name
        a, b = set_aside(mine, "ours"), set_aside(theirs, "reference")
        for m, r in zip(manifests(a), manifests(b)):
            for key in sorted(set(m) | set(r)):
                assert m.get(key) == r.get(key), (name, m["label"], key)
        assert a == b, name


def strict_findings(doc, _side):
    results = manifests(doc)[0]["validationResults"]
    results["failure"], results["informational"] = [], []


def test_strict_document_differs_only_in_the_strict_findings():
    # The strict profile judges the conformance program's rules too: the active manifest's failures and
    # informational entries are its own, a superset of the failures the reference names; nothing else moves.
    rules = RIGHTLY_DIFFERENT + [("manifests[0].validationResults failure, informational under strict",
                                  "the strict profile's own findings", strict_findings)]
    for path in SAMPLES:
        mine = ours(path, strict_conformance=True)["content_credentials"]
        theirs = reference(path)
        assert set_aside(mine, "ours", rules) == set_aside(theirs, "reference", rules), path
        def codes(doc):
            return {e["code"] for e in manifests(doc)[0]["validationResults"]["failure"]}
        assert codes(mine) > codes(theirs), path


def test_every_listed_difference_is_still_one(documents):
    # A rule that no sample needs any more is a stale excuse: without it, some sample must differ.
    for i, (member, _reason, _apply) in enumerate(RIGHTLY_DIFFERENT):
        others = RIGHTLY_DIFFERENT[:i] + RIGHTLY_DIFFERENT[i + 1:]
        assert any(set_aside(mine, "ours", others) != set_aside(theirs, "reference", others)
                   for mine, theirs in documents.values()), member


def test_failure_codes_the_rubrics_read_are_the_references(documents):
    for name, (mine, theirs) in documents.items():
        def codes(doc):
            return sorted(e["code"] for e in manifests(doc)[0]["validationResults"]["failure"])
        assert codes(mine) == codes(theirs), name


def test_default_profile_keeps_the_document_out_of_the_report_and_strict_keeps_it_in():
    path = os.path.join(SIGNALS, "edit-genai.jpg")
    at = {"validation_time": "2026-12-18T00:00:00Z"}
    assert ours(path, **at)["content_credentials"] is None
    asked = ours(path, content_credentials=True, **at)["content_credentials"]
    assert [m["label"] for m in manifests(asked)] == [m["label"] for m in manifests(reference(path))]
    strict = ours(path, strict_conformance=True, **at)
    both = ours(path, strict_conformance=True, content_credentials=True, **at)
    assert strict["content_credentials"] == both["content_credentials"] is not None
    # Each profile's own results: strict judges more as failures.
    def failures(doc):
        return {e["code"] for e in manifests(doc)[0]["validationResults"]["failure"]}
    assert failures(asked) < failures(strict["content_credentials"])
    # Asking for the document changes nothing else in the report.
    def rest(report):
        return {k: v for k, v in report.items() if k != "content_credentials"}
    assert rest(ours(path, content_credentials=True, **at)) == rest(ours(path, **at))


def test_library_keyword_and_command_flag(tmp_path, capsys):
    path = os.path.join(SIGNALS, "captured.jpg")
    assert quillmar_c2pa.verify(path).raw["content_credentials"] is None
    doc = quillmar_c2pa.verify(path, content_credentials=True).raw["content_credentials"]
    assert manifests(doc)[0]["label"] == manifests(reference(path))[0]["label"]
    [(_source, many)] = list(quillmar_c2pa.verify_many([path], content_credentials=True))
    assert many.raw["content_credentials"]["manifests"][0]["label"] == manifests(doc)[0]["label"]

    from quillmar_c2pa import cli
    out = tmp_path / "out"
    assert cli.main(["verify", path, "--content-credentials", "--output", str(out)]) in (0, 1)
    with open(out / "report.json", encoding="utf-8") as f:
        assert json.load(f)["content_credentials"]["manifests"][0]["label"] == manifests(doc)[0]["label"]
    # The flag and the options' key are one setting: giving both is a usage error.
    assert cli.main(["verify", path, "--content-credentials", "--options", '{"content_credentials": true}']) == 2
    assert "--content-credentials" in capsys.readouterr().err


V1_SAMPLE = os.path.join(TESTDATA, "adobe-20220124-CA.jpg")


@pytest.mark.skipif(not os.path.exists(V1_SAMPLE), reason="sample assets not found")
@pytest.mark.parametrize("strict", [False, True])
def test_v1_action_ingredient_written_as_byte_values_is_intact(strict):
    # Its c2pa.opened action names the ingredient with a hash written as 32 integers: the SHA-256 of that
    # ingredient assertion, as the claim's own (matching) reference to it records. No profile calls it a
    # mismatch, nor says the action does not resolve its ingredient.
    report = ours(V1_SAMPLE, strict_conformance=strict, content_credentials=True)
    [active] = manifests(report["content_credentials"])[:1]
    ingredient = active["assertions"]["c2pa.actions"]["actions"][0]["parameters"]["ingredient"]
    assert isinstance(ingredient["hash"], list) and len(ingredient["hash"]) == 32
    codes = {e["code"] for e in active["validationResults"]["failure"]}
    assert not codes & {"hashedURI.mismatch", "assertion.hashedURI.mismatch", "assertion.action.ingredientMismatch"}
    # The thumbnails are references to their bytes, with the claim's hash of each.
    claim_hashes = {r["url"].rsplit("/", 1)[-1]: r["hash"] for r in active["claim"]["assertions"]}
    for label in ("c2pa.thumbnail.claim.jpeg", "c2pa.thumbnail.ingredient.jpeg"):
        assert active["assertions"][label] == {
            "format": "image/jpeg",
            "identifier": "self#jumbf=/c2pa/%s/c2pa.assertions/%s" % (active["label"], label),
            "hash": claim_hashes[label]}


def test_the_document_holds_the_findings_made_after_the_manifest():
    # Fragments the manifest does not bind are found once the manifest is judged; the rubrics read the
    # document's failures, so it must hold them as the report does.
    import bmff

    signed = bmff.sign_mp4("v2")
    fragments = bmff.sign_fragmented(3).fragments
    report = json.loads(_native.verify_fragmented_bytes(signed.asset, fragments, "video/mp4",
                                                        json.dumps({"content_credentials": True})))
    reported = [(e["code"], e["url"]) for e in report["validation_results"]["failure"]]
    assert "livevideo.segment.invalid" in [code for code, _url in reported]
    active = manifests(report["content_credentials"])[0]["validationResults"]
    assert [(e["code"], e["url"]) for e in active["failure"]] == reported
