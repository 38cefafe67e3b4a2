"""An asset that holds more than one C2PA manifest store has no valid one: every
container kind with a signed store and a foreign store of the same signer
beside it, against the same asset without the foreign store. A store given
apart over an asset that embeds another is one of two as well, and its
exclusions may hide padding only unless the asset carries it. A store found
in its carrier is present however damaged: never "no credentials"."""

import json
import struct

import pytest

import bmff
import boxes
import containers
import jumbf
import ogg
import pdf
import quillmar_c2pa._native as native
import zipdoc
from pki import make_pki

SEVERAL = "com.quillmar.manifest.multipleStores"
WRAPPERS = "manifest.text.multipleWrappers"


@pytest.fixture(scope="module")
def pki():
    return make_pki("ES256")


@pytest.fixture(scope="module")
def foreign(pki):
    return containers.foreign_store(pki)


def data_hashed(layout, mime, **options):
    def make(pki, foreign):
        return containers.sign_data_hashed(layout, pki, foreign=foreign, **options)[0], mime
    return make


def box_hashed(kind, insert):
    """Signed with a box hash; the foreign store is put in after signing."""
    def make(pki, foreign):
        signed = boxes.sign_boxes(kind, pki)
        asset = signed.asset if foreign is None else insert(signed, foreign)
        return asset, signed.mime
    return make


def jpeg_run_before(signed, foreign):
    at = signed.box("C2PA").start
    return signed.asset[:at] + b"".join(containers.app11_segments(foreign, instance=2)) + signed.asset[at:]


def png_chunk_after(signed, foreign):
    at = signed.box("C2PA").end
    return signed.asset[:at] + containers.png_chunk(b"caBX", foreign) + signed.asset[at:]


def bmff_signed(sign, mime):
    """Signed with a BMFF hash, whose /uuid exclusion leaves out every C2PA
    uuid box; the foreign store is appended after signing."""
    def make(pki, foreign):
        signed = sign(pki)
        tail = bmff.c2pa_box("manifest", foreign) if foreign is not None else b""
        return signed.asset + tail, mime
    return make


def fragmented(purpose, apart=True):
    """A fragmented MP4 whose fragment tree binds each fragment by its leaf, which
    the /uuid exclusion keeps every C2PA uuid box out of; the foreign store goes
    into the second fragment. Given apart, the asset is the list of the init
    segment and its fragments."""
    def make(pki, foreign):
        signed = bmff.sign_fragmented(3, pki=pki, flat=not apart)
        fragments = list(signed.fragments)
        if foreign is not None:
            fragments[1] += bmff.c2pa_box(purpose, foreign)
        return ([signed.init, *fragments] if apart else signed.init + b"".join(fragments)), "video/mp4"
    return make


def pdf_signed(pki, foreign):
    w = pdf.base_pdf()
    keep = []
    if foreign is not None:
        fs, st = w.number(), w.number()
        w.filespec(fs, st)
        w.stream(st, b"/Type /EmbeddedFile", foreign)
        keep = [fs]
    return pdf.sign_pdf(w, keep=keep, pki=pki).asset, "application/pdf"


def pdf_older_store(order, declared=False):
    """A foreign store in the first revision, which its catalog lists when
    `declared`; the update lists it beside its own store."""
    def make(pki, foreign):
        w = pdf.base_pdf()
        keep = {}
        if foreign is not None:
            fs, st = w.number(), w.number()
            w.filespec(fs, st)
            w.stream(st, b"/Type /EmbeddedFile", foreign)
            keep = {order: [fs]}
            if declared:
                w.catalog([fs])
        w.close()
        w.stream(4, b"", b"BT (updated) Tj ET")
        return pdf.sign_pdf(w, pki=pki, **keep).asset, "application/pdf"
    return make


def ogg_signed(pki, foreign):
    signed = ogg.sign_ogg(pki=pki)
    tail = b"".join(ogg.c2pa_stream(0xF0E1, foreign)) if foreign is not None else b""
    return signed.asset + tail, "audio/ogg"


def zip_signed(pki, foreign):
    signed = zipdoc.sign_document(zipdoc.epub_members(), pki=pki)
    if foreign is None:
        return signed.asset, zipdoc.MIME["epub"]
    first = [zipdoc.Member(zipdoc.MANIFEST_NAME, foreign)]
    return zipdoc.build_zip(first + signed.members)[0], zipdoc.MIME["epub"]


