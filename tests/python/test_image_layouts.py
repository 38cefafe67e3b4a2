"""Image and page layouts that other signing tools write, each signed with a
data hash over its carrier and verified through the module: where the store
sits, what surrounds it and how its container spells it out."""

import base64
import json
import struct

import pytest

import containers as C
import jumbf
import quillmar_c2pa._native as native
from pki import make_pki

MATCH = ["assertion.dataHash.match", "asset hash valid"]

JPEG = C.make_jpeg(2, 2)
AT = C.insertion_offset(JPEG)


def jpeg_fill(store, from_marker=False):
    """Fill bytes before every packet; the exclusion starts at the first fill
    byte, or at the first marker after it."""
    body = b"".join(b"\xff\xff" + s for s in C.app11_segments(store, max_data=300))
    return JPEG[:AT] + body + JPEG[AT:], [(AT + 2, len(body) - 2) if from_marker else (AT, len(body))]


def jpeg_extended_header(store):
    big = struct.pack(">I", 1) + store[4:8] + struct.pack(">Q", len(store) + 8) + store[8:]
    segs = b"".join(C.app11_segments(big, max_data=300))
    return JPEG[:AT] + segs + JPEG[AT:], [(AT, len(segs))]


def jpeg_before_scan(store):
    sos = JPEG.index(b"\xff\xda")
    segs = b"".join(C.app11_segments(store))
    return JPEG[:sos] + segs + JPEG[sos:], [(sos, len(segs))]


def jpeg_beside_other_jumbf(store):
    other = C.segment(0xEB, b"JP" + struct.pack(">HI", 7, 1) + struct.pack(">I", 16) + b"jumb" + bytes(8))
    segs = b"".join(C.app11_segments(store))
    return JPEG[:AT] + other + segs + other + JPEG[AT:], [(AT + len(other), len(segs))]


def jpeg_split_by_com(store):
    """Packets parted by a COM segment, each stretch excluded on its own."""
    segs = C.app11_arranged(store, "split")
    after = AT + len(segs[0]) + len(segs[1])
    return JPEG[:AT] + b"".join(segs) + JPEG[AT:], [(AT, len(segs[0])), (after, len(b"".join(segs[2:])))]


def jpeg_restarts_and_trailer(store):
    base = C.make_jpeg(2, 2, restart_interval=1, trailing=b"\0data after EOI")
    at = C.insertion_offset(base)
    segs = b"".join(C.app11_segments(store))
    return base[:at] + segs + base[at:], [(at, len(segs))]


def png_after_idat(store):
    png = C.make_png(4, 4)
    iend = png.rindex(b"IEND") - 4
    chunk = C.png_chunk(b"caBX", store)
    return png[:iend] + chunk + png[iend:], [(iend, len(chunk))]


def webp_extended(store):
    head = (C.riff_chunk(b"VP8X", b"\x0c\0\0\0\x01\0\0\x01\0\0") + C.riff_chunk(b"VP8L", b"\x2f" + bytes(11))
            + C.riff_chunk(b"XMP ", b"<x:xmpmeta/>"))
    chunk = C.riff_chunk(b"C2PA", store)
    pre = b"RIFF" + struct.pack("<I", 4 + len(head) + len(chunk)) + b"WEBP" + head
    return pre + chunk, [(len(pre), len(chunk))]


def tiff_big_endian(store):
    image = [(256, 3, b"\0\x02"), (257, 3, b"\0\x02"), (273, 4, bytes(4))]
    asset, placed = C.tiff_file([image + [(C.TIFF_C2PA, 7, store)]], little=False)
    return asset, [placed[len(image)]]


def tiff_store_in_ifd1(store):
    image = [(256, 3, b"\x02\0"), (257, 3, b"\x02\0")]
    asset, placed = C.tiff_file([image, [(C.TIFF_C2PA, 7, store)]])
    return asset, [placed[len(image)]]


def gif_between_extensions(store):
    head = b"GIF89a" + struct.pack("<HH", 2, 2) + b"\x80\0\0" + bytes(6)
    before = b"\x21\xff\x0bNETSCAPE2.0\x03\x01\0\0\0" + b"\x21\xfe\x03abc\0"
    after = b"\x21\xf9\x04\0\0\0\0\0" + b"\x2c" + struct.pack("<HHHH", 0, 0, 2, 2) + b"\0\x02\x02\x44\x01\0\x3b"
    ext = C.gif_extension(store)
    return head + before + ext + after, [(len(head + before), len(ext))]


