"""Verifying a signed JPEG of about 50 MB, against `openssl dgst -sha256` over
the same file and hashlib.sha256 over the same bytes in the same run, and the
peak memory of a verification.

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_verify_large.py [MB]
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

import containers  # noqa: E402
from signer import sign_jpeg  # noqa: E402

REPS = int(os.environ.get("BENCH_ROUNDS", "7"))

# A fresh process, so the high-water mark is the verification's own (ru_maxrss
# would carry the parent's across exec).
PEAK_CHILD = r"""
import json, sys
def hwm_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
import quillmar_c2pa._native as native
with open(sys.argv[1], "rb") as f:
    data = f.read()
before = hwm_kb()
report = json.loads(native.verify_bytes(data, "image/jpeg", "{}"))
print(json.dumps({"before_kb": before, "after_kb": hwm_kb(), "hard_binding": report["hard_binding"]}))
"""


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def interleaved(fns):
    """Median seconds of each function and the median per-round ratio of the
    first to each other one: the rounds alternate, so each ratio is taken
    under the same load."""
    rounds = [[timed(f) for f in fns] for _ in range(REPS)]
    medians = [statistics.median(r[i] for r in rounds) for i in range(len(fns))]
    ratios = [statistics.median(r[0] / r[i] for r in rounds) for i in range(len(fns))]
    return medians, ratios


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

    with tempfile.NamedTemporaryFile(suffix=".jpg", delete=False) as f:
        f.write(asset)
        path = f.name
    try:
        (verify, sha, dgst), (_, to_sha, to_dgst) = interleaved([
            lambda: native.verify_bytes(asset, "image/jpeg", "{}"),
            lambda: hashlib.sha256(asset).digest(),
            lambda: subprocess.run(["openssl", "dgst", "-sha256", path], check=True, stdout=subprocess.DEVNULL),
        ])
        out = subprocess.run([sys.executable, "-c", PEAK_CHILD, path], check=True, capture_output=True,
                             text=True, env=dict(os.environ)).stdout
        peak = json.loads(out)
    finally:
        os.unlink(path)

    # The child holds the asset once as Python bytes before the call; the
    # verification's own peak is what the call adds beyond that baseline.
    added = (peak["after_kb"] - peak["before_kb"]) * 1024
    print(f"signed JPEG: {size / 1e6:.1f} MB, median of {REPS} runs")
    print(f"  openssl dgst -sha256   {dgst * 1e3:9.1f} ms  {size / 1e6 / dgst:7.0f} MB/s")
    print(f"  hashlib.sha256         {sha * 1e3:9.1f} ms  {size / 1e6 / sha:7.0f} MB/s")
    print(f"  verify_bytes           {verify * 1e3:9.1f} ms  {size / 1e6 / verify:7.0f} MB/s  "
          f"ratio {to_dgst:.2f}x dgst, {to_sha:.2f}x hashlib (median of per-round ratios)")
    print(f"  peak RSS of the process {peak['after_kb'] * 1024 / size:.2f}x asset size "
          f"(before the call {peak['before_kb'] * 1024 / size:.2f}x; the call adds {added / size:.2f}x)")


if __name__ == "__main__":
    main()
