"""The report of one verification, read: its verdicts, the failures that count, and the manifests with
their signers, assertions, ingredients and thumbnails.

Which field answers "can I believe this file": `ok`. `state` is the C2PA validation state of the active
manifest alone, and it stays "Valid" or "Trusted" where an ingredient's manifest fails now that its child
recorded no failure of (`ingredient_failure`, a tampered ancestor). `ok` is false for it, as the command's
exit status is 1. (A signing certificate that OCSP says was revoked makes the state "Invalid"; `ok` is false
too for a report that carries it as a caveat, as reports of earlier versions did.)
"""

import base64
import json
import re
from datetime import datetime, timedelta, timezone
from typing import TYPE_CHECKING, Any, Dict, FrozenSet, List, Mapping, NamedTuple, Optional, Sequence, Tuple

from .errors import InvalidArgument

if TYPE_CHECKING:
    from .words import TrustContext

REVOKED = "signingCredential.ocsp.revoked"
_MANIFEST_URI = "self#jumbf=/c2pa/"
_INGREDIENT = re.compile(r"^c2pa\.ingredient(\.v[0-9]+)?(__[0-9]+)?$")
_CLAIM_THUMBNAIL = re.compile(r"^c2pa\.thumbnail\.claim(\.[^_]*)?(__[0-9]+)?$")


# ---- reading the report's dictionary ----


def manifest_report(report: Mapping[str, Any]) -> Dict[str, Any]:
    found = report.get("manifest_report")
    return found if isinstance(found, dict) else {}


def _verdict(report: Mapping[str, Any]) -> Dict[str, Any]:
    found = manifest_report(report).get("provenance_verdict")
    return found if isinstance(found, dict) else {}


def caveats(report: Mapping[str, Any]) -> List[str]:
    """The findings the profile held back from the state, as the report lists them."""
    return [c for c in _verdict(report).get("caveats") or [] if isinstance(c, str)]


def ingredient_failure(report: Mapping[str, Any]) -> Optional[Dict[str, Any]]:
    found = _verdict(report).get("ingredient_failure")
    return found if isinstance(found, dict) else None


def _strict(report: Mapping[str, Any]) -> bool:
    profile = manifest_report(report).get("engine_profile") or {}
    return bool(profile.get("operating_mode", "regular") != "regular" or
                profile.get("compliance_level", "core-spec") != "core-spec")


def _never_counts(entry: Mapping[str, Any]) -> bool:
    """Failures that leave a manifest's state as it is in both profiles. The report lists the other
    exempt failures as its caveats (which count in the strict profile only), but not these."""
    code = entry.get("code") or ""
    if code in ("signingCredential.untrusted", "assertion.inaccessible"):
        return True
    if code.startswith("cawg.") or code.startswith("com.quillmar.cawg."):
        return True
    details = entry.get("details")
    return (code == "assertion.hashedURI.mismatch" and isinstance(details, dict)
            and details.get("external_data") is True)


def counting_codes(report: Mapping[str, Any], entries: Any) -> List[str]:
    """The codes of those failure `entries` that count against a state in the report's profile, in list
    order, each once."""
    held_back = set() if _strict(report) else set(caveats(report))
    codes: List[str] = []
    for entry in entries if isinstance(entries, list) else []:
        code = entry.get("code") if isinstance(entry, dict) else None
        if isinstance(code, str) and code not in held_back and not _never_counts(entry) and code not in codes:
            codes.append(code)
    return codes


def counting_failures(report: Mapping[str, Any]) -> List[str]:
    """The codes of the failures that make the report's state "Invalid", in list order, each once."""
    return counting_codes(report, (report.get("validation_results") or {}).get("failure"))


INACCESSIBLE = "manifest.inaccessible"


class RemoteStore(NamedTuple):
    """A manifest store the asset keeps at a URL and that this run does not hold: `outcome` and `detail`
    are those of the fetch, None when there was none (offline)."""

    url: str
    outcome: Optional[str]
    detail: Optional[str]


def remote_link(entry: Any) -> Optional[str]:
    """The URL of a remote manifest store that an inaccessible-manifest entry names, or None."""
    if not isinstance(entry, dict) or entry.get("code") != INACCESSIBLE:
        return None
    details = entry.get("details")
    url = details.get("remote_manifest_uri") if isinstance(details, dict) else None
    return url if isinstance(url, str) and url else None


def remote_store(report: Mapping[str, Any]) -> Optional[RemoteStore]:
    """The remote store that is all that keeps the state from "Valid": the one failure that counts is the
    store not in hand, and no fetch brought it; else None."""
    if counting_failures(report) != [INACCESSIBLE] or ingredient_failure(report) is not None:
        return None
    failures = (report.get("validation_results") or {}).get("failure") or []
    links = [remote_link(e) for e in failures if isinstance(e, dict) and e.get("code") == INACCESSIBLE]
    url = links[0] if links and None not in links else None
    if url is None:
        return None
    requests = [r for r in (report.get("network") or {}).get("requests") or []
                if isinstance(r, dict) and r.get("purpose") == "remote_manifest" and r.get("url") == url]
    if not requests:
        return RemoteStore(url, None, None)
    outcome, detail = requests[-1].get("outcome"), requests[-1].get("detail")
    if outcome == "fetched":  # a store in hand that still did not verify is no missing store
        return None
    return RemoteStore(url, _text(outcome), _text(detail))


