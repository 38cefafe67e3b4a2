"""Ogg streams carrying a manifest in a logical stream of their own, through the module."""

import json

import pytest

import ogg
import quillmar_c2pa._native as native

MATCH = ["assertion.dataHash.match", "asset hash valid"]
MISMATCH = ["assertion.dataHash.mismatch", "asset hash mismatch"]


def verify(asset, mime="audio/ogg", options=None):
    return json.loads(native.verify_bytes(asset, mime, json.dumps(options or {})))


def entries(report, which):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [[e["code"], e["explanation"]] for e in active[which]]


def binding(report, which):
    return [e for e in entries(report, which) if e[0].startswith("assertion.dataHash")]


@pytest.fixture(scope="module", params=["vorbis", "opus"])
def signed(request):
    return ogg.sign_ogg(request.param)


def test_signed_streams_verify(signed):
    pages = ogg.pages_of(signed.asset)
    assert len({serial for _, _, serial in pages}) == 2
    report = verify(signed.asset)
    assert binding(report, "success") == [MATCH]
    assert report["validation_state"] == "Valid"
    trusted = verify(signed.asset, options={"trust_pem": signed.trust_pem})
    assert entries(trusted, "failure") == []
    assert trusted["validation_state"] == "Trusted"


def test_store_over_several_pages():
    signed = ogg.sign_ogg("opus", assertions=[("org.quillmar.test.padding", "cbor", {"pad": bytes(70000)})])
    assert sum(1 for _, _, serial in ogg.pages_of(signed.asset) if serial == 0xC2FA) > 1
    assert binding(verify(signed.asset), "success") == [MATCH]


def test_changed_audio_page_fails(signed):
    pages = ogg.pages_of(signed.asset)
    start, end, _ = pages[-1]
    changed = bytearray(signed.asset)
    changed[end - 5] ^= 0x40
    # With its checksum made good again, the page no longer matches the data hash.
    report = verify(ogg.refresh_crc(bytes(changed), start))
    assert binding(report, "failure") == [MISMATCH]
    assert report["integrity"] == "invalid"
    # Left as it is, the page is refused by the reader.
    with pytest.raises(ValueError, match="Ogg page checksum mismatch"):
        verify(bytes(changed))


def test_stream_without_manifest_and_cut_stream():
    audio = b"".join(ogg.vorbis_stream())
    assert verify(audio)["present"] is False
    pages = ogg.pages_of(audio)
    with pytest.raises(ValueError, match="Ogg logical stream has no end-of-stream page"):
        verify(audio[:pages[-1][0]])
