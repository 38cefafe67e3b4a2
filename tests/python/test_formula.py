"""json-formula from Python: JSON-typed values in and out, the language's errors as FormulaError."""

import json
import pathlib
import pickle

import pytest

import quillmar_c2pa as q
from quillmar_c2pa import _native, formula

from conftest import SHARED


@pytest.mark.parametrize("expression, data, expected", [
    ("@", {"a": [1, 2.5, "x", True, None, {"b": {}}]}, {"a": [1, 2.5, "x", True, None, {"b": {}}]}),
    ("@", "\u2713 \U0001d11e", "\u2713 \U0001d11e"),
    ("a * 2", {"a": 1.5}, 3),                 # an integral result is an int
    ("a / 3", {"a": 1}, 1 / 3),
    ("a + 1", {"a": 2 ** 53}, 2 ** 53),       # the language's numbers are doubles: 2^53 + 1 is none
    ("big", {"big": 2 ** 60}, float(2 ** 60)),  # and an integer past 2^53 comes out as one
    ("keys(@)", {"z": 1, "a": 2}, ["z", "a"]),  # members keep their order
    ("missing", {}, None),
])
def test_values_round_trip(expression, data, expected):
    got = formula.evaluate(expression, data)
    assert got == expected and type(got) is type(expected)


def test_globals_are_read_by_name():
    assert formula.evaluate("[$a, $b.c, $none]", {}, globals={"$a": 1, "$b": {"c": [2]}}) == [1, [2], None]
    assert formula.evaluate("$a", {"$a": "data"}) == "data"  # without that global, a member of the data


@pytest.mark.parametrize("expression, data, kind", [
    ("foo[", {}, "SyntaxError"),
    ("`{bad json}`", {}, "SyntaxError"),
    ('"x" * 2', {}, "TypeError"),
    ("nosuchfunction(1)", {}, "FunctionError"),
    ("abs()", {}, "FunctionError"),
    ("a / 0", {"a": 1}, "EvaluationError"),
    ("x[::0]", {"x": [1]}, "EvaluationError"),
])
def test_each_error_kind_raises_with_its_kind(expression, data, kind):
    with pytest.raises(q.FormulaError) as info:
        formula.evaluate(expression, data)
    e = info.value
    assert e.kind == kind and str(e) == "%s: %s" % (kind, e.message) and e.message
    assert isinstance(e, q.Error) and isinstance(e, ValueError) and type(e).kind == "formula_error"
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), again.kind, str(again)) == (q.FormulaError, kind, str(e))


@pytest.mark.parametrize("expression", [
    "(" * 5000 + "1" + ")" * 5000,
    "a" + ".a" * 5000,
    'register("_f", &_f(@ & @)) || _f("ab")',
    'register("_g", &_g(@)) || _g(1)',
    "[a, a, a, a][*].[@, @, @, @][*].[@, @, @, @][*].[@, @, @, @][*].[@, @, @, @][*].[@, @, @, @]",
])
def test_a_bound_gives_formula_error_not_a_crash(expression):
    with pytest.raises(q.FormulaError) as info:
        formula.evaluate(expression, {"a": list(range(1000))})
    assert info.value.kind in ("SyntaxError", "EvaluationError")


def test_data_and_globals_that_do_not_read_are_argument_errors():
    with pytest.raises(q.InvalidArgument) as info:
        _native.evaluate_formula("@", "{", None)
    assert info.value.argument == "data_json"
    with pytest.raises(q.InvalidArgument) as info:
        _native.evaluate_formula("@", "{}", "[1]")
    assert info.value.argument == "globals_json"
    with pytest.raises(ValueError):
        formula.evaluate("@", float("nan"))
    with pytest.raises(TypeError):
        formula.evaluate("@", {1, 2})


def _suite_cases_with_a_lone_surrogate():
    suite_dir = pathlib.Path(SHARED) / "conformance/json-formula/tests"
    cases = []
    for path in sorted(suite_dir.glob("*.json")):
        for suite in json.loads(path.read_text(encoding="utf-8")):
            for case in suite["cases"]:
                try:
                    json.dumps([case, suite.get("given")], ensure_ascii=False).encode("utf-8")
                except UnicodeEncodeError:
                    cases.append((case["expression"], suite.get("given")))
    return cases


# The language's strings are UTF-16 and may hold a lone surrogate; this evaluator's are Unicode text, so each
# such case of the compliance suite is refused as the language's own error, never a codec's exception.
@pytest.mark.parametrize("expression, data", _suite_cases_with_a_lone_surrogate()
                         + [("@", "\ud835x"), ("$a", {}), ("length(@)", {"k\udca5": 1})])
def test_a_lone_surrogate_is_refused_as_a_formula_error(expression, data):
    globals_ = {"$a": "\ud835"} if expression == "$a" else None
    with pytest.raises(q.FormulaError) as info:
        formula.evaluate(expression, data, globals=globals_)
    assert info.value.kind == "EvaluationError" and "lone UTF-16 surrogate" in info.value.message
