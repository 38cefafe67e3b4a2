"""ZIP archives and ZIP-based documents (EPUB, OOXML, OpenXPS, ODT) for tests, written from the ZIP
format itself, with the manifest store as the stored member
"META-INF/content_credential.c2pa" and a c2pa.hash.collection.data binding.

    import zipdoc
    signed = zipdoc.sign_document(zipdoc.epub_members())
    signed.asset          # the archive bytes
    signed.layout         # offsets: local headers, directory records, end record
    signed.members        # the members as written (manifest last)

Pieces:

- ``Member(name, data, deflate=False, descriptor=False, after=b"")``: one member;
  ``deflate`` compresses it (method 8), ``descriptor`` moves sizes and CRC
  into a data descriptor after the data (general-purpose flag bit 3): True
  writes it with its signature, "bare" without, "zip64" with a ZIP64 extra
  field in the local header and 8-byte sizes; ``after`` is bytes left behind
  the member that no directory record names (what a member taken out leaves).
- ``build_zip(members, comment=b"")``: (archive bytes, ``Layout``).
- ``canonical_uri(path)``: the percent-encoded relative URI of a member path;
  ``archive_name(path)``: the path as the archive writes it (how other signers
  list members, "[Content_Types].xml" unescaped).
- ``collection_hash(asset, alg="sha256", uri_for=canonical_uri, uris_form="array", list_directories=False)``:
  the assertion value over an archive: one {"uri", "hash"} per member
  (tight range: local header to end of data; ``member_range="described"``: through
  the data descriptor, where there is one), in directory order, without
  the manifest member and empty directory entries, and the digest of the
  central directory and end record with the manifest record's CRC-32 left out.
  ``list_directories`` lists every directory entry too, by its name without
  the trailing "/" (as a signer writes a re-signed DOCX's "META-INF/").
  ``uris_form="map"`` writes ``uris`` as other signers do, a map from each
  URI to {"hash", "size"} (``size``: the length of the hashed range).
- ``sign_document(members, pki=None, alg="sha256", uris=None, assertion_transform=None, uris_form="array",
  uri_for=canonical_uri, list_directories=False, member_range="tight", store_descriptor=False)``: a
  ``SignedDocument``; ``store_descriptor`` writes the store member with a data descriptor of that
  form; ``member_range`` is that of ``collection_hash``; ``uri_for`` writes each member's URI, ``uris``
  maps member names to the URI text to write instead (for other forms), ``assertion_transform`` edits
  the assertion value.
- ``rebuild(signed, members)``: the same store in an archive of other members
  (to add or remove members after signing).
- Document sets: ``epub_members()``, ``docx_members()``, ``xlsx_members()``, ``pptx_members()``,
  ``oxps_members()``, ``odt_members()``, ``zip_members()`` (a plain archive).
"""

import hashlib
import struct
import zlib
from dataclasses import dataclass, field

import signer
from pki import make_pki

MANIFEST_NAME = "META-INF/content_credential.c2pa"
MIME = {
    "epub": "application/epub+zip",
    "docx": "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "xlsx": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "pptx": "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "oxps": "application/oxps",
    "odt": "application/vnd.oasis.opendocument.text",
    "zip": "application/zip",
}
_UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/")


@dataclass
class Member:
    name: str
    data: bytes
    deflate: bool = False
    descriptor: object = False
    after: bytes = b""


@dataclass
class Layout:
    local: list = field(default_factory=list)    # local header offset per member
    data: list = field(default_factory=list)     # (start, end) of each member's data
    records: list = field(default_factory=list)  # central-directory record offset per member
    cd_offset: int = 0
    eocd: int = 0


def _packed(m):
    if not m.deflate:
        return 0, m.data
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return 8, c.compress(m.data) + c.flush()


def build_zip(members, comment=b""):
    out = bytearray()
    layout = Layout()
    central = []
    for m in members:
        method, packed = _packed(m)
        name = m.name.encode("utf-8")
        crc = zlib.crc32(m.data)
        flags = 0x0808 if m.descriptor else 0x0800
        layout.local.append(len(out))
        sizes = (0, 0, 0) if m.descriptor else (crc, len(packed), len(m.data))
        extra = struct.pack("<HHQQ", 0x0001, 16, 0, 0) if m.descriptor == "zip64" else b""
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, *sizes, len(name), len(extra))
        out += name + extra
        layout.data.append((len(out), len(out) + len(packed)))
        out += packed
        if m.descriptor:
            signature = b"" if m.descriptor == "bare" else struct.pack("<I", 0x08074B50)
            wide = "<IQQ" if m.descriptor == "zip64" else "<III"
            out += signature + struct.pack(wide, crc, len(packed), len(m.data))
        out += m.after
        central.append((name, flags, method, crc, len(packed), len(m.data), layout.local[-1]))
    layout.cd_offset = len(out)
    for name, flags, method, crc, csize, usize, local in central:
        layout.records.append(len(out))
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0x21, crc, csize, usize,
                           len(name), 0, 0, 0, 0, 0, local)
        out += name
    layout.eocd = len(out)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), layout.eocd - layout.cd_offset,
                       layout.cd_offset, len(comment))
    out += comment
    return bytes(out), layout


