"""What the benchmarks share: median timing, interleaved rounds with their
per-round ratios, CPU time per call, thread scaling against SHA-256, the asset
as a file for `openssl dgst`, and the peak memory of one verification in a
fresh process."""

import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))


def shared_testdata():
    """The shared test data: beside the checkout, or beside the folder of worktrees it sits in."""
    here = os.path.dirname(ROOT)
    while True:
        found = os.path.join(here, "shared", "testdata")
        if os.path.isdir(found):
            return found
        up = os.path.dirname(here)
        if up == here:
            sys.exit("no shared/testdata above %s" % ROOT)
        here = up


def load_average():
    return os.getloadavg()[0]


def median_time(fn, reps):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def interleaved(fns, rounds):
    """Median seconds of each function and the median per-round ratio of the
    first to each other one: the rounds alternate, so each ratio is taken
    under the same load."""
    times = [[timed(f) for f in fns] for _ in range(rounds)]
    medians = [statistics.median(r[i] for r in times) for i in range(len(fns))]
    ratios = [statistics.median(r[0] / r[i] for r in times) for i in range(len(fns))]
    return medians, ratios


def cpu_seconds_per_call(fn, seconds):
    """CPU seconds per call of fn, calling it for about `seconds` of CPU time."""
    n = 0
    start = time.process_time()
    while True:
        fn()
        n += 1
        elapsed = time.process_time() - start
        if elapsed >= seconds:
            return elapsed / n


def throughput(fn, calls, threads):
    """Calls per second of `threads` threads, thread i making its `calls` calls
    as fn(i, calls), from the moment all are released until the last one ends."""
    go = threading.Barrier(threads + 1)

    def work(i):
        go.wait()
        fn(i, calls)

    pool = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    go.wait()
    start = time.perf_counter()
    for t in pool:
        t.join()
    return calls * threads / (time.perf_counter() - start)


def thread_scaling(verify, calls, sha, sha_calls, threads, rounds):
    """Median rates of 1 and `threads` threads for both kinds of work, the two
    interleaved round by round, and each kind's scaling: {(kind, n): rate},
    verify scaling, SHA-256 scaling."""
    rates = {(kind, n): [] for kind in ("verify", "sha") for n in (1, threads)}
    for _ in range(rounds):
        for n in (1, threads):
            rates[("verify", n)].append(throughput(verify, calls, n))
            rates[("sha", n)].append(throughput(sha, sha_calls, n))
    med = {k: statistics.median(v) for k, v in rates.items()}
    return med, med[("verify", threads)] / med[("verify", 1)], med[("sha", threads)] / med[("sha", 1)]


@contextlib.contextmanager
def asset_file(asset, suffix):
    with tempfile.NamedTemporaryFile(suffix=suffix, delete=False) as f:
        f.write(asset)
        path = f.name
    try:
        yield path
    finally:
        os.unlink(path)


def openssl_dgst(path):
    subprocess.run(["openssl", "dgst", "-sha256", path], check=True, stdout=subprocess.DEVNULL)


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
text = native.verify_bytes(data, sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "{}")
report = json.loads(text)
print(json.dumps({"before_kb": before, "after_kb": hwm_kb(), "hard_binding": report["hard_binding"],
                  "report_bytes": len(text.encode())}))
"""


def peak(path, mime, options="{}"):
    """One verification in a fresh process: its high-water marks before the
    call and after it and the reading of its report (kB), the hard binding and
    the report's length in bytes."""
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, path, mime, options], check=True, capture_output=True,
                         text=True, env=dict(os.environ)).stdout
    return json.loads(out)


def peak_line(path, mime, size):
    """The process's peak memory around one verification, as a line of the report.
    The child holds the asset once as Python bytes before the call; the
    verification's own peak is what the call adds beyond that baseline."""
    peak_ = peak(path, mime)
    added = (peak_["after_kb"] - peak_["before_kb"]) * 1024
    return (f"  peak RSS of the process {peak_['after_kb'] * 1024 / size:.2f}x asset size "
            f"(before the call {peak_['before_kb'] * 1024 / size:.2f}x; the call adds {added / size:.2f}x)")
