"""Data-hash bindings of JPEGs signed by the test toolkit, through the module."""

import hashlib
import json
import struct

import pytest

import containers
import quillmar_c2pa._native as native
from pki import make_pki
from signer import actions_assertion, manifest_label, sign_jpeg, sign_store

MISMATCH = ["assertion.dataHash.mismatch", "asset hash mismatch"]
MATCH = ["assertion.dataHash.match", "asset hash valid"]


def verify(asset, options=None):
    return json.loads(native.verify_bytes(asset, "image/jpeg", json.dumps(options or {})))


def entries(report, which):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [[e["code"], e["explanation"]] for e in active[which]]


def binding_entries(report, which):
    return [e for e in entries(report, which) if e[0].startswith("assertion.dataHash")]


def test_signed_jpeg_matches_and_is_trusted_with_its_root():
    signed = sign_jpeg("ES256")
    report = verify(signed.asset)
    assert MATCH in entries(report, "success")
    assert report["hard_binding"] == "match"
    assert report["validation_state"] == "Valid"
    trusted = verify(signed.asset, {"trust_pem": signed.trust_pem})
    assert trusted["validation_state"] == "Trusted"
    assert MATCH in entries(trusted, "success")


def test_one_flipped_image_byte_breaks_the_binding():
    signed = sign_jpeg("ES256")
    at = containers.image_data_offset(signed.asset) + 3
    report = verify(containers.flip_byte(signed.asset, at))
    assert binding_entries(report, "failure") == [MISMATCH]
    assert binding_entries(report, "success") == []
    assert report["integrity"] == "invalid"
    assert report["hard_binding"] == "mismatch"


def sign_with(exclusions_for, max_data=None):
    """(asset, start, length, store): a signed JPEG whose data-hash exclusions are
    exclusions_for(start, length) of the real APP11 carrier, with the digest
    taken over those exclusions."""
    pki = make_pki("ES256")
    base = containers.make_jpeg(2, 2)
    label = manifest_label()
    start = containers.insertion_offset(base)

    def store_for(length, digest):
        ex = exclusions_for(start, length)
        binding = ("c2pa.hash.data", "cbor", {
            "exclusions": [{"start": s, "length": n} for s, n in ex],
            "name": "jumbf manifest", "alg": "sha256", "hash": digest, "pad": b""})
        return sign_store(pki, label, [binding, actions_assertion()])[0], ex

    length = 0
    for _ in range(8):
        store, _ = store_for(length, bytes(32))
        needed = containers.app11_length(len(store), 8, max_data)
        if needed == length:
            break
        length = needed
    draft = containers.embed_store(base, store, max_data=max_data)
    _, ex = store_for(length, bytes(32))
    final, _ = store_for(length, containers.hash_with_exclusions(draft, ex))
    assert len(final) == len(store)
    return containers.embed_store(base, final, max_data=max_data), start, length, final


@pytest.mark.parametrize("name, exclusions_for, max_data, want", [
    ("store split into many segments", lambda s, n: [(s, n)], 64,
     {"success": [MATCH]}),
    ("extra exclusion inside APP0", lambda s, n: [(4, 3), (s, n)], None,
     {"success": [MATCH], "informational": [[
         "assertion.dataHash.additionalExclusionsPresent",
         "data-hash assertion excludes bytes outside the manifest carrier"]]}),
    ("exclusion one byte late", lambda s, n: [(s + 1, n)], None,
     {"failure": [["assertion.dataHash.mismatch",
                   "data-hash exclusion covering the manifest store contains non-padding data at offset {end}"]]}),
    ("exclusion one byte short", lambda s, n: [(s, n - 1)], None,
     {"failure": [["assertion.dataHash.mismatch",
                   "data-hash exclusion length {short} does not equal the {n}-byte total of the C2PA APP11 segments"]]}),
    ("overlapping exclusions", lambda s, n: [(s, n), (s + n - 1, 1)], None,
     {"failure": [["assertion.dataHash.malformed",
                   "data-hash exclusions are malformed, unsorted, or overlapping"]]}),
    ("exclusion past the end", lambda s, n: [(s, n), (s + n, 1 << 40)], None,
     {"failure": [["assertion.dataHash.mismatch", "data-hash exclusion extends beyond the asset"]]}),
])
def test_exclusions(name, exclusions_for, max_data, want):
    asset, start, length, _ = sign_with(exclusions_for, max_data)
    report = verify(asset)
    fill = {"end": start + length, "short": length - 1, "n": length}
    for which in ("success", "informational", "failure"):
        expected = [[code, text.format(**fill)] for code, text in want.get(which, [])]
        assert binding_entries(report, which) == expected, which


