"""Cloud-data and external-reference assertions through the module: their
content from the external_data option, the external-data need, and the
online fetch of that data from a loopback server."""
import base64
import hashlib
import http.server
import json
import threading

import pytest

import signer

from quillmar_c2pa import _native

DATA = b"remotely stored assertion content"
LOCATION = "https://example.invalid/remote/actions.cbor"


def cloud_data(url=LOCATION, label="c2pa.metadata", digest=None, **location):
    loc = {"url": url, "alg": "sha256", "hash": digest or hashlib.sha256(DATA).digest()}
    loc.update(location)
    return ("c2pa.cloud-data", "cbor", {"label": label, "size": len(DATA), "location": loc})


def verify(signed, **options):
    options.setdefault("trust_pem", signed.trust_pem)
    return json.loads(_native.verify_bytes(signed.asset, "image/jpeg", json.dumps(options)))


def entries(report, kind):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [e for e in active[kind] if not e["code"].startswith("signingCredential.")]


@pytest.fixture(autouse=True)
def quiet_environment(monkeypatch, tmp_path):
    monkeypatch.delenv("QUILLMAR_C2PA_ONLINE", raising=False)
    monkeypatch.setenv("QUILLMAR_C2PA_TELEMETRY", "off")
    monkeypatch.setenv("QUILLMAR_C2PA_CONFIG_DIR", str(tmp_path))


@pytest.mark.parametrize("supplied, success, failure, integrity", [
    ({LOCATION: DATA}, ["assertion.accessible", "assertion.hashedURI.match"], [], "valid"),
    # External data is advisory: its mismatch is shown but keeps integrity.
    ({LOCATION: b"other bytes"}, ["assertion.accessible"], ["assertion.hashedURI.mismatch"], "valid"),
    # Data under another URL than the location leaves the assertion unread.
    ({LOCATION + "?x": DATA}, [], ["assertion.inaccessible"], "valid"),
    (None, [], ["assertion.inaccessible"], "valid"),
])
def test_cloud_data_settled_from_external_data(supplied, success, failure, integrity):
    signed = signer.sign_jpeg(assertions=[cloud_data()])
    options = {}
    if supplied is not None:
        options["external_data"] = {k: base64.b64encode(v).decode() for k, v in supplied.items()}
    report = verify(signed, **options)
    uri = signer.assertion_uri(signed.label, "c2pa.cloud-data")
    remote_success = [e for e in entries(report, "success") if "details" in e]
    remote_failure = [e for e in entries(report, "failure") if "details" in e]
    assert [e["code"] for e in remote_success] == success
    assert [e["code"] for e in remote_failure] == failure
    assert report["integrity"] == integrity
    for e in remote_success + remote_failure:
        assert e["url"] == uri
        assert e["details"]["external_data"] is True and e["details"]["uri"] == LOCATION
    needed = report["network"]["needed"]
    if "assertion.inaccessible" in failure:
        assert remote_failure[0]["details"]["retrieval"] == "not_attempted"
        assert needed == [{"kind": "external_data", "uri": LOCATION, "assertion_label": "c2pa.metadata"}]
    else:
        assert remote_success[0]["details"]["retrieval"] == "caller_supplied"
        assert needed == []


@pytest.mark.parametrize("assertion, code, explanation", [
    (cloud_data(label="c2pa.hash.data__2"), "assertion.cloud-data.hardBinding",
     "cloud data assertion references the hard binding c2pa.hash.data__2"),
    (cloud_data(label="c2pa.actions"), "assertion.cloud-data.malformed",
     "cloud data assertion may not reference c2pa.actions"),
    (("c2pa.cloud-data", "cbor", {"label": "c2pa.metadata", "location": {}}), "assertion.cloud-data.malformed",
     "cloud data assertion omits label, size, or location"),
    (("c2pa.external-reference", "cbor", {"location": {"url": LOCATION, "alg": "sha256"}}),
     "assertion.external-reference.malformed",
     "external reference location carries alg without hash, or hash without alg"),
    (("c2pa.external-reference", "cbor", {"label": "c2pa.ingredient.v3", "location": {"url": LOCATION}}),
     "assertion.external-reference.malformed", "external reference may not reference c2pa.ingredient.v3"),
])
def test_refused_shapes_and_targets(assertion, code, explanation):
    signed = signer.sign_jpeg(assertions=[assertion])
    report = verify(signed)
    assert [(e["code"], e["explanation"]) for e in entries(report, "failure")] == [(code, explanation)]
    assert report["integrity"] == "invalid"
    assert report["network"]["needed"] == []


def test_external_reference_without_label_or_hash():
    # Without a label nothing is fetched; without alg and hash supplied data cannot match.
    unlabeled = ("c2pa.external-reference", "cbor", {"location": {"url": LOCATION}})
    report = verify(signer.sign_jpeg(assertions=[unlabeled]))
    notes = [e for e in entries(report, "informational") if e["code"].startswith("com.quillmar.assertion")]
    assert [(e["code"], e["details"]) for e in notes] == [
        ("com.quillmar.assertion.externalReference.notRetrieved", {"uri": LOCATION, "retrieval": "not_attempted"})]
    assert report["network"]["needed"] == []

    labeled = ("c2pa.external-reference", "cbor", {"label": "com.example.data", "location": {"url": LOCATION}})
    report = verify(signer.sign_jpeg(assertions=[labeled]),
                    external_data={LOCATION: base64.b64encode(DATA).decode()})
    assert [e["code"] for e in entries(report, "failure")] == ["assertion.hashedURI.mismatch"]


def test_external_data_fetched_online_from_loopback():
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = DATA if self.path == "/data" else b""
            self.send_response(200 if body else 404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        url = f"http://127.0.0.1:{httpd.server_address[1]}/data"
        signed = signer.sign_jpeg(assertions=[cloud_data(url=url)])
        report = verify(signed, online=True, online_allow_private_networks=True)
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join(5)
    assert report["network"]["requests"] == [
        {"purpose": "external_data", "url": url, "outcome": "fetched", "detail": f"{len(DATA)} bytes"}]
    assert [e["code"] for e in entries(report, "success") if e["code"].startswith("assertion.a")] == [
        "assertion.accessible"]
    assert "assertion.hashedURI.match" in [e["code"] for e in entries(report, "success")]
    assert entries(report, "failure") == []
    assert report["integrity"] == "valid"
