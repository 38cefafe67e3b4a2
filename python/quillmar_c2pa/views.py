"""Views of a report beside its JSON: the provenance as a tree in text, the signer's certificate chain as
PEM, and the files kept whole in assertions (thumbnails and other resources) under safe file names."""

import base64
import binascii
import mimetypes
import os
import re
from typing import Any, Dict, List, NamedTuple, Optional, Set, Tuple

from . import _native
from .report import Ingredient, Manifest, Report, counting_codes, manifest_report
from .verdict import catalogue
from .words import (failure_text, marked, not_believed, product_details, quoted, shown, signal_id, signal_words,
                    signing_time, unverified_outputs)

INDENT = "    "
# How many actions a manifest lists before "and N more".
_ACTIONS_SHOWN = 12
# Actions in words; any other action is named by its label.
ACTION_WORDS = {
    "c2pa.created": "created", "c2pa.opened": "opened", "c2pa.placed": "placed an ingredient",
    "c2pa.edited": "edited", "c2pa.edited.metadata": "edited the metadata", "c2pa.drawing": "drew",
    "c2pa.color_adjustments": "adjusted the colours", "c2pa.cropped": "cropped", "c2pa.resized": "resized",
    "c2pa.converted": "converted", "c2pa.filtered": "filtered", "c2pa.orientation": "changed the orientation",
    "c2pa.published": "published", "c2pa.transcoded": "transcoded", "c2pa.repackaged": "repackaged",
    "c2pa.removed": "removed an ingredient", "c2pa.redacted": "redacted", "c2pa.watermarked": "watermarked",
    "c2pa.unknown": "made unknown changes", "c2pa.deleted": "deleted",
}
# The digital source types people ask about, in words (the last part of the IPTC term).
SOURCE_WORDS = {
    "digitalCapture": "a digital capture", "trainedAlgorithmicMedia": "generative AI",
    "compositeWithTrainedAlgorithmicMedia": "a composite with generative AI", "algorithmicMedia": "algorithmic media",
    "digitalArt": "digital art", "composite": "a composite", "compositeCapture": "a composite of captures",
    "compositeSynthetic": "a synthetic composite", "screenCapture": "a screen capture",
    "virtualRecording": "a virtual recording", "negativeFilm": "negative film", "positiveFilm": "positive film",
    "print": "a print", "minorHumanEdits": "minor human edits", "dataDrivenMedia": "data-driven media",
}


# ---- the tree ----


def _action(entry: Any) -> Optional[str]:
    if not isinstance(entry, dict) or not isinstance(entry.get("action"), str):
        return None
    words = ACTION_WORDS.get(entry["action"], shown(entry["action"]))
    source = entry.get("digitalSourceType")
    if isinstance(source, str) and source:
        term = source.rstrip("/").rsplit("/", 1)[-1]
        words += " (from %s)" % SOURCE_WORDS.get(term, shown(term))
    return words


def actions(manifest: Manifest) -> List[str]:
    """The manifest's actions in words, in the order of its actions assertions."""
    found = []
    for a in manifest.assertions:
        if _native.assertion_label(a.label)[1] == "actions" and isinstance(a.data, dict) and isinstance(a.data.get("actions"), list):
            found += [w for w in (_action(e) for e in a.data["actions"]) if w]
    return found


def _about(manifest: Manifest, verified: bool = True) -> List[str]:
    """What the tree says of one manifest: signer, time of signing, generator, actions."""
    lines = []
    signer = manifest.signer
    if signer is not None and signer.common_name:
        by = "signer: " + quoted(signer.common_name)
        lines.append(by + (", issued by " + quoted(signer.issuer) if signer.issuer else ""))
    else:
        lines.append("signer: unknown")
    when = signing_time(manifest.raw.get("signature_info"))
    if when:
        lines.append("signed: " + when)
    if manifest.claim_generator:
        lines.append("claim generator: " + shown(manifest.claim_generator))
    done = actions(manifest)
    if done:
        more = len(done) - _ACTIONS_SHOWN
        lines.append("actions: " + ", ".join(done[:_ACTIONS_SHOWN]) + (" and %d more" % more if more > 0 else ""))
    return lines + _assessed(manifest, verified)


def _assessed(manifest: Manifest, verified: bool = True) -> List[str]:
    """The manifest's own signals and its conforming product, where it has them, marked where the manifest
    is not believed: a manifest without a signal gets no line, since that says nothing of how it was made."""
    output = manifest.raw.get("signals")
    fired = []
    for key in ("localInceptions", "localTransformations"):
        listed = output.get(key) if isinstance(output, dict) else None
        for s in listed if isinstance(listed, list) else []:
            if isinstance(s, dict):
                many = " (several)" if s.get("multiple") is True else ""
                fired.append(signal_words(s.get("trait"), s.get("reportText")) + many)
    lines = ["signals: " + marked(", ".join(fired), verified)] if fired else []
    return lines + product_details(manifest.raw.get("conforming_product"), verified)


