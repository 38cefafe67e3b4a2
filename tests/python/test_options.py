"""Options JSON through the real module: accepted forms reach the pipeline, refusals raise InvalidOptions
"invalid_options: " with the reader's positioned message and its parts; the keys and their array order are
the module's, as the guide's table lists them."""

import json
import os
import re

import pytest

import quillmar_c2pa._native as native
from conftest import ROOT

KEYS = ", ".join("`%s`" % k for k in native.OPTION_KEYS)


def guide_options():
    """(key, value column) of each row of the guide's options table, in its order."""
    with open(os.path.join(ROOT, "docs", "USAGE.md"), encoding="utf-8") as f:
        section = f.read().split("\n## Options\n", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 3 and cells[0].startswith("`"):
            rows += [(key, cells[1]) for key in re.findall(r"`(\w+)`", cells[0])]
    return rows


def default_text(value):
    """The JSON of an option's default, from the kind of value the guide gives it."""
    if value == "bool":
        return "false"
    if value.startswith("array") and "integers" in value:
        return "[]"
    return "{}" if value.startswith("`{") else "null"


# The defaults of every option in array form, without the closing bracket.
ARRAY_ALL = "[" + ",".join(default_text(value) for _, value in guide_options())


def outcome(options_json, asset=b"\xff\xd8\xff\xd9"):
    try:
        report = json.loads(native.verify_bytes(asset, "image/jpeg", options_json))
    except ValueError as e:
        return "%s: %s" % (type(e).__name__, e)
    report["trust"]["validation_time"] = None  # the clock moves between calls
    return report


def test_the_module_publishes_the_keys_in_the_order_the_guide_lists():
    assert tuple(key for key, _ in guide_options()) == native.OPTION_KEYS
    assert len(set(native.OPTION_KEYS)) == len(native.OPTION_KEYS) > 20


REFUSED = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("null", "invalid type: null, expected an object of options at line 1 column 4"),
    ("{} x", "trailing characters at line 1 column 4"),
    ("not json", "expected ident at line 1 column 2"),
    ('{"no_default_trust":null}', "invalid type: null, expected a boolean at line 1 column 24"),
    ('{"no_default_trust":"yes"}', 'invalid type: string "yes", expected a boolean at line 1 column 25'),
    ('{"telemetry":null}', "invalid type: null, expected an object of telemetry options at line 1 column 17"),
    ('{"foo":1}', "unknown field `foo`, expected one of " + KEYS + " at line 1 column 6"),
    ('{"telemetry":{"foo":1}}',
     "unknown field `foo`, expected one of `enabled`, `endpoint`, `sdk_name` at line 1 column 19"),
    ('{"online":false,"online":false}', "duplicate field `online` at line 1 column 24"),
    ('{"expected_seek_positions":[-1]}',
     "invalid value: integer `-1`, expected a non-negative integer at line 1 column 30"),
    ('{"expected_seek_positions":[1.0]}',
     "invalid type: floating point `1.0`, expected a non-negative integer at line 1 column 31"),
    (ARRAY_ALL + ",null]", f"trailing characters at line 1 column {len(ARRAY_ALL) + 2}"),
    ('{"cawg_did_documents":{"d":' + "[" * 126 + "]" * 126 + "}}", "recursion limit exceeded at line 1 column 153"),
    ('{\n "online": tru\n}', "expected ident at line 3 column 0"),  # the consumed line feed counts
]


@pytest.mark.parametrize("text,reason", REFUSED)
def test_refused_options(text, reason):
    assert outcome(text) == "InvalidOptions: invalid_options: " + reason


# The parts of a refusal: the reason, where the reading stopped, and the option it concerns.
PARTS = [
    ("{", ("EOF while parsing an object", 1, 1, None, False)),
    ('{"foo":1}', ("unknown field `foo`, expected one of " + KEYS, 1, 6, "foo", False)),
    ('{"online":true,"online":true}', ("duplicate field `online`", 1, 23, "online", False)),
    ('{"telemetry":{"enabled":"yes"}}', ('invalid type: string "yes", expected a boolean', 1, 29, "telemetry", False)),
    ('{"trust_pem":"-----BEGIN\nX"}', ("control character (\\u0000-\\u001F) found while parsing a string", 2, 0,
                                       "trust_pem", True)),
    ('[null,null,"x\tz"]', ("control character (\\u0000-\\u001F) found while parsing a string", 1, 14,
                             native.OPTION_KEYS[2], True)),
    ("{} x", ("trailing characters", 1, 4, None, False)),
]


@pytest.mark.parametrize("text,parts", PARTS)
def test_a_refusal_carries_its_parts(text, parts):
    with pytest.raises(native.InvalidOptions) as info:
        native.verify_bytes(b"", "image/jpeg", text)
    e = info.value
    assert (e.reason, e.line, e.column, e.key, e.control_character) == parts
    assert e.message == "%s at line %d column %d" % parts[:3] and e.kind == "invalid_options"


def test_refusal_comes_before_any_asset_or_mime_check():
    with pytest.raises(native.InvalidOptions) as info:
        native.verify_bytes(b"", "application/x-unsupported", "{")
    assert str(info.value) == "invalid_options: EOF while parsing an object at line 1 column 1"
    with pytest.raises(native.InvalidOptions) as info:
        native.verify_detached_bytes(b"", b"", "image/jpeg", "[true]")
    assert str(info.value).startswith("invalid_options: invalid type: boolean `true`, expected a string")


EQUIVALENT_TO_DEFAULT = [
    "[]",
    " \n{ }\t",
    '{"online":null}',
    '{"telemetry":{}}',
    '{"telemetry":[]}',
    '{"onlin\\u0065":null}',
    '{"expected_seek_positions":[0,3,3]}',
    '{"cawg_did_documents":{"d":' + "[" * 125 + "]" * 125 + "}}",
    ARRAY_ALL + "]",
]


@pytest.mark.parametrize("text", EQUIVALENT_TO_DEFAULT)
def test_accepted_options_reach_the_pipeline(text):
    # The asset is not a valid JPEG store carrier, so the answer is the same whatever these options say.
    got = outcome(text)
    assert not str(got).startswith("InvalidOptions")
    assert got == outcome("{}")
