"""Time stamps of the public sample assets: tokens from real authorities,
judged with the root each token carries supplied as the TSA anchor."""

import json
import os

import pytest
from asn1crypto import cms, pem

from conftest import TESTDATA
from quillmar_c2pa import _native

SIGNED_DATA_OID = bytes.fromhex("06092a864886f70d010702")

SAMPLES = [
    ("adobe-20220124-C.jpg", "image/jpeg"),
    ("truepic-20230212-camera.jpg", "image/jpeg"),
    ("monotype-20240712-monotype_sans.ttf", "font/ttf"),
]


def token_root_pem(asset):
    """The top certificate (issued by none of the others) of the first CMS
    SignedData in the asset."""
    at = asset.index(SIGNED_DATA_OID)
    for back in range(2, 8):
        try:
            signed = cms.ContentInfo.load(asset[at - back:], strict=False)["content"]
            certs = [c.chosen for c in signed["certificates"]]
            break
        except Exception:  # not the header of the ContentInfo yet
            continue
    subjects = {c.subject.dump() for c in certs}
    roots = [c for c in certs if c.self_signed != "no" or c.issuer.dump() not in subjects]
    assert len(roots) == 1
    return pem.armor("CERTIFICATE", roots[0].dump()).decode()


def time_stamp_entries(report):
    results = report["validation_results"]
    return [(e["code"], e["explanation"]) for which in ("success", "informational") for e in results[which]
            if e["code"].startswith("timeStamp.")]


def trusted_and_alone(name, mime):
    """The sample's reports with the root its token carries as the TSA anchor, and with no trust list."""
    path = os.path.join(TESTDATA, name)
    if not os.path.exists(path):
        pytest.skip("sample assets not available")
    with open(path, "rb") as f:
        asset = f.read()
    trusted = json.loads(_native.verify_bytes(asset, mime, json.dumps({"tsa_trust_pem": token_root_pem(asset)})))
    alone = json.loads(_native.verify_bytes(asset, mime, json.dumps({"no_default_trust": True})))
    return trusted, alone


@pytest.mark.parametrize("name,mime", SAMPLES)
def test_real_tokens_chain_to_their_own_root(name, mime):
    trusted, alone = trusted_and_alone(name, mime)
    assert [c for c, _ in time_stamp_entries(trusted)] == ["timeStamp.validated", "timeStamp.trusted"]
    assert [e[1][-len("(no_tsa_anchors)"):] for e in time_stamp_entries(alone)] == ["(no_tsa_anchors)"]


def signing_time(report):
    manifests = report["manifest_report"]
    info = manifests["manifests"][manifests["active_manifest"]]["signature_info"]
    return info.get("time"), info.get("time_source"), info.get("time_stamp_authority")


@pytest.mark.parametrize("name,mime", SAMPLES)
def test_a_real_token_gives_the_time_of_signing_trusted_or_not(name, mime):
    trusted, alone = trusted_and_alone(name, mime)
    when, source, authority = signing_time(trusted)
    assert source == "timestamp" and authority
    assert signing_time(alone) == (when, "untrusted_timestamp", authority)


# Every signed sample gives its time of signing, from the time stamp its claim signature carries, whose
# authority is on no list in use here. Only these two carry none that verifies.
NO_TIME = {
    "public/nikon-20221019-building.jpeg": "no time stamp and no iat",
    "public/adobe-20220124-E-sig-CA.jpg": "its token's imprint does not match the altered signature",
}
KNOWN_TIMES = {
    "public/adobe-20220124-C.jpg": ("2023-01-24T14:48:56Z", "DigiCert Timestamp 2022 - 2"),
    "public/truepic-20230212-camera.jpg": ("2023-02-12T18:44:26Z", "Truepic Lens Time-Stamping Authority"),
    "public/monotype-20240712-monotype_sans.ttf": ("2024-07-12T19:43:32Z", "DigiCert Timestamp 2023"),
    "public/adobe-20240110-single_manifest_store.pdf": ("2023-11-27T17:46:19Z",
                                                        "DigiCert Adobe AATL Timestamp Responder"),
    "more/legacy.mp4": ("2023-02-21T15:09:04Z", "DigiCert Timestamp 2022 - 2"),
}
MIME = {".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".pdf": "application/pdf", ".mp4": "video/mp4",
        ".ttf": "font/ttf"}


def test_every_signed_sample_gives_the_time_it_carries():
    root = os.path.dirname(TESTDATA)
    if not os.path.isdir(TESTDATA):
        pytest.skip("sample assets not available")
    seen = {}
    for folder in ("public", "more"):
        for name in sorted(os.listdir(os.path.join(root, folder))):
            mime = MIME.get(os.path.splitext(name)[1])
            if mime is None:
                continue
            with open(os.path.join(root, folder, name), "rb") as f:
                report = json.loads(_native.verify_bytes(f.read(), mime, "{}"))
            if report["manifest_report"].get("active_manifest"):
                seen[folder + "/" + name] = signing_time(report)
    assert set(KNOWN_TIMES) | set(NO_TIME) <= set(seen)
    for name, (when, source, authority) in seen.items():
        if name in NO_TIME:
            assert (when, source, authority) == (None, None, None), name
        else:
            assert source == "untrusted_timestamp" and when and authority, name
            assert (when, authority) == KNOWN_TIMES.get(name, (when, authority)), name
