"""A lineage of manifests, each re-signing the asset with the one before as its parent: an ingredient's
manifest that fails now, and did not when its child was signed, is named by the provenance verdict, the
command's exit status and its summary line; the state of the active manifest stays as it is."""

import json
import os
import re
import subprocess
import sys

import pytest

import quillmar_c2pa
import quillmar_c2pa._native as native
from quillmar_c2pa import views
import jumbf
from claims import ingredient, signature_url
from pki import make_pki
from updates import embed, links, standard_jpeg

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
PKI = make_pki("ES256", slot=36)
STRANGER = make_pki("ES256", slot=37)  # a signer the verifier has no anchor for


def flip_instance_id(manifest):
    """The manifest with one byte of its claim's instanceID changed: it still decodes, its signature fails."""
    at = manifest.index(b"xmp:iid:") + 8
    out = bytearray(manifest)
    out[at] = ord("0") if out[at] != ord("0") else ord("1")
    return bytes(out)


def strip_free(manifest):
    """The manifest's bytes taken by a JUMBF free box of the same size: the store no longer holds it."""
    return jumbf.box("free", bytes(len(manifest) - 8))


def strip_relabel(manifest):
    """The manifest under another label of the same length, in its description box only."""
    at = manifest.index(b"urn:c2pa:") + len(b"urn:c2pa:")
    out = bytearray(manifest)
    out[at] = ord("0") if out[at] != ord("0") else ord("1")
    return bytes(out)


def alter_actions(manifest):
    """The manifest with its actions assertion changed in place: its claim's reference to it no longer matches."""
    return manifest.replace(b"c2pa.created", b"c2pa.cropped", 1)


def lineage(first_pki=PKI, flip_before_signing=False, flip_after=False, recorded=lambda oldest: [],
            generations=2, strip=None, alter_before_signing=False):
    """The oldest, then `generations` re-signings each with the one before as parent.
    `recorded` gives the failures the first re-signing records of the oldest when it signs;
    `strip` changes the oldest in the finished store."""
    oldest = standard_jpeg(first_pki)
    older = [flip_instance_id(oldest.manifest) if flip_before_signing else oldest.manifest]
    if alter_before_signing:
        older[0] = alter_actions(older[0])
    labels, signatures = [oldest.label], [oldest.signature]
    for generation in range(1, generations + 1):
        active, signed = links(labels[-1], older[-1], signatures[-1])
        failures = recorded(oldest) if generation == 1 else []
        # A list is what the first re-signing records as failures of the oldest; a dict its whole results.
        results = failures if isinstance(failures, dict) else {
            "activeManifest": {"success": [], "informational": [], "failure": failures}}
        parent = ingredient("parentOf", activeManifest=active, claimSignature=signed, validationResults=results,
                            **{"dc:title": "generation %d" % generation})
        m = standard_jpeg(PKI, before=older, extra=[("c2pa.ingredient.v3", parent)])
        older.append(m.manifest)
        labels.append(m.label)
        signatures.append(m.signature)
    if flip_after:
        older[0] = flip_instance_id(older[0])
    if strip:
        older[0] = strip(older[0])
    return embed(oldest.base, older), labels


def untrusted(oldest):
    return [{"code": "signingCredential.untrusted", "url": signature_url(oldest.label),
             "explanation": "signing certificate untrusted"}]


def missing(oldest):
    return [{"code": "ingredient.manifest.missing", "url": "self#jumbf=/c2pa/" + oldest.label,
             "explanation": "ingredient references manifest not in store"}]


def missing_as_success(oldest):
    return {"activeManifest": {"success": missing(oldest), "informational": [], "failure": []}}


def missing_in_deltas(oldest):
    """The oldest's absence recorded only among the deltas, which speak of the oldest's own ingredients."""
    return {"activeManifest": {"success": [], "informational": [], "failure": []},
            "ingredientDeltas": [{"ingredientAssertionURI": "self#jumbf=/c2pa/%s/c2pa.assertions/c2pa.ingredient.v3"
                                                            % oldest.label,
                                  "validationDeltas": {"success": [], "informational": [],
                                                       "failure": missing(oldest)}}]}


def signature_mismatch(oldest):
    return [{"code": "claimSignature.mismatch", "url": signature_url(oldest.label),
             "explanation": "claim signature invalid"}]


