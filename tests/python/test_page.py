"""The report as a page, opened in a real browser: what it says first, that nothing a file says becomes an
element, a script or a fetch, and that it stays small and linear whatever the store holds."""

import base64
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
from html.parser import HTMLParser

import pytest

import quillmar_c2pa
from quillmar_c2pa import page, views
import claims
import containers
import jumbf
import pki as testpki
from claims import ClaimBuilder, action, actions, ingredient
from conftest import SAMPLES, SHARED
from signer import sign_builder_jpeg, sign_jpeg
from updates import embed, links, standard_jpeg

CHROMIUM = shutil.which("chromium")
needs_browser = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed: scripts/setup.sh installs "
                                                            "Debian's chromium, which the page tests open pages in")
SIGNED = os.path.join(SAMPLES, "signed.jpg")
TAMPERED = os.path.join(SAMPLES, "tampered.jpg")
ROOT_PEM = os.path.join(SAMPLES, "sample-root.pem")
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(quillmar_c2pa.__file__)))
HOSTILE = ['</title><script>document.title="owned"</script>', "<img src=x onerror=alert(1)>",
           "<svg onload=alert(1)>"]
# Every element the page is made of: anything else in the browser's DOM was made from outside text.
ELEMENTS = {"html", "head", "meta", "title", "style", "body", "header", "main", "section", "div", "p", "h2",
            "code", "span", "b", "img", "dl", "dt", "dd", "table", "tr", "th", "td", "tbody", "ul", "li", "a"}
RASTER = re.compile(r"^data:image/(jpeg|png|gif|webp|avif);base64,[A-Za-z0-9+/=]+$")


class Dom(HTMLParser):
    """The elements of a page with their attributes, and its text."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.elements, self.texts = [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.texts.append(data)

    @property
    def text(self):
        return "".join(self.texts)

    def having(self, tag):
        return [attrs for t, attrs in self.elements if t == tag]


def opened(tmp_path, text, name="index.html"):
    """The page as the browser made it: its DOM, parsed; no console message on the way."""
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    out = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr",
                          "--user-data-dir=%s" % (tmp_path / "profile"), "--dump-dom", path.as_uri()],
                         capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stderr[-2000:]
    console = [line for line in out.stderr.splitlines() if ":CONSOLE" in line]
    assert console == [], console
    return Dom(out.stdout)


def assert_inert(dom):
    """Only the page's own elements; no event attribute; images only as raster data; links only on the page."""
    assert {tag for tag, _ in dom.elements} <= ELEMENTS
    assert [a for _, attrs in dom.elements for a in attrs if a.startswith("on")] == []
    assert all(RASTER.match(attrs.get("src", "")) for attrs in dom.having("img"))
    assert all(attrs.get("href", "").startswith("#") for attrs in dom.having("a"))
    assert [a.get("content") for a in dom.having("meta") if a.get("http-equiv") == "Content-Security-Policy"] == [
        page.CSP]
    assert page.CSP.startswith("default-src 'none';")


def band(dom):
    """The texts of the verdict band, by their class."""
    found, inside, current = {}, False, None

    class Band(HTMLParser):
        def handle_starttag(self, tag, attrs):
            nonlocal inside, current
            attrs = dict(attrs)
            if tag == "header":
                inside = True
            elif inside and tag == "p":
                current = attrs.get("class")

        def handle_endtag(self, tag):
            nonlocal inside, current
            inside = inside and tag != "header"
            current = None if tag == "p" else current

        def handle_data(self, data):
            if inside and current:
                found[current] = found.get(current, "") + data

    Band(convert_charrefs=True).feed(dom)
    return found


def verified(source, *args, **keywords):
    keywords.setdefault("options", {"include_resources": True})
    return quillmar_c2pa.verify(source, *args, **keywords)


# ---- the samples ----