def broken_copy(asset, start, _length):
    """Four bytes of the embedded store's box header set, so that copy no longer reads as a store."""
    at = start + 4 + containers.PACKET_PREFIX
    return asset[:at] + b"\x11\x22\x33\x44" + asset[at + 4:]


def zeroed(asset, start, length):
    return asset[:start] + bytes(length) + asset[start + length:]


COVERING = "data-hash exclusion covering the manifest store contains non-padding data at offset {}"
NO_STORE = "data-hash exclusion covers non-padding data at offset {}, and the asset holds no readable manifest store"
# The asset still carries the store, which no longer reads: present, and not valid.
UNREADABLE = ["general.error", "the asset carries a C2PA manifest store that cannot be read from its carrier"]


def store_failures(report):
    return [[e["code"], e["explanation"]] for e in report["manifest_report"]["validation_status"]]


# An exclusion may hide a readable C2PA carrier and zero padding only, whether
# the store is read from the asset or given apart; a copy that no longer reads
# as a store is neither.
@pytest.mark.parametrize("name, exclusions_for, detached, alter, want", [
    ("metadata before the store, embedded", lambda s, n: [(0, s + n)], False, None, COVERING.format(0)),
    ("metadata before the store, given apart", lambda s, n: [(0, s + n)], True, None, COVERING.format(0)),
    ("metadata and a broken copy, given apart", lambda s, n: [(0, s + n)], True, broken_copy, NO_STORE.format(0)),
    ("metadata and a broken copy, embedded", lambda s, n: [(0, s + n)], False, broken_copy, UNREADABLE),
    ("only a broken copy, given apart", lambda s, n: [(s, n)], True, broken_copy, NO_STORE.format("{start}")),
    ("zeros where the copy was, given apart", lambda s, n: [(s, n)], True, zeroed, MATCH),
])
def test_exclusion_over_anything_but_a_carrier_and_padding_fails(name, exclusions_for, detached, alter, want):
    asset, start, length, store = sign_with(exclusions_for)
    if alter:
        asset = alter(asset, start, length)
    if detached:
        report = json.loads(native.verify_detached_bytes(asset, store, "image/jpeg", "{}"))
    else:
        report = verify(asset)
    if want == UNREADABLE:
        assert (report["present"], report["validation_state"]) == (True, "Invalid")
        assert store_failures(report) == [UNREADABLE]
        return
    if want == MATCH:
        assert binding_entries(report, "success") == [MATCH]
        assert report["integrity"] == "valid"
        return
    assert binding_entries(report, "failure") == [["assertion.dataHash.mismatch", want.format(start=start)]]
    assert binding_entries(report, "success") == []
    assert report["integrity"] == "invalid"
    assert report["hard_binding"] == "mismatch"


def renumbered(jpeg, shift):
    """`jpeg` with the sequence number of every APP11 JUMBF packet moved by `shift`."""
    out, pos = bytearray(jpeg), 2
    while pos + 4 <= len(out) and out[pos] == 0xFF and out[pos + 1] not in (0xDA, 0xD9):
        (length,) = struct.unpack(">H", out[pos + 2:pos + 4])
        if out[pos + 1] == 0xEB and out[pos + 4:pos + 6] == b"JP":
            (z,) = struct.unpack(">I", out[pos + 8:pos + 12])
            out[pos + 8:pos + 12] = struct.pack(">I", z + shift)
        pos += 2 + length
    return bytes(out)


@pytest.mark.parametrize("max_data", [None, 64], ids=["one packet", "many packets"])
def test_packets_numbered_from_zero_carry_the_store_and_from_two_one_that_does_not_read(max_data):
    # The sequence numbers lie inside the excluded carrier, so the binding still holds.
    asset, _, _, _ = sign_with(lambda s, n: [(s, n)], max_data)
    from_zero = verify(renumbered(asset, -1))
    assert from_zero["present"] is True
    assert binding_entries(from_zero, "success") == [MATCH]
    assert from_zero["integrity"] == "valid"
    from_two = verify(renumbered(asset, 1))
    assert (from_two["present"], from_two["validation_state"]) == (True, "Invalid")
    assert store_failures(from_two) == [UNREADABLE]


