"""How a container's type is named and known, through the module and the
library: the MIME spellings other signers write, and FLAC files that begin
with an ID3v2 tag, which keep their type with the tag in front."""

import json

import pytest

import containers
import quillmar_c2pa as q
import quillmar_c2pa._native as native


@pytest.mark.parametrize("given, layout, options, reported", [
    ("audio/mp3", containers.mp3_store_layout, {}, "audio/mpeg"),
    ("audio/x-mp3", containers.mp3_store_layout, {}, "audio/mpeg"),
    ("Audio/MPEG3", containers.mp3_store_layout, {}, "audio/mpeg"),
    ("image/x-webp", containers.riff_store_layout, {"form": "webp"}, "image/webp"),
])
def test_spellings_other_signers_write_read_as_their_type(given, layout, options, reported):
    asset, _, pki = containers.sign_data_hashed(layout, **options)
    report = json.loads(native.verify_bytes(asset, given, json.dumps({"trust_pem": pki.trust_pem})))
    assert (report["mime_type"], report["validation_state"]) == (reported, "Trusted")


def flac_store_in_tag(store, *, holds_store=True):
    """A FLAC file whose leading tag holds the store in a GEOB frame, as other signers write it."""
    frames = [containers.geob_frame(store)] if holds_store else [containers.text_frame(b"TIT2", b"title")]
    tag = containers.id3_tag(frames)
    audio = containers.flac_block(0, bytes(34), last=True) + bytes(range(100))
    return containers._laid([tag[:10], tag[10:], b"fLaC" + audio], 1)


@pytest.fixture(scope="module")
def signed():
    return containers.sign_data_hashed(flac_store_in_tag)


def test_flac_with_a_leading_tag_is_read_as_flac_by_its_content(signed):
    asset, _, pki = signed
    report = q.verify(asset, trust=pki.trust_pem.encode())
    assert (report.raw["mime_type"], report.state) == ("audio/flac", "Trusted")
    assert report.notes == ("read as audio/flac: the content is FLAC (the source has no name)",)


@pytest.mark.parametrize("holds_store", [True, False], ids=["a store", "no store"])
def test_flac_named_so_stays_flac_with_a_leading_tag(holds_store, signed, tmp_path):
    asset = signed[0] if holds_store else flac_store_in_tag(b"", holds_store=False)[0]
    path = tmp_path / "song.flac"
    path.write_bytes(asset)
    report = q.verify(path, trust=signed[2].trust_pem.encode())
    assert (report.raw["mime_type"], report.notes) == ("audio/flac", ())
    assert report.state == ("Trusted" if holds_store else "None")


def test_mp3_is_still_mp3_by_its_content():
    asset, _, pki = containers.sign_data_hashed(containers.mp3_store_layout)
    report = q.verify(asset, trust=pki.trust_pem.encode())
    assert (report.raw["mime_type"], report.state) == ("audio/mpeg", "Trusted")