@needs_browser
@pytest.mark.parametrize("asset,trust,verdict,what,who", [
    # The band says what the line says: the believed signals, ranked, and who made it.
    (SIGNED, ROOT_PEM, "Trusted", "captured with a camera", '"Quillmar Sample Signer", chains to your anchor'),
    (SIGNED, None, "Valid", "captured with a camera", '"Quillmar Sample Signer", on no trust list in use'),
    # What a failing file's manifest says is never stated as fact.
    (TAMPERED, None, "Invalid", "Invalid: what this file's manifest says, not verified: captured with a camera",
     'signer "Quillmar Sample Signer"'),
], ids=["trusted", "valid", "tampered"])
def test_a_sample_reads_at_a_glance(tmp_path, asset, trust, verdict, what, who):
    report = verified(asset, trust=trust or ())
    with open(asset, "rb") as f:
        data = f.read()
    text = report.to_html(data)
    dom = Dom(text)
    said = band(text)
    assert said["verdict"] == verdict
    assert said["what"].startswith(what) and said["who"].startswith(who)
    assert said["line"] == report.summary
    shown = opened(tmp_path, text)
    assert_inert(shown)
    # The asset itself, first of the images, as the bytes verified.
    assert shown.having("img")[0]["src"] == "data:image/jpeg;base64," + base64.b64encode(data).decode()
    assert "the asset itself" in shown.text and "Quillmar Sample Intermediate CA" in shown.text
    if verdict == "Invalid":
        assert "(assertion.dataHash.mismatch)" in dom.text and "not verified" in shown.text
    # Without the bytes it shows what it has: here no thumbnail, so a placeholder naming the type.
    bare = Dom(report.to_html())
    assert bare.having("img") == [] and "JPEG (image/jpeg): no picture of it to show" in bare.text


@needs_browser
def test_a_store_without_its_asset(tmp_path):
    thumb = containers.make_png(8, 8)
    signed = sign_jpeg(assertions=[("c2pa.thumbnail.claim.png", jumbf.EMBEDDED_FILE,
                                    jumbf.embedded_file_boxes("image/png", thumb))])
    report = verified(signed.store, "application/c2pa")
    text = report.to_html(signed.store)
    assert band(text)["verdict"] == "A manifest store without its asset"
    dom = opened(tmp_path, text)
    assert_inert(dom)
    # The store's bytes are no picture; its claim thumbnail stands in, and says that it is not the asset.
    assert [a["src"] for a in dom.having("img")][:1] == ["data:image/png;base64," + base64.b64encode(thumb).decode()]
    assert "the thumbnail its manifest carries, not the asset itself" in dom.text


# ---- what a file says stays text ----


def _hostile_pki():
    p = testpki.make_pki("ES256", slot=41)
    leaf = testpki.make_cert(testpki._name(HOSTILE[1], org=HOSTILE[0]), p.leaf_key.public_key(),
                             p.intermediate.subject, p.intermediate_key, ca=False, serial=4141,
                             eku=[testpki.C2PA_CLAIM_SIGNING])
    return testpki.with_certs(p, leaf=leaf)


@needs_browser
def test_what_the_file_says_is_shown_as_text_and_makes_no_element(tmp_path):
    b = ClaimBuilder(title=HOSTILE[0], generator={"name": HOSTILE[1], "version": HOSTILE[2]})
    b.add("c2pa.actions.v2", actions([action("c2pa.created", description=HOSTILE[2],
                                             digitalSourceType=claims.DST_DIGITAL_CAPTURE),
                                      action(HOSTILE[0], description=HOSTILE[1])]))
    # Images that are no raster of their declared type: an SVG that runs script, HTML named a JPEG.
    svg = b'<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>'
    b.add("c2pa.thumbnail.ingredient.svg", kind=jumbf.EMBEDDED_FILE,
          payload=jumbf.embedded_file_boxes("image/svg+xml", svg))
    b.add("c2pa.thumbnail.claim.jpeg", kind=jumbf.EMBEDDED_FILE,
          payload=jumbf.embedded_file_boxes("image/jpeg", b"<html><script>alert(1)</script>"))
    b.add("c2pa.ingredient.v3", ingredient("parentOf", **{
        "dc:title": HOSTILE[2], "dc:format": HOSTILE[1],
        "thumbnail": {"url": "self#jumbf=c2pa.assertions/c2pa.thumbnail.ingredient.svg", "hash": b"\0" * 32}}))
    signed = sign_builder_jpeg(b, _hostile_pki())
    report = verified(signed.asset, "image/jpeg")
    text = report.to_html(signed.asset)
    dom = opened(tmp_path, text)
    assert_inert(dom)
    # The asset is the one image; the thumbnails are not shown.
    assert len(dom.having("img")) == 1
    for said in HOSTILE:
        assert said in dom.text
    # In the page's own text too: escaped, never markup.
    assert "<script" not in text and "<svg" not in text and "<img src=x" not in text
    assert "CN=%s" % HOSTILE[1] in dom.text and "O=%s" % HOSTILE[0] in dom.text


