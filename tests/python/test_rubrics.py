"""Asset rubrics: the built-ins over the signal samples give the program's own outputs, hostile rubric
files are refused with their file, statement and line, and both output forms follow the program's
evaluators on small documents made for each rule."""

import json
import os
import pickle
import textwrap

import pytest

from conftest import SHARED

import quillmar_c2pa
from quillmar_c2pa import RubricError, rubrics

jsonschema = pytest.importorskip("jsonschema")

SIGNALS = os.path.join(SHARED, "testdata", "signals")
SCHEMAS = os.path.join(SHARED, "conformance", "schemas")
EXPECTED_PATH = os.path.join(SIGNALS, "expected.json")
EXPECTED = json.load(open(EXPECTED_PATH, encoding="utf-8")) if os.path.exists(EXPECTED_PATH) else {}
# The program names its conformance rubric in each output; these are the built-ins by that name.
CONFORMANCE_BY_NAME = {
    "C2PA Asset Conformance 0.2 Spec 2.4 Rubric": "conformance",
    "C2PA Asset Conformance 0.2 Spec 2.2 Rubric": "conformance-2.2",
    "C2PA Text Asset Conformance Rubric": "text-conformance",
}
# Outputs of the samples that cannot match, with the reason: none.
CANNOT_MATCH = {}


def schema(name):
    with open(os.path.join(SCHEMAS, name), encoding="utf-8") as f:
        return json.load(f)


SIGNALS_SCHEMA = "asset-rubric-signals-local-output.schema.json"
CONFORMANCE_SCHEMA = "asset-rubric-conformance-output.schema.json"


def sample_cases():
    for name in sorted(EXPECTED):
        conformance = CONFORMANCE_BY_NAME[EXPECTED[name]["conformance"]["rubricName"]]
        for key, rubric, out_schema in (("signals", "signals", SIGNALS_SCHEMA),
                                        ("integrity", "integrity", CONFORMANCE_SCHEMA),
                                        ("conformance", conformance, CONFORMANCE_SCHEMA)):
            yield pytest.param(name, key, rubric, out_schema, id="%s-%s" % (name, key))


@pytest.mark.skipif(not EXPECTED, reason="the signal samples are not in shared/testdata/signals")
@pytest.mark.parametrize("name,key,rubric,out_schema", list(sample_cases()))
def test_builtin_rubrics_give_the_programs_outputs_for_every_sample(name, key, rubric, out_schema):
    with open(os.path.join(SIGNALS, "crjson", name + ".json"), encoding="utf-8") as f:
        document = json.load(f)
    out = rubrics.evaluate(rubric, document)
    jsonschema.validate(out, schema(out_schema))
    if (name, key) in CANNOT_MATCH:
        pytest.xfail(CANNOT_MATCH[(name, key)])
    assert out == EXPECTED[name][key]


# ---- rubric files as outside input ----

HEAD = textwrap.dedent("""\
    rubric_metadata:
      name: mine
      issuer: me
      date: "2026-01-01"
      version: "{version}"
    """)


def rubric_text(body="", version="1.0", head_extra=""):
    return HEAD.format(version=version) + head_extra + "---\n" + textwrap.dedent(body)


ONE_STATEMENT = '- id: general_one\n  expression: "`true`"\n  reportText: fine\n'

DEEP = "[" * 40 + "]" * 40

