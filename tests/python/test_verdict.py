"""The verdict is the module's: each status entry says whether it counts, the report says whether the file
can be believed, and the library reads both and the module's catalogue, keeping no copy of its own."""

import ast
import json
import os

import pytest

import quillmar_c2pa
import quillmar_c2pa._native as native
from conftest import ROOT, SAMPLES, TESTDATA
from quillmar_c2pa import verdict, views

STRICT = json.dumps({"strict_conformance": True})


def catalogue():
    return quillmar_c2pa.status_catalogue()


# A code of each kind and judgement, as the verdict reads the catalogue.
@pytest.mark.parametrize("code,kind,default,strict,caveat", [
    ("claimSignature.mismatch", "failure", True, True, False),
    ("claimSignature.validated", "success", False, False, False),
    ("timeStamp.untrusted", "informational", False, False, True),
    ("claimSignature.outsideValidity", "failure", False, True, True),
    ("signingCredential.untrusted", "failure", False, False, False),
    ("assertion.inaccessible", "failure", False, False, False),
    ("cawg.identity.assertion.mismatch", "failure", False, False, False),
    ("com.quillmar.conformance.specVersionNonConformant", "profile-decided", False, True, True),
    ("com.quillmar.conformance.trustedTimeStampMissing", "failure", False, True, True),
])
def test_the_catalogue_says_each_codes_kind_and_judgement(code, kind, default, strict, caveat):
    row = catalogue()[code]
    assert (row.code, row.kind, row.counts, row.caveat) == (code, kind, {"default": default, "strict": strict}, caveat)


def test_the_library_reads_the_modules_catalogue():
    raw = json.loads(native.status_catalogue())
    assert raw["profiles"] == ["default", "strict"]
    assert raw["not_counted"] == ["not_a_failure", "not_in_profile", "external_data", "recorded_by_ingredient",
                                  "redacted", "absent_by_right", "recorded_unsigned"]
    assert [(c.code, c.kind, c.counts, c.caveat) for c in catalogue().values()] == [
        (c["code"], c["kind"], c["counts"], c["caveat"]) for c in raw["codes"]]
    assert len(set(catalogue())) == len(raw["codes"]) > 100
    # A caller changing its copy changes no later answer.
    catalogue()["claimSignature.mismatch"].counts["default"] = False
    assert catalogue()["claimSignature.mismatch"].counts["default"] is True


# Where a code may stand in the Python layer: the words a person reads, keyed by code, and the notes' codes.
# Tables of words, and of which words another's already say: none judges an entry.
_WORD_TABLES = {"CAVEAT_WORDS", "CAVEAT_SHORT", "FAILURE_WORDS", "USUAL_CAVEATS", "FRAGMENTS_NOT_EVALUATED",
                "NOTE_WORDS", "VERDICT_WORDS", "EXPIRED",
                "FRAGMENTS_PARTIAL", "_SAID_BY", "_SHORTER", "NOT_CHECKED", "PRODUCT_FINDING_WORDS"}


def _word_table_nodes(tree):
    """The constants inside the module-level word tables of words.py."""
    allowed = set()
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id in _WORD_TABLES
                                                for t in node.targets):
            allowed.update(id(n) for n in ast.walk(node.value))
    return allowed


def _names_codes(text, codes):
    """A code itself, or the end (".validated") or the start ("cawg.") of codes."""
    if text in codes:
        return True
    if len(text) > 1 and text.startswith("."):
        return any(c.endswith(text) for c in codes)
    if len(text) > 1 and text.endswith("."):
        return any(c.startswith(text) for c in codes)
    return False


def test_no_python_module_keeps_a_copy_of_the_catalogue():
    # A code, or the end or start of one ("...validated", "cawg."), that the library holds to judge an entry
    # by is a second copy of the catalogue that the module's can leave behind.
    codes = set(catalogue())
    package = os.path.join(ROOT, "python", "quillmar_c2pa")
    found = []
    for name in sorted(os.listdir(package)):
        if not name.endswith(".py"):
            continue
        with open(os.path.join(package, name)) as f:
            tree = ast.parse(f.read())
        allowed = _word_table_nodes(tree) if name == "words.py" else set()
        for node in ast.walk(tree):
            if not isinstance(node, ast.Constant) or not isinstance(node.value, str) or id(node) in allowed:
                continue
            if _names_codes(node.value, codes):
                found.append((name, node.lineno, node.value))
    assert found == []


def test_words_have_words_only_for_codes_of_the_catalogue():
    from quillmar_c2pa import words
    rows = catalogue()
    assert {c for c in words.CAVEAT_WORDS} == {c for c, r in rows.items() if r.caveat}
    assert all(rows[c].kind in ("failure", "profile-decided") for c in words.FAILURE_WORDS)
    assert all(c in rows for c in words.USUAL_CAVEATS + (words.FRAGMENTS_NOT_EVALUATED, words.FRAGMENTS_PARTIAL))
    # Every finding of a conforming-product lookup is a row of the catalogue, and has its words.
    assert set(words.PRODUCT_FINDING_WORDS) == {c for c in rows if c.startswith("com.quillmar.product.")}
    assert len(words.PRODUCT_FINDING_WORDS) == 19
    assert all(rows[c].kind == "informational" for c in list(words.NOTE_WORDS) + list(words.VERDICT_WORDS))
    assert rows[words.EXPIRED].caveat


