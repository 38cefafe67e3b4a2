"""The _native module as Python sees it: import, binding, conversion, errors, threads."""

import inspect
import json
import operator
import os
import re
import sys
import threading
import time

import pytest

import format_tables
import quillmar_c2pa._native as native
from conftest import ROOT, TESTDATA

NAMES = [
    "verify_bytes",
    "verify_detached_bytes",
    "verify_fragmented_bytes",
    "verify_stream_bytes",
    "formats_json",
    "extensions_json",
    "status_catalogue",
    "mime_json",
    "sniff_mime",
    "set_telemetry_preference",
    "get_telemetry_preference",
    "assertion_label",
    "assertion_uri",
    "ingredient_manifest_label",
    "evaluate_formula",
    "evaluate_rubric",
    "trust_pem",
]

SIGNATURES = {
    "verify_bytes": "(asset, mime_type, options_json)",
    "verify_detached_bytes": "(asset, manifest_store, mime_type, options_json)",
    "verify_fragmented_bytes": "(init_segment, fragments, mime_type, options_json)",
    "verify_stream_bytes": "(init_segment, segments, mime_type, encapsulation, method, options_json)",
    "set_telemetry_preference": "(enabled)",
    "get_telemetry_preference": "()",
    "formats_json": "()",
    "extensions_json": "()",
    "status_catalogue": "()",
    "assertion_label": "(label)",
    "assertion_uri": "(manifest_label, assertion_label)",
    "ingredient_manifest_label": "(ingredient_json)",
    "mime_json": "(mime_type)",
    "sniff_mime": "(asset)",
    "evaluate_formula": "(expression, data_json, globals_json)",
    "evaluate_rubric": "(rubric, source, document_json, language)",
    "trust_pem": "(data, name)",
}

# The module's error types: kind and fields.
ERROR_TYPES = {
    "Error": ("error", ()),
    "InvalidOptions": ("invalid_options", ("reason", "line", "column", "key", "control_character")),
    "InvalidArgument": ("invalid_argument", ("argument",)),
    "UnsupportedMime": ("unsupported_mime", ("mime_type",)),
    "InvalidTrustMaterial": ("invalid_trust_material", ()),
    "InvalidValidationTime": ("invalid_validation_time", ()),
    "VerificationError": ("verification_error", ("cause", "truncated")),
    "IoError": ("io_error", ("errno", "filename", "strerror")),
    "TelemetryPreferenceError": ("telemetry_preference_error", ("cause", "reason", "filename")),
    "OnlinePreferenceError": ("online_preference_error", ()),
    "SerializationError": ("serialization_error", ()),
    "FormulaError": ("formula_error", ("kind",)),
    "RubricError": ("rubric_error", ("filename", "statement", "line")),
}

FIXED_TIME = '{"validation_time":"2024-06-01T00:00:00Z"}'
SAMPLE = os.path.join(TESTDATA, "adobe-20220124-CA.jpg")


# Python functions with the same signatures: the interpreter's own binding
# messages are the reference. Defined at module level so that their qualified
# names equal their names.
def verify_bytes(asset, mime_type, options_json):
    pass


def verify_stream_bytes(init_segment, segments, mime_type, encapsulation, method, options_json):
    pass


def set_telemetry_preference(enabled):
    pass


REFERENCE = {f.__name__: f for f in (verify_bytes, verify_stream_bytes, set_telemetry_preference)}


def message(exc_type, fn, *args, **kwargs):
    with pytest.raises(exc_type) as info:
        fn(*args, **kwargs)
    return str(info.value)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


# ---- import ----


def test_module_definition_and_function_table():
    assert native.__all__ == NAMES
    assert native.__doc__ == ""
    for name in NAMES:
        fn = getattr(native, name)
        assert fn.__name__ == name
        assert fn.__module__ == "quillmar_c2pa._native"
        assert str(inspect.signature(fn)) == SIGNATURES[name]
        # The signature line stays the text signature; the doc after it says what comes back.
        assert "Returns" in fn.__doc__ and not fn.__doc__.startswith(name), name
    # Nothing else public beyond the functions, the batch, the error types, the option keys and the file bounds.
    public = {k for k in vars(native) if not k.startswith("_")}
    assert public == set(NAMES) | {"Batch", "InternalFailure", "OPTION_KEYS", "FILE_BOUNDS"} | set(ERROR_TYPES)
    assert native.Batch.__module__ == "quillmar_c2pa._native"
    assert str(inspect.signature(native.Batch)) == "(jobs, options_json)"
    assert [str(inspect.signature(getattr(native.Batch, m))) for m in ("submit", "take", "close")] == [
        "(asset, mime_type, manifest_store, fragments)", "()", "()"]


