"""Asset rubrics: the C2PA's YAML statements of json-formula, evaluated over a crJSON document.

    from quillmar_c2pa import rubrics

    out = rubrics.evaluate("signals", crjson)          # a built-in rubric
    out = rubrics.evaluate("my-rubric.yml", crjson)    # a file of one's own

A signals rubric gives the DAG of provenance signals (one entry per manifest, with its local inception and
transformation signals and its ingredients); any other rubric gives its statements sorted into "true",
"false" and "warning". A rubric that cannot be used raises `RubricError` with its `filename`, `statement`
and `line`.
"""

from __future__ import annotations

import json
import os
from typing import Any, Dict, Mapping, Union

from . import _native

__all__ = ["BUILTIN", "evaluate"]

# The built-in rubrics by the names evaluate() takes.
BUILTIN = ("signals", "integrity", "conformance", "conformance-2.2", "text-conformance")


def evaluate(rubric: Union[str, "os.PathLike[str]"], document: Mapping[str, Any], *,
             language: str = "en") -> Dict[str, Any]:
    """The output of one rubric over one crJSON document.

    rubric: a built-in's name (see BUILTIN; "conformance" is the one for specification 2.4), a path to a
        rubric file (str or os.PathLike; its includes resolve beside it or to the built-in composables), or
        the YAML text of a rubric (a str of more than one line).
    document: the crJSON document, as parsed JSON.
    language: the language of the report texts; English where a text has none in it.

    Returns the output as parsed JSON. Raises RubricError for a rubric that cannot be used, InvalidArgument
    for a document that is not JSON within bounds, TypeError for arguments of the wrong type.
    """
    if not isinstance(language, str):
        raise TypeError("language must be a str")
    if isinstance(rubric, os.PathLike):
        name, source = os.fspath(rubric), "file"
    elif isinstance(rubric, str):
        if rubric in BUILTIN:
            name, source = rubric, "builtin"
        elif "\n" in rubric:
            name, source = rubric, "text"
        else:
            name, source = rubric, "file"
    else:
        raise TypeError("rubric must be a built-in name, a path or YAML text")
    if not isinstance(name, str):
        raise TypeError("rubric paths are text")
    if not isinstance(document, Mapping):
        raise TypeError("document must be a mapping (the parsed crJSON)")
    text = json.dumps(document, ensure_ascii=False, allow_nan=False)
    result: Dict[str, Any] = json.loads(_native.evaluate_rubric(name, source, text, language))
    return result