def canonical_uri(path):
    return "".join(chr(b) if b in _UNRESERVED else f"%{b:02X}" for b in path.encode("utf-8"))


def archive_name(path):
    return path


def _descriptor_length(asset, local, data_end):
    """The length of the data descriptor after a member's data (APPNOTE 4.3.9): the
    signature is optional, the sizes are 8 bytes wide after a ZIP64 extra field."""
    lnlen, lxlen = struct.unpack_from("<HH", asset, local + 26)
    extra, wide = asset[local + 30 + lnlen:local + 30 + lnlen + lxlen], False
    while len(extra) >= 4:
        xid, xsize = struct.unpack_from("<HH", extra)
        wide = wide or xid == 0x0001
        extra = extra[4 + xsize:]
    signed = asset[data_end:data_end + 4] == b"PK\x07\x08"
    return 4 * signed + (20 if wide else 12)


def _entries(asset, member_range="tight"):
    """(name, local start, hashed end, compressed size, record offset) per central-directory record."""
    eocd = asset.rindex(b"PK\x05\x06")
    count, _, cd_offset = struct.unpack_from("<HII", asset, eocd + 10)
    pos, out = cd_offset, []
    for _ in range(count):
        flags = struct.unpack_from("<H", asset, pos + 8)[0]
        csize = struct.unpack_from("<I", asset, pos + 20)[0]
        nlen, xlen, clen = struct.unpack_from("<HHH", asset, pos + 28)
        local = struct.unpack_from("<I", asset, pos + 42)[0]
        name = asset[pos + 46:pos + 46 + nlen].decode("utf-8")
        lnlen, lxlen = struct.unpack_from("<HH", asset, local + 26)
        end = local + 30 + lnlen + lxlen + csize
        if member_range == "described" and flags & 0x08:
            end += _descriptor_length(asset, local, end)
        out.append((name, local, end, csize, pos))
        pos += 46 + nlen + xlen + clen
    return out, cd_offset


def collection_hash(asset, alg="sha256", uri_for=canonical_uri, uris_form="array", list_directories=False,
                    member_range="tight"):
    entries, cd_offset = _entries(asset, member_range)
    uris = []
    cd = bytearray(asset[cd_offset:])
    for name, start, end, csize, record in entries:
        if name == MANIFEST_NAME:
            del cd[record - cd_offset + 16:record - cd_offset + 20]
            continue
        if name.endswith("/"):
            if not list_directories and csize == 0:
                continue
            if list_directories:
                name = name[:-1]
        uris.append({"uri": uri_for(name), "hash": hashlib.new(alg, asset[start:end]).digest(), "size": end - start})
    if uris_form == "map":
        listed = {u["uri"]: {"hash": u["hash"], "size": u["size"]} for u in uris}
    else:
        listed = [{"uri": u["uri"], "hash": u["hash"]} for u in uris]
    return {"uris": listed, "alg": alg, "zip_central_directory_hash": hashlib.new(alg, bytes(cd)).digest()}


@dataclass
class SignedDocument:
    asset: bytes
    layout: Layout
    members: list
    store: bytes
    label: str
    pki: object

    @property
    def trust_pem(self):
        return self.pki.trust_pem


def sign_document(members, pki=None, alg="sha256", uris=None, assertion_transform=None, uris_form="array",
                  uri_for=canonical_uri, list_directories=False, member_range="tight", store_descriptor=False):
    pki = pki or make_pki("ES256")
    label = signer.manifest_label()
    uris = uris or {}

    def uri_of(name):
        return uris.get(name, uri_for(name))

    def store_for(asset):
        value = collection_hash(asset, alg, uri_of, uris_form, list_directories, member_range)
        if assertion_transform:
            value = assertion_transform(value)
        binding = ("c2pa.hash.collection.data", "cbor", value)
        return signer.sign_store(pki, label, [binding, signer.actions_assertion()])[0]

    # The store's size enters the directory; its bytes do not (the CRC is left out).
    def store_member(data):
        return Member(MANIFEST_NAME, data, descriptor=store_descriptor)

    size = len(store_for(build_zip(members + [store_member(b"")])[0]))
    draft, _ = build_zip(members + [store_member(bytes(size))])
    store = store_for(draft)
    assert len(store) == size, "store size changed with its digests"
    written = members + [store_member(store)]
    asset, layout = build_zip(written)
    return SignedDocument(asset, layout, written, store, label, pki)


