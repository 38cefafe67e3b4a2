"""A remote-manifest link declared in the XMP packet of an asset without an
embedded store is reported, for each place a container keeps its XMP."""

import json

import pytest

import quillmar_c2pa._native as native
import xmp

URI = "https://example.com/manifests/" + "m" * 300 + ".c2pa"


@pytest.mark.parametrize("place", list(xmp.PLACES), ids=" / ".join)
def test_remote_link_is_found_in_each_xmp_place(place):
    mime, build = xmp.PLACES[place]
    asset = build(xmp.packet(URI))
    if asset is None:
        pytest.skip("libbrotlienc is not installed")
    report = json.loads(native.verify_bytes(asset, mime, "{}"))
    assert report["validation_results"]["failure"] == [{
        "code": "manifest.inaccessible", "url": URI,
        "explanation": "the asset declares a remote manifest; this verifier does not fetch",
        "details": {"remote_manifest_uri": URI, "declared_in": "xmp.dcterms:provenance"}, "counts": True}]
    assert report["network"]["needed"] == [{"kind": "remote_manifest", "uri": URI}]

