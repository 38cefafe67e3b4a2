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


def app11_segments(store, instance=1, max_data=None):
    """The APP11 segments carrying `store` (a whole JUMBF box): each repeats the
    box header and carries the next share of the box payload."""
    hlen = _box_header_len(store)
    header, body = store[:hlen], store[hlen:]
    room = MAX_SEGMENT_PAYLOAD - PACKET_PREFIX - hlen
    if max_data is not None:
        room = min(room, max_data)
    if room <= 0:
        raise ValueError("no room for packet data")
    chunks = [body[i:i + room] for i in range(0, len(body), room)] or [b""]
    segs = []
    for z, chunk in enumerate(chunks, start=1):
        payload = b"JP" + struct.pack(">HI", instance, z) + header + chunk
        segs.append(segment(0xEB, payload))
    return segs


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