# (lineage, strict, the failure the verdict names, its subject, which ingredient, exit status)
CASES = {
    "intact": (dict(), False, None, None, None, 0),
    # The middle manifest's link no longer matches the oldest: found through the active one's parent.
    "oldest-flipped": (dict(flip_after=True), False, "ingredient.manifest.mismatch", 0, 2, 1),
    "oldest-flipped-strict": (dict(flip_after=True), True, "ingredient.manifest.mismatch", 0, 2, 1),
    # The walk goes to the end of the graph, however deep: the oldest lies 19 links below the active one.
    "intact-depth-19": (dict(generations=19), False, None, None, None, 0),
    "oldest-flipped-depth-19": (dict(flip_after=True, generations=19), False, "ingredient.manifest.mismatch", 0, 2,
                                1),
    # An ingredient from a signer without an anchor, recorded as untrusted: what the profile exempts.
    "untrusted-ingredient": (dict(first_pki=STRANGER, recorded=untrusted), False, None, None, None, 0),
    # The oldest was already broken when the middle one signed, and says so: no delta.
    "recorded-failing": (dict(flip_before_signing=True, recorded=signature_mismatch), False, None, None, None, 0),
    # The same, not recorded: the oldest's own failure is new to its child.
    "failing-unrecorded": (dict(flip_before_signing=True), False, "claimSignature.mismatch", 0, 1, 1),
    # A recorded bad signature excuses what follows from it, not an assertion its claim no longer matches.
    "altered-behind-a-recorded-bad-signature": (dict(flip_before_signing=True, alter_before_signing=True,
                                                     recorded=signature_mismatch), False,
                                                "assertion.hashedURI.mismatch", 0, 1, 1),
    "altered-behind-an-unrecorded-bad-signature": (dict(flip_before_signing=True, alter_before_signing=True), False,
                                                   "assertion.hashedURI.mismatch", 0, 1, 1),
    # A record of a bad signature where the signature verifies disowns nothing.
    "altered-behind-a-good-signature-recorded-bad": (dict(alter_before_signing=True, recorded=signature_mismatch),
                                                     False, "assertion.hashedURI.mismatch", 0, 1, 1),
    # The oldest taken out of the store after the middle one recorded it as validated: a stripped ancestor,
    # however deep it lies.
    **{"stripped-%s-depth-%d" % (how.__name__[6:], depth):
       (dict(strip=how, generations=depth), False, "ingredient.manifest.missing", 0, 2, 1)
       for how in (strip_free, strip_relabel) for depth in (2, 3, 4, 5)},
    "stripped-strict": (dict(strip=strip_free), True, "ingredient.manifest.missing", 0, 2, 1),
    # The middle one recorded the oldest as missing when it signed: absent then, absent now.
    "recorded-missing": (dict(strip=strip_free, recorded=missing), False, None, None, None, 0),
    # Only a failure of the oldest's own results records it missing: not a success, nor a delta.
    "missing-recorded-as-success": (dict(strip=strip_free, recorded=missing_as_success), False,
                                    "ingredient.manifest.missing", 0, 2, 1),
    "missing-recorded-in-deltas": (dict(strip=strip_free, recorded=missing_in_deltas), False,
                                   "ingredient.manifest.missing", 0, 2, 1),
}


# Why the deltas' failures that do not count are passed over, where a case has any.
NOT_COUNTED = {
    "untrusted-ingredient": ["recorded_by_ingredient"],
    "altered-behind-a-good-signature-recorded-bad": ["recorded_by_ingredient"],
    "recorded-missing": ["absent_by_right"],
}


def options(strict):
    return {"trust_pem": PKI.trust_pem, "no_default_trust": True, "strict_conformance": strict}