def test_png_binding_over_the_cabx_chunk():
    pki = make_pki("ES256")
    base = containers.make_png(8, 8)
    label = manifest_label()
    at = 8 + 12 + 13  # after IHDR
    digest = containers.hash_with_exclusions(base, [])
    # The caBX chunk is 12 bytes longer than the store it carries.
    length = 0
    for _ in range(8):
        binding = ("c2pa.hash.data", "cbor", {"exclusions": [{"start": at, "length": length}],
                                              "name": "jumbf manifest", "alg": "sha256", "hash": digest, "pad": b""})
        store = sign_store(pki, label, [binding, actions_assertion()])[0]
        if len(store) + 12 == length:
            break
        length = len(store) + 12
    asset, exclusion = containers.png_embed_with_exclusion(base, store)
    assert exclusion == (at, length)
    report = json.loads(native.verify_bytes(asset, "image/png", "{}"))
    assert binding_entries(report, "success") == [MATCH]
    tampered = containers.flip_byte(asset, len(asset) - 20)  # inside IDAT
    assert binding_entries(json.loads(native.verify_bytes(tampered, "image/png", "{}")), "failure") == [MISMATCH]


@pytest.mark.parametrize("label, binding, code", [
    ("c2pa.hash.bmff.v2", {"exclusions": [{"xpath": "/uuid"}], "alg": "sha256", "hash": bytes(32), "name": "x"},
     "assertion.bmffHash.mismatch"),
    ("c2pa.hash.bmff.v3", {"exclusions": [{"xpath": "/uuid"}], "alg": "sha256", "hash": bytes(32), "name": "x"},
     "assertion.bmffHash.mismatch"),
])
def test_detached_store_with_a_wrong_or_unverified_binding_is_not_valid(label, binding, code):
    pki = make_pki("ES256")
    store = sign_store(pki, manifest_label(), [(label, "cbor", binding), actions_assertion()])[0]
    report = json.loads(native.verify_detached_bytes(containers.make_jpeg(2, 2), store, "image/jpeg",
                                                     json.dumps({"trust_pem": pki.trust_pem})))
    failures = entries(report, "failure")
    assert [c for c, _ in failures if c.startswith("assertion.")] == [code]
    assert report["integrity"] != "valid"
    assert report["hard_binding"] == "mismatch"
    assert report["validation_state"] not in ("Valid", "Trusted")


def text_with_wrappers(count):
    """Plain text carrying the same signed store in `count` wrappers, its
    data hash excluding every wrapper and covering the text around them."""
    from text import utf8_length, wrapper

    pki = make_pki("ES256")
    label = manifest_label()
    pieces = ["head ", " middle ", " tail"][:count + 1]
    digest = hashlib.sha256("".join(pieces).encode()).digest()
    span = 0
    for _ in range(64):
        exclusions, at = [], 0
        for piece in pieces[:count]:
            at += utf8_length(piece)
            exclusions.append({"start": at, "length": span})
            at += span
        binding = ("c2pa.hash.data", "cbor", {"exclusions": exclusions, "name": "jumbf manifest", "alg": "sha256",
                                              "hash": digest, "pad": b""})
        store = sign_store(pki, label, [binding, actions_assertion()])[0]
        w = wrapper(store)
        if utf8_length(w) == span:
            text = "".join(piece + w for piece in pieces[:count]) + pieces[count]
            return text.encode(), pki
        span = utf8_length(w)
    raise RuntimeError("store size did not settle")


@pytest.mark.parametrize("count, want", [
    (1, {"success": [MATCH]}),
    # Two wrappers are two stores: neither is valid, whichever the exclusions match.
    (2, {"failure": [["manifest.text.multipleWrappers",
                      "the asset holds 2 C2PA text manifest wrappers; with more than one, none is valid"]]}),
])
def test_text_wrappers_under_a_data_hash(count, want):
    asset, pki = text_with_wrappers(count)
    report = json.loads(native.verify_bytes(asset, "text/plain", json.dumps({"trust_pem": pki.trust_pem})))
    assert report["present"] is True
    for which in ("success", "failure"):
        got = [e for e in entries(report, which) if e[0].startswith(("assertion.dataHash", "manifest.text"))]
        assert got == want.get(which, []), which
    assert report["integrity"] == ("valid" if count == 1 else "invalid")
