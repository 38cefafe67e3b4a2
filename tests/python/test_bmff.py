"""ISO BMFF assets through the module: MP4 and HEIF bound by BMFF hashes,
Merkle trees over mdat payloads, and fragmented MP4 with fragment trees."""

import json
import struct

import pytest

import bmff
import quillmar_c2pa._native as native

MATCH = "assertion.bmffHash.match"
MISMATCH = "assertion.bmffHash.mismatch"
MALFORMED = "assertion.bmffHash.malformed"
PLACEMENT_UNBOUND = "com.quillmar.bmffHash.exclusionPlacementUnbound"


def verify(asset, mime="video/mp4", options=None):
    return json.loads(native.verify_bytes(asset, mime, json.dumps(options or {})))


def entries(report, which):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [(e["code"], e["explanation"]) for e in active[which]]


def bmff_entries(report, which):
    return [e for e in entries(report, which) if e[0].startswith("assertion.bmffHash")]


def trusted(signed):
    return {"trust_pem": signed.trust_pem}


@pytest.mark.parametrize("version", ["v2", "v3"])
def test_signed_mp4_matches(version):
    signed = bmff.sign_mp4(version)
    report = verify(signed.asset, options=trusted(signed))
    assert bmff_entries(report, "success") == [(MATCH, "asset hash valid")]
    assert bmff_entries(report, "failure") == []
    assert "claimSignature.validated" in [c for c, _ in entries(report, "success")]
    assert report["validation_state"] == "Trusted"
    assert report["integrity"] == "valid"


def _moved_box(signed):
    """The movie box moved behind mdat: the same bytes at other offsets."""
    boxes = {k: signed.asset[s:e] for s, e, k in signed.boxes}
    return boxes[b"ftyp"] + boxes[b"uuid"] + boxes[b"mdat"] + boxes[b"moov"]


@pytest.mark.parametrize("tamper", [
    lambda s: bmff.flip(s.asset, s.sample_offset),
    lambda s: bmff.flip(s.asset, s.moov_offset),
    _moved_box,
], ids=["sample byte", "moov byte", "moved box"])
def test_tampered_mp4_fails_the_binding(tamper):
    signed = bmff.sign_mp4("v2")
    report = verify(tamper(signed))
    assert bmff_entries(report, "failure") == [(MISMATCH, "asset hash mismatch")]
    assert bmff_entries(report, "success") == []
    assert report["integrity"] == "invalid"


def test_excluded_box_may_change_and_v2_v3_agree():
    signed = bmff.sign_mp4("v3")
    start, _ = signed.box_range(b"ftyp")
    changed = bmff.flip(signed.asset, start + 9)  # a byte of the major brand: /ftyp is excluded
    assert bmff_entries(verify(changed), "success") == [(MATCH, "asset hash valid")]


def test_additional_exclusion_is_reported_and_honoured():
    exclusions = bmff.STANDARD_EXCLUSIONS + [{"xpath": "/mdat", "subset": [{"offset": 16, "length": 0}]}]
    signed = bmff.sign_mp4("v2", exclusions=exclusions)
    start, _ = signed.box_range(b"mdat")
    report = verify(bmff.flip(signed.asset, start + 20))
    assert bmff_entries(report, "success") == [(MATCH, "asset hash valid")]
    assert ("assertion.bmffHash.additionalExclusionsPresent",
            "BMFF hash assertion contains optional or additional exclusions") in entries(report, "informational")
    assert bmff_entries(verify(bmff.flip(signed.asset, start + 12)), "failure") == [(MISMATCH, "asset hash mismatch")]


def test_heif_still_with_the_uuid_box_matches():
    signed = bmff.sign_heif("v2")
    report = verify(signed.asset, "image/heic", trusted(signed))
    assert bmff_entries(report, "success") == [(MATCH, "asset hash valid")]
    assert report["integrity"] == "valid"
    tampered = bmff.flip(signed.asset, signed.box_range(b"mdat")[0] + 40)
    assert bmff_entries(verify(tampered, "image/heic"), "failure") == [(MISMATCH, "asset hash mismatch")]


def test_misplaced_carrier_is_a_finding_under_the_strict_profile_only():
    signed = bmff.sign_mp4("v2")
    boxes = {k: signed.asset[s:e] for s, e, k in signed.boxes}
    moved = boxes[b"ftyp"] + boxes[b"moov"] + boxes[b"uuid"] + boxes[b"mdat"]
    strict = verify(moved, options={"strict_conformance": True})
    assert strict["manifest_report"]["validation_status"][0]["code"] == "general.error"
    assert strict["manifest_report"]["validation_status"][0]["explanation"] == (
        "BMFF manifest carrier is not after ftyp and before moov/mdat")
    # The default profile does not look at the placement: the moved box breaks the hash instead.
    assert bmff_entries(verify(moved), "failure") == [(MISMATCH, "asset hash mismatch")]


def carriers(asset):
    """(start, purpose, the bytes after the purpose's zero byte) of each top-level C2PA uuid box."""
    out = []
    for start, end, kind, payload in bmff.top_level_boxes(asset):
        if bmff.is_c2pa_box(asset, start, payload, kind):
            purpose, _, rest = asset[payload + 16 + 4:end].partition(b"\0")
            out.append((start, purpose, rest))
    return out