@pytest.mark.parametrize("case", list(CASES))
def test_an_ingredient_manifest_that_fails_now(case, tmp_path):
    kwargs, strict, code, subject, holder, status = CASES[case]
    asset, labels = lineage(**kwargs)
    report = json.loads(native.verify_bytes(asset, "image/jpeg", json.dumps(options(strict))))
    verdict = report["manifest_report"]["provenance_verdict"]
    # The state of the active manifest is its own.
    assert report["validation_state"] == ("Invalid" if strict else "Trusted")
    assert verdict["integrity"] == "valid"
    # The report's own verdict: a failing ancestor makes it false whatever the state, and a delta's failure
    # counts exactly where the verdict names one.
    assert report["verdict"]["ok"] is (code is None and not strict)
    counted = [e["code"] for d in report["manifest_report"]["validation_results"].get("ingredientDeltas", [])
               for e in d["validationDeltas"]["failure"] if e["counts"]]
    assert (code in counted) if code else counted == []
    passed_over = sorted({e["not_counted"] for d in report["manifest_report"]["validation_results"].get(
        "ingredientDeltas", []) for e in d["validationDeltas"]["failure"] if not e["counts"]})
    assert passed_over == NOT_COUNTED.get(case, [])
    if code is not None:
        assert report["verdict"]["reasons"][-1]["code"] == code
    if code is None:
        assert "ingredient_failure" not in verdict
    else:
        # The ingredient of manifest `holder` links a manifest that fails now; the failure's subject is `subject`.
        ingredient_uri = "self#jumbf=/c2pa/%s/c2pa.assertions/c2pa.ingredient.v3" % labels[holder]
        subject_url = "self#jumbf=/c2pa/" + labels[subject]
        if code == "claimSignature.mismatch":
            subject_url = signature_url(labels[subject])
        if code == "assertion.hashedURI.mismatch":
            subject_url += "/c2pa.assertions/c2pa.actions.v2"
        assert verdict["ingredient_failure"] == {"code": code, "url": subject_url,
                                                 "ingredient": "generation %d" % holder,
                                                 "ingredient_uri": ingredient_uri}
        deltas = report["manifest_report"]["validation_results"]["ingredientDeltas"]
        assert code in [e["code"] for d in deltas for e in d["validationDeltas"]["failure"]]
    if strict:
        return  # the strict state is Invalid for its own checks: the command's rows below are the default's

    path = tmp_path / "lineage.jpg"
    path.write_bytes(asset)
    (tmp_path / "options.json").write_text(json.dumps(options(False)))
    out = subprocess.run([sys.executable, "-m", "quillmar_c2pa", "verify", str(path), "--options",
                          "@%s" % (tmp_path / "options.json"), "--quiet"], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT), stdin=subprocess.DEVNULL, timeout=120)
    assert out.returncode == status, out.stderr
    line = out.stderr.rstrip("\n")
    # The failure in words, its code after them; the state the active manifest keeps after that.
    words = {"ingredient.manifest.mismatch": "an ingredient's manifest does not match what was recorded of it",
             "claimSignature.mismatch": "the claim signature does not verify",
             "ingredient.manifest.missing": "an ingredient's manifest is missing from the store",
             "assertion.hashedURI.mismatch": "an assertion does not match what was signed"}
    failing = "%s: Invalid: an ingredient's manifest fails (\"generation %d\"): %s (%s); state Trusted; signer "
    if code is None:
        assert line.startswith("%s: Trusted \u00b7 " % path) and "manifest fails" not in line, line
    else:
        assert line.startswith(failing % (path, holder, words[code], code)), line


def test_the_tree_shows_the_whole_lineage():
    asset, labels = lineage(generations=19)
    report = quillmar_c2pa.verify(asset, "image/jpeg", trust=PKI.trust_pem.encode(), options=options(False))
    shown = [re.match(r'^( *)manifest (?:".*?" )?\((.*?)\)', line) for line in views.tree(report)]
    # Each manifest below the one it is an ingredient of, the oldest 19 links down.
    assert [(len(m.group(1)), m.group(2)) for m in shown if m] == [
        (len(views.INDENT) * 2 * depth, label) for depth, label in enumerate(reversed(labels))]


def test_a_tree_as_deep_as_a_store_can_hold():
    """A chain of ingredients deeper than Python's own recursion goes, each manifest shown once."""
    depth = 1500
    manifests = {}
    for i in range(depth):
        link = [{"label": "c2pa.ingredient.v3",
                 "data": {"relationship": "parentOf", "activeManifest": {"url": "self#jumbf=/c2pa/m%d" % (i + 1)}}}]
        manifests["m%d" % i] = {"assertions": link if i + 1 < depth else []}
    raw = {"present": True, "validation_state": "Valid", "integrity": "valid",
           "manifest_report": {"active_manifest": "m0", "manifests": manifests}}
    shown = [line for line in views.tree(quillmar_c2pa.Report(json.dumps(raw))) if "manifest (" in line]
    assert shown == ["manifest (m0): Valid"] + [views.INDENT * 2 * i + "manifest (m%d)" % i for i in range(1, depth)]
