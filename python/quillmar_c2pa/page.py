"""The report as one page of HTML that opens offline in a browser: the verdict first, then the asset, who
signed it and when, what it is, its provenance as cards with arrows to their ingredients, and every failure
and caveat in words.

Every text on the page comes from a file someone else wrote, so the page is built to be safe whatever it
says: each text escaped, no script and no event attribute, a Content-Security-Policy that lets the page fetch
nothing and run nothing (only its inline style and data: images), URLs shown as text, and only raster images
whose bytes are what their type says. It is bounded: at most `PAGE_BUDGET` bytes beside the asset's own."""

import base64
import html
import json
import re
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

from . import _native
from . import mime as types
from .verdict import (believable, catalogue, counting_codes, counting_failures, ingredient_failure,
                      manifest_report, optional_text, reasons, remote_store)
from .words import (NO_SIGNAL, UNVERIFIED, TrustContext, details, failure_text, product_finding_text, quoted,
                    lineage_signals, shown, signal_words, signals_summary, signing_date, signing_time, store_alone, summary,
                    trust_words, what_it_is, who_made_it)

# The raster types every browser shows; anything else (SVG, HTML, ...) is never put in an <img>.
IMAGE_TYPES = ("image/jpeg", "image/png", "image/gif", "image/webp", "image/avif")
ASSET_LIMIT = 8 * 1024 * 1024
# What the page may take beside the asset's bytes, and of that what the thumbnails may take (raw bytes,
# a third more as base64); the rest is text, cut where it would run past.
PAGE_BUDGET = 2 * 1024 * 1024
THUMBNAIL_BUDGET = 900 * 1024
THUMBNAIL_LIMIT = 300 * 1024
TEXT_BUDGET = 700 * 1024
# A text from the file is cut at this many characters; lists at these many items.
CUT = 240
CARDS = 80
LINKS = 24
ACTIONS = 12
SIGNALS = 16
CERTIFICATES = 8
FINDINGS = 60

CSP = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'"

# words: the verdict's first word, as the line gives it
NO_CREDENTIALS = "No content credentials"
NOT_IN_HAND = "Not in hand"
STORE_ALONE = "A manifest store without its asset"
# A signal of one manifest that is not believed; the whole file's is the line's own words (UNVERIFIED).
NOT_VERIFIED = "what this manifest says, not verified: "
NOT_VERIFIED_FILE = UNVERIFIED

STYLE = """
*{box-sizing:border-box}
body{margin:0;font:16px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:#1b1f24;background:#f3f4f6}
main{max-width:1180px;margin:0 auto;padding:0 16px 40px}
h2{font-size:1.15em;margin:0 0 8px}
code,.mono{font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:.86em;overflow-wrap:anywhere}
.band{padding:22px 24px;color:#fff}
.band p{margin:2px 0;max-width:1180px;overflow-wrap:anywhere}
.band .verdict{font-size:2.4em;font-weight:700;letter-spacing:.01em}
.band .what{font-size:1.45em;font-weight:600}
.band .who,.band .when{font-size:1.1em}
.band .why{font-size:1.3em;font-weight:600}
.band .line{margin-top:10px;opacity:.92}
.Trusted{background:#106b35}.Valid{background:#1f5f99}.Invalid{background:#a31b1b}
.None{background:#4b5563}.Remote{background:#8a5a00}
.top{display:grid;align-items:start;grid-template-columns:minmax(0,5fr) minmax(0,6fr);gap:16px;margin-top:16px}
@media (max-width:800px){.top{grid-template-columns:1fr}}
section{background:#fff;border:1px solid #d6d9de;border-radius:8px;padding:14px 16px;margin-top:16px}
.top section{margin-top:0}
.asset img{display:block;min-width:160px;max-width:100%;max-height:70vh;margin:0 auto;border-radius:4px}
.asset .caption{color:#4b5563;font-size:.9em;margin:8px 0 0}
.placeholder{display:flex;align-items:center;justify-content:center;min-height:200px;background:#e5e7eb;
 color:#374151;border-radius:4px;text-align:center;padding:16px;font-weight:600}
dl{display:grid;grid-template-columns:max-content minmax(0,1fr);gap:4px 14px;margin:0}
dt{color:#4b5563}dd{margin:0;overflow-wrap:anywhere}
table{border-collapse:collapse;width:100%;font-size:.9em}
td,th{border-top:1px solid #e5e7eb;padding:4px 6px;text-align:left;vertical-align:top;overflow-wrap:anywhere}
ul{margin:4px 0;padding-left:20px}li{overflow-wrap:anywhere}
.unverified{color:#8a1c1c;font-style:italic}
.band .unverified-band{font-style:italic}
.gen{display:flex;flex-wrap:wrap;gap:12px;align-items:flex-start}
.genlabel{color:#4b5563;font-size:.85em;margin:4px 0 6px}
.down{text-align:center;font-size:1.6em;line-height:1;color:#6b7280;margin:6px 0}
.card{width:270px;border:2px solid #9ca3af;border-radius:8px;padding:10px;background:#fafafa}
.card.good{border-color:#1f5f99}.card.bad{border-color:#a31b1b;background:#fff5f5}.card.bare{border-style:dashed}
.card .thumb{height:130px;display:flex;align-items:center;justify-content:center;background:#e5e7eb;
 border-radius:4px;margin-bottom:6px;overflow:hidden;color:#4b5563;font-size:.85em;text-align:center}
.card .thumb img{max-width:100%;max-height:130px}
.card .thumb.none{height:auto;padding:8px}
.card .title{font-weight:700;overflow-wrap:anywhere}
.card .state{font-weight:600}.card p{margin:3px 0;font-size:.9em;overflow-wrap:anywhere}
.card .num{color:#6b7280;font-weight:400}
.arrows{list-style:none;padding:0;margin:6px 0 0;border-top:1px solid #e5e7eb}
.arrows li{font-size:.88em;margin-top:3px}
.arrows li::before{content:"\\2192\\00a0";font-weight:700;color:#374151}
.arrows a{color:#1f4f82}
.muted{color:#6b7280}
"""