@pytest.mark.parametrize("make", [
    lambda: bmff.sign_mp4("v2"),
    lambda: bmff.sign_heif("v2"),
    lambda: bmff.sign_monolithic(PAYLOADS, [{"fixed": 100}, {"fixed": 111}], stored_row=2),
], ids=["mp4", "heif", "mp4 with merkle boxes"])
def test_toolkit_carrier_holds_the_merkle_offset_before_the_store(make):
    signed = make()
    boxes = carriers(signed.asset)
    _, purpose, rest = boxes[0]
    assert purpose == b"manifest"
    (offset,) = struct.unpack(">Q", rest[:8])
    assert rest[8:] == signed.store
    merkle_starts = [start for start, p, _ in boxes if p == b"merkle"]
    assert offset == (merkle_starts[0] if merkle_starts else 0)
    report = verify(signed.asset, signed.mime, trusted(signed))
    assert bmff_entries(report, "failure") == []
    assert report["integrity"] == "valid"


def test_carrier_without_the_offset_field_still_matches():
    signed = bmff.sign_bmff(bmff.mp4_layout(merkle_offset=None))
    _, purpose, rest = carriers(signed.asset)[0]
    assert (purpose, rest) == (b"manifest", signed.store)
    report = verify(signed.asset, options=trusted(signed))
    assert bmff_entries(report, "success") == [(MATCH, "asset hash valid")]
    assert report["validation_state"] == "Trusted"


def test_update_store_that_cannot_be_merged_is_reported():
    signed = bmff.sign_mp4("v2")
    not_a_store = bmff.box("jumb", bmff.box("free", b""))
    asset = signed.asset + bmff.c2pa_box("update", not_a_store)
    report = json.loads(native.verify_bytes(asset, "video/mp4", "{}"))
    codes = [(e["code"], e["explanation"]) for e in report["manifest_report"]["validation_status"]]
    assert any(c == "general.error" and "could not be merged" in t for c, t in codes), codes
    assert report["integrity"] == "invalid"


@pytest.mark.parametrize("asset", [
    b"\0\0\0\x04ftyp",  # size below the header
    bmff.box("ftyp", b"isom") + b"\0\0\0\x01mdat" + (15).to_bytes(8, "big"),  # largesize below 16
    bmff.box("ftyp", b"isom") + b"\0\0\0\x01mdat" + (2**64 - 1).to_bytes(8, "big"),  # 64-bit size past the end
    bmff.box("ftyp", b"isom") + b"\xff\xff\xff\xffmdat",  # size past the end
])
def test_crafted_headers_fail_cleanly(asset):
    with pytest.raises(ValueError) as err:
        verify(asset)
    assert str(err.value) == ("verification_error: verification failed: format extraction failed: unexpected end of "
                              "data while parsing Bmff")


# Bytes after the last box that are too few for a box header are hashed by nobody.
@pytest.mark.parametrize("sign, mime", [
    (lambda: bmff.sign_mp4("v2"), "video/mp4"),
    (lambda: bmff.sign_mp4("v3"), "video/mp4"),
    (lambda: bmff.sign_heif("v2"), "image/heic"),
    (lambda: bmff.sign_heif("v3"), "image/heic"),
], ids=["mp4 v2", "mp4 v3", "heif v2", "heif v3"])
@pytest.mark.parametrize("tail", [b"\0", b"\0\0\0\x10", b"\0\0\0\x08fre"], ids=["1 byte", "4 bytes", "7 bytes"])
def test_bytes_after_the_last_box_break_the_binding(sign, mime, tail):
    signed = sign()
    assert verify(signed.asset, mime, trusted(signed))["validation_state"] == "Trusted"
    report = verify(signed.asset + tail, mime, trusted(signed))
    assert bmff_entries(report, "failure") == [(MISMATCH, "asset hash mismatch")]
    assert bmff_entries(report, "success") == []
    assert report["validation_state"] == "Invalid"


def test_nesting_bomb_ends_with_a_finding():
    signed = bmff.sign_mp4("v2")
    bomb = b""
    for _ in range(1000):
        bomb = bmff.box("moov", bomb)
    asset = signed.asset + bomb
    report = verify(asset)
    assert bmff_entries(report, "failure") == [
        (MALFORMED, "asset hash not checked: BMFF box tree exceeds verifier bounds")]


UUID_BY_DATA = [{"xpath": "/uuid", "data": [{"offset": 8, "value": bmff.C2PA_UUID}]},
                {"xpath": "/ftyp"}, {"xpath": "/mfra"}]


# A file of many small boxes is verified whole, or refused at a named bound; its bytes are never said to differ.
@pytest.mark.parametrize("free_boxes, exclusions, failure", [
    (99_966, None, None),
    (99_966, UUID_BY_DATA, None),
    (333_400, None, (MALFORMED, "asset hash not checked: BMFF exclusion matching exceeds verifier bounds")),
], ids=["99,966 free boxes", "99,966 free boxes, uuid named by its data", "past the matching bound"])
def test_a_storm_of_free_boxes_verifies_or_is_refused_at_a_bound(free_boxes, exclusions, failure):
    signed = bmff.sign_bmff(bmff.mp4_layout(trailing=[bmff.box("free")] * free_boxes), exclusions=exclusions)
    report = verify(signed.asset, options=trusted(signed))
    if failure is None:
        assert bmff_entries(report, "success") == [(MATCH, "asset hash valid")]
        assert report["validation_state"] == "Trusted"
    else:
        assert bmff_entries(report, "failure") == [failure]
        assert report["validation_state"] == "Invalid"


