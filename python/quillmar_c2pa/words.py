"""The summary line of a report in words, verdict first: "Trusted", "Valid", "Invalid", "No content
credentials" or "Not in hand", then who signed it and the trust anchors that vouch for the signer, then the
caveats in short words (the usual ones of an offline run in one clause); and the details, one a line, every
caveat and failure in words with its code after them."""

import re
import unicodedata
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

from .verdict import (RemoteStore, believable, caveats, counts, counting_failures, ingredient_failure,
                      manifest_report, reasons, remote_link, remote_store)

FRAGMENTS_NOT_EVALUATED = "com.quillmar.bmffHash.fragmentsNotEvaluated"
FRAGMENTS_PARTIAL = "com.quillmar.bmffHash.fragmentsPartial"
BUILT_IN = "the built-in C2PA trust list"

# Each caveat the report can carry, in words; the code follows them in the details.
CAVEAT_WORDS = {
    "claimSignature.outsideValidity": "the signing certificate had expired at the validation time and no trusted "
                                      "time stamp shows it was valid when signed",
    "timeStamp.untrusted": "the time stamp is not from a time-stamp authority on any trust list in use",
    "timeStamp.outsideValidity": "the time-stamp authority's certificate was not valid at the time it stamped",
    "signingCredential.ocsp.skipped": "revocation of the signing certificate was not checked for want of an "
                                      "OCSP answer",
    "com.quillmar.conformance.outOfScope": "the asset's type is outside the certified conformance scope",
    "com.quillmar.conformance.revocationInformationMissing": "the signature carries no revocation information",
    "com.quillmar.conformance.specVersionNonConformant": "the manifest conforms to no C2PA version checked",
    "com.quillmar.conformance.trustedTimeStampMissing": "the signature carries no trusted time stamp",
}

# The same in a few words, for the summary line.
CAVEAT_SHORT = {
    "claimSignature.outsideValidity": "certificate expired, no trusted time stamp",
    "timeStamp.untrusted": "time stamp untrusted",
    "timeStamp.outsideValidity": "time-stamp authority's certificate out of validity",
    "signingCredential.ocsp.skipped": "revocation unknown",
    "com.quillmar.conformance.outOfScope": "type outside the conformance scope",
    "com.quillmar.conformance.revocationInformationMissing": "no revocation information",
    "com.quillmar.conformance.specVersionNonConformant": "conforms to no C2PA version",
    "com.quillmar.conformance.trustedTimeStampMissing": "no trusted time stamp",
}
# The caveats nearly every file verified offline carries: one clause at the end of the line.
USUAL_CAVEATS = ("timeStamp.untrusted", "signingCredential.ocsp.skipped")

# The failures a person meets most, in words (a caveat that counts as a failure keeps its caveat's words);
# the code follows them, and any other code stands alone.
_CHANGED = "the asset's bytes do not match what was signed"
_MALFORMED_BINDING = "the binding to the asset's bytes is malformed"
FAILURE_WORDS = {
    "assertion.dataHash.mismatch": _CHANGED,
    "assertion.bmffHash.mismatch": _CHANGED,
    "assertion.boxesHash.mismatch": _CHANGED,
    "assertion.collectionHash.mismatch": "a file of the collection does not match what was signed",
    "assertion.multiAssetHash.mismatch": "a part of the asset does not match what was signed",
    "assertion.hashedURI.mismatch": "an assertion does not match what was signed",
    "assertion.missing": "an assertion the claim lists is missing",
    "assertion.undeclared": "an assertion in the store is not listed in the claim",
    "assertion.cbor.invalid": "an assertion is not valid CBOR",
    "assertion.json.invalid": "an assertion is not valid JSON",
    "assertion.action.malformed": "an actions assertion is malformed",
    "assertion.dataHash.malformed": _MALFORMED_BINDING,
    "assertion.bmffHash.malformed": _MALFORMED_BINDING,
    "assertion.boxesHash.malformed": _MALFORMED_BINDING,
    "assertion.boxesHash.unknownBox": "the asset holds parts that what was signed does not cover",
    "claimSignature.mismatch": "the claim signature does not verify",
    "claimSignature.missing": "the claim signature is missing",
    "claim.missing": "no claim was found",
    "claim.malformed": "the claim is malformed",
    "claim.cbor.invalid": "the claim is not valid CBOR",
    "claim.hardBindings.missing": "nothing binds the manifest to the asset's bytes",
    "assertion.multipleHardBindings": "the manifest binds the asset's bytes more than once",
    "signingCredential.invalid": "the signing certificate is not valid for signing",
    "signingCredential.untrusted": "the signer is not trusted",
    "signingCredential.ocsp.revoked": "OCSP says the signing certificate was revoked",
    "algorithm.unsupported": "the signature uses an algorithm not supported",
    "ingredient.manifest.missing": "an ingredient's manifest is missing from the store",
    "ingredient.manifest.mismatch": "an ingredient's manifest does not match what was recorded of it",
    "ingredient.claimSignature.mismatch": "an ingredient's claim signature does not match what was recorded of it",
    # A store kept at a URL says so in its own words (below): this is one that the file should hold.
    "manifest.inaccessible": "the manifest store could not be read in the file",
    "general.error": "the manifest store is malformed or out of place",
}


