"""Asset containers for tests: a small baseline JPEG writer and the APP11
JUMBF embedding of a manifest store, with the data-hash exclusion it needs.

A signer typically:
    base = make_jpeg(4, 4)
    size = len(store_with_placeholder_hash)
    start, length = app11_exclusion(base, size)        # exclusion before signing
    asset = embed_store(base, final_store)             # final_store has the same size
    digest = hash_with_exclusions(asset, [(start, length)])
"""

import hashlib
import random
import struct
import zlib

SOI = b"\xff\xd8"
EOI = b"\xff\xd9"

# Largest APP11 segment: the 16-bit length counts itself, so 65533 payload bytes.
MAX_SEGMENT_PAYLOAD = 65533
# "JP", box instance (2) and packet sequence (4).
PACKET_PREFIX = 8


def segment(code, payload):
    """One marker segment with a length field."""
    if len(payload) + 2 > 0xFFFF:
        raise ValueError("segment payload too long")
    return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload


def _dht(table_class, table_id, lengths_to_symbols):
    counts = [0] * 16
    symbols = b""
    for length in range(1, 17):
        syms = lengths_to_symbols.get(length, [])
        counts[length - 1] = len(syms)
        symbols += bytes(syms)
    return segment(0xC4, bytes([(table_class << 4) | table_id]) + bytes(counts) + symbols)


