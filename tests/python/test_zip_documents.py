"""ZIP-based documents signed with a collection hash, through the module."""

import json

import pytest

import quillmar_c2pa._native as native
import zipdoc
from zipdoc import Member

DOCUMENTS = {"epub": zipdoc.epub_members, "docx": zipdoc.docx_members, "xlsx": zipdoc.xlsx_members,
             "pptx": zipdoc.pptx_members, "oxps": zipdoc.oxps_members, "odt": zipdoc.odt_members,
             "zip": zipdoc.zip_members}
# The packages whose members signers list by their archive names.
PACKAGES = ["docx", "xlsx", "pptx", "oxps"]


def verify(asset, kind="epub", options=None):
    return json.loads(native.verify_bytes(asset, zipdoc.MIME[kind], json.dumps(options or {})))


def entries(report, which):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [[e["code"], e["explanation"]] for e in active[which]]


def binding(report, which):
    return [e for e in entries(report, which) if e[0].startswith("assertion.collectionHash")]


def listed(members):
    return sum(1 for m in members if not (m.name.endswith("/") and not m.data))


@pytest.fixture(scope="module")
def signed_epub():
    return zipdoc.sign_document(zipdoc.epub_members())


@pytest.mark.parametrize("kind", sorted(DOCUMENTS))
def test_signed_documents_verify(kind):
    members = DOCUMENTS[kind]()
    signed = zipdoc.sign_document(members)
    report = verify(signed.asset, kind)
    assert binding(report, "success") == [[
        "assertion.collectionHash.match",
        f"collection hashes valid ({listed(members)} entries; central directory checked)"]]
    assert report["present"] is True
    assert report["hard_binding"] == "match"
    assert report["validation_state"] == "Valid"
    trusted = verify(signed.asset, kind, {"trust_pem": signed.trust_pem})
    assert entries(trusted, "failure") == []
    assert trusted["validation_state"] == "Trusted"


def _odf_template(mime):
    return lambda: [Member("mimetype", mime.encode())] + zipdoc.odt_members()[1:]


@pytest.mark.parametrize("mime, members, reported", [
    ("application/x-zip", zipdoc.zip_members, "application/zip"),
    ("application/x-zip-compressed", zipdoc.zip_members, "application/zip"),
    *[(m, _odf_template(m), m) for m in (f"application/vnd.oasis.opendocument.{kind}-template"
                                          for kind in ("text", "spreadsheet", "presentation", "graphics"))],
])
def test_types_other_writers_name_verify_as_zip_documents(mime, members, reported):
    signed = zipdoc.sign_document(members())
    report = json.loads(native.verify_bytes(signed.asset, mime, json.dumps({"trust_pem": signed.trust_pem})))
    assert report["mime_type"] == reported
    assert binding(report, "success")[0][0] == "assertion.collectionHash.match"
    assert report["validation_state"] == "Trusted"


def _flip(asset, at):
    b = bytearray(asset)
    b[at] ^= 0x01
    return bytes(b)


TAMPERS = [
    ("changed member",
     lambda s: _flip(s.asset, s.layout.data[2][0] + 3),
     ["assertion.collectionHash.mismatch", "collection entry 'OEBPS/content.opf' hash mismatch"]),
    ("added member",
     lambda s: zipdoc.rebuild(s, s.members[:-1] + [Member("OEBPS/extra.css", b"p{}")]),
     ["assertion.collectionHash.mismatch", "ZIP central directory hash mismatch"]),
    ("removed member",
     lambda s: zipdoc.rebuild(s, s.members[:1] + s.members[2:-1]),
     ["assertion.collectionHash.incorrectFileCount", "listed file 'META-INF/container.xml' not found in archive"]),
    ("changed directory record",
     lambda s: _flip(s.asset, s.layout.records[1] + 38),  # external attributes
     ["assertion.collectionHash.mismatch", "ZIP central directory hash mismatch"]),
    ("changed end record comment length and comment",
     lambda s: s.asset[:-2] + b"\x01\x00x",
     ["assertion.collectionHash.mismatch", "ZIP central directory hash mismatch"]),
]


