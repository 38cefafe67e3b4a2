"""The same inputs give byte-identical reports however often they are
verified, on whichever thread: a thread's first call finds its certificate
memo empty, later calls find it filled, and eight threads at once each keep
their own. Inputs whose certificates fail somewhere are included, so a
remembered failure is exercised as well as a remembered success."""

import datetime
import json
import threading

import pytest

from quillmar_c2pa import _native

from ocsp import make_ocsp_pki, response, stapled
from pki import make_pki
from signer import sign_jpeg
from tsa import make_tsa, sign_jpeg_timestamped

# A fixed time keeps the report text free of the clock.
WHEN = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=1)).strftime("%Y-%m-%dT%H:%M:%SZ")


def _cases():
    tsa = make_tsa("ES256", slot=90)
    out = []
    for alg in ("ES256", "PS256", "Ed25519"):
        p = make_pki(alg, slot=50)
        out.append((f"{alg}", sign_jpeg(alg, pki=p).asset, {"trust_pem": p.trust_pem}))
    p = make_ocsp_pki("ES256", slot=51)
    signed = sign_jpeg_timestamped(tsa, pki=p, cose_options=stapled(response(p)))
    out.append(("time stamp and OCSP", signed.asset, {"trust_pem": p.trust_pem, "tsa_trust_pem": tsa.trust_pem}))
    # The chain does not reach the caller's root: every check along it fails.
    other = make_pki("ES256", slot=52)
    out.append(("foreign root", sign_jpeg("ES256", pki=p).asset, {"trust_pem": other.trust_pem}))
    # An expired leaf under the right root.
    expired = make_pki("ES256", slot=53, leaf_variant="expired")
    out.append(("expired leaf", sign_jpeg("ES256", pki=expired).asset, {"trust_pem": expired.trust_pem}))
    return [(name, asset, json.dumps(dict(opts, validation_time=WHEN))) for name, asset, opts in out]


CASES = _cases()


def verify_all(kind=bytes):
    return [_native.verify_bytes(kind(asset), "image/jpeg", opts) for _, asset, opts in CASES]


def on_fresh_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join()
    return out[0]


@pytest.fixture(scope="module")
def cold():
    return on_fresh_thread(verify_all)


def test_reports_hold_what_the_cases_expect(cold):
    reports = {name: json.loads(r) for (name, _, _), r in zip(CASES, cold)}
    codes = {name: json.dumps(r["validation_results"]) for name, r in reports.items()}
    for name in ("ES256", "PS256", "Ed25519", "time stamp and OCSP"):
        assert '"signingCredential.trusted"' in codes[name], name
    assert '"signingCredential.ocsp.notRevoked"' in codes["time stamp and OCSP"]
    assert '"signingCredential.trusted"' not in codes["foreign root"]
    assert '"signingCredential.trusted"' not in codes["expired leaf"]


def test_warm_calls_and_other_argument_kinds_give_the_same_text(cold):
    def twice():
        return [verify_all(), verify_all(), verify_all(bytearray), verify_all(memoryview)]

    for run in on_fresh_thread(twice):
        assert run == cold


def test_eight_threads_at_once_give_the_same_text(cold):
    barrier = threading.Barrier(8)
    results = [None] * 8

    def work(i):
        barrier.wait()
        results[i] = [verify_all() for _ in range(3)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for per_thread in results:
        assert per_thread == [cold] * 3
