"""Verifying a signed JPEG of about 50 MB, against `openssl dgst -sha256` over
the same file and hashlib.sha256 over the same bytes in the same run, and the
peak memory of a verification.

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_verify_large.py [MB]
"""

import hashlib
import json
import os
import sys

from benchlib import asset_file, interleaved, openssl_dgst, peak_line
import containers  # noqa: E402  (benchlib puts the test toolkit on the path)
from signer import sign_jpeg  # noqa: E402

REPS = int(os.environ.get("BENCH_ROUNDS", "7"))


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    blocks = mb * 1_000_000 // 16
    wide = 8191
    base = containers.make_jpeg(wide, max(1, blocks // wide))
    signed = sign_jpeg("ES256", jpeg=base)
    asset = signed.asset
    size = len(asset)

    import quillmar_c2pa._native as native
    report = json.loads(native.verify_bytes(asset, "image/jpeg", "{}"))
    assert report["hard_binding"] == "match", report["hard_binding"]

    with asset_file(asset, ".jpg") as path:
        (verify, sha, dgst), (_, to_sha, to_dgst) = interleaved([
            lambda: native.verify_bytes(asset, "image/jpeg", "{}"),
            lambda: hashlib.sha256(asset).digest(),
            lambda: openssl_dgst(path),
        ], REPS)
        peak = peak_line(path, "image/jpeg", size)

    print(f"signed JPEG: {size / 1e6:.1f} MB, median of {REPS} runs")
    print(f"  openssl dgst -sha256   {dgst * 1e3:9.1f} ms  {size / 1e6 / dgst:7.0f} MB/s")
    print(f"  hashlib.sha256         {sha * 1e3:9.1f} ms  {size / 1e6 / sha:7.0f} MB/s")
    print(f"  verify_bytes           {verify * 1e3:9.1f} ms  {size / 1e6 / verify:7.0f} MB/s  "
          f"ratio {to_dgst:.2f}x dgst, {to_sha:.2f}x hashlib (median of per-round ratios)")
    print(peak)

if __name__ == "__main__":
    main()
