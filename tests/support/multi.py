"""Multi-asset files: a JPEG part carrying the store, followed by an MP4
part, bound by a c2pa.hash.multi-asset assertion whose parts each have a
".part" hash assertion of their own.

    from multi import sign_multi_asset
    signed = sign_multi_asset()
    signed.asset, signed.jpeg_length, signed.trust_pem

The primary hard binding is a data hash over the JPEG part alone, so over
the whole file it fails on content and the multi-asset binding decides.
Knobs: ``jpeg_method`` "data" or "boxes" (the JPEG part's hash assertion),
``mp4_method`` "data" or "bmff", and ``layout(jpeg_length, mp4_length)``
giving the two (offset, length) locators (a gap or an overlap).
"""

import hashlib
import struct
from dataclasses import dataclass

import bmff
import boxes
import containers
import jumbf
from pki import make_pki
from signer import actions_assertion, data_hash_assertion, hashed_uri, manifest_label, sign_store


def mp4_bytes():
    """A small MP4: ftyp, moov with an mvhd, and mdat."""
    def box(kind, payload):
        return struct.pack(">I", 8 + len(payload)) + kind + payload
    mvhd = box(b"mvhd", bytes(4) + bytes(8) + struct.pack(">II", 1000, 0) + bytes(80))
    return box(b"ftyp", b"isom\x00\x00\x02\x00isomiso2mp41") + box(b"moov", mvhd) + box(b"mdat", bytes(range(64)))


def _contiguous(jpeg_length, mp4_length):
    return [(0, jpeg_length), (jpeg_length, mp4_length)]


@dataclass
class MultiSigned:
    asset: bytes
    jpeg_length: int
    mp4_length: int
    pki: object

    @property
    def trust_pem(self):
        return self.pki.trust_pem


def sign_multi_asset(jpeg_method="data", mp4_method="data", layout=_contiguous, pki=None):
    pki = pki or make_pki("ES256")
    label = manifest_label()
    mp4 = mp4_bytes()
    if mp4_method == "bmff":
        mp4_part = ("c2pa.hash.bmff.v2.part", "cbor", {
            "exclusions": bmff.STANDARD_EXCLUSIONS, "alg": "sha256", "hash": bmff.hash_asset(mp4), "name": "mp4 part"})
    else:
        mp4_part = ("c2pa.hash.data.part__2", "cbor",
                    {"exclusions": [], "alg": "sha256", "hash": hashlib.sha256(mp4).digest(), "name": "mp4 part"})
    base = containers.make_jpeg(2, 2)
    start = containers.insertion_offset(base)
    store = jumbf.manifest_store([])
    for _ in range(16):
        app11 = len(b"".join(containers.app11_segments(store)))
        if jpeg_method == "boxes":
            jpeg, jpeg_boxes = boxes.jpeg_boxes(store)
            jpeg_part = ("c2pa.hash.boxes.part", "cbor", boxes.box_hash_assertion(jpeg_boxes)[2])
        else:
            jpeg = containers.embed_store(base, store)
            jpeg_part = ("c2pa.hash.data.part__1", "cbor", {
                "exclusions": [{"start": start, "length": app11}], "alg": "sha256",
                "hash": hashlib.sha256(base).digest(), "name": "jpeg part"})
        primary = data_hash_assertion(start, app11, hashlib.sha256(base).digest())
        parts = [{"location": {"byteOffset": offset, "length": length},
                  "hashAssertion": hashed_uri(label, part[0], jumbf.assertion(*part))}
                 for (offset, length), part in zip(layout(len(jpeg), len(mp4)), (jpeg_part, mp4_part))]
        multi = ("c2pa.hash.multi-asset", "cbor", {"parts": parts})
        signed = sign_store(pki, label, [primary, multi, jpeg_part, mp4_part, actions_assertion()])[0]
        if len(signed) == len(store):
            jpeg = boxes.jpeg_boxes(signed)[0] if jpeg_method == "boxes" else containers.embed_store(base, signed)
            return MultiSigned(jpeg + mp4, len(jpeg), len(mp4), pki)
        store = signed
    raise RuntimeError("store size did not settle")
