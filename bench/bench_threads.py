"""Thread scaling of verify_bytes next to the scaling of SHA-256 in the same
run: 1 and 8 Python threads each make a fixed number of calls, verifying a
small signed ES256 JPEG (root in trust_pem), and hashing 1 MiB with hashlib
(which releases the GIL, so it shows what the machine gives right now).
Scaling is the throughput of 8 threads over that of one; the figure to watch
is the verify scaling over the SHA-256 scaling. The same is then measured for
the library's `verify_many` with `jobs` 1 and 8 over a list of the same asset,
BENCH_CALLS files a job (each outcome checked to be a report, which is parsed
only where it is read), against SHA-256 in the same rounds, and over a batch of 16, where each
new thread's first verification is most of the work. Target: at least 0.8 of SHA-256's scaling. The two kinds of work
alternate round by round, so drifting load hits both alike; medians of the
rounds are printed.

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_threads.py

BENCH_CALLS (verify calls per thread, default 4000), BENCH_ROUNDS (default 5),
BENCH_THREADS (default 8).
"""

import hashlib
import json
import os
import time

from benchlib import thread_scaling  # (puts tests/support on the path)
import quillmar_c2pa as q  # noqa: E402
import quillmar_c2pa._native as native  # noqa: E402
from pki import make_pki  # noqa: E402
from signer import sign_jpeg  # noqa: E402

CALLS = int(os.environ.get("BENCH_CALLS", "4000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
THREADS = int(os.environ.get("BENCH_THREADS", "8"))


def main():
    p = make_pki("ES256", slot=40)
    asset = sign_jpeg("ES256", pki=p).asset
    opts = json.dumps({"trust_pem": p.trust_pem})
    report = native.verify_bytes(asset, "image/jpeg", opts)
    assert '"signingCredential.trusted"' in report, report[:2000]
    block = os.urandom(1 << 20)

    def verify():
        native.verify_bytes(asset, "image/jpeg", opts)

    def sha():
        hashlib.sha256(block).digest()

    # SHA-256 calls per thread chosen so that both kinds of round last about as long.
    t = time.perf_counter()
    for _ in range(200):
        verify()
    per_verify = (time.perf_counter() - t) / 200
    t = time.perf_counter()
    for _ in range(20):
        sha()
    per_sha = (time.perf_counter() - t) / 20
    sha_calls = max(20, round(CALLS * per_verify / per_sha))

    med, scale_verify, scale_sha = thread_scaling(lambda _, n: [verify() for _ in range(n)], CALLS,
                                                  lambda _, n: [sha() for _ in range(n)], sha_calls, THREADS, ROUNDS)
    print(f"{THREADS} threads against 1, median of {ROUNDS} rounds; load average {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} CPUs")
    print(f"  verify ES256 JPEG ({len(asset)} bytes, {CALLS} calls/thread): 1 thread {med[('verify', 1)]:8,.0f}/s, "
          f"{THREADS} threads {med[('verify', THREADS)]:8,.0f}/s, scaling {scale_verify:.2f}x")
    print(f"  sha256 1 MiB ({sha_calls} calls/thread):              1 thread {med[('sha', 1)]:8,.0f}/s, "
          f"{THREADS} threads {med[('sha', THREADS)]:8,.0f}/s, scaling {scale_sha:.2f}x")
    print(f"  verify scaling / sha256 scaling: {scale_verify / scale_sha:.2f}")

    # verify_many: one batch a round, on `jobs` threads, of CALLS files a job, as each SHA-256 thread makes
    # its sha_calls: a batch of CALLS files on 8 jobs lasted an eighth of its reference's round, and the
    # first tenths of a second of a run (threads starting, idle CPUs waking) weighed in it alone.
    def batch(jobs):
        many = [asset] * (CALLS * jobs)

        def run(_, n):
            for _ in range(n):
                outcomes = q.verify_many(many, jobs=jobs, mime="image/jpeg", trust=p.trust_pem.encode())
                assert all(isinstance(r, q.Report) for _, r in outcomes)
        return run

    rates = {1: [], THREADS: []}
    sha_rates = {1: [], THREADS: []}
    from benchlib import throughput  # noqa: E402
    for _ in range(ROUNDS):
        for n in (1, THREADS):
            rates[n].append(throughput(batch(n), 1, 1) * CALLS * n)
            sha_rates[n].append(throughput(lambda _, k: [sha() for _ in range(k)], sha_calls, n))
    import statistics  # noqa: E402
    many_scale = statistics.median(a / b for a, b in zip(rates[THREADS], rates[1]))
    sha_scale = statistics.median(a / b for a, b in zip(sha_rates[THREADS], sha_rates[1]))
    print(f"  verify_many, jobs 1: {statistics.median(rates[1]):8,.0f}/s, jobs {THREADS}: "
          f"{statistics.median(rates[THREADS]):8,.0f}/s, scaling {many_scale:.2f}x; sha256 in the same rounds "
          f"{sha_scale:.2f}x")
    print(f"  verify_many scaling / sha256 scaling: {many_scale / sha_scale:.2f} (target at least 0.80); "
          f"load average {os.getloadavg()[0]:.1f}")

    # A small batch: each thread's first verification is most of its work.
    small = [asset] * 16
    times = {1: [], THREADS: []}
    for _ in range(40):
        for n in (1, THREADS):
            t = time.perf_counter()
            assert all(isinstance(r, q.Report) for _, r in q.verify_many(small, jobs=n, mime="image/jpeg",
                                                                       trust=p.trust_pem.encode()))
            times[n].append(time.perf_counter() - t)
    one, many_small = statistics.median(times[1]), statistics.median(times[THREADS])
    print(f"  verify_many of {len(small)}: jobs 1 {one * 1e3:.2f} ms, jobs {THREADS} {many_small * 1e3:.2f} ms, "
          f"{one / many_small:.2f}x")


if __name__ == "__main__":
    main()
