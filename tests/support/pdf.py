"""A small PDF writer: objects, classic cross-reference tables and incremental
updates, with the manifest store as an associated file of the catalog.

    from pdf import base_pdf, sign_pdf
    first = sign_pdf()                      # one revision, signed
    w = first.writer.copy()
    w.stream(4, b"", b"BT (changed) Tj ET")  # an incremental update...
    second = sign_pdf(w, keep=[first.filespec])   # ...that adds a store of its own
    second.asset, second.trust_pem, second.store_range, second.revision_ends

Object numbers: 1 catalog, 2 pages, 3 page, 4 page content; each store adds
a file specification and its embedded-file stream.
"""

import copy
import hashlib
import struct
from dataclasses import dataclass

import jumbf
from pki import make_pki
from signer import actions_assertion, data_hash_assertion, manifest_label, sign_store

HEADER = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"


class PdfWriter:
    def __init__(self):
        self.out = bytearray(HEADER)
        self.section = []  # (object number, offset) of the open revision
        self.prev = None  # offset of the last cross-reference table
        self.next_number = 5
        self.revision_ends = []

    def copy(self):
        return copy.deepcopy(self)

    def number(self):
        n = self.next_number
        self.next_number += 1
        return n

    def obj(self, n, body: bytes):
        self.section.append((n, len(self.out)))
        self.out += b"%d 0 obj\n" % n + body + b"\nendobj\n"

    def stream(self, n, entries: bytes, data: bytes, length=None) -> int:
        """Writes a stream object; gives the offset of its data."""
        self.section.append((n, len(self.out)))
        declared = len(data) if length is None else length
        self.out += b"%d 0 obj\n<< " % n + entries + b" /Length %s >>\nstream\n" % str(declared).encode()
        at = len(self.out)
        self.out += data + b"\nendstream\nendobj\n"
        return at

    def catalog(self, af=(), entries=b""):
        """The catalog, listing `af` as its associated files, with `entries` after."""
        refs = b" ".join(b"%d 0 R" % n for n in af)
        self.obj(1, b"<< /Type /Catalog /Pages 2 0 R" + (b" /AF [" + refs + b"]" if af else b"") + entries + b" >>")

    def filespec(self, n, stream_number):
        self.obj(n, b"<< /Type /Filespec /F (manifest.c2pa) /UF (manifest.c2pa) /AFRelationship /C2PA_Manifest "
                    b"/EF << /F %d 0 R >> >>" % stream_number)

    def close(self, root=1) -> int:
        """Ends the revision with its table, trailer and startxref; gives its end."""
        at = len(self.out)
        body = b"xref\n0 1\n0000000000 65535 f \n"
        for n, off in sorted(self.section):
            body += b"%d 1\n%010d 00000 n \n" % (n, off)
        self.out += body
        trailer = b"<< /Size %d /Root %d 0 R" % (self.next_number, root)
        if self.prev is not None:
            trailer += b" /Prev %d" % self.prev
        self.out += b"trailer\n" + trailer + b" >>\nstartxref\n%d\n%%%%EOF\n" % at
        self.prev = at
        self.section = []
        self.revision_ends.append(len(self.out))
        return len(self.out)

    @property
    def bytes(self):
        return bytes(self.out)


def base_pdf(text=b"Hello", padding=0):
    """One page with a line of text, its revision still open; `padding` adds
    that many bytes to the page content, for large documents."""
    w = PdfWriter()
    w.catalog()
    w.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    w.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>")
    w.stream(4, b"", b"BT /F1 12 Tf 10 50 Td (" + text + b") Tj ET\n" + b"%" * padding)
    return w


def embed_store(w, store: bytes, keep=(), entries=b"/Type /EmbeddedFile /Subtype /application#2Fc2pa", after=()):
    """Adds a file specification and stream holding `store`, a catalog listing
    it after `keep` and before `after`, and closes the revision; gives
    (filespec number, data offset)."""
    fs, st = w.number(), w.number()
    w.filespec(fs, st)
    at = w.stream(st, entries, store)
    w.catalog([*keep, fs, *after])
    w.close()
    return fs, at


@dataclass
class SignedPdf:
    asset: bytes
    writer: PdfWriter
    store: bytes
    label: str
    pki: object
    filespec: int
    store_range: tuple

    @property
    def trust_pem(self):
        return self.pki.trust_pem

    @property
    def revision_ends(self):
        return list(self.writer.revision_ends)


def manifests_of(store):
    """The manifest boxes of a store, in order."""
    payload = jumbf.payload_of(store)
    at = struct.unpack(">I", payload[:4])[0]  # past the description box
    out = []
    while at < len(payload):
        (size,) = struct.unpack(">I", payload[at:at + 4])
        out.append(payload[at:at + size])
        at += size
    return out


def sign_pdf(writer=None, *, keep=(), after=(), pki=None, label=None, alg="ES256", assertions=(), carry=None):
    """Closes the open revision of `writer` (a new one-page document when
    none) with a signed store bound by a data hash that excludes exactly the
    store's bytes; `keep` and `after` list earlier file specifications the new
    catalog still names, before and after the new one. The store carries the
    manifests of the store `carry` before its own, as an update of it does."""
    pki = pki or make_pki(alg)
    label = label or manifest_label()
    base = writer or base_pdf()
    length = 0
    # The store's offset and size depend on the exclusion written into it: iterate to the fixed point.
    for _ in range(64):
        w = base.copy()
        fs, at = embed_store(w, b"\0" * length, keep, after=after)
        data = bytes(w.out)
        digest = hashlib.sha256(data[:at] + data[at + length:]).digest()
        tuples = [data_hash_assertion(at, length, digest), actions_assertion(), *assertions]
        store, _, _ = sign_store(pki, label, tuples)
        if carry is not None:
            store = jumbf.manifest_store(manifests_of(carry) + manifests_of(store))
        if len(store) == length:
            w.out[at:at + length] = store
            return SignedPdf(bytes(w.out), w, store, label, pki, fs, (at, length))
        length = len(store)
    raise RuntimeError("store size did not settle")
