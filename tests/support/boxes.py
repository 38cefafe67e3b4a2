"""Assets bound by a general box hash (c2pa.hash.boxes): small JPEG, PNG,
JPEG XL, SFNT font, RIFF (WebP) and GIF files built from named boxes, and
their signing.

    from boxes import sign_boxes
    signed = sign_boxes("png")
    signed.asset, signed.mime, signed.boxes   # boxes: [Box(name, start, end, hashed)]
    signed.trust_pem

Each builder takes the store bytes and returns (asset, boxes): the boxes in
the verifier's box-map order, each with its byte range in the asset and the
bytes its digest covers (the store box gets none). ``jpeg_legacy=True``
hashes a JPEG with restart markers in the historical layout where the scan
covers its restart intervals and each RSTn only its marker.
"""

import hashlib
import struct
import zlib
from dataclasses import dataclass

import containers
import jumbf
from pki import make_pki
from signer import actions_assertion, manifest_label, sign_store


@dataclass
class Box:
    name: str
    start: int
    end: int
    hashed: bytes


def _concat(named):
    """(asset, boxes) for [(name, bytes)] laid end to end."""
    boxes, pos = [], 0
    for name, data in named:
        boxes.append(Box(name, pos, pos + len(data), data))
        pos += len(data)
    return b"".join(d for _, d in named), boxes


# ---- JPEG ----

_JPEG_NAMES = {0xE0: "APP0", 0xDB: "DQT", 0xC0: "SOF0", 0xC4: "DHT", 0xDD: "DRI", 0xDA: "SOS"}


def jpeg_boxes(store, restart_interval=0, legacy=False):
    base = containers.make_jpeg(4, 2, restart_interval=restart_interval)
    named = [("SOI", base[:2])]
    pos = 2
    while base[pos + 1] != 0xDA:
        length = struct.unpack(">H", base[pos + 2:pos + 4])[0]
        named.append((_JPEG_NAMES[base[pos + 1]], base[pos:pos + 2 + length]))
        pos += 2 + length
        if named[-1][0] == "APP0":
            named.append(("C2PA", b"".join(containers.app11_segments(store))))
    # The scan and each restart interval run up to the next marker.
    scan_end = len(base) - 2
    cuts = [pos] + [i for i in range(pos + 2, scan_end) if base[i] == 0xFF and 0xD0 <= base[i + 1] <= 0xD7]
    cuts.append(scan_end)
    for a, b in zip(cuts, cuts[1:]):
        named.append(("SOS" if a == pos else "RST%d" % (base[a + 1] - 0xD0), base[a:b]))
    named.append(("EOI", base[scan_end:]))
    asset, boxes = _concat(named)
    if legacy:
        first = next(i for i, b in enumerate(boxes) if b.name == "SOS")
        last = max(i for i, b in enumerate(boxes) if b.name.startswith("RST"))
        boxes[first].hashed = asset[boxes[first].start:boxes[last].end]
        for b in boxes[first + 1:last + 1]:
            b.hashed = asset[b.start:b.start + 2]
    return asset, boxes


# ---- PNG ----

def png_boxes(store, second=None):
    """`second`: the data of another caBX chunk right after the store's."""
    png = containers.make_png(4, 4)
    named = [("PNGh", png[:8])]
    pos = 8
    while pos < len(png):
        length = struct.unpack(">I", png[pos:pos + 4])[0]
        kind = png[pos + 4:pos + 8].decode()
        named.append((kind, png[pos:pos + 12 + length]))
        pos += 12 + length
        if kind == "IHDR":
            named.append(("C2PA", containers.png_chunk(b"caBX", store)))
            if second is not None:
                named.append(("C2PA", containers.png_chunk(b"caBX", second)))
    return _concat(named)


# ---- JPEG XL ----

def jxl_boxes(store):
    return _concat([
        ("JXL ", b"\x00\x00\x00\x0cJXL \x0d\x0a\x87\x0a"),
        ("ftyp", jumbf.box("ftyp", b"jxl \x00\x00\x00\x00jxl ")),
        ("C2PA", store),
        ("jxlc", jumbf.box("jxlc", b"\xff\x0a" + bytes(range(40)))),
    ])


# ---- SFNT font ----

HEAD_CHECKSUM_ADJUSTMENT = 8  # offset of checkSumAdjustment inside the head table