# (case, files by name (the first is the rubric), words in the message, statement, line)
BAD_FILES = [
    ("alias", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="variables:\n  $a: &x [1, 2]\n  $b: *x\n")},
     "anchors are not allowed", None, 7),
    ("alias without anchor", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="variables:\n  $b: *x\n")},
     "", None, None),
    ("merge key", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="variables:\n  <<: {$a: 1}\n")},
     "merge keys are not allowed", None, 7),
    ("include cycle", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="include: [a.yml]\n"),
                       "a.yml": rubric_text(ONE_STATEMENT.replace("general_one", "general_two"),
                                            head_extra="include: [r.yml]\n")},
     "cycle", None, None),
    ("include with a folder", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="include: [sub/a.yml]\n")},
     "not a plain file name", None, 6),
    ("include up a folder", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="include: [../a.yml]\n")},
     "not a plain file name", None, 6),
    ("include absolute", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="include: [/etc/passwd]\n")},
     "not a plain file name", None, 6),
    ("include missing", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="include: [nowhere.yml]\n")},
     "neither beside the file nor a built-in", None, 6),
    ("too deep", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="variables:\n  $deep: %s\n" % DEEP)},
     "nested deeper", None, 7),
    # A rubric that fails its schema says what and where in words, not in the schema's own terms.
    ("schema: no issuer", {"r.yml": rubric_text(ONE_STATEMENT).replace("  issuer: me\n", "")},
     "the key issuer is required and missing (in the information block, at rubric_metadata)", None, 1),
    ("schema: statement without reportText",
     {"r.yml": rubric_text(ONE_STATEMENT + "- id: general_two\n  expression: '`1`'\n")},
     "the item is a statement without reportText (in section 1, item 2)", "general_two", 10),
    ("schema: statement with a stray key", {"r.yml": rubric_text(ONE_STATEMENT + "  colour: red\n")},
     "the item is a statement with a key it may not have: colour (in section 1, item 1)", "general_one", 7),
    ("schema: item not a mapping", {"r.yml": rubric_text("- just words\n")},
     "the item is not a mapping", None, 7),
    ("schema: expression not text", {"r.yml": rubric_text("- id: a\n  expression: 5\n  reportText: x\n")},
     "the value is not of the type it must be (in section 1, item 1, at expression)", "a", 7),
    ("schema: variable without $", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="variables:\n  a: 1\n")},
     "the key a is not allowed here (a variable's name starts with $) (in the information block, at variables)",
     None, 6),
    ("bad expression", {"r.yml": rubric_text(ONE_STATEMENT + "- id: general_two\n  expression: 'a[?'\n"
                                             "  reportText: x\n")},
     "expression", "general_two", 10),
    ("bad named expression", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="expressions:\n  _x: '(('\n")},
     "expression", "_x", 7),
    ("statement id twice", {"r.yml": rubric_text(ONE_STATEMENT + ONE_STATEMENT)}, "given twice", "general_one", 10),
    ("key twice", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="variables:\n  $a: 1\n  $a: 2\n")},
     "given twice", None, 8),
    ("one-part version", {"r.yml": rubric_text(ONE_STATEMENT, version="1")}, "version", None, 1),
    ("version with a tail", {"r.yml": rubric_text(ONE_STATEMENT, version="1.0x")}, "version", None, 1),
    ("foreign tag", {"r.yml": rubric_text(ONE_STATEMENT, head_extra="variables:\n  $a: !!python/object x\n")},
     "tag", None, 7),
    ("not YAML", {"r.yml": "rubric_metadata: [\n"}, "", None, None),
    ("first document not a mapping", {"r.yml": "- a\n- b\n"}, "information block", None, 1),
]


@pytest.mark.parametrize("case,files,words,statement,line", BAD_FILES, ids=[c[0] for c in BAD_FILES])
def test_bad_rubric_files_are_refused_naming_file_statement_and_line(tmp_path, case, files, words, statement, line):
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    path = str(tmp_path / next(iter(files)))
    with pytest.raises(RubricError) as caught:
        rubrics.evaluate(path, {"manifests": []})
    e = caught.value
    assert e.kind == "rubric_error"
    assert words in e.message
    assert e.filename is not None and e.filename.endswith(".yml")
    assert e.statement == statement
    if line is not None:
        assert e.line == line


@pytest.mark.parametrize("version", ["1.0", "1.0.0", "2.10.3"])
def test_two_and_three_part_versions_are_taken(version):
    out = rubrics.evaluate(rubric_text(ONE_STATEMENT, version=version), {})
    assert out["rubricVersion"] == version
    assert out["true"]["general"][0]["trait"] == "general_one"