def make_jpeg(blocks_wide=2, blocks_high=2, seed=0, restart_interval=0, trailing=b""):
    """A valid baseline greyscale JPEG of blocks_wide x blocks_high 8x8 blocks.

    Every block codes DC difference 0 and 63 AC coefficients of +-1 chosen by
    `seed`, so each block is exactly 16 bytes of entropy-coded data (no byte
    ever needs stuffing). restart_interval > 0 inserts RSTn markers every that
    many blocks."""
    width, height = blocks_wide * 8, blocks_high * 8
    if not (0 < width <= 0xFFFF and 0 < height <= 0xFFFF):
        raise ValueError("image too large for a JPEG frame")
    out = bytearray(SOI)
    out += segment(0xE0, b"JFIF\x00\x01\x02\x00\x00\x01\x00\x01\x00\x00")
    out += segment(0xDB, b"\x00" + bytes([1] * 64))
    out += segment(0xC0, b"\x08" + struct.pack(">HH", height, width) + b"\x01\x01\x11\x00")
    if restart_interval:
        out += segment(0xDD, struct.pack(">H", restart_interval))
    # DC: category 0 only, code "00"; AC: (0,1) -> "0", EOB -> "10".
    out += _dht(0, 0, {2: [0x00]})
    out += _dht(1, 0, {1: [0x01], 2: [0x00]})
    out += segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
    blocks = blocks_wide * blocks_high
    rng = random.Random(seed)
    noise = bytearray(rng.getrandbits(8) for _ in range(min(blocks, 4096) * 16))
    for i in range(len(noise)):
        noise[i] &= 0x15 if i % 16 == 0 else 0x55
    block_bytes = bytes(noise)
    if restart_interval:
        for b in range(blocks):
            if b and b % restart_interval == 0:
                out += bytes([0xFF, 0xD0 + ((b // restart_interval - 1) % 8)])
            k = b % (len(block_bytes) // 16)
            out += block_bytes[k * 16:(k + 1) * 16]
    else:
        full, rest = divmod(blocks * 16, len(block_bytes))
        out += block_bytes * full + block_bytes[:rest]
    out += EOI
    out += trailing
    return bytes(out)


def _box_header_len(store):
    if len(store) < 8:
        raise ValueError("a manifest store is a JUMBF box of at least 8 bytes")
    lbox = struct.unpack(">I", store[:4])[0]
    return 16 if lbox == 1 else 8


def app11_segments(store, instance=1, max_data=None, first=1):
    """The APP11 segments carrying `store` (a whole JUMBF box): each repeats the
    box header and carries the next share of the box payload; the first packet
    is numbered `first`."""
    hlen = _box_header_len(store)
    header, body = store[:hlen], store[hlen:]
    room = MAX_SEGMENT_PAYLOAD - PACKET_PREFIX - hlen
    if max_data is not None:
        room = min(room, max_data)
    if room <= 0:
        raise ValueError("no room for packet data")
    chunks = [body[i:i + room] for i in range(0, len(body), room)] or [b""]
    segs = []
    for z, chunk in enumerate(chunks, start=first):
        payload = b"JP" + struct.pack(">HI", instance, z) + header + chunk
        segs.append(segment(0xEB, payload))
    return segs


def jpeg_store(jpeg):
    """The manifest store a JPEG carries in its APP11 segments, put back together: the box header of the
    first packet, then each packet's share in sequence order (one store, as a signer writes it)."""
    pos, header, shares = 2, None, {}
    while pos + 4 <= len(jpeg) and jpeg[pos] == 0xFF and jpeg[pos + 1] != 0xDA:
        length = struct.unpack(">H", jpeg[pos + 2:pos + 4])[0]
        payload = jpeg[pos + 4:pos + 2 + length]
        if jpeg[pos + 1] == 0xEB and payload[:2] == b"JP" and payload[12:16] == b"jumb":
            hlen = 16 if struct.unpack(">I", payload[8:12])[0] == 1 else 8
            header = header or payload[8:8 + hlen]
            shares[struct.unpack(">I", payload[4:8])[0]] = payload[8 + hlen:]
        pos += 2 + length
    if header is None:
        raise ValueError("no manifest store in the JPEG")
    return header + b"".join(shares[z] for z in sorted(shares))


def app11_length(store_len, header_len=8, max_data=None):
    """Bytes taken by the APP11 segments of a store of store_len bytes."""
    room = MAX_SEGMENT_PAYLOAD - PACKET_PREFIX - header_len
    if max_data is not None:
        room = min(room, max_data)
    body = store_len - header_len
    count = max(1, -(-body // room))
    return body + count * (4 + PACKET_PREFIX + header_len)


def insertion_offset(jpeg):
    """Where the store goes: after SOI and any APP0/APP1 segments that follow it."""
    if jpeg[:2] != SOI:
        raise ValueError("not a JPEG")
    pos = 2
    while pos + 4 <= len(jpeg) and jpeg[pos] == 0xFF and jpeg[pos + 1] in (0xE0, 0xE1):
        pos += 2 + struct.unpack(">H", jpeg[pos + 2:pos + 4])[0]
    return pos


def app11_exclusion(jpeg, store_len, offset=None, header_len=8, max_data=None):
    """(start, length) of the data-hash exclusion for a store of store_len bytes
    that embed_store will insert into `jpeg`."""
    start = insertion_offset(jpeg) if offset is None else offset
    return start, app11_length(store_len, header_len, max_data)


def embed_store(jpeg, store, instance=1, offset=None, max_data=None):
    """`jpeg` with `store` inserted as APP11 JUMBF segments."""
    at = insertion_offset(jpeg) if offset is None else offset
    return jpeg[:at] + b"".join(app11_segments(store, instance, max_data)) + jpeg[at:]


def embed_with_exclusion(jpeg, store, instance=1, offset=None, max_data=None):
    """(asset, (start, length)): the embedded asset and the exclusion covering its store."""
    at = insertion_offset(jpeg) if offset is None else offset
    segs = b"".join(app11_segments(store, instance, max_data))
    return jpeg[:at] + segs + jpeg[at:], (at, len(segs))


def hash_with_exclusions(data, exclusions, alg="sha256"):
    """Digest of `data` with the (start, length) ranges left out."""
    h = hashlib.new(alg)
    cursor = 0
    for start, length in sorted(exclusions):
        if start > cursor:
            h.update(data[cursor:start])
        cursor = max(cursor, start + length)
    h.update(data[cursor:])
    return h.digest()


def image_data_offset(jpeg):
    """Offset of the first byte of entropy-coded data (after the SOS header)."""
    pos = 2
    while pos + 4 <= len(jpeg):
        code = jpeg[pos + 1]
        length = struct.unpack(">H", jpeg[pos + 2:pos + 4])[0]
        if code == 0xDA:
            return pos + 2 + length
        pos += 2 + length
    raise ValueError("no SOS segment")


def flip_byte(data, offset):
    out = bytearray(data)
    out[offset] ^= 0x01
    return bytes(out)


# ---- PNG ----

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_chunk(chunk_type, data):
    import zlib
    return struct.pack(">I", len(data)) + chunk_type + data + struct.pack(">I", zlib.crc32(chunk_type + data))


def make_png(width=4, height=4, seed=0):
    """A valid 8-bit greyscale PNG of noise."""
    import zlib
    rng = random.Random(seed)
    rows = b"".join(b"\x00" + bytes(rng.getrandbits(8) for _ in range(width)) for _ in range(height))
    return (PNG_SIGNATURE + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + png_chunk(b"IDAT", zlib.compress(rows)) + png_chunk(b"IEND", b""))


def png_embed_with_exclusion(png, store):
    """(asset, (start, length)): `store` as a caBX chunk right after IHDR, and
    the exclusion covering that chunk."""
    at = 8 + 12 + struct.unpack(">I", png[8:12])[0]
    chunk = png_chunk(b"caBX", store)
    return png[:at] + chunk + png[at:], (at, len(chunk))


# ---- every container kind with a signed store, and a second one ----
#
# Each layout below takes the store to embed and, optionally, a second
# (foreign) store, and returns (asset, exclusions): the asset with the store
# where its container keeps it, and the byte ranges that carry it. The foreign
# store goes where the reader does not take it, so that only the rule about
# more than one store can tell the asset from a good one.

def sign_data_hashed(layout, pki=None, label=None, **options):
    """(asset, store, pki): `layout(store, **options)` signed with a data
    hash over every byte outside its exclusions. Headers that count the
    store's length (and text, whose wrapper's length follows its bytes)
    change with it, so signing repeats until the layout settles."""
    from pki import make_pki
    from signer import actions_assertion, manifest_label, sign_store

    pki = pki or make_pki("ES256")
    label = label or manifest_label()
    store = b"\0" * 8
    # Each signature is new, so where the layout's size follows the bytes (an ID3 tag unsynchronised whole
    # grows with each 0xFF), a try settles only by chance: give chance room enough that it never fails.
    for _ in range(1024):
        asset, exclusions = layout(store, **options)
        binding = ("c2pa.hash.data", "cbor", {
            "exclusions": [{"start": s, "length": n} for s, n in exclusions], "name": "jumbf manifest",
            "alg": "sha256", "hash": hash_with_exclusions(asset, exclusions), "pad": b""})
        signed = sign_store(pki, label, [binding, actions_assertion()])[0]
        final, placed = layout(signed, **options)
        if placed == exclusions and hash_with_exclusions(final, placed) == binding[2]["hash"]:
            return final, signed, pki
        store = signed
    raise RuntimeError("store layout did not settle")


def foreign_store(pki):
    """A trusted store of the same signer, taken from another file."""
    from signer import sign_jpeg
    return sign_jpeg(pki=pki).store


def _at(pieces, index):
    """Offset of piece `index` when `pieces` are laid end to end."""
    return sum(len(p) for p in pieces[:index])


def _laid(pieces, index):
    """(asset, [(start, length)] of piece `index`)."""
    return b"".join(pieces), [(_at(pieces, index), len(pieces[index]))]


# Offset of LBox in an APP11 segment: marker, length, "JP", En and Z.
_SEGMENT_LBOX = 12


def app11_arranged(store, arrangement, instance=1):
    """The store's APP11 segments, two packets or more, laid out otherwise than
    one run in order: "split" (a COM segment between the first two), "from 2"
    (numbered from 2), "reversed" (the first two swapped) or "varying header"
    (the second packet's LBox one more)."""
    first = 2 if arrangement == "from 2" else 1
    hlen = _box_header_len(store)
    segs = app11_segments(store, instance, max_data=max(1, (len(store) - hlen + 1) // 2), first=first)
    if len(segs) < 2:  # a box with no payload to part gets an empty second packet
        segs.append(segment(0xEB, b"JP" + struct.pack(">HI", instance, first + 1) + store[:hlen]))
    if arrangement == "split":
        segs.insert(1, segment(0xFE, b"between the packets"))
    elif arrangement == "reversed":
        segs[0], segs[1] = segs[1], segs[0]
    elif arrangement == "varying header":
        lbox = struct.unpack(">I", segs[1][_SEGMENT_LBOX:_SEGMENT_LBOX + 4])[0]
        segs[1] = segs[1][:_SEGMENT_LBOX] + struct.pack(">I", lbox + 1) + segs[1][_SEGMENT_LBOX + 4:]
    elif arrangement != "from 2":
        raise ValueError("unknown arrangement %r" % arrangement)
    return segs


def jpeg_store_layout(store, foreign=None, max_data=None, other_jumbf=None, foreign_as=None):
    """The store's APP11 run after APP0; a foreign run (or another JUMBF box's)
    right before it, since the reader takes the last run. `foreign_as` lays
    the foreign store out as `app11_arranged` does."""
    base = make_jpeg(2, 2)
    at = insertion_offset(base)
    before = b""
    if foreign is not None and foreign_as is not None:
        before += b"".join(app11_arranged(foreign, foreign_as, instance=2))
    elif foreign is not None:
        before += b"".join(app11_segments(foreign, instance=2))
    if other_jumbf is not None:
        before += b"".join(app11_segments(other_jumbf, instance=3))
    return _laid([base[:at] + before, b"".join(app11_segments(store, max_data=max_data)), base[at:]], 1)


def png_store_layout(store, foreign=None):
    png = make_png(4, 4)
    at = 8 + 12 + struct.unpack(">I", png[8:12])[0]
    after = png_chunk(b"caBX", foreign) if foreign is not None else b""
    return _laid([png[:at], png_chunk(b"caBX", store), after + png[at:]], 1)


def _gif_sub_blocks(data):
    out = b""
    for i in range(0, len(data), 255):
        out += bytes([len(data[i:i + 255])]) + data[i:i + 255]
    return out + b"\x00"


def gif_extension(store):
    """The C2PA application extension, its store in sub-blocks of 255 bytes."""
    return b"\x21\xff\x0bC2PA_GIF\x01\x00\x00" + _gif_sub_blocks(store)


def gif_store_layout(store, foreign=None):
    head = b"GIF89a" + struct.pack("<HH", 2, 2) + b"\x00\x00\x00"
    after = gif_extension(foreign) if foreign is not None else b""
    image = b"\x2c" + struct.pack("<HHHH", 0, 0, 2, 2) + b"\x00" + b"\x02" + _gif_sub_blocks(b"\x44\x01") + b"\x3b"
    return _laid([head, gif_extension(store), after + image], 1)


def riff_chunk(fourcc, data):
    return fourcc + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b"")


RIFF_FORMS = {
    "webp": (b"WEBP", [riff_chunk(b"VP8L", b"\x2f" + bytes(range(11)))]),
    "wav": (b"WAVE", [riff_chunk(b"fmt ", struct.pack("<HHIIHH", 1, 1, 8000, 8000, 1, 8)),
                      riff_chunk(b"data", bytes(range(64)))]),
    "avi": (b"AVI ", [riff_chunk(b"LIST", b"hdrl" + riff_chunk(b"avih", bytes(56))),
                      riff_chunk(b"LIST", b"movi" + riff_chunk(b"00dc", bytes(range(32))))]),
}


def riff_store_layout(store, foreign=None, form="webp"):
    """The form's chunks, then the C2PA chunk and a foreign one after it."""
    fourcc, chunks = RIFF_FORMS[form]
    after = riff_chunk(b"C2PA", foreign) if foreign is not None else b""
    body = [b"".join(chunks), riff_chunk(b"C2PA", store), after]
    header = b"RIFF" + struct.pack("<I", 4 + len(b"".join(body))) + fourcc
    return _laid([header + body[0], body[1], after], 1)


def _syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


GEOB_MIME = b"application/c2pa"
# What older signers wrote.
GEOB_LEGACY_MIME = b"application/x-c2pa-manifest-store"


def unsynchronise(data):
    """ID3 unsynchronisation: a zero byte after every 0xFF that ends the data or
    comes before 0x00 or a byte of the form 0b111xxxxx."""
    out = bytearray()
    for i, b in enumerate(data):
        out.append(b)
        if b == 0xFF and (i + 1 == len(data) or data[i + 1] == 0 or data[i + 1] >= 0xE0):
            out.append(0)
    return bytes(out)


def geob_frame(store, mime=GEOB_MIME, version=3, compress=False, length_indicator=False, unsync=False,
               encrypt=False, group=None):
    """A GEOB frame holding the store, of ID3v2.3 or v2.4, with the flags
    asked for: its data compressed (zlib), encrypted (the bytes left as they
    are, as no reader can undo it), put behind a group byte or a v2.4
    data-length indicator, or unsynchronised (v2.4, frame by frame). The
    fields the flags add come before the data in the order of their bits."""
    data = b"\x00" + mime + b"\x00manifest.c2pa\x00c2pa manifest store\x00" + store
    flags, fields = 0, b""
    if version == 3:
        if compress:
            flags |= 0x80
            fields += struct.pack(">I", len(data))
        if encrypt:
            flags |= 0x40
            fields += b"\x80"
        if group is not None:
            flags |= 0x20
            fields += bytes([group])
        body = fields + (zlib.compress(data) if compress else data)
        return b"GEOB" + struct.pack(">I", len(body)) + struct.pack(">H", flags) + body
    if group is not None:
        flags |= 0x40
        fields += bytes([group])
    if compress:
        flags |= 0x08
    if encrypt:
        flags |= 0x04
        fields += b"\x80"
    if length_indicator or compress:
        flags |= 0x01
        fields += _syncsafe(len(data))
    body = fields + (zlib.compress(data) if compress else data)
    if unsync:
        flags |= 0x02
        body = unsynchronise(body)
    return b"GEOB" + _syncsafe(len(body)) + struct.pack(">H", flags) + body


def text_frame(frame_id, text, version=3):
    data = b"\x00" + text
    size = _syncsafe(len(data)) if version == 4 else struct.pack(">I", len(data))
    return frame_id + size + b"\x00\x00" + data


def _tag_body(frames, version, extended):
    ext = (struct.pack(">IHI", 6, 0, 0) if version == 3 else _syncsafe(6) + b"\x01\x00") if extended else b""
    return ext + b"".join(frames)


def id3_tag(frames, version=3, unsync=False, extended=False):
    """An ID3v2 tag of the frames: after an extended header when asked, and
    for v2.3 unsynchronised as a whole when asked."""
    body = _tag_body(frames, version, extended)
    flags = 0x40 if extended else 0
    if unsync and version == 3:
        flags |= 0x80
        body = unsynchronise(body)
    return b"ID3" + bytes([version, 0, flags]) + _syncsafe(len(body)) + body


def _stored_length(body, end):
    """How many bytes the first `end` bytes of a tag body take once it is
    unsynchronised, with the zero byte put after the last of them."""
    def stuffed(i):
        return body[i] == 0xFF and (i + 1 == len(body) or body[i + 1] == 0 or body[i + 1] >= 0xE0)
    return end + sum(1 for i in range(end) if stuffed(i))


MPEG_FRAMES = bytes([0xFF, 0xFB, 0x90, 0x64]) + bytes(range(200))


def mp3_store_layout(store, foreign=None, foreign_mime=GEOB_MIME, version=3, unsync=False, extended=False,
                     foreign_form=None):
    """A tag of a title frame, the store's GEOB frame and the foreign store's
    after it, in `foreign_form` (the flags of `geob_frame`); `version`,
    `unsync` and `extended` shape the tag as `id3_tag` does."""
    title = text_frame(b"TIT2", b"title", version)
    frames = [title, geob_frame(store, version=version)]
    if foreign is not None:
        frames.append(geob_frame(foreign, foreign_mime, version=version, **(foreign_form or {})))
    start = len(_tag_body(frames[:1], version, extended))
    end = start + len(frames[1])
    if unsync and version == 3:
        body = _tag_body(frames, version, extended)
        start, end = _stored_length(body, start), _stored_length(body, end)
    return id3_tag(frames, version, unsync, extended) + MPEG_FRAMES, [(10 + start, end - start)]


def flac_block(kind, data, last=False):
    return bytes([(0x80 if last else 0) | kind]) + len(data).to_bytes(3, "big") + data


def flac_store_layout(store, foreign=None, foreign_in="block", foreign_form=None, extended=False):
    """The store in a "c2pa" block; the foreign one in a block after it, or in
    a GEOB frame of a leading ID3 tag: of the legacy type ("legacy frame"), or
    of the current type ("frame") in `foreign_form` (the flags of
    `geob_frame`), the tag after an extended header when asked."""
    streaminfo = flac_block(0, bytes(34))
    tag = b""
    if foreign is not None and foreign_in in ("legacy frame", "frame"):
        mime = GEOB_LEGACY_MIME if foreign_in == "legacy frame" else GEOB_MIME
        form = dict(foreign_form or {})
        version = 4 if form.get("length_indicator") or form.get("unsync") else 3
        tag, foreign = id3_tag([geob_frame(foreign, mime, version=version, **form)], version, extended=extended), None
    blocks = [flac_block(2, b"c2pa" + store, last=foreign is None)]
    if foreign is not None:
        blocks.append(flac_block(2, b"c2pa" + foreign, last=True))
    return _laid([tag + b"fLaC" + streaminfo, blocks[0], b"".join(blocks[1:]) + bytes(range(100))], 1)


def tiff_file(ifds, little=True):
    """A TIFF of the given IFDs, each a list of (tag, type, value bytes); values
    of 5 bytes or more follow the IFDs in order. Gives (asset, [(start, length)]
    of every value)."""
    e = "<" if little else ">"
    ifd_at, pos = [], 8
    for entries in ifds:
        ifd_at.append(pos)
        pos += 2 + 12 * len(entries) + 4
    out = bytearray((b"II" if little else b"MM") + struct.pack(e + "HI", 42, 8))
    blobs, placed = b"", []
    for k, entries in enumerate(ifds):
        out += struct.pack(e + "H", len(entries))
        for tag, kind, value in entries:
            if len(value) < 5:
                placed.append((len(out) + 8, len(value)))
                out += struct.pack(e + "HHI", tag, kind, len(value)) + value.ljust(4, b"\0")
            else:
                placed.append((pos + len(blobs), len(value)))
                out += struct.pack(e + "HHII", tag, kind, len(value), pos + len(blobs))
                blobs += value + (b"\0" if len(value) % 2 else b"")
        out += struct.pack(e + "I", ifd_at[k + 1] if k + 1 < len(ifds) else 0)
    return bytes(out) + blobs, placed


TIFF_C2PA = 0xCD41


def tiff_store_layout(store, foreign=None, second_in="ifd1"):
    """IFD0 with the image tags and the store's entry; the foreign entry beside
    it in IFD0 or alone in IFD1."""
    image = [(256, 3, b"\x02\x00"), (257, 3, b"\x02\x00"), (273, 4, struct.pack("<I", 0)),
             (258, 3, b"\x08\x00"), (262, 3, b"\x01\x00"), (700, 1, b"<x:xmpmeta/>")]
    ifds = [image + [(TIFF_C2PA, 7, store)]]
    if foreign is not None:
        if second_in == "ifd0":
            ifds[0].append((TIFF_C2PA, 7, foreign))
        else:
            ifds.append([(TIFF_C2PA, 7, foreign)])
    asset, placed = tiff_file(ifds)
    return asset, [placed[len(image)]]


SVG_MANIFEST_FORMS = {
    # Written c2pa:manifest with no namespace declared, as stores long have been.
    "element": (b"<c2pa:manifest>", b"</c2pa:manifest>"),
    # The C2PA namespace under another prefix, or as the default namespace.
    "prefixed": (b'<c:manifest xmlns:c="http://c2pa.org/manifest">', b"</c:manifest>"),
    "default": (b"<manifest xmlns='http://c2pa.org/manifest'>", b"</manifest>"),
}

C2PA_NS = b"http://c2pa.org/manifest"


def _char_refs(text):
    return b"".join(b"&#%d;" % c for c in text)


# Stores that XML yields but the file does not spell out: (DTD, element) from the base64 text.
SVG_HIDDEN_FORMS = {
    # The whole element, or only its text, in an internal entity.
    "an element in an entity": lambda b: (
        b'<!ENTITY m "<c:manifest xmlns:c=\'' + C2PA_NS + b'\'>' + b + b'</c:manifest>">', b"&m;"),
    "its text in an entity": lambda b: (b'<!ENTITY m "' + b + b'">', b"<c2pa:manifest>&m;</c2pa:manifest>"),
    # The namespace name written with an entity.
    "the namespace in an entity": lambda b: (
        b'<!ENTITY ns "' + C2PA_NS + b'">', b'<c:manifest xmlns:c="&ns;">' + b + b"</c:manifest>"),
    "its text split by a comment": lambda b: (
        b"", b"<c2pa:manifest>" + b[:8] + b"<!-- a comment -->" + b[8:] + b"</c2pa:manifest>"),
    "its text in character references": lambda b: (
        b"", b"<c2pa:manifest>" + _char_refs(b[:8]) + b[8:] + b"</c2pa:manifest>"),
    "its text in a CDATA section": lambda b: (b"", b"<c2pa:manifest><![CDATA[" + b + b"]]></c2pa:manifest>"),
    "entities in entities": lambda b: (
        b'<!ENTITY a "' + b[:8] + b'"><!ENTITY b "&a;' + b[8:] + b'">', b"<c2pa:manifest>&b;</c2pa:manifest>"),
}


def svg_manifest(store, form="element"):
    """(DTD declarations, manifest element) holding the store as base64: a form of
    SVG_MANIFEST_FORMS or SVG_HIDDEN_FORMS, or the processing instruction (form "pi")."""
    import base64
    encoded = base64.b64encode(store)
    if form == "pi":
        return b"", b"<?c2pa-manifest " + encoded + b"?>"
    if form in SVG_HIDDEN_FORMS:
        return SVG_HIDDEN_FORMS[form](encoded)
    start, end = SVG_MANIFEST_FORMS[form]
    return b"", start + encoded + end


def svg_entity_store_layout(store, references=1):
    """The store's element declared in an internal entity and referred to in the metadata; the exclusion
    covers the element in the declaration."""
    import base64
    element = b"<c2pa:manifest>" + base64.b64encode(store) + b"</c2pa:manifest>"
    return _laid([b"<!DOCTYPE svg [<!ENTITY m '", element,
                  b"'>]><svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:c2pa=\"" + C2PA_NS + b"\"><metadata>"
                  + b"&m;" * references + b"</metadata></svg>"], 1)


def svg_store_layout(store, foreign=None, form="element", second="element", exclude="element"):
    """The store's element in the root svg's metadata; a foreign store after it,
    in the form `second`, with the DTD that form needs. The exclusion covers the
    element, or only its base64 text (exclude="content")."""
    declared, after = svg_manifest(foreign, second) if foreign is not None else (b"", b"")
    head = b'<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"><metadata>'
    if declared:
        head = b"<!DOCTYPE svg [" + declared + b"]>" + head
    element = svg_manifest(store, form)[1]
    tail = after + b'</metadata><rect width="2" height="2"/></svg>'
    if exclude == "content":
        start, end = SVG_MANIFEST_FORMS[form]
        return _laid([head + start, element[len(start):-len(end)], end + tail], 1)
    return _laid([head, element, tail], 1)


def jxl_store_layout(store, foreign=None, other_jumbf=None):
    import jumbf
    sig = b"\x00\x00\x00\x0cJXL \x0d\x0a\x87\x0a" + jumbf.box("ftyp", b"jxl \x00\x00\x00\x00jxl ")
    after = (foreign or b"") + (other_jumbf or b"")
    return _laid([sig, store, after + jumbf.box("jxlc", b"\xff\x0a" + bytes(range(40)))], 1)


def font_file(tables):
    """A TrueType font of (tag, data) tables; gives (asset, [(offset, length)] per table)."""
    offset = 12 + 16 * len(tables)
    directory, data, placed = b"", b"", []
    for tag, body in tables:
        directory += tag + struct.pack(">III", 0, offset, len(body))
        placed.append((offset, len(body)))
        padded = body + bytes(-len(body) % 4)
        data += padded
        offset += len(padded)
    return struct.pack(">IHHHH", 0x00010000, len(tables), 0, 0, 0) + directory + data, placed


def font_store_layout(store, foreign=None):
    head = struct.pack(">IIIIHH", 0x00010000, 0x00010000, 0, 0x5F0F3CF5, 0, 1000) + bytes(36)
    tables = [(b"C2PA", store)] + ([(b"C2PA", foreign)] if foreign is not None else [])
    asset, placed = font_file(tables + [(b"glyf", bytes(range(1, 30))), (b"head", head)])
    return asset, [placed[0]]


def text_store_layout(store, foreign=None):
    from text import wrapper
    second = " middle " + wrapper(foreign) if foreign is not None else ""
    return _laid([b"head ", wrapper(store).encode(), (second + " tail").encode()], 1)


HTML_SCRIPT_FORMS = {
    "plain": (b'<script type="application/c2pa">', b"</script>"),
    # What HTML reads alike: names in any case, either quote or none, any
    # attribute order and spacing.
    "capitals": (b'<SCRIPT TYPE="application/c2pa">', b"</SCRIPT>"),
    "single-quoted": (b"<script type='application/c2pa'>", b"</script>"),
    "single-quoted, after another attribute": (b"<script id='m' type='application/c2pa'>", b"</script>"),
    "on its own lines": (b'<script type="application/c2pa">\n', b"\n</script>"),
    "bare, spaced": (b"<script\n  type = application/c2pa\n>", b"</script >"),
    # The type written with character references.
    "a numeric reference in the type": (b'<script type="application&#47;c2pa">', b"</script>"),
    "a named reference in the type": (b'<script type="application&sol;c2pa">', b"</script>"),
}

# Markup before a second script, bare so no text search for the type finds it,
# that a reader of tags alone takes for a tag which swallows that script.
_HIDDEN = b"<SCRIPT TYPE=application/c2pa>"
HTML_FAKE_TAGS = {
    "a fake tag in a comment": b'<!-- <script type="application/c2pa"> -->',
    "a fake tag in a style": b'<style>/* <script type="application/c2pa"> */</style>',
    "a fake tag in a title": b'<title><script type="application/c2pa"></title>',
    "a fake tag in a textarea": b'<textarea><script type="application/c2pa"></textarea>',
    # The string opens a quoted value that runs past the second script, to the next script's quote.
    "a fake tag in a script's string": b"<script>var s = '<script type=\"text/plain\" data-x=\"';</script>",
}


def html_script(store, form="plain"):
    import base64
    encoded = base64.b64encode(store)
    if form in HTML_FAKE_TAGS:
        after = b"<script>var t = '\">';</script>" if "string" in form else b""
        return HTML_FAKE_TAGS[form] + _HIDDEN + encoded + b"</SCRIPT>" + after
    start, end = HTML_SCRIPT_FORMS[form]
    return start + encoded + end


# A second carrier that names a remote store rather than holding one.
HTML_MANIFEST_LINKS = {
    "manifest link": b'<link rel="c2pa-manifest" href="https://x.example/m">',
    "manifest link in a list of relations": b"<LINK REL='preload C2PA-Manifest' HREF=https://x.example/m>",
}


def html_store_layout(store, foreign=None, form="plain", second="plain", body=b"x"):
    """The store's script in the head; a foreign store's after it, in the form `second`
    (or, for a form of HTML_MANIFEST_LINKS, a link in place of the foreign store)."""
    if second in HTML_MANIFEST_LINKS:
        after = HTML_MANIFEST_LINKS[second] if foreign is not None else b""
    else:
        after = html_script(foreign, second) if foreign is not None else b""
    return _laid([b"<!DOCTYPE html><html><head>", html_script(store, form),
                  after + b"</head><body>" + body + b"</body></html>"], 1)


# One article of the markup real pages hold, much of it as browsers forgive it: paragraphs and list items
# their successors end, cells without end tags, formatting that overlaps a block, inline SVG, a form, and a
# script and a style whose text looks like markup.
HTML_ORDINARY_ARTICLE = (
    b'<div class="post"><header><h2 id="t">A title &amp; more</h2><nav><ul><li><a href="/a">one</a>'
    b'<li><a href="/b">two</a></ul></nav></header>\n'
    b"<p>Some <b>bold <i>and italic</b> text</i> and a <a href='x'>link</a>.<p>Another paragraph<br>"
    b'<img src="i.png" alt=""><dl><dt>term<dd>definition<dt>term<dd>definition</dl>\n'
    b"<table><thead><tr><th>a<th>b<tbody><tr><td>1<td>2<tr><td>3<td>4</table>\n"
    b'<svg viewBox="0 0 10 10"><g fill="red"><path d="M0 0h10v10z"/><circle r="2"/></g>'
    b"<foreignObject><div>in svg</div></foreignObject></svg>\n"
    b'<form action="/s"><select name="s"><option>a<option selected>b</select><input name="q"></form>'
    b"<script>var s = '<div><p>' + \"</span>\";</script><style>p > b { color: red }</style>"
    b"<!-- a comment <div> --></div>\n"
)


def html_ordinary_body(size):
    """Ordinary markup of at least `size` bytes."""
    return HTML_ORDINARY_ARTICLE * (size // len(HTML_ORDINARY_ARTICLE) + 1)
