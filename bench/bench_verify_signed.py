"""Files per CPU second of verify_bytes on small signed JPEGs (leaf under one
intermediate, the root passed in trust_pem), next to `openssl speed
ecdsap256` verifications per second measured in the same run, and the
throughput of 1, 2 and 8 threads verifying at once, next to the same
scaling of SHA-256 over a 1 MB buffer (hashlib releases the GIL there).

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_verify_signed.py

BENCH_THREADS=1,2,8 picks the thread counts; BENCH_ROUNDS the rounds.
"""

import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import quillmar_c2pa._native as native  # noqa: E402
from benchlib import cpu_seconds_per_call  # noqa: E402
from ocsp import make_ocsp_pki, response, stapled  # noqa: E402
from pki import make_pki  # noqa: E402
from signer import sign_jpeg  # noqa: E402
from tsa import make_tsa, sign_jpeg_timestamped  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
ROUND_SECONDS = 0.4


def openssl_verifies_per_second(alg):
    out = subprocess.run(["openssl", "speed", "-seconds", "1", alg], check=True, capture_output=True,
                         text=True).stdout
    # "... 256 bits ecdsa (nistp256)   0.0000s   0.0001s  40000.0  15000.0" (sign/s, verify/s last)
    # "... 253 bits EdDSA (Ed25519)    0.0000s   0.0001s  ..."
    # "rsa 2048 bits 0.000600s 0.000020s 1600.0 50000.0"
    for line in out.splitlines():
        numbers = re.findall(r"[\d.]+", line)
        if ("nistp256" in line or "Ed25519" in line or line.startswith("rsa ")) and len(numbers) >= 4:
            return float(numbers[-1])
    raise RuntimeError("no figure in openssl speed output:\n" + out)


def per_second(fn):
    """Median calls per CPU second of this process over ROUNDS rounds of about
    ROUND_SECONDS each: `openssl speed` counts its own user CPU time too, so
    both figures hold up when other work shares the machine."""
    return statistics.median(1 / cpu_seconds_per_call(fn, ROUND_SECONDS) for _ in range(ROUNDS))


def threaded_per_second(fn, threads):
    """Median total calls per second of `threads` threads calling fn at once."""
    rates = []  # wall clock: the figure is the throughput of all threads together
    for _ in range(ROUNDS):
        counts = [0] * threads
        stop = threading.Event()
        go = threading.Barrier(threads + 1)

        def work(i):
            go.wait()
            while not stop.is_set():
                fn()
                counts[i] += 1

        pool = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
        for t in pool:
            t.start()
        go.wait()
        start = time.perf_counter()
        time.sleep(ROUND_SECONDS * 2)
        before = sum(counts)
        elapsed = time.perf_counter() - start
        stop.set()
        for t in pool:
            t.join()
        rates.append(before / elapsed)
    return statistics.median(rates)


def cases():
    tsa = make_tsa("ES256", slot=80)
    out = []
    for alg in ("ES256", "PS256", "Ed25519"):
        p = make_pki(alg, slot=40)
        signed = sign_jpeg(alg, pki=p)
        out.append((alg, "plain", signed.asset, {"trust_pem": p.trust_pem}))
    p = make_pki("ES256", slot=41)
    signed = sign_jpeg_timestamped(tsa, pki=p)
    out.append(("ES256", "time stamp", signed.asset, {"trust_pem": p.trust_pem, "tsa_trust_pem": tsa.trust_pem}))
    p = make_ocsp_pki("ES256", slot=42)
    signed = sign_jpeg_timestamped(tsa, pki=p, cose_options=stapled(response(p)))
    out.append(("ES256", "time stamp + OCSP", signed.asset,
                {"trust_pem": p.trust_pem, "tsa_trust_pem": tsa.trust_pem}))
    return out


def check(report, label):
    r = json.loads(report)
    codes = json.dumps(r)
    assert '"claimSignature.validated"' in codes and '"signingCredential.trusted"' in codes, (label, codes[:2000])
    if "time stamp" in label:
        assert '"timeStamp.trusted"' in codes, label
    if "OCSP" in label:
        assert '"signingCredential.ocsp.notRevoked"' in codes, label


def main():
    ecdsa = openssl_verifies_per_second("ecdsap256")
    print(f"openssl speed ecdsap256: {ecdsa:,.0f} verify/s ({1e6 / ecdsa:.1f} us); "
          f"ed25519 {openssl_verifies_per_second('ed25519'):,.0f} verify/s; "
          f"rsa2048 {openssl_verifies_per_second('rsa2048'):,.0f} verify/s")
    print(f"files per CPU second, median of {ROUNDS} rounds; ratio = files/s over ecdsap256 verify/s")
    targets = {"plain": 4, "time stamp": 5, "time stamp + OCSP": 6}
    all_cases = cases()
    for alg, kind, asset, opts in all_cases:
        text = json.dumps(opts)
        check(native.verify_bytes(asset, "image/jpeg", text), f"{alg} {kind}")
        rate = per_second(lambda: native.verify_bytes(asset, "image/jpeg", text))
        print(f"  {alg:8} {kind:18} {len(asset):6} bytes  {rate:8,.0f} files/s  {1e6 / rate:7.1f} us  "
              f"ratio 1/{ecdsa / rate:.2f} (target 1/{targets[kind]})")

    counts = [int(x) for x in os.environ.get("BENCH_THREADS", "1,2,8").split(",")]
    _, _, asset, opts = all_cases[0]
    text = json.dumps(opts)
    block = os.urandom(1 << 20)
    verify = {n: threaded_per_second(lambda: native.verify_bytes(asset, "image/jpeg", text), n) for n in counts}
    sha = {n: threaded_per_second(lambda: hashlib.sha256(block).digest(), n) for n in counts}
    print(f"threads (ES256 file), load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs:")
    for n in counts:
        print(f"  {n} threads: verify {verify[n]:8,.0f} files/s  {verify[n] / verify[counts[0]]:.2f}x; "
              f"sha256 1 MB {sha[n]:7,.0f}/s  {sha[n] / sha[counts[0]]:.2f}x")


if __name__ == "__main__":
    main()
