"""The report of one verification, read: its verdicts, the failures that count, and the manifests with
their signers, assertions, ingredients and thumbnails.

Which field answers "can I believe this file": `ok`, the module's verdict (`verdict` gives its reasons).
`state` is the C2PA validation state of the active manifest alone, and it stays "Valid" or "Trusted" where an
ingredient's manifest fails now that its child recorded no failure of (`ingredient_failure`, a tampered
ancestor). `ok` is false for it, as the command's exit status is 1.
"""

import base64
import json
import re
from datetime import datetime, timedelta, timezone
from typing import Any, Dict, FrozenSet, List, Literal, Mapping, NamedTuple, Optional, Sequence, Tuple, cast, get_args

from . import _native
from .errors import InvalidArgument
# What the dictionary says of the verdict is read below both this module and words (the summary line).
from .verdict import (RemoteStore, believable, caveats, counting_codes, counting_failures,  # noqa: F401
                      ingredient_failure, manifest_report, reasons, remote_link, remote_store)
from .verdict import optional_text as _text
from .words import TrustContext, signal_id, signal_words, signals_summary, summary

# Matched against the label a thumbnail's label is an instance of (_native.assertion_label).
_CLAIM_THUMBNAIL = re.compile(r"^c2pa\.thumbnail\.claim(\.[^_]*)?$")


# ---- the objects ----


def parse_time(text: Any) -> Optional[datetime]:
    """An RFC 3339 time of the report as an aware datetime (fractions past microseconds cut), or None."""
    if not isinstance(text, str):
        return None
    found = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$", text)
    if found is None:
        return None
    whole, fraction, zone = found.groups()
    try:
        when = datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S")
    except ValueError:
        return None
    if fraction:
        when = when.replace(microsecond=int(fraction[:6].ljust(6, "0")))
    if zone == "Z":
        return when.replace(tzinfo=timezone.utc)
    sign = 1 if zone[0] == "+" else -1
    offset = timedelta(hours=int(zone[1:3]), minutes=int(zone[4:6]))
    return when.replace(tzinfo=timezone(sign * offset))


# Where the time of signing comes from: a time stamp by an authority on a trust list in use, one by an
# authority on none, or what the signer says of itself.
TimeSource = Literal["timestamp", "untrusted_timestamp", "claimed"]
_TIME_SOURCES = get_args(TimeSource)


class Signer(NamedTuple):
    """Who signed a manifest, from the signer's certificate, and when: `time_source` says who gives the
    time, `time_stamp_authority` names the time stamp's authority (from its certificate)."""

    common_name: Optional[str]
    issuer: Optional[str]  # the organisation that issued the signer's certificate
    alg: Optional[str]
    serial_number: Optional[str]  # decimal
    time: Optional[datetime]
    time_source: Optional[TimeSource]
    time_stamp_authority: Optional[str] = None


class Assertion(NamedTuple):
    """One assertion: `data` is its decoded content; for a file kept whole (a thumbnail) `format`, `size`
    and `sha256` describe it and `data` is its base64 text when the report carries resources."""

    label: str
    data: object  # JSON values: narrow them with isinstance
    format: Optional[str] = None
    size: Optional[int] = None
    sha256: Optional[str] = None

    @property
    def is_resource(self) -> bool:
        return self.size is not None


class Thumbnail(NamedTuple):
    data: bytes
    format: Optional[str]


def resource_bytes(assertion: Assertion) -> bytes:
    """The bytes of a file kept whole in an assertion; an error when the report does not carry them."""
    if isinstance(assertion.data, str):
        return base64.b64decode(assertion.data)
    if assertion.data is None:
        raise InvalidArgument("the report carries no resource bytes: verify with options "
                              "{\"include_resources\": true}")
    raise InvalidArgument("%s is too large for the report: its bytes are left out" % assertion.label)


# ---- what the asset is ----


SignalKind = Literal["inception", "transformation"]


class Signal(NamedTuple):
    """One provenance signal a manifest fired: `id` as the signals rubric names it ("capturedMedia",
    "perceptibleGenAI", ...), `words` what it means, `report_text` the rubric's own text, `multiple` whether
    it fired more than once in that manifest."""

    id: str
    kind: SignalKind
    words: str
    report_text: str
    multiple: bool


