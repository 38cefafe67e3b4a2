"""The MIME tables the module publishes: their content and order are fixed,
pinned once in tests/format_tables.txt."""

import json

import format_tables
from quillmar_c2pa import _native


def test_tables_keep_content_order_and_compact_text():
    formats, extensions = format_tables.formats(), format_tables.extensions()
    assert json.loads(_native.formats_json()) == formats
    assert json.loads(_native.extensions_json()) == extensions
    assert _native.formats_json() == json.dumps(formats, separators=(",", ":"))
    assert _native.extensions_json() == json.dumps(extensions, separators=(",", ":"))
