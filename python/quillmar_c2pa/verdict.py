"""What a report's dictionary says of its verdict, as the module decided it: whether the file can be
believed and why not, the failures that count, the caveats, the failing ingredient, a manifest store kept
at a URL, and the module's catalogue of status codes. `report` and `words` read it; nothing here judges a
code itself."""

import json
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Tuple

from . import _native


def optional_text(value: Any) -> Optional[str]:
    return value if isinstance(value, str) and value else None


def manifest_report(report: Mapping[str, Any]) -> Dict[str, Any]:
    found = report.get("manifest_report")
    return found if isinstance(found, dict) else {}


def _provenance(report: Mapping[str, Any]) -> Dict[str, Any]:
    found = manifest_report(report).get("provenance_verdict")
    return found if isinstance(found, dict) else {}


def _verdict(report: Mapping[str, Any]) -> Dict[str, Any]:
    found = report.get("verdict")
    return found if isinstance(found, dict) else {}


def caveats(report: Mapping[str, Any]) -> List[str]:
    """The findings the profile held back from the state, as the report lists them."""
    return [c for c in _provenance(report).get("caveats") or [] if isinstance(c, str)]


def ingredient_failure(report: Mapping[str, Any]) -> Optional[Dict[str, Any]]:
    found = _provenance(report).get("ingredient_failure")
    return found if isinstance(found, dict) else None


def believable(report: Mapping[str, Any]) -> bool:
    """The module's verdict: credentials present, the state "Valid" or "Trusted", and no ingredient whose
    manifest fails now (the command's exit status 0). A report without a verdict is not believed."""
    return _verdict(report).get("ok") is True


def reasons(report: Mapping[str, Any]) -> List[Dict[str, Any]]:
    """Why the file is not believed, as the verdict gives them: each with its code, url and words."""
    return [r for r in _verdict(report).get("reasons") or [] if isinstance(r, dict)]


def counts(entry: Any) -> bool:
    """Whether a status entry counts against the verdict, as the module judged it."""
    return isinstance(entry, dict) and entry.get("counts") is True


def counting_codes(entries: Any) -> List[str]:
    """The codes of those `entries` that count against the verdict, in list order, each once."""
    codes: List[str] = []
    for entry in entries if isinstance(entries, list) else []:
        code = entry.get("code") if counts(entry) else None
        if isinstance(code, str) and code not in codes:
            codes.append(code)
    return codes


def _failures(report: Mapping[str, Any]) -> List[Any]:
    found = (report.get("validation_results") or {}).get("failure")
    return found if isinstance(found, list) else []


def counting_failures(report: Mapping[str, Any]) -> List[str]:
    """The codes of the failures that make the report's state "Invalid", in list order, each once."""
    return counting_codes(_failures(report))


class RemoteStore(NamedTuple):
    """A manifest store the asset keeps at a URL and that this run does not hold: `outcome` and `detail`
    are those of the fetch, None when there was none (offline)."""

    url: str
    outcome: Optional[str]
    detail: Optional[str]


def remote_link(entry: Any) -> Optional[str]:
    """The URL of the remote manifest store that a status entry names, or None."""
    details = entry.get("details") if isinstance(entry, dict) else None
    url = details.get("remote_manifest_uri") if isinstance(details, dict) else None
    return url if isinstance(url, str) and url else None


def remote_store(report: Mapping[str, Any]) -> Optional[RemoteStore]:
    """The remote store that is all that keeps the file from being believed: the verdict's one reason is
    the store not in hand, and no fetch brought it; else None."""
    if len(reasons(report)) != 1:
        return None
    counted = [e for e in _failures(report) if counts(e)]
    links = [remote_link(e) for e in counted]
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


# ---- the catalogue ----


class StatusCode(NamedTuple):
    """One code of the module's catalogue: its `kind` ("success", "informational", "failure", or
    "profile-decided" for a code that is a failure under some profiles only), whether a failure of it
    `counts` against the verdict under each profile ("default", "strict"), and whether it is a caveat."""

    code: str
    kind: str
    counts: Mapping[str, bool]
    caveat: bool


class Catalogue(NamedTuple):
    profiles: Tuple[str, ...]
    not_counted: Tuple[str, ...]  # every word an entry's "not_counted" may give
    codes: Dict[str, StatusCode]


_CATALOGUE: List[Catalogue] = []


def catalogue() -> Catalogue:
    """The module's catalogue, read once."""
    if not _CATALOGUE:
        raw = json.loads(_native.status_catalogue())
        codes = {c["code"]: StatusCode(c["code"], c["kind"], dict(c["counts"]), c["caveat"]) for c in raw["codes"]}
        _CATALOGUE.append(Catalogue(tuple(raw["profiles"]), tuple(raw["not_counted"]), codes))
    return _CATALOGUE[0]


def status_catalogue() -> Dict[str, StatusCode]:
    """Every status code a report may carry, by code, in the module's order."""
    return {code: row._replace(counts=dict(row.counts)) for code, row in catalogue().codes.items()}
