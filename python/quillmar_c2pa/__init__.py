"""Verifier of C2PA content credentials.

    import quillmar_c2pa

    report = quillmar_c2pa.verify("photo.jpg", trust="my-roots.pem")
    if report.ok:
        ...

`verify` takes a path, bytes or a binary file and gives a `Report`; `verify_many` verifies many on threads,
and `verify_folder` every file under a folder that this verifier reads, as the command's `--recursive` does.
`report.ok` answers "can I believe this file": `report.state` alone does not (see `Report`). No report can be
made: an `Error` (a `ValueError`) whose type says why and whose attributes say more (`errno` and
`filename` of an `UnreadableAsset`, `mime_type` of an `UnsupportedMime`, ...). `_native` is the low-level
layer: bytes, a MIME type and options JSON in, the report's JSON text out; it raises the same types.
"""

from __future__ import annotations

from . import _native
from ._native import InternalFailure

# _version.py is written when the wheel is built (and by scripts/dev-module.sh); reading the
# installed distribution's metadata instead would cost every import tens of milliseconds.
try:
    from ._version import __version__
except ImportError:  # a package folder laid out by hand
    __version__ = "unknown"

# The library's modules load on first use: `import quillmar_c2pa._native` stays as quick as it was, and
# `typing` alone would cost more than the module.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from datetime import datetime
    from typing import Iterable, Iterator, Optional, Sequence, Tuple, Union

    from . import errors, formula, mime, reading, report, rubrics, verdict, verifying, words
    from .errors import (Error, FormulaError, InvalidArgument, InvalidOptions, InvalidTrustMaterial,
                         InvalidValidationTime, IoError, OnlinePreferenceError, RubricError, SerializationError,
                         TelemetryPreferenceError, UnknownMime, UnreadableAsset, UnsupportedMime, VerificationError)
    from .reading import PathLike, Source, Trust, TrustItem
    from .report import (Assertion, ConformingProduct, Ingredient, IngredientFailure, Manifest, ProductFinding,
                         Report, Signal, Signals, SignalsIngredient, SignalsManifest, Signer, Thumbnail, Verdict,
                         VerdictReason)
    from .verdict import StatusCode, status_catalogue
    from .verifying import FolderOutcomes, Options, Outcome, RubricPaths, Settings, Skipped, Verifier

__all__ = ["verify", "verify_many", "verify_folder", "Skipped", "Report", "Manifest", "Ingredient", "IngredientFailure",
           "Signer", "Assertion",
           "Thumbnail", "Verdict", "VerdictReason", "Signals", "SignalsManifest", "SignalsIngredient", "Signal",
           "ConformingProduct", "ProductFinding", "status_catalogue", "StatusCode", "Error", "InvalidOptions",
           "InvalidArgument", "UnsupportedMime", "UnknownMime",
           "InvalidTrustMaterial", "InvalidValidationTime", "VerificationError", "IoError", "UnreadableAsset",
           "TelemetryPreferenceError", "OnlinePreferenceError", "SerializationError", "RubricError", "FormulaError",
           "InternalFailure", "_native", "__version__"]

# Where each name that loads on first use lives.
_LAZY = {name: "errors" for name in ("Error", "InvalidOptions", "InvalidArgument", "UnsupportedMime", "UnknownMime",
                                     "InvalidTrustMaterial", "InvalidValidationTime", "VerificationError", "IoError",
                                     "UnreadableAsset", "TelemetryPreferenceError", "OnlinePreferenceError",
                                     "SerializationError", "RubricError", "FormulaError")}
_LAZY.update({name: "report" for name in ("Report", "Manifest", "Ingredient", "IngredientFailure", "Signer",
                                          "Assertion", "Thumbnail", "Verdict", "VerdictReason", "Signals",
                                          "SignalsManifest", "SignalsIngredient", "Signal", "ConformingProduct",
                                          "ProductFinding")})
_LAZY.update({name: "verdict" for name in ("status_catalogue", "StatusCode")})
_LAZY["Skipped"] = "verifying"
_SUBMODULES = ("errors", "formula", "mime", "reading", "report", "rubrics", "verdict", "verifying", "words")


def __getattr__(name: str) -> object:
    import importlib

    if name in _HINTED:
        return _with_hints(name)
    if name in _SUBMODULES:
        return importlib.import_module("." + name, __name__)
    if name not in _LAZY:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    value = getattr(importlib.import_module("." + _LAZY[name], __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))