def svg_pretty(store):
    head = (b'<?xml version="1.0" encoding="UTF-8"?>\n<!-- drawn elsewhere -->\n<svg xmlns="http://www.w3.org/2000/svg"'
            b' xmlns:c2pa="http://c2pa.org/manifest" width="2" height="2">\n  <metadata>\n    ')
    element = b"<c2pa:manifest>\n      " + base64.b64encode(store) + b"\n    </c2pa:manifest>"
    return head + element + b'\n  </metadata>\n  <rect width="2" height="2"/>\n</svg>\n', [(len(head), len(element))]


def svg_manifest_element(form):
    def layout(store):
        return C.svg_store_layout(store, form=form)
    layout.__name__ = "svg_" + form
    return layout


def html_script(form):
    def layout(store):
        return C.html_store_layout(store, form=form)
    layout.__name__ = "html, " + form
    return layout


def jxl_store_to_the_end(store):
    head = (b"\0\0\0\x0cJXL \r\n\x87\n" + jumbf.box("ftyp", b"jxl \0\0\0\0jxl ")
            + jumbf.box("jxlc", b"\xff\x0a" + bytes(range(40))))
    box = b"\0\0\0\0" + store[4:]
    return head + box, [(len(head), len(box))]


@pytest.mark.parametrize("layout, mime", [
    (jpeg_fill, "image/jpeg"),
    (jpeg_extended_header, "image/jpeg"),
    (jpeg_before_scan, "image/jpeg"),
    (jpeg_beside_other_jumbf, "image/jpeg"),
    (jpeg_split_by_com, "image/jpeg"),
    (jpeg_restarts_and_trailer, "image/jpeg"),
    (png_after_idat, "image/png"),
    (webp_extended, "image/webp"),
    (tiff_big_endian, "image/tiff"),
    (tiff_store_in_ifd1, "image/tiff"),
    (gif_between_extensions, "image/gif"),
    (svg_pretty, "image/svg+xml"),
    (svg_manifest_element("prefixed"), "image/svg+xml"),
    (svg_manifest_element("default"), "image/svg+xml"),
    (html_script("capitals"), "text/html"),
    (html_script("single-quoted"), "text/html"),
    (html_script("on its own lines"), "text/html"),
    (html_script("bare, spaced"), "text/html"),
    (jxl_store_to_the_end, "image/jxl"),
], ids=lambda v: v.__name__ if callable(v) else v)
def test_layouts_of_other_writers_verify(layout, mime):
    asset, _, _ = C.sign_data_hashed(layout, make_pki("ES256"))
    report = json.loads(native.verify_bytes(asset, mime, "{}"))
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    assert report["validation_state"] == "Valid", active["failure"]
    assert MATCH in [[e["code"], e["explanation"]] for e in active["success"]]


SVG_HEAD = b'<svg xmlns="http://www.w3.org/2000/svg"><metadata>'


def in_markup(start, end, mime, lines=False):
    """The store's base64 between `start` and `end`, under one exclusion, in an SVG's metadata or an HTML
    page's head; the base64 broken into lines of 76 when `lines`."""
    def layout(store):
        b64 = base64.b64encode(store)
        if lines:
            b64 = b"\n".join(b64[i:i + 76] for i in range(0, len(b64), 76))
        head, tail = ((SVG_HEAD, b"</metadata></svg>") if mime == "image/svg+xml" else
                      (b"<!DOCTYPE html><html><head>", b"</head><body>x</body></html>"))
        return head + start + b64 + end + tail, [(len(head), len(start + b64 + end))]
    return layout


# Under the exclusion, a text carrier holds its fixed markup and the store's canonical base64, nothing
# that a reader of the document, or a page's own script, could be shown. (case, start, end, mime, lines,
# what the explanation names, where it is in the carrier: an offset from its start, or from its end)
LOOSE_MARKUP = [
    ("svg, an attribute on the element", b'<c2pa:manifest id="shown">', b"</c2pa:manifest>", "image/svg+xml", False,
     'an attribute "id" on the manifest element', 15),
    ("svg, an attribute beside the namespace", b'<c2pa:manifest xmlns:c2pa="http://c2pa.org/manifest" data-x="1">',
     b"</c2pa:manifest>", "image/svg+xml", False, 'an attribute "data-x" on the manifest element', 53),
    ("svg, white space inside the base64", b"<c2pa:manifest>", b"</c2pa:manifest>", "image/svg+xml", True,
     "white space inside the base64 text of the store", 15 + 76),
    ("html, white space that spells something", b'<script type="application/c2pa">\n \t\t \t', b"\n</script>",
     "text/html", False, "white space that is not a line end and indentation", 34),
    ("html, an id on the script", b'<script id="m" type="application/c2pa">', b"</script>", "text/html", False,
     'an attribute "id" on the script element\'s start tag', 8),
    ("html, a data attribute on the script", b'<script type="application/c2pa" data-note="shown">', b"</script>",
     "text/html", False, 'an attribute "data-note" on the script element\'s start tag', 32),
    ("html, an attribute on the end tag", b'<script type="application/c2pa">', b'</script data-note="shown">',
     "text/html", False, "an attribute on the script element's end tag", -18),
]


