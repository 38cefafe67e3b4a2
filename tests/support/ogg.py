"""Ogg streams (RFC 3533) for tests: Vorbis- and Opus-style logical streams,
and a C2PA logical stream whose one packet is 0x00 "c2pa" and the store.

    import ogg
    signed = ogg.sign_ogg("opus")
    signed.asset                    # the physical stream
    signed.exclusion                # (start, length) of the C2PA pages

Pieces:

- ``crc32(data)``: the page checksum (polynomial 04C11DB7, MSB first, no
  inversion).
- ``page(serial, sequence, flags, lacing, body)``: one page with its checksum;
  ``refresh_crc(asset, start)`` recomputes the checksum of the page at start.
- ``paginate(serial, packets, per_page=None)``: the pages of one logical
  stream: beginning-of-stream on the first, end-of-stream on the last, at most
  255 lacing values per page; ``per_page`` lists how many packets start on
  each page (the codec header layout), the rest fill pages as they come.
- ``vorbis_stream(serial)``, ``opus_stream(serial)``: page lists of a codec
  stream (header packets, then audio packets of pseudo-random bytes).
- ``c2pa_stream(serial, store)``: the pages of the C2PA stream.
- ``sign_ogg(codec="vorbis", pki=None, assertions=())``: a ``SignedOgg``: the
  codec stream's first page, the C2PA pages, then the rest of the codec
  stream, with a data hash over everything but the C2PA pages; ``assertions``
  are more (label, kind, payload) tuples.
- ``pages_of(asset)``: (start, end, serial) of every page.
"""

import hashlib
import random
import struct
from dataclasses import dataclass

import signer
from pki import make_pki


# Bytes after which a page is closed, about what encoders write.
PAGE_BODY = 4096


def _table():
    t = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
            r &= 0xFFFFFFFF
        t.append(r)
    return t


_TABLE = _table()


def crc32(data, crc=0):
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ _TABLE[((crc >> 24) ^ b) & 0xFF]
    return crc


def page(serial, sequence, flags, lacing, body, granule=0):
    head = b"OggS" + struct.pack("<BBqIIIB", 0, flags, granule, serial, sequence, 0, len(lacing)) + bytes(lacing)
    raw = bytearray(head + body)
    struct.pack_into("<I", raw, 22, crc32(raw))
    return bytes(raw)


def refresh_crc(asset, start):
    raw = bytearray(asset)
    nseg = raw[start + 26]
    end = start + 27 + nseg + sum(raw[start + 27:start + 27 + nseg])
    struct.pack_into("<I", raw, start + 22, 0)
    struct.pack_into("<I", raw, start + 22, crc32(raw[start:end]))
    return bytes(raw)


def _lacing(n):
    return [255] * (n // 255) + [n % 255]


def paginate(serial, packets, per_page=None):
    """Pages of one logical stream. Packets are split across pages when they
    do not fit the 255 lacing values of a page."""
    pages, seq = [], 0
    groups = []
    rest = list(packets)
    for n in per_page or []:
        groups.append(rest[:n])
        rest = rest[n:]
    groups.append(rest)
    segments = []  # (lacing value, bytes, starts a group)
    for gi, group in enumerate(groups):
        for pi, pk in enumerate(group):
            pos = 0
            for v in _lacing(len(pk)):
                segments.append((v, pk[pos:pos + v], gi > 0 and pi == 0 and pos == 0))
                pos += v
    i, continued = 0, False
    while i < len(segments):
        lacing, body = [], b""
        while i < len(segments) and len(lacing) < 255:
            if lacing and (segments[i][2] or len(body) >= PAGE_BODY):
                break  # a header group starts a page of its own; audio pages stay small
            v, chunk, _ = segments[i]
            lacing.append(v)
            body += chunk
            i += 1
        flags = (0x01 if continued else 0) | (0x02 if seq == 0 else 0) | (0x04 if i == len(segments) else 0)
        pages.append(page(serial, seq, flags, lacing, body))
        continued = lacing[-1] == 255
        seq += 1
    return pages


def _audio(seed, count=24):
    rng = random.Random(seed)
    return [bytes(rng.getrandbits(8) for _ in range(rng.randrange(60, 700))) for _ in range(count)]


def vorbis_stream(serial=0x7E57, seed=1):
    ident = b"\x01vorbis" + struct.pack("<IBIiiiBB", 0, 2, 44100, 0, 128000, 0, 0xB8, 1)
    comment = b"\x03vorbis" + struct.pack("<I", 9) + b"quillmar " + struct.pack("<I", 0) + b"\x01"
    setup = b"\x05vorbis" + bytes(range(200))
    return paginate(serial, [ident, comment, setup] + _audio(seed), per_page=[1, 2])


def opus_stream(serial=0x0905, seed=2):
    head = b"OpusHead" + struct.pack("<BBHIhB", 1, 2, 312, 48000, 0, 0)
    tags = b"OpusTags" + struct.pack("<I", 8) + b"quillmar" + struct.pack("<I", 0)
    return paginate(serial, [head, tags] + _audio(seed), per_page=[1, 1])


def c2pa_stream(serial, store):
    return paginate(serial, [b"\x00c2pa" + store])


def store_layout(store, foreign=None, serial=0xC2FA, foreign_serial=0xF0E1):
    """(asset, [(start, length)]): a Vorbis stream whose first page is followed by
    the store's C2PA stream and a foreign one right after it, as the data-hash
    layouts of `containers` give them."""
    audio = vorbis_stream()
    carrier = b"".join(c2pa_stream(serial, store))
    after = b"".join(c2pa_stream(foreign_serial, foreign)) if foreign is not None else b""
    return audio[0] + carrier + after + b"".join(audio[1:]), [(len(audio[0]), len(carrier))]


def pages_of(asset):
    out, pos = [], 0
    while pos < len(asset):
        serial = struct.unpack_from("<I", asset, pos + 14)[0]
        nseg = asset[pos + 26]
        end = pos + 27 + nseg + sum(asset[pos + 27:pos + 27 + nseg])
        out.append((pos, end, serial))
        pos = end
    return out


@dataclass
class SignedOgg:
    asset: bytes
    exclusion: tuple
    store: bytes
    label: str
    pki: object

    @property
    def trust_pem(self):
        return self.pki.trust_pem


def sign_ogg(codec="vorbis", pki=None, serial=0xC2FA, assertions=()):
    pki = pki or make_pki("ES256")
    label = signer.manifest_label()
    audio = vorbis_stream() if codec == "vorbis" else opus_stream()
    start = len(audio[0])
    digest = hashlib.sha256(b"".join(audio)).digest()
    length = 0
    for _ in range(16):
        tuples = [signer.data_hash_assertion(start, length, digest), signer.actions_assertion(), *assertions]
        store = signer.sign_store(pki, label, tuples)[0]
        carrier = b"".join(c2pa_stream(serial, store))
        if len(carrier) == length:
            asset = audio[0] + carrier + b"".join(audio[1:])
            return SignedOgg(asset, (start, length), store, label, pki)
        length = len(carrier)
    raise RuntimeError("store size did not settle")