# ---- monolithic Merkle trees ----

PAYLOADS = [bmff.media(1000, seed=2), bmff.media(777, seed=5)]


@pytest.mark.parametrize("layouts, stored_row", [
    ([{"fixed": 100}, {"fixed": 256}], 0),            # 10 and 4 leaves, the leaf row stored
    ([{"fixed": 100}, {"fixed": 111}], 2),            # 10 and 7 leaves (odd widths), a higher row with proofs
    ([{"sizes": [500, 250, 250]}, {"sizes": [0, 777]}], 1),
    ([{}, {}], 0),                                     # each payload one chunk
], ids=["fixed leaves", "fixed odd widths with proofs", "variable sizes with proofs", "whole payload"])
def test_monolithic_trees_verify_and_one_tampered_chunk_fails_alone(layouts, stored_row):
    signed = bmff.sign_monolithic(PAYLOADS, layouts, stored_row=stored_row)
    report = verify(signed.asset, options=trusted(signed))
    assert bmff_entries(report, "success") == [(MATCH, "monolithic merkle mdat tree(s) valid (2 of 2)")]
    assert report["integrity"] == "valid"
    second_mdat = [s for s, _, k in signed.boxes if k == b"mdat"][1]
    tampered = bmff.flip(signed.asset, second_mdat + 8 + 300)
    failures = bmff_entries(verify(tampered), "failure")
    assert len(failures) == 1
    code, text = failures[0]
    assert code == MISMATCH and text.startswith("mdat 1 chunk ")


def test_monolithic_tree_without_its_proof_boxes_is_malformed():
    signed = bmff.sign_monolithic(PAYLOADS, [{"fixed": 100}, {"fixed": 111}], stored_row=2, proofs_in_asset=False)
    failures = bmff_entries(verify(signed.asset), "failure")
    assert failures == [(MALFORMED, "mdat 0 chunk 0: auxiliary C2PA merkle box missing"),
                        (MALFORMED, "mdat 1 chunk 0: auxiliary C2PA merkle box missing")]


def test_monolithic_tree_with_top_level_hash_still_catches_a_moov_change():
    signed = bmff.sign_monolithic(PAYLOADS, [{"fixed": 100}, {}])
    start, _ = signed.box_range(b"moov")
    failures = bmff_entries(verify(bmff.flip(signed.asset, start + 30)), "failure")
    assert failures == [(MISMATCH, "BMFF top-level hash mismatch")]


def test_monolithic_tree_without_top_level_hash_leaves_moov_unbound_and_fails():
    signed = bmff.sign_monolithic(PAYLOADS, [{"fixed": 100}, {}], with_hash=False)
    report = verify(signed.asset)
    assert bmff_entries(report, "success") == []
    assert bmff_entries(report, "failure") == [
        (MALFORMED, "monolithic merkle trees without a top-level hash leave the boxes outside the mdat payloads "
                    "unbound")]
    assert report["integrity"] == "invalid"


# Where the leaves of an mdat start: where the exclusion of the box begins (a
# subset {16, 0} over an 8-byte header leaves the first 8 payload bytes to the
# top-level hash), or at the payload when the box is excluded whole.
@pytest.mark.parametrize("mdat_subset, large_mdat, leaves_from", [
    (16, False, 16),     # the form peers write
    (None, False, 8),    # excluded whole: the leaves cover the payload
    (16, True, 16),      # a 64-bit header: the subset begins at the payload
    (None, True, 16),
    (0, False, 8),       # a subset from the first byte excludes the box whole
], ids=["subset 16, 8-byte header", "whole, 8-byte header", "subset 16, 16-byte header", "whole, 16-byte header",
        "subset 0"])
def test_monolithic_leaves_start_where_the_mdat_exclusion_begins(mdat_subset, large_mdat, leaves_from):
    signed = bmff.sign_monolithic(PAYLOADS, [{"fixed": 100}, {"fixed": 111}], stored_row=2, mdat_subset=mdat_subset,
                                  large_mdat=large_mdat)
    report = verify(signed.asset, options=trusted(signed))
    assert bmff_entries(report, "success") == [(MATCH, "monolithic merkle mdat tree(s) valid (2 of 2)")]
    assert bmff_entries(report, "failure") == []
    assert report["integrity"] == "valid"
    second_mdat = [s for s, _, k in signed.boxes if k == b"mdat"][1]
    # The payload is bound once: by the top-level hash before the leaves, by the tree from there.
    at = bmff_entries(verify(bmff.flip(signed.asset, second_mdat + leaves_from)), "failure")
    assert at == [(MISMATCH, "mdat 1 chunk 0: merkle leaf does not derive the stored row hash")]
    if leaves_from > (16 if large_mdat else 8):
        before = bmff_entries(verify(bmff.flip(signed.asset, second_mdat + leaves_from - 1)), "failure")
        assert before == [(MISMATCH, "BMFF top-level hash mismatch")]


