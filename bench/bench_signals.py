"""Cost of saying what an asset is, each figure against its reference in the same run:

1. Signals: verify_bytes with the built-in evaluation (signals, integrity and conformance rubrics, the
   conforming-product lookup) against the same call with `signals` false, over the signal samples, the
   shared test assets and the repository's samples (each file once, whatever its type). The two calls
   alternate round by round (benchlib.interleaved), so each ratio is taken under the same load; the figure
   is the median over the files of each file's median ratio. Target: at most 1.10.
2. A caller's rubric: the same signals-on call naming a rubric file (`rubrics`) against it without, over
   the signal samples. The file is loaded once per process; the figure is the median per-file ratio.
   Target: at most 1.15.

That the evaluation stays linear in the size of the store is bench_assessment's.

Run with the module on PYTHONPATH, e.g.:
    PYTHONPATH=build/test/py .venv/bin/python bench/bench_signals.py
BENCH_ROUNDS (default 15) rounds a file.
"""

import json
import os
import statistics
import sys
import tempfile

from benchlib import ROOT, interleaved, load_average, shared_testdata

import quillmar_c2pa._native as native
from quillmar_c2pa import mime as types

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "15"))
TARGET = 1.10
RUBRIC_TARGET = 1.15

# A caller's rubric as such files are written: a few statements over the active manifest.
RUBRIC = """\
rubric_metadata:
  name: bench caller rubric
  issuer: bench
  date: "2026-01-01"
  version: "1.0"
expressions:
  _mine: "manifests[0]"
---
- id: validation:has_claim
  expression: "_mine().'claim.v2' != null"
  reportText: {"true": {en: a claim}, "false": {en: no claim}}
- id: validation:no_failures
  failIfMatched: true
  expression: "_mine().validationResults.activeManifest.failure[].code"
  reportText: {"true": {en: none}, "false": {en: "failures: {{matches}}"}}
"""


def samples():
    """(name, bytes, MIME type) of each distinct sample of a type the module reads."""
    testdata = shared_testdata()
    roots = [os.path.join(testdata, d) for d in ("signals", "public", "more")] + [os.path.join(ROOT, "samples")]
    found, seen = [], set()
    for root in roots:
        if not os.path.isdir(root):
            continue
        for name in sorted(os.listdir(root)):
            path = os.path.join(root, name)
            mime = types.for_extension(name) if os.path.isfile(path) else None
            if mime is None:
                continue
            with open(path, "rb") as f:
                data = f.read()
            if data in seen:
                continue
            seen.add(data)
            found.append((os.path.relpath(path, os.path.dirname(testdata)), data, mime))
    with open(os.path.join(testdata, "signals", "root.pem")) as f:
        root_pem = f.read()
    return found, root_pem


def call(data, mime, options):
    try:
        native.verify_bytes(data, mime, options)
    except Exception:  # a sample the module refuses costs its refusal
        pass


def ratio_of(data, mime, a, b):
    # The first calls build the trust lists and read the rubrics: not what a file costs.
    call(data, mime, a)
    call(data, mime, b)
    (first, second), ratios = interleaved([lambda: call(data, mime, a), lambda: call(data, mime, b)], ROUNDS)
    return first, second, ratios[1]


def report(title, rows, target):
    ratios = [r for _, _, _, r in rows]
    for name, with_it, alone, ratio in rows:
        print("  %-58s alone %7.3f ms  with %7.3f ms  %.2fx" % (name[-58:], alone * 1e3, with_it * 1e3, ratio))
    median = statistics.median(ratios)
    extra = statistics.median(w - a for _, w, a, _ in rows) * 1e3
    print("%s: median ratio over %d files %.2fx (target at most %.2fx: %s), median extra %.3f ms a file" % (
        title, len(ratios), median, target, "met" if median <= target else "NOT met", extra))


def main():
    files, root = samples()
    on = json.dumps({"trust_pem": root, "signals": True})
    off = json.dumps({"trust_pem": root, "signals": False})
    print("load average %.1f on %d CPUs; %d rounds a file, the two calls interleaved" % (
        load_average(), os.cpu_count(), ROUNDS))
    rows = [(name,) + ratio_of(data, mime, on, off) for name, data, mime in files]
    report("signals on against off", rows, TARGET)

    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "mine.yml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(RUBRIC)
        mine = json.dumps({"trust_pem": root, "rubrics": [path]})
        signal_files = [(n, data, mime) for n, data, mime in files if n.startswith("testdata/signals/")]
        rows = [(name,) + ratio_of(data, mime, mine, on) for name, data, mime in signal_files]
        report("a caller's rubric against none", rows, RUBRIC_TARGET)
    print("load average %.1f at the end" % load_average())


if __name__ == "__main__":
    sys.exit(main())