class TrustSource(NamedTuple):
    """Trust material the caller gave: `kind` "anchor" (trust anchors) or "allowed" (signers trusted as they
    are), `name` the file it came from (None for bytes, or PEM text in the options)."""

    kind: str
    name: Optional[str]


class TrustContext(NamedTuple):
    """What the words say of the caller's trust material: its sources, and which material the signer
    chains to when both the caller's and the built-in lists were in use ("yours", "built-in", or None when
    that was not told apart)."""

    sources: Tuple[TrustSource, ...] = ()
    chained_to: Optional[str] = None


# ---- texts from the report ----


# Control and format characters, which a terminal may act on, and surrogates: a file name that is not UTF-8
# holds them (os.fsdecode), and no UTF-8 output can write them.
_ESCAPED = ("Cc", "Cf", "Zl", "Zp", "Cs")


def shown(text: Any) -> str:
    """Text from the asset, safe to print: control and format characters (which a terminal may act on)
    and the stand-ins for bytes of a name that are not UTF-8 as escapes."""
    out = []
    for ch in str(text):
        if unicodedata.category(ch) in _ESCAPED:
            out.append("\\u%04x" % ord(ch) if ord(ch) <= 0xFFFF else "\\U%08x" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


# What JSON text holds besides its printable ASCII and the blanks between its tokens: characters of strings.
_NOT_PLAIN = re.compile(r"[^\x20-\x7e\t\n\r]")


def _json_escape(match: "re.Match[str]") -> str:
    ch = match.group()
    if unicodedata.category(ch) not in _ESCAPED:
        return ch
    code = ord(ch)
    if code > 0xFFFF:  # JSON writes it as its UTF-16 pair
        code -= 0x10000
        return "\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF))
    return "\\u%04x" % code


def terminal_json(text: str) -> str:
    """JSON text safe to show at a terminal: the characters `shown` escapes, which stand only inside its
    strings, written as JSON's own escapes, so the text still reads as the same data."""
    return _NOT_PLAIN.sub(_json_escape, text)


def quoted(text: Any) -> str:
    return '"%s"' % shown(text).replace('"', '\\"')


def _entry_lists(report: Mapping[str, Any]) -> List[Any]:
    """The report's status lists: the active manifest's, then each ingredient's delta."""
    lists = list((report.get("validation_results") or {}).values())
    deltas = (manifest_report(report).get("validation_results") or {}).get("ingredientDeltas")
    for delta in deltas if isinstance(deltas, list) else []:
        found = delta.get("validationDeltas") if isinstance(delta, dict) else None
        lists += list(found.values()) if isinstance(found, dict) else []
    return lists


def explanation(code: Any, report: Optional[Mapping[str, Any]]) -> Optional[str]:
    """What the report's first entry of `code` says of it, for a code these words do not know."""
    for entries in _entry_lists(report) if report is not None else []:
        for e in entries if isinstance(entries, list) else []:
            said = e.get("explanation") if isinstance(e, dict) and e.get("code") == code else None
            if isinstance(said, str) and said.strip():
                return shown(said.strip())
    return None


def _in_words(words: Optional[str], code: Any, report: Optional[Mapping[str, Any]]) -> str:
    words = words or explanation(code, report)
    return "%s (%s)" % (words or "the report gives no explanation", shown(code))


def caveat_text(code: str, report: Optional[Mapping[str, Any]] = None) -> str:
    return _in_words(CAVEAT_WORDS.get(code), code, report)


def failure_text(code: Any, report: Optional[Mapping[str, Any]] = None) -> str:
    """A failure in words, its code after them; an inaccessible store that the asset keeps at a URL says
    where. A code without words of its own takes the report's explanation of it."""
    if report is not None:
        urls = [remote_link(e) for e in (report.get("validation_results") or {}).get("failure") or []
                if isinstance(e, dict) and e.get("code") == code]
        url = next((u for u in urls if u), None)
        if url:
            return "its content credentials are kept at %s and were not fetched (%s)" % (shown(url), code)
    return _in_words(FAILURE_WORDS.get(code) or CAVEAT_WORDS.get(code), code, report)


# What a reader that ran out of bytes means of the file, by the type it read, where a person would not read
# it from the reader's message.
_TRUNCATED_WORDS = {"image/jpeg": "the file ends inside a JPEG segment: it was cut short"}


def reader_words(truncated: bool, mime: str) -> str:
    """"; <what it means>" for a reader of `mime` that ran out of bytes where that says more than its
    message, else ""."""
    words = _TRUNCATED_WORDS.get(mime) if truncated else None
    return "; " + words if words else ""


# ---- who signed, and who vouches for the signer ----


def _active(report: Mapping[str, Any]) -> Dict[str, Any]:
    store = manifest_report(report).get("manifests") or {}
    found = store.get(manifest_report(report).get("active_manifest")) if isinstance(store, dict) else None
    return found if isinstance(found, dict) else {}


def _signer(report: Mapping[str, Any]) -> Optional[str]:
    info = _active(report).get("signature_info")
    name = info.get("common_name") if isinstance(info, dict) else None
    return quoted(name) if isinstance(name, str) and name else None


def signing_time(info: Any) -> Optional[str]:
    """The time of signing of a manifest's `signature_info` with who gives it: "<time>, time-stamped by
    "DigiCert Timestamp 2022 - 2"" (an authority on a trust list in use), the same with ", not on a trust list
    in use", or "signer says <time>"; None without a time."""
    when = info.get("time") if isinstance(info, dict) else None
    if not isinstance(when, str):
        return None
    source, authority = info.get("time_source"), info.get("time_stamp_authority")
    named = isinstance(authority, str) and authority
    if source == "timestamp":
        return "%s, time-stamped by %s" % (shown(when), quoted(authority) if named else "a trusted authority")
    if source == "untrusted_timestamp":
        by = quoted(authority) + ", not on a trust list in use" if named else "an authority on no trust list in use"
        return "%s, time-stamped by %s" % (shown(when), by)
    return "signer says " + shown(when) if source == "claimed" else shown(when)


def _trusted_time(report: Mapping[str, Any]) -> List[str]:
    info = _active(report).get("signature_info")
    if not isinstance(info, dict) or info.get("time_source") != "timestamp" or not isinstance(info.get("time"), str):
        return []
    return ["time-stamped " + shown(info["time"])]


def _yours(sources: Sequence[TrustSource], every: bool) -> Tuple[str, str]:
    """The verb and the words for the caller's trust material; `every` for a denial ("any of")."""
    kinds = {s.kind for s in sources} or {"anchor"}
    names = [shown(s.name) for s in sources if s.name]
    several = len(sources) > 1
    if kinds == {"allowed"}:
        verb, what = "is on", ("any of your allowed lists" if every else "one of your allowed lists") \
            if several else "your allowed list"
    elif kinds == {"anchor"}:
        verb, what = "chains to", ("any of your anchors" if every else "one of your anchors") \
            if several else ("your anchor" if names else "your anchors")
    else:
        verb, what = "chains to", "your trust material"
    if names:
        what += " " + names[0] if not several else " (%s)" % ", ".join(names)
    return verb, what


_DENIED = {"is on": "is not on", "chains to": "does not chain to"}


def trust_words(report: Mapping[str, Any], context: TrustContext = TrustContext()) -> str:
    """What vouches for the signer, as a predicate of the signer: "chains to your anchor roots.pem",
    "does not chain to the built-in C2PA trust list", ..."""
    trust = report.get("trust") or {}
    status: Any = trust.get("status")
    basis: Any = trust.get("basis")
    if status == "valid_for_supplied_material":
        verb, yours = _yours(context.sources, False)
        if basis == "bundled_static_material" or (basis == "bundled_and_caller_supplied_static_material"
                                                  and context.chained_to == "built-in"):
            return "chains to " + BUILT_IN
        if basis == "caller_supplied_static_material" or context.chained_to == "yours":
            return "%s %s" % (verb, yours)
        return "%s %s or to %s" % (verb, yours, BUILT_IN)
    if status == "not_valid_for_supplied_material":
        if (trust.get("revocation") or {}).get("status") == "revoked":
            return "has a revoked signing certificate"
        verb, yours = _yours(context.sources, True)
        if basis == "bundled_static_material":
            return "does not chain to " + BUILT_IN
        if basis == "caller_supplied_static_material":
            return "%s %s" % (_DENIED[verb], yours)
        if basis == "bundled_and_caller_supplied_static_material":
            if verb == "is on":
                return "is not on %s and does not chain to %s" % (yours, BUILT_IN)
            return "does not chain to %s or to %s" % (yours, BUILT_IN)
        return "is not trusted"
    if basis == "none":
        return "was not judged: no trust list in use"
    return "was not judged for trust"


# ---- notes ----


def _runs(locations: Sequence[int]) -> str:
    """Ascending numbers as runs: 0-1, 3, 5-7."""
    runs: List[List[int]] = []
    for n in locations:
        if runs and n == runs[-1][1] + 1:
            runs[-1][1] = n
        else:
            runs.append([n, n])
    return ", ".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in runs)