KINDS = {
    "jpeg box hash, a run right before": box_hashed("jpeg", jpeg_run_before),
    "jpeg data hash, a run right before": data_hashed(containers.jpeg_store_layout, "image/jpeg"),
    # A reader that joins packets by their numbers takes these too.
    "jpeg, a foreign store split by a COM segment":
        data_hashed(containers.jpeg_store_layout, "image/jpeg", foreign_as="split"),
    "jpeg, a foreign store numbered from 2":
        data_hashed(containers.jpeg_store_layout, "image/jpeg", foreign_as="from 2"),
    "jpeg, a foreign store out of order":
        data_hashed(containers.jpeg_store_layout, "image/jpeg", foreign_as="reversed"),
    "jpeg, a foreign store whose box header varies":
        data_hashed(containers.jpeg_store_layout, "image/jpeg", foreign_as="varying header"),
    "png data hash": data_hashed(containers.png_store_layout, "image/png"),
    "png box hash": box_hashed("png", png_chunk_after),
    "mp4": bmff_signed(lambda pki: bmff.sign_mp4(pki=pki), "video/mp4"),
    "heic": bmff_signed(lambda pki: bmff.sign_heif(pki=pki), "image/heic"),
    "avif": bmff_signed(lambda pki: bmff.sign_bmff(bmff.heif_layout(), pki=pki), "image/avif"),
    "fragmented mp4 in one file": fragmented("manifest", apart=False),
    "fragmented mp4 given apart, a manifest box in a fragment": fragmented("manifest"),
    "fragmented mp4 given apart, an update box in a fragment": fragmented("update"),
    "gif": data_hashed(containers.gif_store_layout, "image/gif"),
    "webp": data_hashed(containers.riff_store_layout, "image/webp", form="webp"),
    "wav": data_hashed(containers.riff_store_layout, "audio/wav", form="wav"),
    "avi": data_hashed(containers.riff_store_layout, "video/x-msvideo", form="avi"),
    "mp3": data_hashed(containers.mp3_store_layout, "audio/mpeg"),
    "mp3, a legacy frame after the current one":
        data_hashed(containers.mp3_store_layout, "audio/mpeg", foreign_mime=containers.GEOB_LEGACY_MIME),
    # ID3 frames read by their flags: what they say was done to a frame's data is undone.
    "mp3, the second in a compressed frame":
        data_hashed(containers.mp3_store_layout, "audio/mpeg", foreign_form={"compress": True}),
    "mp3, the second in a frame of a group":
        data_hashed(containers.mp3_store_layout, "audio/mpeg", foreign_form={"group": 1}),
    "mp3 v2.4, the second in a compressed frame":
        data_hashed(containers.mp3_store_layout, "audio/mpeg", version=4, foreign_form={"compress": True}),
    "mp3 v2.4, the second behind a data-length indicator":
        data_hashed(containers.mp3_store_layout, "audio/mpeg", version=4, foreign_form={"length_indicator": True}),
    "mp3 v2.4, the second in an unsynchronised frame":
        data_hashed(containers.mp3_store_layout, "audio/mpeg", version=4, foreign_form={"unsync": True}),
    "mp3, a tag unsynchronised whole": data_hashed(containers.mp3_store_layout, "audio/mpeg", unsync=True),
    "mp3, frames behind an extended header": data_hashed(containers.mp3_store_layout, "audio/mpeg", extended=True),
    "mp3 v2.4, frames behind an extended header":
        data_hashed(containers.mp3_store_layout, "audio/mpeg", version=4, extended=True),
    # A frame no reader can read may hold a store: it counts as one.
    "mp3, the second in an encrypted frame":
        data_hashed(containers.mp3_store_layout, "audio/mpeg", foreign_form={"encrypt": True}),
    "flac": data_hashed(containers.flac_store_layout, "audio/flac"),
    "flac, a legacy frame in a leading tag":
        data_hashed(containers.flac_store_layout, "audio/flac", foreign_in="legacy frame"),
    "flac, a frame of a leading tag behind its extended header":
        data_hashed(containers.flac_store_layout, "audio/flac", foreign_in="frame", extended=True),
    "flac, a compressed frame in a leading tag":
        data_hashed(containers.flac_store_layout, "audio/flac", foreign_in="frame", foreign_form={"compress": True}),
    "flac, a frame of a leading tag behind a data-length indicator":
        data_hashed(containers.flac_store_layout, "audio/flac", foreign_in="frame",
                    foreign_form={"length_indicator": True}),
    "tiff, both in IFD0": data_hashed(containers.tiff_store_layout, "image/tiff", second_in="ifd0"),
    "tiff, the second in IFD1": data_hashed(containers.tiff_store_layout, "image/tiff", second_in="ifd1"),
    "dng": data_hashed(containers.tiff_store_layout, "image/x-adobe-dng", second_in="ifd1"),
    "svg, a second element": data_hashed(containers.svg_store_layout, "image/svg+xml", second="element"),
    "svg, a processing instruction": data_hashed(containers.svg_store_layout, "image/svg+xml", second="pi"),
    "svg, a second element under another prefix":
        data_hashed(containers.svg_store_layout, "image/svg+xml", second="prefixed"),
    "svg, a second element in the default namespace":
        data_hashed(containers.svg_store_layout, "image/svg+xml", second="default"),
    "svg under another prefix, a second written c2pa:manifest":
        data_hashed(containers.svg_store_layout, "image/svg+xml", form="prefixed", second="element"),
    **{f"svg, a second store with {form}": data_hashed(containers.svg_store_layout, "image/svg+xml", second=form)
       for form in containers.SVG_HIDDEN_FORMS},
    "jpeg xl": data_hashed(containers.jxl_store_layout, "image/jxl"),
    "font": data_hashed(containers.font_store_layout, "font/ttf"),
    "html": data_hashed(containers.html_store_layout, "text/html"),
    "html, a second script in capitals": data_hashed(containers.html_store_layout, "text/html", second="capitals"),
    "html, a second script single-quoted after another attribute":
        data_hashed(containers.html_store_layout, "text/html", second="single-quoted, after another attribute"),
    "html, a second script bare and spaced":
        data_hashed(containers.html_store_layout, "text/html", second="bare, spaced"),
    **{f"html, a second script after {form}": data_hashed(containers.html_store_layout, "text/html", second=form)
       for form in containers.HTML_FAKE_TAGS},
    "html, a second script with a numeric reference in its type":
        data_hashed(containers.html_store_layout, "text/html", second="a numeric reference in the type"),
    "html, a second script with a named reference in its type":
        data_hashed(containers.html_store_layout, "text/html", second="a named reference in the type"),
    **{f"html, a {form} beside the script": data_hashed(containers.html_store_layout, "text/html", second=form)
       for form in containers.HTML_MANIFEST_LINKS},
    "pdf, a second filespec in /AF": pdf_signed,
    # An older revision's store is its history only when that revision declared it and the update carries it.
    "pdf, an older store no revision declared, listed first": pdf_older_store("keep"),
    "pdf, an older store no revision declared, listed last": pdf_older_store("after"),
    "pdf, an older store its revision declared, listed first": pdf_older_store("keep", declared=True),
    "pdf, an older store its revision declared, listed last": pdf_older_store("after", declared=True),
    "ogg": ogg_signed,
    "zip": zip_signed,
}