def _ingredient_uri(holder: Manifest, ingredient: Ingredient) -> str:
    return _native.assertion_uri(holder.label, ingredient.label)


def _recorded_failures(ingredient: Ingredient) -> List[str]:
    """The failures the ingredient's signer recorded of its manifest."""
    recorded = ingredient.raw.get("validationResults")
    active = recorded.get("activeManifest") if isinstance(recorded, dict) else None
    entries = active.get("failure") if isinstance(active, dict) else ingredient.raw.get("validationStatus")
    if not isinstance(entries, list):
        return []
    codes = []
    known = catalogue().codes
    for e in entries:
        code = e.get("code") if isinstance(e, dict) else None
        # The old lists mixed successes in: only codes that say something failed.
        row = known.get(code) if isinstance(code, str) else None
        if isinstance(code, str) and code not in codes and (row is None or row.kind != "success"):
            codes.append(code)
    return codes


class _Tree:
    def __init__(self, report: Report) -> None:
        self.raw = report.raw
        results = manifest_report(self.raw).get("validation_results")
        deltas = results.get("ingredientDeltas") if isinstance(results, dict) else None
        self.deltas: Dict[str, Any] = {}
        for d in deltas if isinstance(deltas, list) else []:
            if isinstance(d, dict) and isinstance(d.get("ingredientAssertionURI"), str):
                self.deltas[d["ingredientAssertionURI"]] = d.get("validationDeltas")
        failing = report.ingredient_failure
        self.failing_uri = failing.ingredient_uri if failing else None
        self.failing_code = failing.code if failing else None
        self.shown: Set[str] = set()
        self.lines: List[str] = []
        self.doubtful = not_believed(self.raw)

    def verdict(self, holder: Manifest, ingredient: Ingredient) -> Tuple[bool, str]:
        """Whether this is the failing ingredient, and its verdict in words."""
        uri = _ingredient_uri(holder, ingredient)
        if ingredient.manifest_label is None:
            return False, "no content credentials"
        if not isinstance((manifest_report(self.raw).get("manifests") or {}).get(ingredient.manifest_label), dict):
            return uri == self.failing_uri, "Invalid: its manifest is missing from the store"
        if uri == self.failing_uri:
            return True, "Invalid: " + failure_text(self.failing_code, self.raw)
        delta = self.deltas.get(uri)
        if not isinstance(delta, dict):
            return False, "not checked"
        # As the verdict judged them: what the ingredient recorded, or lost by right, does not count.
        failed = counting_codes(delta.get("failure"))
        if failed:
            more = ", and %d more" % (len(failed) - 1) if len(failed) > 1 else ""
            return False, "Invalid: " + failure_text(failed[0], self.raw) + more
        recorded = _recorded_failures(ingredient)
        if recorded:
            return False, "Invalid, as its signer recorded: " + ", ".join(shown(c) for c in recorded)
        return False, "Valid"

    def manifest(self, manifest: Manifest, depth: int, verdict: Optional[str]) -> None:
        # A stack, not recursion: a chain of ingredients runs as deep as the store holds manifests.
        work: List[Tuple[Manifest, Optional[Ingredient], int, Optional[str]]] = [(manifest, None, depth, verdict)]
        while work:
            holder, ingredient, at, said = work.pop()
            below = holder if ingredient is None else self.ingredient(holder, ingredient, at)
            if below is None:
                continue
            if ingredient is not None:
                at, said = at + 1, None
            self.lines.append("%smanifest %s(%s)%s" % (INDENT * at, quoted(below.title) + " " if below.title else "",
                                                       shown(below.label), ": " + said if said else ""))
            self.shown.add(below.label)
            self.lines += [INDENT * at + INDENT + line for line in _about(below, below.label not in self.doubtful)]
            work += [(below, i, at + 1, None) for i in reversed(below.ingredients)]

    def ingredient(self, holder: Manifest, ingredient: Ingredient, depth: int) -> Optional[Manifest]:
        """Writes the ingredient's line; the manifest to show below it, if one is still to be shown."""
        failing, verdict = self.verdict(holder, ingredient)
        title = quoted(ingredient.title) if ingredient.title else shown(ingredient.label)
        how = " (%s)" % shown(ingredient.relationship) if ingredient.relationship else ""
        mark = "[FAILING] " if failing else ""
        self.lines.append("%s%singredient %s%s: %s" % (INDENT * depth, mark, title, how, verdict))
        below = ingredient.manifest
        if below is None:
            return None
        if below.label in self.shown:
            self.lines.append("%smanifest (%s): shown above" % (INDENT * (depth + 1), shown(below.label)))
            return None
        return below


