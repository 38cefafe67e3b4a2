"""The summary line of a report in words, verdict first: for a file that is believed, what it is (its
provenance signals, from the whole lineage), who made it (the conforming product, or the signer and whether a
list in use trusts it) and when, then the caveats that change what it means; else "Invalid", "No content
credentials" or "Not in hand" and why. And the details, one a line: every caveat and failure in words with its
code after them, and each signal and product, marked where the manifest that says it is not believed. One
table (`SIGNALS`) gives each signal its words, for every view."""

import json
import os
import re
import unicodedata
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Sequence, Set, Tuple

from .verdict import (RemoteStore, believable, catalogue, caveats, counts, counting_failures, ingredient_failure,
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
EXPIRED = "claimSignature.outsideValidity"
# The same code where the certificate's validity had not begun at the time it was judged at.
NOT_YET_VALID_WORDS = "the signing certificate was not yet valid at the validation time"
NOT_YET_VALID_SHORT = "certificate not yet valid"
# Informational findings that -v says, in words; the code follows them.
NOTE_WORDS = {
    "com.quillmar.timestamp.afterValidationTime": "the time stamp is from after the validation time, so it "
                                                  "attests no time of signing here",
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
# The verdict's reasons that are no failure, in words.
VERDICT_WORDS = {
    "com.quillmar.hardBinding.notChecked": "a manifest store without its asset: its signatures are checked, but it "
                                           "vouches for no bytes here; give the asset with --sidecar",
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


def _not_yet_valid(report: Optional[Mapping[str, Any]]) -> bool:
    """The signing certificate's validity begins after the time it was judged at (a --time too early)."""
    for e in ((report or {}).get("validation_results") or {}).get("failure") or []:
        details = e.get("details") if isinstance(e, dict) and e.get("code") == EXPIRED else None
        if isinstance(details, dict) and details.get("not_yet_valid") is True:
            return True
    return False


def caveat_text(code: str, report: Optional[Mapping[str, Any]] = None) -> str:
    if code == EXPIRED and _not_yet_valid(report):
        return _in_words(NOT_YET_VALID_WORDS, code, report)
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
    return _in_words(FAILURE_WORDS.get(code) or CAVEAT_WORDS.get(code) or VERDICT_WORDS.get(code), code, report)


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
        by = trust.get("trusted_by")
        told = {"built_in_list": "built-in", "built_in_allowed_list": "built-in", "your_anchors": "yours",
                "your_allowed_list": "yours"}.get(by) if isinstance(by, str) else context.chained_to
        if by in ("your_anchors", "your_allowed_list"):
            kind = "anchor" if by == "your_anchors" else "allowed"
            own = tuple(s for s in context.sources if s.kind == kind)
            verb, yours = _yours(own or (TrustSource(kind, None),), False)
        else:
            verb, yours = _yours(context.sources, False)
        if by == "built_in_allowed_list":
            return "is on the built-in allowed list"
        if basis == "bundled_static_material" or (basis == "bundled_and_caller_supplied_static_material"
                                                  and told == "built-in"):
            return "chains to " + BUILT_IN
        if basis == "caller_supplied_static_material" or told == "yours":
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
    failing = ingredient_failure(report)
    if alone and state in ("Valid", "Trusted") and failing is None and not counting_failures(report):
        # Sound in itself: what keeps it from being believed is only that no asset is here.
        said = failure_text(NOT_CHECKED, report)
        return [said[:1].upper() + said[1:], "state %s: %s %s" % (state, signer or "the signer",
                                                                 trust_words(report, context))]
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
        # The routine caveats are for -v: no shorter words lean on one.
        if code == EXPIRED and _not_yet_valid(report):
            return NOT_YET_VALID_SHORT + ", no trusted time stamp"
        for (shrinks, beside), words in _SHORTER.items():
            if code == shrinks and beside in held and beside not in USUAL_CAVEATS:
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
    context = trust or TrustContext()
    tail = fragment_notes(report, short=True)
    unfetched = [r for r in _unfetched(report) if remote_store(report) is None or r.get("purpose") != "remote_manifest"]
    if unfetched:
        tail.append("%d online request%s not fetched" % (len(unfetched), "" if len(unfetched) == 1 else "s"))
    # A name and the notes on it come from outside too: a folder walked holds the names its writer chose.
    prefix = "" if name is None else "%s: " % shown(name)
    tail += [shown(n) for n in notes]
    if believable(report):
        return prefix + believed_line(report, context, tail)
    # What a manifest that does not check out asserts of itself is not for the line to repeat.
    return prefix + "; ".join(_head(report, context) + tail)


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
    held = {e.get("code") for e in _informational(report)}
    lines += ["note: " + _in_words(said, code, report) for code, said in NOTE_WORDS.items() if code in held]
    lines += ["note: " + n for n in fragment_notes(report, short=False)]
    lines += ["note: " + n for n in network_notes(report)]
    return lines + assessment_details(report)


# ---- what the asset is: provenance signals and the conforming product ----


class SignalRow(NamedTuple):
    """A signal of the signals rubric: its words wherever it is said (the line, -v, the tree, --signals,
    `Report.signals`, the page), whether it tells of generative AI, and whether the line says it."""

    words: str
    ai: bool = False
    on_line: bool = True


# Each signal by its id, ranked: how it began before how it was changed, generative AI first in each. The
# line says the lineage's signals in this order and drops the last first, never one of generative AI.
SIGNALS: Dict[str, SignalRow] = {
    "fullyGenAIMedia": SignalRow("made by generative AI", ai=True),
    "partlyGenAICreation": SignalRow("made partly with generative AI", ai=True),
    "compositionMayContainGenAI": SignalRow("a composite that may hold generative AI", ai=True),
    "screenCaptureMayContainGenAI": SignalRow("a screen capture that may show generative AI", ai=True),
    "capturedMediaStitched": SignalRow("stitched from several captures"),
    "capturedMedia": SignalRow("captured with a camera"),
    "nonGenAIDigitalCreation": SignalRow("a digital creation without generative AI"),
    "blankCanvas": SignalRow("started from a blank canvas"),
    "mediaUnknownProvenance": SignalRow("made with media of unknown provenance"),
    "perceptibleGenAI": SignalRow("edited with generative AI", ai=True),
    "perceptiblePossiblyGenAI": SignalRow("edited, possibly with generative AI", ai=True),
    "perceptibleNonGenAI": SignalRow("edited without AI"),
    "nonEditorial": SignalRow("changed without editing its content"),
    # The record does not claim to list every action: no edit is said of it, and the line leaves it to -v.
    "ambiguousActions": SignalRow("its record may not list every change", on_line=False),
}
_RANK = {sid: at for at, sid in enumerate(SIGNALS)}
# What a lineage without any signal says: nothing of how the asset was made, AI or not.
NO_SIGNAL = "no provenance signal: this says nothing of how it was made"
# The same on the line, where no signal says what the asset is.
NOTHING_SAID = "nothing said of how it was made"
# Beside each signal or product of a manifest that is not believed.
UNVERIFIED = "Invalid: what this file's manifest says, not verified: "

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

# The line's words after the path stay within this many characters, where they can give way.
LINE_WIDTH = 130
SEP = " \u00b7 "


def signal_id(trait: Any) -> str:
    """The id of a signal's trait: "inception:signal_capturedMedia" is "capturedMedia"."""
    text = str(trait)
    return text.split("signal_", 1)[1] if "signal_" in text else text.split(":", 1)[-1]


def signal_words(trait: Any, report_text: Any = None) -> str:
    """A signal in words: the table's for its id, else the rubric's report text, else its id; every view
    says a signal in the same words."""
    found = SIGNALS.get(signal_id(trait))
    if found is not None:
        return found.words
    return shown(report_text) if isinstance(report_text, str) and report_text else shown(signal_id(trait))


def marked(words: str, verified: bool) -> str:
    """Words of what a manifest says, marked where the manifest is not believed."""
    return words if verified else UNVERIFIED + words


def _outputs(report: Mapping[str, Any]) -> List[Dict[str, Any]]:
    signals = report.get("signals")
    found = signals.get("manifests") if isinstance(signals, dict) else None
    return [m for m in found if isinstance(m, dict)] if isinstance(found, list) else []


def _described(report: Mapping[str, Any]) -> Dict[str, Any]:
    found = manifest_report(report).get("manifests")
    return found if isinstance(found, dict) else {}


_MANIFEST_OF_URL = re.compile(r"^self#jumbf=/c2pa/([^/]+)")


def not_believed(report: Mapping[str, Any]) -> Set[str]:
    """The labels of the manifests whose word is not to be taken as fact: every one of a file that is not
    believed; of one that is, each ingredient's manifest that fails, counted or recorded as failing by the
    manifest that took it in."""
    described = _described(report)
    if not believable(report):
        return set(described)
    labels: Set[str] = set()
    deltas = (manifest_report(report).get("validation_results") or {}).get("ingredientDeltas")
    for delta in deltas if isinstance(deltas, list) else []:
        found = delta.get("validationDeltas") if isinstance(delta, dict) else None
        for e in (found.get("failure") if isinstance(found, dict) else None) or []:
            if not isinstance(e, dict) or not (counts(e) or _recorded_failing(e)):
                continue
            hit = _MANIFEST_OF_URL.match(str(e.get("url") or ""))
            if hit and hit.group(1) in described:
                labels.add(hit.group(1))
    return labels


def _recorded_failing(entry: Mapping[str, Any]) -> bool:
    """A failure the taking manifest recorded of its ingredient's, of a kind that fails a manifest."""
    row = catalogue().codes.get(str(entry.get("code")))
    return entry.get("not_counted") == "recorded_by_ingredient" and (row is None or row.counts.get("default", True))


def unverified_outputs(report: Mapping[str, Any]) -> Set[int]:
    """The places in the signals output of the manifests `not_believed` names; every place (pseudo
    manifests too) for a file that is not believed."""
    outputs = _outputs(report)
    if not believable(report):
        return set(range(len(outputs)))
    labels = not_believed(report)
    if not labels:
        return set()
    places: Dict[str, List[int]] = {}
    for at, output in enumerate(outputs):
        places.setdefault(json.dumps(output, sort_keys=True), []).append(at)
    found: Set[int] = set()
    for label, m in _described(report).items():
        if label in labels and isinstance(m, dict) and isinstance(m.get("signals"), dict):
            found.update(places.get(json.dumps(m["signals"], sort_keys=True), ()))
    return found


def _walk(report: Mapping[str, Any]) -> List[Tuple[Dict[str, Any], int, int]]:
    """The output manifests of the active manifest's lineage, each once, with its depth below it and its
    place in the output."""
    outputs = _outputs(report)
    seen, order = set(), []
    pending = [(0, 0)] if outputs else []
    while pending:
        index, depth = pending.pop(0)
        if index in seen or not 0 <= index < len(outputs):
            continue
        seen.add(index)
        order.append((outputs[index], depth, index))
        for link in outputs[index].get("ingredients") or []:
            if isinstance(link, dict) and isinstance(link.get("index"), int):
                pending.append((link["index"], depth + 1))
    return order


class _Said(NamedTuple):
    signal: Dict[str, Any]
    depth: int
    verified: bool


def _ranked(report: Mapping[str, Any]) -> Tuple[List[_Said], List[_Said]]:
    order = _walk(report)
    unverified = unverified_outputs(report)
    found: Tuple[List[_Said], List[_Said]] = ([], [])
    # What it is made of from the top down; how it was changed from the oldest ancestor up.
    for kind, key, walk in ((0, "localInceptions", order), (1, "localTransformations", order[::-1])):
        ids: Dict[str, int] = {}
        for manifest, depth, at in walk:
            for signal in manifest.get(key) or []:
                sid = signal_id(signal.get("trait")) if isinstance(signal, dict) else None
                if sid is None:
                    continue
                if sid not in ids:
                    ids[sid] = len(found[kind])
                    found[kind].append(_Said(signal, depth, at not in unverified))
                elif at not in unverified:  # believed where any manifest that says it is
                    found[kind][ids[sid]] = found[kind][ids[sid]]._replace(verified=True)
    return found


def lineage_signals(report: Mapping[str, Any]) -> Tuple[List[Dict[str, Any]], List[Dict[str, Any]]]:
    """The inception and the transformation signals of the active manifest and its ingredients down the
    lineage, each id once: the inceptions in the order a walk from the active manifest meets them, the
    transformations in the reverse, oldest first."""
    inceptions, transformations = _ranked(report)
    return [s.signal for s in inceptions], [s.signal for s in transformations]


def signals_summary(report: Mapping[str, Any], plain: bool = True) -> str:
    """The lineage's signals in words, inceptions first: "captured with a camera; edited with generative
    AI", each marked where no believed manifest says it; without any signal, words that say nothing of how
    it was made, never "not AI"."""
    inceptions, transformations = _ranked(report)
    said = [marked(signal_words(s.signal.get("trait"), s.signal.get("reportText")), s.verified)
            for s in inceptions + transformations]
    return ("; " if plain else ", ").join(said) if said else NO_SIGNAL


def product_words(product: Any) -> Optional[str]:
    """A conforming product as the line names it: "Google Media Processing Services, conforming product
    level 1", with its findings counted; None without one."""
    if not isinstance(product, dict):
        return None
    name, level = product.get("name"), product.get("assurance_level")
    words = (shown(name) + ", " if isinstance(name, str) and name else "") + "conforming product"
    words += " level %s" % shown(level) if isinstance(level, int) and not isinstance(level, bool) else ""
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


def product_details(product: Any, verified: bool = True, what: str = "product") -> List[str]:
    """The conforming product and each of its findings, one a line, for -v and the tree; marked where the
    manifest it signed is not believed."""
    if not isinstance(product, dict):
        return []
    name, organisation = product.get("name"), product.get("organisation")
    line = quoted(name) if name else "unnamed"
    if organisation:
        line += " of %s" % quoted(organisation)
    line += ", record %s, %s" % (shown(product.get("record_id")), shown(product.get("status")))
    level, top = product.get("assurance_level"), product.get("max_assurance_level")
    if level is not None or top is not None:
        line += ", assurance level %s of at most %s" % (shown(level), shown(top))
    return ["%s: %s" % (what, marked(line, verified))] + [
        "%s finding: %s" % (what, product_finding_text(f)) for f in product.get("findings") or []]


def _ingredient_products(report: Mapping[str, Any]) -> List[str]:
    """The product of each manifest of the lineage below the active one, where its signer has one."""
    described = _described(report)
    active = manifest_report(report).get("active_manifest")
    doubtful = not_believed(report)
    lines: List[str] = []
    for label, m in described.items():
        if label == active or not isinstance(m, dict) or not isinstance(m.get("conforming_product"), dict):
            continue
        title = m.get("title")
        what = "product of %s" % (quoted(title) if isinstance(title, str) and title else shown(label))
        lines += product_details(m["conforming_product"], label not in doubtful, what)
    return lines


def assessment_details(report: Mapping[str, Any]) -> List[str]:
    """What -v adds of the assessment: the signals of the lineage and every manifest's conforming product,
    each marked where no believed manifest says it."""
    if report.get("signals") is None:
        return []
    inceptions, transformations = _ranked(report)
    lines = ["signal: %s (%s)" % (marked(signal_words(s.signal.get("trait"), s.signal.get("reportText")), s.verified),
                                  shown(signal_id(s.signal.get("trait")))) for s in inceptions + transformations]
    if not lines:
        lines = ["signals: " + NO_SIGNAL]
    return lines + product_details(report.get("conforming_product"), believable(report)) + \
        _ingredient_products(report)


# ---- the line of a believed file: what it is, who made it, when ----


def _what(report: Mapping[str, Any]) -> Optional[List[Tuple[str, bool]]]:
    """What the lineage's signals say the asset is, ranked by the table, each id once: (words, whether it
    tells of generative AI); None where the signals were not evaluated."""
    if not isinstance(report.get("signals"), dict):
        return None
    inceptions, transformations = _ranked(report)
    # What no believed manifest says is for -v, marked; the line states only what holds.
    ids = {signal_id(s.signal.get("trait")): s.signal for s in inceptions + transformations if s.verified}
    on_line = [sid for sid in ids if SIGNALS.get(sid, SignalRow("")).on_line]
    on_line.sort(key=lambda sid: _RANK.get(sid, len(_RANK)))
    return [(signal_words(sid, ids[sid].get("reportText")), SIGNALS.get(sid, SignalRow("")).ai) for sid in on_line]


_TRUSTED_BY = {"built_in_list": "chains to " + BUILT_IN, "built_in_allowed_list": "is on the built-in allowed list"}


def _trust_said(report: Mapping[str, Any], context: TrustContext) -> str:
    """Whether a list in use trusts the signer, in short words for the line."""
    trust = report.get("trust") or {}
    status, by = trust.get("status"), trust.get("trusted_by")
    # The file's own name says which of yours; its folder is room the line needs.
    named = context._replace(sources=tuple(s._replace(name=os.path.basename(s.name) or s.name) if s.name else s
                                           for s in context.sources))
    if status == "valid_for_supplied_material":
        return _TRUSTED_BY.get(by) or trust_words(report, named)
    if status == "not_valid_for_supplied_material":
        if (trust.get("revocation") or {}).get("status") == "revoked":
            return "has a revoked signing certificate"
        return "on no trust list in use"
    if trust.get("basis") == "none":
        return "not judged: no trust list in use"
    return "not judged for trust"


def _who(report: Mapping[str, Any], context: TrustContext) -> Tuple[str, str]:
    """Who made it: the conforming product and its level, or the signer and what vouches for it; as the
    name and what can give way."""
    product = report.get("conforming_product")
    if isinstance(product, dict):
        name = product.get("name")
        said = product_words(product) or ""
        if isinstance(name, str) and name:
            return shown(name), said[len(shown(name)):]
        return _signer(report) or "the signer", ", " + said
    return _signer(report) or "the signer", ", " + _trust_said(report, context)


def _date(report: Mapping[str, Any]) -> Optional[str]:
    info = _active(report).get("signature_info")
    when = info.get("time") if isinstance(info, dict) else None
    return shown(when[:10]) if isinstance(when, str) and re.match(r"^\d{4}-\d\d-\d\d", when) else None


def what_it_is(report: Mapping[str, Any]) -> Optional[str]:
    """What the asset is, as the line says it: the believed signals of its lineage, ranked; None where the
    signals were not evaluated."""
    what = _what(report)
    if what is None:
        return None
    return ", ".join(w for w, _ in what) if what else NOTHING_SAID


def who_made_it(report: Mapping[str, Any], context: TrustContext = TrustContext()) -> str:
    """Who made it, as the line names them: the conforming product and its level, or the signer and
    whether a list in use trusts it."""
    name, said = _who(report, context)
    return name + said


def signing_date(report: Mapping[str, Any]) -> Optional[str]:
    """The date of signing alone, as the line gives it; the time and who gives it are for -v."""
    return _date(report)


def _cut(text: str, room: int) -> str:
    return text if len(text) <= room else text[:max(room - 1, 0)].rstrip() + "\u2026"


def believed_line(report: Mapping[str, Any], context: TrustContext, tail: Sequence[str],
                  width: int = LINE_WIDTH) -> str:
    """The line of a believed file, after its path: the state, what it is, who made it and the date, then
    the caveats that change what it means, then `tail` (how it was read). Within `width` the date gives
    way first, then the words on the signer's trust, then the signals from the last ranked, never one of
    generative AI; the signer's name is cut last. Routine caveats are for -v."""
    state = shown(report.get("validation_state"))
    what = _what(report)
    name, vouched = _who(report, context)
    when = _date(report)
    unusual, _ = caveat_clauses(report)
    after = "".join(SEP + c for c in unusual) + "".join("; " + t for t in tail)

    def line(kept: Sequence[Tuple[str, bool]], said: str, date: Optional[str], who: str = name) -> str:
        parts = [state] + ([", ".join(w for w, _ in kept) if kept else NOTHING_SAID] if what is not None else [])
        parts += [who + said] + ([date] if date else [])
        return SEP.join(parts) + after

    kept = list(what or ())
    tries = [line(kept, vouched, when), line(kept, vouched, None), line(kept, "", None)]
    for found in tries:
        if len(found) <= width:
            return found
    while any(not ai for _, ai in kept):
        last = max(i for i, (_, ai) in enumerate(kept) if not ai)
        kept.pop(last)
        found = line(kept, "", None)
        if len(found) <= width:
            return found
    # What the asset is stays whole: the name takes what room is left.
    room = width - len(line(kept, "", None, ""))
    return line(kept, "", None, _cut(name, max(room, 12)))
