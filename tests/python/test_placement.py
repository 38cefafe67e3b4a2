"""Carrier placement is judged only in the strict profile, before the store is read."""

import json

import pytest

import quillmar_c2pa._native as native

HEAD = b"GIF89a" + bytes([1, 0, 1, 0, 0x80, 0, 0]) + bytes(6)
IMAGE = bytes([0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0x00])


def c2pa_extension(payload):
    header = b"C2PA_GIF\x01\x00\x00"
    return bytes([0x21, 0xFF, len(header)]) + header + bytes([len(payload)]) + payload + b"\x00"


def report(asset, strict):
    options = json.dumps({"strict_conformance": strict})
    return json.loads(native.verify_bytes(asset, "image/gif", options))


@pytest.mark.parametrize("strict", [False, True])
def test_gif_store_after_the_image(strict):
    asset = HEAD + IMAGE + c2pa_extension(b"\x01\x02\x03") + b"\x3b"
    failures = report(asset, strict)["validation_results"]["failure"]
    placement = [f for f in failures if f["explanation"] == "GIF C2PA Application Extension follows the first image descriptor"]
    if strict:
        assert [f["code"] for f in placement] == ["general.error"]
    else:
        assert placement == []