def verify(asset, mime, pki):
    options = json.dumps({"trust_pem": pki.trust_pem})
    if isinstance(asset, list):  # an init segment and its fragments
        return json.loads(native.verify_fragmented_bytes(asset[0], asset[1:], mime, options))
    return json.loads(native.verify_bytes(asset, mime, options))


def failures(report):
    return [e["code"] for e in report["manifest_report"]["validation_results"]["activeManifest"]["failure"]]


@pytest.mark.parametrize("kind", KINDS)
def test_a_second_store_makes_every_store_invalid(kind, pki, foreign):
    make = KINDS[kind]
    asset, mime = make(pki, None)
    alone = verify(asset, mime, pki)
    assert (alone["validation_state"], failures(alone)) == ("Trusted", [])

    asset, mime = make(pki, foreign)
    report = verify(asset, mime, pki)
    assert report["present"] is True
    assert report["validation_state"] == "Invalid"
    assert failures(report) == [SEVERAL]
    assert report["manifest_report"]["active_manifest"] is None
    assert report["manifest_report"]["manifests"] == {}
    assert report["hard_binding"] != "match"


def test_the_command_exits_1(pki, foreign, tmp_path, capsys):
    from quillmar_c2pa import cli
    asset, _ = KINDS["png data hash"](pki, foreign)
    (tmp_path / "two.png").write_bytes(asset)
    (tmp_path / "trust.pem").write_text(pki.trust_pem)
    assert cli.main(["verify", str(tmp_path / "two.png"), "--trust", str(tmp_path / "trust.pem"), "--quiet"]) == 1
    assert SEVERAL in capsys.readouterr().err


def test_a_second_text_wrapper_is_the_standard_finding(pki, foreign):
    asset, _, _ = containers.sign_data_hashed(containers.text_store_layout, pki)
    assert verify(asset, "text/plain", pki)["validation_state"] == "Trusted"
    asset, _, _ = containers.sign_data_hashed(containers.text_store_layout, pki, foreign=foreign)
    report = verify(asset, "text/plain", pki)
    assert (report["validation_state"], failures(report)) == ("Invalid", [WRAPPERS])
    assert report["manifest_report"]["active_manifest"] is None


def other_jumbf():
    return jumbf.superbox(jumbf.c2pa_uuid("test"), "org.example.other", [jumbf.json_box(b"{}")])


def merkle_box():
    import cbor2
    return bmff.c2pa_box("merkle", cbor2.dumps({"uniqueId": 1, "localId": 1, "location": 0, "hashes": []}))


def earlier_revision(pki):
    first = pdf.sign_pdf(pki=pki)
    update = first.writer.copy()
    update.stream(4, b"", b"BT (changed) Tj ET")
    return pdf.sign_pdf(update, keep=[first.filespec], pki=pki, carry=first.store).asset, "application/pdf"


@pytest.mark.parametrize("case, make", [
    ("jpeg store over several APP11 segments",
     lambda pki: (containers.sign_data_hashed(containers.jpeg_store_layout, pki, max_data=200)[0], "image/jpeg")),
    ("ogg store over several pages",
     lambda pki: (ogg.sign_ogg(pki=pki, assertions=[("org.quillmar.test.padding", "cbor",
                                                     {"pad": bytes(70000)})]).asset, "audio/ogg")),
    ("jpeg with another JUMBF box's run",
     lambda pki: (containers.sign_data_hashed(containers.jpeg_store_layout, pki, other_jumbf=other_jumbf())[0],
                  "image/jpeg")),
    ("jpeg xl with another JUMBF box",
     lambda pki: (containers.sign_data_hashed(containers.jxl_store_layout, pki, other_jumbf=other_jumbf())[0],
                  "image/jxl")),
    ("mp4 with a Merkle uuid box", lambda pki: (bmff.sign_mp4(pki=pki).asset + merkle_box(), "video/mp4")),
    ("pdf whose earlier revision has its own store", earlier_revision),
])
def test_one_store_and_other_boxes_stay_valid(case, make, pki):
    asset, mime = make(pki)
    report = verify(asset, mime, pki)
    assert (report["validation_state"], failures(report)) == ("Trusted", [])


