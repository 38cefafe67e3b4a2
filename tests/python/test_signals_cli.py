"""The command says what the asset is: the line after its verdict (within its width), the details with -v,
each manifest's signals in --tree, the signals DAG with --signals, and --rubric, over the signal samples."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import quillmar_c2pa
import quillmar_c2pa._native as native
from conftest import SHARED
from quillmar_c2pa import views, words

SIGNALS = os.path.join(SHARED, "testdata", "signals")
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))

pytestmark = pytest.mark.skipif(not os.path.isdir(SIGNALS), reason="no signal samples in shared/")


@pytest.fixture
def run(tmp_path):
    """The command in a folder holding the samples and their root, so that the line names them briefly."""
    for name in os.listdir(SIGNALS):
        if name.endswith((".jpg", ".pem")):
            shutil.copy(os.path.join(SIGNALS, name), tmp_path / name)
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, QUILLMAR_C2PA_CONFIG_DIR=str(tmp_path / "config"))
    env.pop("QUILLMAR_C2PA_TELEMETRY", None)

    def go(*args):
        return subprocess.run([sys.executable, "-m", "quillmar_c2pa", "verify", *args], capture_output=True,
                              text=True, env=env, cwd=tmp_path, stdin=subprocess.DEVNULL, timeout=120)
    go.folder = tmp_path
    return go


YOURS = ' \u00b7 "short Signer", chains to your anchor root.pem'


# The line leads with what the lineage says the asset is, ranked by the one table, then who made it.
@pytest.mark.parametrize("name, said", [
    ("captured.jpg", "captured with a camera" + YOURS),
    ("fully-genai.jpg", "made by generative AI" + YOURS),
    ("blank-canvas.jpg", "started from a blank canvas" + YOURS),
    # How it began, then how it was changed: generative AI edits first, from the whole lineage.
    ("edit-genai.jpg", "captured with a camera, edited with generative AI" + YOURS),
    ("converted-published.jpg", "captured with a camera, changed without editing its content" + YOURS),
    # Its record not listing every change is no edit: the line leaves it to -v.
    ("all-actions-not-included.jpg", "captured with a camera" + YOURS),
    ("algorithmic.jpg", words.NOTHING_SAID + YOURS),
    # Past the width the signer's trust gives way before what the asset is; generative AI is always said.
    ("three-generations.jpg", 'captured with a camera, edited with generative AI, changed without editing its '
                              'content \u00b7 "short Signer"'),
    ("composite-of-two.jpg", 'made by generative AI, made partly with generative AI, captured with a camera '
                             '\u00b7 "short Signer"'),
])
def test_the_line_says_what_the_asset_is_after_its_verdict(run, name, said):
    done = run(name, "--trust", "root.pem", "-q")
    assert done.returncode == 0
    (line,) = done.stderr.splitlines()
    assert line == "%s: Trusted \u00b7 %s" % (name, said)
    assert len(line) - len(name + ": ") <= words.LINE_WIDTH


def _shape(inceptions=(), transformations=(), product=None, signer="Quillmar Sample Signer", time=None,
           state="Trusted", trusted_by="built_in_list"):
    """A believed report as a real file of that shape gives it: the active manifest's signals, its signer and
    time, its product."""
    signal = lambda kind, sid: {"trait": "%s:signal_%s" % (kind, sid)}  # noqa: E731
    info = {"common_name": signer}
    if time:
        info.update(time=time, time_source="timestamp")
    trust = {"status": "valid_for_supplied_material", "basis": "bundled_static_material", "trusted_by": trusted_by} \
        if state == "Trusted" else {"status": "not_valid_for_supplied_material", "basis": "bundled_static_material"}
    return {"present": True, "validation_state": state, "integrity": "valid", "verdict": {"ok": True, "reasons": []},
            "trust": trust, "conforming_product": product,
            "manifest_report": {"active_manifest": "m", "manifests": {"m": {"signature_info": info}}},
            "signals": {"manifests": [{"localInceptions": [signal("inception", i) for i in inceptions],
                                       "localTransformations": [signal("transformation", t) for t in transformations],
                                       "ingredients": []}]}}


GOOGLE = {"name": "Google Media Processing Services", "assurance_level": 1, "findings": []}
OPENAI = {"name": "OpenAI Media Service", "assurance_level": 1, "findings": []}
LONG = "A Signer Of A Name So Long That No Line Could Hold It Beside Everything Else It Has To Say Here, Ltd."


# Shapes of real files: the line's kind, product, level and date, and its length beside the path.
@pytest.mark.parametrize("raw, line", [
    (_shape(["capturedMedia"], ["perceptibleNonGenAI", "ambiguousActions"], GOOGLE, time="2026-02-08T20:23:51Z"),
     "Trusted \u00b7 captured with a camera, edited without AI \u00b7 Google Media Processing Services, "
     "conforming product level 1 \u00b7 2026-02-08"),
    (_shape(["fullyGenAIMedia"], ["ambiguousActions"], OPENAI, time="2026-04-22T10:00:00Z"),
     "Trusted \u00b7 made by generative AI \u00b7 OpenAI Media Service, conforming product level 1 \u00b7 2026-04-22"),
    (_shape(["capturedMedia"], state="Valid", time="2026-06-01T00:00:00Z"),
     'Valid \u00b7 captured with a camera \u00b7 "Quillmar Sample Signer", on no trust list in use \u00b7 2026-06-01'),
    (_shape(["capturedMedia"]), 'Trusted \u00b7 captured with a camera \u00b7 "Quillmar Sample Signer", chains to the '
                                'built-in C2PA trust list'),
    (_shape(["capturedMedia"], trusted_by="built_in_allowed_list"),
     'Trusted \u00b7 captured with a camera \u00b7 "Quillmar Sample Signer", is on the built-in allowed list'),
    (_shape(["capturedMedia"], product=dict(GOOGLE, findings=[{"code": "x"}])),
     "Trusted \u00b7 captured with a camera \u00b7 Google Media Processing Services, conforming product level 1 with 1 "
     "finding"),
    # Too long: the date goes, then the words after the name, then the signals from the last ranked; generative
    # AI stays, and the name is cut last.
    (_shape(["capturedMedia"], ["perceptibleGenAI", "perceptibleNonGenAI", "nonEditorial"], GOOGLE,
            time="2026-02-08T20:23:51Z"),
     "Trusted \u00b7 captured with a camera, edited with generative AI, edited without AI \u00b7 Google Media "
     "Processing Services"),
    (_shape(["fullyGenAIMedia", "capturedMedia"], ["perceptibleGenAI", "nonEditorial"], signer=LONG),
     "Trusted \u00b7 made by generative AI, edited with generative AI \u00b7 \"A Signer Of A Name So Long That No Line "
     "Could Hold It Beside Everyt\u2026"),
], ids=["pixel", "openai", "sample", "built-in", "allowed", "finding", "long", "longer"])
def test_the_line_of_real_file_shapes(raw, line):
    said = words.summary(raw)
    assert said == line and len(said) <= words.LINE_WIDTH


def test_routine_caveats_go_to_verbose_and_meaning_changing_ones_stay():
    raw = _shape(["capturedMedia"], state="Valid")
    held = {"timeStamp.untrusted": "failure", "signingCredential.ocsp.skipped": "informational",
            "claimSignature.outsideValidity": "failure"}
    raw["manifest_report"]["provenance_verdict"] = {"caveats": list(held)}
    line = words.summary(raw)
    assert line.endswith(" \u00b7 certificate expired, no trusted time stamp") and "revocation" not in line
    assert "time stamp untrusted" not in line


def test_verbose_details_name_each_signal_with_its_id(run):
    lines = run("edit-genai.jpg", "--trust", "root.pem", "-v", "-q").stderr.splitlines()
    assert "  signal: captured with a camera (capturedMedia)" in lines
    assert "  signal: edited with generative AI (perceptibleGenAI)" in lines
    lines = run("algorithmic.jpg", "--trust", "root.pem", "-v", "-q").stderr.splitlines()
    assert "  signals: " + words.NO_SIGNAL in lines


def test_the_tree_shows_each_manifests_own_signals(run):
    done = run("three-generations.jpg", "--trust", "root.pem", "--tree")
    shown = [line for line in done.stdout.splitlines() if "signals:" in line]
    # Each under its own manifest, a level deeper each generation.
    assert [line.strip() for line in shown] == ["signals: changed without editing its content",
                                                "signals: edited with generative AI", "signals: captured with a camera"]
    depths = [len(line) - len(line.lstrip()) for line in shown]
    assert depths == sorted(depths) and len(set(depths)) == 3


def test_signals_prints_the_dag(run):
    done = run("composite-of-two.jpg", "--trust", "root.pem", "--signals")
    assert done.returncode == 0
    assert done.stdout.splitlines() == [
        'manifest 0, asserted by CN="short Signer", O="qc2pa"',
        "    inception: made partly with generative AI (partlyGenAICreation)",
        '    componentOf: manifest 2, asserted by CN="short Signer", O="qc2pa", image/jpeg',
        "        inception: captured with a camera (capturedMedia)",
        '    componentOf: manifest 1, asserted by CN="short Signer", O="qc2pa", image/jpeg',
        "        inception: made by generative AI (fullyGenAIMedia)",
    ]
    quiet = run("algorithmic.jpg", "--signals").stdout.splitlines()
    assert quiet[1].strip() == "no signal (which says nothing of how it was made)"


def test_signals_and_json_are_one_choice(run):
    done = run("captured.jpg", "--signals", "--tree")
    assert done.returncode == 2 and "not allowed with" in done.stderr


RUBRIC = """\
rubric_metadata:
  name: Command's Own
  issuer: tests
  date: '2026-08-06T00:00:00Z'
  version: '1.0'
  language: en