def test_import_is_repeatable_in_a_fresh_interpreter():
    import subprocess

    code = "import quillmar_c2pa._native as n; print(','.join(n.__all__))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == ",".join(NAMES)


def other_interpreters():
    """CPython 3.9 and later installed beside the one running the tests."""
    import glob
    import subprocess

    found = []
    for exe in sorted(glob.glob("/root/.pyenv/versions/3.*/bin/python3")) + sorted(glob.glob("/usr/bin/python3.*")):
        if not os.access(exe, os.X_OK) or os.path.realpath(exe) == os.path.realpath(sys.executable):
            continue
        probe = subprocess.run([exe, "-c", "import sys; print(sys.version_info >= (3, 9))"],
                               capture_output=True, text=True)
        if probe.stdout.strip() == "True":
            found.append(exe)
    return found


def test_stable_abi_module_imports_on_other_interpreters():
    import subprocess

    interpreters = other_interpreters()
    if not interpreters:
        pytest.skip("no other CPython 3.9+ installed here")
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
    code = (
        "import quillmar_c2pa._native as n, json, sys; "
        "assert n.__all__ == %r; assert json.loads(n.extensions_json()) == %r; "
        "print(sys.version_info[:2])" % (NAMES, format_tables.extensions())
    )
    env = dict(os.environ, PYTHONPATH=package_root)
    for exe in interpreters:
        out = subprocess.run([exe, "-c", code], capture_output=True, text=True, env=env)
        assert out.returncode == 0, (exe, out.stderr)


# ---- binding ----

BINDING_CALLS = [
    ("verify_bytes", (b"", "image/jpeg"), {}),
    ("verify_bytes", (), {}),
    ("verify_bytes", (b"",), {}),
    ("verify_bytes", (b"", "image/jpeg", "{}", 4), {}),
    ("verify_bytes", (b"",), {"asset": b""}),
    ("verify_bytes", (b"", "image/jpeg", "{}"), {"foo": 1}),
    ("verify_bytes", (), {"options_json": "{}"}),
    ("verify_stream_bytes", (b"", [], "video/mp4"), {"method": "per-segment"}),
    ("verify_stream_bytes", (1, 2, 3, 4, 5, 6, 7, 8), {}),
    ("set_telemetry_preference", (True, False), {}),
    ("set_telemetry_preference", (), {}),
    ("set_telemetry_preference", (), {"enable": True}),
]


@pytest.mark.parametrize("name,args,kwargs", BINDING_CALLS)
def test_binding_messages_match_the_interpreter(name, args, kwargs):
    # 3.13 appends a spelling suggestion to the keyword message; the base text is the contract.
    expected = message(TypeError, REFERENCE[name], *args, **kwargs).split(". Did you mean")[0]
    assert message(TypeError, getattr(native, name), *args, **kwargs) == expected


def test_binding_messages_spelled_out():
    assert message(TypeError, native.verify_bytes, b"", "image/jpeg") == (
        "verify_bytes() missing 1 required positional argument: 'options_json'"
    )
    assert message(TypeError, native.verify_bytes) == (
        "verify_bytes() missing 3 required positional arguments: 'asset', 'mime_type', and 'options_json'"
    )
    assert message(TypeError, native.verify_bytes, 1, 2, 3, 4) == (
        "verify_bytes() takes 3 positional arguments but 4 were given"
    )
    assert message(TypeError, native.verify_bytes, b"", asset=b"") == (
        "verify_bytes() got multiple values for argument 'asset'"
    )
    assert message(TypeError, native.set_telemetry_preference, True, False) == (
        "set_telemetry_preference() takes 1 positional argument but 2 were given"
    )
    assert message(TypeError, native.verify_bytes, b"", "image/jpeg", "{}", foo=1) == (
        "verify_bytes() got an unexpected keyword argument 'foo'"
    )
    with pytest.raises(TypeError, match="takes no arguments"):
        native.formats_json(1)