@pytest.mark.parametrize("form, message", [
    ({"encrypt": True}, "unsupported Id3 variant: an ID3 GEOB frame that may hold a C2PA store is encrypted"),
    ({"encrypt": True, "version": 4},
     "unsupported Id3 variant: an ID3 GEOB frame that may hold a C2PA store is encrypted"),
    ({"compress": True, "version": 4, "cut": True},
     "not a valid Id3 asset: an ID3 GEOB frame that may hold a C2PA store does not inflate"),
], ids=["encrypted", "encrypted v2.4", "compressed, cut short"])
def test_a_store_no_reader_can_read_is_an_error_not_no_credentials(form, message, foreign):
    form = dict(form)
    version = form.pop("version", 3)
    frame = containers.geob_frame(foreign, version=version, **{k: v for k, v in form.items() if k != "cut"})
    if form.get("cut"):
        frame = frame[:4] + containers._syncsafe(len(frame) - 16) + frame[8:-6]
    asset = containers.id3_tag([frame], version) + containers.MPEG_FRAMES
    with pytest.raises(ValueError) as err:
        native.verify_bytes(asset, "audio/mpeg", "{}")
    assert str(err.value) == "verification_error: verification failed: format extraction failed: " + message


# ---- a store given apart, and stores damaged in their carriers ----
#
# Each layout of the toolkit signed with a data hash whose exclusion covers
# the store's carrier, so that whatever the carrier holds goes unhashed.

LAYOUTS = {
    "jpeg": (containers.jpeg_store_layout, "image/jpeg", {}),
    "png": (containers.png_store_layout, "image/png", {}),
    "webp": (containers.riff_store_layout, "image/webp", {"form": "webp"}),
    "wav": (containers.riff_store_layout, "audio/wav", {"form": "wav"}),
    "gif": (containers.gif_store_layout, "image/gif", {}),
    "tiff": (containers.tiff_store_layout, "image/tiff", {}),
    "jpeg xl": (containers.jxl_store_layout, "image/jxl", {}),
    "mp3": (containers.mp3_store_layout, "audio/mpeg", {}),
    "flac": (containers.flac_store_layout, "audio/flac", {}),
    "svg": (containers.svg_store_layout, "image/svg+xml", {}),
    "html": (containers.html_store_layout, "text/html", {}),
    "font": (containers.font_store_layout, "font/ttf", {}),
}
LABEL = "urn:c2pa:0b5e3c1a-7d2f-4e8a-9c61-5f3b2d7a1e04"


@pytest.fixture(scope="module")
def signed_layouts(pki):
    """Per layout: (asset, store, layout): the store embedded and signed."""
    out = {}
    for name, (layout, _, options) in LAYOUTS.items():
        asset, store, _ = containers.sign_data_hashed(layout, pki, label=LABEL, **options)
        out[name] = asset, store, lambda s, layout=layout, options=options: layout(s, **options)
    return out


def detached(asset, store, mime, pki):
    return json.loads(native.verify_detached_bytes(asset, store, mime, json.dumps({"trust_pem": pki.trust_pem})))


def binding_failures(report):
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    return [[e["code"], e["explanation"]] for e in active["failure"] if e["code"].startswith("assertion.dataHash")]


def another_store(kind, pki, signed_layouts):
    """A store of the same signer with the same binding as the one the layout's asset embeds."""
    from signer import actions_assertion, manifest_label, sign_store
    asset, store, layout = signed_layouts[kind]
    exclusions = layout(store)[1]
    binding = ("c2pa.hash.data", "cbor", {
        "exclusions": [{"start": s, "length": n} for s, n in exclusions], "name": "jumbf manifest", "alg": "sha256",
        "hash": containers.hash_with_exclusions(asset, exclusions), "pad": b""})
    return sign_store(pki, manifest_label(), [binding, actions_assertion()])[0]


@pytest.mark.parametrize("kind", LAYOUTS)
def test_a_store_given_apart_over_another_the_asset_embeds(kind, pki, signed_layouts):
    asset, store, _ = signed_layouts[kind]
    mime = LAYOUTS[kind][1]
    # The store the asset embeds, given apart as well, is one store.
    same = detached(asset, store, mime, pki)
    assert (same["validation_state"], failures(same)) == ("Trusted", [])
    # Another one: the asset then holds one store, the call another.
    report = detached(asset, another_store(kind, pki, signed_layouts), mime, pki)
    assert report["present"] is True
    assert (report["validation_state"], failures(report)) == ("Invalid", [SEVERAL])
    assert report["manifest_report"]["validation_status"][0]["explanation"] == (
        "the asset embeds a C2PA manifest store besides the one given apart; with more than one, none is valid")
    assert report["manifest_report"]["active_manifest"] is None


def test_the_command_exits_1_for_a_sidecar_beside_an_embedded_store(pki, signed_layouts, tmp_path, capsys):
    from quillmar_c2pa import cli
    (tmp_path / "a.png").write_bytes(signed_layouts["png"][0])
    (tmp_path / "other.c2pa").write_bytes(another_store("png", pki, signed_layouts))
    (tmp_path / "trust.pem").write_text(pki.trust_pem)
    assert cli.main(["verify", str(tmp_path / "a.png"), "--sidecar", str(tmp_path / "other.c2pa"),
                     "--trust", str(tmp_path / "trust.pem"), "--quiet"]) == 1
    assert SEVERAL in capsys.readouterr().err


def no_store(store):
    return b"\x55" * len(store)


def in_manifest_label(char):
    """The manifest's JUMBF label, the store's first "urn:", with its colon
    replaced (the claim, after it, names the manifest unchanged)."""
    def change(store):
        at = store.index(b"urn:") + 3
        return store[:at] + char.encode() + store[at + 1:]
    return change


slash_in_label = in_manifest_label("/")


NO_READABLE_STORE = ("data-hash exclusion covers non-padding data at offset {}, "
                     "and the asset holds no readable manifest store")


