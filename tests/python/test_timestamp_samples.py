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


@pytest.mark.parametrize("name,mime", SAMPLES)
def test_real_tokens_chain_to_their_own_root(name, mime):
    path = os.path.join(TESTDATA, name)
    if not os.path.exists(path):
        pytest.skip("sample assets not available")
    asset = open(path, "rb").read()
    trusted = json.loads(_native.verify_bytes(asset, mime, json.dumps({"tsa_trust_pem": token_root_pem(asset)})))
    assert [c for c, _ in time_stamp_entries(trusted)] == ["timeStamp.validated", "timeStamp.trusted"]
    alone = json.loads(_native.verify_bytes(asset, mime, json.dumps({"no_default_trust": True})))
    assert [e[1][-len("(no_tsa_anchors)"):] for e in time_stamp_entries(alone)] == ["(no_tsa_anchors)"]
