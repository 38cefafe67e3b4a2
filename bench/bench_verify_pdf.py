"""Verifying a signed PDF of about 100 MB (one revision, the store as an
associated file, a data hash over the rest), against `openssl dgst -sha256`
over the same file and one in-process SHA-256 pass, in the same run.

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_verify_pdf.py [MB]
"""

import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from pdf import base_pdf, sign_pdf  # noqa: E402

REPS = 5
MIME = "application/pdf"


def median_time(fn):
    times = []
    for _ in range(REPS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    # The bulk is page content: every byte of it goes through the header scan and the hash.
    signed = sign_pdf(base_pdf(padding=mb * 1_000_000))
    asset = signed.asset
    size = len(asset)

    import quillmar_c2pa._native as native
    report = json.loads(native.verify_bytes(asset, MIME, "{}"))
    assert report["hard_binding"] == "match", report["hard_binding"]

    with tempfile.NamedTemporaryFile(suffix=".pdf", delete=False) as f:
        f.write(asset)
        path = f.name
    try:
        verify = median_time(lambda: native.verify_bytes(asset, MIME, "{}"))
        dgst = median_time(lambda: subprocess.run(["openssl", "dgst", "-sha256", path], check=True,
                                                  stdout=subprocess.DEVNULL))
        sha = median_time(lambda: hashlib.sha256(asset).digest())
    finally:
        os.unlink(path)

    print(f"signed PDF: {size / 1e6:.1f} MB, median of {REPS} runs")
    print(f"  hashlib.sha256         {sha * 1e3:9.1f} ms  {size / 1e6 / sha:7.0f} MB/s")
    print(f"  openssl dgst -sha256   {dgst * 1e3:9.1f} ms  {size / 1e6 / dgst:7.0f} MB/s")
    print(f"  verify_bytes           {verify * 1e3:9.1f} ms  {size / 1e6 / verify:7.0f} MB/s  "
          f"ratio {verify / sha:.2f}x (in-process pass), {verify / dgst:.2f}x (openssl)")


if __name__ == "__main__":
    main()