def test_a_huge_alias_bomb_is_refused_at_once():
    bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n" + "".join(
        "%s: &%s [*%s, *%s, *%s, *%s, *%s, *%s, *%s, *%s]\n" % ((chr(98 + i), chr(98 + i)) + (chr(97 + i),) * 8)
        for i in range(9))
    with pytest.raises(RubricError, match="anchors are not allowed"):
        rubrics.evaluate(bomb, {})


def test_rubric_error_pickles_with_its_fields(tmp_path):
    (tmp_path / "r.yml").write_text(rubric_text(ONE_STATEMENT + ONE_STATEMENT), encoding="utf-8")
    with pytest.raises(RubricError) as caught:
        rubrics.evaluate(tmp_path / "r.yml", {})
    back = pickle.loads(pickle.dumps(caught.value))
    assert type(back) is RubricError and isinstance(back, quillmar_c2pa.Error)
    assert (back.filename, back.statement, back.line, str(back)) == (
        caught.value.filename, "general_one", 10, str(caught.value))


def test_an_unknown_name_is_a_path_that_is_not_there():
    with pytest.raises(RubricError, match="cannot be read"):
        rubrics.evaluate("no-such-rubric.yml", {})
    # A bare name that names no file is most likely a built-in's, mistyped: said so, with the names.
    with pytest.raises(RubricError) as caught:
        rubrics.evaluate("signalz", {})
    assert caught.value.message.startswith('invalid rubric: signalz: no built-in rubric is named "signalz"')
    assert caught.value.message.endswith("the built-in rubrics are " + ", ".join(rubrics.BUILTIN))


def test_includes_merge_beside_the_file_and_from_the_built_in_composables(tmp_path):
    (tmp_path / "base.yml").write_text(rubric_text(
        "- id: general_base\n  expression: '$who'\n  reportText: '{{matches}}'\n",
        head_extra="variables:\n  $who: base\n  $only_base: [kept]\n"), encoding="utf-8")
    (tmp_path / "r.yml").write_text(rubric_text(
        "- id: general_own\n  failIfMatched: true\n  expression: '[$who, $only_base[0]]'\n"
        "  reportText: {'true': {en: t}, 'false': {en: '{{matches}}'}}\n"
        "- id: general_signals\n  expression: '_createdWithDst(manifests[0], `\"d\"`)'\n  reportText: s\n",
        head_extra="include: [base.yml, globals-signals.yml]\nvariables:\n  $who: own\n"), encoding="utf-8")
    doc = {"manifests": [{"assertions": {"c2pa.actions.v2": {"actions": [
        {"action": "c2pa.created", "digitalSourceType": "d"}]}}}]}
    out = rubrics.evaluate(str(tmp_path / "r.yml"), doc)
    # The including file wins; the included file's statements come with it; the composable's
    # expressions are there.
    assert out["false"]["general"] == [{"trait": "general_own", "reportText": "own, kept"}]
    assert [e["trait"] for e in out["true"]["general"]] == ["general_base", "general_signals"]


def test_text_rubrics_include_only_the_built_ins(tmp_path, monkeypatch):
    (tmp_path / "a.yml").write_text(rubric_text(ONE_STATEMENT), encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RubricError, match="neither beside the file nor a built-in"):
        rubrics.evaluate(rubric_text(ONE_STATEMENT, head_extra="include: [a.yml]\n"), {})


# ---- the true/false/warning form ----

def conformance(body, doc, **kwargs):
    return rubrics.evaluate(rubric_text(body), doc, **kwargs)