def _partial(details: Any) -> Optional[str]:
    if not isinstance(details, dict):
        return None
    checked, leaves = details.get("checked"), details.get("leaves")
    if not isinstance(checked, list) or not all(isinstance(n, int) for n in checked) or not isinstance(leaves, int):
        return None
    return "%s of %d" % (_runs(sorted(set(checked))) if checked else "none", leaves)


def _informational(report: Mapping[str, Any]) -> List[Dict[str, Any]]:
    found = (report.get("validation_results") or {}).get("informational") or []
    return [e for e in found if isinstance(e, dict)]


def fragment_notes(report: Mapping[str, Any], short: bool) -> List[str]:
    """That an init segment's fragments were not checked, or which of them were."""
    entries = _informational(report)
    notes = []
    if any(e.get("code") == FRAGMENTS_NOT_EVALUATED for e in entries):
        notes.append("fragments not checked: give them with --fragment" if short else
                     "the media fragments were not checked: give each fragment file with --fragment SEG, in "
                     "playback order")
    partial = [e for e in entries if e.get("code") == FRAGMENTS_PARTIAL]
    runs = [_partial(e.get("details")) for e in partial]
    if partial and None not in runs:
        counted = "numbered from 0"
        if len(runs) == 1:
            notes.append("fragments %s checked (%s)" % (runs[0], counted))
        else:
            trees = ["%s in tree %s/%s" % (r, e["details"].get("uniqueId"), e["details"].get("localId"))
                     for r, e in zip(runs, partial)]
            notes.append("fragments checked (%s): %s" % (counted, "; ".join(trees)))
    elif partial:
        notes.append("the fragments given do not cover every fragment tree (%s)" % FRAGMENTS_PARTIAL)
    return notes