def _t(text: Any, cut: int = CUT) -> str:
    """Outside text as HTML text: its control and format characters as escapes (as on the line), cut,
    then escaped."""
    said = shown(text)
    if len(said) > cut:
        said = said[:cut] + "\u2026"
    return html.escape(said, quote=True)


def _plain(words: str) -> str:
    """Words that hold outside text already made safe by words.py (escaped controls), as HTML text."""
    return html.escape(words if len(words) <= 4 * CUT else words[:4 * CUT] + "\u2026", quote=True)


def _more(count: int, noun: str) -> str:
    return "and %d more %s%s" % (count, noun, "" if count == 1 else "s")


# ---- images ----


def shown_type(data: bytes, declared: Any) -> Optional[str]:
    """The raster type a browser may be given these bytes as: what they sniff as, when that is one of
    IMAGE_TYPES and agrees with the type they are declared to be; else None."""
    if not isinstance(declared, str):
        return None
    found = types.sniff(bytes(data[:4096]))
    said = declared.split(";", 1)[0].strip().lower()
    return found if found in IMAGE_TYPES and found == said else None


def _img(data: bytes, kind: str, alt: str) -> str:
    return '<img alt="%s" src="data:%s;base64,%s">' % (html.escape(alt, quote=True), kind,
                                                        base64.b64encode(data).decode("ascii"))


class _Budget:
    """What is left of the thumbnails' share of the page."""

    def __init__(self) -> None:
        self.left = THUMBNAIL_BUDGET

    def take(self, data: Optional[bytes], declared: Any) -> Optional[str]:
        """The image's type when it may be shown and fits what is left, which it then takes."""
        if data is None or len(data) > THUMBNAIL_LIMIT or len(data) > self.left:
            return None
        kind = shown_type(data, declared)
        if kind is not None:
            self.left -= len(data)
        return kind


_CLAIM_THUMBNAIL = re.compile(r"^c2pa\.thumbnail\.claim(\.[^_]*)?$")
_JUMBF = re.compile(r"^self#jumbf=(?:/?c2pa/([^/]+)/)?c2pa\.assertions/(.+)$")


class _Ingredient:
    """An ingredient assertion, as the page reads it: the manifest it links to by the verifier's own rule."""

    def __init__(self, label: str, data: Dict[str, Any]) -> None:
        self.label = label
        self.raw = data
        self.title = optional_text(data.get("dc:title"))
        self.format = optional_text(data.get("dc:format"))
        self.relationship = optional_text(data.get("relationship"))
        self.manifest_label = _native.ingredient_manifest_label(json.dumps(data))


