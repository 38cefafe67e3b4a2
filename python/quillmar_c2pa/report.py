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
from typing import (Any, Dict, FrozenSet, List, Literal, Mapping, NamedTuple, Optional, Sequence, Set, Tuple, Union, cast,
                    get_args)

from . import _native
from .errors import InvalidArgument
# What the dictionary says of the verdict is read below both this module and words (the summary line).
from .verdict import (RemoteStore, believable, caveats, counting_codes, counting_failures,  # noqa: F401
                      ingredient_failure, manifest_report, reasons, remote_link, remote_store)
from .verdict import optional_text as _text
from .page import page
from .words import NO_SIGNAL, TrustContext, marked, signal_id, signal_words, summary, unverified_outputs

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
    it fired more than once in that manifest. `verified` is false where no manifest that says it is
    believed (a failing file's): its `words` then begin "Invalid: what this file's manifest says, not
    verified: "."""

    id: str
    kind: SignalKind
    words: str
    report_text: str
    multiple: bool
    verified: bool = True


class SignalsManifest:
    """One manifest of the signals output: who asserted it, its format, its own signals and its
    ingredients. `pseudo` is an ingredient without a manifest of its own, which carries its own signal."""

    def __init__(self, index: int, raw: Mapping[str, object], outputs: Sequence[object],
                 above: FrozenSet[int] = frozenset(), unverified: FrozenSet[int] = frozenset()) -> None:
        self.index = index
        self._raw: Mapping[str, Any] = raw
        self._outputs = outputs
        self._above = above | {index}
        self._unverified = unverified

    @property
    def verified(self) -> bool:
        """Whether the manifest is believed: false for each of a failing file's."""
        return self.index not in self._unverified

    @property
    def raw(self) -> Mapping[str, object]:
        """The output manifest as the report gives it."""
        return self._raw

    def _signals(self, key: str, kind: SignalKind) -> Tuple[Signal, ...]:
        listed = self._raw.get(key)
        verified = self.verified
        return tuple(Signal(signal_id(s.get("trait")), kind, marked(signal_words(s.get("trait"), s.get("reportText")),
                                                                     verified),
                            str(s.get("reportText") or ""), s.get("multiple") is True, verified)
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
            below = SignalsManifest(at, target, self._outputs, self._above, self._unverified) \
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

    def __init__(self, raw: Mapping[str, object], unverified: FrozenSet[int] = frozenset()) -> None:
        self._raw = raw
        listed = raw.get("manifests")
        self._outputs: Sequence[object] = listed if isinstance(listed, list) else []
        self._unverified = unverified  # the places of the manifests not believed

    @property
    def raw(self) -> Mapping[str, object]:
        """The signals rubric's output as the report gives it."""
        return self._raw

    @property
    def manifests(self) -> Tuple[SignalsManifest, ...]:
        """Every output manifest, in the output's order: the document's manifests, then the pseudo ones."""
        return tuple(SignalsManifest(i, m, self._outputs, frozenset(), self._unverified)
                     for i, m in enumerate(self._outputs) if isinstance(m, dict))

    @property
    def manifest(self) -> Optional[SignalsManifest]:
        """The active manifest's output, the root of the ingredient tree."""
        first = self._outputs[0] if self._outputs else None
        return SignalsManifest(0, first, self._outputs, frozenset(), self._unverified) \
            if isinstance(first, dict) else None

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
                if had is None:
                    out[s.id] = s
                else:  # believed where any manifest that says it is
                    out[s.id] = (s if s.verified and not had.verified else had)._replace(multiple=True)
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
        """The lineage in words, how it began first: "captured with a camera; edited with generative AI",
        each marked as not verified where no believed manifest says it; without any signal, words that say
        that this says nothing of how it was made."""
        said = [s.words for s in self.inceptions + self.transformations]
        return "; ".join(said) if said else NO_SIGNAL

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
    # False where the manifest it signed is not believed (a failing file): the signer's product all the same.
    verified: bool = True


def _number(value: Any) -> Optional[int]:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def conforming_product(raw: Any, verified: bool = True) -> Optional[ConformingProduct]:
    """The conforming product of its JSON, or None."""
    if not isinstance(raw, dict):
        return None
    findings = tuple(ProductFinding(str(f.get("code")), str(f.get("explanation") or ""))
                     for f in raw.get("findings") or [] if isinstance(f, dict))
    return ConformingProduct(_text(raw.get("name")), _text(raw.get("organisation")), _text(raw.get("record_id")),
                             _text(raw.get("status")), _number(raw.get("assurance_level")),
                             _number(raw.get("max_assurance_level")), findings, _text(raw.get("matched_by")),
                             _number(raw.get("matched_records")), verified)


class ManifestGraph:
    """The manifests of one report, each made once: every link that reaches a manifest gives the same object.
    A link that closes a cycle is cut: the one that a walk from the active manifest (then from each other
    manifest, in the report's order) follows back into a manifest it is still inside."""

    def __init__(self, store: Mapping[str, object], active: Optional[str] = None) -> None:
        self.store = store
        self.active = active
        self._made: Dict[str, "Manifest"] = {}
        self._cut: Optional[FrozenSet[Tuple[str, int]]] = None

    def manifest(self, label: str) -> Optional["Manifest"]:
        found = self._made.get(label)
        if found is None:
            described = self.store.get(label)
            if not isinstance(described, dict):
                return None
            found = self._made[label] = Manifest(label, described, self.store, _graph=self)
        return found

    def adopt(self, manifest: "Manifest") -> None:
        self._made.setdefault(manifest.label, manifest)

    def is_cut(self, holder: str, place: int) -> bool:
        if self._cut is None:
            self._cut = self._back_links()
        return (holder, place) in self._cut

    def _back_links(self) -> FrozenSet[Tuple[str, int]]:
        cut: Set[Tuple[str, int]] = set()
        done: Set[str] = set()
        starts = ([self.active] if self.active is not None else []) + list(self.store)
        for start in starts:
            if start in done or self.manifest(start) is None:
                continue
            # Iterative: a chain of thousands of manifests is no deeper for this walk than one.
            inside = {start}
            stack = [(start, iter(enumerate(self._links(start))))]
            while stack:
                holder, links = stack[-1]
                for place, label in links:
                    if label is None:
                        continue
                    if label in inside:
                        cut.add((holder, place))
                    elif label not in done and self.manifest(label) is not None:
                        inside.add(label)
                        stack.append((label, iter(enumerate(self._links(label)))))
                        break
                else:
                    stack.pop()
                    inside.discard(holder)
                    done.add(holder)
        return frozenset(cut)

    def _links(self, label: str) -> List[Optional[str]]:
        manifest = self.manifest(label)
        return [i.manifest_label for i in manifest.ingredients] if manifest is not None else []


class Manifest:
    """One manifest of the store, as the report describes it. A report gives one `Manifest` object per
    manifest: the ingredients that reach the same manifest share it (`is` holds), and `Report.manifests`
    holds the same objects, which visits each manifest once. The ingredients lead down the verifier's walk
    of the ingredient graph, to its end; a link that would close a cycle (back into a manifest the walk from
    the active manifest is still inside) has no `manifest`, so a walk down the ingredients ends."""

    def __init__(self, label: str, raw: Mapping[str, object], store: Mapping[str, object], *,
                 _graph: Optional[ManifestGraph] = None) -> None:
        self.label = label
        self.raw = raw
        if _graph is None:  # a manifest made alone heads a graph of its own
            _graph = ManifestGraph(store, label)
            _graph.adopt(self)
        self._graph = _graph
        self._ingredients: Optional[Tuple["Ingredient", ...]] = None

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
        """The ingredients this manifest names, in its order; each links to its manifest's one object."""
        if self._ingredients is None:
            found = [a for a in self.assertions
                     if _native.assertion_label(a.label)[1] == "ingredient" and isinstance(a.data, dict)]
            self._ingredients = tuple(Ingredient(a, self._graph, self.label, n) for n, a in enumerate(found))
        return self._ingredients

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
    """An ingredient a manifest names, and the manifest it links to when the store holds it (the one
    `Manifest` object of that manifest)."""

    def __init__(self, assertion: Assertion, graph: ManifestGraph, holder: str, place: int) -> None:
        data: Mapping[str, object] = assertion.data if isinstance(assertion.data, dict) else {}
        self.label = assertion.label
        self.raw = data
        self.title = _text(data.get("dc:title"))
        self.format = _text(data.get("dc:format"))
        self.relationship = _text(data.get("relationship"))
        # The link the verifier's walk of the ingredients follows.
        self.manifest_label = _native.ingredient_manifest_label(json.dumps(data))
        self._graph = graph
        self._holder = holder
        self._place = place

    @property
    def manifest(self) -> Optional[Manifest]:
        label = self.manifest_label
        if label is None or self._graph.is_cut(self._holder, self._place):
            return None
        return self._graph.manifest(label)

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

    __slots__ = ("_parsed", "_json", "_name", "_notes", "_trust", "_graph")

    def __init__(self, text: Union[str, bytes], raw: Optional[Dict[str, object]] = None, name: Optional[str] = None,
                 notes: Sequence[str] = (), trust: Optional[TrustContext] = None) -> None:
        self._json = text  # or its UTF-8, decoded when first read
        self._parsed = raw
        self._name = name
        self._notes = tuple(notes)
        self._trust = trust  # the caller's trust material, by name, for the summary line
        self._graph: ManifestGraph  # the manifests, made when first asked for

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
        """The report as a dictionary, as the module wrote it (docs/USAGE.md, "Reading a report", gives
        each key). Read it, do not change it: the other properties read it too."""
        return self._raw

    @property
    def json(self) -> str:
        """The report's compact JSON text, as the module gave it."""
        text = self._json
        if isinstance(text, bytes):
            text = self._json = text.decode("utf-8")
        return text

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
        """A manifest store was found: the asset carries content credentials, whether or not they hold."""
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
        """The codes of the failures the profile in use holds back from the state, such as
        "claimSignature.outsideValidity" (an expired signing certificate without a trusted time stamp): the
        state stays "Valid" or "Trusted" and `ok` true, but the summary line names each."""
        return tuple(caveats(self._raw))

    @property
    def failures(self) -> Tuple[str, ...]:
        """The codes of the failures that make the state "Invalid"."""
        return tuple(counting_failures(self._raw))

    @property
    def ingredient_failure(self) -> Optional[IngredientFailure]:
        """The failure of an ingredient's manifest, as the verdict names it, that its child did not record
        when it was signed (a tampered ancestor): it makes `ok` false whatever the state. None when there is
        none."""
        found = ingredient_failure(self._raw)
        if found is None:
            return None
        return IngredientFailure(str(found.get("code")), _text(found.get("url")), _text(found.get("ingredient")),
                                 _text(found.get("ingredient_uri")))

    @property
    def summary(self) -> str:
        """The command's summary line: the verdict, what the asset is, who made it and when."""
        return summary(self._raw, self._name, self._notes, self._trust)

    @property
    def signals(self) -> Optional[Signals]:
        """The provenance signals, or None where they were not evaluated (signals=False, or no manifest
        store)."""
        found = self._raw.get("signals")
        return Signals(found, frozenset(unverified_outputs(self._raw))) if isinstance(found, dict) else None

    @property
    def rubrics(self) -> Dict[str, Dict[str, object]]:
        """Every other rubric's output by its name: integrity, conformance and your own."""
        found = self._raw.get("rubrics")
        return {str(k): v for k, v in found.items() if isinstance(v, dict)} if isinstance(found, dict) else {}

    @property
    def conforming_product(self) -> Optional[ConformingProduct]:
        """The conforming product that signed the active manifest, or None; `verified` false where the file
        is not believed."""
        return conforming_product(self._raw.get("conforming_product"), believable(self._raw))

    def _manifest_graph(self) -> ManifestGraph:
        try:
            graph: ManifestGraph = self._graph
            return graph
        except AttributeError:
            pass
        described = manifest_report(self._raw)
        found = described.get("manifests")
        active = described.get("active_manifest")
        self._graph = ManifestGraph(found if isinstance(found, dict) else {}, active if isinstance(active, str) else None)
        return self._graph

    @property
    def manifests(self) -> Dict[str, Manifest]:
        """Every manifest the report describes, by label, the active one first, each once: the same
        `Manifest` objects that the ingredients lead to, so a walk of the whole lineage visits each manifest
        once by going through these."""
        graph = self._manifest_graph()
        found = {}
        for label in graph.store:
            manifest = graph.manifest(label)
            if manifest is not None:
                found[label] = manifest
        return found

    @property
    def active_manifest(self) -> Optional[Manifest]:
        """The manifest whose claim the verdict judges (its label is the report's `active_manifest`), or
        None without a manifest store."""
        graph = self._manifest_graph()
        return graph.manifest(graph.active) if graph.active is not None else None

    def thumbnail(self, label: Optional[str] = None) -> Optional[Thumbnail]:
        """The thumbnail of the manifest of this label (the active one by default), or None when it has
        none. Its bytes come with the option "include_resources"; without it this raises InvalidArgument."""
        manifest = self.active_manifest if label is None else self.manifests.get(label)
        if manifest is None:
            if label is None:
                return None
            raise KeyError(label)
        return manifest.thumbnail()

    def to_html(self, asset: Optional[bytes] = None) -> str:
        """The report as one self-contained HTML page, what `verify -o` writes as index.html; `asset`, the
        bytes verified, lets it show the asset itself where a browser can."""
        return page(self._raw, asset, self._name, self._notes, self._trust)

    def __repr__(self) -> str:
        return "<Report: %s>" % self.summary
