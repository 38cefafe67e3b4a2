"""The published MIME tables as tests/format_tables.txt pins them."""

import os

PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "format_tables.txt")


def _rows(kind):
    with open(PATH, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] not in ("scope", "extension") or len(words) < 3:
                raise ValueError("not a table line: " + line)
            if words[0] == kind:
                yield words[1:]


def scope():
    """(MIME type, [version names]) in the published scope order."""
    return [(w[0], w[1:]) for w in _rows("scope")]


def extensions():
    """[extension, MIME type] pairs in their published order."""
    return list(_rows("extension"))


def formats():
    """What formats_json lists: the types the scope lists for 2.4, sorted, each once."""
    return sorted({mime for mime, versions in scope() if "2.4" in versions})