class _Manifest:
    """One manifest of the report's store, read from its dictionary."""

    def __init__(self, label: str, raw: Dict[str, Any]) -> None:
        self.label = label
        self.raw = raw
        listed = raw.get("assertions")
        self.assertions = [a for a in listed if isinstance(a, dict) and isinstance(a.get("label"), str)] \
            if isinstance(listed, list) else []
        self.title = optional_text(raw.get("title"))
        info = raw.get("signature_info")
        self.signature: Dict[str, Any] = info if isinstance(info, dict) else {}
        self._ingredients: Optional[List[_Ingredient]] = None

    @property
    def generator(self) -> Optional[str]:
        info = self.raw.get("claim_generator_info")
        first = info[0] if isinstance(info, list) and info else info
        first = first if isinstance(first, dict) else {}
        name, version = optional_text(first.get("name")), optional_text(first.get("version"))
        return "%s %s" % (name, version) if name and version else name

    @property
    def ingredients(self) -> List[_Ingredient]:
        if self._ingredients is None:
            self._ingredients = [_Ingredient(a["label"], a["data"]) for a in self.assertions
                                 if _native.assertion_label(a["label"])[1] == "ingredient"
                                 and isinstance(a.get("data"), dict)]
        return self._ingredients

    def resource(self, label: str) -> Optional[Tuple[bytes, Any]]:
        """The bytes and the declared type of the file kept whole under this assertion label."""
        for a in self.assertions:
            if a["label"] == label and isinstance(a.get("size"), int) and isinstance(a.get("data"), str):
                try:
                    return base64.b64decode(a["data"], validate=True), a.get("format")
                except ValueError:
                    return None
        return None

    def thumbnail(self) -> Optional[Tuple[bytes, Any]]:
        for a in self.assertions:
            if _CLAIM_THUMBNAIL.match(_native.assertion_label(a["label"])[0]) and isinstance(a.get("size"), int):
                return self.resource(a["label"])
        return None


def _ingredient_thumbnail(holder: _Manifest, ingredient: _Ingredient,
                          store: Mapping[str, _Manifest]) -> Optional[Tuple[bytes, Any]]:
    """The thumbnail an ingredient assertion points to, in its holder's manifest or the one its URL names."""
    ref = ingredient.raw.get("thumbnail")
    url = ref.get("url") if isinstance(ref, dict) else None
    found = _JUMBF.match(url) if isinstance(url, str) else None
    if found is None:
        return None
    where = store.get(found.group(1)) if found.group(1) else holder
    return where.resource(found.group(2)) if where is not None else None


def _recorded(ingredient: _Ingredient) -> List[str]:
    """The failures the ingredient's signer recorded of its manifest (the old lists mixed successes in)."""
    recorded = ingredient.raw.get("validationResults")
    active = recorded.get("activeManifest") if isinstance(recorded, dict) else None
    entries = active.get("failure") if isinstance(active, dict) else ingredient.raw.get("validationStatus")
    known = catalogue().codes
    codes: List[str] = []
    for e in entries if isinstance(entries, list) else []:
        code = e.get("code") if isinstance(e, dict) else None
        row = known.get(code) if isinstance(code, str) else None
        if isinstance(code, str) and code not in codes and (row is None or row.kind != "success"):
            codes.append(code)
    return codes


# words: an action and its source, as the tree says them
def action_words(entry: Any) -> Optional[str]:
    if not isinstance(entry, dict) or not isinstance(entry.get("action"), str):
        return None
    name: str = entry["action"]
    words = name[len("c2pa."):].replace("_", " ").replace(".", ", ") if name.startswith("c2pa.") else name
    source = entry.get("digitalSourceType")
    if isinstance(source, str) and source:
        term = source.rstrip("/").rsplit("/", 1)[-1]
        words += " (from %s)" % re.sub(r"(?<=[a-z])(?=[A-Z])", " ", term).lower()
    return words


# ---- certificates: just enough DER to name each certificate of the chain and its validity ----


def _tlv(data: bytes, at: int) -> Tuple[int, int, int]:
    """(tag, start of contents, end) of the DER item at `at`; ValueError past the bytes."""
    if at + 2 > len(data):
        raise ValueError("short")
    tag, first = data[at], data[at + 1]
    at += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or at + count > len(data):
            raise ValueError("length")
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    if at + length > len(data):
        raise ValueError("long")
    return tag, at, at + length


def _children(data: bytes, start: int, end: int) -> List[Tuple[int, int, int]]:
    items, at = [], start
    while at < end:
        item = _tlv(data[:end], at)
        items.append(item)
        at = item[2]
    return items


_NAME_KEYS = {bytes.fromhex("550403"): "CN", bytes.fromhex("55040a"): "O", bytes.fromhex("55040b"): "OU",
              bytes.fromhex("550406"): "C"}


def _name(data: bytes, start: int, end: int) -> str:
    parts = []
    for _, s, e in _children(data, start, end):  # each RDN, a SET
        for _, s2, e2 in _children(data, s, e):  # each attribute, a SEQUENCE
            pair = _children(data, s2, e2)
            if len(pair) < 2 or pair[0][0] != 0x06:
                continue
            key = _NAME_KEYS.get(data[pair[0][1]:pair[0][2]])
            tag, vs, ve = pair[1]
            if key is None:
                continue
            raw = data[vs:ve]
            value = raw.decode("utf-16-be", "replace") if tag == 0x1E else raw.decode("utf-8", "replace")
            parts.append("%s=%s" % (key, value))
    return ", ".join(parts)


