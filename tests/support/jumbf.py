"""Writer of JUMBF boxes and C2PA manifest stores for test fixtures.

Everything returns ``bytes``. The usual road::

    from jumbf import manifest, manifest_store

    m = manifest("urn:c2pa:1234", claim_cbor, signature_cbor,
                 assertions=[("c2pa.hash.data", "cbor", hash_cbor),
                             ("stds.schema-org.CreativeWork", "json", {"a": 1})])
    store = manifest_store([m])

Building blocks (use them to make malformed stores):

- ``box(box_type, payload, large=False)``: one box; ``large`` writes the
  16-byte header (LBox 1 and XLBox); ``lbox=`` forces a raw LBox value.
- ``description(uuid, label, toggles=0x03, salt=None)``: a "jumd" box; the
  label is text (``None`` writes no label bytes at all); ``salt`` adds a
  "c2sh" private box and sets toggle 0x10.
- ``superbox(uuid, label, children, **description_options)``: a "jumb" box.
- ``cbor_box(payload)``, ``json_box(payload)``: content boxes.
- ``assertion(label, kind, payload, salt=None)``: an assertion superbox; kind
  "cbor" or "json" (payload bytes, or a Python value encoded with cbor2 /
  json), or a 16-byte UUID with ``payload`` a list of child boxes.
- ``claim(claim_cbor, label="c2pa.claim.v2")``, ``signature(signature_cbor)``,
  ``assertion_store(assertions)`` where assertions are tuples for
  ``assertion`` or ready boxes.
- ``manifest(label, claim_cbor, signature_cbor, assertions=(), claim_label=
  "c2pa.claim.v2", update=False, extra=())``: a manifest superbox (UUID c2ma,
  or c2um when ``update``); ``None`` for claim or signature leaves it out;
  ``extra`` boxes go after the claim signature.
- ``manifest_store(manifests, extra=(), free=None)``: the store superbox;
  ``free`` appends a "free" box of that many payload bytes after it.
- ``compressed_manifest(label, manifest_bytes, compress)``: a c2cm superbox
  with a "brob" box; ``compress`` is a Brotli compressor you supply, such as
  ``brotli_compress`` (the brotli package is not a test dependency).
- ``payload_of(box_bytes)``: the box payload without its header (what
  digests of superboxes cover).
- ``embedded_file_boxes(media_type, data, name=None, external=False)``: the
  "bfdb" and "bidb" boxes of an embedded-file assertion (a thumbnail), for
  ``assertion(label, EMBEDDED_FILE, boxes)``.
- UUIDs: ``c2pa_uuid("c2ma")`` and the constants below.
"""

import ctypes
import ctypes.util
import json as _json
import struct

_TAIL = bytes.fromhex("00110010800000AA00389B71")


def c2pa_uuid(four: str) -> bytes:
    """A C2PA content-type UUID: four ASCII letters then the fixed tail."""
    raw = four.encode("ascii")
    assert len(raw) == 4
    return raw + _TAIL


STORE = c2pa_uuid("c2pa")
MANIFEST = c2pa_uuid("c2ma")
MANIFEST_ALT = c2pa_uuid("c2md")
UPDATE_MANIFEST = c2pa_uuid("c2um")
COMPRESSED = c2pa_uuid("c2cm")
CLAIM = c2pa_uuid("c2cl")
SIGNATURE = c2pa_uuid("c2cs")
ASSERTION_STORE = c2pa_uuid("c2as")
JSON_ASSERTION = c2pa_uuid("json")
CBOR_ASSERTION = c2pa_uuid("cbor")
# The JUMBF embedded-file content type (ISO/IEC 19566-5).
EMBEDDED_FILE = bytes.fromhex("40CB0C32BB8A489DA70B2AD6F47F4369")


def box(box_type, payload: bytes, large: bool = False, lbox=None) -> bytes:
    if isinstance(box_type, str):
        box_type = box_type.encode("ascii")
    assert len(box_type) == 4
    if lbox is not None:
        return struct.pack(">I", lbox) + box_type + payload
    if large or len(payload) + 8 > 0xFFFFFFFF:
        return struct.pack(">I", 1) + box_type + struct.pack(">Q", len(payload) + 16) + payload
    return struct.pack(">I", len(payload) + 8) + box_type + payload


