"""Verifying a signed PDF of about 100 MB (one revision, the store as an
associated file, a data hash over the rest), against `openssl dgst -sha256`
over the same file and one in-process SHA-256 pass, in the same run.

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_verify_pdf.py [MB]
"""

import hashlib
import json
import sys

from benchlib import asset_file, median_time, openssl_dgst
from pdf import base_pdf, sign_pdf  # noqa: E402  (benchlib puts the test toolkit on the path)

REPS = 5
MIME = "application/pdf"


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    # The bulk is page content: every byte of it goes through the header scan and the hash.
    signed = sign_pdf(base_pdf(padding=mb * 1_000_000))
    asset = signed.asset
    size = len(asset)

    import quillmar_c2pa._native as native
    report = json.loads(native.verify_bytes(asset, MIME, "{}"))
    assert report["hard_binding"] == "match", report["hard_binding"]

    with asset_file(asset, ".pdf") as path:
        verify = median_time(lambda: native.verify_bytes(asset, MIME, "{}"), REPS)
        dgst = median_time(lambda: openssl_dgst(path), REPS)
        sha = median_time(lambda: hashlib.sha256(asset).digest(), REPS)

    print(f"signed PDF: {size / 1e6:.1f} MB, median of {REPS} runs")
    print(f"  hashlib.sha256         {sha * 1e3:9.1f} ms  {size / 1e6 / sha:7.0f} MB/s")
    print(f"  openssl dgst -sha256   {dgst * 1e3:9.1f} ms  {size / 1e6 / dgst:7.0f} MB/s")
    print(f"  verify_bytes           {verify * 1e3:9.1f} ms  {size / 1e6 / verify:7.0f} MB/s  "
          f"ratio {verify / sha:.2f}x (in-process pass), {verify / dgst:.2f}x (openssl)")


if __name__ == "__main__":
    main()
