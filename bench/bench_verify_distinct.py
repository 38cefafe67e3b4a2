"""A stream of distinct files from one signer: BENCH_FILES (200) signed JPEGs
of about 27 KB, each its own image and manifest, signed by one leaf under one
intermediate (ES256 CA keys), the root passed in trust_pem. The chain repeats
from file to file, so the per-thread certificate memo takes it off the cost;
what is left is the call near its one claim-signature check.

1. One thread, per signer (ES256, PS256, Ed25519): CPU time per file over
   whole passes of the batch, in units of a yardstick verification timed in
   the same process between the rounds (with `cryptography`, over a short
   message): P-256 ECDSA for ES256 and PS256, Ed25519 for Ed25519; for
   PS256 an RSA-2048 PSS verification is printed as well. Each round's file
   cost is divided by the yardstick of the same round; medians of
   BENCH_ROUNDS (7) rounds are printed, with the floor in the same unit: one
   yardstick verification plus one SHA-256 pass over a file's bytes.
   Target: at most 2.0 per file, with signals on (the default); the same
   batch with `signals` false is printed as its reference, its rounds taken
   in turn with the default's.
2. Threads: 1 and 8 threads walking the ES256 batch (each from its own
   place), next to the scaling of SHA-256 over 1 MiB with hashlib (which
   releases the GIL), the two kinds alternating round by round. Target: the
   verify scaling at least 0.85 of the SHA-256 scaling.

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_verify_distinct.py
"""

import hashlib
import json
import os
import statistics

from benchlib import cpu_seconds_per_call, thread_scaling, throughput  # (puts tests/support on the path)
import quillmar_c2pa._native as native  # noqa: E402
from containers import make_jpeg  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa  # noqa: E402
from pki import make_pki  # noqa: E402
from signer import sign_jpeg  # noqa: E402

FILES = int(os.environ.get("BENCH_FILES", "200"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
THREADS = int(os.environ.get("BENCH_THREADS", "8"))
ROUND_SECONDS = 0.4
YARDSTICK_SECONDS = 0.15
MIME = "image/jpeg"
# 40 x 40 blocks of 16 bytes: 25.6 KB of image, about 27 KB with the store.
BLOCKS = 40


def batch(alg, slot):
    p = make_pki(alg, slot=slot)
    files = [sign_jpeg(alg, pki=p, jpeg=make_jpeg(BLOCKS, BLOCKS, seed=i)).asset for i in range(FILES)]
    opts = json.dumps({"trust_pem": p.trust_pem})
    for asset in files:
        r = json.loads(native.verify_bytes(asset, MIME, opts))
        codes = json.dumps(r)
        assert r["hard_binding"] == "match" and '"claimSignature.validated"' in codes and \
            '"signingCredential.trusted"' in codes, codes[:2000]
    assert len(set(files)) == FILES
    return files, opts


def yardsticks():
    msg = os.urandom(64)
    p256 = ec.generate_private_key(ec.SECP256R1())
    p256_sig, p256_pub = p256.sign(msg, ec.ECDSA(hashes.SHA256())), p256.public_key()
    ed = ed25519.Ed25519PrivateKey.generate()
    ed_sig, ed_pub = ed.sign(msg), ed.public_key()
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pss = padding.PSS(padding.MGF1(hashes.SHA256()), 32)
    rsa_sig, rsa_pub = rsa_key.sign(msg, pss, hashes.SHA256()), rsa_key.public_key()
    return {
        "P-256": lambda: p256_pub.verify(p256_sig, msg, ec.ECDSA(hashes.SHA256())),
        "Ed25519": lambda: ed_pub.verify(ed_sig, msg),
        "RSA-2048 PSS": lambda: rsa_pub.verify(rsa_sig, msg, pss, hashes.SHA256()),
    }


def per_file(files, opts):
    """CPU seconds per file over whole passes of the batch."""
    def one_pass():
        for asset in files:
            native.verify_bytes(asset, MIME, opts)
    return cpu_seconds_per_call(one_pass, ROUND_SECONDS) / len(files)


def single_thread(alg, files, opts, sticks):
    names = ["P-256", "RSA-2048 PSS"] if alg == "PS256" else ["Ed25519" if alg == "Ed25519" else "P-256"]
    sample = files[0]
    costs, ratios, floors = [], {n: [] for n in names}, []
    off = json.dumps({**json.loads(opts), "signals": False})
    costs_off = []
    for _ in range(ROUNDS):
        cost = per_file(files, opts)
        costs.append(cost)
        costs_off.append(per_file(files, off) / cpu_seconds_per_call(sticks[names[0]], YARDSTICK_SECONDS))
        for n in names:
            ratios[n].append(cost / cpu_seconds_per_call(sticks[n], YARDSTICK_SECONDS))
        # The floor: the yardstick itself plus one SHA-256 pass over a file's bytes.
        floors.append(1 + cpu_seconds_per_call(lambda: hashlib.sha256(sample).digest(), YARDSTICK_SECONDS) /
                      cpu_seconds_per_call(sticks[names[0]], YARDSTICK_SECONDS))
    cost = statistics.median(costs)
    parts = [f"{n} {statistics.median(r):.2f}" for n, r in ratios.items()]
    print(f"  {alg:8} {statistics.median(len(f) for f in files) / 1e3:5.1f} KB  {1 / cost:7,.0f} files/s  "
          f"{cost * 1e6:6.1f} us/file  yardstick verifications per file: {', '.join(parts)} (target 2.0; "
          f"one {names[0]} verification and one SHA-256 pass over a file: {statistics.median(floors):.2f}); "
          f"signals false {statistics.median(costs_off):.2f}")


def scaling(files, opts):
    block = os.urandom(1 << 20)
    step = max(1, len(files) // THREADS)

    def verify(i, calls):
        at = i * step
        for k in range(calls):
            native.verify_bytes(files[(at + k) % len(files)], MIME, opts)

    def sha(_, calls):
        for _ in range(calls):
            hashlib.sha256(block).digest()

    calls = 2 * len(files)
    # SHA-256 calls per thread chosen so that both kinds of round last about as long.
    per_verify = 1 / throughput(verify, len(files), 1)
    per_sha = 1 / throughput(sha, 20, 1)
    sha_calls = max(20, round(calls * per_verify / per_sha))
    med, scale_verify, scale_sha = thread_scaling(verify, calls, sha, sha_calls, THREADS, ROUNDS)
    print(f"  verify ES256 batch ({calls} calls/thread): 1 thread {med[('verify', 1)]:8,.0f}/s, "
          f"{THREADS} threads {med[('verify', THREADS)]:8,.0f}/s, scaling {scale_verify:.2f}x")
    print(f"  sha256 1 MiB ({sha_calls} calls/thread):     1 thread {med[('sha', 1)]:8,.0f}/s, "
          f"{THREADS} threads {med[('sha', THREADS)]:8,.0f}/s, scaling {scale_sha:.2f}x")
    print(f"  verify scaling / sha256 scaling: {scale_verify / scale_sha:.2f} (target 0.85)")


def main():
    sticks = yardsticks()
    batches = {alg: batch(alg, slot) for alg, slot in (("ES256", 43), ("PS256", 44), ("Ed25519", 45))}
    print(f"{FILES} distinct files per signer, one thread, median of {ROUNDS} rounds; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    for alg, (files, opts) in batches.items():
        single_thread(alg, files, opts, sticks)
    print(f"{THREADS} threads against 1, median of {ROUNDS} rounds; load average {os.getloadavg()[0]:.1f}")
    scaling(*batches["ES256"])


if __name__ == "__main__":
    main()