def _time(data: bytes, item: Tuple[int, int, int]) -> str:
    tag, s, e = item
    text = data[s:e].decode("ascii", "replace")
    if tag == 0x17 and re.match(r"^\d{12}Z$", text):
        year = int(text[:2])
        text = ("19" if year >= 50 else "20") + text
    elif not (tag == 0x18 and re.match(r"^\d{14}Z$", text)):
        return text
    return "%s-%s-%s %s:%s:%s UTC" % (text[:4], text[4:6], text[6:8], text[8:10], text[10:12], text[12:14])


class Certificate(NamedTuple):
    subject: str
    issuer: str
    not_before: str
    not_after: str


def certificate(der: bytes) -> Optional[Certificate]:
    """The subject, issuer and validity of a DER certificate, or None where it cannot be read so far."""
    try:
        _, s, e = _tlv(der, 0)
        _, ts, te = _children(der, s, e)[0]
        fields = _children(der, ts, te)
        if fields and fields[0][0] == 0xA0:  # the explicit version
            fields = fields[1:]
        issuer, validity, subject = fields[2], fields[3], fields[4]
        times = _children(der, validity[1], validity[2])
        return Certificate(_name(der, subject[1], subject[2]), _name(der, issuer[1], issuer[2]),
                           _time(der, times[0]), _time(der, times[1]))
    except (ValueError, IndexError):
        return None


# ---- words the page says of the verdict ----


def verdict_word(report: Mapping[str, Any]) -> Tuple[str, str]:
    """The verdict's first words as the line starts, and the band's colour class."""
    if report.get("present") is False:
        return NO_CREDENTIALS, "None"
    if remote_store(report) is not None:
        return NOT_IN_HAND, "Remote"
    state = str(report.get("validation_state"))
    if store_alone(report) and state in ("Trusted", "Valid") and ingredient_failure(report) is None \
            and not counting_failures(report):
        # Sound in itself, as the line says, but it vouches for no bytes here: not a believed file's band.
        return STORE_ALONE, "Remote"
    if not believable(report):
        return "Invalid", "Invalid"
    return state, state if state in ("Trusted", "Valid") else "Valid"


def _signal_list(output: Any) -> List[str]:
    said = []
    for key in ("localInceptions", "localTransformations"):
        listed = output.get(key) if isinstance(output, dict) else None
        for s in listed if isinstance(listed, list) else []:
            if isinstance(s, dict):
                said.append(signal_words(s.get("trait"), s.get("reportText")))
    return said


def _signals_html(said: List[str], believed: bool, whole_file: bool = False) -> str:
    if not said:
        return '<span class="muted">%s</span>' % _plain(NO_SIGNAL)
    more = " " + _more(len(said) - SIGNALS, "signal") if len(said) > SIGNALS else ""
    text = _plain(", ".join(said[:SIGNALS]) + more)
    if believed:
        return text
    return '<span class="unverified">%s%s</span>' % (_plain(NOT_VERIFIED_FILE if whole_file else NOT_VERIFIED), text)


# ---- the page ----


class _Card(NamedTuple):
    number: int
    depth: int
    manifest: Optional[_Manifest]
    holder: Optional[_Manifest]
    ingredient: Optional[_Ingredient]


