"""Verifications of a JPEG whose store holds one huge assertion: the report's
length, the peak memory a call adds in the default and the strict profile
(alone and with eight threads at once), and the call's time against
hashlib.sha256 over the same bytes in the same run. Three cases:

- cbor: the store's one assertion (in a manifest other than the active one) is
  a 60 MiB CBOR text of U+0001 characters, each written as six bytes in JSON;
- json: a signed JPEG whose claim declares a JSON assertion that is an array of
  25 million zeros (48 MB); the peak the call adds is also given against the
  asset's size;
- cbor-keys: a signed JPEG whose CBOR assertion is a map of N keys (80,000 by
  default) that the report echoes as an object; only the time is measured.

    scripts/dev-module.sh build/<name>-py
    PYTHONPATH=build/<name>-py/py .venv/bin/python bench/bench_report_echo.py \
        [cbor [MiB] | json [zeros] | cbor-keys [N]]

Without arguments every case runs at its default size.
"""

import hashlib
import os
import subprocess
import sys

import cbor2

from benchlib import asset_file, median_time, peak
import containers  # noqa: E402  (benchlib puts the test toolkit on the path)
import jumbf  # noqa: E402
import signer  # noqa: E402

REPS = int(os.environ.get("BENCH_ROUNDS", "5"))
STRICT = '{"strict_conformance": true}'
THREADS = 8

# Eight threads verifying the same asset at once, in a fresh process.
THREADS_CHILD = r"""
import sys, threading
def hwm_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
import quillmar_c2pa._native as native
data = open(sys.argv[1], "rb").read()
before = hwm_kb()
threads = [threading.Thread(target=native.verify_bytes, args=(data, "image/jpeg", sys.argv[2]))
           for _ in range(int(sys.argv[3]))]
for t in threads: t.start()
for t in threads: t.join()
print(hwm_kb() - before)
"""


def cbor_text_asset(mib):
    claim = cbor2.dumps({"instanceID": "iid", "dc:title": "t", "claim_generator_info": [{"name": "t"}],
                         "created_assertions": [], "signature": "self#jumbf=c2pa.signature"})
    signature = cbor2.dumps(cbor2.CBORTag(18, [b"", {}, None, b""]))
    note = ("org.example.note", "cbor", cbor2.dumps("\x01" * (mib * 1024 * 1024)))
    older = jumbf.manifest("urn:c2pa:older", claim, signature, assertions=[note])
    active = jumbf.manifest("urn:c2pa:active", claim, signature)
    return containers.embed_store(containers.make_jpeg(), jumbf.manifest_store([older, active]))


def json_zeros_asset(zeros):
    payload = b"[" + b"0," * (zeros - 1) + b"0]"
    return signer.sign_jpeg(assertions=[("org.example.zeros", "json", payload)]).asset


def cbor_keys_asset(keys):
    payload = cbor2.dumps({f"k{k}": 0 for k in range(keys)})
    return signer.sign_jpeg(assertions=[("org.example.keys", "cbor", payload)]).asset


def run(title, asset, memory=True):
    size = len(asset)
    import quillmar_c2pa._native as native
    sha = median_time(lambda: hashlib.sha256(asset).digest(), REPS)
    print(f"JPEG of {size / 2**20:.1f} MiB {title}; median of {REPS} runs")
    print(f"  hashlib.sha256         {sha * 1e3:9.1f} ms")
    with asset_file(asset, ".jpg") as path:
        for name, options in (("default", "{}"), ("strict", STRICT)):
            t = median_time(lambda: native.verify_bytes(asset, "image/jpeg", options), REPS)
            if not memory:
                print(f"  verify_bytes {name:8s}  {t * 1e3:9.1f} ms  {t / sha:9.1f}x sha256")
                continue
            p = peak(path, "image/jpeg", options)
            added = (p["after_kb"] - p["before_kb"]) * 1024
            print(f"  verify_bytes {name:8s}  {t * 1e3:9.1f} ms  {t / sha:6.2f}x sha256  "
                  f"report {p['report_bytes'] / 2**20:8.2f} MiB ({p['report_bytes'] / size:.3f}x asset)  "
                  f"the call and reading its report add {added / 2**30:.2f} GiB peak RSS ({added / size:.2f}x asset)")
            out = subprocess.run([sys.executable, "-c", THREADS_CHILD, path, options, str(THREADS)], check=True,
                                 capture_output=True, text=True).stdout
            print(f"    {THREADS} threads at once add {int(out) / 2**20:.2f} GiB peak RSS")


def main():
    case = sys.argv[1] if len(sys.argv) > 1 else None
    if case not in (None, "cbor", "json", "cbor-keys"):
        sys.exit(f"unknown case {case!r}: cbor, json or cbor-keys")
    if case in (None, "cbor"):
        mib = int(sys.argv[2]) if case and len(sys.argv) > 2 else 60
        run(f"whose store has one assertion of {mib} MiB of U+0001", cbor_text_asset(mib))
    if case in (None, "json"):
        zeros = int(sys.argv[2]) if case and len(sys.argv) > 2 else 25_000_000
        run(f"signed, whose JSON assertion is an array of {zeros:,} zeros", json_zeros_asset(zeros))
    if case in (None, "cbor-keys"):
        keys = int(sys.argv[2]) if case and len(sys.argv) > 2 else 80_000
        run(f"signed, whose CBOR assertion is a map of {keys:,} keys", cbor_keys_asset(keys), memory=False)


if __name__ == "__main__":
    main()
