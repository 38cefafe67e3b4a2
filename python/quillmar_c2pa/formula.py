"""json-formula, the expression language of the C2PA's asset rubrics, over JSON-typed Python data.

`evaluate(expression, data)` gives the value of the expression over the data, as JSON-typed Python data
(dict, list, str, int, float, bool, None). An expression that does not compile or evaluate raises
`FormulaError`, whose `kind` is the language's own error: "SyntaxError", "TypeError", "FunctionError" or
"EvaluationError" (which is also what an expression that passes a bound of depth, steps or size gets, and
what a string holding a lone UTF-16 surrogate gets: the language allows one, but this evaluator's strings are
Unicode text).
"""

import json
from typing import Any, Mapping, Optional

from . import _native
from .errors import FormulaError

__all__ = ["evaluate", "FormulaError"]


def evaluate(expression: str, data: Any, *, globals: Optional[Mapping[str, Any]] = None) -> Any:
    """The value of `expression` over `data`. `globals` names values the expression reads as `$name` (each
    key begins with "$"). Data and globals must be JSON-typed (json.dumps takes them, without NaN or the
    infinities): else TypeError or ValueError."""
    # Not escaped to ASCII, so that a lone surrogate reaches the module as itself and is refused there.
    data_json = json.dumps(data, allow_nan=False, ensure_ascii=False)
    globals_json = None if globals is None else json.dumps(dict(globals), allow_nan=False, ensure_ascii=False)
    return json.loads(_native.evaluate_formula(expression, data_json, globals_json))