class SignalsManifest:
    """One manifest of the signals output: who asserted it, its format, its own signals and its
    ingredients. `pseudo` is an ingredient without a manifest of its own, which carries its own signal."""

    def __init__(self, index: int, raw: Mapping[str, object], outputs: Sequence[object],
                 above: FrozenSet[int] = frozenset()) -> None:
        self.index = index
        self._raw: Mapping[str, Any] = raw
        self._outputs = outputs
        self._above = above | {index}

    @property
    def raw(self) -> Mapping[str, object]:
        """The output manifest as the report gives it."""
        return self._raw

    def _signals(self, key: str, kind: SignalKind) -> Tuple[Signal, ...]:
        listed = self._raw.get(key)
        return tuple(Signal(signal_id(s.get("trait")), kind, signal_words(s.get("trait"), s.get("reportText"), True),
                            str(s.get("reportText") or ""), s.get("multiple") is True)
                     for s in (listed if isinstance(listed, list) else []) if isinstance(s, dict))

    @property
    def inceptions(self) -> Tuple[Signal, ...]:
        return self._signals("localInceptions", "inception")

    @property
    def transformations(self) -> Tuple[Signal, ...]:
        return self._signals("localTransformations", "transformation")

    @property
    def asserted_by(self) -> Dict[str, str]:
        """The signer's subject names: CN, O and, where it has one, OU."""
        asserted = self._raw.get("assertedBy")
        subject = asserted.get("subject") if isinstance(asserted, dict) else None
        return {str(k): str(v) for k, v in subject.items()} if isinstance(subject, dict) else {}

    @property
    def format(self) -> Optional[str]:
        return _text(self._raw.get("dc:format"))

    @property
    def pseudo(self) -> bool:
        return self._raw.get("pseudo") is True

    @property
    def ingredients(self) -> Tuple["SignalsIngredient", ...]:
        found = []
        for link in self._raw.get("ingredients") or []:
            at = link.get("index") if isinstance(link, dict) else None
            if not isinstance(at, int) or isinstance(at, bool):
                continue
            target = self._outputs[at] if 0 <= at < len(self._outputs) else None
            below = SignalsManifest(at, target, self._outputs, self._above) \
                if isinstance(target, dict) and at not in self._above else None
            found.append(SignalsIngredient(_text(link.get("relationship")), at, below))
        return tuple(found)

    def __repr__(self) -> str:
        return "SignalsManifest(%d, %r)" % (self.index, [s.id for s in self.inceptions + self.transformations])


class SignalsIngredient(NamedTuple):
    """An ingredient link of the signals output: how the ingredient stands to its manifest, the place of the
    output manifest it links to (`output_index`) and that manifest (None where it is an ancestor of its own
    holder, a cycle)."""

    relationship: Optional[str]
    output_index: int
    manifest: Optional[SignalsManifest]


class Signals:
    """The signals rubric's output: the active manifest (`manifest`) with its ingredients as a tree, and
    the signals of the whole lineage, each id once (`inceptions`, `transformations`). An asset without any
    signal says nothing about AI or a camera: the absence of a signal is not evidence."""

    def __init__(self, raw: Mapping[str, object]) -> None:
        self._raw = raw
        listed = raw.get("manifests")
        self._outputs: Sequence[object] = listed if isinstance(listed, list) else []

    @property
    def raw(self) -> Mapping[str, object]:
        """The signals rubric's output as the report gives it."""
        return self._raw

    @property
    def manifests(self) -> Tuple[SignalsManifest, ...]:
        """Every output manifest, in the output's order: the document's manifests, then the pseudo ones."""
        return tuple(SignalsManifest(i, m, self._outputs, frozenset()) for i, m in enumerate(self._outputs)
                     if isinstance(m, dict))

    @property
    def manifest(self) -> Optional[SignalsManifest]:
        """The active manifest's output, the root of the ingredient tree."""
        first = self._outputs[0] if self._outputs else None
        return SignalsManifest(0, first, self._outputs, frozenset()) if isinstance(first, dict) else None

    def _lineage(self) -> List[SignalsManifest]:
        root = self.manifest
        found, seen, pending = [], set(), [root] if root else []
        while pending:
            m = pending.pop(0)
            if m.index in seen:
                continue
            seen.add(m.index)
            found.append(m)
            pending += [i.manifest for i in m.ingredients if i.manifest is not None]
        return found

    def _distinct(self, kind: SignalKind) -> Tuple[Signal, ...]:
        out: Dict[str, Signal] = {}
        lineage = self._lineage()
        # How it was changed reads from the oldest ancestor up.
        for m in (lineage if kind == "inception" else lineage[::-1]):
            for s in (m.inceptions if kind == "inception" else m.transformations):
                had = out.get(s.id)
                out[s.id] = s if had is None else had._replace(multiple=True)
        return tuple(out.values())

    @property
    def inceptions(self) -> Tuple[Signal, ...]:
        return self._distinct("inception")

    @property
    def transformations(self) -> Tuple[Signal, ...]:
        return self._distinct("transformation")

    @property
    def multiple(self) -> bool:
        """Whether any signal of the lineage fired more than once (in one manifest, or in several)."""
        return any(s.multiple for s in self.inceptions + self.transformations)

    @property
    def summary(self) -> str:
        """The lineage in plain words, how it began first: "captured with a camera or recorder; edited with
        generative AI"; without any signal, words that say that this says nothing of how it was made."""
        return signals_summary({"signals": self._raw})

    def __repr__(self) -> str:
        return "<Signals: %s>" % self.summary


