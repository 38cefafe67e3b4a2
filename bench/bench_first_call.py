"""The first verify_bytes of a process next to its second: a small signed
ES256 JPEG (root in trust_pem), each call timed in a fresh process, once with
the built-in trust lists in use and once with no_default_trust. The first
call pays for whatever is built on first use; the second shows the steady
cost in the same process. A third case turns `signals` off: the first call
with signals (the default) over the first call without, per pair of fresh
processes run in turn, is the figure with the target of at most 1.15. Prints medians over several fresh processes and
the difference, and the time `import quillmar_c2pa` took in the same
processes, next to that of importing importlib.metadata there afterwards
(what reading the installed version from the metadata would add).

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_first_call.py

BENCH_PROCS picks the number of fresh processes per case (default 15).
BENCH_AGAINST names another module's py folder (an earlier build, laid out
the same way): each round then runs every case with it too, in turn, and
the figures of both are printed, with the ratio of their first calls.
"""

import json
import os
import statistics
import subprocess
import sys

import benchlib  # noqa: F401  (puts tests/support on the path)
from pki import make_pki  # noqa: E402
from signer import sign_jpeg  # noqa: E402

PROCS = int(os.environ.get("BENCH_PROCS", "15"))

CHILD = r"""
import json, sys, time
t = time.perf_counter()
import quillmar_c2pa
import quillmar_c2pa._native as native
times = [time.perf_counter() - t]
with open(sys.argv[1], "rb") as f:
    data = f.read()
opts = sys.argv[2]
for _ in range(2):
    t = time.perf_counter()
    report = native.verify_bytes(data, "image/jpeg", opts)
    times.append(time.perf_counter() - t)
assert '"signingCredential.trusted"' in report, report[:2000]
t = time.perf_counter()
import importlib.metadata
times.append(time.perf_counter() - t)
print(json.dumps(times))
"""


AGAINST = os.environ.get("BENCH_AGAINST")


def fresh_process_times(path, opts, pythonpath=None):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    out = subprocess.run([sys.executable, "-c", CHILD, path, json.dumps(opts)], check=True, capture_output=True,
                         text=True, env=env).stdout
    return json.loads(out)


def report(results, cases, title):
    print(title)
    for label, _ in cases:
        first = statistics.median(t[1] for t in results[label]) * 1e3
        second = statistics.median(t[2] for t in results[label]) * 1e3
        extra = statistics.median((t[1] - t[2]) for t in results[label]) * 1e3
        print(f"  {label:17} first {first:7.2f} ms  second {second:6.2f} ms  "
              f"first - second {extra:6.2f} ms (median of differences)")
    pairs = list(zip(results["built-in lists"], results["signals false"]))
    ratio = statistics.median(on[1] / off[1] for on, off in pairs)
    print(f"  first call with signals over without: {ratio:.2f}x (median of {len(pairs)} pairs; target at most "
          f"1.15x: {'met' if ratio <= 1.15 else 'NOT met'}); load average {os.getloadavg()[0]:.1f}")


def main():
    p = make_pki("ES256", slot=40)
    signed = sign_jpeg("ES256", pki=p)
    cases = [("built-in lists", {"trust_pem": p.trust_pem}),
             ("no_default_trust", {"trust_pem": p.trust_pem, "no_default_trust": True}),
             ("signals false", {"trust_pem": p.trust_pem, "signals": False})]
    print(f"first and second verify_bytes in a fresh process, ES256 JPEG of {len(signed.asset)} bytes, "
          f"median of {PROCS} processes per case")
    with benchlib.asset_file(signed.asset, ".jpg") as path:
        results = {label: [] for label, _ in cases}
        against = {label: [] for label, _ in cases}
        for _ in range(PROCS):  # the cases alternate, so drifting load hits both alike
            for label, opts in cases:
                results[label].append(fresh_process_times(path, opts))
                if AGAINST:
                    against[label].append(fresh_process_times(path, opts, AGAINST))
    report(results, cases, "this module:" if AGAINST else "")
    if AGAINST:
        report(against, cases, f"against {AGAINST}:")
        for label, _ in cases:
            ratio = statistics.median(now[1] / then[1] for now, then in zip(results[label], against[label]))
            print(f"  {label:17} first call, this module over the other: {ratio:.2f}x (median of pairs)")
    every = [t for label, _ in cases for t in results[label]]
    imported = statistics.median(t[0] for t in every) * 1e3
    with_first = statistics.median(t[0] + t[1] for t in every) * 1e3
    metadata = statistics.median(t[3] for t in every) * 1e3
    print(f"  import quillmar_c2pa {imported:6.2f} ms, import + first call {with_first:6.2f} ms; "
          f"importlib.metadata imported afterwards {metadata:6.2f} ms (medians of {len(every)} processes)")


if __name__ == "__main__":
    main()