def _unfetched(report: Mapping[str, Any]) -> List[Dict[str, Any]]:
    requests = (report.get("network") or {}).get("requests") or []
    return [r for r in requests if isinstance(r, dict) and r.get("outcome") != "fetched"]


def network_notes(report: Mapping[str, Any]) -> List[str]:
    """Each online request that did not fetch what it asked for, and why."""
    return ["online fetch of %s %s %s: %s" % (shown(r.get("purpose")), shown(r.get("url")), shown(r.get("outcome")),
                                              shown(r.get("detail"))) for r in _unfetched(report)]


def _fetch(remote: RemoteStore) -> str:
    if remote.outcome is None:
        return "this run did not fetch them: add --online"
    verb = {"failed": "failed", "blocked": "was blocked", "skipped": "was skipped"}.get(
        remote.outcome, "ended " + shown(remote.outcome))
    return "fetching them %s: %s" % (verb, shown(remote.detail or "no reason given"))


# ---- the line ----


def _failed(report: Mapping[str, Any], codes: Sequence[str]) -> str:
    text = failure_text(codes[0], report)
    return text if len(codes) == 1 else "%s, and %d more" % (text, len(codes) - 1)


def _ingredient(failing: Mapping[str, Any], report: Mapping[str, Any]) -> str:
    return "an ingredient's manifest fails (%s): %s" % (quoted(failing.get("ingredient")),
                                                        failure_text(failing.get("code"), report))


