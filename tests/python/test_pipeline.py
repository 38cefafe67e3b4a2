"""The verify road through the real module: store-level reports in both
profiles, a JPEG carrying a store, detached-store refusals and the MIME gate."""

import hashlib
import json

import cbor2
import pytest

import quillmar_c2pa._native as native
from containers import embed_store, make_jpeg, segment
import jumbf

REPORT_KEYS = [
    "schema_version", "profile", "mime_type", "present", "integrity", "signature", "hard_binding", "trust",
    "policy", "managed_receipt", "validation_state", "verdict", "validation_results", "manifest_report",
    "content_credentials", "signals", "rubrics", "conforming_product", "conforming_products_list", "network",
]
STORE_LEVEL_KEYS = ["active_manifest", "manifests", "validation_status", "validation_results", "validation_state",
                    "provenance_verdict"]

DEFAULT = "{}"
STRICT = json.dumps({"strict_conformance": True})


def verify(asset, mime="image/jpeg", options=DEFAULT):
    return json.loads(native.verify_bytes(asset, mime, options))


def verify_detached(asset, store, mime="image/jpeg", options=DEFAULT):
    return json.loads(native.verify_detached_bytes(asset, store, mime, options))


def minimal_store(label="urn:c2pa:road-test"):
    claim = cbor2.dumps({
        "instanceID": "xmp:iid:road",
        "claim_generator_info": [{"name": "road test"}],
        "dc:title": "Road",
        "created_assertions": [],
        "signature": "self#jumbf=c2pa.signature",
    })
    signature = cbor2.dumps(cbor2.CBORTag(18, [b"", {}, None, b""]))
    return jumbf.manifest_store([jumbf.manifest(label, claim, signature,
                                                assertions=[("stds.schema-org.CreativeWork", "json", {"a": 1})])])


def xmp_segment(uri):
    packet = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
              '<rdf:Description xmlns:dcterms="http://purl.org/dc/terms/" dcterms:provenance="%s"/>'
              '</rdf:RDF></x:xmpmeta>' % uri)
    return segment(0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + packet.encode())


def test_jpeg_without_store_default_profile():
    report = verify(make_jpeg())
    assert list(report) == REPORT_KEYS
    assert report["schema_version"] == "1.0" and report["profile"] == "c2pa-2.4"
    assert report["mime_type"] == "image/jpeg"
    assert report["present"] is False
    assert report["integrity"] == "invalid"
    assert (report["signature"], report["hard_binding"]) == ("unknown", "unknown")
    assert report["policy"] is None and report["managed_receipt"] is None and report["content_credentials"] is None
    assert report["validation_state"] == "None"
    assert report["verdict"] == {"ok": False, "reasons": [
        {"code": "claim.missing", "url": "", "words": "the asset carries no content credentials"}]}
    assert report["validation_results"] == {"success": [], "informational": [], "failure": []}
    mr = report["manifest_report"]
    assert list(mr) == STORE_LEVEL_KEYS
    assert mr["active_manifest"] is None and mr["manifests"] == {}
    assert mr["validation_state"] == "None"
    assert mr["provenance_verdict"] == {"present": False, "integrity": "invalid", "trust": "unknown", "caveats": []}
    assert report["trust"]["status"] == "not_evaluated"
    assert report["trust"]["basis"] == "bundled_static_material"
    assert report["trust"]["revocation"] == {"status": "not_checked", "source": "none",
                                             "responder_signature": "not_applicable"}
    assert report["trust"]["freshness"] == {"status": "unknown", "as_of": None}
    assert report["network"] == {"enabled": False, "needed": [], "requests": []}


def test_jpeg_without_store_strict_profile():
    report = verify(make_jpeg(), options=STRICT)
    assert report["validation_state"] == "Invalid"
    assert [(e["code"], e["url"], e["explanation"]) for e in report["validation_results"]["failure"]] == [
        ("claim.missing", "", "no C2PA manifest found")]
    mr = report["manifest_report"]
    assert mr["validation_status"] == [{"code": "claim.missing", "explanation": "no C2PA manifest found", "url": "",
                                        "counts": True}]
    assert report["verdict"] == {"ok": False, "reasons": [
        {"code": "claim.missing", "url": "", "words": "no C2PA manifest found"}]}
    assert mr["provenance_verdict"]["present"] is False
    assert "engine_profile" not in mr