@pytest.mark.parametrize("mdat_subset, message", [
    (4, "mdat 0: the BMFF exclusion of the box begins inside its header"),
    (1000 + 8, "mdat 0: the BMFF exclusion of the box begins at or past its end"),
    (10**6, "mdat 0: the BMFF exclusion of the box begins at or past its end"),
], ids=["inside the header", "at the box end", "past the box end"])
def test_monolithic_tree_over_an_mdat_exclusion_that_leaves_it_no_place_is_malformed(mdat_subset, message):
    signed = bmff.sign_monolithic(PAYLOADS, [{}, {}], mdat_subset=mdat_subset, leaves_from=8)
    report = verify(signed.asset)
    assert bmff_entries(report, "failure") == [(MALFORMED, message)]
    assert bmff_entries(report, "success") == []
    assert report["integrity"] == "invalid"


# A file signed again keeps its old proof boxes beside the new ones.
@pytest.mark.parametrize("duplicate_proofs, mdat_subset, failures", [
    ("identical", None, []),
    ("identical", 16, []),
    ("padded", None, [(MALFORMED, "duplicate auxiliary C2PA merkle proof key")]),
    ("other", None, [(MALFORMED, "duplicate auxiliary C2PA merkle proof key")]),
], ids=["identical", "identical, subset 16", "same proof, other bytes", "other proof"])
def test_monolithic_proof_boxes_written_twice(duplicate_proofs, mdat_subset, failures):
    signed = bmff.sign_monolithic(PAYLOADS, [{"fixed": 100}, {"fixed": 111}], stored_row=2,
                                  duplicate_proofs=duplicate_proofs, mdat_subset=mdat_subset)
    report = verify(signed.asset, options=trusted(signed))
    assert bmff_entries(report, "failure") == failures
    if failures:
        assert report["integrity"] == "invalid"
        return
    assert bmff_entries(report, "success") == [(MATCH, "monolithic merkle mdat tree(s) valid (2 of 2)")]
    assert report["integrity"] == "valid"
    first_mdat = signed.box_range(b"mdat")[0]
    tampered = bmff_entries(verify(bmff.flip(signed.asset, first_mdat + 20 + 250)), "failure")
    assert tampered == [(MISMATCH, "mdat 0 chunk 2: merkle leaf does not derive the stored row hash")]


def _with_mdat(signed, index, payload):
    """A top-level mdat put in where the index-th mdat starts, or at the end."""
    mdats = [s for s, _, k in signed.boxes if k == b"mdat"]
    at = mdats[index] if index < len(mdats) else len(signed.asset)
    return signed.asset[:at] + bmff.box("mdat", payload) + signed.asset[at:]


def _without_last_mdat(signed):
    start, end = [(s, e) for s, e, k in signed.boxes if k == b"mdat"][-1]
    return signed.asset[:start] + signed.asset[end:]


UNCOVERED = "excluded from the hash and covered by no merkle tree"


# "/mdat" takes every mdat out of the top-level hash: one that no tree names is bound by nothing.
@pytest.mark.parametrize("payloads, tamper, failures", [
    (PAYLOADS[:1], lambda s: _with_mdat(s, 1, bmff.media(300, seed=9)), [(MISMATCH, f"mdat 1: {UNCOVERED}")]),
    (PAYLOADS, lambda s: _with_mdat(s, 2, bmff.media(300, seed=9)), [(MISMATCH, f"mdat 2: {UNCOVERED}")]),
    # A copy of mdat 1 in front of it: tree 1 matches the copy, the original is left over.
    (PAYLOADS, lambda s: _with_mdat(s, 1, PAYLOADS[1]), [(MISMATCH, f"mdat 2: {UNCOVERED}")]),
    (PAYLOADS, lambda s: _with_mdat(s, 1, bmff.media(777, seed=9)),
     [(MISMATCH, "mdat 1 chunk 0: merkle leaf hash mismatch"), (MISMATCH, f"mdat 2: {UNCOVERED}")]),
    (PAYLOADS, _without_last_mdat, [(MALFORMED, "no mdat with index 1")]),
], ids=["appended to one tree", "appended", "copy inserted", "other inserted", "named mdat missing"])
def test_mdat_that_no_tree_covers_fails(payloads, tamper, failures):
    signed = bmff.sign_monolithic(payloads, [{"fixed": 100}] * len(payloads))
    report = verify(signed.asset, options=trusted(signed))
    assert bmff_entries(report, "success") == [
        (MATCH, f"monolithic merkle mdat tree(s) valid ({len(payloads)} of {len(payloads)})")]
    assert report["validation_state"] == "Trusted"
    report = verify(tamper(signed), options=trusted(signed))
    assert bmff_entries(report, "failure") == failures
    assert bmff_entries(report, "success") == []
    assert report["integrity"] == "invalid"


# ---- fragmented MP4 ----

def verify_fragmented(init, fragments, options=None):
    return json.loads(native.verify_fragmented_bytes(init, fragments, "video/mp4", json.dumps(options or {})))


@pytest.mark.parametrize("stored_row", ["root", "leaves"])
def test_fragmented_file_verifies(stored_row):
    signed = bmff.sign_fragmented(3, stored_row=stored_row)
    report = verify_fragmented(signed.init, signed.fragments, trusted(signed))
    assert bmff_entries(report, "success") == [(MATCH, "merkle initHash and 3 fragment merkle leaf hash(es) valid")]
    assert bmff_entries(report, "failure") == []
    assert report["integrity"] == "valid"
    assert report["validation_state"] == "Trusted"


def leaf_mismatch(i):
    return (MISMATCH, f"fragment {i}: merkle leaf does not derive the stored row hash")


FRAGMENTS_VALID = (MATCH, "merkle initHash and 3 fragment merkle leaf hash(es) valid")


