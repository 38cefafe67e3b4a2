"""The summary line of a report in words: whether credentials are present, the state, the signer, the
trust, and the caveats or the failures that made it so, the common ones in words with their code after them."""

import json
from typing import Any, Dict, List, Mapping, Optional, Sequence

from .report import REVOKED, caveats, counting_failures, ingredient_failure, manifest_report

FRAGMENTS_NOT_EVALUATED = "com.quillmar.bmffHash.fragmentsNotEvaluated"
# How many codes or failed fetches the line names before "and N more".
_NAMED = 3

# Each caveat the report can carry, in words; the code follows them on the summary line.
CAVEAT_WORDS = {
    "claimSignature.outsideValidity": "the signing certificate had expired at the validation time and no trusted "
                                      "time stamp shows it was valid when signed",
    "timeStamp.untrusted": "the time stamp is not from a time-stamp authority on any trust list in use",
    "timeStamp.outsideValidity": "the time-stamp authority's certificate was not valid at the time it stamped",
    "signingCredential.ocsp.revoked": "OCSP says the signing certificate was revoked",
    "signingCredential.ocsp.skipped": "revocation of the signing certificate was not checked for want of an "
                                      "OCSP answer",
    "com.quillmar.conformance.outOfScope": "the asset's type is outside the certified conformance scope",
    "com.quillmar.conformance.revocationInformationMissing": "the signature carries no revocation information",
    "com.quillmar.conformance.specVersionNonConformant": "the manifest conforms to no C2PA version checked",
    "com.quillmar.conformance.trustedTimeStampMissing": "the signature carries no trusted time stamp",
}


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
    "algorithm.unsupported": "the signature uses an algorithm not supported",
    "ingredient.manifest.missing": "an ingredient's manifest is missing from the store",
    "ingredient.manifest.mismatch": "an ingredient's manifest does not match what was recorded of it",
    "ingredient.claimSignature.mismatch": "an ingredient's claim signature does not match what was recorded of it",
    "manifest.inaccessible": "the manifest store could not be reached",
    "general.error": "the manifest store is malformed or out of place",
}


def first(items: Sequence[str]) -> str:
    """The first few items, and how many more there are."""
    shown = ", ".join(items[:_NAMED])
    return shown if len(items) <= _NAMED else "%s and %d more" % (shown, len(items) - _NAMED)


def caveat_text(code: str) -> str:
    words = CAVEAT_WORDS.get(code)
    return "%s (%s)" % (words, code) if words else code


def failure_text(code: Any) -> str:
    words = FAILURE_WORDS.get(code) or CAVEAT_WORDS.get(code)
    return "%s (%s)" % (words, code) if words else str(code)


def trust_words(report: Mapping[str, Any]) -> str:
    trust = report.get("trust") or {}
    status: Any = trust.get("status")
    basis: Any = trust.get("basis")
    if status == "valid_for_supplied_material":
        return {"bundled_static_material": "signer on a built-in trust list",
                "caller_supplied_static_material": "signer on your trust list"}.get(
                    basis, "signer on a trust list in use")
    if status == "not_valid_for_supplied_material":
        if (trust.get("revocation") or {}).get("status") == "revoked":
            return "signing certificate revoked"
        return {"caller_supplied_static_material": "signer not on your trust list",
                "bundled_and_caller_supplied_static_material": "signer not on your trust list nor a built-in one"}.get(
                    basis, "signer not on any trust list in use")
    if basis == "none":
        return "no trust list in use"
    return "not evaluated"


def _network_notes(report: Mapping[str, Any]) -> List[str]:
    network = report.get("network") or {}
    notes = []
    if not network.get("enabled") and any(n.get("kind") == "remote_manifest" for n in network.get("needed") or []):
        notes.append("its manifest is remote and was not fetched: this was the offline pass "
                     "(options {\"online\": true} fetch the store)")
    unfetched = [r for r in network.get("requests") or [] if r.get("outcome") != "fetched"]
    for r in unfetched[:_NAMED]:
        notes.append("online fetch of %s %s %s: %s" % (r.get("purpose"), r.get("url"), r.get("outcome"),
                                                        r.get("detail")))
    if len(unfetched) > _NAMED:
        notes.append("and %d more requests not fetched" % (len(unfetched) - _NAMED))
    return notes


def _fragment_notes(report: Mapping[str, Any]) -> List[str]:
    codes = [e.get("code") for e in (report.get("validation_results") or {}).get("informational") or []]
    if FRAGMENTS_NOT_EVALUATED in codes:
        return ["the media fragments were not checked: give each fragment file with --fragment SEG, in playback "
                "order"]
    return []


def _signer(report: Mapping[str, Any]) -> Optional[str]:
    manifests = manifest_report(report).get("manifests") or {}
    active: Dict[str, Any] = manifests.get(manifest_report(report).get("active_manifest")) or {}
    return (active.get("signature_info") or {}).get("common_name")


def summary(report: Mapping[str, Any], name: Optional[str] = None, notes: Sequence[str] = ()) -> str:
    """The summary line of one report: `name` (the asset's) starts it, `notes` (how it was read) end it."""
    state = report.get("validation_state")
    if report.get("present") is False:
        # The report's integrity reads "invalid" here; to a person that says tampered, so the line leaves it out.
        line = "no content credentials found (state %s)" % state
        failed = counting_failures(report) if state == "Invalid" else []
        if failed:
            line += "; failed: " + first([failure_text(c) for c in failed])
    else:
        signer = _signer(report)
        line = "credentials present, integrity %s, state %s, signer %s, trust: %s" % (
            report.get("integrity"), state, json.dumps(signer, ensure_ascii=False) if signer else "unknown",
            trust_words(report))
        if state in ("Valid", "Trusted"):
            held_back = caveats(report)
            if held_back:
                line += "; caveats: " + first([caveat_text(c) for c in held_back])
            if REVOKED in held_back:
                line += "; the signing certificate is revoked, so the exit status is 1"
        else:
            failed = counting_failures(report)
            if failed:
                line += "; failed: " + first([failure_text(c) for c in failed])
        failing = ingredient_failure(report)
        if failing is not None:
            line += "; an ingredient's manifest fails (%s): %s" % (
                json.dumps(failing.get("ingredient"), ensure_ascii=False), failure_text(failing.get("code")))
            if state in ("Valid", "Trusted"):
                line += ", so the exit status is 1"
    if name is not None:
        line = "%s: %s" % (name, line)
    return "; ".join([line] + _fragment_notes(report) + _network_notes(report) + list(notes))
