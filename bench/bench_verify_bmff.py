"""Verifying a signed MP4 of about 200 MB, bound by a v2 BMFF hash and by a
Merkle tree with 1 MiB chunks, against one SHA-256 pass over the same bytes
in the same run, and the peak memory of a verification.

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_verify_bmff.py [MB]
"""

import hashlib
import json
import os
import sys

from benchlib import asset_file, median_time, peak_line
import bmff  # noqa: E402  (benchlib puts the test toolkit on the path)

REPS = 5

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
    with asset_file(asset, ".mp4") as path:
        verify = median_time(lambda: native.verify_bytes(asset, "video/mp4", "{}"), REPS)
        sha = median_time(lambda: hashlib.sha256(asset).digest(), REPS)
        peak = peak_line(path, "video/mp4", size)
    print(f"{name}: {size / 1e6:.1f} MB, median of {REPS} runs")
    print(f"  one SHA-256 pass       {sha * 1e3:9.1f} ms  {size / 1e6 / sha:7.0f} MB/s")
    print(f"  verify_bytes           {verify * 1e3:9.1f} ms  {size / 1e6 / verify:7.0f} MB/s  ratio {verify / sha:.2f}x")
    print(peak)

def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    payload = os.urandom(mb * 1_000_000)
    import quillmar_c2pa._native as native
    run("MP4, v2 BMFF hash", plain_v2(payload), native)
    run("MP4, Merkle tree with 1 MiB chunks", merkle_1mib(payload), native)


if __name__ == "__main__":
    main()