def believable(report: Mapping[str, Any]) -> bool:
    """Credentials present, the state "Valid" or "Trusted", no revoked signer and no failing ingredient:
    the command's exit status 0."""
    if report.get("present") is False or report.get("validation_state") not in ("Valid", "Trusted"):
        return False
    # A revoked signer, or an ingredient's manifest that fails as this one must not, does not make a
    # manifest valid, whatever the profile keeps as its state.
    return REVOKED not in caveats(report) and ingredient_failure(report) is None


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


class Signer(NamedTuple):
    """Who signed a manifest, from the signer's certificate, and when."""

    common_name: Optional[str]
    issuer: Optional[str]  # the organisation that issued the signer's certificate
    alg: Optional[str]
    serial_number: Optional[str]  # decimal
    time: Optional[datetime]
    time_source: Optional[str]  # "timestamp" (a trusted time stamp's) or "claimed" (the signature's own)


class Assertion(NamedTuple):
    """One assertion: `data` is its decoded content; for a file kept whole (a thumbnail) `format`, `size`
    and `sha256` describe it and `data` is its base64 text when the report carries resources."""

    label: str
    data: Any
    format: Optional[str] = None
    size: Optional[int] = None
    sha256: Optional[str] = None

    @property
    def is_resource(self) -> bool:
        return self.size is not None


class Thumbnail(NamedTuple):
    data: bytes
    format: Optional[str]


def _text(value: Any) -> Optional[str]:
    return value if isinstance(value, str) and value else None


def _manifest_label(link: Any) -> Optional[str]:
    url = link.get("url") if isinstance(link, dict) else None
    if not isinstance(url, str) or not url.startswith(_MANIFEST_URI):
        return None
    return _text(url[len(_MANIFEST_URI):].split("/", 1)[0])


def resource_bytes(assertion: Assertion) -> bytes:
    """The bytes of a file kept whole in an assertion; an error when the report does not carry them."""
    if isinstance(assertion.data, str):
        return base64.b64decode(assertion.data)
    if assertion.data is None:
        raise InvalidArgument("the report carries no resource bytes: verify with options "
                              "{\"include_resources\": true}")
    raise InvalidArgument("%s is too large for the report: its bytes are left out" % assertion.label)


class Manifest:
    """One manifest of the store, as the report describes it. The ingredients are a tree, as deep as the
    verifier's walk of the ingredient graph goes, to its end: an ingredient whose manifest is one of its own
    ancestors has no `manifest`."""

    def __init__(self, label: str, raw: Mapping[str, Any], store: Mapping[str, Any],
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
        return Signer(_text(info.get("common_name")), _text(info.get("issuer")), _text(info.get("alg")),
                      _text(info.get("cert_serial_number")), parse_time(info.get("time")),
                      _text(info.get("time_source")))

    @property
    def assertions(self) -> Tuple[Assertion, ...]:
        found = []
        for a in self.raw.get("assertions") or []:
            if isinstance(a, dict) and isinstance(a.get("label"), str):
                size = a.get("size")
                found.append(Assertion(a["label"], a.get("data"), a.get("format"),
                                       size if isinstance(size, int) else None, a.get("sha256")))
        return tuple(found)

    @property
    def ingredients(self) -> Tuple["Ingredient", ...]:
        return tuple(Ingredient(a, self._store, self._ancestors) for a in self.assertions
                     if _INGREDIENT.match(a.label) and isinstance(a.data, dict))

    def thumbnail(self) -> Optional[Thumbnail]:
        """The manifest's own thumbnail, or None when it has none."""
        for a in self.assertions:
            if _CLAIM_THUMBNAIL.match(a.label) and a.is_resource:
                return Thumbnail(resource_bytes(a), a.format)
        return None

    def __repr__(self) -> str:
        return "Manifest(%r, title=%r)" % (self.label, self.title)


class Ingredient:
    """An ingredient a manifest names, and the manifest it links to when the store holds it."""

    def __init__(self, assertion: Assertion, store: Mapping[str, Any], ancestors: FrozenSet[str]) -> None:
        data: Mapping[str, Any] = assertion.data
        self.label = assertion.label
        self.raw = data
        self.title = _text(data.get("dc:title"))
        self.format = _text(data.get("dc:format"))
        self.relationship = _text(data.get("relationship"))
        self.manifest_label = _manifest_label(data.get("activeManifest")) or \
            _manifest_label(data.get("c2pa_manifest"))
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


class Report:
    """The report of one verification, read-only. `raw` is the report's dictionary and `json` its text,
    both as the module gave them; `ok` is the one answer to "can I believe this file" (see the module's
    words on why it can differ from `state`)."""

    __slots__ = ("_raw", "_json", "_name", "_notes", "_trust")

    def __init__(self, text: str, raw: Optional[Dict[str, Any]] = None, name: Optional[str] = None,
                 notes: Sequence[str] = (), trust: Optional["TrustContext"] = None) -> None:
        self._json = text
        self._raw = raw if raw is not None else json.loads(text)
        self._name = name
        self._notes = tuple(notes)
        self._trust = trust  # the caller's trust material, by name, for the summary line

    @property
    def raw(self) -> Dict[str, Any]:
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
        """Believe the file: intact, no failure that counts, no revoked signer, no failing ingredient."""
        return believable(self._raw)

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
        """The command's summary line of this report."""
        from .words import summary

        return summary(self._raw, self._name, self._notes, self._trust)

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
