"""The command says what the asset is: the line after its verdict (within its width), the details with -v,
each manifest's signals in --tree, the signals DAG with --signals, and --rubric, over the signal samples."""

import os
import shutil
import subprocess
import sys

import pytest

import quillmar_c2pa._native as native
from conftest import SHARED
from quillmar_c2pa import words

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


@pytest.mark.parametrize("name, said", [
    ("captured.jpg", "; captured media; revocation unknown"),
    ("fully-genai.jpg", "; fully generative AI; revocation unknown"),
    ("blank-canvas.jpg", "; blank canvas; revocation unknown"),
    # Past the width the ingredient's signal gives way, the active manifest's own edit stays.
    ("edit-genai.jpg", "; edited with generative AI; revocation unknown"),
    # A longer name leaves no room: the signals are left to -v, the verdict's clauses stay whole.
    ("converted-published.jpg", "; revocation unknown"),
])
def test_the_line_says_what_the_asset_is_after_its_verdict(run, name, said):
    done = run(name, "--trust", "root.pem", "-q")
    assert done.returncode == 0
    (line,) = done.stderr.splitlines()
    head = '%s: Trusted: "short Signer" chains to your anchor root.pem' % name
    assert line == head + said and len(line) <= words.LINE_WIDTH


def test_no_signal_adds_nothing_to_the_line(run):
    line = run("algorithmic.jpg", "--trust", "root.pem", "-q").stderr.strip()
    assert line == 'algorithmic.jpg: Trusted: "short Signer" chains to your anchor root.pem; revocation unknown'


@pytest.mark.parametrize("width", [60, 95, 105, 115, 125, 200])
def test_words_after_the_verdict_give_way_to_the_width(width):
    raw = {"present": True, "validation_state": "Trusted", "integrity": "valid",
           "verdict": {"ok": True, "reasons": []},
           "conforming_product": {"name": "P", "assurance_level": 1, "findings": []},
           "signals": {"manifests": [{"localInceptions": [],
                                      "localTransformations": [{"trait": "transformation:signal_perceptibleGenAI"}],
                                      "ingredients": [{"index": 1, "relationship": "parentOf"}]},
                                     {"localInceptions": [{"trait": "inception:signal_capturedMedia"}],
                                      "localTransformations": [], "ingredients": []}]}}
    clauses = ['Trusted: "a signer of a rather long name indeed" chains to the built-in C2PA trust list',
               "revocation unknown"]
    line = "; ".join(words.with_assessment(clauses, raw, width=width))
    # The signals give way first, from the last; then the product; the verdict's own clauses never.
    head = 'Trusted: "a signer of a rather long name indeed"'
    assert line.startswith(head) and line.endswith(clauses[1])
    # A named product stands for the chain to the built-in list, so it takes those words' place.
    if "a conforming product" in line:
        assert line.startswith(head + ", a conforming product (level 1)") and "chains to" not in line
    else:
        assert line.startswith(clauses[0])
    if width >= 200:
        assert "a conforming product (level 1); captured media, edited with generative AI;" in line
    assert len(line) <= width or line == "; ".join(clauses)
    # The ingredient's signal (depth 1) goes before the active manifest's own, and both before the product.
    if "captured media" in line:
        assert "edited with generative AI" in line
    if "edited with generative AI" in line:
        assert "a conforming product" in line


def test_a_conforming_product_is_named_in_place_of_the_chain_it_implies():
    raw = {"conforming_product": {"name": "Google Media Processing Services", "assurance_level": 1, "findings": []},
           "signals": {"manifests": [{"localInceptions": [{"trait": "inception:signal_capturedMedia"}],
                                      "localTransformations": [], "ingredients": []}]}}
    chained = ['Trusted: "Google Media Processing Services" chains to the built-in C2PA trust list']
    line = "PXL.jpg: " + "; ".join(words.with_assessment(chained, raw, prefix="PXL.jpg: "))
    assert line == 'PXL.jpg: Trusted: "Google Media Processing Services", a conforming product (level 1); captured media'
    # Any other trust clause stays as it is said.
    yours = ['Trusted: "S" chains to your anchor root.pem']
    assert words.with_assessment(yours, raw)[0] == yours[0] + ", a conforming product (level 1)"


def test_verbose_details_name_each_signal_with_its_id(run):
    lines = run("edit-genai.jpg", "--trust", "root.pem", "-v", "-q").stderr.splitlines()
    assert "  signal: captured with a camera or recorder (capturedMedia)" in lines
    assert "  signal: edited with generative AI (perceptibleGenAI)" in lines
    lines = run("algorithmic.jpg", "--trust", "root.pem", "-v", "-q").stderr.splitlines()
    assert "  signals: " + words.NO_SIGNAL in lines


def test_the_tree_shows_each_manifests_own_signals(run):
    done = run("three-generations.jpg", "--trust", "root.pem", "--tree")
    shown = [line for line in done.stdout.splitlines() if "signals:" in line]
    # Each under its own manifest, a level deeper each generation.
    assert [line.strip() for line in shown] == ["signals: non-editorial changes", "signals: edited with generative AI",
                                                "signals: captured media"]
    depths = [len(line) - len(line.lstrip()) for line in shown]
    assert depths == sorted(depths) and len(set(depths)) == 3


def test_signals_prints_the_dag(run):
    done = run("composite-of-two.jpg", "--trust", "root.pem", "--signals")
    assert done.returncode == 0
    assert done.stdout.splitlines() == [
        'manifest 0, asserted by CN="short Signer", O="qc2pa"',
        "    inception: partly generative AI (partlyGenAICreation)",
        '    componentOf: manifest 2, asserted by CN="short Signer", O="qc2pa", image/jpeg',
        "        inception: captured media (capturedMedia)",
        '    componentOf: manifest 1, asserted by CN="short Signer", O="qc2pa", image/jpeg',
        "        inception: fully generative AI (fullyGenAIMedia)",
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