def test_outcomes_buckets_texts_and_order():
    body = """\
        - id: validation:zeta
          failIfMatched: true
          expression: "items[?bad].name"
          reportText: {"true": {en: none bad}, "false": {en: "bad: {{matches}}"}}
        - id: validation:alpha
          warnIfMatched: true
          expression: "items[?odd].name"
          reportText: {"true": {en: none odd}, "false": {en: "odd: {{matches}}"}}
        - id: inception:one
          expression: "`0`"
          reportText: {"true": {en: "yes"}, "false": {en: "no"}}
        - id: plain
          expression: '"text"'
          reportText:
            en: English
            fr: Français
        - id: transformation:broken
          expression: "length(`1`)"
          reportText: never
        """
    doc = {"items": [{"name": "a", "bad": True}, {"name": "b", "bad": True, "odd": True}, {"name": "c"}]}
    out = conformance(body, doc)
    jsonschema.validate(out, schema(CONFORMANCE_SCHEMA))
    buckets = ["validation", "inceptions", "general", "transformations"]
    for side in ("true", "false", "warning"):
        assert list(out[side]) == buckets
    assert out["false"]["validation"] == [{"trait": "zeta", "reportText": "bad: a, b"}]
    assert out["warning"]["validation"] == [{"trait": "alpha", "reportText": "odd: b"}]
    assert out["false"]["inceptions"] == [{"trait": "one", "reportText": "no"}]
    assert out["true"]["general"] == [{"trait": "plain", "reportText": "English"}]
    [error] = out["false"]["transformations"]
    # An erring statement's words are the conformance program's own.
    assert error == {"trait": "broken", "reportText": "Error: length expected argument to be type "
                     "string,array,object but received type number instead."}
    assert conformance(body, doc, language="fr-CA")["true"]["general"][0]["reportText"] == "Français"


def test_matches_are_filled_only_when_the_first_is_a_string():
    body = """\
        - id: validation:m
          failIfMatched: true
          expression: "found"
          reportText: {"true": {en: none}, "false": {en: "got {{matches}}."}}
        """
    cases = [
        (["a", "b"], "got a, b."),
        # Later matches are written as JavaScript writes a value joined into text.
        (["a", 1, 1.5, None, True, [1, "x", [2]], {"k": 1}], "got a, 1, 1.5, , true, 1,x,2, [object Object]."),
        ([1, 2], "got {{matches}}."),
        ([{"action": "c2pa.opened"}], "got {{matches}}."),
        ([["a"]], "got {{matches}}."),
        ([None, "a"], "got {{matches}}."),
    ]
    for found, text in cases:
        assert conformance(body, {"found": found})["false"]["validation"] == [{"trait": "m", "reportText": text}], found


@pytest.mark.parametrize("value,fires", [
    ("`[]`", False), ("`[0]`", True), ("`true`", True), ("`false`", False), ("`null`", False),
    ("`0`", False), ("`-1`", False), ("`0.5`", True), ('""', True), ("`{}`", True),
])
def test_what_fires(value, fires):
    out = conformance("- id: x\n  expression: \"%s\"\n  reportText: t\n" % value.replace('"', '\\"'), {})
    assert bool(out["true"]["general"]) is fires


def test_warning_text_falls_back_to_false_then_to_a_plain_text():
    body = """\
        - id: a
          warnIfMatched: true
          expression: "`[1]`"
          reportText: {"true": {en: ok}, "false": {en: falsy}}
        - id: b
          warnIfMatched: true
          expression: "`[1]`"
          reportText: {en: plain}
        """
    assert conformance(body, {})["warning"]["general"] == [
        {"trait": "a", "reportText": "falsy"}, {"trait": "b", "reportText": "plain"}]


def test_outcome_texts_are_language_mappings_as_the_schema_says():
    # {"true": "x"} is both an outcome mapping and a language mapping: the schema's oneOf refuses it.
    with pytest.raises(RubricError, match="fits more than one of the forms it may take, where it must fit exactly one"):
        conformance("- id: a\n  expression: x\n  reportText: {'true': t}\n", {})


def test_an_array_of_manifests_gives_one_true_entry_per_manifest():
    doc = {"manifests": [
        {"label": "urn:c2pa:1", "assertions": {}, "signature": {"certificateInfo": {"subject": {"CN": "A", "O": "B"}}}},
        {"label": "urn:c2pa:2", "assertions": {}, "signature": {"certificateInfo": {"subject": {"OU": "U"}}}},
    ]}
    out = conformance("- id: m\n  expression: manifests\n  reportText: signed\n", doc)
    assert out["true"]["general"] == [
        {"trait": "m", "reportText": "signed", "asserted_by": {"subject": {"CN": "A", "O": "B"}}},
        {"trait": "m", "reportText": "signed",
         "asserted_by": {"subject": {"CN": "Unknown CN", "O": "Unknown O", "OU": "U"}}},
    ]