def test_a_url_is_text_never_a_link():
    url = 'javascript:alert(1)//"><a href="https://example.com/">'
    failure = {"code": "manifest.inaccessible", "url": "self#jumbf=/c2pa", "explanation": "remote", "counts": True,
               "details": {"remote_manifest_uri": url}}
    raw = {"present": True, "validation_state": "Invalid", "integrity": "invalid", "mime_type": "image/jpeg",
           "validation_results": {"success": [], "informational": [], "failure": [failure]},
           "verdict": {"ok": False, "reasons": [{"code": "manifest.inaccessible", "url": None, "words": "remote"}]},
           "manifest_report": {}}
    text = quillmar_c2pa.Report(json.dumps(raw)).to_html()
    dom = Dom(text)
    assert band(text)["verdict"] == "Not in hand"
    assert url in band(text)["line"] and url in dom.text
    assert dom.having("a") == [] and "https://example.com/" not in [v for _, a in dom.elements for v in a.values()]


@pytest.mark.parametrize("data,declared,expected", [
    (containers.make_jpeg(), "image/jpeg", "image/jpeg"),
    (containers.make_jpeg(), "IMAGE/JPEG; q=1", "image/jpeg"),
    (containers.make_png(), "image/png", "image/png"),
    (b"GIF89a" + bytes(20), "image/gif", "image/gif"),
    (b"RIFF\0\0\0\0WEBPVP8 " + bytes(10), "image/webp", "image/webp"),
    (bytes.fromhex("00000018") + b"ftypavif\0\0\0\0mif1avif" + bytes(8), "image/avif", "image/avif"),
    # Bytes that are not what they say, and types no browser should be handed as an image.
    (containers.make_jpeg(), "image/png", None),
    (containers.make_png(), "image/jpeg", None),
    (b'<svg xmlns="http://www.w3.org/2000/svg"/>', "image/svg+xml", None),
    (b"<html><img src=x onerror=alert(1)>", "image/jpeg", None),
    (bytes.fromhex("00000018") + b"ftypheic\0\0\0\0mif1heic" + bytes(8), "image/heic", None),
    (containers.make_jpeg(), None, None),
    (b"", "image/jpeg", None),
])
def test_only_a_raster_of_its_declared_type_is_shown(data, declared, expected):
    assert page.shown_type(data, declared) == expected


def test_an_asset_past_its_bound_is_not_shown():
    report = verified(SIGNED)
    with open(SIGNED, "rb") as f:
        data = f.read()
    large = data + bytes(page.ASSET_LIMIT)
    dom = Dom(report.to_html(large))
    assert dom.having("img") == [] and "too large to show here" in dom.text
    assert len(report.to_html(large)) < page.PAGE_BUDGET


def test_each_certificate_of_the_chain_by_its_names_and_validity():
    p = testpki.make_pki("ES256", slot=42)
    for cert in (p.leaf, p.intermediate, p.root):
        found = page.certificate(testpki.der(cert))
        cn = cert.subject.get_attributes_for_oid(testpki.NameOID.COMMON_NAME)[0].value
        assert found is not None and found.subject.endswith("CN=" + cn) and "O=" in found.subject
        assert found.not_before == cert.not_valid_before_utc.strftime("%Y-%m-%d %H:%M:%S UTC")
        assert found.not_after == cert.not_valid_after_utc.strftime("%Y-%m-%d %H:%M:%S UTC")
    der = testpki.der(p.leaf)
    # Cut short, or with a length that runs past its end: unreadable, never an error.
    for broken in (der[:40], der[:1], b"", b"\x30\x84\xff\xff\xff\xff" + der[6:], b"\x30\x80"):
        assert page.certificate(broken) is None