def payload_of(box_bytes: bytes) -> bytes:
    (lbox,) = struct.unpack(">I", box_bytes[:4])
    return box_bytes[16:] if lbox == 1 else box_bytes[8:]


def description(uuid: bytes, label, toggles: int = 0x03, salt=None) -> bytes:
    assert len(uuid) == 16
    body = bytearray(uuid)
    if salt is not None:
        toggles |= 0x10
    body.append(toggles)
    if label is not None:
        body += (label.encode("utf-8") if isinstance(label, str) else label) + b"\x00"
    if salt is not None:
        body += box("c2sh", salt)
    return box("jumd", bytes(body))


def superbox(uuid: bytes, label, children=(), **description_options) -> bytes:
    return box("jumb", description(uuid, label, **description_options) + b"".join(children))


def cbor_box(payload: bytes) -> bytes:
    return box("cbor", payload)


def json_box(payload: bytes) -> bytes:
    return box("json", payload)


def embedded_file_boxes(media_type, data: bytes, name=None, external=False):
    """The description box (toggles, the NUL-terminated media type and file
    name) and the binary data box of an embedded file."""
    toggles = (0x01 if name is not None else 0) | (0x02 if external else 0)
    body = bytes([toggles]) + (media_type.encode() if isinstance(media_type, str) else media_type) + b"\x00"
    if name is not None:
        body += name.encode() + b"\x00"
    return [box("bfdb", body), box("bidb", data)]


def _encode(kind, payload):
    if isinstance(payload, (bytes, bytearray)):
        return bytes(payload)
    if kind == "cbor":
        import rawcbor

        return rawcbor.dumps(payload)
    return _json.dumps(payload).encode("utf-8")


def assertion(label: str, kind, payload, salt=None) -> bytes:
    if kind == "cbor":
        return superbox(CBOR_ASSERTION, label, [cbor_box(_encode(kind, payload))], salt=salt)
    if kind == "json":
        return superbox(JSON_ASSERTION, label, [json_box(_encode(kind, payload))], salt=salt)
    return superbox(kind, label, list(payload), salt=salt)


def assertion_store(assertions) -> bytes:
    boxes = [a if isinstance(a, (bytes, bytearray)) else assertion(*a) for a in assertions]
    return superbox(ASSERTION_STORE, "c2pa.assertions", boxes)


def claim(claim_cbor: bytes, label: str = "c2pa.claim.v2") -> bytes:
    return superbox(CLAIM, label, [cbor_box(claim_cbor)])


def signature(signature_cbor: bytes) -> bytes:
    return superbox(SIGNATURE, "c2pa.signature", [cbor_box(signature_cbor)])


def manifest(label, claim_cbor, signature_cbor, assertions=(), claim_label="c2pa.claim.v2", update=False,
             extra=()) -> bytes:
    children = [assertion_store(assertions)]
    if claim_cbor is not None:
        children.append(claim(claim_cbor, claim_label))
    if signature_cbor is not None:
        children.append(signature(signature_cbor))
    children.extend(extra)
    return superbox(UPDATE_MANIFEST if update else MANIFEST, label, children)


def manifest_store(manifests, extra=(), free=None) -> bytes:
    out = superbox(STORE, "c2pa", list(manifests) + list(extra))
    if free is not None:
        out += box("free", b"\x00" * free)
    return out


def compressed_manifest(label: str, manifest_bytes: bytes, compress) -> bytes:
    return superbox(COMPRESSED, label, [box("brob", compress(manifest_bytes))])


def brotli_compress(data):
    """Brotli through the system's encoder library (the brotli package is not a
    test dependency); None when the library is not installed."""
    name = ctypes.util.find_library("brotlienc")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    out_size = ctypes.c_size_t(len(data) + 1024)
    out = ctypes.create_string_buffer(out_size.value)
    ok = lib.BrotliEncoderCompress(ctypes.c_int(9), ctypes.c_int(22), ctypes.c_int(0), ctypes.c_size_t(len(data)),
                                   ctypes.c_char_p(data), ctypes.byref(out_size), out)
    assert ok == 1
    return out.raw[:out_size.value]