def test_expected_spec_version_is_the_rubrics():
    body = "- id: v\n  expression: $expected_spec_version\n  reportText: '{{expr \"$expected_spec_version\"}}'\n"
    assert conformance(body, {})["true"]["general"][0]["reportText"] == "2.4"
    named = rubric_text(body).replace("name: mine", "name: My Spec 2.2 rubric")
    assert rubrics.evaluate(named, {})["true"]["general"][0]["reportText"] == "2.2"


def test_named_expressions_bind_args_and_the_callers_data():
    body = """\
        - id: direct
          expression: "_pair(`1`, `2`)"
          reportText: "{{expr \\"_pair(`1`, `2`)\\"}}"
        - id: zero
          expression: "_top() == `3`"
          reportText: t
        """
    head = "expressions:\n  _pair: '[$args[0], $args[1], @]'\n  _top: 'x'\n"
    out = rubrics.evaluate(rubric_text(body, head_extra=head), {"x": 3})
    assert out["true"]["general"] == [{"trait": "direct", "reportText": "[1,2,1]"}, {"trait": "zero", "reportText": "t"}]


def test_runaway_named_expressions_end_in_an_error_entry():
    head = "expressions:\n  _loop: '_loop(@)'\n  _fan: '[_fan(@), _fan(@), _fan(@)]'\n"
    body = "- id: loop\n  expression: _loop(@)\n  reportText: t\n- id: fan\n  expression: _fan(@)\n  reportText: t\n"
    out = rubrics.evaluate(rubric_text(body, head_extra=head), {})
    assert [e["trait"] for e in out["false"]["general"]] == ["fan", "loop"]
    assert all(e["reportText"].startswith("Error: ") for e in out["false"]["general"])


def test_repeated_named_calls_answer_for_their_own_arguments():
    # Calls of one expression again and again, with arguments equal in value
    # but not in kind, equal in shape but found in other places, built anew
    # by each statement, and nested: each answers as if it ran alone.
    head = ("expressions:\n  _kind: '[$args[0], type($args[0])]'\n  _v: '$args[0].v'\n"
            "  _outer: '_v(@) & \"-\" & _v($args[1])'\n  _here: 'v'\n  _wrap: '_here()'\n")
    calls = [
        ("int", "_kind(`1`)", [1, "number"]),
        ("float", "_kind(`1.0`)", [1, "number"]),
        ("text", "_kind(toString(`1`))", ["1", "string"]),
        ("int again", "_kind(`1`)", [1, "number"]),
        ("true", "_kind(`true`)", [True, "boolean"]),
        ("array", "_kind(`[1]`)", [[1], "array"]),
        ("first", "_v(items[0])", "a"),
        ("second", "_v(items[1])", "a"),
        ("third", "_v(items[2])", "b"),
        ("built", "_v({v: items[2].v})", "b"),
        ("built other", "_v({v: items[0].w})", "x"),
        ("nested", "_outer(items[0], items[2])", "a-b"),
        ("nested turned", "_outer(items[2], items[0])", "b-a"),
        ("no arguments", "_wrap(items[2])", "b"),
        ("no arguments elsewhere", "_wrap(items[0])", "a"),
    ]
    body = "- id: one\n  expression: \"`true`\"\n  reportText: t\n- block:\n    name: calls\n    value:\n"
    for name, expression, _ in calls:
        body += "      %s: '{{expr \"%s\"}}'\n" % (name.replace(" ", "_"), expression.replace("'", "''"))
    out = rubrics.evaluate(rubric_text(body, head_extra=head),
                           {"items": [{"v": "a", "w": "x"}, {"v": "a"}, {"v": "b"}]})
    got = out["data"]["calls"]
    for name, expression, want in calls:
        assert got[name.replace(" ", "_")] == want, expression


