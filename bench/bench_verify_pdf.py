"""Verifying PDFs against one in-process SHA-256 pass over the same bytes, the
two timed in turn round by round: every real PDF sample in the shared test
data beside the repository (each file once), and a generated signed PDF of
about 100 MB (one revision, the store as an associated file, a data hash over
the rest), which is also timed against `openssl dgst -sha256`.

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_verify_pdf.py [MB]

BENCH_ROUNDS sets the rounds of the generated file (7), SAMPLE_ROUNDS those of
each sample (201).
"""

import hashlib
import json
import os
import sys

from benchlib import ROOT, asset_file, interleaved, openssl_dgst
from pdf import base_pdf, sign_pdf  # noqa: E402  (benchlib puts the test toolkit on the path)

REPS = int(os.environ.get("BENCH_ROUNDS", "7"))
SAMPLE_ROUNDS = int(os.environ.get("SAMPLE_ROUNDS", "201"))
MIME = "application/pdf"
TESTDATA = os.path.join(os.path.dirname(ROOT), "shared", "testdata")


def samples():
    """(name, bytes) of each distinct PDF under the shared test data."""
    seen, out = set(), []
    for folder in ("public", "more"):
        where = os.path.join(TESTDATA, folder)
        if not os.path.isdir(where):
            continue
        for name in sorted(os.listdir(where)):
            if not name.lower().endswith(".pdf"):
                continue
            with open(os.path.join(where, name), "rb") as f:
                data = f.read()
            digest = hashlib.sha256(data).digest()
            if digest not in seen:
                seen.add(digest)
                out.append((f"{folder}/{name}", data))
    return out


def line(label, size, verify, sha, ratio):
    return (f"  {label:<52} {size / 1e6:6.2f} MB  verify {verify * 1e3:8.2f} ms  "
            f"SHA-256 {sha * 1e3:8.2f} ms  ratio {ratio:.2f}x")


def main():
    import quillmar_c2pa._native as native
    verify = lambda asset: native.verify_bytes(asset, MIME, "{}")  # noqa: E731
    sha = lambda asset: hashlib.sha256(asset).digest()  # noqa: E731

    found = samples()
    print(f"real PDF samples, median of {SAMPLE_ROUNDS} rounds, ratio the median of the per-round ratios")
    if not found:
        print(f"  none under {TESTDATA}")
    for name, asset in found:
        report = json.loads(verify(asset))
        (v, s), (_, ratio) = interleaved([lambda: verify(asset), lambda: sha(asset)], SAMPLE_ROUNDS)
        print(line(f"{name} ({report['hard_binding']})", len(asset), v, s, ratio))

    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    # The bulk is page content: every byte of it goes through the hash.
    asset = sign_pdf(base_pdf(padding=mb * 1_000_000)).asset
    report = json.loads(verify(asset))
    assert report["hard_binding"] == "match", report["hard_binding"]
    with asset_file(asset, ".pdf") as path:
        (v, s, dgst), (_, ratio, to_dgst) = interleaved(
            [lambda: verify(asset), lambda: sha(asset), lambda: openssl_dgst(path)], REPS)
    print(f"generated signed PDF, median of {REPS} rounds")
    print(line("one revision, data hash", len(asset), v, s, ratio) + f", {to_dgst:.2f}x openssl dgst")


if __name__ == "__main__":
    main()