# A fragment leaf is the fragment's own top-level hash, box offsets included;
# the first, unversioned BMFF hash hashes its kept bytes alone.
@pytest.mark.parametrize("version, leaf_form, lead_styp, success, failures", [
    ("v2", None, False, [FRAGMENTS_VALID], []),
    ("v3", None, True, [FRAGMENTS_VALID], []),
    ("v2", "flat", True, [], [leaf_mismatch(i) for i in range(3)]),
    ("v1", None, True, [FRAGMENTS_VALID], []),
    ("v1", "offsets", False, [], [leaf_mismatch(i) for i in range(3)]),
], ids=["v2", "v3 after styp", "v2 flat leaves", "v1 flat leaves", "v1 leaves with offsets"])
def test_fragment_leaf_forms(version, leaf_form, lead_styp, success, failures):
    signed = bmff.sign_fragmented(3, version=version, leaf_form=leaf_form, lead_styp=lead_styp)
    report = verify_fragmented(signed.init, signed.fragments, trusted(signed))
    assert bmff_entries(report, "success") == success
    assert bmff_entries(report, "failure") == failures
    # v1 declares no fragment tree, so the fragments stay unbound whatever their leaves.
    valid = version != "v1" and not failures
    assert report["integrity"] == ("valid" if valid else "invalid")
    if valid:
        tampered = list(signed.fragments)
        tampered[1] = bmff.flip(tampered[1], len(tampered[1]) - 5)
        assert bmff_entries(verify_fragmented(signed.init, tampered), "failure") == [leaf_mismatch(1)]


def _merkle_box_first(fragment):
    """The merkle box moved ahead of the styp box: the same kept bytes at other offsets."""
    (s0, e0, k0, _), (s1, e1, k1, _) = bmff.top_level_boxes(fragment)[:2]
    assert (k0, k1) == (b"styp", b"uuid")
    return fragment[s1:e1] + fragment[s0:e0] + fragment[e1:]


@pytest.mark.parametrize("version, failures", [("v2", [leaf_mismatch(1)]), ("v1", [])])
def test_box_moved_within_a_fragment(version, failures):
    signed = bmff.sign_fragmented(3, version=version, lead_styp=True)
    frags = list(signed.fragments)
    frags[1] = _merkle_box_first(frags[1])
    assert bmff_entries(verify_fragmented(signed.init, frags), "failure") == failures


def test_excluded_mdat_of_an_init_segment_is_covered_by_no_tree():
    signed = bmff.sign_fragmented(3, extra_exclusions=[{"xpath": "/mdat"}])
    assert bmff_entries(verify(signed.init), "failure") == []
    report = verify(signed.init + bmff.box("mdat", bmff.media(64)))
    assert bmff_entries(report, "failure") == [(MISMATCH, f"mdat 0: {UNCOVERED}")]
    assert report["integrity"] == "invalid"


def test_fragments_with_their_proof_box_written_twice():
    signed = bmff.sign_fragmented(3, duplicate_proofs="identical")
    report = verify_fragmented(signed.init, signed.fragments, trusted(signed))
    assert bmff_entries(report, "success") == [(MATCH, "merkle initHash and 3 fragment merkle leaf hash(es) valid")]
    assert report["integrity"] == "valid"
    altered = list(signed.fragments)
    altered[1] = bmff.flip(altered[1], len(altered[1]) - 5)
    assert bmff_entries(verify_fragmented(signed.init, altered), "failure") == [
        (MISMATCH, "fragment 1: merkle leaf does not derive the stored row hash")]
    # The repeated box still places the fragment in playback order.
    frags = [signed.fragments[1], signed.fragments[0], signed.fragments[2]]
    failures = bmff_entries(verify_fragmented(signed.init, frags), "failure")
    assert (MISMATCH, "fragment 1: unexpected discontinuity at playback location 0 after 1 for uniqueId=1 "
                      "localId=1") in failures
    # Two boxes that differ are two proofs.
    padded = bmff.sign_fragmented(3, duplicate_proofs="padded")
    assert bmff_entries(verify_fragmented(padded.init, padded.fragments), "failure") == [
        (MALFORMED, f"fragment {i}: expected one auxiliary C2PA merkle box, found 2") for i in range(3)]


def test_fragments_given_apart_are_held_to_the_bound_of_one_file():
    # Each fragment past the bound, even an empty one, would add a finding of its own: a short list of empty
    # fragments would grow the report, and the memory behind it, without end.
    signed = bmff.sign_fragmented(3)
    report = verify_fragmented(signed.init, [b""] * 100_001, trusted(signed))
    assert bmff_entries(report, "failure") == [(MALFORMED, "BMFF fragment count exceeds the verifier bound")]
    assert report["integrity"] == "invalid"
    assert bmff_entries(verify_fragmented(signed.init, [b""] * 2, trusted(signed)), "failure") == [
        (MALFORMED, f"fragment {i}: expected one auxiliary C2PA merkle box, found 0") for i in range(2)]


def test_fragmented_init_segment_alone_reports_fragments_not_evaluated():
    signed = bmff.sign_fragmented(3)
    report = verify(signed.init)
    assert bmff_entries(report, "success") == [(MATCH, "merkle initHash valid over init segment (1 track(s))")]
    assert ("com.quillmar.bmffHash.fragmentsNotEvaluated",
            "1 fragment merkle tree(s) not evaluated: fragment files not provided (use stream verification)") in \
        entries(report, "informational")