def test_thousands_of_kept_calls_each_answer_for_their_own_argument():
    # Each statement calls _v once for each of 500 items, found in the
    # document or built anew, until the kept results pass their bound.
    head = "expressions:\n  _v: '$args[0].v'\n"
    body = "".join("- id: s%d\n  expression: 'map(items, &_v(%s)) == items[*].v'\n  reportText: t\n"
                   % (i, "@" if i % 2 else "{v: v}") for i in range(12))
    out = rubrics.evaluate(rubric_text(body, head_extra=head), {"items": [{"v": "v%d" % i} for i in range(500)]})
    assert sorted(e["trait"] for e in out["true"]["general"]) == sorted("s%d" % i for i in range(12))
    assert out["false"]["general"] == []


def test_a_call_that_failed_at_the_depth_bound_fails_each_time():
    # _down counts down through its argument; past the bound of nesting every
    # such statement is an error, however often the same call ran before.
    head = "expressions:\n  _down: 'if($args[0] > `0`, _down($args[0] - `1`), `\"done\"`)'\n"
    body = "".join("- id: s%d\n  expression: '_down(`%d`)'\n  reportText: t\n" % (i, n)
                   for i, n in enumerate([3, 1000, 3, 1000]))
    out = rubrics.evaluate(rubric_text(body, head_extra=head), {})
    assert [e["trait"] for e in out["true"]["general"]] == ["s0", "s2"]
    assert [e["trait"] for e in out["false"]["general"]] == ["s1", "s3"]
    assert all(e["reportText"].startswith("Error: ") for e in out["false"]["general"])


# ---- the signals form ----

def manifest(label, actions=None, ingredients=(), subject=None, claim_format=None, extra=None):
    assertions = {}
    if actions is not None:
        assertions["c2pa.actions.v2"] = {"actions": actions, "allActionsIncluded": True}
    for i, ing in enumerate(ingredients):
        assertions["c2pa.ingredient.v3" + ("__%d" % i if i else "")] = ing
    assertions.update(extra or {})
    claim = {"dc:format": claim_format} if claim_format else {}
    return {"label": label, "assertions": assertions, "claim.v2": claim,
            "signature": {"certificateInfo": {"subject": subject if subject is not None else {"CN": "c", "O": "o"}}}}


def link(label, relationship="parentOf", fmt=None):
    ing = {"relationship": relationship, "activeManifest": {"url": "self#jumbf=/c2pa/%s/c2pa.claim" % label}}
    if fmt:
        ing["dc:format"] = fmt
    return ing


CAPTURE = "http://cv.iptc.org/newscodes/digitalsourcetype/digitalCapture"
GENAI = "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia"


def test_signals_dag_links_shares_and_formats():
    shared = manifest("urn:c2pa:s", [{"action": "c2pa.created", "digitalSourceType": CAPTURE}],
                      extra={"c2pa.thumbnail.claim": {"format": "image/png"}})
    left = manifest("urn:c2pa:l", [{"action": "c2pa.opened"}], [link("urn:c2pa:s", fmt="image/heic")])
    top = manifest("urn:c2pa:t", [{"action": "c2pa.opened"}, {"action": "c2pa.resized.proportional"},
                                  {"action": "c2pa.converted"}],
                   [link("urn:c2pa:l"), link("urn:c2pa:s", "componentOf"), link("urn:c2pa:elsewhere")],
                   subject={"CN": "x", "O": "y", "OU": "z"}, claim_format="image/jpeg")
    out = rubrics.evaluate("signals", {"manifests": [top, left, shared]})
    jsonschema.validate(out, schema(SIGNALS_SCHEMA))
    t, l, s = out["manifests"]
    assert t["ingredients"] == [{"index": 1, "relationship": "parentOf"}, {"index": 2, "relationship": "componentOf"}]
    assert t["assertedBy"] == {"subject": {"CN": "x", "O": "y", "OU": "z"}}
    assert [x["trait"] for x in t["localTransformations"]] == ["transformation:signal_nonEditorial"]
    assert t["localTransformations"][0]["multiple"] is False  # a yes-or-no statement is never multiple
    # The claim's format, else the first linking ingredient's, else a thumbnail's, else none.
    assert (t["dc:format"], l["dc:format"], s["dc:format"]) == ("image/jpeg", None, "image/heic")
    assert s["localInceptions"] == [
        {"trait": "inception:signal_capturedMedia", "reportText": "Contains Captured Media", "multiple": False}]
    only_thumbnail = manifest("urn:c2pa:u", [], extra={"c2pa.thumbnail.claim.jpeg": {"format": "image/png"}})
    assert rubrics.evaluate("signals", {"manifests": [only_thumbnail]})["manifests"][0]["dc:format"] == "image/png"