@pytest.mark.parametrize("name, tamper, want", TAMPERS)
def test_tampered_documents_fail(signed_epub, name, tamper, want):
    report = verify(tamper(signed_epub))
    assert binding(report, "failure") == [want]
    assert binding(report, "success") == []
    assert report["integrity"] == "invalid"


def test_manifest_record_crc_is_outside_the_directory_digest(signed_epub):
    crc_at = signed_epub.layout.records[-1] + 16
    report = verify(_flip(signed_epub.asset, crc_at))
    assert binding(report, "success")[0][0] == "assertion.collectionHash.match"


def test_member_left_out_of_the_assertion_is_reported():
    def drop_images(value):
        value["uris"] = [u for u in value["uris"] if not u["uri"].startswith("OEBPS/images/")]
        return value

    signed = zipdoc.sign_document(zipdoc.epub_members(), assertion_transform=drop_images)
    assert binding(verify(signed.asset), "failure") == [[
        "assertion.collectionHash.incorrectFileCount",
        "archive member 'OEBPS/images/caf\u00e9.png' is not listed in the collection hash"]]


@pytest.mark.parametrize("member, uri", [
    ("OEBPS/chapter 1.xhtml", "OEBPS/chapter 2.xhtml"),          # raw space, names no member
    ("OEBPS/images/caf\u00e9.png", "OEBPS/images/caf%c3%a9.png"),  # lower-case escape
    ("OEBPS/content.opf", "OEBPS%2Fcontent.opf"),                 # escaped separator
    ("mimetype", "%6Dimetype"),                                   # escaped letter
    ("mimetype", "/mimetype"),
    ("OEBPS/content.opf", "OEBPS/./content.opf"),
    ("OEBPS/content.opf", "OEBPS//content.opf"),
])
def test_non_canonical_uris_are_refused(member, uri):
    signed = zipdoc.sign_document(zipdoc.epub_members(), uris={member: uri})
    assert binding(verify(signed.asset), "failure") == [[
        "assertion.collectionHash.invalidURI", f"uri '{uri}' is not a canonical relative collection URI"]]


def test_sha512_from_the_assertion():
    signed = zipdoc.sign_document(zipdoc.docx_members(), alg="sha512")
    assert binding(verify(signed.asset, "docx"), "success")[0][0] == "assertion.collectionHash.match"


def test_archives_without_a_store_and_broken_archives():
    plain, _ = zipdoc.build_zip(zipdoc.odt_members())
    report = verify(plain, "odt")
    assert report["present"] is False

    deflated, _ = zipdoc.build_zip(zipdoc.odt_members() + [Member(zipdoc.MANIFEST_NAME, b"x" * 64, deflate=True)])
    with pytest.raises(ValueError, match="C2PA ZIP entry must be stored, not compressed"):
        verify(deflated, "odt")
    with pytest.raises(ValueError, match="no EOCD record"):
        verify(plain[:-1], "odt")


# Other signers write `uris` as a map from each URI to {"hash", "size"}.

@pytest.mark.parametrize("kind", sorted(DOCUMENTS))
def test_uris_written_as_a_map_verify_like_the_array(kind):
    members = DOCUMENTS[kind]()
    signed = zipdoc.sign_document(members, uris_form="map")
    report = verify(signed.asset, kind, {"trust_pem": signed.trust_pem})
    assert binding(report, "success") == [[
        "assertion.collectionHash.match",
        f"collection hashes valid ({listed(members)} entries; central directory checked)"]]
    assert entries(report, "failure") == []
    assert report["validation_state"] == "Trusted"


@pytest.fixture(scope="module")
def map_signed_epub():
    return zipdoc.sign_document(zipdoc.epub_members(), uris_form="map")


@pytest.mark.parametrize("name, tamper, want", TAMPERS)
def test_tampered_documents_with_a_uris_map_fail(map_signed_epub, name, tamper, want):
    report = verify(tamper(map_signed_epub))
    assert binding(report, "failure") == [want]
    assert report["integrity"] == "invalid"