def verify(source: Source, mime: Optional[str] = None, *, trust: Trust = (), tsa_trust: Trust = (),
           allowed: Trust = (), online: Optional[bool] = None, strict: bool = False,
           validation_time: Union[str, datetime, None] = None, options: Optional[Options] = None,
           sidecar: Optional[Source] = None, fragments: Sequence[Source] = (),
           content_credentials: bool = False, products: Optional[TrustItem] = None, signals: bool = True,
           rubrics: RubricPaths = ()) -> Report:
    """Verify the content credentials of one asset.

    source: a path (str or os.PathLike), bytes-like, or a binary file object; read once.
    mime: its MIME type. By default the type its name's extension gives; when the bytes do not open as
        that type (or a type that holds no manifest in foreign bytes finds none), or there is no
        extension, the type its content names; `Report.notes` then says so.
    trust, tsa_trust, allowed: trust anchors for the signer, for time-stamp authorities, and end-entity
        certificates trusted as signers: a path or bytes of PEM or DER certificates, or several; each must
        hold certificates (InvalidTrustMaterial names the one that does not). They add to the built-in
        lists and to the options' trust_pem, tsa_trust_pem and allowed_list_pem.
    online: allow network use for this call (None: the QUILLMAR_C2PA_ONLINE variable decides).
    strict: the strict conformance profile (strict_conformance).
    validation_time: judge certificates and time stamps at this time (RFC 3339 text or an aware datetime).
    options: any other options, as a JSON text or a mapping (for example {"include_resources": True}, which
        brings thumbnails' bytes into the report). A key also given as a keyword is InvalidArgument.
    sidecar: the manifest store kept beside the asset (a path, bytes or a file), for a detached store.
    fragments: the fragments of fragmented ISO BMFF media, in playback order; the source is then its
        initialisation segment.
    content_credentials: the report carries the crJSON document of the store in `content_credentials`
        (it always does under strict).
    products: a newer Conforming Products List (a path or the bytes of its JSON), in place of the built-in
        one; one that does not match the list's schema is InvalidTrustMaterial.
    signals: evaluate the provenance signals, integrity and conformance rubrics and look up the conforming
        product (`Report.signals`, `Report.rubrics`, `Report.conforming_product`); False for the verdict alone.
    rubrics: a rubric file of your own, or several, evaluated as well (`Report.rubrics`, by rubric name); a
        file that does not load is a RubricError naming it and where it fails.

    Returns the Report. Raises an Error subclass when no report can be made, its attributes saying more
    (UnreadableAsset is also an OSError, with errno and filename), TypeError for an argument of the wrong
    type. The interpreter lock is released while the asset
    is verified.
    """
    from .verifying import Settings

    return Settings(mime=mime, trust=trust, tsa_trust=tsa_trust, allowed=allowed, online=online, strict=strict,
                    validation_time=validation_time, options=options, sidecar=sidecar, fragments=fragments,
                    content_credentials=content_credentials, products=products, signals=signals,
                    rubrics=rubrics).verifier().verify(source)


def verify_many(sources: Iterable[Source], *, jobs: Optional[int] = None, mime: Optional[str] = None,
                trust: Trust = (), tsa_trust: Trust = (), allowed: Trust = (), online: Optional[bool] = None,
                strict: bool = False, validation_time: Union[str, datetime, None] = None,
                options: Optional[Options] = None, sidecar: Optional[Source] = None,
                fragments: Sequence[Source] = (),
                content_credentials: bool = False, products: Optional[TrustItem] = None, signals: bool = True,
                rubrics: RubricPaths = ()) -> Iterator[Tuple[Source, Outcome]]:
    """Verify many assets on `jobs` threads (default: the CPUs this process may use), with the keywords of
    `verify`. Yields (source, Report or Error) in the order of the sources, holding at most eight sources per
    thread at once. Trust files and options are read once, before the first source; errors in them raise
    here."""
    from .verifying import Settings

    return Settings(mime=mime, trust=trust, tsa_trust=tsa_trust, allowed=allowed, online=online, strict=strict,
                    validation_time=validation_time, options=options, sidecar=sidecar, fragments=fragments,
                    content_credentials=content_credentials, products=products, signals=signals,
                    rubrics=rubrics).verifier().many(sources, jobs)


def verify_folder(folders: Union[PathLike, Iterable[PathLike]], *, jobs: Optional[int] = None,
                  mime: Optional[str] = None, trust: Trust = (), tsa_trust: Trust = (), allowed: Trust = (),
                  online: Optional[bool] = None, strict: bool = False,
                  validation_time: Union[str, datetime, None] = None, options: Optional[Options] = None,
                  content_credentials: bool = False, products: Optional[TrustItem] = None, signals: bool = True,
                  rubrics: RubricPaths = ()) -> FolderOutcomes:
    """Verify every file under a folder (or several) of a type this verifier reads, as the command's
    `--recursive` does, with the keywords of `verify_many`.

    The walk takes the files whose extension, or else whose leading bytes, name a type this verifier reads,
    in sorted order of their paths, and does not follow links to folders. Iterating yields (path, Report or
    Error) in that order, but a text file that carries no content credentials (a README.md beside the
    photos) is passed over as the files of no type this verifier reads are; `skipped` counts both
    (`Skipped(others, texts)`, whose str() says so in words), in full once the iteration ends. A path that
    is no folder is UnreadableAsset, raised here with the errors in the keywords."""
    from .verifying import FolderOutcomes, Settings, walk

    found = walk(folders)
    verifier = Settings(mime=mime, trust=trust, tsa_trust=tsa_trust, allowed=allowed, online=online,
                        strict=strict, validation_time=validation_time, options=options,
                        content_credentials=content_credentials, products=products, signals=signals,
                        rubrics=rubrics).verifier()
    return FolderOutcomes(verifier, found, jobs)


def _with_hints(name: str) -> object:
    # The hints name the library's types, which load only now: help() then shows them resolved.
    import typing
    from datetime import datetime

    from . import errors, reading, report, verifying

    names = {**vars(typing), "datetime": datetime, **vars(errors), **vars(reading), **vars(report),
             **vars(verifying)}
    function = _HINTED[name]
    try:
        function.__annotations__ = typing.get_type_hints(function, localns=names)
    except NameError:  # a name the hints use that is not here: they stay as written
        pass
    globals()[name] = function
    return function


# help(quillmar_c2pa) lists these two; their hints are builtins, which need no `typing`.
__getattr__.__annotations__ = {"name": str, "return": object}
__dir__.__annotations__ = {"return": list[str]}

# The public functions, whose hints are resolved at first use; until then only __getattr__ hands them out.
_HINTED = {name: globals().pop(name) for name in __all__
           if type(globals().get(name)) is type(_with_hints) and globals()[name].__module__ == __name__}