@pytest.mark.parametrize("options", [DEFAULT, json.dumps({"online": False})])
def test_remote_manifest_link_is_a_network_need(options):
    uri = "https://example.com/manifests/road.c2pa"
    base = make_jpeg()
    asset = base[:2] + xmp_segment(uri) + base[2:]
    # Online use off: the need is listed and nothing is fetched.
    report = verify(asset, options=options)
    failure = report["validation_results"]["failure"]
    assert failure == [{"code": "manifest.inaccessible", "url": uri,
                        "explanation": "the asset declares a remote manifest; this verifier does not fetch",
                        "details": {"remote_manifest_uri": uri, "declared_in": "xmp.dcterms:provenance"},
                        "counts": True}]
    assert report["present"] is True
    assert report["manifest_report"]["engine_profile"] == {
        "spec_version": "2.4", "operating_mode": "regular", "compliance_level": "core-spec"}
    assert report["network"] == {"enabled": False, "needed": [{"kind": "remote_manifest", "uri": uri}],
                                 "requests": []}


@pytest.mark.parametrize("options, mode, level", [
    (DEFAULT, "regular", "core-spec"),
    (STRICT, "conformance", "conformance-program"),
])
def test_jpeg_with_store(options, mode, level):
    store = minimal_store()
    report = verify(embed_store(make_jpeg(), store), options=options)
    assert list(report) == REPORT_KEYS
    assert report["present"] is True
    assert report["signature"] != "valid"
    assert report["integrity"] == "invalid"
    mr = report["manifest_report"]
    keys = [k for k in mr if k != "version_verdict"]
    assert keys[:6] == STORE_LEVEL_KEYS
    assert keys[6:8] == ["manifest_store_sha256", "engine_profile"]
    assert mr["active_manifest"] == "urn:c2pa:road-test"
    assert list(mr["manifests"]) == ["urn:c2pa:road-test"]
    described = mr["manifests"]["urn:c2pa:road-test"]
    assert list(described) == ["claim_generator_info", "title", "instance_id", "assertions", "signature_info",
                               "claim_version", "signals", "conforming_product"]
    assert described["claim_version"] == 2
    assert mr["manifest_store_sha256"] == hashlib.sha256(store).hexdigest()
    assert mr["engine_profile"] == {"spec_version": "2.4", "operating_mode": mode, "compliance_level": level}
    # The report's lists are the manifest report's, with url before explanation.
    failures = report["validation_results"]["failure"]
    assert [e["code"] for e in failures] == [e["code"] for e in mr["validation_status"]]
    assert all(list(e)[:3] == ["code", "url", "explanation"] for e in failures)
    assert mr["validation_state"] == report["validation_state"] == "Invalid"


def test_detached_empty_store_is_refused_in_both_profiles():
    for options in (DEFAULT, STRICT):
        with pytest.raises(ValueError) as err:
            native.verify_detached_bytes(make_jpeg(), b"", "image/jpeg", options)
        assert str(err.value) == "verification_error: verification failed: manifest store is empty"


def test_detached_store_over_64_mib_is_refused():
    with pytest.raises(ValueError) as err:
        native.verify_detached_bytes(make_jpeg(), bytes(64 * 1024 * 1024 + 1), "image/jpeg", DEFAULT)
    assert str(err.value) == ("verification_error: verification failed: manifest store exceeds the 67108864 "
                              "byte limit")


def test_detached_store_without_manifests():
    store = jumbf.manifest_store([])
    report = verify_detached(make_jpeg(), store)
    assert report["present"] is True
    assert report["validation_state"] == "Invalid"
    assert [(e["code"], e["explanation"]) for e in report["validation_results"]["failure"]] == [
        ("claim.missing", "manifest store contained no manifests")]
    assert report["manifest_report"]["manifest_store_sha256"] == hashlib.sha256(store).hexdigest()


def test_detached_store_parse_error_is_a_report():
    # A claim-signature box under another label: the store cannot be read.
    claim = cbor2.dumps({"instanceID": "x"})
    misnamed = jumbf.superbox(jumbf.SIGNATURE, "c2pa.sig", [jumbf.cbor_box(b"\xa0")])
    store = jumbf.manifest_store([jumbf.manifest("urn:c2pa:bad-sig", claim, None, extra=[misnamed])])
    report = verify_detached(make_jpeg(), store)
    failure = report["validation_results"]["failure"]
    assert [(e["code"], e["url"]) for e in failure] == [("claimSignature.missing", "self#jumbf=/c2pa/c2pa.signature")]
    assert report["present"] is True and report["validation_state"] == "Invalid"
    assert report["manifest_report"]["manifest_store_sha256"] == hashlib.sha256(store).hexdigest()
    assert "engine_profile" in report["manifest_report"]