def _keyed(change):
    def transform(value):
        value["uris"] = dict(change(list(value["uris"].items())))
        return value
    return transform


@pytest.mark.parametrize("name, change, want", [
    ("member left out", lambda items: [i for i in items if not i[0].startswith("OEBPS/images/")],
     ["assertion.collectionHash.incorrectFileCount",
      "archive member 'OEBPS/images/caf\u00e9.png' is not listed in the collection hash"]),
    ("traversal", lambda items: items + [("OEBPS/../mimetype", items[0][1])],
     ["assertion.collectionHash.invalidURI", "uri 'OEBPS/../mimetype' is not a canonical relative collection URI"]),
    ("absent member", lambda items: items + [("OEBPS/gone.css", items[0][1])],
     ["assertion.collectionHash.incorrectFileCount", "listed file 'OEBPS/gone.css' not found in archive"]),
    ("value without hash", lambda items: [(items[0][0], {"size": 1})] + items[1:],
     ["assertion.collectionHash.malformed", "uri entry missing uri or hash"]),
    ("value not a map", lambda items: [(items[0][0], items[0][1]["hash"])] + items[1:],
     ["assertion.collectionHash.malformed", "uri entry missing uri or hash"]),
    ("key not text", lambda items: [(7, items[0][1])] + items[1:],
     ["assertion.collectionHash.malformed", "uri entry missing uri or hash"]),
])
def test_uris_map_entries_are_checked_like_array_items(name, change, want):
    signed = zipdoc.sign_document(zipdoc.epub_members(), uris_form="map", assertion_transform=_keyed(change))
    assert binding(verify(signed.asset), "failure") == [want]


# Members listed by their archive names ("[Content_Types].xml" as written).

def _trusted(report):
    return entries(report, "failure") == [] and report["validation_state"] == "Trusted"


@pytest.mark.parametrize("kind", PACKAGES)
def test_members_listed_by_archive_name_verify(kind):
    members = DOCUMENTS[kind]()
    signed = zipdoc.sign_document(members, uri_for=zipdoc.archive_name)
    assert b"[Content_Types].xml" in signed.store
    report = verify(signed.asset, kind, {"trust_pem": signed.trust_pem})
    assert binding(report, "success") == [[
        "assertion.collectionHash.match",
        f"collection hashes valid ({listed(members)} entries; central directory checked)"]]
    assert _trusted(report)


def _duplicate_in_canonical_form(value):
    value["uris"].append({"uri": "%5BContent_Types%5D.xml", "hash": value["uris"][0]["hash"]})
    return value


@pytest.fixture(scope="module")
def named_docx():
    return zipdoc.sign_document(zipdoc.docx_members(), uri_for=zipdoc.archive_name)


@pytest.mark.parametrize("name, make, want", [
    ("changed member", lambda s: _flip(s.asset, s.layout.data[0][0] + 1),
     ["assertion.collectionHash.mismatch", "collection entry '[Content_Types].xml' hash mismatch"]),
    ("member renamed", lambda s: zipdoc.rebuild(s, [Member("[Content_types].xml", s.members[0].data, deflate=True)] +
                                               s.members[1:-1]),
     ["assertion.collectionHash.invalidURI", "uri '[Content_Types].xml' is not a canonical relative collection URI"]),
    ("listed in both forms", lambda s: zipdoc.sign_document(
        zipdoc.docx_members(), uri_for=zipdoc.archive_name, assertion_transform=_duplicate_in_canonical_form).asset,
     ["assertion.collectionHash.malformed", "duplicate collection URI '%5BContent_Types%5D.xml'"]),
    ("name that breaks the path rules", lambda s: zipdoc.sign_document(
        zipdoc.docx_members() + [Member("word/../[evil].xml", b"<x/>")], uri_for=zipdoc.archive_name).asset,
     ["assertion.collectionHash.invalidURI", "uri 'word/../[evil].xml' is not a canonical relative collection URI"]),
])
def test_tampered_archive_name_listings_fail(named_docx, name, make, want):
    report = verify(make(named_docx), "docx")
    assert binding(report, "failure") == [want]
    assert report["integrity"] == "invalid"


