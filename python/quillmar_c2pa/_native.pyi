"""The extension module: bytes and a MIME type in, the report's JSON text out."""

from typing import ClassVar, Dict, List, Optional, Sequence, Tuple, Union

# bytes, bytearray, or any other sequence of integers 0..255 (never str).
_ByteArgument = Union[bytes, bytearray, Sequence[int]]

__all__: List[str]

# The option keys in the order of the array form of the options.
OPTION_KEYS: Tuple[str, ...]
# The most each kind of file the library reads may hold, in bytes, by kind ("trust", "products", ...).
FILE_BOUNDS: Dict[str, int]

class InternalFailure(BaseException):
    """An unexpected internal failure inside the module (not of the asset)."""

class Error(ValueError):
    """No report could be made: str() is "<kind>: <message>"."""

    kind: ClassVar[str]
    fields: ClassVar[Tuple[str, ...]]
    def __init__(self, message: str, **fields: object) -> None: ...
    @property
    def message(self) -> str: ...

class InvalidOptions(Error):
    reason: Optional[str]
    line: Optional[int]
    column: Optional[int]
    key: Optional[str]
    control_character: bool

class InvalidArgument(Error):
    argument: Optional[str]

class UnsupportedMime(Error):
    mime_type: Optional[str]

class InvalidTrustMaterial(Error): ...
class InvalidValidationTime(Error): ...

class VerificationError(Error):
    cause: Optional[str]
    truncated: bool

class IoError(Error, OSError):
    filename: Optional[str]

class TelemetryPreferenceError(Error):
    cause: Optional[str]
    reason: Optional[str]
    filename: Optional[str]

class OnlinePreferenceError(Error): ...
class SerializationError(Error): ...

class RubricError(Error):
    filename: Optional[str]
    statement: Optional[str]
    line: Optional[int]

class FormulaError(Error):
    """A json-formula expression that does not compile or evaluate; kind is the language's own name of the
    error: "SyntaxError", "TypeError", "FunctionError" or "EvaluationError"."""

def verify_bytes(asset: _ByteArgument, mime_type: str, options_json: str) -> str:
    """Verify the C2PA manifest store an asset carries; returns the report's JSON text."""

def verify_detached_bytes(asset: _ByteArgument, manifest_store: _ByteArgument, mime_type: str,
                          options_json: str) -> str:
    """Verify an asset against a manifest store kept beside it; returns the report's JSON text."""

def verify_fragmented_bytes(init_segment: _ByteArgument, fragments: Sequence[_ByteArgument], mime_type: str,
                            options_json: str) -> str:
    """Verify fragmented ISO BMFF media; returns the report's JSON text."""

def verify_stream_bytes(init_segment: _ByteArgument, segments: Sequence[_ByteArgument], mime_type: str,
                        encapsulation: str, method: str, options_json: str) -> str:
    """Verify a live stream; returns the stream report's JSON text."""

class Batch:
    """Verifications with one set of options on `jobs` threads of the module's own, without the interpreter
    lock; their outcomes are taken in the order they were submitted."""

    def __init__(self, jobs: int, options_json: str) -> None: ...
    def submit(self, asset: _ByteArgument, mime_type: str, manifest_store: Optional[_ByteArgument],
               fragments: Optional[Sequence[_ByteArgument]]) -> None:
        """Queue a verification: verify_bytes's, verify_detached_bytes's with a store, or
        verify_fragmented_bytes's with fragments (the asset is then the init segment)."""
    def take(self) -> bytes:
        """The next outcome in order: the report's JSON text in UTF-8, or its error raised."""
    def close(self) -> None:
        """Let the verifications under way finish and end the threads."""

def evaluate_formula(expression: str, data_json: str, globals_json: Optional[str]) -> str:
    """Evaluate a json-formula expression over data given as JSON text; returns the value's JSON text."""

def formats_json() -> str:
    """The MIME types the verify functions read, as a JSON array."""

def extensions_json() -> str:
    """The [extension, MIME type] pairs, as a JSON array."""

def evaluate_rubric(rubric: str, source: str, document_json: str, language: str) -> str:
    """Evaluate an asset rubric (a built-in's name, a path or YAML text, as `source` says) over a crJSON
    document; returns the output's JSON text."""

def status_catalogue() -> str:
    """The status codes a report may carry, as a JSON object: "profiles", "not_counted" (every word an
    entry's "not_counted" may give) and "codes" (each with its "kind", whether it "counts" under each
    profile, and its "caveat" mark)."""

def mime_json(mime_type: str) -> str:
    """What the verifier knows of a MIME type as written: a JSON object of "mime", "family", "name" and
    "text" (whether it carries its manifest store as text)."""

def sniff_mime(asset: _ByteArgument) -> Optional[str]:
    """The MIME type of formats_json() that the asset's leading bytes name, or None."""

def trust_pem(data: _ByteArgument, name: str) -> str:
    """A trust file's certificates (PEM, or DER laid end to end) as PEM text; InvalidTrustMaterial naming
    `name` when it holds none, or one that does not decode."""

def set_telemetry_preference(enabled: bool) -> None:
    """Store the failure-telemetry choice."""

def get_telemetry_preference() -> Optional[bool]:
    """The failure-telemetry choice in force, or None when nothing is stored."""

def assertion_label(label: str) -> Tuple[str, Optional[str]]:
    """The label an assertion label is an instance of, and its kind: "ingredient", "actions" or None."""

def assertion_uri(manifest_label: str, assertion_label: str) -> str:
    """The JUMBF URI by which reports name an assertion of a manifest."""

def ingredient_manifest_label(ingredient_json: str) -> Optional[str]:
    """The manifest label an ingredient's data (JSON text) links, or None."""
