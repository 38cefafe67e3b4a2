"""Cost of verify_bytes through Python on JPEGs without a manifest store.

1. Fixed cost: calls per second on a small JPEG, next to the calls per second
   of hashlib.sha256 over the same bytes (a call of similar shape).
2. Scan cost: MB per second of verify_bytes on a large JPEG, next to one
   SHA-256 pass over the same bytes measured in the same run.

Prints medians of several rounds and the ratios. Run with the module on
PYTHONPATH, e.g.:
    scripts/dev-module.sh build/road-py
    PYTHONPATH=build/road-py/py .venv/bin/python bench/bench_verify_call.py
"""

import hashlib
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

import quillmar_c2pa._native as native  # noqa: E402
from containers import make_jpeg  # noqa: E402

ROUNDS = 7


def median_seconds(fn, repeat):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(repeat):
            fn()
        times.append((time.perf_counter() - start) / repeat)
    return statistics.median(times)


def main():
    small = make_jpeg(2, 2)
    native.verify_bytes(small, "image/jpeg", "{}")  # built-in trust lists are made on first use
    call = median_seconds(lambda: native.verify_bytes(small, "image/jpeg", "{}"), 200)
    ref = median_seconds(lambda: hashlib.sha256(small).digest(), 200)
    print(f"small JPEG ({len(small)} bytes): verify_bytes {1 / call:,.0f} calls/s "
          f"({call * 1e6:.1f} us/call); sha256 call {1 / ref:,.0f} calls/s; ratio {call / ref:.1f}x")

    # 256 x 256 blocks of 16 entropy-coded bytes each, then one block repeated.
    base = make_jpeg(256, 256)
    sos_end = base.rindex(b"\xff\xd9")
    body = base[:sos_end]
    scan = body[-16 * 256:]
    target = int(os.environ.get("BENCH_MB", "64")) * 1024 * 1024
    large = body + scan * ((target - len(body)) // len(scan)) + b"\xff\xd9"
    mb = len(large) / 1e6
    verify = median_seconds(lambda: native.verify_bytes(large, "image/jpeg", "{}"), 1)
    sha = median_seconds(lambda: hashlib.sha256(large).digest(), 1)
    print(f"large JPEG ({mb:.1f} MB): verify_bytes {mb / verify:,.0f} MB/s ({verify / mb * 1e3:.3f} ms/MB); "
          f"sha256 {mb / sha:,.0f} MB/s; verify/sha256 time ratio {verify / sha:.2f}x")


if __name__ == "__main__":
    main()