class ProductFinding(NamedTuple):
    """What about a manifest does not fit its product's record: a code (com.quillmar.product.*) and words."""

    code: str
    explanation: str


class ConformingProduct(NamedTuple):
    """The record of the Conforming Products List for a signer whose chain validated to the C2PA trust list:
    the product, its status on the list, the assurance level the signer's certificate states and the most
    its record allows, and the findings, which never change the validation state."""

    name: Optional[str]
    organisation: Optional[str]
    record_id: Optional[str]
    status: Optional[str]
    assurance_level: Optional[int]
    max_assurance_level: Optional[int]
    findings: Tuple[ProductFinding, ...]
    matched_by: Optional[str] = None  # "record_id" or "dn"
    matched_records: Optional[int] = None


def _number(value: Any) -> Optional[int]:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def conforming_product(raw: Any) -> Optional[ConformingProduct]:
    """The conforming product of its JSON, or None."""
    if not isinstance(raw, dict):
        return None
    findings = tuple(ProductFinding(str(f.get("code")), str(f.get("explanation") or ""))
                     for f in raw.get("findings") or [] if isinstance(f, dict))
    return ConformingProduct(_text(raw.get("name")), _text(raw.get("organisation")), _text(raw.get("record_id")),
                             _text(raw.get("status")), _number(raw.get("assurance_level")),
                             _number(raw.get("max_assurance_level")), findings, _text(raw.get("matched_by")),
                             _number(raw.get("matched_records")))