def test_altered_fragment_fails_alone():
    signed = bmff.sign_fragmented(3)
    frags = list(signed.fragments)
    frags[1] = bmff.flip(frags[1], len(frags[1]) - 5)
    report = verify_fragmented(signed.init, frags)
    assert bmff_entries(report, "failure") == [(MISMATCH, "fragment 1: merkle leaf does not derive the stored row hash")]
    assert bmff_entries(report, "success") == []
    assert report["integrity"] == "invalid"


def test_altered_init_segment_fails():
    signed = bmff.sign_fragmented(3)
    moov_at = signed.init.rindex(b"moov") + 20
    report = verify_fragmented(bmff.flip(signed.init, moov_at), signed.fragments)
    assert bmff_entries(report, "failure") == [(MISMATCH, "merkle initHash mismatch: init segment bytes altered")]


def test_init_segment_with_fragments_of_its_own_beside_fragments_given_apart_fails():
    signed = bmff.sign_fragmented(3)
    init = signed.init + bmff.fragment_body(1, bmff.media(96, seed=77))
    report = verify_fragmented(init, signed.fragments, trusted(signed))
    assert bmff_entries(report, "failure") == [
        (MISMATCH, "init segment holds 1 fragment(s) of its own that no fragment merkle leaf covers")]
    assert bmff_entries(report, "success") == []
    assert report["integrity"] == "invalid"


def test_dropped_fragment_breaks_continuity():
    signed = bmff.sign_fragmented(4, stored_row="leaves")
    report = verify_fragmented(signed.init, [signed.fragments[0], signed.fragments[2], signed.fragments[3]])
    failures = bmff_entries(report, "failure")
    assert (MISMATCH, "fragment 1: unexpected discontinuity at playback location 2 after 0 for uniqueId=1 "
                      "localId=1") in failures
    assert report["integrity"] == "invalid"
    # An expected seek there is no break.
    seek = verify_fragmented(signed.init, [signed.fragments[0], signed.fragments[2], signed.fragments[3]],
                             {"expected_seek_positions": [1]})
    assert not any("discontinuity" in t for _, t in bmff_entries(seek, "failure"))


def test_reordered_fragments_break_continuity():
    signed = bmff.sign_fragmented(3, stored_row="leaves")
    frags = [signed.fragments[1], signed.fragments[0], signed.fragments[2]]
    failures = bmff_entries(verify_fragmented(signed.init, frags), "failure")
    assert [t for _, t in failures if "discontinuity" in t] == [
        "fragment 1: unexpected discontinuity at playback location 0 after 1 for uniqueId=1 localId=1",
        "fragment 2: unexpected discontinuity at playback location 2 after 0 for uniqueId=1 localId=1",
    ]


PARTIAL = "com.quillmar.bmffHash.fragmentsPartial"


def partial_notes(report):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [e["details"] for e in active["informational"] if e["code"] == PARTIAL]


def _flip_moov(init):
    return bmff.flip(init, init.rindex(b"moov") + 20)


# The renditions of one manifest: each merkle entry is one track's tree, with
# its own init segment's initHash (track 0 is uniqueId 1, track 1 uniqueId 2).
@pytest.mark.parametrize("make, success, failures", [
    (lambda t: verify_fragmented(t.inits[0], t.fragments[0], trusted(t)), [FRAGMENTS_VALID], []),
    (lambda t: verify_fragmented(t.inits[1], t.fragments[1], trusted(t)),
     [(MATCH, "merkle initHash and 2 fragment merkle leaf hash(es) valid")], []),
    (lambda t: verify(t.inits[0], options=trusted(t)),
     [(MATCH, "merkle initHash valid over init segment (1 of 2 track(s): uniqueId=1 localId=1)")], []),
    (lambda t: verify(t.flat(0), options=trusted(t)), [FRAGMENTS_VALID], []),
    (lambda t: verify_fragmented(t.inits[0], t.fragments[1], trusted(t)), [],
     [(MISMATCH, "merkle initHash mismatch: the init segment is not the one of uniqueId=2 localId=1, which "
                 "fragment 0 names")]),
    (lambda t: verify_fragmented(t.inits[0], t.fragments[0][:2] + t.fragments[1][1:], trusted(t)), [],
     [(MISMATCH, "merkle initHash mismatch: the init segment is not the one of uniqueId=2 localId=1, which "
                 "fragment 2 names")]),
    (lambda t: verify_fragmented(_flip_moov(t.inits[0]), t.fragments[0], trusted(t)), [],
     [(MISMATCH, "merkle initHash mismatch: init segment bytes altered")]),
    (lambda t: verify(_flip_moov(t.inits[0]), options=trusted(t)), [],
     [(MISMATCH, "merkle initHash mismatch: init segment bytes altered")]),
], ids=["audio", "video", "audio init alone", "audio in one file", "audio init, video fragments",
        "audio init, a video fragment among its own", "altered audio init", "altered audio init alone"])
def test_tracks_of_one_manifest_each_have_their_init_segment(make, success, failures):
    tracks = bmff.sign_tracks((3, 2))
    report = make(tracks)
    assert bmff_entries(report, "success") == success
    assert bmff_entries(report, "failure") == failures
    assert report["validation_state"] == ("Invalid" if failures else "Trusted")
    assert partial_notes(report) == []


