"""A program written against the library's hints, which `mypy --strict` checks (tests/python/test_library.py)."""

import io
import pathlib
from typing import Dict, List, Optional

import quillmar_c2pa
from quillmar_c2pa import _native


def believe(path: str, roots: pathlib.Path) -> bool:
    report: quillmar_c2pa.Report = quillmar_c2pa.verify(path, trust=roots, options={"include_resources": True})
    manifest: Optional[quillmar_c2pa.Manifest] = report.active_manifest
    if manifest is not None and manifest.signer is not None and manifest.signer.time is not None:
        print(manifest.signer.common_name, manifest.signer.time.isoformat(), manifest.signer.time_source)
    thumbnail: Optional[quillmar_c2pa.Thumbnail] = report.thumbnail()
    if thumbnail is not None:
        data: bytes = thumbnail.data
        print(len(data), thumbnail.format)
    return report.ok


def titles(manifest: quillmar_c2pa.Manifest) -> List[Optional[str]]:
    found: List[Optional[str]] = []
    for ingredient in manifest.ingredients:
        found.append(ingredient.title)
        if ingredient.manifest is not None:
            found.extend(titles(ingredient.manifest))
    return found


def states(paths: List[str]) -> Dict[str, str]:
    out: Dict[str, str] = {}
    for source, outcome in quillmar_c2pa.verify_many(paths, jobs=2, strict=True):
        if isinstance(outcome, quillmar_c2pa.Error):
            out[str(source)] = "%s: %s" % (outcome.kind, outcome.message)
        else:
            out[str(source)] = outcome.state
    return out


def low_level(data: bytes) -> str:
    try:
        return _native.verify_bytes(data, "image/jpeg", "{}")
    except _native.InternalFailure:
        raise
    except ValueError as e:
        return str(quillmar_c2pa.errors.from_text(str(e)).kind)


def from_a_stream(data: bytes) -> quillmar_c2pa.Report:
    try:
        return quillmar_c2pa.verify(io.BytesIO(data), "image/jpeg", validation_time="2030-01-01T00:00:00Z")
    except quillmar_c2pa.UnsupportedMime as e:
        raise SystemExit(e.message)