def tree(report: Report) -> List[str]:
    """The provenance of the active manifest as lines of text: each manifest with its title, signer and
    issuer, time of signing, claim generator and actions, its ingredients below it with their verdicts,
    the failing one marked. A manifest that several ingredients share is shown once."""
    if not report.present:
        return ["no content credentials"]
    active = report.active_manifest
    if active is None:
        return ["no active manifest"]
    walk = _Tree(report)
    walk.manifest(active, 0, report.state)
    return walk.lines


# ---- the signals DAG ----


def _subject(asserted: Any) -> str:
    subject = asserted.get("subject") if isinstance(asserted, dict) else None
    if not isinstance(subject, dict):
        return "an unknown signer"
    return ", ".join("%s=%s" % (shown(k), quoted(v)) for k, v in subject.items())


def signals_tree(report: Report) -> List[str]:
    """The signals output as lines of text: from the active manifest down its ingredients, each manifest
    with who asserted it, its format and the signals it fired, each with its id; a manifest that several
    ingredients share is shown once. A manifest without a signal says so, and that says nothing of how it
    was made."""
    signals = report.raw.get("signals")
    if not isinstance(signals, dict):
        return ["signals not evaluated" if report.present else "no content credentials"]
    outputs = signals.get("manifests")
    outputs = outputs if isinstance(outputs, list) else []
    lines: List[str] = []
    shown_at: Set[int] = set()
    doubtful = unverified_outputs(report.raw)
    work: List[Tuple[int, int, str]] = [(0, 0, "")] if outputs else []
    while work:
        index, depth, how = work.pop()
        pad = INDENT * depth
        output = outputs[index] if 0 <= index < len(outputs) and isinstance(outputs[index], dict) else None
        if output is None:
            lines.append("%s%smanifest %d: not in the output" % (pad, how, index))
            continue
        if index in shown_at:
            lines.append("%s%smanifest %d: shown above" % (pad, how, index))
            continue
        shown_at.add(index)
        what = "ingredient without a manifest" if output.get("pseudo") is True else "manifest"
        form = output.get("dc:format")
        lines.append("%s%s%s %d, asserted by %s%s" % (pad, how, what, index, _subject(output.get("assertedBy")),
                                                      ", " + shown(form) if isinstance(form, str) else ""))
        fired = 0
        for key, kind in (("localInceptions", "inception"), ("localTransformations", "transformation")):
            for s in output.get(key) or []:
                if isinstance(s, dict):
                    fired += 1
                    said = marked(signal_words(s.get("trait"), s.get("reportText")), index not in doubtful)
                    lines.append("%s%s%s: %s (%s)%s" % (pad, INDENT, kind, said, shown(signal_id(s.get("trait"))),
                                                        ", several" if s.get("multiple") is True else ""))
        if not fired:
            lines.append(pad + INDENT + "no signal (which says nothing of how it was made)")
        links = [link for link in output.get("ingredients") or [] if isinstance(link, dict)
                 and isinstance(link.get("index"), int)]
        for link in reversed(links):
            relationship = link.get("relationship")
            work.append((link["index"], depth + 1, "%s: " % shown(relationship) if relationship else ""))
    return lines


# ---- the signer's certificates ----


class ChainUnavailable(Exception):
    """Why a report gives no certificate chain."""


def certificates_pem(report: Report) -> str:
    """The active manifest's signer chain as PEM, leaf first. The report carries it with the option
    "include_resources"."""
    if not report.present:
        raise ChainUnavailable("no content credentials")
    active = report.active_manifest
    info = active.raw.get("signature_info") if active is not None else None
    if not isinstance(info, dict) or not info:
        raise ChainUnavailable("the active manifest has no signer certificate that could be read")
    chain = info.get("certificates")
    if chain is None:
        raise ChainUnavailable("the report carries no certificate chain: verify with options "
                               "{\"include_resources\": true}")
    if not isinstance(chain, list):
        raise ChainUnavailable("the signer's certificate chain is too large for the report")
    blocks = []
    for b64 in chain:
        lines = "\n".join(str(b64)[i:i + 64] for i in range(0, len(str(b64)), 64))
        blocks.append("-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" % lines)
    return "".join(blocks)


