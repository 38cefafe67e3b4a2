"""ZIP-based documents signed with a collection hash, through the module."""

import json

import pytest

import quillmar_c2pa._native as native
import zipdoc
from zipdoc import Member

DOCUMENTS = {"epub": zipdoc.epub_members, "docx": zipdoc.docx_members, "odt": zipdoc.odt_members}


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
    ("OEBPS/chapter 1.xhtml", "OEBPS/chapter 1.xhtml"),          # raw space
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