@pytest.mark.parametrize("carried", [no_store, slash_in_label], ids=["bytes of no store", "a damaged store"])
@pytest.mark.parametrize("kind", LAYOUTS)
def test_an_exclusion_of_a_store_given_apart_may_hide_only_padding(kind, carried, pki, signed_layouts):
    asset, store, layout = signed_layouts[kind]
    forged, exclusions = layout(carried(store))
    assert exclusions == layout(store)[1]  # the same bytes outside the carrier, so the digest still matches
    report = detached(forged, store, LAYOUTS[kind][1], pki)
    (start, _), = exclusions
    first = start + next(i for i, b in enumerate(forged[start:]) if b)
    assert binding_failures(report) == [["assertion.dataHash.mismatch", NO_READABLE_STORE.format(first)]]
    assert report["validation_state"] == "Invalid"
    assert report["hard_binding"] == "mismatch"


@pytest.mark.parametrize("carried", [no_store, slash_in_label], ids=["bytes of no store", "a damaged store"])
@pytest.mark.parametrize("kind", boxes.BUILDERS)
def test_a_box_hash_given_apart_leaves_unhashed_only_a_carrier_of_its_store(kind, carried, pki):
    build, mime = boxes.BUILDERS[kind]
    signed = boxes.sign_boxes(kind, pki)
    same = detached(signed.asset, signed.store, mime, pki)
    assert (same["validation_state"], failures(same)) == ("Trusted", [])
    forged = build(carried(signed.store))[0]
    report = detached(forged, signed.store, mime, pki)
    assert report["validation_state"] == "Invalid"
    assert any(code.startswith("assertion.boxesHash.") for code in failures(report)), failures(report)
    assert report["hard_binding"] != "match"


def minimal_store(label=LABEL, assertions=1):
    return jumbf.manifest_store([jumbf.manifest(label, b"\xa0", b"\x80", assertions=[
        (f"org.example.a{i}", "cbor", b"\xa0") for i in range(assertions)])])


def changed(old, new):
    def change(store):
        assert store.count(old) == 1
        return store.replace(old, new)
    return change


def lbox_changed(after, by):
    """The LBox of the box that starts right after `after` grown by `by`."""
    def change(store):
        at = store.index(after) + len(after)
        (lbox,) = struct.unpack(">I", store[at:at + 4])
        return store[:at] + struct.pack(">I", lbox + by) + store[at + 4:]
    return change


def toggles(at, value):
    """The toggles of the description box that `at` finds in the store."""
    def change(store):
        i = at(store)
        return store[:i] + bytes([value]) + store[i + 1:]
    return change


def manifest_toggles(store):
    return store.index(LABEL.encode() + b"\x00") - 1


def store_toggles(_store):
    return 8 + 8 + 16  # past the store's box header, its description's header and its UUID


# One byte of the signed store changed, or a store past a bound of the reader:
# (the store carried, the failure code, its explanation).
DAMAGED = {
    "a slash in the manifest label": (slash_in_label, "claim.malformed",
                                      "invalid C2PA JUMBF structure: JUMBF label contains a forbidden character"),
    "a control character in the manifest label": (
        in_manifest_label("\x07"), "claim.malformed",
        "invalid C2PA JUMBF structure: JUMBF label contains a forbidden character"),
    "the claim label changed": (changed(b"c2pa.claim.v2\x00", b"c2pa.claim.v3\x00"), "claim.malformed",
                                'expected JUMBF label c2pa.claim or c2pa.claim.v2, found c2pa.claim.v3'),
    "the signature label changed": (changed(b"c2pa.signature\x00", b"c2pa.signaturf\x00"), "claimSignature.missing",
                                    "expected JUMBF label c2pa.signature, found c2pa.signaturf"),
    "the claim's content box one byte longer": (lbox_changed(b"c2pa.claim.v2\x00", 1), "general.error", None),
    "the manifest's toggles without requestable": (toggles(manifest_toggles, 0x02), "claim.malformed",
                                                   "invalid C2PA JUMBF structure: C2PA JUMBF description is not "
                                                   "labelled and requestable"),
    "the store's toggles without requestable": (toggles(store_toggles, 0x02), "claim.malformed",
                                                "invalid C2PA JUMBF structure: C2PA JUMBF description is not "
                                                "labelled and requestable"),
    "4,097 assertions": (lambda _: minimal_store(assertions=4097), "general.error",
                         "superbox child count exceeds verifier bound"),
    "a label of 1,025 bytes": (lambda _: minimal_store(label="urn:c2pa:" + "a" * 1016), "general.error",
                               "JUMBF label exceeds verifier bound"),
}


@pytest.mark.parametrize("damage", DAMAGED)
@pytest.mark.parametrize("kind", LAYOUTS)
def test_a_damaged_store_is_present_and_invalid(kind, damage, pki, signed_layouts):
    _, store, layout = signed_layouts[kind]
    make, code, explanation = DAMAGED[damage]
    asset = layout(make(store))[0]
    report = json.loads(native.verify_bytes(asset, LAYOUTS[kind][1], json.dumps({"trust_pem": pki.trust_pem})))
    assert report["present"] is True
    assert report["validation_state"] == "Invalid"
    (entry,) = report["manifest_report"]["validation_status"]
    assert entry["code"] == code
    if explanation is not None:
        assert entry["explanation"] == explanation


