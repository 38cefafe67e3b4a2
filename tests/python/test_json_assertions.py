"""JSON assertions are read within a node budget (the CBOR decoder's, counted
alike: every value and every key) and a nesting bound; past either the
assertion is "assertion.json.invalid", and the parse stops where the budget
runs out."""

import hashlib
import json

import pytest

import quillmar_c2pa._native as native
from signer import assertion_uri, sign_jpeg

NODES = 1_048_576
LABEL = "org.example.zeros"


def zeros(count):
    """A JSON array of `count` zeros: count + 1 nodes."""
    return b"[" + b",".join([b"0"] * count) + b"]"


def members(count):
    """A JSON object of `count` members whose values are zeros: 1 + 2 * count nodes."""
    return json.dumps({f"k{i}": 0 for i in range(count)}, separators=(",", ":")).encode()


def verify(payload, strict=False):
    signed = sign_jpeg(assertions=[(LABEL, "json", payload)])
    options = {"trust_pem": signed.trust_pem, "strict_conformance": strict}
    report = json.loads(native.verify_bytes(signed.asset, "image/jpeg", json.dumps(options)))
    mr = report["manifest_report"]
    failures = [(e["code"], e["url"], e["explanation"]) for e in mr["validation_results"]["activeManifest"]["failure"]]
    (data,) = [a["data"] for a in mr["manifests"][signed.label]["assertions"] if a["label"] == LABEL]
    return signed.label, failures, data, mr["validation_state"]


def decode_findings(failures):
    return [f for f in failures if f[0] in ("assertion.json.invalid", "claim.malformed")]


def echo_marker(payload):
    return {"_quillmar_omitted": "assertion data exceeds the report's echo bound", "content_size": len(payload),
            "content_sha256": hashlib.sha256(payload).hexdigest()}


def over_budget(label):
    return [("assertion.json.invalid", assertion_uri(label, LABEL),
             f"assertion '{LABEL}' JSON exceeds verifier bound ({NODES} nodes)")]


def aggregate(label):
    # Read whole, it takes the claim's shared budget that the binding and the
    # actions drew on first.
    return [("claim.malformed", f"self#jumbf=/c2pa/{label}/c2pa.signature",
             f"aggregate decoded assertion values exceed verifier bound ({NODES} nodes; {NODES} nodes consumed)")]


def test_within_the_claims_budget_is_read_and_trusted():
    payload = zeros(NODES - 1000)
    _, failures, data, state = verify(payload)
    assert (failures, state) == ([], "Trusted")
    # Each node is written as a byte at least: this one passes the echo bound.
    assert data == echo_marker(payload)


@pytest.mark.parametrize("payload, want", [
    # Read whole: converted, it is judged by the claim's shared budget.
    (zeros(NODES - 1), aggregate),
    (members(NODES // 2 - 1), aggregate),
    (zeros(NODES), over_budget),
    # Keys count: half as many members as nodes is one past.
    (members(NODES // 2), over_budget),
    # The parse stops at the budget and never reaches the bad tail.
    (zeros(NODES + 5) + b" not json", over_budget),
], ids=["array at the budget", "object under it", "array one past", "object one past", "past it, then malformed"])
@pytest.mark.parametrize("strict", [False, True], ids=["default", "strict"])
def test_node_budget(payload, want, strict):
    label, failures, data, state = verify(payload, strict)
    assert (decode_findings(failures), state) == (want(label), "Invalid")
    assert data == echo_marker(payload)


@pytest.mark.parametrize("depth, want", [
    (127, []),
    (128, ["assertion '%s' JSON could not be decoded" % LABEL]),
])
def test_nesting_bound(depth, want):
    payload = b"[" * depth + b"]" * depth
    _, failures, data, _ = verify(payload)
    assert [f[2] for f in decode_findings(failures)] == want
    assert data == ({} if want else json.loads(payload))