def _reason(report: Mapping[str, Any]) -> str:
    """The verdict's first reason, in words."""
    found = reasons(report)
    return failure_text(found[0].get("code"), report) if found else "no verdict was reached"


def _head(report: Mapping[str, Any], context: TrustContext) -> List[str]:
    """The verdict and what it rests on, as clauses of the line."""
    state = report.get("validation_state")
    if report.get("present") is False:
        # The report's integrity reads "invalid" here; to a person that says tampered, so the line leaves it out.
        failed = counting_failures(report) if state == "Invalid" else []
        return ["No content credentials"] + (["state Invalid: " + _failed(report, failed)] if failed else [])
    remote = remote_store(report)
    if remote is not None:
        return ["Not in hand: its content credentials are kept at %s" % shown(remote.url), _fetch(remote)]
    signer = _signer(report)
    alone = store_alone(report)
    if believable(report):
        clauses = ["%s%s: %s %s" % (state, STORE_ALONE_WORDS if alone else "", signer or "the signer",
                                    trust_words(report, context))]
        clauses += _trusted_time(report)
        unusual, usual = caveat_clauses(report)
        return clauses + ([", ".join(unusual)] if unusual else []) + ([", ".join(usual)] if usual else [])
    failing = ingredient_failure(report)
    signed = ["signer " + signer] if signer else []
    signed += [STORE_ALONE_WORDS.strip()] if alone else []
    if state in ("Valid", "Trusted"):
        # The state leaves it out, yet a failing ingredient makes the file not valid.
        why = _ingredient(failing, report) if failing is not None else _reason(report)
        return ["Invalid: " + why, "state %s" % state] + signed
    failed = counting_failures(report)
    clauses = ["Invalid: " + (_failed(report, failed) if failed else "state %s" % shown(state))]
    if failing is not None:
        clauses.append(_ingredient(failing, report))
    return clauses + signed


# Caveats whose short words another caveat held with them already says: "no trusted time stamp" beside
# "time stamp untrusted" or an expired certificate's "no trusted time stamp".
_SAID_BY = {"com.quillmar.conformance.trustedTimeStampMissing": ("timeStamp.untrusted",
                                                                 "claimSignature.outsideValidity")}
# Short words that shrink where another caveat held says the rest.
_SHORTER = {("claimSignature.outsideValidity", "timeStamp.untrusted"): "certificate expired"}


def caveat_clauses(report: Mapping[str, Any]) -> Tuple[List[str], List[str]]:
    """The caveats in short words, each thing said once: the rare ones, and the usual ones of an offline
    run, which end the line in one clause."""
    held = caveats(report)

    def short(code: str) -> str:
        for (shrinks, beside), words in _SHORTER.items():
            if code == shrinks and beside in held:
                return words
        return CAVEAT_SHORT.get(code) or caveat_text(code, report)

    said = [c for c in held if not any(other in held for other in _SAID_BY.get(c, ()))]
    return ([short(c) for c in said if c not in USUAL_CAVEATS],
            [short(c) for c in USUAL_CAVEATS if c in said])


NOT_CHECKED = "com.quillmar.hardBinding.notChecked"
# A manifest store given alone is judged without the asset it binds: the verdict is the store's.
STORE_ALONE_WORDS = " store without its asset"


def store_alone(report: Mapping[str, Any]) -> bool:
    """A manifest store verified alone, whose binding to an asset's bytes no run of this one checks."""
    return report.get("mime_type") == "application/c2pa"


