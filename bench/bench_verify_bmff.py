"""Verifying a signed MP4 of about 200 MB, bound by a v2 BMFF hash and by a
Merkle tree with 1 MiB chunks, against one SHA-256 pass over the same bytes
in the same run, and the peak memory of a verification.

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_verify_bmff.py [MB]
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

import bmff  # noqa: E402

REPS = 5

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
report = json.loads(native.verify_bytes(data, "video/mp4", "{}"))
print(json.dumps({"before_kb": before, "after_kb": hwm_kb(), "hard_binding": report["hard_binding"]}))
"""


def median_time(fn):
    times = []
    for _ in range(REPS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def plain_v2(payload):
    def layout(store):
        head = [bmff.ftyp(), bmff.c2pa_box("manifest", store)]
        at = sum(len(b) for b in head) + len(bmff.moov(0)) + 16
        return [*head, bmff.moov(at), bmff.box("mdat", payload, large=True)]
    return bmff.sign_bmff(layout, version="v2")


def merkle_1mib(payload):
    return bmff.sign_monolithic([payload], [{"fixed": 1 << 20}])


def run(name, signed, native):
    asset = signed.asset
    size = len(asset)
    report = json.loads(native.verify_bytes(asset, "video/mp4", "{}"))
    assert report["hard_binding"] == "match", (name, report["hard_binding"])
    with tempfile.NamedTemporaryFile(suffix=".mp4", delete=False) as f:
        f.write(asset)
        path = f.name
    try:
        verify = median_time(lambda: native.verify_bytes(asset, "video/mp4", "{}"))
        sha = median_time(lambda: hashlib.sha256(asset).digest())
        out = subprocess.run([sys.executable, "-c", PEAK_CHILD, path], check=True, capture_output=True,
                             text=True, env=dict(os.environ)).stdout
        peak = json.loads(out)
    finally:
        os.unlink(path)
    added = (peak["after_kb"] - peak["before_kb"]) * 1024
    print(f"{name}: {size / 1e6:.1f} MB, median of {REPS} runs")
    print(f"  one SHA-256 pass       {sha * 1e3:9.1f} ms  {size / 1e6 / sha:7.0f} MB/s")
    print(f"  verify_bytes           {verify * 1e3:9.1f} ms  {size / 1e6 / verify:7.0f} MB/s  ratio {verify / sha:.2f}x")
    print(f"  peak RSS of the process {peak['after_kb'] * 1024 / size:.2f}x asset size "
          f"(before the call {peak['before_kb'] * 1024 / size:.2f}x; the call adds {added / size:.2f}x)")


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    payload = os.urandom(mb * 1_000_000)
    import quillmar_c2pa._native as native
    run("MP4, v2 BMFF hash", plain_v2(payload), native)
    run("MP4, Merkle tree with 1 MiB chunks", merkle_1mib(payload), native)


if __name__ == "__main__":
    main()