def test_jpeg_packets_that_no_longer_join_carry_a_store(pki, signed_layouts):
    _, store, layout = signed_layouts["jpeg"]
    grown = lbox_changed(b"", 1)(store)  # the store box's own LBox: its packets no longer add up to it
    report = json.loads(native.verify_bytes(layout(grown)[0], "image/jpeg", "{}"))
    assert (report["present"], report["validation_state"]) == (True, "Invalid")
    assert [(e["code"], e["explanation"]) for e in report["manifest_report"]["validation_status"]] == [
        ("general.error", "the asset carries a C2PA manifest store that cannot be read from its carrier")]


@pytest.mark.parametrize("kind, asset, mime", [
    ("jpeg", containers.make_jpeg(2, 2), "image/jpeg"),
    ("jpeg with another JUMBF box", containers.embed_store(containers.make_jpeg(2, 2), other_jumbf()), "image/jpeg"),
    ("jpeg xl with another JUMBF box", containers.jxl_store_layout(other_jumbf())[0], "image/jxl"),
])
def test_an_asset_without_a_store_has_no_credentials(kind, asset, mime, tmp_path):
    from quillmar_c2pa import cli
    assert json.loads(native.verify_bytes(asset, mime, "{}"))["present"] is False
    path = tmp_path / ("asset.jxl" if mime == "image/jxl" else "asset.jpg")
    path.write_bytes(asset)
    assert cli.main(["verify", str(path), "--quiet"]) == 3


def test_the_command_exits_1_for_a_damaged_store(pki, signed_layouts, tmp_path):
    from quillmar_c2pa import cli
    _, store, layout = signed_layouts["jpeg xl"]
    (tmp_path / "damaged.jxl").write_bytes(layout(slash_in_label(store))[0])
    assert cli.main(["verify", str(tmp_path / "damaged.jxl"), "--quiet"]) == 1


def html_with_link(rel):
    def layout(store):
        asset, [(start, length)] = containers.html_store_layout(store)
        link = b'<link rel="' + rel + b'" href="https://x.example/m">'
        return asset[:start + length] + link + asset[start + length:], [(start, length)]
    return layout


@pytest.mark.parametrize("rel", [b"preload C2PA-Manifest", b"c2pa&#45;manifest"])
def test_a_manifest_link_beside_the_script_is_a_second_carrier(pki, rel):
    # However its relation is written, the link is a carrier beside the script, as a plain one is.
    plain = verify(containers.sign_data_hashed(html_with_link(b"c2pa-manifest"), pki)[0], "text/html", pki)
    report = verify(containers.sign_data_hashed(html_with_link(rel), pki)[0], "text/html", pki)
    assert plain["validation_state"] != "Trusted"
    assert (report["validation_state"], report["present"]) == (plain["validation_state"], plain["present"])


def test_a_page_of_several_megabytes_is_read_whole(pki, foreign):
    # Ordinary markup, far past where a bound on tags times bytes refused it; a second store after it all
    # shows the whole page is read.
    body = containers.html_ordinary_body(6 << 20)
    asset, _, _ = containers.sign_data_hashed(containers.html_store_layout, pki, body=body)
    assert len(asset) > 6 << 20
    report = verify(asset, "text/html", pki)
    assert (report["validation_state"], failures(report)) == ("Trusted", [])

    tail = body + containers.html_script(foreign, "capitals")
    asset, _, _ = containers.sign_data_hashed(containers.html_store_layout, pki, body=tail)
    report = verify(asset, "text/html", pki)
    assert (report["present"], report["validation_state"], failures(report)) == (True, "Invalid", [SEVERAL])


@pytest.mark.parametrize("references, state", [(0, "None"), (1, "Trusted"), (2, "Invalid")])
def test_an_svg_store_in_an_entity_is_one_store_for_each_reference(pki, references, state):
    # The text of the entity's declaration and the element its one reference yields are the same carrier;
    # an entity that nothing refers to never reaches the document, and the file has no credentials.
    asset, _, _ = containers.sign_data_hashed(containers.svg_entity_store_layout, pki, references=references)
    report = verify(asset, "image/svg+xml", pki)
    assert report["present"] is (references > 0)
    assert (report["validation_state"], failures(report)) == (state, [] if references < 2 else [SEVERAL])
    strict = json.loads(native.verify_bytes(asset, "image/svg+xml", json.dumps(
        {"trust_pem": pki.trust_pem, "strict_conformance": True})))
    assert strict["present"] is (references > 0)


@pytest.mark.parametrize("body", [
    b"<table>" + b"<tr><td>cell<td>cell<td>x" * 3000,
    b"<div>some text " * 2500,
    b"<font face=Arial size=2>text " * 3000,
    b"<div>" * 3000 + b"x" + b"</div>" * 3000,
    b"<table><svg><title><![CDATA[>]]>2",
    b"<table><svg><select/e><title><template></template><table>",
], ids=["3000 rows without optional end tags", "2500 divs never closed", "3000 fonts never closed",
        "3000 nested divs", "foreign content and CDATA in a table", "a select and a template in svg in a table"])
def test_pages_that_nest_deeply_or_tangle_tables_are_read(pki, body):
    asset, _, _ = containers.sign_data_hashed(containers.html_store_layout, pki, body=body)
    report = verify(asset, "text/html", pki)
    assert (report["validation_state"], failures(report)) == ("Trusted", [])