def summary(report: Mapping[str, Any], name: Optional[str] = None, notes: Sequence[str] = (),
            trust: Optional[TrustContext] = None) -> str:
    """The summary line of one report: `name` (the asset's) starts it, `notes` (how it was read) end it;
    `trust` names the caller's trust material."""
    clauses = _head(report, trust or TrustContext()) + fragment_notes(report, short=True)
    unfetched = [r for r in _unfetched(report) if remote_store(report) is None or r.get("purpose") != "remote_manifest"]
    if unfetched:
        clauses.append("%d online request%s not fetched" % (len(unfetched), "" if len(unfetched) == 1 else "s"))
    # A name and the notes on it come from outside too: a folder walked holds the names its writer chose.
    prefix = "" if name is None else "%s: " % shown(name)
    clauses += [shown(n) for n in notes]
    # What a manifest that does not check out asserts of itself is not for the line to repeat.
    line = "; ".join(with_assessment(clauses, report, prefix) if believable(report) else clauses)
    return prefix + line


def details(report: Mapping[str, Any]) -> List[str]:
    """The time of signing with who gives it, then every caveat and failure of the report in words, one a
    line, and what the line only names: the fragments, the online requests not fetched."""
    counted = counting_failures(report)
    when = signing_time(_active(report).get("signature_info"))
    lines = ["signed: " + when] if when else []
    lines += ["failed: " + failure_text(c, report) for c in counted]
    failing = ingredient_failure(report)
    if failing is not None:
        lines.append("failed: " + _ingredient(failing, report))
    # Under the strict profile a caveat that is a failure counts, and is named as one.
    lines += ["caveat: " + caveat_text(c, report) for c in caveats(report) if c not in counted]
    others: List[str] = []
    for entry in (report.get("validation_results") or {}).get("failure") or []:
        code = entry.get("code") if isinstance(entry, dict) and not counts(entry) else None
        if isinstance(code, str) and code not in counted and code not in caveats(report) and code not in others:
            others.append(code)
    lines += ["not counted: " + failure_text(c, report) for c in others]
    if explanation(NOT_CHECKED, report):
        lines.append("note: " + _in_words(None, NOT_CHECKED, report))
    lines += ["note: " + n for n in fragment_notes(report, short=False)]
    lines += ["note: " + n for n in network_notes(report)]
    return lines + assessment_details(report)


# ---- what the asset is: provenance signals and the conforming product ----

# Each signal of the signals rubric by its id: a few words for the line and the tree, and plain words for a
# summary sentence. The rubric's own reportText stays in the report; these say what the signal means.
SIGNAL_WORDS = {
    "blankCanvas": ("blank canvas", "started from a blank canvas"),
    "capturedMedia": ("captured media", "captured with a camera or recorder"),
    "capturedMediaStitched": ("stitched captures", "stitched from several captures"),
    "compositionMayContainGenAI": ("composition, may hold generative AI",
                                   "composed from parts, which may include generative AI"),
    "fullyGenAIMedia": ("fully generative AI", "made wholly by generative AI"),
    "mediaUnknownProvenance": ("media of unknown provenance", "made with media of unknown provenance"),
    "nonGenAIDigitalCreation": ("digital creation, not generative AI", "created digitally without generative AI"),
    "partlyGenAICreation": ("partly generative AI", "made partly with generative AI"),
    "screenCaptureMayContainGenAI": ("screen capture, may hold generative AI",
                                     "a screen capture, which may show generative AI"),
    "ambiguousActions": ("ambiguous actions", "edited in ways its record does not fully say"),
    "nonEditorial": ("non-editorial changes", "changed without editing its content (converted, resized, ...)"),
    "perceptibleGenAI": ("edited with generative AI", "edited with generative AI"),
    "perceptibleNonGenAI": ("edited without generative AI", "edited without generative AI"),
    "perceptiblePossiblyGenAI": ("edited, possibly with generative AI", "edited, possibly with generative AI"),
}
# What a lineage without any signal says: nothing of how the asset was made, AI or not.
NO_SIGNAL = "no provenance signal: this says nothing of how it was made"

