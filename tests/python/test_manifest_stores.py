"""An asset that holds more than one C2PA manifest store has no valid one: every
container kind with a signed store and a foreign store of the same signer
beside it, against the same asset without the foreign store."""

import json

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
    "flac": data_hashed(containers.flac_store_layout, "audio/flac"),
    "flac, a legacy frame in a leading tag":
        data_hashed(containers.flac_store_layout, "audio/flac", foreign_in="legacy frame"),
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
    "pdf, a second filespec in /AF": pdf_signed,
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
    return pdf.sign_pdf(update, keep=[first.filespec], pki=pki).asset, "application/pdf"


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
