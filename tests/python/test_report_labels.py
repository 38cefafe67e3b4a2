"""The library reads a report's assertion labels and ingredient links by the verifier's own rules, which the
module exports: no second copy of them in Python."""
import base64
import json

import pytest

from quillmar_c2pa import _native
from quillmar_c2pa.report import Report
from quillmar_c2pa.views import actions


@pytest.mark.parametrize("label, parts", [
    ("c2pa.actions", ("c2pa.actions", "actions")),
    ("c2pa.actions__2", ("c2pa.actions", "actions")),
    ("c2pa.actions.v2__+1", ("c2pa.actions.v2", "actions")),
    ("c2pa.actions.v3", ("c2pa.actions.v3", None)),
    ("c2pa.actions__0", ("c2pa.actions__0", None)),
    ("c2pa.ingredient.v3__007", ("c2pa.ingredient.v3", "ingredient")),
    ("c2pa.ingredient.v1", ("c2pa.ingredient.v1", None)),
    ("c2pa.ingredient.v4__1", ("c2pa.ingredient.v4", None)),
    ("c2pa.ingredient__", ("c2pa.ingredient__", None)),
    ("c2pa.ingredient__18446744073709551615", ("c2pa.ingredient", "ingredient")),
    ("c2pa.ingredient__18446744073709551616", ("c2pa.ingredient__18446744073709551616", None)),
    ("x__1__2", ("x__1", None)),
])
def test_assertion_label_parts(label, parts):
    assert _native.assertion_label(label) == parts


def resource(label, fmt):
    data = base64.b64encode(fmt.encode()).decode()
    return {"label": label, "data": data, "format": fmt, "size": len(fmt), "sha256": "00"}


def link(url):
    return {"url": url, "hash": "AA=="}


def test_manifest_reads_ingredients_actions_and_thumbnail_by_the_core_rules():
    created = {"actions": [{"action": "c2pa.created"}]}
    assertions = [
        {"label": "c2pa.ingredient", "data": {"activeManifest": link("self#jumbf=/c2pa/urn:b")}},
        # The unslashed rooted form names the same manifest.
        {"label": "c2pa.ingredient.v3__2",
         "data": {"activeManifest": link("self#jumbf=c2pa/urn:c/c2pa.signature")}},
        # An unusable activeManifest is not passed over for c2pa_manifest: the walk does not.
        {"label": "c2pa.ingredient.v2__+1",
         "data": {"activeManifest": "urn:b", "c2pa_manifest": link("self#jumbf=/c2pa/urn:b")}},
        {"label": "c2pa.ingredient.v2", "data": {"c2pa_manifest": link("self#jumbf=/c2pa/urn:c")}},
        {"label": "c2pa.ingredient.v2", "data": {"c2pa_manifest": link("https://example.com/urn:c")}},
        {"label": "c2pa.ingredient.v4", "data": {"activeManifest": link("self#jumbf=/c2pa/urn:b")}},
        {"label": "c2pa.ingredient__0", "data": {"activeManifest": link("self#jumbf=/c2pa/urn:b")}},
        {"label": "c2pa.actions.v3", "data": {"actions": [{"action": "c2pa.opened"}]}},
        {"label": "c2pa.actions__0", "data": {"actions": [{"action": "c2pa.opened"}]}},
        {"label": "c2pa.actions.v2__+2", "data": created},
        resource("c2pa.thumbnail.claim.png__0", "png"),
        resource("c2pa.thumbnail.claim.jpeg__+1", "jpeg"),
    ]
    raw = {"manifest_report": {"active_manifest": "urn:a", "manifests": {
        "urn:a": {"assertions": assertions}, "urn:b": {}, "urn:c": {}}}}
    manifest = Report(json.dumps(raw), raw).active_manifest
    assert [(i.label, i.manifest_label) for i in manifest.ingredients] == [
        ("c2pa.ingredient", "urn:b"),
        ("c2pa.ingredient.v3__2", "urn:c"),
        ("c2pa.ingredient.v2__+1", None),
        ("c2pa.ingredient.v2", "urn:c"),
        ("c2pa.ingredient.v2", None),
    ]
    assert len(actions(manifest)) == 1
    assert manifest.thumbnail().format == "jpeg"


@pytest.mark.parametrize("text", ["", "[]", "{", '{"activeManifest": {"url": 7}}'])
def test_ingredient_link_of_text_that_links_nothing(text):
    assert _native.ingredient_manifest_label(text) is None


def test_assertion_uri_is_the_reports_form():
    uri = _native.assertion_uri("urn:a", "c2pa.ingredient__2")
    assert uri == "self#jumbf=/c2pa/urn:a/c2pa.assertions/c2pa.ingredient__2"
