"""What the asset is, in the same pass as its validation: the signals, integrity and conformance rubrics over
the crJSON document, the user's own rubrics, and the conforming product; in the report, per manifest, and in
the library's types. The signal samples carry the program's own evaluator outputs (expected.json)."""

import json
import os

import pytest

import quillmar_c2pa
from conftest import SHARED
from quillmar_c2pa import words

SIGNALS = os.path.join(SHARED, "testdata", "signals")
ROOT_PEM = os.path.join(SIGNALS, "root.pem")
EXPECTED_PATH = os.path.join(SIGNALS, "expected.json")
INTEGRITY = "C2PA Asset Integrity Rubric"
CONFORMANCE = "C2PA Asset Conformance 0.2 Spec 2.4 Rubric"
WHEN = "2027-06-01T00:00:00Z"
MEMBERS = ("signals", "rubrics", "conforming_product", "conforming_products_list")

pytestmark = pytest.mark.skipif(not os.path.isfile(EXPECTED_PATH), reason="no signal samples in shared/")

# Where the verifier's own crJSON rightly differs from the program's in a member a rubric reads, the
# rubric's output differs too: (file, rubric) -> why.
RIGHTLY_DIFFERENT = {}


def expected():
    with open(EXPECTED_PATH, encoding="utf-8") as f:
        return json.load(f)


EXPECTED = expected() if os.path.isfile(EXPECTED_PATH) else {}
NAMES = sorted(EXPECTED)


def verified(name, **keywords):
    return quillmar_c2pa.verify(os.path.join(SIGNALS, name), trust=ROOT_PEM, **keywords)


def stripped(raw):
    """The report without what the assessment adds to it, at the top and in each manifest."""
    out = {k: v for k, v in raw.items() if k not in MEMBERS}
    report = dict(out["manifest_report"])
    manifests = report.get("manifests")
    if isinstance(manifests, dict):
        report["manifests"] = {label: {k: v for k, v in m.items() if k not in ("signals", "conforming_product")}
                               for label, m in manifests.items()}
    out["manifest_report"] = report
    return out


@pytest.mark.parametrize("name", NAMES)
def test_each_sample_says_what_the_program_says(name):
    want = EXPECTED[name]
    assert verified(name).raw["signals"] == want["signals"]
    # The program judged the samples without their root: its trust findings are those of no anchor.
    alone = quillmar_c2pa.verify(os.path.join(SIGNALS, name))
    assert alone.raw["signals"] == want["signals"]
    for rubric, key in ((INTEGRITY, "integrity"), (CONFORMANCE, "conformance")):
        if (name, key) in RIGHTLY_DIFFERENT:
            continue
        assert alone.raw["rubrics"][rubric] == want[key], key


@pytest.mark.parametrize("name", ["three-generations.jpg", "composite-of-two.jpg", "captured.jpg"])
def test_each_manifest_carries_its_own_output_and_the_validation_stays(name):
    report = verified(name)
    outputs = report.raw["signals"]["manifests"]
    described = report.raw["manifest_report"]["manifests"]
    crjson = quillmar_c2pa.verify(os.path.join(SIGNALS, name), trust=ROOT_PEM,
                                  options={"content_credentials": True}).raw["content_credentials"]
    # The document's order is the output's: each manifest finds its own entry by its label.
    for i, manifest in enumerate(crjson["manifests"]):
        assert described[manifest["label"]]["signals"] == outputs[i]
        assert described[manifest["label"]]["conforming_product"] is None
    # The test PKI is on no C2PA list: no product, whatever the signals.
    assert report.raw["conforming_product"] is None and report.conforming_product is None
    # One validation time for both, so that nothing but the evaluation may differ.
    report, alone = (verified(name, signals=on, validation_time=WHEN) for on in (True, False))
    assert all(alone.raw[k] is None for k in MEMBERS)
    assert all(m["signals"] is None and m["conforming_product"] is None
               for m in alone.raw["manifest_report"]["manifests"].values())
    assert stripped(alone.raw) == stripped(report.raw)


def test_the_built_in_list_is_named_with_its_date():
    listed = verified("captured.jpg").raw["conforming_products_list"]
    assert listed["source"] == "built_in"
    assert len(listed["date"]) == 10 and listed["date"][4] == "-"


# ---- the typed view ----


