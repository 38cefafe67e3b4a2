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
    except quillmar_c2pa.UnsupportedMime as e:
        return e.mime_type or e.kind
    except quillmar_c2pa.Error as e:
        return e.kind


def why_unread(path: str) -> Optional[int]:
    try:
        quillmar_c2pa.verify(path)
    except quillmar_c2pa.UnreadableAsset as e:
        name: Optional[str] = e.filename
        print(name, e.strerror)
        return e.errno
    except quillmar_c2pa.InvalidOptions as e:
        line: Optional[int] = e.line
        print(e.key, line, e.control_character)
    except quillmar_c2pa.VerificationError as e:
        cause: Optional[str] = e.cause
        print(cause)
    return None


def from_a_stream(data: bytes) -> quillmar_c2pa.Report:
    try:
        return quillmar_c2pa.verify(io.BytesIO(data), "image/jpeg", validation_time="2030-01-01T00:00:00Z")
    except quillmar_c2pa.UnsupportedMime as e:
        raise SystemExit(e.message)
