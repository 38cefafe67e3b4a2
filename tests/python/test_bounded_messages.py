"""Messages quote at most a bounded prefix of caller text; normal inputs are quoted whole."""

import json

import pytest

import quillmar_c2pa._native as native

BOUND = 256
HUGE = "x" * 1_000_000


def message(call):
    with pytest.raises(ValueError) as err:
        call()
    return str(err.value)


CASES = [
    ("mime type", lambda t: native.verify_bytes(b"", t, "{}"), "unsupported MIME type: "),
    ("detached mime type", lambda t: native.verify_detached_bytes(b"", b"x", t, "{}"),
     "unsupported MIME type: "),
    ("option key", lambda t: native.verify_bytes(b"", "image/jpeg", json.dumps({t: 1})), "unknown field `"),
    ("option value", lambda t: native.verify_bytes(b"", "image/jpeg", json.dumps({"online": t})),
     'invalid type: string "'),
    ("encapsulation", lambda t: native.verify_stream_bytes(b"", [], "video/mp4", t, "per-segment", "{}"),
     "unknown encapsulation "),
    ("method", lambda t: native.verify_stream_bytes(b"", [], "video/mp4", "fMP4", t, "{}"), "unknown method "),
]


@pytest.mark.parametrize("name,call,lead", CASES, ids=[c[0] for c in CASES])
def test_huge_caller_text_is_cut(name, call, lead):
    text = message(lambda: call(HUGE))
    assert len(text) < 2000
    start = text.index(lead) + len(lead)
    quoted = text[start:start + BOUND + 1]
    assert quoted == "x" * BOUND + "\u2026"


@pytest.mark.parametrize("name,call,lead", CASES, ids=[c[0] for c in CASES])
def test_text_at_the_bound_is_quoted_whole(name, call, lead):
    # Counted in characters, not bytes: 256 two-byte characters stay whole.
    at_bound = "\u00e9" * BOUND
    text = message(lambda: call(at_bound))
    assert at_bound in text and "\u2026" not in text
