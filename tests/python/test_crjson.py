"""The content-credentials document of the strict profile, through the real
module: manifests signed by the tests/support toolkits and the sample assets."""

import base64
import datetime
import glob
import hashlib
import json
import os

import pytest

from quillmar_c2pa import _native

from conftest import TESTDATA
import containers
from pki import NOW, make_pki
from signer import sign_jpeg
from tsa import make_token, make_tsa, sign_jpeg_timestamped

VALIDATION_TIME = (NOW + datetime.timedelta(hours=1)).replace(microsecond=250000)


def rfc3339(when):
    return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def verify(asset, strict=True, mime="image/jpeg", **options):
    opts = {"strict_conformance": strict, "no_default_trust": True}
    opts.update(options)
    return json.loads(_native.verify_bytes(asset, mime, json.dumps(opts)))


def certificate_info(cert):
    def name(n):
        keys = {"countryName": "C", "organizationName": "O", "commonName": "CN"}
        return {keys[a.oid._name]: a.value for a in n if a.oid._name in keys}

    return {
        "serialNumber": format(cert.serial_number, "x"),
        "issuer": name(cert.issuer),
        "subject": name(cert.subject),
        "validity": {"notBefore": rfc3339(cert.not_valid_before_utc), "notAfter": rfc3339(cert.not_valid_after_utc)},
    }


def test_no_document_outside_the_strict_profile_or_without_a_store():
    signed = sign_jpeg()
    assert verify(signed.asset, strict=False, trust_pem=signed.trust_pem)["content_credentials"] is None
    # A store-level report (no manifest at all) makes no document either.
    assert verify(containers.make_jpeg(2, 2))["content_credentials"] is None


@pytest.mark.parametrize("alg", ["ES256", "PS256", "Ed25519"])
def test_signed_manifest_document(alg):
    signed = sign_jpeg(alg)
    local = VALIDATION_TIME.astimezone(datetime.timezone(datetime.timedelta(hours=2)))
    report = verify(signed.asset, trust_pem=signed.trust_pem, validation_time=local.isoformat())
    doc = report["content_credentials"]
    assert list(doc) == ["@context", "manifests", "jsonGenerator"]
    assert doc["jsonGenerator"] == {"name": "Quillmar Engine", "version": "1.1.0"}
    [entry] = doc["manifests"]
    assert list(entry) == ["label", "assertions", "claim.v2", "signature", "validationResults"]
    assert entry["label"] == signed.label

    assert list(entry["assertions"]) == ["c2pa.hash.data", "c2pa.actions.v2"]
    data_hash = entry["assertions"]["c2pa.hash.data"]
    digest = hashlib.sha256(containers.make_jpeg(2, 2)).digest()
    assert data_hash["hash"] == "b64'" + base64.b64encode(digest).decode() + "'"

    claim = entry["claim.v2"]
    assert claim["claim_generator_info"]["name"]
    assert [r["url"] for r in claim["created_assertions"]] == [
        f"self#jumbf=/c2pa/{signed.label}/c2pa.assertions/c2pa.hash.data",
        f"self#jumbf=/c2pa/{signed.label}/c2pa.assertions/c2pa.actions.v2"]
    assert claim["gathered_assertions"] == [] and list(claim)[-1] == "redacted_assertions"
    assert claim["redacted_assertions"] == []

    signature = entry["signature"]
    assert signature["algorithm"] == alg
    assert signature["certificateInfo"] == certificate_info(signed.pki.leaf)
    assert "timeStampInfo" not in signature

    results = entry["validationResults"]
    assert list(results) == ["success", "informational", "failure", "specVersion", "validationTime"]
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    for kind in ("success", "informational", "failure"):
        assert results[kind] == [{k: e[k] for k in ("code", "url", "explanation")} for e in active[kind]]
    assert "claimSignature.validated" in [e["code"] for e in results["success"]]
    assert results["specVersion"] == "2.4.0"
    # The configured time as given: its offset kept, the fraction without trailing zeros.
    assert results["validationTime"] == local.strftime("%Y-%m-%dT%H:%M:%S") + ".25+02:00"


def test_time_stamp_information_in_whole_seconds():
    authority = make_tsa("ES256", slot=12)
    at = NOW.replace(microsecond=0) - datetime.timedelta(minutes=5)
    fractional = at.astimezone(datetime.timezone.utc).strftime("%Y%m%d%H%M%S.75Z").encode()
    signed = sign_jpeg_timestamped(
        authority, token_for=lambda covered: make_token(authority, covered, gen_time_text=fractional), header="sigTst")
    doc = verify(signed.asset, trust_pem=signed.trust_pem, tsa_trust_pem=authority.trust_pem)["content_credentials"]
    info = doc["manifests"][0]["signature"]["timeStampInfo"]
    assert info == {"timestamp": rfc3339(at), "certificateInfo": certificate_info(authority.leaf)}


def test_detached_store_makes_the_document_too():
    signed = sign_jpeg()
    opts = json.dumps({"strict_conformance": True, "trust_pem": signed.trust_pem})
    report = json.loads(_native.verify_detached_bytes(signed.asset, signed.store, "image/jpeg", opts))
    assert [m["label"] for m in report["content_credentials"]["manifests"]] == [signed.label]


SAMPLES = sorted(p for p in glob.glob(os.path.join(TESTDATA, "*")) if not p.endswith(".json"))
MIMES = {".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".pdf": "application/pdf", ".ttf": "font/ttf"}


@pytest.mark.skipif(not SAMPLES, reason="sample assets not found")
def test_samples_list_every_manifest_active_first():
    seen = 0
    for path in SAMPLES:
        with open(path, "rb") as f:
            report = verify(f.read(), mime=MIMES[os.path.splitext(path)[1]])
        doc = report["content_credentials"]
        manifests = report["manifest_report"]["manifests"] or {}
        if not manifests:
            assert doc is None, path
            continue
        seen += 1
        labels = [m["label"] for m in doc["manifests"]]
        assert labels[0] == report["manifest_report"]["active_manifest"], path
        assert sorted(labels) == sorted(manifests), path
        for m in doc["manifests"]:
            assert "algorithm" in m["signature"], path
            assert ("claim" in m) != ("claim.v2" in m), path
    assert seen > 0