@pytest.mark.parametrize("start,end,mime,lines,what,at", [c[1:] for c in LOOSE_MARKUP],
                         ids=[c[0] for c in LOOSE_MARKUP])
def test_markup_beside_a_text_store_is_bound(start, end, mime, lines, what, at):
    layout = in_markup(start, end, mime, lines)
    asset, store, pki = C.sign_data_hashed(layout, make_pki("ES256"))
    (carrier, length), = layout(store)[1]
    offset = carrier + (at if at >= 0 else length + at)
    report = json.loads(native.verify_bytes(asset, mime, json.dumps({"trust_pem": pki.trust_pem})))
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    assert report["validation_state"] == "Invalid"
    assert [[e["code"], e["explanation"]] for e in active["failure"]] == [[
        "assertion.dataHash.mismatch", "data-hash exclusion covers %s at offset %d: only the carrier's own markup "
        "and the base64 of the store may be left unhashed" % (what, offset)]]


def test_markup_beside_a_text_store_may_be_bound_by_the_hash():
    # The same attribute hashed, the exclusion over the base64 alone: nothing is left unhashed but the store.
    start, end = b'<c2pa:manifest id="shown">', b"</c2pa:manifest>"

    def layout(store):
        asset, [(at, n)] = in_markup(start, end, "image/svg+xml")(store)
        return asset, [(at + len(start), n - len(start) - len(end))]
    asset, _, pki = C.sign_data_hashed(layout, make_pki("ES256"))
    report = json.loads(native.verify_bytes(asset, "image/svg+xml", json.dumps({"trust_pem": pki.trust_pem})))
    assert report["validation_state"] == "Trusted"


def test_fill_bytes_before_a_jpeg_store_belong_to_its_carrier():
    # An exclusion that leaves them out falls short of the APP11 total.
    asset, store, _ = C.sign_data_hashed(jpeg_fill, make_pki("ES256"), from_marker=True)
    (_, length), = jpeg_fill(store, from_marker=True)[1]
    report = json.loads(native.verify_bytes(asset, "image/jpeg", "{}"))
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    assert report["integrity"] == "invalid"
    assert [[e["code"], e["explanation"]] for e in active["failure"] if e["code"].startswith("assertion.dataHash")] == [[
        "assertion.dataHash.mismatch",
        "data-hash exclusion length %d does not equal the %d-byte total of the C2PA APP11 segments" % (length, length + 2)]]


def jpeg_arranged(arrangement):
    """The store's packets laid out as `arrangement`, under one exclusion."""
    def layout(store):
        segs = b"".join(C.app11_arranged(store, arrangement))
        return JPEG[:AT] + segs + JPEG[AT:], [(AT, len(segs))]
    return layout


def test_bytes_between_the_packets_of_a_jpeg_store_stay_bound():
    asset, store, _ = C.sign_data_hashed(jpeg_arranged("split"), make_pki("ES256"))
    com_at = AT + len(C.app11_arranged(store, "split")[0])
    report = json.loads(native.verify_bytes(asset, "image/jpeg", "{}"))
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    assert report["integrity"] == "invalid"
    assert [[e["code"], e["explanation"]] for e in active["failure"] if e["code"].startswith("assertion.dataHash")] == [[
        "assertion.dataHash.mismatch",
        "data-hash exclusion covering the manifest store contains non-padding data at offset %d" % com_at]]


@pytest.mark.parametrize("arrangement", ["from 2", "reversed", "varying header"])
def test_a_jpeg_store_whose_packets_are_not_in_order_is_not_read(arrangement):
    pki = make_pki("ES256")
    asset, _, _ = C.sign_data_hashed(jpeg_arranged(arrangement), pki)
    report = json.loads(native.verify_bytes(asset, "image/jpeg", json.dumps({"trust_pem": pki.trust_pem})))
    # The asset still carries a store, one that cannot be read: present, and not valid.
    assert (report["present"], report["integrity"], report["validation_state"]) == (True, "invalid", "Invalid")
    assert [e["code"] for e in report["manifest_report"]["validation_status"]] == ["general.error"]