def _assets():
    for folder in (SAMPLES, TESTDATA):
        if not os.path.isdir(folder):
            continue
        mime_of = dict(json.loads(native.extensions_json()))
        for name in sorted(os.listdir(folder)):
            mime = mime_of.get(os.path.splitext(name)[1].lower().lstrip("."))
            if mime is not None:
                yield os.path.join(folder, name), mime


def _sample_reports():
    for path, mime in _assets():
        with open(path, "rb") as f:
            data = f.read()
        for profile, options in (("default", "{}"), ("strict", STRICT)):
            try:
                yield os.path.basename(path), profile, json.loads(native.verify_bytes(data, mime, options))
            except ValueError:
                continue


def _deltas(report):
    return report["manifest_report"].get("validation_results", {}).get("ingredientDeltas") or []


def test_every_entry_says_whether_it_counts_and_the_verdict_follows():
    rows, words = catalogue(), set(json.loads(native.status_catalogue())["not_counted"])
    seen = set()
    for name, profile, report in _sample_reports():
        where = (name, profile)
        mr = report["manifest_report"]
        lists = [("top", report["validation_results"])]
        if isinstance(mr.get("validation_results"), dict):
            lists.append(("manifest", mr["validation_results"]["activeManifest"]))
        lists += [("delta", d["validationDeltas"]) for d in _deltas(report)]
        for source, found in lists:
            for kind in ("success", "informational", "failure"):
                for e in found[kind]:
                    assert isinstance(e["counts"], bool), where
                    assert ("not_counted" in e) == (not e["counts"]), where
                    if kind != "failure":
                        assert e["not_counted"] == "not_a_failure", where
                    elif not e["counts"]:
                        assert e["not_counted"] in words, where
                        seen.add(e["not_counted"])
                    if source != "delta" and kind == "failure" and e.get("not_counted") != "external_data":
                        # Of the active manifest, a failure counts as its catalogue row says.
                        assert e["counts"] == rows[e["code"]].counts[profile], (where, e["code"])
        failing = mr.get("provenance_verdict", {}).get("ingredient_failure")
        counted = [e for d in _deltas(report) for e in d["validationDeltas"]["failure"] if e["counts"]]
        assert bool(counted) == (failing is not None), where
        ok = report["present"] and report["validation_state"] in ("Valid", "Trusted") and failing is None
        assert report["verdict"]["ok"] is ok, where
        assert bool(report["verdict"]["reasons"]) == (not ok), where
        codes = [r["code"] for r in report["verdict"]["reasons"]]
        counting = verdict.counting_failures(report)
        assert codes[:len(counting)] == counting, where
        assert quillmar_c2pa.Report(json.dumps(report)).ok is ok
    if os.path.isdir(TESTDATA):
        assert "not_in_profile" in seen


def _tree_report(delta_failure):
    ingredient = {"label": "c2pa.ingredient.v3", "data": {"dc:title": "parent", "relationship": "parentOf",
                                                          "activeManifest": {"url": "self#jumbf=/c2pa/old"}}}
    uri = "self#jumbf=/c2pa/new/c2pa.assertions/c2pa.ingredient.v3"
    return {"present": True, "validation_state": "Trusted", "integrity": "valid",
            "verdict": {"ok": True, "reasons": []},
            "validation_results": {"success": [], "informational": [], "failure": []},
            "manifest_report": {"active_manifest": "new", "manifests": {"new": {"assertions": [ingredient]},
                                                                        "old": {"assertions": []}},
                                "validation_results": {"ingredientDeltas": [{
                                    "ingredientAssertionURI": uri,
                                    "validationDeltas": {"success": [], "informational": [],
                                                         "failure": [delta_failure]}}]},
                                "provenance_verdict": {"caveats": []}}}


@pytest.mark.parametrize("counts,line", [
    (False, 'ingredient "parent" (parentOf): Valid'),
    (True, 'ingredient "parent" (parentOf): Invalid: the claim signature does not verify '
           '(claimSignature.mismatch)'),
], ids=["not-counted", "counted"])
def test_the_tree_judges_an_ingredient_as_the_verdict_did(counts, line):
    # The same code either way: only the module's judgement of the entry decides the line.
    entry = {"code": "claimSignature.mismatch", "url": "self#jumbf=/c2pa/old/c2pa.signature", "explanation": "",
             "counts": counts}
    if not counts:
        entry["not_counted"] = "recorded_by_ingredient"
    lines = views.tree(quillmar_c2pa.Report(json.dumps(_tree_report(entry))))
    assert lines[2].strip() == line, lines


def test_the_tree_fails_no_ingredient_of_a_believed_file():
    for name, profile, report in _sample_reports():
        if not report["verdict"]["ok"]:
            continue
        for line in views.tree(quillmar_c2pa.Report(json.dumps(report))):
            text = line.strip()
            if text.startswith(("ingredient ", "[FAILING] ingredient ")):
                assert ": Invalid:" not in text, (name, profile, text)