# A re-signed DOCX lists its "META-INF/" directory entry as "META-INF".

def _resigned_docx(meta_inf=b"", **kw):
    return zipdoc.sign_document(zipdoc.docx_members() + [Member("META-INF/", meta_inf)], **kw)


@pytest.mark.parametrize("list_directories", [False, True])
def test_directory_listed_without_its_slash_verifies(list_directories):
    signed = _resigned_docx(list_directories=list_directories)
    report = verify(signed.asset, "docx", {"trust_pem": signed.trust_pem})
    count = len(zipdoc.docx_members()) + list_directories
    assert binding(report, "success") == [[
        "assertion.collectionHash.match", f"collection hashes valid ({count} entries; central directory checked)"]]
    assert _trusted(report)


@pytest.fixture(scope="module")
def resigned_docx():
    return _resigned_docx(list_directories=True)


META_INF_AT = len(zipdoc.docx_members())


@pytest.mark.parametrize("name, make, want", [
    ("directory entry changed", lambda s: _flip(s.asset, s.layout.local[META_INF_AT] + 10),  # its time
     ["assertion.collectionHash.mismatch", "collection entry 'META-INF' hash mismatch"]),
    ("directory entry removed", lambda s: zipdoc.rebuild(s, s.members[:META_INF_AT]),
     ["assertion.collectionHash.incorrectFileCount", "listed file 'META-INF' not found in archive"]),
    ("directory entry holding data", lambda s: _resigned_docx(b"data", list_directories=True).asset,
     ["assertion.collectionHash.incorrectFileCount", "listed file 'META-INF' not found in archive"]),
])
def test_tampered_directory_listings_fail(resigned_docx, name, make, want):
    report = verify(make(resigned_docx), "docx")
    assert binding(report, "failure") == [want]
    assert report["integrity"] == "invalid"


# A plain ZIP archive is read as the other ZIP kinds are (signed and checked
# in the tables above); a changed member of it fails the same way.

def test_plain_zip_archive_tampered():
    signed = zipdoc.sign_document(zipdoc.zip_members())
    report = verify(_flip(signed.asset, signed.layout.data[2][0] + 1), "zip")
    assert binding(report, "failure") == [[
        "assertion.collectionHash.mismatch", "collection entry 'data/values.csv' hash mismatch"]]
    assert report["integrity"] == "invalid"


# Members written with data descriptors, hashed through the descriptor as APPNOTE
# 4.3.9 lays it out (signature or none, ZIP64 sizes), also where the bytes that
# follow are not the next member: the remains of one taken out.

FORMS = [True, "bare", "zip64"]


def _described(kind, resigned):
    members = [Member(m.name, m.data, m.deflate, descriptor=FORMS[i % 3]) if not m.name.endswith("/") else m
               for i, m in enumerate(DOCUMENTS[kind]())]
    members[0].after = b"PK\x03\x04 the rest of a member taken out"
    if resigned:
        members.append(Member("META-INF/", b""))
    return zipdoc.sign_document(members, member_range="described", list_directories=resigned,
                                store_descriptor=True)


@pytest.mark.parametrize("resigned", [False, True], ids=["fresh", "re-signed"])
@pytest.mark.parametrize("kind", ["zip", "docx", "epub"])
def test_members_hashed_through_their_data_descriptors_verify(kind, resigned):
    signed = _described(kind, resigned)
    report = verify(signed.asset, kind, {"trust_pem": signed.trust_pem})
    assert binding(report, "success")[0][0] == "assertion.collectionHash.match"
    assert _trusted(report)
    # The descriptor is part of what the digest covers.
    first = signed.members[0]
    descriptor_at = signed.layout.data[0][1] + (0 if first.descriptor == "bare" else 4)
    tampered = verify(_flip(signed.asset, descriptor_at), kind)
    assert binding(tampered, "failure") == [[
        "assertion.collectionHash.mismatch", f"collection entry '{first.name}' hash mismatch"]]