def test_all_keywords_accepted():
    by_position = None
    try:
        by_position = native.verify_bytes(b"", "image/jpeg", "{}")
    except ValueError as e:
        by_position = str(e)
    try:
        by_keyword = native.verify_bytes(options_json="{}", mime_type="image/jpeg", asset=b"")
    except ValueError as e:
        by_keyword = str(e)
    assert by_keyword == by_position


# ---- conversion ----


def reached_pipeline(fn, *args):
    """The call got past conversion: it returned text or raised a pipeline ValueError."""
    try:
        return fn(*args)
    except native.Error as e:
        assert not isinstance(e, native.InvalidOptions), e
        return "%s: %s" % (type(e).__name__, e)


class BytesChild(bytes):
    pass


class ByteArrayChild(bytearray):
    pass


class StrChild(str):
    pass


class Indexable:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class LyingLength:
    """A sequence that declares far more elements than it yields."""

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        if i < 2:
            return 0xFF if i == 0 else 0xD8
        raise IndexError

    def __iter__(self):
        return iter([0xFF, 0xD8])


@pytest.mark.parametrize(
    "asset",
    [
        bytes([0xFF, 0xD8]),
        bytearray([0xFF, 0xD8]),
        BytesChild(b"\xff\xd8"),
        ByteArrayChild(b"\xff\xd8"),
        [0xFF, 0xD8],
        (0xFF, 0xD8),
        [Indexable(0xFF), True + 0xD7],
        memoryview(b"\xff\xd8"),
        LyingLength(),
    ],
    ids=["bytes", "bytearray", "bytes-sub", "bytearray-sub", "list", "tuple", "index", "memoryview", "lying-len"],
)
def test_byte_argument_forms_are_equivalent(asset):
    expected = reached_pipeline(native.verify_bytes, b"\xff\xd8", "image/jpeg", FIXED_TIME)
    assert reached_pipeline(native.verify_bytes, asset, StrChild("image/jpeg"), FIXED_TIME) == expected


def test_empty_asset_reaches_the_pipeline():
    result = reached_pipeline(native.verify_bytes, b"", "image/jpeg", "{}")
    assert not result.startswith("ValueError: invalid_options")