# ---- lineages ----


def _chain(generations):
    pki = testpki.make_pki("ES256", slot=43)
    oldest = standard_jpeg(pki, title="generation 0")
    older, labels, signatures = [oldest.manifest], [oldest.label], [oldest.signature]
    for generation in range(1, generations + 1):
        active, signed = links(labels[-1], older[-1], signatures[-1])
        parent = ingredient("parentOf", activeManifest=active, claimSignature=signed,
                            **{"dc:title": "generation %d" % (generation - 1)})
        m = standard_jpeg(pki, before=older, extra=[("c2pa.ingredient.v3", parent)],
                          title="generation %d" % generation)
        older.append(m.manifest)
        labels.append(m.label)
        signatures.append(m.signature)
    return embed(oldest.base, older), pki


@needs_browser
def test_a_deep_ingredient_chain_is_drawn_to_its_end(tmp_path):
    depth = 12
    asset, pki = _chain(depth)
    report = verified(asset, "image/jpeg", trust=pki.trust_pem.encode())
    dom = opened(tmp_path, report.to_html(asset))
    assert_inert(dom)
    cards = [a["id"] for a in dom.having("div") if "card" in a.get("class", "")]
    assert cards == ["c%d" % i for i in range(depth + 1)]
    # Each card's arrow leads to its parent's card, one row further down.
    assert [a["href"] for a in dom.having("a")] == ["#c%d" % i for i in range(1, depth + 1)]
    assert "ingredients %d steps down" % depth in dom.text
    assert "not shown" not in dom.text


def _store(manifests, active="m0"):
    raw = {"present": True, "validation_state": "Valid", "integrity": "valid", "mime_type": "image/jpeg",
           "verdict": {"ok": True, "reasons": []},
           "manifest_report": {"active_manifest": active, "manifests": manifests}}
    return quillmar_c2pa.Report(json.dumps(raw))


def _thumbnail(seed):
    # A JPEG of its own type, as large as a thumbnail may be.
    data = containers.make_jpeg(1, 1, seed=seed) + bytes(page.THUMBNAIL_LIMIT - 200)
    return {"label": "c2pa.thumbnail.claim.jpeg", "format": "image/jpeg", "size": len(data),
            "data": base64.b64encode(data).decode()}


def _link(label, title):
    return {"label": "c2pa.ingredient.v3", "data": {"relationship": "componentOf", "dc:title": title,
                                                    "activeManifest": {"url": "self#jumbf=/c2pa/" + label}}}


# Titles made to take the most room once escaped.
WIDE = '"' * 1000
# As many actions as a card shows, each described at length.
BUSY = {"label": "c2pa.actions.v2", "data": {"actions": [{"action": "c2pa.edited", "description": WIDE}] * 14}}


@pytest.mark.parametrize("shape", ["wide", "deep"])
def test_a_store_of_thousands_stays_within_bounds(tmp_path, shape):
    count = 3000
    manifests = {}
    if shape == "wide":
        manifests["m0"] = {"title": WIDE, "assertions": [_link("m%d" % i, WIDE) for i in range(1, count + 1)]}
        for i in range(1, count + 1):
            manifests["m%d" % i] = {"title": WIDE, "assertions": [_thumbnail(i)] if i < 40 else []}
    else:
        for i in range(count):
            manifests["m%d" % i] = {"title": WIDE, "assertions": ([_link("m%d" % (i + 1), WIDE)] if i + 1 < count
                                                                  else []) + ([_thumbnail(i)] if i < 40 else [])
                                    + ([BUSY] if i < 200 else [])}
    report = _store(manifests)
    text = report.to_html()
    assert len(text.encode()) <= page.PAGE_BUDGET
    dom = Dom(text)
    cards = [a for a in dom.having("div") if "card" in a.get("class", "")]
    assert 0 < len(cards) <= page.CARDS
    assert "and %d more manifests of the store not shown" % (count + (shape == "wide") - len(cards)) in dom.text
    if shape == "wide":
        assert "and %d more ingredients" % (count - page.LINKS) in dom.text
    # The thumbnails stop where their share of the page is spent.
    assert 0 < len(dom.having("img")) < 40


