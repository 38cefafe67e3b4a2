"""What a report's dictionary says of its verdict: the failures that count, the caveats, the failing
ingredient, a manifest store kept at a URL, and whether the file can be believed. `report` and `words`
read it."""

from typing import Any, Dict, List, Mapping, NamedTuple, Optional

REVOKED = "signingCredential.ocsp.revoked"


def optional_text(value: Any) -> Optional[str]:
    return value if isinstance(value, str) and value else None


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
    return RemoteStore(url, optional_text(outcome), optional_text(detail))


def believable(report: Mapping[str, Any]) -> bool:
    """Credentials present, the state "Valid" or "Trusted", no revoked signer and no failing ingredient:
    the command's exit status 0."""
    if report.get("present") is False or report.get("validation_state") not in ("Valid", "Trusted"):
        return False
    # A revoked signer, or an ingredient's manifest that fails as this one must not, does not make a
    # manifest valid, whatever the profile keeps as its state.
    return REVOKED not in caveats(report) and ingredient_failure(report) is None
