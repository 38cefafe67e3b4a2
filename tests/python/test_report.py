"""The report text through the real module: compact JSON, string escaping, and
the member orders of the report, its status entries and the manifest objects."""

import base64
import hashlib
import json

import cbor2
import pytest

import quillmar_c2pa._native as native
from containers import embed_store, make_jpeg
import jumbf


def _claim(title):
    return cbor2.dumps({"instanceID": "iid", "dc:title": title, "claim_generator_info": [{"name": "t"}],
                        "created_assertions": [], "signature": "self#jumbf=c2pa.signature"})


def _signature():
    return cbor2.dumps(cbor2.CBORTag(18, [b"", {}, None, b""]))


def two_manifest_jpeg(text):
    older = jumbf.manifest("urn:c2pa:older", _claim("older"), _signature(),
                           assertions=[("org.example.note", "json", {"note": text}),
                                       ("org.example.bad", "json", b"{not json")])
    active = jumbf.manifest("urn:c2pa:active", _claim("active"), _signature())
    return embed_store(make_jpeg(), jumbf.manifest_store([older, active]))


def test_escaping_and_compact_text():
    text = 'q"b\\ tab\t nl\n cr\r bs\b ff\f \x01\x1f \x7f é ✓'
    raw = native.verify_bytes(two_manifest_jpeg(text), "image/jpeg", "{}")
    # Only the quote, the backslash and control characters are escaped.
    assert '"note":"q\\"b\\\\ tab\\t nl\\n cr\\r bs\\b ff\\f \\u0001\\u001f \x7f é ✓"' in raw
    report = json.loads(raw)
    assert raw == json.dumps(report, separators=(",", ":"), ensure_ascii=False)
    older = report["manifest_report"]["manifests"]["urn:c2pa:older"]
    # Another manifest lists all its assertion contents; unparseable JSON becomes {}.
    assert older["assertions"] == [{"label": "org.example.note", "data": {"note": text}},
                                   {"label": "org.example.bad", "data": {}}]
    assert (older["title"], older["instance_id"], older["claim_version"]) == ("older", "iid", 2)
    assert list(report["manifest_report"]["manifests"]) == ["urn:c2pa:active", "urn:c2pa:older"]


def test_status_entry_member_orders():
    report = json.loads(native.verify_bytes(two_manifest_jpeg("x"), "image/jpeg", "{}"))
    lists = report["validation_results"]
    assert list(lists) == ["success", "informational", "failure"]
    entries = lists["success"] + lists["informational"] + lists["failure"]
    assert entries
    # The verdict's judgement comes last: "not_counted" only where the entry does not count.
    def judged(e):
        return ["counts"] + (["not_counted"] if e["counts"] is False else [])

    for e in entries:
        assert list(e) in (["code", "url", "explanation"] + judged(e),
                           ["code", "url", "explanation", "details"] + judged(e))
    mr = report["manifest_report"]
    grouped = mr["validation_results"]["activeManifest"]
    assert list(grouped) == ["success", "informational", "failure"]
    for e in grouped["success"] + grouped["informational"] + grouped["failure"] + mr["validation_status"]:
        assert list(e) in (["code", "url", "explanation"] + judged(e), ["code", "url", "explanation", "details"] +
                           judged(e))
    assert [e["code"] for e in grouped["failure"]] == [e["code"] for e in lists["failure"]]


def test_trust_basis_follows_the_trust_material():
    asset = make_jpeg()
    for options, basis in (("{}", "bundled_static_material"),
                           (json.dumps({"no_default_trust": True}), "none")):
        report = json.loads(native.verify_bytes(asset, "image/jpeg", options))
        assert list(report["trust"]) == ["status", "basis", "validation_time", "revocation", "freshness"]
        assert report["trust"]["basis"] == basis
    pinned = json.loads(native.verify_bytes(asset, "image/jpeg",
                                            json.dumps({"validation_time": "2025-06-01T12:00:00+02:00"})))
    assert pinned["trust"]["validation_time"] == "2025-06-01T12:00:00+02:00"


# Each U+0001 is written as six bytes: 174,762 of them in a CBOR text make a
# JSON text of 1,048,574 bytes, one more passes the 1 MiB an assertion may echo.
FITS, PASSES = 174762, 174763


def _notes_jpeg(notes):
    older = jumbf.manifest("urn:c2pa:older", _claim("older"), _signature(),
                           assertions=[(f"org.example.n{i}", kind, value) for i, (kind, value) in enumerate(notes)])
    active = jumbf.manifest("urn:c2pa:active", _claim("active"), _signature())
    return embed_store(make_jpeg(), jumbf.manifest_store([older, active]))


