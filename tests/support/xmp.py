"""XMP packets carrying a dcterms:provenance remote-manifest link, and the
places each container keeps them, laid out by the XMP specification's rules
for that container.

    asset = xmp.PLACES[("gif", "sub-blocks")](xmp.packet(uri))
"""

import struct

import bmff
import jumbf
from containers import (flac_block, id3_tag, make_jpeg, make_png, png_chunk, riff_chunk, segment, text_frame,
                        tiff_file, MPEG_FRAMES)
from pdf import base_pdf

XMP_UUID = bytes.fromhex("be7acfcb97a942e89c71999491e3afac")


def packet(uri):
    return ('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
            '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
            '<rdf:Description rdf:about="" xmlns:dcterms="http://purl.org/dc/terms/" dcterms:provenance="%s"/>'
            '</rdf:RDF></x:xmpmeta><?xpacket end="r"?>' % uri).encode()


def _jpeg_app1(p):
    base = make_jpeg()
    return base[:2] + segment(0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + p) + base[2:]


def _png_itxt(p):
    base = make_png()
    return base[:33] + png_chunk(b"iTXt", b"XML:com.adobe.xmp\x00\x00\x00\x00\x00" + p) + base[33:]


def _gif(extension):
    head = b"GIF89a" + struct.pack("<HH", 2, 2) + b"\x00\x00\x00"
    image = b"\x2c" + struct.pack("<HHHH", 0, 0, 2, 2) + b"\x00\x02\x02\x44\x01\x00\x3b"
    return head + b"\x21\xff\x0bXMP DataXMP" + extension + image


def _gif_magic_trailer(p):
    # The packet raw, then the 258-byte trailer that any length byte read in it walks down to its end.
    return _gif(p + b"\x01" + bytes(range(0xFF, -1, -1)) + b"\x00")


def _gif_sub_blocks(p):
    # The packet split into sub-blocks of 255 bytes: length bytes fall inside the link.
    blocks = b"".join(bytes([len(p[i:i + 255])]) + p[i:i + 255] for i in range(0, len(p), 255))
    return _gif(blocks + b"\x00")


def _gif_sub_blocks_and_trailer(p):
    # The packet and its magic trailer, both split into sub-blocks.
    return _gif_sub_blocks(p + b"\x01" + bytes(range(0xFF, -1, -1)) + b"\x00")


def _webp_chunk(p):
    body = riff_chunk(b"VP8L", b"\x2f" + bytes(range(11))) + riff_chunk(b"XMP ", p)
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WEBP" + body


def _tiff_tag(p):
    image = [(256, 3, b"\x02\x00"), (257, 3, b"\x02\x00"), (258, 3, b"\x08\x00"), (700, 1, p)]
    return tiff_file([image])[0]


def _mp4_uuid(p):
    return bmff.ftyp() + bmff.box("uuid", XMP_UUID + p) + bmff.moov()


def _jxl(box):
    sig = b"\x00\x00\x00\x0cJXL \x0d\x0a\x87\x0a" + jumbf.box("ftyp", b"jxl \x00\x00\x00\x00jxl ")
    return sig + box + jumbf.box("jxlc", b"\xff\x0a" + bytes(range(40)))


def _jxl_brob(p):
    compressed = jumbf.brotli_compress(p)
    return None if compressed is None else _jxl(jumbf.box("brob", b"xml " + compressed))


def _priv(p):
    return b"PRIV" + struct.pack(">I", len(b"XMP\x00" + p)) + b"\x00\x00XMP\x00" + p


def _mp3_priv(p):
    return id3_tag([text_frame(b"TIT2", b"title"), _priv(p)]) + MPEG_FRAMES


def _flac_priv(p):
    return id3_tag([_priv(p)]) + b"fLaC" + flac_block(0, bytes(34), last=True) + bytes(range(100))


def _pdf_metadata(p):
    w = base_pdf()
    w.stream(5, b"/Type /Metadata /Subtype /XML", p)
    w.next_number = 6
    w.catalog(entries=b" /Metadata 5 0 R")
    w.close()
    return w.bytes


# (container, place) -> (MIME type, the asset of a packet, or None where the test side cannot build it).
PLACES = {
    ("jpeg", "APP1 segment"): ("image/jpeg", _jpeg_app1),
    ("png", "iTXt chunk"): ("image/png", _png_itxt),
    ("gif", "magic trailer"): ("image/gif", _gif_magic_trailer),
    ("gif", "sub-blocks"): ("image/gif", _gif_sub_blocks),
    ("gif", "sub-blocks with the magic trailer"): ("image/gif", _gif_sub_blocks_and_trailer),
    ("webp", "XMP chunk"): ("image/webp", _webp_chunk),
    ("tiff", "tag 700"): ("image/tiff", _tiff_tag),
    ("mp4", "uuid box"): ("video/mp4", _mp4_uuid),
    ("jxl", "xml box"): ("image/jxl", lambda p: _jxl(jumbf.box("xml ", p))),
    ("jxl", "brob box"): ("image/jxl", _jxl_brob),
    ("mp3", "ID3 PRIV frame"): ("audio/mpeg", _mp3_priv),
    ("flac", "ID3 PRIV frame"): ("audio/flac", _flac_priv),
    ("pdf", "metadata stream"): ("application/pdf", _pdf_metadata),
    ("svg", "the text"): ("image/svg+xml", lambda p: b'<svg xmlns="http://www.w3.org/2000/svg"><metadata>' + p
                          + b"</metadata></svg>"),
}
