"""General box-hash bindings through the module, over every container with a box map."""

import json

import pytest

import containers
import quillmar_c2pa._native as native
from boxes import BUILDERS, HEAD_CHECKSUM_ADJUSTMENT, sign_boxes

ALTERED = ["assertion.boxesHash.mismatch", "box hash mismatch: asset bytes altered"]
LEGACY = ["com.quillmar.assertion.boxesHash.overlappingRestartSegments",
          "JPEG box hashes use the historical overlapping c2pa-rs restart-marker layout"]


def verify(signed, asset=None, **options):
    options.setdefault("trust_pem", signed.trust_pem)
    return json.loads(native.verify_bytes(signed.asset if asset is None else asset, signed.mime, json.dumps(options)))


def entries(report, which, prefix=""):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [[e["code"], e["explanation"]] for e in active[which] if e["code"].startswith(prefix)]


def match(signed):
    n = len(signed.boxes)
    return ["assertion.boxesHash.match", f"all box hashes valid ({n} entries over {n} boxes)"]


@pytest.mark.parametrize("kind", sorted(BUILDERS))
def test_box_hash_verifies_and_one_changed_box_fails(kind):
    signed = sign_boxes(kind)
    report = verify(signed)
    assert entries(report, "success", "assertion.boxesHash") == [match(signed)]
    assert entries(report, "failure") == []
    assert report["hard_binding"] == "match" and report["validation_state"] == "Trusted"

    # A data byte near the end of the last box that is neither the store nor a bare marker.
    box = [b for b in signed.boxes if b.name != "C2PA" and b.end - b.start > 2][-1]
    tampered = verify(signed, containers.flip_byte(signed.asset, box.end - 2))
    assert entries(tampered, "failure", "assertion.boxesHash") == [ALTERED]
    assert entries(tampered, "success", "assertion.boxesHash") == []
    assert tampered["integrity"] == "invalid" and tampered["hard_binding"] == "mismatch"


def test_a_suffixed_box_hash_names_its_own_label():
    signed = sign_boxes("png", binding_label="c2pa.hash.boxes__1")
    for asset, code in ((signed.asset, "assertion.boxesHash.match"),
                        (containers.flip_byte(signed.asset, signed.box("IDAT").end - 2), "assertion.boxesHash.mismatch")):
        report = verify(signed, asset)
        results = report["manifest_report"]["validation_results"]["activeManifest"]
        found = [e for which in ("success", "failure") for e in results[which] if e["code"] == code]
        assert len(found) == 1 and found[0]["url"].endswith("/c2pa.assertions/c2pa.hash.boxes__1"), found


def test_a_box_the_assertion_does_not_name_fails():
    signed = sign_boxes("png")
    iend = signed.box("IEND")
    extra = containers.png_chunk(b"tEXt", b"k\x00v")
    asset = signed.asset[:iend.start] + extra + signed.asset[iend.start:]
    report = verify(signed, asset)
    assert entries(report, "failure", "assertion.boxesHash") == [[
        "assertion.boxesHash.mismatch", "expected box 'IEND' but found 'tEXt' (out of order or missing)"]]


def test_font_checksum_adjustment_is_not_bound():
    signed = sign_boxes("font")
    at = signed.box("head").start + HEAD_CHECKSUM_ADJUSTMENT
    asset = signed.asset[:at] + b"\xde\xad\xbe\xef" + signed.asset[at + 4:]
    assert entries(verify(signed, asset), "success", "assertion.boxesHash") == [match(signed)]
    glyf = signed.box("glyf")
    report = verify(signed, containers.flip_byte(signed.asset, glyf.start))
    assert entries(report, "failure", "assertion.boxesHash") == [ALTERED]


@pytest.mark.parametrize("strict, want", [
    (False, {"success": True, "informational": [LEGACY], "failure": []}),
    (True, {"success": False, "informational": [], "failure": [ALTERED]}),
])
def test_jpeg_restart_markers_in_the_legacy_layout(strict, want):
    signed = sign_boxes("jpeg", restart_interval=2, legacy=True)
    assert sum(b.name.startswith("RST") for b in signed.boxes) == 3
    report = verify(signed, strict_conformance=strict)
    assert (entries(report, "success", "assertion.boxesHash") == [match(signed)]) is want["success"]
    assert entries(report, "informational", "com.quillmar.assertion.boxesHash") == want["informational"]
    assert entries(report, "failure", "assertion.boxesHash") == want["failure"]


def test_jpeg_restart_markers_in_the_current_layout_need_no_retry():
    signed = sign_boxes("jpeg", restart_interval=2)
    report = verify(signed, strict_conformance=True)
    assert entries(report, "success", "assertion.boxesHash") == [match(signed)]


@pytest.mark.parametrize("second", [b"\x55" * 40, bytes(40)], ids=["bytes of no store", "zeros"])
@pytest.mark.parametrize("kind", ["png", "riff", "gif", "font"])
def test_a_second_manifest_box_beside_the_store_holds_padding_only(kind, second):
    # The assertion names both manifest boxes, which no digest covers.
    signed = sign_boxes(kind, second=second)
    report = verify(signed)
    if not any(second):
        assert entries(report, "failure") == [] and report["validation_state"] == "Trusted"
        return
    at = [b for b in signed.boxes if b.name == "C2PA"][1].start
    first = at + next(i for i, b in enumerate(signed.asset[at:]) if b)
    assert entries(report, "failure") == [[
        "assertion.boxesHash.mismatch",
        f"the C2PA box covers non-padding data at offset {first}, and holds no readable manifest store"]]
    assert report["hard_binding"] == "mismatch" and report["validation_state"] == "Invalid"