class Manifest:
    """One manifest of the store, as the report describes it. The ingredients are a tree, as deep as the
    verifier's walk of the ingredient graph goes, to its end: an ingredient whose manifest is one of its own
    ancestors has no `manifest`."""

    def __init__(self, label: str, raw: Mapping[str, object], store: Mapping[str, object],
                 ancestors: FrozenSet[str] = frozenset()) -> None:
        self.label = label
        self.raw = raw
        self._store = store
        self._ancestors = ancestors | {label}

    @property
    def title(self) -> Optional[str]:
        return _text(self.raw.get("title"))

    @property
    def claim_generator(self) -> Optional[str]:
        """The first generator the claim names, with its version."""
        info = self.raw.get("claim_generator_info")
        # A list of generators, or one (the way later claims give it).
        first = info[0] if isinstance(info, list) and info else info
        first = first if isinstance(first, dict) else {}
        name = _text(first.get("name"))
        version = _text(first.get("version"))
        return "%s %s" % (name, version) if name and version else name

    @property
    def signer(self) -> Optional[Signer]:
        info = self.raw.get("signature_info")
        if not isinstance(info, dict) or not info:
            return None
        source = info.get("time_source")
        return Signer(_text(info.get("common_name")), _text(info.get("issuer")), _text(info.get("alg")),
                      _text(info.get("cert_serial_number")), parse_time(info.get("time")),
                      cast(TimeSource, source) if source in _TIME_SOURCES else None,
                      _text(info.get("time_stamp_authority")))

    @property
    def assertions(self) -> Tuple[Assertion, ...]:
        found = []
        listed = self.raw.get("assertions")
        for a in listed if isinstance(listed, list) else []:
            if isinstance(a, dict) and isinstance(a.get("label"), str):
                size = a.get("size")
                found.append(Assertion(a["label"], a.get("data"), a.get("format"),
                                       size if isinstance(size, int) else None, a.get("sha256")))
        return tuple(found)

    @property
    def ingredients(self) -> Tuple["Ingredient", ...]:
        return tuple(Ingredient(a, self._store, self._ancestors) for a in self.assertions
                     if _native.assertion_label(a.label)[1] == "ingredient" and isinstance(a.data, dict))

    @property
    def signals(self) -> Tuple[Signal, ...]:
        """The signals this manifest fired itself, inceptions first."""
        output = self.raw.get("signals")
        if not isinstance(output, dict):
            return ()
        own = SignalsManifest(0, output, ())
        return own.inceptions + own.transformations

    @property
    def conforming_product(self) -> Optional[ConformingProduct]:
        return conforming_product(self.raw.get("conforming_product"))

    def thumbnail(self) -> Optional[Thumbnail]:
        """The manifest's own thumbnail, or None when it has none."""
        for a in self.assertions:
            if _CLAIM_THUMBNAIL.match(_native.assertion_label(a.label)[0]) and a.is_resource:
                return Thumbnail(resource_bytes(a), a.format)
        return None

    def __repr__(self) -> str:
        return "Manifest(%r, title=%r)" % (self.label, self.title)


class Ingredient:
    """An ingredient a manifest names, and the manifest it links to when the store holds it."""

    def __init__(self, assertion: Assertion, store: Mapping[str, object], ancestors: FrozenSet[str]) -> None:
        data: Mapping[str, object] = assertion.data if isinstance(assertion.data, dict) else {}
        self.label = assertion.label
        self.raw = data
        self.title = _text(data.get("dc:title"))
        self.format = _text(data.get("dc:format"))
        self.relationship = _text(data.get("relationship"))
        # The link the verifier's walk of the ingredients follows.
        self.manifest_label = _native.ingredient_manifest_label(json.dumps(data))
        self._store = store
        self._ancestors = ancestors

    @property
    def manifest(self) -> Optional[Manifest]:
        label = self.manifest_label
        if label is None or label in self._ancestors:
            return None
        described = self._store.get(label)
        return Manifest(label, described, self._store, self._ancestors) if isinstance(described, dict) else None

    def __repr__(self) -> str:
        return "Ingredient(%r, title=%r, manifest=%r)" % (self.label, self.title, self.manifest_label)


class IngredientFailure(NamedTuple):
    """An ingredient's manifest that fails now in a way its child did not record when it was signed."""

    code: str
    url: Optional[str]
    ingredient: Optional[str]
    ingredient_uri: Optional[str]


class VerdictReason(NamedTuple):
    """One thing that keeps the file from being believed: a failure's code and subject, in the verdict's
    words (the ingredient that fails, the store kept at a URL, the missing time stamp, ...)."""

    code: str
    url: Optional[str]
    words: str


class Verdict(NamedTuple):
    """The module's answer to "can I believe this file", and why not (no reasons where `ok`)."""

    ok: bool
    reasons: Tuple[VerdictReason, ...]