def rebuild(signed, members):
    """An archive of `members` followed by the signed store."""
    return build_zip(members + [Member(MANIFEST_NAME, signed.store)])[0]


def epub_members():
    return [
        Member("mimetype", MIME["epub"].encode()),
        Member("META-INF/container.xml", b'<?xml version="1.0"?><container version="1.0"><rootfiles>'
               b'<rootfile full-path="OEBPS/content.opf"/></rootfiles></container>', deflate=True),
        Member("OEBPS/content.opf", b'<?xml version="1.0"?><package version="3.0"/>', deflate=True),
        Member("OEBPS/chapter 1.xhtml", b"<html><body><p>" + b"Call me Ishmael. " * 40 + b"</p></body></html>",
               deflate=True, descriptor=True),
        Member("OEBPS/images/caf\u00e9.png", bytes(range(256)) * 4),
    ]


def docx_members():
    return [
        Member("[Content_Types].xml", b'<?xml version="1.0"?><Types/>', deflate=True),
        Member("_rels/.rels", b'<?xml version="1.0"?><Relationships/>', deflate=True),
        Member("word/document.xml", b"<w:document><w:body>" + b"<w:p>text</w:p>" * 50 + b"</w:body></w:document>",
               deflate=True),
        Member("docProps/core.xml", b"<cp:coreProperties/>", deflate=True),
    ]


def xlsx_members():
    return [
        Member("[Content_Types].xml", b'<?xml version="1.0"?><Types/>', deflate=True),
        Member("_rels/.rels", b'<?xml version="1.0"?><Relationships/>', deflate=True),
        Member("xl/workbook.xml", b"<workbook><sheets><sheet name=\"One\"/></sheets></workbook>", deflate=True),
        Member("xl/_rels/workbook.xml.rels", b"<Relationships/>", deflate=True),
        Member("xl/worksheets/sheet1.xml", b"<worksheet><sheetData>" + b"<row><c><v>1</v></c></row>" * 40 +
               b"</sheetData></worksheet>", deflate=True),
    ]


def pptx_members():
    return [
        Member("[Content_Types].xml", b'<?xml version="1.0"?><Types/>', deflate=True),
        Member("_rels/.rels", b'<?xml version="1.0"?><Relationships/>', deflate=True),
        Member("ppt/presentation.xml", b"<p:presentation/>", deflate=True),
        Member("ppt/slides/slide1.xml", b"<p:sld>" + b"<a:t>slide</a:t>" * 30 + b"</p:sld>", deflate=True),
        Member("ppt/slides/_rels/slide1.xml.rels", b"<Relationships/>", deflate=True),
        Member("ppt/media/image1.png", bytes(range(256)) * 2),
    ]


def oxps_members():
    return [
        Member("[Content_Types].xml", b'<?xml version="1.0"?><Types/>', deflate=True),
        Member("_rels/.rels", b'<?xml version="1.0"?><Relationships/>', deflate=True),
        Member("FixedDocumentSequence.fdseq", b"<FixedDocumentSequence/>", deflate=True),
        Member("Documents/1/FixedDocument.fdoc", b"<FixedDocument/>", deflate=True),
        Member("Documents/1/Pages/1.fpage", b"<FixedPage>" + b"<Glyphs/>" * 40 + b"</FixedPage>", deflate=True),
        Member("Documents/1/Resources/Fonts/{6A1E3F02-9B4C-4D7E-8F10-2C3B4A5D6E7F}.odttf", bytes(range(256)) * 2),
    ]


def zip_members():
    return [
        Member("readme.txt", b"An archive of plain files.\n"),
        Member("data/", b""),
        Member("data/values.csv", b"a,b\n" + b"1,2\n" * 40, deflate=True),
        Member("images/logo.png", bytes(range(256)) * 3, descriptor=True),
    ]


def odt_members():
    return [
        Member("mimetype", MIME["odt"].encode()),
        Member("Configurations2/", b""),
        Member("content.xml", b"<office:document-content>" + b"<text:p>words</text:p>" * 30 +
               b"</office:document-content>", deflate=True),
        Member("styles.xml", b"<office:document-styles/>", deflate=True),
        Member("meta.xml", b"<office:document-meta/>", deflate=True),
        Member("META-INF/manifest.xml", b"<manifest:manifest/>", deflate=True),
    ]