# ---- resources as files ----


class Resource(NamedTuple):
    """A file kept whole in an assertion: where it goes, below the output folder (a folder and a file name,
    each a safe single name), and its bytes (None when the report leaves them out)."""

    folder: str
    name: str
    data: Optional[bytes]
    label: str


REPORT_FILE = "report.json"
PAGE_FILE = "index.html"
_UNSAFE = re.compile(r"[^A-Za-z0-9._-]+")
_NAME_BYTES = 120


def safe_name(text: str) -> str:
    """A name from outside text that is one plain file name: letters, digits, '.', '_' and '-' only,
    never hidden, never "." or "..", at most 120 characters."""
    name = _UNSAFE.sub("_", text)[:_NAME_BYTES].strip(".") or "_"
    return "_" + name if name.startswith("-") else name


def _with_extension(name: str, media_type: Optional[str]) -> str:
    if not media_type:
        return name
    known = mimetypes.guess_all_extensions(media_type, strict=False)
    if not known or any(name.lower().endswith(ext) for ext in known):
        return name
    return name + (mimetypes.guess_extension(media_type, strict=False) or known[0])


class _Names:
    """Names given out in one folder, compared without case (as some file systems do)."""

    def __init__(self, *taken: str) -> None:
        self.taken: Set[str] = {n.lower() for n in taken}
        # The last number each name was given: every lower one is taken, so many labels that come out as one
        # name go on from there rather than counting up again each time.
        self.last: Dict[str, int] = {}

    def distinct(self, name: str) -> str:
        """`name`, or name-2, name-3, ... when it is taken."""
        stem, dot, ext = name.rpartition(".") if "." in name else (name, "", "")
        key = name.lower()
        n = self.last.get(key, 1)
        found = name if n == 1 else "%s-%d%s%s" % (stem, n, dot, ext)
        while found.lower() in self.taken:
            n += 1
            found = "%s-%d%s%s" % (stem, n, dot, ext)
        self.last[key] = n
        self.taken.add(found.lower())
        return found


def resources(report: Report) -> List[Resource]:
    """Every file kept whole in an assertion of every manifest: one folder per manifest, one file per
    assertion, both named from their labels."""
    found: List[Resource] = []
    folders = _Names(REPORT_FILE, PAGE_FILE)
    for manifest in report.manifests.values():
        kept = [a for a in manifest.assertions if a.is_resource]
        if not kept:
            continue
        folder = folders.distinct(safe_name(manifest.label))
        names = _Names()
        for a in kept:
            data = None
            if isinstance(a.data, str):
                try:
                    data = base64.b64decode(a.data, validate=True)
                except (binascii.Error, ValueError):
                    data = None
            name = names.distinct(_with_extension(safe_name(a.label), a.format))
            found.append(Resource(folder, name, data, a.label))
    return found


# Every name below the output folder is made here, relative to the descriptor of the folder it goes in: a name
# that stands there already, a link planted after the folder was found empty above all, is refused, never
# followed out of the folder.
_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_NEW_FILE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def _write_new(name: str, data: bytes, dir_fd: int) -> None:
    fd = os.open(name, _NEW_FILE, 0o666, dir_fd=dir_fd)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def write_page(folder: str, text: str) -> None:
    """The page as FOLDER/index.html, created new and never through a link. Raises OSError."""
    top = os.open(folder, _FOLDER)
    try:
        _write_new(PAGE_FILE, text.encode("utf-8"), top)
    finally:
        os.close(top)


def write_resources(folder: str, report_json: str, items: List[Resource]) -> None:
    """The report as FOLDER/report.json and each item's bytes as FOLDER/<its folder>/<its name>, every file
    and folder created new. FOLDER is made when missing; it is never followed as a link. Raises OSError."""
    os.makedirs(folder, exist_ok=True)
    top = os.open(folder, _FOLDER)
    made: Set[str] = set()
    # One folder open at a time: a manifest's items come together, and a store may hold many manifests.
    current: Optional[Tuple[str, int]] = None
    try:
        _write_new(REPORT_FILE, report_json.encode("utf-8"), top)
        for item in items:
            if item.data is None:
                continue
            if current is None or current[0] != item.folder:
                if current is not None:
                    os.close(current[1])
                    current = None
                if item.folder not in made:
                    os.mkdir(item.folder, 0o777, dir_fd=top)
                    made.add(item.folder)
                current = (item.folder, os.open(item.folder, _FOLDER, dir_fd=top))
            _write_new(item.name, item.data, current[1])
    finally:
        if current is not None:
            os.close(current[1])
        os.close(top)
