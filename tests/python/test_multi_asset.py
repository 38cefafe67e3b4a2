"""Multi-asset hash bindings through the module: a JPEG part and an MP4 part."""

import json

import pytest

import containers
import quillmar_c2pa._native as native
from multi import sign_multi_asset

MATCH = ["assertion.multiAssetHash.match", "all required multi-asset parts valid"]


def verify(signed, asset=None):
    return json.loads(native.verify_bytes(signed.asset if asset is None else asset, "image/jpeg",
                                          json.dumps({"trust_pem": signed.trust_pem})))


def entries(report, which):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [[e["code"], e["explanation"]] for e in active[which]]


def binding(report, which):
    return [e for e in entries(report, which) if e[0].startswith(("assertion.", "algorithm."))
            and "hashedURI" not in e[0]]


@pytest.mark.parametrize("jpeg_method", ["data", "boxes"])
def test_verifies_part_by_part(jpeg_method):
    signed = sign_multi_asset(jpeg_method)
    report = verify(signed)
    assert binding(report, "failure") == []
    assert MATCH in entries(report, "success")
    assert report["hard_binding"] == "match" and report["validation_state"] == "Trusted"


@pytest.mark.parametrize("jpeg_method, part", [("data", 1), ("boxes", 1), ("data", 2)])
def test_a_changed_part_fails(jpeg_method, part):
    signed = sign_multi_asset(jpeg_method)
    at = containers.image_data_offset(signed.asset) + 2 if part == 1 else len(signed.asset) - 3
    report = verify(signed, containers.flip_byte(signed.asset, at))
    reason = {"data": "data hash mismatch", "boxes": "box hash mismatch: asset bytes altered"}
    label = {1: {"data": "c2pa.hash.data.part__1", "boxes": "c2pa.hash.boxes.part"}[jpeg_method],
             2: "c2pa.hash.data.part__2"}[part]
    assert binding(report, "failure") == [[
        "assertion.multiAssetHash.mismatch",
        f"part '{label}' failed: {reason[jpeg_method if part == 1 else 'data']}"]]
    assert MATCH not in entries(report, "success")
    assert report["integrity"] == "invalid"


@pytest.mark.parametrize("name, layout, expected", [
    ("gap", lambda j, m: [(0, j), (j + 4, m)], "starts at {g} (expected {j})"),
    ("overlap", lambda j, m: [(0, j), (j - 4, m)], "starts at {o} (expected {j})"),
])
def test_a_gap_or_an_overlap_fails(name, layout, expected):
    signed = sign_multi_asset(layout=layout)
    j = signed.jpeg_length
    report = verify(signed)
    assert binding(report, "failure") == [[
        "assertion.multiAssetHash.malformed",
        "multi-asset parts are not contiguous and ordered: 'c2pa.hash.data.part__2' "
        + expected.format(g=j + 4, o=j - 4, j=j)]]
    assert report["integrity"] == "invalid"


def test_bytes_after_the_last_part_fail():
    signed = sign_multi_asset()
    report = verify(signed, signed.asset + b"\x00\x00")
    assert binding(report, "failure") == [[
        "assertion.multiAssetHash.malformed", "asset has 2 uncovered trailing bytes beyond declared parts"]]


def test_bmff_part_of_the_mp4_verifies_and_a_changed_sample_fails():
    signed = sign_multi_asset(mp4_method="bmff")
    report = verify(signed)
    assert binding(report, "failure") == []
    assert MATCH in entries(report, "success")
    tampered = verify(signed, containers.flip_byte(signed.asset, len(signed.asset) - 3))
    assert binding(tampered, "failure") == [[
        "assertion.multiAssetHash.mismatch", "part 'c2pa.hash.bmff.v2.part' failed: BMFF structural hash mismatch"]]
