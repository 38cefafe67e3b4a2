"""Cost of saying what an asset is: verify_bytes with the built-in evaluation (signals, integrity and
conformance rubrics, the conforming-product lookup) against verify_bytes alone (`signals` false), over the
signal samples, in one run.

For each file the two calls alternate round by round (benchlib.interleaved), so each ratio is taken under
the same load; the figure is the median over the files of each file's median time ratio, with the target
of at most 1.25. That the evaluation stays linear in the size of the store is bench_assessment's.

Run with the module on PYTHONPATH, e.g.:
    PYTHONPATH=build/test/py .venv/bin/python bench/bench_signals.py
"""

import json
import os
import statistics
import sys

from benchlib import ROOT, interleaved

import quillmar_c2pa._native as native

SIGNALS = os.path.join(os.path.dirname(ROOT), "shared", "testdata", "signals")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "15"))
TARGET = 1.25


def options(root_pem, signals):
    return json.dumps({"trust_pem": root_pem, "signals": signals})


def samples():
    if not os.path.isdir(SIGNALS):
        sys.exit("no signal samples at %s" % SIGNALS)
    names = sorted(n for n in os.listdir(SIGNALS) if n.endswith(".jpg"))
    with open(os.path.join(SIGNALS, "root.pem")) as f:
        root = f.read()
    found = []
    for name in names:
        with open(os.path.join(SIGNALS, name), "rb") as f:
            found.append((name, f.read()))
    return found, root


def ratio_of(data, mime, on, off):
    # The first calls build the trust lists and read the rubrics: not what a file costs.
    native.verify_bytes(data, mime, on)
    native.verify_bytes(data, mime, off)
    (with_signals, alone), ratios = interleaved([lambda: native.verify_bytes(data, mime, on),
                                                 lambda: native.verify_bytes(data, mime, off)], ROUNDS)
    return with_signals, alone, ratios[1]


def main():
    files, root = samples()
    on, off = options(root, True), options(root, False)
    ratios = []
    for name, data in files:
        with_signals, alone, ratio = ratio_of(data, "image/jpeg", on, off)
        ratios.append(ratio)
        print("%-28s alone %7.2f ms  with signals %7.2f ms  ratio %.2fx" % (name, alone * 1e3, with_signals * 1e3,
                                                                            ratio))
    median = statistics.median(ratios)
    print("median ratio over %d files: %.2fx (target at most %.2fx): %s" % (
        len(ratios), median, TARGET, "met" if median <= TARGET else "NOT met"))


if __name__ == "__main__":
    main()