class Report:
    """The report of one verification, read-only. `raw` is the report's dictionary and `json` its text,
    both as the module gave them; `ok` is the one answer to "can I believe this file" (see the module's
    words on why it can differ from `state`)."""

    __slots__ = ("_parsed", "_json", "_name", "_notes", "_trust")

    def __init__(self, text: str, raw: Optional[Dict[str, object]] = None, name: Optional[str] = None,
                 notes: Sequence[str] = (), trust: Optional[TrustContext] = None) -> None:
        self._json = text
        self._parsed = raw
        self._name = name
        self._notes = tuple(notes)
        self._trust = trust  # the caller's trust material, by name, for the summary line

    @property
    def _raw(self) -> Dict[str, object]:
        # Parsed when first read, not where it was made: a worker thread that made it held the
        # interpreter lock for the whole parse.
        parsed = self._parsed
        if parsed is None:
            parsed = self._parsed = json.loads(self._json)
        return parsed

    @property
    def raw(self) -> Dict[str, object]:
        return self._raw

    @property
    def json(self) -> str:
        return self._json

    @property
    def name(self) -> Optional[str]:
        """The path or file name the asset was read from, if any."""
        return self._name

    @property
    def notes(self) -> Tuple[str, ...]:
        """How the asset was read, when its content chose its type ("read as image/jpeg: ...")."""
        return self._notes

    @property
    def state(self) -> str:
        """The active manifest's C2PA validation state: "Trusted", "Valid", "Invalid" or "None"."""
        return str(self._raw.get("validation_state"))

    @property
    def present(self) -> bool:
        return self._raw.get("present") is True

    @property
    def intact(self) -> bool:
        """The active manifest, its signature and its binding to these bytes check out."""
        return self.present and self._raw.get("integrity") == "valid"

    @property
    def trusted(self) -> bool:
        """The state is "Trusted": intact, and the signer chains to a trust anchor in use."""
        return self.state == "Trusted"

    @property
    def ok(self) -> bool:
        """Believe the file: credentials present, no failure that counts, no failing ingredient."""
        return believable(self._raw)

    @property
    def verdict(self) -> Verdict:
        """The module's verdict: `ok`, and the reasons it is not."""
        return Verdict(believable(self._raw), tuple(
            VerdictReason(str(r.get("code")), _text(r.get("url")), str(r.get("words") or ""))
            for r in reasons(self._raw)))

    @property
    def caveats(self) -> Tuple[str, ...]:
        return tuple(caveats(self._raw))

    @property
    def failures(self) -> Tuple[str, ...]:
        """The codes of the failures that make the state "Invalid"."""
        return tuple(counting_failures(self._raw))

    @property
    def ingredient_failure(self) -> Optional[IngredientFailure]:
        found = ingredient_failure(self._raw)
        if found is None:
            return None
        return IngredientFailure(str(found.get("code")), _text(found.get("url")), _text(found.get("ingredient")),
                                 _text(found.get("ingredient_uri")))

    @property
    def summary(self) -> str:
        """The command's summary line, except that where your anchors and the built-in trust lists were both in
        use it does not tell them apart: a trusted signer "chains to your anchor FILE or to the built-in C2PA
        trust list" (the command verifies once more to name the one)."""
        return summary(self._raw, self._name, self._notes, self._trust)

    @property
    def signals(self) -> Optional[Signals]:
        """The provenance signals, or None where they were not evaluated (signals=False, or no manifest
        store)."""
        found = self._raw.get("signals")
        return Signals(found) if isinstance(found, dict) else None

    @property
    def rubrics(self) -> Dict[str, Dict[str, object]]:
        """Every other rubric's output by its name: integrity, conformance and your own."""
        found = self._raw.get("rubrics")
        return {str(k): v for k, v in found.items() if isinstance(v, dict)} if isinstance(found, dict) else {}

    @property
    def conforming_product(self) -> Optional[ConformingProduct]:
        """The conforming product that signed the active manifest, or None."""
        return conforming_product(self._raw.get("conforming_product"))

    def _store(self) -> Dict[str, Any]:
        found = manifest_report(self._raw).get("manifests")
        return found if isinstance(found, dict) else {}

    @property
    def manifests(self) -> Dict[str, Manifest]:
        """Every manifest the report describes, by label, the active one first."""
        store = self._store()
        return {label: Manifest(label, m, store) for label, m in store.items() if isinstance(m, dict)}

    @property
    def active_manifest(self) -> Optional[Manifest]:
        label = manifest_report(self._raw).get("active_manifest")
        if not isinstance(label, str):
            return None
        store = self._store()
        described = store.get(label)
        return Manifest(label, described, store) if isinstance(described, dict) else None

    def thumbnail(self, label: Optional[str] = None) -> Optional[Thumbnail]:
        """The thumbnail of the manifest of this label (the active one by default), or None when it has
        none. Its bytes come with the option "include_resources"; without it this raises InvalidArgument."""
        manifest = self.active_manifest if label is None else self.manifests.get(label)
        if manifest is None:
            if label is None:
                return None
            raise KeyError(label)
        return manifest.thumbnail()

    def __repr__(self) -> str:
        return "<Report: %s>" % self.summary