# A viewer may join late or hold a few fragments: the state stays, and the
# report names the playback locations checked out of the tree's leaves.
@pytest.mark.parametrize("given, options, notes", [
    ([2, 3], {}, [{"uniqueId": 1, "localId": 1, "checked": [2, 3], "leaves": 4}]),
    ([0, 1], {}, [{"uniqueId": 1, "localId": 1, "checked": [0, 1], "leaves": 4}]),
    ([0, 2], {"expected_seek_positions": [1]}, [{"uniqueId": 1, "localId": 1, "checked": [0, 2], "leaves": 4}]),
    ([0, 1, 2, 3], {}, []),
], ids=["joined at 2", "first two", "a seek past 1", "all"])
def test_fragments_given_apart_that_cover_part_of_the_tree_are_named(given, options, notes):
    signed = bmff.sign_fragmented(4)
    report = verify_fragmented(signed.init, [signed.fragments[i] for i in given], {**trusted(signed), **options})
    assert bmff_entries(report, "failure") == []
    assert report["validation_state"] == "Trusted"
    assert partial_notes(report) == notes
    if given == [2, 3]:
        assert [t for c, t in entries(report, "informational") if c == PARTIAL] == [
            "fragment merkle tree uniqueId=1 localId=1: playback location(s) 2-3 of 4 leaf hash(es) checked; "
            "the fragments given do not cover the whole tree"]


def test_partial_notes_name_the_leaves_that_held_and_the_trees_left_unchecked():
    signed = bmff.sign_fragmented(4)
    fragments = list(signed.fragments)
    fragments[1] = bmff.flip(fragments[1], len(fragments[1]) - 5)
    report = verify_fragmented(signed.init, fragments, trusted(signed))
    assert bmff_entries(report, "failure") == [leaf_mismatch(1)]
    assert partial_notes(report) == [{"uniqueId": 1, "localId": 1, "checked": [0, 2, 3], "leaves": 4}]
    # Two tracks of one init segment: the fragments of one leave the other tree unchecked.
    shared = bmff.sign_tracks((3, 2), shared_init=True)
    report = verify_fragmented(shared.inits[0], shared.fragments[0], trusted(shared))
    assert report["validation_state"] == "Trusted"
    assert partial_notes(report) == [{"uniqueId": 2, "localId": 1, "checked": [], "leaves": 2}]
    # In one file such an init segment must hold every tree whole.
    assert bmff_entries(verify(shared.flat(0)), "failure") == [
        (MISMATCH, "fragment merkle tree uniqueId=2 localId=1: 2 leaf hash(es), 0 fragment(s) in the file")]


# ---- the fragments in the file itself ----

NOT_EVALUATED = "com.quillmar.bmffHash.fragmentsNotEvaluated"


def in_file_mdat(signed, i):
    """An offset inside the mdat payload of the i-th fragment of the one-file form."""
    return len(signed.init) + sum(len(f) for f in signed.fragments[:i + 1]) - 5


# Each fragment is cut from its leading boxes to the next one and checked as
# its own file, as the separate fragment files are.
@pytest.mark.parametrize("lead_styp, stored_row, trailing", [
    (False, "root", b""),
    (True, "leaves", bmff.box("mfra", bytes(16))),
], ids=["moof first", "after styp, mfra at the end"])
def test_fragments_in_the_file_are_verified(lead_styp, stored_row, trailing):
    signed = bmff.sign_fragmented(3, flat=True, lead_styp=lead_styp, stored_row=stored_row)
    report = verify(signed.flat + trailing, options=trusted(signed))
    assert bmff_entries(report, "success") == [FRAGMENTS_VALID]
    assert bmff_entries(report, "failure") == []
    assert NOT_EVALUATED not in [c for c, _ in entries(report, "informational")]
    assert report["validation_state"] == "Trusted"
    tampered = verify(bmff.flip(signed.flat, in_file_mdat(signed, 1)) + trailing, options=trusted(signed))
    assert bmff_entries(tampered, "failure") == [leaf_mismatch(1)]
    assert bmff_entries(tampered, "success") == []
    assert tampered["integrity"] == "invalid"


def test_fragments_of_several_moof_mdat_pairs_verify_in_the_file_and_apart():
    signed = bmff.sign_fragmented(3, flat=True, lead_styp=True, pairs=2)
    for report in (verify(signed.flat, options=trusted(signed)),
                   verify_fragmented(signed.init, signed.fragments, trusted(signed))):
        assert bmff_entries(report, "success") == [FRAGMENTS_VALID]
        assert bmff_entries(report, "failure") == []
        assert report["validation_state"] == "Trusted"
    # The second pair is bound by its fragment's leaf.
    tampered = verify(bmff.flip(signed.flat, in_file_mdat(signed, 1)), options=trusted(signed))
    assert bmff_entries(tampered, "failure") == [leaf_mismatch(1)]
    # A pair added after a fragment joins it, and so breaks its leaf.
    extra = bmff.fragment_body(99, bmff.media(64, seed=99))
    at = len(signed.init) + len(signed.fragments[0])
    added = verify(signed.flat[:at] + extra + signed.flat[at:], options=trusted(signed))
    assert bmff_entries(added, "failure") == [leaf_mismatch(0)]