# Each finding of a conforming-product lookup in words; the code follows them in the details.
PRODUCT_FINDING_WORDS = {
    "com.quillmar.product.recordUnknown": "the product record the certificate names is not on the list",
    "com.quillmar.product.recordIdUnreadable": "the certificate's product record id cannot be read",
    "com.quillmar.product.notGenerator": "the record is not of a product that makes content",
    "com.quillmar.product.dnMismatch": "the certificate's subject differs from the record's",
    "com.quillmar.product.status.revoked": "the product's conformance was revoked",
    "com.quillmar.product.status.revokedEol": "the product's conformance was revoked at its end of life",
    "com.quillmar.product.status.revokedVulnerability": "the product's conformance was revoked for a vulnerability",
    "com.quillmar.product.status.unknown": "the record's status is not one the list defines",
    "com.quillmar.product.assurance.missing": "the certificate states no assurance level",
    "com.quillmar.product.assurance.unknown": "the certificate's assurance level is of no known value",
    "com.quillmar.product.assurance.aboveMaximum": "the certificate claims an assurance level above the record's",
    "com.quillmar.product.signal.disallowed": "a signal the record disallows fired in a manifest it signed",
    "com.quillmar.product.signal.notEvaluated": "the signals were not evaluated, so disallowed ones were not checked",
    "com.quillmar.product.specVersion.missing": "the claim generator states no specVersion",
    "com.quillmar.product.specVersion.notListed": "the claim generator's specVersion is not among the record's",
    "com.quillmar.product.container.notListed": "the asset's type is not among those the record generates",
    "com.quillmar.product.version.belowMinimum": "the claim generator's version is below the record's minimum",
    "com.quillmar.product.version.missing": "the claim generator states no version to compare",
    "com.quillmar.product.version.notComparable": "the claim generator's version cannot be compared",
}

# The command's line stays within this many characters where the words after the verdict can be dropped.
LINE_WIDTH = 120


def signal_id(trait: Any) -> str:
    """The id of a signal's trait: "inception:signal_capturedMedia" is "capturedMedia"."""
    text = str(trait)
    return text.split("signal_", 1)[1] if "signal_" in text else text.split(":", 1)[-1]


def signal_words(trait: Any, report_text: Any = None, plain: bool = False) -> str:
    """A signal in words: the table's for its id, else the rubric's report text, else its id."""
    found = SIGNAL_WORDS.get(signal_id(trait))
    if found is not None:
        return found[1] if plain else found[0]
    return shown(report_text) if isinstance(report_text, str) and report_text else shown(signal_id(trait))


def _outputs(report: Mapping[str, Any]) -> List[Dict[str, Any]]:
    signals = report.get("signals")
    found = signals.get("manifests") if isinstance(signals, dict) else None
    return [m for m in found if isinstance(m, dict)] if isinstance(found, list) else []


def _walk(report: Mapping[str, Any]) -> List[Tuple[Dict[str, Any], int]]:
    """The output manifests of the active manifest's lineage, each once, with its depth below it."""
    outputs = _outputs(report)
    seen, order = set(), []
    pending = [(0, 0)] if outputs else []
    while pending:
        index, depth = pending.pop(0)
        if index in seen or not 0 <= index < len(outputs):
            continue
        seen.add(index)
        order.append((outputs[index], depth))
        for link in outputs[index].get("ingredients") or []:
            if isinstance(link, dict) and isinstance(link.get("index"), int):
                pending.append((link["index"], depth + 1))
    return order


def _ranked(report: Mapping[str, Any]) -> Tuple[List[Tuple[Dict[str, Any], int]], List[Tuple[Dict[str, Any], int]]]:
    order = _walk(report)
    found: Tuple[List[Tuple[Dict[str, Any], int]], List[Tuple[Dict[str, Any], int]]] = ([], [])
    # What it is made of from the top down; how it was changed from the oldest ancestor up.
    for kind, key, walk in ((0, "localInceptions", order), (1, "localTransformations", order[::-1])):
        ids = set()
        for manifest, depth in walk:
            for signal in manifest.get(key) or []:
                sid = signal_id(signal.get("trait")) if isinstance(signal, dict) else None
                if sid is not None and sid not in ids:
                    ids.add(sid)
                    found[kind].append((signal, depth))
    return found


def lineage_signals(report: Mapping[str, Any]) -> Tuple[List[Dict[str, Any]], List[Dict[str, Any]]]:
    """The inception and the transformation signals of the active manifest and its ingredients down the
    lineage, each id once: the inceptions in the order a walk from the active manifest meets them, the
    transformations in the reverse, oldest first."""
    inceptions, transformations = _ranked(report)
    return [s for s, _ in inceptions], [s for s, _ in transformations]


