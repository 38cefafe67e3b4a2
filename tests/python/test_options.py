"""Options JSON through the real module: accepted forms reach the pipeline, refusals
raise ValueError "invalid_options: " with the reader's positioned message."""

import json

import pytest

import quillmar_c2pa._native as native

KEYS = (
    "`trust_pem`, `tsa_trust_pem`, `allowed_list_pem`, `cawg_trust_pem`, `cawg_allowed_certs_pem`, "
    "`trust_anchor_not_before`, `trust_anchor_not_after`, `no_default_trust`, `cawg_did_documents`, "
    "`cawg_ica_trusted_issuers`, `cawg_ica_trust_anchors`, `cawg_ica_status_lists`, `ocsp_responses`, "
    "`ocsp_unreachable`, `external_data`, `expected_seek_positions`, `strict_conformance`, "
    "`cawg_strict_encoding`, `validation_time`, `telemetry`, `online`, `online_allow_private_networks`, "
    "`include_resources`, `allowed_ekus`"
)


def outcome(options_json, asset=b"\xff\xd8\xff\xd9"):
    try:
        report = json.loads(native.verify_bytes(asset, "image/jpeg", options_json))
    except ValueError as e:
        return "ValueError: " + str(e)
    report["trust"]["validation_time"] = None  # the clock moves between calls
    return report


# All 24 members in array form, without the closing bracket.
ARRAY24 = "[" + "null," * 7 + "false," + "null," * 7 + "[],false,false,null,{},null,false,false,null"

REFUSED = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("null", "invalid type: null, expected struct VerifyOptions at line 1 column 4"),
    ("{} x", "trailing characters at line 1 column 4"),
    ("not json", "expected ident at line 1 column 2"),
    ('{"no_default_trust":null}', "invalid type: null, expected a boolean at line 1 column 24"),
    ('{"no_default_trust":"yes"}', 'invalid type: string "yes", expected a boolean at line 1 column 25'),
    ('{"telemetry":null}', "invalid type: null, expected struct TelemetryOptions at line 1 column 17"),
    ('{"foo":1}', "unknown field `foo`, expected one of " + KEYS + " at line 1 column 6"),
    ('{"telemetry":{"foo":1}}',
     "unknown field `foo`, expected one of `enabled`, `endpoint`, `sdk_name` at line 1 column 19"),
    ('{"online":false,"online":false}', "duplicate field `online` at line 1 column 24"),
    ('{"expected_seek_positions":[-1]}', "invalid value: integer `-1`, expected usize at line 1 column 30"),
    ('{"expected_seek_positions":[1.0]}', "invalid type: floating point `1.0`, expected usize at line 1 column 31"),
    (ARRAY24 + ",null]", f"trailing characters at line 1 column {len(ARRAY24) + 2}"),
    ('{"cawg_did_documents":{"d":' + "[" * 126 + "]" * 126 + "}}", "recursion limit exceeded at line 1 column 153"),
    ('{\n "online": tru\n}', "expected ident at line 3 column 0"),  # the consumed line feed counts
]


@pytest.mark.parametrize("text,reason", REFUSED)
def test_refused_options(text, reason):
    assert outcome(text) == "ValueError: invalid_options: " + reason


def test_refusal_comes_before_any_asset_or_mime_check():
    with pytest.raises(ValueError) as info:
        native.verify_bytes(b"", "application/x-unsupported", "{")
    assert str(info.value) == "invalid_options: EOF while parsing an object at line 1 column 1"
    with pytest.raises(ValueError) as info:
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
    ARRAY24 + "]",
]


@pytest.mark.parametrize("text", EQUIVALENT_TO_DEFAULT)
def test_accepted_options_reach_the_pipeline(text):
    # The asset is not a valid JPEG store carrier, so the answer is the same whatever these options say.
    got = outcome(text)
    assert not str(got).startswith("ValueError: invalid_options")
    assert got == outcome("{}")