@pytest.mark.parametrize("name, inceptions, transformations, summary", [
    ("edit-genai.jpg", ["capturedMedia"], ["perceptibleGenAI"],
     "captured with a camera; edited with generative AI"),
    # Changes read from the oldest up: the generative edit came before the conversion.
    ("three-generations.jpg", ["capturedMedia"], ["perceptibleGenAI", "nonEditorial"],
     "captured with a camera; edited with generative AI; changed without editing its content"),
    ("composite-of-two.jpg", ["partlyGenAICreation", "fullyGenAIMedia", "capturedMedia"], [], None),
    ("edit-digital-art.jpg", ["capturedMedia"], ["perceptiblePossiblyGenAI", "perceptibleNonGenAI"], None),
])
def test_the_lineage_in_signals_and_words(name, inceptions, transformations, summary):
    signals = verified(name).signals
    assert sorted(s.id for s in signals.inceptions) == sorted(inceptions)
    assert sorted(s.id for s in signals.transformations) == sorted(transformations)
    assert all(s.words and s.report_text.startswith("Contains") for s in signals.inceptions + signals.transformations)
    if summary is not None:
        assert signals.summary == summary


def test_the_ingredient_tree_follows_the_links():
    signals = verified("three-generations.jpg").signals
    top = signals.manifest
    assert [s.id for s in top.transformations] == ["nonEditorial"] and top.format is None
    (parent,) = top.ingredients
    assert parent.relationship == "parentOf" and parent.output_index == 1
    (grandparent,) = parent.manifest.ingredients
    assert [s.id for s in grandparent.manifest.inceptions] == ["capturedMedia"]
    assert grandparent.manifest.ingredients == ()
    assert top.asserted_by == {"CN": "short Signer", "O": "qc2pa"}


@pytest.mark.parametrize("name", ["algorithmic.jpg", "edited-no-dst.jpg"])
def test_no_signal_says_nothing_about_ai(name):
    report = verified(name)
    if name == "algorithmic.jpg":
        assert report.signals.inceptions == () and report.signals.transformations == ()
        assert report.signals.summary == words.NO_SIGNAL
    # The line and the details never read the absence of a signal as evidence.
    for text in [report.summary, report.signals.summary] + words.details(report.raw):
        assert "not ai" not in text.lower() and "no ai" not in text.lower()


def test_without_evaluation_there_is_nothing_to_read():
    report = verified("captured.jpg", signals=False)
    assert report.signals is None and report.rubrics == {} and report.conforming_product is None
    # The line says nothing of what the asset is rather than that nothing said it.
    assert report.summary.endswith(' · "short Signer", chains to your anchor root.pem')
    assert " made" not in report.summary


# ---- the user's own rubrics ----

OWN = """\
rubric_metadata:
  name: {name}
  issuer: tests
  date: '2026-08-06T00:00:00Z'
  version: '1.0'
  language: en
---
- id: validation:has_results
  description: the active manifest has validation results
  expression: manifests[0].validationResults != null
  reportText:
    'true':
      en: Has validation results
    'false':
      en: Has no validation results
"""


def test_a_rubric_of_ones_own_is_keyed_by_its_name_and_changes_no_verdict(tmp_path):
    path = tmp_path / "own.yml"
    path.write_text(OWN.format(name="Tests' Own Rubric"))
    plain = verified("captured.jpg", validation_time=WHEN)
    report = verified("captured.jpg", rubrics=[str(path)], validation_time=WHEN)
    assert set(report.rubrics) == {INTEGRITY, CONFORMANCE, "Tests' Own Rubric"}
    assert report.rubrics["Tests' Own Rubric"]["rubricName"] == "Tests' Own Rubric"
    assert stripped(report.raw) == stripped(plain.raw)
    # One path alone serves as well as a list of one.
    assert set(verified("captured.jpg", rubrics=path).rubrics) == set(report.rubrics)


@pytest.mark.parametrize("text, said", [
    ("rubric_metadata: [unclosed\n", "line"),
    (OWN.format(name=INTEGRITY), "is another rubric's"),
    (OWN.format(name="X").replace("!= null", "!= ((("), "validation:has_results"),
])
def test_a_bad_rubric_file_is_an_error_naming_it(tmp_path, text, said):
    path = tmp_path / "bad.yml"
    path.write_text(text)
    with pytest.raises(quillmar_c2pa.RubricError) as raised:
        verified("captured.jpg", rubrics=[str(path)])
    assert raised.value.filename == str(path)
    assert "bad.yml" in str(raised.value) and said in str(raised.value)


def test_two_rubrics_of_one_name_are_refused(tmp_path):
    paths = []
    for n in (1, 2):
        path = tmp_path / ("own%d.yml" % n)
        path.write_text(OWN.format(name="Twice"))
        paths.append(str(path))
    with pytest.raises(quillmar_c2pa.RubricError, match="own2.yml.*another rubric's"):
        verified("captured.jpg", rubrics=paths)


def test_rubrics_take_paths_only():
    with pytest.raises(TypeError):
        verified("captured.jpg", rubrics=[b"own.yml"])