BYTE_REFUSALS = [
    ("text", "abc", TypeError, None),
    ("int", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("none", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("dict", {1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("256", [256], OverflowError, "out of range integral type conversion attempted"),
    ("-1", [0, -1], OverflowError, "out of range integral type conversion attempted"),
    ("index-300", [Indexable(300)], OverflowError, "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("label,asset,exc,text", BYTE_REFUSALS, ids=[c[0] for c in BYTE_REFUSALS])
def test_byte_argument_refusals_carry_the_parameter_note(label, asset, exc, text):
    with pytest.raises(exc) as info:
        native.verify_bytes(asset, "image/jpeg", "{}")
    if text is not None:
        assert str(info.value) == text
    if sys.version_info >= (3, 11):
        assert notes(info) == ["while processing 'asset'"]
    else:
        assert notes(info) == []


def test_element_failures_are_the_interpreters_own():
    with pytest.raises(TypeError) as float_info:
        native.verify_bytes([1.5], "image/jpeg", "{}")
    with pytest.raises(TypeError) as reference:
        operator.index(1.5)
    assert str(float_info.value) == str(reference.value)
    with pytest.raises(OverflowError) as huge:
        native.verify_bytes([2**100], "image/jpeg", "{}")
    assert "out of range integral" not in str(huge.value)


def test_other_arguments_are_converted_in_order_and_named():
    cases = [
        (native.verify_bytes, (b"", b"image/jpeg", "{}"), TypeError, "'bytes' object is not an instance of 'str'", "mime_type"),
        (native.verify_bytes, (b"", "image/jpeg", None), TypeError, "'None' is not an instance of 'str'", "options_json"),
        (native.verify_bytes, ("x", 1, None), TypeError, None, "asset"),
        (native.verify_bytes, (b"", "image/jpeg", "{\ud800}"), UnicodeEncodeError, None, "options_json"),
        (native.verify_detached_bytes, (b"", "store", "image/jpeg", "{}"), TypeError, None, "manifest_store"),
        (native.verify_fragmented_bytes, (b"", "ab", "video/mp4", "{}"), TypeError, None, "fragments"),
        (native.verify_fragmented_bytes, (b"", 7, "video/mp4", "{}"), TypeError,
         "'int' object is not an instance of 'Sequence'", "fragments"),
        (native.verify_fragmented_bytes, (b"", [b"a", "b"], "video/mp4", "{}"), TypeError, None, "fragments"),
        (native.verify_fragmented_bytes, (b"", [b"a", [300]], "video/mp4", "{}"), OverflowError,
         "out of range integral type conversion attempted", "fragments"),
        (native.verify_stream_bytes, (b"", [], "video/mp4", 4, "per-segment", "{}"), TypeError,
         "'int' object is not an instance of 'str'", "encapsulation"),
        (native.set_telemetry_preference, (1,), TypeError, "'int' object is not an instance of 'bool'", "enabled"),
        (native.set_telemetry_preference, (None,), TypeError, "'None' is not an instance of 'bool'", "enabled"),
    ]
    for fn, args, exc, text, param in cases:
        with pytest.raises(exc) as info:
            fn(*args)
        if text is not None:
            assert str(info.value) == text, (fn.__name__, args)
        if sys.version_info >= (3, 11):
            assert notes(info) == [f"while processing '{param}'"], (fn.__name__, args)


def test_numpy_boolean_scalars_are_taken_by_truth_value(tmp_path, monkeypatch):
    monkeypatch.setenv("QUILLMAR_C2PA_CONFIG_DIR", str(tmp_path))
    monkeypatch.delenv("QUILLMAR_C2PA_TELEMETRY", raising=False)
    # Stand-ins shaped like numpy's scalar types (the test does not need numpy itself).
    for type_name in ("bool_", "bool"):
        scalar = type(type_name, (), {"__module__": "numpy", "__bool__": lambda self: True})
        native.set_telemetry_preference(scalar())
        assert native.get_telemetry_preference() is True
        native.set_telemetry_preference(False)
    impostor = type("bool_", (), {"__module__": "notnumpy", "__bool__": lambda self: True})
    with pytest.raises(TypeError, match="'bool_' object is not an instance of 'bool'"):
        native.set_telemetry_preference(impostor())


def test_fragment_lists_accept_any_sequence_of_byte_arguments():
    a = reached_pipeline(native.verify_fragmented_bytes, b"", [b"\x00\x01", bytearray(b"\x02")], "video/mp4", "{}")
    b = reached_pipeline(native.verify_fragmented_bytes, b"", ([0, 1], (2,)), "video/mp4", "{}")
    assert a == b


# ---- errors from the pipelines and argument words ----


def value_error(fn, *args):
    return message(ValueError, fn, *args)


def test_options_checked_before_stream_words():
    assert value_error(native.verify_stream_bytes, b"", [], "video/mp4", "mp4", "x", "nope").startswith(
        "invalid_options: expected ident at line 1 column 2"
    )
    for args, argument, text in [
        (("mp4", "x"), "encapsulation", "invalid_argument: unknown encapsulation mp4 (expected fMP4 or CMAF)"),
        (("Cmaf", "per_segment"), "method",
         "invalid_argument: unknown method per_segment (expected verifiable-segment-info or per-segment)"),
    ]:
        with pytest.raises(native.InvalidArgument) as info:
            native.verify_stream_bytes(b"", [], "video/mp4", *args, "{}")
        assert (str(info.value), info.value.argument) == (text, argument)
    for encapsulation in ("FMP4", "Cmaf", "fmp4"):
        # The words are accepted: whatever happens next is the pipeline's answer.
        try:
            native.verify_stream_bytes(b"", [], "video/mp4", encapsulation, "PER-SEGMENT", "{}")
        except native.Error as e:
            assert not isinstance(e, native.InvalidArgument), e


TRUST_PEM_BAD = '{"trust_pem":"-----BEGIN CERTIFICATE-----\\nAAAA\\n-----END CERTIFICATE-----\\n"}'
MODULE_ERRORS = [
    ("unsupported_mime", (b"", "image/x-none", "{}"), native.UnsupportedMime,
     "unsupported_mime: unsupported MIME type: image/x-none", {"mime_type": "image/x-none"}),
    ("unsupported_mime_normalised", (b"", " Image/X-None; q=1 ", "{}"), native.UnsupportedMime,
     "unsupported_mime: unsupported MIME type: image/x-none", {"mime_type": "image/x-none"}),
    ("invalid_validation_time", (b"", "image/jpeg", '{"validation_time":"yesterday"}'), native.InvalidValidationTime,
     "invalid_validation_time: invalid validation time: ", {}),
    ("invalid_trust_material", (b"", "image/jpeg", TRUST_PEM_BAD), native.InvalidTrustMaterial,
     "invalid_trust_material: invalid trust material: ", {}),
    ("verification_error", (b"", "image/jpeg", "{}"), native.VerificationError,
     "verification_error: verification failed: format extraction failed: ",
     {"cause": "format_extraction", "truncated": False}),
    ("verification_error_truncated", (b"\xff\xd8\xff\xe0\x00\x10\x00", "image/jpeg", "{}"), native.VerificationError,
     "verification_error: verification failed: format extraction failed: unexpected end of data while parsing Jpeg",
     {"cause": "format_extraction", "truncated": True}),
]


@pytest.mark.parametrize("label,args,kind,prefix,fields", MODULE_ERRORS, ids=[c[0] for c in MODULE_ERRORS])
def test_module_errors_are_raised_by_their_type_with_their_fields(label, args, kind, prefix, fields):
    with pytest.raises(kind) as info:
        native.verify_bytes(*args)
    e = info.value
    assert type(e) is kind and isinstance(e, native.Error) and isinstance(e, ValueError)
    assert str(e).startswith(prefix) and str(e) == "%s: %s" % (e.kind, e.message)
    assert {name: getattr(e, name) for name in fields} == fields


def test_the_error_types_and_what_they_carry():
    for name, (kind, fields) in ERROR_TYPES.items():
        t = getattr(native, name)
        assert (t.__module__, t.__qualname__, t.kind, t.fields) == ("quillmar_c2pa._native", name, kind, fields)
        assert issubclass(t, ValueError) and (t is native.Error or t.__bases__[0] is native.Error) and t.__doc__
    assert issubclass(native.IoError, OSError) and not issubclass(native.UnsupportedMime, OSError)
    e = native.UnsupportedMime("unsupported MIME type: x", mime_type="x")
    assert (str(e), e.message, e.mime_type, e.args, repr(e)) == (
        "unsupported_mime: unsupported MIME type: x", "unsupported MIME type: x", "x",
        ("unsupported MIME type: x",), "UnsupportedMime('unsupported MIME type: x')")
    assert native.VerificationError("x").cause is None and native.InvalidOptions("x").control_character is False
    with pytest.raises(TypeError, match="unexpected keyword argument 'mime'"):
        native.UnsupportedMime("x", mime="x")
    # The preference errors keep their text alone, as the preference functions always gave it.
    assert str(native.TelemetryPreferenceError("could not resolve a user configuration directory")) == (
        "could not resolve a user configuration directory")


def round_trip(e):
    import pickle

    back = pickle.loads(pickle.dumps(e))
    assert type(back) is type(e) and (str(back), back.message, back.args) == (str(e), e.message, e.args)
    assert [getattr(back, f) for f in type(e).fields] == [getattr(e, f) for f in type(e).fields]
    return back


def test_errors_pickle_with_their_type_message_and_fields(tmp_path, monkeypatch):
    with pytest.raises(native.InvalidOptions) as info:
        native.verify_bytes(b"", "image/jpeg", '{"trust_pem":"a\nb"}')
    assert round_trip(info.value).key == "trust_pem"
    for args in ((b"", "image/x-none", "{}"), (b"", "image/jpeg", "{}")):
        with pytest.raises(native.Error) as info:
            native.verify_bytes(*args)
        round_trip(info.value)
    with pytest.raises(native.FormulaError) as info:
        native.evaluate_formula("a[", "{}", None)
    assert round_trip(info.value).kind == "SyntaxError"
    io = round_trip(native.IoError("could not read asset: gone", errno=2, filename="/x", strerror="gone"))
    assert (io.errno, io.filename, io.strerror) == (2, "/x", "gone") and isinstance(io, OSError)
    noted = native.SerializationError("could not serialize report: x")
    if hasattr(noted, "add_note"):
        noted.add_note("while testing")
        assert round_trip(noted).__notes__ == ["while testing"]
    monkeypatch.setenv("QUILLMAR_C2PA_CONFIG_DIR", str(tmp_path))
    monkeypatch.setenv("QUILLMAR_C2PA_TELEMETRY", "maybe")
    with pytest.raises(native.TelemetryPreferenceError) as info:
        native.get_telemetry_preference()
    assert round_trip(info.value).cause == "invalid_variable"


def test_detached_store_size_checks():
    def detached(store):
        with pytest.raises(native.VerificationError) as info:
            native.verify_detached_bytes(b"", store, "image/jpeg", "{}")
        assert info.value.cause == "detached_store"
        return str(info.value)

    assert detached(b"") == "verification_error: verification failed: manifest store is empty"
    assert detached(bytes(64 * 1024 * 1024 + 1)) == (
        "verification_error: verification failed: manifest store exceeds the 67108864 byte limit"
    )
    at_limit = reached_pipeline(native.verify_detached_bytes, b"", bytes(64 * 1024 * 1024), "image/jpeg", "{}")
    assert "byte limit" not in at_limit


def test_fragmented_needs_bmff():
    with pytest.raises(native.UnsupportedMime) as info:
        native.verify_fragmented_bytes(b"", [], "Image/JPEG", "{}")
    assert (str(info.value), info.value.mime_type) == ("unsupported_mime: unsupported MIME type: image/jpeg",
                                                       "image/jpeg")


def test_telemetry_preference_round_trip_and_errors(tmp_path, monkeypatch):
    monkeypatch.setenv("QUILLMAR_C2PA_CONFIG_DIR", str(tmp_path))
    monkeypatch.delenv("QUILLMAR_C2PA_TELEMETRY", raising=False)
    assert native.get_telemetry_preference() is None
    assert native.set_telemetry_preference(True) is None
    assert native.get_telemetry_preference() is True
    native.set_telemetry_preference(False)
    assert native.get_telemetry_preference() is False

    def refused(fn, *args):
        with pytest.raises(native.TelemetryPreferenceError) as info:
            fn(*args)
        e = info.value
        # The preference errors carry no kind prefix.
        assert str(e) == e.message
        return str(e), e.cause, e.reason, e.filename

    monkeypatch.setenv("QUILLMAR_C2PA_TELEMETRY", "maybe")
    assert refused(native.get_telemetry_preference) == (
        "invalid QUILLMAR_C2PA_TELEMETRY value: maybe", "invalid_variable", "maybe", None)
    monkeypatch.delenv("QUILLMAR_C2PA_TELEMETRY")
    stored = str(tmp_path / "c2pa.json")
    (tmp_path / "c2pa.json").write_text("{oops")
    text, cause, _, filename = refused(native.get_telemetry_preference)
    assert (text.startswith("invalid telemetry preference file: "), cause, filename) == (True, "file_not_json", stored)
    (tmp_path / "c2pa.json").write_text('{"telemetry_enabled": 3}')
    assert refused(native.get_telemetry_preference) == (
        "invalid telemetry preference file: invalid type, expected a boolean", "file_without_choice",
        "invalid type, expected a boolean", stored)
    for var in ("QUILLMAR_C2PA_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"):
        monkeypatch.delenv(var, raising=False)
    for fn, args in ((native.get_telemetry_preference, ()), (native.set_telemetry_preference, (True,))):
        assert refused(fn, *args) == ("could not resolve a user configuration directory",
                                      "no_configuration_directory", None, None)


# ---- the words a reader meets ----

# Another language's words for what this system has its own for.
FOREIGN_WORDS = re.compile(rb"\b(?:panic|usize|isize|Rust(?:-style)?)\b|\bstruct [A-Z]|\bVec<|\bOption<")


def test_no_text_a_reader_meets_speaks_another_language():
    import subprocess

    # Every text the module can show, its messages and docs among them, is in its binary.
    with open(native.__file__, "rb") as f:
        found = {m.group(0) for m in FOREIGN_WORDS.finditer(f.read())}
    assert not found
    package = os.path.dirname(os.path.abspath(native.__file__))
    read = [os.path.join(package, n) for n in sorted(os.listdir(package)) if n.endswith((".py", ".pyi", ".md"))]
    read += [os.path.join(ROOT, n) for n in ("README.md", os.path.join("docs", "USAGE.md"))]
    for path in read:
        with open(path, "rb") as f:
            assert not FOREIGN_WORDS.findall(f.read()), path
    env = dict(os.environ, PYTHONPATH=os.path.dirname(package))
    for args in ([], ["verify"], ["telemetry"]):
        shown = subprocess.run([sys.executable, "-m", "quillmar_c2pa"] + args + ["--help"], capture_output=True,
                               env=env)
        assert shown.returncode == 0 and not FOREIGN_WORDS.findall(shown.stdout + shown.stderr), args


# ---- tables ----


def test_table_functions():
    rows = json.loads(native.extensions_json())
    assert rows == format_tables.extensions()
    assert " " not in native.extensions_json()
    formats = json.loads(native.formats_json())
    assert formats == sorted(set(formats))
    assert "audio/aac" not in formats and "image/jpeg" in formats


# ---- threads ----


def sample_bytes():
    if not os.path.exists(SAMPLE):
        pytest.skip("sample assets are not present")
    with open(SAMPLE, "rb") as f:
        return f.read()


def test_eight_threads_verify_like_one():
    asset = sample_bytes()
    expected = native.verify_bytes(asset, "image/jpeg", FIXED_TIME)
    results = [None] * 8
    barrier = threading.Barrier(8)

    def work(i):
        barrier.wait()
        results[i] = [native.verify_bytes(asset, "image/jpeg", FIXED_TIME) for _ in range(3)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == [expected] * 3 for r in results)


def test_a_batch_gives_what_the_calls_give_in_the_order_given():
    asset = sample_bytes()
    cut = asset[: len(asset) // 3]
    # Each submission, and the one-call function that gives the same outcome: a report text or an error.
    rows = [
        ((asset, "image/jpeg", None, None), lambda: native.verify_bytes(asset, "image/jpeg", FIXED_TIME)),
        ((b"plain words", "text/plain", None, None), lambda: native.verify_bytes(b"plain words", "text/plain",
                                                                                  FIXED_TIME)),
        ((cut, "image/jpeg", None, None), lambda: native.verify_bytes(cut, "image/jpeg", FIXED_TIME)),
        ((asset, "image/nope", None, None), lambda: native.verify_bytes(asset, "image/nope", FIXED_TIME)),
        ((asset, "image/jpeg", b"", None), lambda: native.verify_detached_bytes(asset, b"", "image/jpeg",
                                                                                  FIXED_TIME)),
        ((asset, "video/mp4", None, [b"\0" * 8]),
         lambda: native.verify_fragmented_bytes(asset, [b"\0" * 8], "video/mp4", FIXED_TIME)),
    ]

    def outcome(call):
        try:
            result = call()
            return result.decode() if isinstance(result, bytes) else result
        except native.Error as e:
            return (type(e).__name__, str(e))

    expected = [outcome(call) for _, call in rows]
    assert isinstance(expected[0], str) and expected[3][0] == "UnsupportedMime"
    batch = native.Batch(3, FIXED_TIME)
    for _ in range(4):
        for submitted, _ in rows:
            batch.submit(*submitted)
    assert [outcome(batch.take) for _ in range(4 * len(rows))] == expected * 4
    # Nothing is left to take; a closed batch takes nothing more, and closing again is harmless.
    with pytest.raises(native.InvalidArgument, match="nothing to take"):
        batch.take()
    batch.submit(asset, "image/jpeg", None, None)
    batch.close()
    batch.close()
    for call in (batch.take, lambda: batch.submit(asset, "image/jpeg", None, None)):
        with pytest.raises(native.InvalidArgument, match="closed"):
            call()


def test_a_batch_refuses_what_the_calls_refuse():
    # Options that do not parse are each verification's error, as the one-call function raises it.
    with pytest.raises(native.InvalidOptions) as alone:
        native.verify_bytes(b"x", "text/plain", "{")
    batch = native.Batch(2, "{")
    batch.submit(b"x", "text/plain", None, None)
    with pytest.raises(native.InvalidOptions) as taken:
        batch.take()
    assert str(taken.value) == str(alone.value)
    batch.close()
    for jobs, error in ((0, native.InvalidArgument), (1025, native.InvalidArgument), (2 ** 80, native.InvalidArgument),
                        (True, TypeError), ("2", TypeError)):
        with pytest.raises(error):
            native.Batch(jobs, "{}")
    batch = native.Batch(1, "{}")
    with pytest.raises(TypeError):
        batch.submit("text", "text/plain", None, None)
    with pytest.raises(native.InvalidArgument, match="cannot be combined"):
        batch.submit(b"x", "video/mp4", b"store", [b"fragment"])
    batch.close()


def _main_thread_runs_inside(call, most):
    """Whether the main thread ran while `call` was under way on another, within `most` calls. With a switch
    interval longer than the test, a thread gives up the interpreter lock only where it waits or where a call
    releases it. The worker sets `entered` and calls at once; the main thread, which waits in short sleeps,
    can then run before `done` is set only if the call let go of the lock. Were it held throughout, the main
    thread would run only once all the calls were over."""
    call()
    entered, done, seen_inside, stop = [], [], [], []

    def work():
        while not stop and len(done) < most:
            entered.append(1)
            call()
            done.append(1)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        t = threading.Thread(target=work)
        t.start()
        while t.is_alive() and not seen_inside:
            if len(entered) > len(done):
                seen_inside.append(len(entered))
            time.sleep(0.0002)
        stop.append(1)
        t.join()
    finally:
        sys.setswitchinterval(interval)
    return bool(seen_inside)


def test_interpreter_runs_while_verifications_run():
    asset = sample_bytes()
    assert _main_thread_runs_inside(lambda: native.verify_bytes(asset, "image/jpeg", FIXED_TIME), 50), \
        "the main thread never ran while a verification was under way"


# Every native call lets go of the lock for its work, short calls as well:
# each is called until the main thread is seen to run within one.
LOCK_FREE_CALLS = [
    ("sniff_mime", lambda: native.sniff_mime(b"\xff\xd8\xff" + bytes(1 << 16))),
    ("mime_json", lambda: native.mime_json("image/jpeg")),
    ("formats_json", native.formats_json),
    ("extensions_json", native.extensions_json),
    ("status_catalogue", native.status_catalogue),
    ("assertion_label", lambda: native.assertion_label("c2pa.actions__2")),
    ("assertion_uri", lambda: native.assertion_uri("urn:c2pa:a", "c2pa.actions")),
    ("ingredient_manifest_label", lambda: native.ingredient_manifest_label("{}")),
    ("evaluate_formula", lambda: native.evaluate_formula("a", '{"a": 1}', None)),
    ("evaluate_rubric", lambda: native.evaluate_rubric("integrity", "builtin", "{}", "en")),
    ("get_telemetry_preference", native.get_telemetry_preference),
]


@pytest.mark.parametrize("name,call", LOCK_FREE_CALLS, ids=[n for n, _ in LOCK_FREE_CALLS])
def test_every_native_call_lets_the_interpreter_run(name, call, monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    assert _main_thread_runs_inside(call, 200000), "the main thread never ran while %s was under way" % name


# ---- containment ----

CONTAINMENT_SCRIPT = r"""
import json, resource, sys
import quillmar_c2pa._native as n

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

# A mutable buffer is copied at the boundary (bytes are read in place).
big = bytearray(300 * 1024 * 1024)
# Room for small work, not for the module's own copy of the asset.
limit = vm_size() + 200 * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
out = {}
try:
    n.verify_bytes(big, "image/jpeg", "{}")
    out["first"] = "returned"
except BaseException as e:
    t = type(e)
    out["first"] = [t.__module__, t.__bases__[0].__name__, isinstance(e, Exception), str(e)]
del big
try:
    n.verify_bytes(b"", "image/jpeg", "{}")
    out["second"] = "returned"
except ValueError as e:
    out["second"] = str(e)
print(json.dumps(out))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs an address-space limit")
def test_internal_failure_is_contained_and_the_next_call_works():
    import subprocess

    # An allocation failure inside the module: the interpreter survives, the
    # module's own BaseException subclass carries the text, the next call works.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root)
    run = subprocess.run([sys.executable, "-c", CONTAINMENT_SCRIPT], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert out["first"] == ["quillmar_c2pa._native", "BaseException", False, "memory allocation failed"]
    assert out["second"] == message(ValueError, native.verify_bytes, b"", "image/jpeg", "{}")