def font_boxes(store, second=None):
    """A TrueType font with head, glyf and a bare C2PA table (the store);
    `second`: the data of another C2PA table after it."""
    head = struct.pack(">IIIIHH", 0x00010000, 0x00010000, 0x12345678, 0x5F0F3CF5, 0, 1000) + bytes(36)
    tables = [("C2PA", store)] + ([("C2PA", second)] if second is not None else [])
    tables += [("glyf", bytes(range(1, 30))), ("head", head)]
    offset = 12 + 16 * len(tables)
    directory, data, placed = b"", b"", []
    for tag, body in tables:
        directory += tag.encode() + struct.pack(">III", 0, offset, len(body))
        placed.append(Box(tag, offset, offset + len(body), body))
        padded = body + bytes(-len(body) % 4)
        data += padded
        offset += len(padded)
    header = struct.pack(">IHHHH", 0x00010000, len(tables), 0, 0, 0)
    for b in placed:
        if b.name == "head":
            b.hashed = head[:8] + bytes(4) + head[12:]
    return header + directory + data, placed


# ---- RIFF (WebP) ----

def _riff_chunk(fourcc, data):
    return fourcc + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b"")


def riff_boxes(store, second=None):
    """`second`: the data of another C2PA chunk right after the store's."""
    chunks = [("VP8L", _riff_chunk(b"VP8L", b"\x2f" + bytes(range(11)))), ("C2PA", _riff_chunk(b"C2PA", store)),
              ("EXIF", _riff_chunk(b"EXIF", b"II*\x00"))]
    if second is not None:
        chunks.insert(2, ("C2PA", _riff_chunk(b"C2PA", second)))
    body = b"".join(c for _, c in chunks)
    header = b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WEBP"
    return _concat([("WEBP", header)] + chunks)


# ---- GIF ----

def _sub_blocks(data):
    out = b""
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        out += bytes([len(part)]) + part
    return out + b"\x00"


def gif_boxes(store, second=None):
    """`second`: the data of another C2PA extension right after the store's."""
    extensions = [store] + ([second] if second is not None else [])
    return _concat([
        ("GIF89a", b"GIF89a"),
        ("LSD", struct.pack("<HH", 2, 2) + b"\x00\x00\x00"),
        *[("C2PA", b"\x21\xff\x0bC2PA_GIF\x01\x00\x00" + _sub_blocks(data)) for data in extensions],
        ("21F9", b"\x21\xf9\x04\x00\x00\x00\x00\x00"),
        ("2C", b"\x2c" + struct.pack("<HHHH", 0, 0, 2, 2) + b"\x00"),
        ("TBID", b"\x02" + _sub_blocks(b"\x44\x01")),
        ("3B", b"\x3b"),
    ])


BUILDERS = {
    "jpeg": (jpeg_boxes, "image/jpeg"),
    "png": (png_boxes, "image/png"),
    "jxl": (jxl_boxes, "image/jxl"),
    "font": (font_boxes, "font/ttf"),
    "riff": (riff_boxes, "image/webp"),
    "gif": (gif_boxes, "image/gif"),
}


def box_hash_assertion(boxes, alg="sha256", label="c2pa.hash.boxes"):
    """One entry per box; the store box is named but not hashed."""
    entries = []
    for b in boxes:
        digest = b"" if b.name == "C2PA" else hashlib.new(alg, b.hashed).digest()
        entries.append({"names": [b.name], "hash": digest, "pad": b""})
    return (label, "cbor", {"boxes": entries, "alg": alg})


@dataclass
class BoxSigned:
    asset: bytes
    mime: str
    boxes: list
    store: bytes
    pki: object

    @property
    def trust_pem(self):
        return self.pki.trust_pem

    def box(self, name):
        return next(b for b in self.boxes if b.name == name)


def sign_boxes(kind, pki=None, build=None, binding_label="c2pa.hash.boxes", binding=None, **options):
    """A `kind` asset (a key of BUILDERS) with a signed store bound by a box
    hash, labelled `binding_label`, over its boxes; `binding`, when given,
    turns the box-hash map into the value written; `options` go to the builder."""
    builder, mime = BUILDERS[kind]
    build = build or (lambda store: builder(store, **options))
    pki = pki or make_pki("ES256")
    label = manifest_label()
    # Some headers count the store's length (RIFF): sign until it settles.
    store = jumbf.manifest_store([])
    for _ in range(8):
        _, boxes = build(store)
        hash_label, content_kind, value = box_hash_assertion(boxes, label=binding_label)
        assertion = (hash_label, content_kind, binding(value) if binding else value)
        signed = sign_store(pki, label, [assertion, actions_assertion()])[0]
        if len(signed) == len(store):
            asset, final = build(signed)
            assert [b.hashed for b in final if b.name != "C2PA"] == [b.hashed for b in boxes if b.name != "C2PA"]
            return BoxSigned(asset, mime, final, signed, pki)
        store = signed
    raise RuntimeError("store size did not settle")