def test_flat_ingredients_with_a_source_type_become_pseudo_manifests():
    flat_dst = {"relationship": "componentOf", "digitalSourceType": GENAI, "dc:format": "image/png"}
    flat_bare = {"relationship": "parentOf"}
    holder = manifest("urn:c2pa:h", [{"action": "c2pa.opened", "digitalSourceType": CAPTURE}],
                      [flat_dst, flat_bare], subject={"CN": "holder"})
    out = rubrics.evaluate("signals", {"manifests": [holder, manifest("urn:c2pa:plain", [])]})
    jsonschema.validate(out, schema(SIGNALS_SCHEMA))
    real, plain, p1, p2 = out["manifests"]
    assert "pseudo" not in real and "pseudo" not in plain
    # The holder links to each, after the document's manifests, in the order of its ingredients.
    assert real["ingredients"] == [{"index": 2, "relationship": "componentOf"}, {"index": 3, "relationship": "parentOf"}]
    assert real["assertedBy"] == {"subject": {"CN": "holder", "O": "Unknown O"}}
    # The ingredient's own source type, else that of the holder's opened action.
    for p, trait, fmt in ((p1, "inception:signal_fullyGenAIMedia", "image/png"),
                          (p2, "inception:signal_capturedMedia", None)):
        assert p["pseudo"] is True and p["assertedBy"] == real["assertedBy"] and p["dc:format"] == fmt
        assert [x["trait"] for x in p["localInceptions"]] == [trait]
        assert p["localTransformations"] == [] and p["ingredients"] == []


def test_labels_are_read_as_the_program_reads_them():
    # Any label that begins "c2pa.ingredient" is an ingredient, for links as for pseudo manifests.
    odd = manifest("urn:c2pa:o", [{"action": "c2pa.opened"}],
                   extra={"c2pa.ingredientx": link("urn:c2pa:s"),
                          "c2pa.ingredientz": {"relationship": "inputTo", "digitalSourceType": GENAI},
                          "c2pa.ingredien": link("urn:c2pa:s")})
    shared = manifest("urn:c2pa:s", [{"action": "c2pa.created", "digitalSourceType": CAPTURE}])
    out = rubrics.evaluate("signals", {"manifests": [odd, shared]})
    assert out["manifests"][0]["ingredients"] == [{"index": 1, "relationship": "parentOf"},
                                                 {"index": 2, "relationship": "inputTo"}]
    assert out["manifests"][2]["pseudo"] is True


def test_signals_of_nothing():
    for doc in ({}, {"manifests": []}, {"manifests": "no"}):
        assert rubrics.evaluate("signals", doc)["manifests"] == []


def test_arguments_of_the_wrong_type():
    with pytest.raises(TypeError):
        rubrics.evaluate(3, {})
    with pytest.raises(TypeError):
        rubrics.evaluate("signals", [])


def test_data_blocks_take_their_expressions_values():
    body = """\
        - block:
            name: facts
            value:
              meta: "{{ expr \\"@.rubric_metadata.name\\" }}"
              first: "{{expr \\"manifests[0].label\\"}}"
              kept: [1, "as {{written}}"]
        - id: one
          expression: "`true`"
          reportText: t
        """
    out = conformance(body, {"manifests": [{"label": "urn:c2pa:x"}]})
    assert out["data"] == {"facts": {"meta": "mine", "first": "urn:c2pa:x", "kept": [1, "as {{written}}"]}}
    with pytest.raises(RubricError) as caught:
        conformance(body.replace("manifests[0].label", "manifests[0"), {})
    assert caught.value.statement == "facts"