def test_a_page_that_would_cost_the_square_of_its_size_is_refused_with_its_reason(pki):
    # Elements that never close, then end tags that make the builder look through all of them.
    page = b"<!DOCTYPE html><html><body>" + b"<div>" * 4000 + b"</p>" * (1 << 20)
    with pytest.raises(native.VerificationError, match="HTML holds more markup than the verifier reads"):
        verify(page, "text/html", pki)


# ---- a second carrier beside the store's, under the same exclusion ----
#
# Per layout: what it takes as its foreign store for a second carrier holding
# `data` beside a store carrier of n bytes, that carrier's length, and the
# bytes between the two (None: the second lies right before the store's).

def _pad(n, unit):
    return -n % unit


SECOND_CARRIERS = {
    "jpeg": lambda data, n: (data, len(b"".join(containers.app11_segments(data, instance=2))), None),
    "png": lambda data, n: (data, len(containers.png_chunk(b"caBX", data)), 0),
    "webp": lambda data, n: (data, len(containers.riff_chunk(b"C2PA", data)), 0),
    "wav": lambda data, n: (data, len(containers.riff_chunk(b"C2PA", data)), 0),
    "gif": lambda data, n: (data, len(containers.gif_extension(data)), 0),
    "tiff": lambda data, n: (data, len(data), _pad(n, 2)),
    "jpeg xl": lambda data, n: (jumbf.box("jumb", data), 8 + len(data), 0),
    "mp3": lambda data, n: (data, len(containers.geob_frame(data)), 0),
    "flac": lambda data, n: (data, len(containers.flac_block(2, b"c2pa" + data)), 0),
    "font": lambda data, n: (data, len(data), _pad(n, 4)),
    "ogg": lambda data, n: (data, len(b"".join(ogg.c2pa_stream(0xF0E1, data))), 0),
    "svg": lambda data, n: (data, len(containers.svg_manifest(data)[1]), 0),
}
SECOND_LAYOUTS = {**{k: LAYOUTS[k] for k in SECOND_CARRIERS if k in LAYOUTS},
                  "ogg": (ogg.store_layout, "audio/ogg", {})}
# Where the second carrier's own framing is no more than its data, zeros in it are room a writer left.
ROOM_IS_PADDING = {"png", "webp", "wav", "gif", "tiff", "flac", "font", "ogg"}
COVERING = "data-hash exclusion covering the manifest store contains non-padding data at offset {}"


def with_second_carrier(kind, data):
    """The layout of `kind` with a second carrier of `data` beside the store's,
    one exclusion over both; and where the second carrier starts, for a store."""
    base, _, options = SECOND_LAYOUTS[kind]

    def layout(store, **_):
        (_, alone), = base(store, **options)[1]
        foreign, length, gap = SECOND_CARRIERS[kind](data, alone)
        asset, [(start, n)] = base(store, foreign=foreign, **options)
        if gap is None:
            return asset, [(start - length, n + length)]
        return asset, [(start, n + gap + length)]

    def second_at(store):
        (_, alone), = base(store, **options)[1]
        _, length, gap = SECOND_CARRIERS[kind](data, alone)
        [(start, n)] = layout(store)[1]
        return start if gap is None else start + n - length
    return layout, second_at


@pytest.mark.parametrize("data", [b"\x55" * 40, bytes(40)], ids=["bytes of no store", "zeros"])
@pytest.mark.parametrize("kind", SECOND_CARRIERS)
def test_a_second_carrier_under_the_exclusion_holds_the_store_or_padding(kind, data, pki):
    layout, second_at = with_second_carrier(kind, data)
    asset, store, _ = containers.sign_data_hashed(layout, pki)
    mime = SECOND_LAYOUTS[kind][1]
    report = verify(asset, mime, pki)
    assert report["present"] is True
    if data == bytes(40) and kind in ROOM_IS_PADDING:
        assert (report["validation_state"], failures(report)) == ("Trusted", [])
        return
    at = second_at(store)
    first = at + next(i for i, b in enumerate(asset[at:]) if b)
    assert binding_failures(report) == [["assertion.dataHash.mismatch", COVERING.format(first)]]
    assert (report["validation_state"], report["hard_binding"]) == ("Invalid", "mismatch")


# ---- a store given apart over a BMFF or collection hash ----
#
# The BMFF hash's /uuid exclusion leaves every C2PA uuid box unhashed, and no
# collection digest covers the manifest member: given apart, the store is not
# the one they hold, so they may hold zeros only.

HIDDEN_APART = {
    "mp4": (lambda pki: bmff.sign_mp4(pki=pki), "video/mp4", "assertion.bmffHash.mismatch",
            "the C2PA uuid box covers non-padding data at offset {}, and the asset holds no readable manifest store"),
    "heif": (lambda pki: bmff.sign_heif(pki=pki), "image/heif", "assertion.bmffHash.mismatch",
             "the C2PA uuid box covers non-padding data at offset {}, and the asset holds no readable manifest store"),
    "epub": (lambda pki: zipdoc.sign_document(zipdoc.epub_members(), pki=pki), zipdoc.MIME["epub"],
             "assertion.collectionHash.mismatch",
             "the C2PA manifest member covers non-padding data at offset {}, "
             "and the asset holds no readable manifest store"),
    "zip": (lambda pki: zipdoc.sign_document(zipdoc.zip_members(), pki=pki), zipdoc.MIME["zip"],
            "assertion.collectionHash.mismatch",
            "the C2PA manifest member covers non-padding data at offset {}, "
            "and the asset holds no readable manifest store"),
}