---
- id: validation:has_results
  description: results are present
  expression: manifests[0].validationResults != null
  reportText:
    'true':
      en: Has results
    'false':
      en: Has none
"""


def test_a_rubric_file_is_evaluated_or_refused_with_exit_2(run):
    (run.folder / "own.yml").write_text(RUBRIC)
    (run.folder / "bad.yml").write_text(RUBRIC.replace("!= null", "!= ((("))
    good = run("captured.jpg", "--trust", "root.pem", "--rubric", "own.yml", "--json")
    assert good.returncode == 0 and '"Command\'s Own"' in good.stdout
    for given in (["--rubric", "bad.yml"], ["--rubric", "missing.yml"]):
        bad = run("captured.jpg", *given)
        assert bad.returncode == 2
        assert given[1] in bad.stderr and bad.stdout == ""


@pytest.fixture
def tampered(run):
    """captured.jpg with one byte of its pixels changed after signing."""
    data = bytearray((run.folder / "captured.jpg").read_bytes())
    data[-20] ^= 0xFF
    (run.folder / "tampered.jpg").write_bytes(bytes(data))
    return run.folder / "tampered.jpg"


def test_a_failing_files_signals_are_never_stated_as_fact(run, tampered):
    report = quillmar_c2pa.verify(str(tampered), trust=os.path.join(SIGNALS, "root.pem"))
    assert report.ok is False
    [signal] = report.signals.inceptions
    assert (signal.id, signal.verified) == ("capturedMedia", False)
    assert signal.words == words.UNVERIFIED + "captured with a camera"
    assert report.signals.summary.startswith(words.UNVERIFIED)
    assert not report.signals.manifest.verified
    # The line names the failure, never what the manifest says; every view marks it beside the signal.
    (line,) = run("tampered.jpg", "--trust", "root.pem", "-q").stderr.splitlines()
    assert line.startswith("tampered.jpg: Invalid: the asset's bytes do not match") and "camera" not in line
    verbose = run("tampered.jpg", "--trust", "root.pem", "-v", "-q").stderr.splitlines()
    assert "  signal: %scaptured with a camera (capturedMedia)" % words.UNVERIFIED in verbose
    said = run("tampered.jpg", "--trust", "root.pem", "--signals").stdout.splitlines()
    assert "    inception: %scaptured with a camera (capturedMedia)" % words.UNVERIFIED in said
    tree = run("tampered.jpg", "--trust", "root.pem", "--tree").stdout.splitlines()
    assert "    signals: %scaptured with a camera" % words.UNVERIFIED in tree
    # The same file intact states them.
    intact = quillmar_c2pa.verify(str(run.folder / "captured.jpg"), trust=os.path.join(SIGNALS, "root.pem"))
    assert intact.signals.inceptions[0].verified and intact.signals.summary == "captured with a camera"


CAMERA = {"name": "Pixel Camera", "organisation": "Google LLC", "record_id": "0197aa34-665b-7811-9bbc-317cfd988d0a",
          "status": "conformant", "assurance_level": 2, "max_assurance_level": 2, "findings": []}


def _with_ingredient(ok):
    raw = _shape(["capturedMedia"], ["perceptibleNonGenAI"], GOOGLE)
    raw["verdict"] = {"ok": ok, "reasons": [] if ok else [{"code": "assertion.dataHash.mismatch", "url": "",
                                                           "words": ""}]}
    raw["conforming_product"] = dict(GOOGLE, organisation="Google LLC", record_id="r", status="conformant",
                                     max_assurance_level=1)
    raw["manifest_report"]["manifests"]["camera"] = {"title": "PXL.jpg", "conforming_product": CAMERA}
    return raw


# Each manifest's product, an ingredient's too; a failing file's marked as the signer's word only.
@pytest.mark.parametrize("ok", [True, False], ids=["believed", "failing"])
def test_every_manifests_product_is_said(ok):
    mark = "" if ok else words.UNVERIFIED
    lines = words.assessment_details(_with_ingredient(ok))
    assert lines[-2:] == [
        'product: %s"Google Media Processing Services" of "Google LLC", record r, conformant, assurance level 1 of '
        'at most 1' % mark,
        'product of "PXL.jpg": %s"Pixel Camera" of "Google LLC", record 0197aa34-665b-7811-9bbc-317cfd988d0a, '
        'conformant, assurance level 2 of at most 2' % mark]
    report = quillmar_c2pa.Report(json.dumps(_with_ingredient(ok)))
    assert report.conforming_product.verified is ok
    report.raw["manifest_report"]["manifests"]["m"]["conforming_product"] = CAMERA
    assert '    product: %s"Pixel Camera" of "Google LLC", record 0197aa34-665b-7811-9bbc-317cfd988d0a, conformant, ' \
           'assurance level 2 of at most 2' % mark in views.tree(report)