def test_fragments_in_the_file_share_one_matching_bound():
    # 12000 exclusions stay within the bound over each fragment, not over the ten of a file.
    signed = bmff.sign_fragmented(10, flat=True, extra_exclusions=[{"xpath": "/free"}] * 12000)
    assert bmff_entries(verify(signed.flat), "failure") == [
        (MALFORMED, "BMFF exclusion matching exceeds verifier bounds")]
    assert bmff_entries(verify_fragmented(signed.init, signed.fragments), "failure") == []


def _break(i, location, after):
    return (MISMATCH, f"fragment {i}: unexpected discontinuity at playback location {location} "
                      + (f"after {after} for" if after is not None else "at the start of") + " uniqueId=1 localId=1")


def _held(n):
    return (MISMATCH, f"fragment merkle tree uniqueId=1 localId=1: 3 leaf hash(es), {n} fragment(s) in the file")


# Every fragment leaf still derives the row: only their places show the change.
@pytest.mark.parametrize("order, failures", [
    ([0, 2], [_break(1, 2, 0), _held(2)]),
    ([0, 1], [_held(2)]),
    ([1, 2], [_break(0, 1, None), _held(2)]),
    ([1, 0, 2], [_break(0, 1, None), _break(1, 0, 1), _break(2, 2, 0)]),
    ([0, 1, 1, 2], [(MISMATCH, "fragment 2: duplicate fragment identity uniqueId=1 localId=1 location=1")]),
], ids=["middle removed", "last removed", "first removed", "reordered", "repeated"])
def test_fragments_in_the_file_removed_or_moved(order, failures):
    signed = bmff.sign_fragmented(3, flat=True, lead_styp=True)
    asset = signed.init + b"".join(signed.fragments[i] for i in order)
    report = verify(asset, options=trusted(signed))
    assert bmff_entries(report, "failure") == failures
    assert bmff_entries(report, "success") == []
    assert report["integrity"] == "invalid"


# An mdat left out of its fragment's leaf is bound by nothing, in either form.
@pytest.mark.parametrize("exclusion", [
    {"xpath": "/mdat"},
    {"xpath": "/mdat", "subset": [{"offset": 16, "length": 0}]},
], ids=["whole", "from byte 16"])
def test_fragment_mdat_excluded_under_fragment_trees_fails(exclusion):
    signed = bmff.sign_fragmented(3, flat=True, extra_exclusions=[exclusion])
    uncovered = [(MISMATCH, f"fragment {i}: mdat 0: {UNCOVERED}") for i in range(3)]
    for report in (verify_fragmented(signed.init, signed.fragments, trusted(signed)),
                   verify(signed.flat, options=trusted(signed))):
        assert bmff_entries(report, "failure") == uncovered
        assert bmff_entries(report, "success") == []
        assert report["integrity"] == "invalid"
    # In one file a monolithic tree may cover a fragment's mdat, named by its index in the file.
    covered = bmff.sign_fragmented(3, flat=True, extra_exclusions=[exclusion], monolithic_over=(0, 1))
    assert bmff_entries(verify(covered.flat), "failure") == uncovered[2:]


def test_fragments_with_a_plain_hash_are_not_bound():
    signed = bmff.sign_mp4("v2")
    frags = bmff.sign_fragmented(3).fragments
    report = verify_fragmented(signed.asset, frags)
    failures = report["manifest_report"]["validation_results"]["activeManifest"]["failure"]
    texts = [e["explanation"] for e in failures if e["code"] == "livevideo.segment.invalid"]
    assert len(texts) == 1 and texts[0].startswith("3 caller-supplied fragment(s) were not bound")


def test_first_bmff_hash_of_an_older_file_matches_and_catches_a_sample_change():
    import os
    from conftest import SHARED
    path = os.path.join(SHARED, "testdata", "more", "legacy.mp4")
    if not os.path.isfile(path):
        pytest.skip("sample asset not found")
    with open(path, "rb") as f:
        data = f.read()
    report = verify(data)
    assert bmff_entries(report, "success") == [(MATCH, "asset hash valid")]
    assert PLACEMENT_UNBOUND in [c for c, _ in entries(report, "informational")]
    mdat = data.rindex(b"mdat")
    assert bmff_entries(verify(bmff.flip(data, mdat + 5000)), "failure") == [(MISMATCH, "asset hash mismatch")]


def _carrier_before_ftyp(signed):
    boxes = {k: signed.asset[s:e] for s, e, k in signed.boxes}
    return boxes[b"uuid"] + boxes[b"ftyp"] + boxes[b"moov"] + boxes[b"mdat"]


@pytest.mark.parametrize("version, noted", [("v1", True), ("v2", False), ("v3", False)])
def test_first_bmff_hash_says_it_does_not_place_excluded_boxes(version, noted):
    signed = bmff.sign_mp4(version)
    report = verify(signed.asset)
    assert bmff_entries(report, "success") == [(MATCH, "asset hash valid")]
    notes = [e for e in entries(report, "informational") if e[0] == PLACEMENT_UNBOUND]
    assert notes == ([(PLACEMENT_UNBOUND, "c2pa.hash.bmff hashes no box offsets: the binding does not fix the "
                                          "place of the boxes it excludes")] if noted else [])
    if noted:
        # Why it is said: the carrier moved ahead of ftyp still matches.
        moved = verify(_carrier_before_ftyp(signed))
        assert bmff_entries(moved, "success") == [(MATCH, "asset hash valid")]
        assert PLACEMENT_UNBOUND in [c for c, _ in entries(moved, "informational")]