@pytest.mark.parametrize("carried", [no_store, slash_in_label, lambda s: bytes(len(s))],
                         ids=["bytes of no store", "a damaged store", "zeros"])
@pytest.mark.parametrize("kind", HIDDEN_APART)
def test_a_store_given_apart_leaves_unhashed_only_padding_in_the_asset(kind, carried, pki):
    sign, mime, code, explanation = HIDDEN_APART[kind]
    signed = sign(pki)
    same = detached(signed.asset, signed.store, mime, pki)
    assert (same["validation_state"], failures(same)) == ("Trusted", [])
    assert signed.asset.count(signed.store) == 1
    at = signed.asset.index(signed.store)
    forged = signed.asset[:at] + carried(signed.store) + signed.asset[at + len(signed.store):]
    report = detached(forged, signed.store, mime, pki)
    if carried(signed.store) == bytes(len(signed.store)):
        assert (report["validation_state"], failures(report)) == ("Trusted", [])
        return
    active = report["manifest_report"]["validation_results"]["activeManifest"]
    first = at + next(i for i, b in enumerate(forged[at:]) if b)
    assert [[e["code"], e["explanation"]] for e in active["failure"]] == [[code, explanation.format(first)]]
    assert (report["validation_state"], report["hard_binding"]) == ("Invalid", "mismatch")


@pytest.mark.parametrize("content", [b"\x55" * 40, bytes(40)], ids=["bytes of no store", "zeros"])
@pytest.mark.parametrize("purpose", ["manifest", "update"])
def test_a_second_uuid_box_beside_the_store_holds_a_store_or_padding(purpose, content, pki):
    signed = bmff.sign_mp4(pki=pki)
    second = bmff.c2pa_box(purpose, content)
    report = verify(signed.asset + second, "video/mp4", pki)
    if not any(content):
        assert (report["validation_state"], failures(report)) == ("Trusted", [])
        return
    at = len(signed.asset) + second.index(content)
    assert [[e["code"], e["explanation"]] for e in
            report["manifest_report"]["validation_results"]["activeManifest"]["failure"]] == [
        ["assertion.bmffHash.mismatch",
         f"the C2PA uuid box covers non-padding data at offset {at}, and holds no readable manifest store"]]
    assert (report["validation_state"], report["hard_binding"]) == ("Invalid", "mismatch")


@pytest.mark.parametrize("before, after, hidden", [
    (b"", b"\x55" * 10, True),
    (b"\x55" * 10, b"", True),
    (b"", bytes(10), False),
], ids=["bytes after the store", "bytes between the offset field and the store", "zeros after the store"])
def test_the_store_box_holds_the_store_and_padding_only(before, after, hidden, pki):
    layout = bmff.mp4_layout()

    def around(store):
        boxes = layout(store)
        boxes[1] = bmff.c2pa_box("manifest", before + store + after)
        return boxes
    signed = bmff.sign_bmff(around, pki=pki)
    report = verify(signed.asset, "video/mp4", pki)
    if not hidden:
        assert (report["validation_state"], failures(report)) == ("Trusted", [])
        return
    # The box carries no store that extraction takes, as it is no carrier an exclusion may hide: present, unread.
    assert report["present"] is True
    assert [[e["code"], e["explanation"]] for e in report["manifest_report"]["validation_status"]] == [
        ["general.error", "the asset carries a C2PA manifest store that cannot be read from its carrier"]]
    assert report["validation_state"] == "Invalid"


# ---- a carrier with room left after its store ----
#
# A writer may leave zeros after the store in its carrier, or a carrier of
# zeros only: the store is read by its own size, and zeros alone are no store.
# Any other byte beside the store is refused.

ROOM_LAYOUTS = {k: SECOND_LAYOUTS[k] for k in ("jpeg", "png", "webp", "wav", "tiff", "mp3", "flac", "font", "ogg")}


@pytest.mark.parametrize("tail, believed", [(bytes(7), True), (b"\0\0\x55\0", False)],
                         ids=["zeros after the store", "a byte of no store after it"])
@pytest.mark.parametrize("kind", ROOM_LAYOUTS)
def test_a_store_followed_by_zeros_in_its_carrier_is_the_store(kind, tail, believed, pki):
    base, mime, options = ROOM_LAYOUTS[kind]
    asset, store, _ = containers.sign_data_hashed(lambda s, **o: base(s + tail, **o), pki, **options)
    report = verify(asset, mime, pki)
    assert report["present"] is True
    if believed:
        assert (report["validation_state"], failures(report)) == ("Trusted", [])
        assert report["hard_binding"] == "match"
        # Given apart as well, it is the store the asset carries: one store.
        apart = detached(asset, store, mime, pki)
        assert (apart["validation_state"], failures(apart)) == ("Trusted", [])
    else:
        assert report["validation_state"] == "Invalid"
        assert report["hard_binding"] != "match"


@pytest.mark.parametrize("kind", ROOM_LAYOUTS)
def test_a_store_given_apart_over_a_carrier_of_zeros_only(kind, pki):
    base, mime, options = ROOM_LAYOUTS[kind]
    asset, store, _ = containers.sign_data_hashed(base, pki, **options)
    room, exclusions = base(bytes(len(store)), **options)
    assert exclusions == base(store, **options)[1]
    assert verify(room, mime, pki)["present"] is False
    report = detached(room, store, mime, pki)
    assert (report["validation_state"], failures(report)) == ("Trusted", [])
    assert report["hard_binding"] == "match"