class _Page:
    def __init__(self, raw: Mapping[str, Any], asset: Optional[bytes], name: Optional[str], notes: Sequence[str],
                 context: TrustContext) -> None:
        self.raw = raw
        self.asset = asset
        self.name = name
        self.notes = notes
        self.context = context
        self.images = _Budget()
        described = manifest_report(raw).get("manifests")
        self.store = {str(k): _Manifest(str(k), m) for k, m in described.items() if isinstance(m, dict)} \
            if isinstance(described, dict) else {}
        self.active = self.store.get(str(manifest_report(raw).get("active_manifest")))
        results = manifest_report(raw).get("validation_results")
        deltas = results.get("ingredientDeltas") if isinstance(results, dict) else None
        self.deltas = {d["ingredientAssertionURI"]: d.get("validationDeltas") for d in
                       (deltas if isinstance(deltas, list) else []) if isinstance(d, dict)
                       and isinstance(d.get("ingredientAssertionURI"), str)}
        failing = ingredient_failure(raw) or {}
        self.failing_uri, self.failing_code = failing.get("ingredient_uri"), failing.get("code")
        self.text = 0
        self._cards: Optional[List[_Card]] = None

    # -- the band --

    def band(self) -> str:
        word, kind = verdict_word(self.raw)
        believed = believable(self.raw)
        parts = ['<p class="verdict">%s</p>' % _plain(word)]
        why = reasons(self.raw)
        if not believed and why and self.raw.get("present") is not False and remote_store(self.raw) is None:
            parts.append('<p class="why">%s</p>' % _plain(failure_text(why[0].get("code"), self.raw)))
        if self.raw.get("present") is not False and remote_store(self.raw) is None:
            inceptions = self.raw.get("signals")
            if believed:
                what = what_it_is(self.raw)
            else:
                what = self._lineage_words() if isinstance(inceptions, dict) else None
            if what is not None:
                parts.append('<p class="what">%s</p>' % (
                    _plain(what) if believed else '<span class="unverified-band">%s</span>' %
                    _plain(NOT_VERIFIED_FILE + what)))
            who = self._who()
            if who:
                parts.append('<p class="who">%s</p>' % _plain(who))
            date = signing_date(self.raw)
            if date:
                parts.append('<p class="when">signed %s</p>' % _plain(date))
        line = summary(self.raw, self.name, self.notes, self.context)
        parts.append('<p class="line"><code>%s</code></p>' % _plain(line))
        return '<header class="band %s">%s</header>' % (kind, "".join(parts))

    def _lineage_words(self) -> str:
        """The lineage's signals in the table's words, unmarked: the caller marks them once."""
        inceptions, transformations = lineage_signals(self.raw)
        said = [signal_words(s.get("trait"), s.get("reportText")) for s in inceptions + transformations]
        return ", ".join(said) if said else NO_SIGNAL

    def _who(self) -> Optional[str]:
        """Who made it: the line's words for a believed file; of a failing one, the signer's product or
        name marked as what the file says."""
        if believable(self.raw):
            return who_made_it(self.raw, self.context)
        product = self.raw.get("conforming_product")
        if isinstance(product, dict) and product.get("name"):
            level = product.get("assurance_level")
            said = quoted(product["name"]) + (", conforming product level %s" % shown(level)
                                              if isinstance(level, int) else ", a conforming product")
            return "signed by %s, not verified" % said
        common = optional_text((self.active.signature if self.active else {}).get("common_name"))
        return "signer " + quoted(common) if common else None

    # -- the asset --

    def picture(self) -> str:
        mime = str(self.raw.get("mime_type") or "")
        name = types.type_name(mime) if mime else "unknown type"
        if self.asset is not None and len(self.asset) <= ASSET_LIMIT:
            kind = shown_type(self.asset, mime)
            if kind is not None:
                return self._figure(_img(self.asset, kind, "the asset"), "the asset itself (%s, %s bytes)" % (
                    _t(mime), len(self.asset)))
        thumb = self.active.thumbnail() if self.active is not None else None
        kind = self.images.take(thumb[0], thumb[1]) if thumb is not None else None
        if thumb is not None and kind is not None:
            return self._figure(_img(thumb[0], kind, "the claim thumbnail"),
                                "the thumbnail its manifest carries, not the asset itself")
        if store_alone(self.raw):
            said = "a manifest store given alone: no asset to show"
        elif self.asset is not None and len(self.asset) > ASSET_LIMIT:
            said = "%s, too large to show here" % _t(name)
        else:
            said = "%s (%s): no picture of it to show" % (_t(name), _t(mime))
        return self._figure('<div class="placeholder">%s</div>' % said, "")

    @staticmethod
    def _figure(inner: str, caption: str) -> str:
        cap = '<p class="caption">%s</p>' % caption if caption else ""
        return '<section class="asset"><h2>The asset</h2>%s%s</section>' % (inner, cap)

    # -- who signed, and when --

    def signer(self) -> str:
        rows: List[Tuple[str, str]] = []
        active = self.active
        if active is None:
            said = "the file carries no content credentials" if self.raw.get("present") is False else \
                "no manifest in hand names a signer"
            return '<section class="signer"><h2>Who signed it, and when</h2><p>%s</p></section>' % said
        signer = active.signature if active is not None and active.signature else None
        if signer is not None:
            rows.append(("signer", _t(optional_text(signer.get("common_name")) or "not named")))
            if optional_text(signer.get("issuer")):
                rows.append(("issued by", _t(signer["issuer"])))
        product = self.raw.get("conforming_product")
        if isinstance(product, dict):
            rows.append(("conforming product", self._product(product)))
        if self.raw.get("present") is not False:
            rows.append(("trust", _plain(("the signer " if signer is not None else "") + trust_words(
                self.raw, self.context))))
        info = active.raw.get("signature_info") if active is not None else None
        when = signing_time(info)
        rows.append(("when", _plain(when) if when else "the signature states no time of signing"))
        chain = self._chain(info)
        body = "<dl>%s</dl>%s" % ("".join("<dt>%s</dt><dd>%s</dd>" % r for r in rows), chain)
        return '<section class="signer"><h2>Who signed it, and when</h2>%s</section>' % body

    def _product(self, product: Mapping[str, Any]) -> str:
        said = _t(product.get("name") or "unnamed")
        if product.get("organisation"):
            said += " of " + _t(product["organisation"])
        level, top = product.get("assurance_level"), product.get("max_assurance_level")
        if isinstance(level, int):
            said += ", assurance level %d" % level + (" of at most %d" % top if isinstance(top, int) else "")
        said += ", record %s (%s)" % (_t(product.get("record_id")), _t(product.get("status")))
        if not believable(self.raw):
            said += ' <span class="unverified">not verified: the file fails</span>'
        findings = product.get("findings")
        if isinstance(findings, list) and findings:
            said += "<ul>%s</ul>" % "".join("<li>%s</li>" % _plain(product_finding_text(f))
                                            for f in findings[:FINDINGS])
        return said

    def _chain(self, info: Any) -> str:
        chain = info.get("certificates") if isinstance(info, dict) else None
        if not isinstance(chain, list):
            return ""
        rows = []
        for b64 in chain[:CERTIFICATES]:
            try:
                found = certificate(base64.b64decode(str(b64), validate=True))
            except ValueError:
                found = None
            if found is None:
                rows.append('<tr><td colspan="3">a certificate that cannot be read</td></tr>')
            else:
                rows.append("<tr><td>%s</td><td>%s</td><td>%s to %s</td></tr>" % (
                    _t(found.subject), _t(found.issuer), _t(found.not_before), _t(found.not_after)))
        more = "<p>%s</p>" % _more(len(chain) - CERTIFICATES, "certificate") if len(chain) > CERTIFICATES else ""
        return ('<h2 style="margin-top:12px">The certificate chain, the signer first</h2><table><tr><th>subject'
                '</th><th>issuer</th><th>valid</th></tr>%s</table>%s' % ("".join(rows), more))

    # -- what it is --

    def what(self) -> str:
        signals = self.raw.get("signals")
        if self.raw.get("present") is False:
            body = "<p>The file carries no content credentials: this says nothing of how it was made.</p>"
        elif not isinstance(signals, dict):
            body = "<p>The provenance signals were not evaluated.</p>"
        else:
            believed = believable(self.raw)
            rows = []
            for card in self.cards()[:FINDINGS]:
                if card.manifest is not None:
                    said = _signal_list(card.manifest.raw.get("signals"))
                    rows.append("<li><b>%s</b> <span class=\"num\">#%d</span>: %s</li>" % (
                        self._title(card), card.number, _signals_html(said, not self._failing(card))))
            # A believed file's lineage marks each signal no believed manifest says; a failing file's, once.
            whole = _signals_html([signals_summary(self.raw, plain=False) if believed else self._lineage_words()],
                                  believed, True)
            body = "<p>The whole lineage: %s</p><ul>%s</ul>" % (whole, "".join(rows))
        return '<section class="what"><h2>What it is</h2>%s</section>' % body

    # -- the provenance --

    def cards(self) -> List[_Card]:
        """The cards in the order a walk from the active manifest meets them, each manifest once."""
        if self._cards is not None:
            return self._cards
        found: List[_Card] = []
        if self.active is not None:
            found.append(_Card(0, 0, self.active, None, None))
        seen = {self.active.label} if self.active is not None else set()
        at = 0
        while at < len(found) and len(found) < CARDS:
            holder = found[at].manifest
            at += 1
            if holder is None:
                continue
            for ingredient in holder.ingredients[:LINKS]:
                below = self._below(ingredient)
                if below is not None and below.label in seen:
                    continue
                if len(found) >= CARDS:
                    break
                if below is not None:
                    seen.add(below.label)
                found.append(_Card(len(found), found[at - 1].depth + 1, below, holder, ingredient))
        self._cards = found
        return found

    def _below(self, ingredient: _Ingredient) -> Optional[_Manifest]:
        return self.store.get(ingredient.manifest_label) if ingredient.manifest_label is not None else None

    def _failing(self, card: _Card) -> bool:
        return self._state(card)[1]

    def _state(self, card: _Card) -> Tuple[str, bool]:
        """A card's verdict in words, and whether what its manifest says is not to be believed: the file's
        for the active manifest; an ingredient's that fails now, or whose signer recorded a failure that
        counts (one recorded that does not count, an untrusted signer, leaves it believed)."""
        if card.holder is None or card.ingredient is None:
            return verdict_word(self.raw)[0], not believable(self.raw)
        return self._ingredient_state(card.holder, card.ingredient)

    # words: an ingredient's verdict, as the tree says it
    def _ingredient_state(self, holder: _Manifest, ingredient: _Ingredient) -> Tuple[str, bool]:
        uri = _native.assertion_uri(holder.label, ingredient.label)
        if ingredient.manifest_label is None:
            return "no content credentials", False
        if ingredient.manifest_label not in self.store:
            return "Invalid: its manifest is missing from the store", True
        if uri == self.failing_uri:
            return "Invalid: " + failure_text(self.failing_code, self.raw), True
        delta = self.deltas.get(uri)
        if not isinstance(delta, dict):
            return "not checked", False
        # As the verdict judged them: what the ingredient recorded, or lost by right, does not count.
        failed = counting_codes(delta.get("failure"))
        if failed:
            more = ", and %d more" % (len(failed) - 1) if len(failed) > 1 else ""
            return "Invalid: " + failure_text(failed[0], self.raw) + more, True
        recorded = _recorded(ingredient)
        if recorded:
            known = catalogue().codes
            return "Invalid, as its signer recorded: " + ", ".join(shown(c) for c in recorded), any(
                known[c].counts.get("default") is not False if c in known else True for c in recorded)
        return "Valid", False

    def _title(self, card: _Card) -> str:
        title = card.manifest.title if card.manifest is not None else None
        if not title and card.ingredient is not None:
            title = card.ingredient.title
        return _t(title) if title else ("this asset" if card.holder is None else "untitled")

    def provenance(self) -> str:
        cards = self.cards()
        if not cards:
            return ""
        number_of: Dict[Any, int] = {c.manifest.label: c.number for c in cards if c.manifest is not None}
        number_of.update({(c.holder.label, c.ingredient.label): c.number for c in cards
                          if c.manifest is None and c.holder is not None and c.ingredient is not None})
        rows: List[List[str]] = []
        for card in cards:
            html_card = self.card(card, number_of)
            if self.text + len(html_card) > TEXT_BUDGET:
                break
            self.text += len(html_card)
            while len(rows) <= card.depth:
                rows.append([])
            rows[card.depth].append(html_card)
        out = []
        for depth, row in enumerate(rows):
            if depth:
                out.append('<div class="down" aria-hidden="true">\u2193</div>')
            label = "the asset's manifest" if depth == 0 else (
                "its ingredients" if depth == 1 else "ingredients %d steps down" % depth)
            out.append('<p class="genlabel">%s</p><div class="gen">%s</div>' % (label, "".join(row)))
        shown_cards = sum(len(r) for r in rows)
        left = len(self.store) - sum(1 for c in cards[:shown_cards] if c.manifest is not None)
        if left > 0:
            out.append("<p>%s of the store not shown</p>" % _more(left, "manifest"))
        return '<section class="provenance"><h2>Provenance</h2>%s</section>' % "".join(out)

    def card(self, card: _Card, number_of: Mapping[Any, int]) -> str:
        manifest = card.manifest
        state, failing = self._state(card)
        thumb = manifest.thumbnail() if manifest is not None else None
        if thumb is None and card.holder is not None and card.ingredient is not None:
            thumb = _ingredient_thumbnail(card.holder, card.ingredient, self.store)
        kind = self.images.take(thumb[0], thumb[1]) if thumb is not None else None
        picture = _img(thumb[0], kind, "thumbnail") if thumb is not None and kind is not None else (
            _t(card.ingredient.format) if card.ingredient is not None and card.ingredient.format else "no thumbnail")
        parts = ['<div class="thumb%s">%s</div>' % ("" if kind is not None and thumb is not None else " none", picture),
                 '<p class="title">%s <span class="num">#%d</span></p>' % (self._title(card), card.number)]
        if card.ingredient is not None and card.ingredient.relationship:
            parts.append('<p class="muted">%s</p>' % _t(card.ingredient.relationship))
        parts.append('<p class="state">%s</p>' % _plain(state))
        if manifest is None:
            cls = "bare"
        else:
            cls = "bad" if failing else "good"
            parts += self._about(manifest, failing)
        links = []
        ingredients = manifest.ingredients if manifest is not None else ()
        holder = manifest.label if manifest is not None else ""
        for ingredient in ingredients[:LINKS]:
            below = self._below(ingredient)
            target = number_of.get(below.label if below is not None else (holder, ingredient.label))
            title = _t(ingredient.title) if ingredient.title else "an ingredient"
            if target is not None:
                links.append('<li><a href="#c%d">#%d %s</a></li>' % (target, target, title))
            else:
                links.append("<li>%s</li>" % title)
        if len(ingredients) > LINKS:
            links.append("<li>%s</li>" % _more(len(ingredients) - LINKS, "ingredient"))
        if links:
            parts.append('<ul class="arrows">%s</ul>' % "".join(links))
        return '<div class="card %s" id="c%d">%s</div>' % (cls, card.number, "".join(parts))

    def _about(self, manifest: _Manifest, failing: bool) -> List[str]:
        parts = []
        product = manifest.raw.get("conforming_product")
        signer = optional_text(manifest.signature.get("common_name"))
        if isinstance(product, dict) and product.get("name"):
            parts.append("<p>by %s</p>" % _t(product["name"]))
        elif signer:
            parts.append("<p>signed by %s</p>" % _t(signer))
        if manifest.generator:
            parts.append('<p class="muted">made with %s</p>' % _t(manifest.generator))
        parts.append("<p>%s</p>" % _signals_html(_signal_list(manifest.raw.get("signals")), not failing))
        done, count = self._actions(manifest)
        if done:
            more = " " + _more(count - len(done), "action") if count > len(done) else ""
            parts.append("<p>actions: %s%s</p>" % ("; ".join(done), more))
        return parts

    @staticmethod
    def _actions(manifest: _Manifest) -> Tuple[List[str], int]:
        """The first actions in words, with their descriptions, and how many there are."""
        found: List[str] = []
        count = 0
        for a in manifest.assertions:
            data = a.get("data")
            if _native.assertion_label(a["label"])[1] != "actions" or not isinstance(data, dict):
                continue
            listed = data.get("actions")
            for entry in listed if isinstance(listed, list) else []:
                words = action_words(entry)
                if words is None:
                    continue
                count += 1
                if len(found) < ACTIONS:
                    described = entry.get("description")
                    found.append(_t(words) + (" (%s)" % _t(described) if isinstance(described, str) and described
                                              else ""))
        return found, count

    # -- what failed, and the facts of the run --

    def findings(self) -> str:
        kinds = ("failed: ", "caveat: ", "not counted: ", "note: ")
        lines = [d for d in details(self.raw) if d.startswith(kinds)]
        items = ["<li>%s</li>" % _plain(d) for d in lines[:FINDINGS]]
        if len(lines) > FINDINGS:
            items.append("<li>%s</li>" % _more(len(lines) - FINDINGS, "finding"))
        items += ["<li>note: %s</li>" % _t(n) for n in self.notes]
        body = "<ul>%s</ul>" % "".join(items) if items else "<p>Nothing failed, and nothing is uncertain.</p>"
        trust = self.raw.get("trust")
        trust = trust if isinstance(trust, dict) else {}
        from . import __version__
        facts = [("validation time", _t(trust.get("validation_time") or "not stated")),
                 ("trust material", _plain(self._material(trust.get("basis")))),
                 ("type read as", _t(self.raw.get("mime_type"))),
                 ("verifier", "quillmar-c2pa %s" % _t(__version__))]
        rows = "".join("<dt>%s</dt><dd>%s</dd>" % f for f in facts)
        return ('<section class="findings"><h2>What failed or is uncertain</h2>%s<dl style="margin-top:10px">%s'
                '</dl></section>' % (body, rows))

    def _material(self, basis: Any) -> str:
        names = [shown(s.name) for s in self.context.sources if s.name]
        yours = "your trust files (%s)" % ", ".join(names) if names else "the trust material you gave"
        return {"bundled_static_material": "the built-in trust lists",
                "caller_supplied_static_material": yours,
                "bundled_and_caller_supplied_static_material": yours + " and the built-in trust lists",
                "none": "no trust list"}.get(str(basis), "not stated")

    def write(self) -> str:
        title = "%s: %s" % (verdict_word(self.raw)[0], shown(self.name or "the asset"))
        top = '<div class="top">%s<div>%s</div></div>' % (self.picture(), self.signer())
        body = self.band() + "<main>" + top + self.what() + self.provenance() + self.findings() + "</main>"
        return ('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
                '<meta http-equiv="Content-Security-Policy" content="%s">'
                '<meta name="viewport" content="width=device-width, initial-scale=1">'
                '<title>%s</title><style>%s</style></head><body>%s</body></html>\n'
                % (CSP, _t(title, 2 * CUT), STYLE, body))


def page(report: Mapping[str, Any], asset: Optional[Union[bytes, bytearray, memoryview]] = None,
         name: Optional[str] = None, notes: Sequence[str] = (), trust: Optional[TrustContext] = None) -> str:
    """The report's dictionary as one self-contained HTML page; `name`, `notes` and `trust` as for the
    summary line. `asset` is the verified file's bytes: shown when they are an image a browser reads (JPEG,
    PNG, GIF, WebP or AVIF of at most 8 MiB, of its declared type); otherwise the page shows the claim's
    thumbnail, or a placeholder naming the type."""
    data = bytes(asset) if asset is not None else None
    return _Page(report, data, name, notes, trust or TrustContext()).write()