def _omitted(kind, value):
    content = value if isinstance(value, bytes) else cbor2.dumps(value) if kind == "cbor" else json.dumps(value).encode()
    return {"_quillmar_omitted": "assertion data exceeds the report's echo bound", "content_size": len(content),
            "content_sha256": hashlib.sha256(content).hexdigest()}


def _repeated_key(first, last):
    """A CBOR map whose key "a" comes twice: the later value is the one kept."""
    return b"\xa2" + cbor2.dumps("a") + cbor2.dumps(first) + cbor2.dumps("a") + cbor2.dumps(last)


HUGE = "\x01" * PASSES


def _shown(value, crjson=False):
    """What a document echoes of an assertion: raw CBOR is given as bytes."""
    v = cbor2.loads(value) if isinstance(value, bytes) else value
    if isinstance(v, bytes):
        text = base64.b64encode(v).decode()
        return f"b64'{text}'" if crjson else text
    return v


@pytest.mark.parametrize("notes, omitted", [
    ([("cbor", "\x01" * FITS), ("cbor", HUGE), ("cbor", cbor2.dumps(b"\x01" * 786420))], {1}),
    ([("json", {"t": HUGE}), ("json", {"t": "ok"})], {0}),
    ([("cbor", _repeated_key(HUGE, "")), ("cbor", _repeated_key("", HUGE))], {1}),
    # Eight that fit fill the 8 MiB of the document: the ninth is left out, however small.
    ([("cbor", "\x01" * FITS)] * 8 + [("cbor", "x" * 16), ("cbor", "")], {8}),
], ids=["one assertion past 1 MiB", "json assertion", "repeated map key", "document past 8 MiB"])
def test_echoed_assertion_data_is_bounded(notes, omitted):
    asset = _notes_jpeg(notes)

    def want(crjson):
        return {f"org.example.n{i}": _omitted(*n) if i in omitted else _shown(n[1], crjson)
                for i, n in enumerate(notes)}

    for options in ("{}", '{"strict_conformance": true}'):
        raw = native.verify_bytes(asset, "image/jpeg", options)
        assert len(raw) < 2 * 9 * 1024 * 1024
        report = json.loads(raw)
        older = report["manifest_report"]["manifests"]["urn:c2pa:older"]
        assert {a["label"]: a["data"] for a in older["assertions"]} == want(False)
    # The crJSON document keeps its own bound.
    (crjson_older,) = [m for m in report["content_credentials"]["manifests"] if m["label"] == "urn:c2pa:older"]
    assert crjson_older["assertions"] == want(True)


def _thumbnail_jpeg(size):
    from signer import sign_jpeg

    thumb = bytes(range(256)) * (size // 256) + b"\xff" * (size % 256)
    boxes = jumbf.embedded_file_boxes("image/jpeg", thumb, name="thumb.jpg")
    signed = sign_jpeg(assertions=[("c2pa.thumbnail.claim.jpeg", jumbf.EMBEDDED_FILE, boxes),
                                   ("org.example.after", "cbor", {"a": 1})])
    return signed, thumb


@pytest.mark.parametrize("size,resources,data", [
    (300, False, lambda thumb: None),
    (300, True, lambda thumb: base64.b64encode(thumb).decode()),
    # Past one assertion's echo bound its bytes are left out, and the marker says so.
    (786430, True, lambda thumb: {"_quillmar_omitted": "assertion data exceeds the report's echo bound",
                                  "content_size": len(thumb), "content_sha256": hashlib.sha256(thumb).hexdigest()}),
], ids=["listed", "with-bytes", "past-the-bound"])
def test_files_kept_whole_are_listed_with_their_bytes_on_request(size, resources, data):
    signed, thumb = _thumbnail_jpeg(size)
    options = json.dumps({"trust_pem": signed.trust_pem, "include_resources": resources})
    report = json.loads(native.verify_bytes(signed.asset, "image/jpeg", options))
    assert report["validation_state"] == "Trusted"
    active = report["manifest_report"]["manifests"][signed.label]
    # In store order, between the assertions around it.
    assert [a["label"] for a in active["assertions"]] == [
        "c2pa.hash.data", "c2pa.actions.v2", "c2pa.thumbnail.claim.jpeg", "org.example.after"]
    assert active["assertions"][2] == {"label": "c2pa.thumbnail.claim.jpeg", "format": "image/jpeg", "size": size,
                                       "sha256": hashlib.sha256(thumb).hexdigest(), "data": data(thumb)}