# ---- the command ----


def test_no_manifest_takes_the_page_file_name():
    report = _store({"index.html": {"assertions": [_thumbnail(1)]}}, active="index.html")
    assert [(r.folder, r.name) for r in views.resources(report)] == [("index-2.html", "c2pa.thumbnail.claim.jpeg")]


def test_the_command_writes_the_page_beside_the_report(tmp_path):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    when = "2026-06-01T00:00:00Z"
    alone = {"no_default_trust": True}
    out = subprocess.run([sys.executable, "-m", "quillmar_c2pa", "verify", SIGNED, "--trust", ROOT_PEM, "--time", when,
                          "--options", json.dumps(alone), "-o", str(tmp_path / "out")],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stderr == "%s: wrote report.json, index.html (open it in a browser) and 0 files beside them\n" % (
        tmp_path / "out")
    with open(SIGNED, "rb") as f:
        data = f.read()
    # The page is the library's, of the same verification and the bytes it verified.
    report = quillmar_c2pa.verify(SIGNED, trust=ROOT_PEM, validation_time=when,
                                  options=dict(alone, include_resources=True))
    written = (tmp_path / "out" / "index.html").read_text(encoding="utf-8")
    assert written == report.to_html(data)
    assert "data:image/jpeg;base64," + base64.b64encode(data).decode() in written
    # With the built-in lists in use too, the page names the one the signer chains to, as the line does.
    command = [sys.executable, "-m", "quillmar_c2pa", "verify", SIGNED, "--trust", ROOT_PEM]
    out = subprocess.run(command + ["-o", str(tmp_path / "both")], capture_output=True, text=True, env=env,
                         timeout=120)
    said = subprocess.run(command + ["-v"], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == said.returncode == 0, out.stderr + said.stderr
    line = band((tmp_path / "both" / "index.html").read_text(encoding="utf-8"))["line"]
    assert line == said.stderr.splitlines()[0] and "your anchor %s" % os.path.basename(ROOT_PEM) in line


# ---- every sample of the shared set ----


def _shared_samples():
    root = os.path.join(SHARED, "testdata")
    found = []
    for folder, _, files in sorted(os.walk(root)):
        found += [os.path.join(folder, f) for f in sorted(files) if not f.endswith((".json", ".md", ".pem"))]
    return found


@needs_browser
@pytest.mark.skipif(not _shared_samples(), reason="the shared sample assets (../shared/testdata) are missing")
def test_every_shared_sample_opens_without_a_console_message(tmp_path):
    for path in _shared_samples():
        with open(path, "rb") as f:
            data = f.read()
        report = verified(path)
        text = report.to_html(data)
        assert len(text.encode()) - 4 * len(data) // 3 - 4 <= page.PAGE_BUDGET, path
        said = band(text)["verdict"]
        assert said.split(" ")[0] in ("Trusted", "Valid", "Invalid", "No", "Not"), path
        assert_inert(opened(tmp_path, text, os.path.basename(path) + ".html"))


def test_the_page_says_when_and_by_what():
    report = verified(SIGNED, validation_time=datetime.datetime(2026, 6, 1, tzinfo=datetime.timezone.utc))
    dom = Dom(report.to_html())
    assert "2026-06-01T00:00:00" in dom.text and "quillmar-c2pa %s" % quillmar_c2pa.__version__ in dom.text
    assert "the built-in trust lists" in dom.text
    assert "caveat: revocation of the signing certificate was not checked" in dom.text