def signals_summary(report: Mapping[str, Any], plain: bool = True) -> str:
    """The lineage's signals in words, inceptions first: "captured with a camera or recorder; edited with
    generative AI"; without any signal, words that say nothing of how it was made, never "not AI"."""
    inceptions, transformations = lineage_signals(report)
    said = [signal_words(s.get("trait"), s.get("reportText"), plain) for s in inceptions + transformations]
    return ("; " if plain else ", ").join(said) if said else NO_SIGNAL


def product_words(product: Any) -> Optional[str]:
    """A conforming product as the line names it: "a conforming product (level 1)", with its findings
    counted; None without one."""
    if not isinstance(product, dict):
        return None
    level = product.get("assurance_level")
    words = "a conforming product" + (" (level %s)" % shown(level) if isinstance(level, int) else "")
    findings = product.get("findings") or []
    if findings:
        words += " with %d finding%s" % (len(findings), "" if len(findings) == 1 else "s")
    return words


def product_finding_text(finding: Any) -> str:
    """A conforming-product finding in words, its code after them."""
    code = finding.get("code") if isinstance(finding, dict) else None
    said = finding.get("explanation") if isinstance(finding, dict) else None
    words = PRODUCT_FINDING_WORDS.get(str(code)) or (shown(said) if isinstance(said, str) and said else None)
    return "%s (%s)" % (words or "the report gives no explanation", shown(code))


def product_details(product: Any) -> List[str]:
    """The conforming product and each of its findings, one a line, for -v."""
    if not isinstance(product, dict):
        return []
    name, organisation = product.get("name"), product.get("organisation")
    line = "product: %s" % quoted(name) if name else "product: unnamed"
    if organisation:
        line += " of %s" % quoted(organisation)
    line += ", record %s, %s" % (shown(product.get("record_id")), shown(product.get("status")))
    level, top = product.get("assurance_level"), product.get("max_assurance_level")
    if level is not None or top is not None:
        line += ", assurance level %s of at most %s" % (shown(level), shown(top))
    return [line] + ["product finding: " + product_finding_text(f) for f in product.get("findings") or []]


def assessment_details(report: Mapping[str, Any]) -> List[str]:
    """What -v adds of the assessment: the signals of the lineage and the conforming product."""
    if report.get("signals") is None:
        return []
    inceptions, transformations = lineage_signals(report)
    lines = ["signal: %s (%s)" % (signal_words(s.get("trait"), s.get("reportText"), plain=True),
                                  shown(signal_id(s.get("trait")))) for s in inceptions + transformations]
    if not lines:
        lines = ["signals: " + NO_SIGNAL]
    return lines + product_details(report.get("conforming_product"))


def _with_product(clause: str, product: Optional[str]) -> str:
    """The verdict's clause with the product after it. A product is named only for a signer that chains to
    the built-in C2PA list, so its words take the place of saying so."""
    if not product:
        return clause
    chained = " chains to " + BUILT_IN
    return (clause[:-len(chained)] if clause.endswith(chained) else clause) + ", " + product


def with_assessment(clauses: List[str], report: Mapping[str, Any], prefix: str = "",
                    width: int = LINE_WIDTH) -> List[str]:
    """The line's clauses with the conforming product after the verdict's clause and the signals after
    that, as far as the line (`prefix` first) fits in `width`. The signals of the deepest ingredients give
    way first, the active manifest's own last; then the product; the line's own clauses always stay."""
    if not clauses:
        return clauses
    product = product_words(report.get("conforming_product"))
    inceptions, transformations = _ranked(report)
    said = [(signal_words(s.get("trait"), s.get("reportText")), depth) for s, depth in inceptions + transformations]
    # The order in which they are left out: deepest first, and of one depth the last said first.
    leaving = sorted(range(len(said)), key=lambda i: (-said[i][1], -i))
    for named in ([product, None] if product else [None]):
        for dropped in range(len(said) + 1):
            gone = set(leaving[:dropped])
            kept = [words for i, (words, _) in enumerate(said) if i not in gone]
            first = _with_product(clauses[0], named)
            candidate = [first] + ([", ".join(kept)] if kept else []) + clauses[1:]
            if len(prefix) + len("; ".join(candidate)) <= width:
                return candidate
    return clauses