@pytest.mark.parametrize("call", [
    lambda: native.verify_bytes(make_jpeg(), "application/x-unknown", DEFAULT),
    lambda: native.verify_detached_bytes(make_jpeg(), minimal_store(), "application/c2pa", DEFAULT),
    # verify_bytes takes a bare store; the fragment and stream calls do not.
    lambda: native.verify_fragmented_bytes(minimal_store(), [], "application/c2pa", DEFAULT),
    lambda: native.verify_stream_bytes(minimal_store(), [], "application/c2pa", "fMP4", "per-segment", DEFAULT),
    lambda: native.verify_fragmented_bytes(make_jpeg(), [], "image/jpeg", DEFAULT),
    lambda: native.verify_stream_bytes(make_jpeg(), [], "image/jpeg", "fMP4", "per-segment", DEFAULT),
])
def test_mime_gate(call):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value).startswith("unsupported_mime: unsupported MIME type: ")


def test_stream_without_a_readable_init_segment_is_refused():
    with pytest.raises(ValueError) as err:
        native.verify_stream_bytes(b"", [], "video/mp4", "fMP4", "per-segment", DEFAULT)
    assert str(err.value).startswith("verification_error: verification failed: stream verification failed: "
                                     "fMP4 init segment: ")


def test_fragmented_seek_positions_checked_first():
    options = json.dumps({"expected_seek_positions": [3, 2]})
    with pytest.raises(ValueError) as err:
        native.verify_fragmented_bytes(b"", [b"a", b"b", b"c", b"d"], "video/mp4", options)
    assert str(err.value) == ("verification_error: verification failed: stream verification failed: expected seek "
                              "positions must be unique and strictly increasing")


def test_garbage_assets_give_reports_or_clear_errors():
    for asset in (b"", b"\xff\xd8", b"\xff\xd8\xff\xeb\x00\x02", bytes(range(256)) * 4):
        try:
            report = verify(asset)
        except ValueError as err:
            assert str(err).startswith("verification_error: verification failed: format extraction failed: ")
        else:
            assert list(report) == REPORT_KEYS


def _brotli_compress(data):
    compressed = jumbf.brotli_compress(data)
    if compressed is None:
        pytest.skip("libbrotlienc is not installed")
    return compressed


def test_compressed_manifest_is_read_and_store_digest_is_of_the_store_as_found():
    label = "urn:c2pa:compressed"
    inner = jumbf.payload_of(minimal_store(label))
    # The store's only child after its description: the manifest superbox.
    plain_manifest = inner[len(jumbf.description(jumbf.STORE, "c2pa")):]
    store = jumbf.manifest_store([jumbf.compressed_manifest(label, plain_manifest, _brotli_compress)])
    report = verify(embed_store(make_jpeg(), store))
    mr = report["manifest_report"]
    assert mr["active_manifest"] == label
    assert mr["manifest_store_sha256"] == hashlib.sha256(store).hexdigest()


def test_unexpandable_compressed_manifest_is_a_store_level_report():
    label = "urn:c2pa:broken"
    store = jumbf.manifest_store([jumbf.compressed_manifest(label, b"", lambda _: b"\x00not brotli")])
    report = verify_detached(make_jpeg(), store, options=STRICT)
    failure = report["validation_results"]["failure"]
    assert [(e["code"], e["url"]) for e in failure] == [("manifest.compressed.invalid", "self#jumbf=/c2pa/" + label)]
    assert report["validation_results"]["informational"] == []
    assert report["manifest_report"]["manifest_store_sha256"] == hashlib.sha256(store).hexdigest()


def test_telemetry_decision_never_fails_a_call(monkeypatch, tmp_path):
    monkeypatch.setenv("QUILLMAR_C2PA_CONFIG_DIR", str(tmp_path))
    monkeypatch.setenv("QUILLMAR_C2PA_TELEMETRY", "maybe")
    with pytest.raises(ValueError) as err:
        native.get_telemetry_preference()
    assert str(err.value) == "invalid QUILLMAR_C2PA_TELEMETRY value: maybe"
    assert verify(make_jpeg())["present"] is False
    monkeypatch.delenv("QUILLMAR_C2PA_TELEMETRY")
    (tmp_path / "c2pa.json").write_text('{"telemetry_enabled": true, "extra": 1}')
    assert verify(make_jpeg())["present"] is False
    native.set_telemetry_preference(True)
    assert native.get_telemetry_preference() is True
    assert (tmp_path / "c2pa.json").read_text() == '{\n  "telemetry_enabled": true\n}'
    assert verify(make_jpeg(), options=json.dumps({"telemetry": {"enabled": True}}))["present"] is False
