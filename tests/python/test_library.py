"""The library over the module, used as a Python program uses it: `verify` on every kind of source, the
MIME type from the name or the content, trust from files and bytes, the sidecar and fragments, the
Report's answers (why `ok` can differ from `state`), the ingredient tree and thumbnails, one error class
per kind, `verify_many`'s order and bound, and the hints under `mypy --strict`."""

import datetime
import hashlib
import io
import json
import os
import pathlib
import subprocess
import sys

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import quillmar_c2pa as q
from quillmar_c2pa import _native, cli, errors, reading, words
from quillmar_c2pa.report import Report, parse_time
import bmff
import jumbf
import signer
from conftest import SAMPLES, TESTDATA
from containers import jpeg_store, make_jpeg
from ocsp import make_ocsp_pki, response, supplied
from pki import make_pki
from test_lineage import PKI as LINEAGE_PKI, lineage

SIGNED = os.path.join(SAMPLES, "signed.jpg")
TAMPERED = os.path.join(SAMPLES, "tampered.jpg")
ROOT_PEM = os.path.join(SAMPLES, "sample-root.pem")
with open(SIGNED, "rb") as _f:
    SIGNED_BYTES = _f.read()
SKIPPED = "signingCredential.ocsp.skipped"  # the samples' one caveat offline
ONLY_OURS = {"no_default_trust": True}
ALONE = ("a manifest store without its asset: its signatures are checked, but it vouches for no bytes here; give the "
         "asset with --sidecar")

SOURCES = {
    "str": lambda: SIGNED,
    "pathlib": lambda: pathlib.Path(SIGNED),
    "bytes": lambda: SIGNED_BYTES,
    "bytearray": lambda: bytearray(SIGNED_BYTES),
    "memoryview": lambda: memoryview(SIGNED_BYTES),
    "open-file": lambda: open(SIGNED, "rb"),
    "BytesIO": lambda: io.BytesIO(SIGNED_BYTES),
}
NAMED = {"str", "pathlib", "open-file"}


@pytest.mark.parametrize("mime", [None, "image/jpeg"], ids=["no-mime", "mime"])
@pytest.mark.parametrize("kind", list(SOURCES))
def test_verify_takes_every_kind_of_source(kind, mime):
    source = SOURCES[kind]()
    try:
        report = q.verify(source, mime, trust=ROOT_PEM)
    finally:
        getattr(source, "close", lambda: None)()
    assert (report.state, report.ok, report.raw["mime_type"]) == ("Trusted", True, "image/jpeg")
    assert json.loads(report.json) == report.raw
    assert report.name == (SIGNED if kind in NAMED else None)
    # Without a type or a name to take one from, the content tells it, and the report says so.
    read_by_content = ("read as image/jpeg: the content is JPEG (the source has no name)",)
    assert report.notes == (() if mime or kind in NAMED else read_by_content)


def test_a_misnamed_file_is_read_once_by_its_content(tmp_path, monkeypatch):
    path = tmp_path / "photo.png"
    path.write_bytes(SIGNED_BYTES)
    opened = []
    real_open = open
    monkeypatch.setattr(reading, "open", lambda p, *a: opened.append(p) or real_open(p, *a), raising=False)
    report = q.verify(path)
    assert opened == [str(path)]  # the PNG attempt and the JPEG reading share one read
    note = "read as image/jpeg: the content is JPEG, not PNG as its name says"
    assert (report.raw["mime_type"], report.notes) == ("image/jpeg", (note,))
    assert report.summary.startswith(str(path) + ": Valid \u00b7 ") and report.summary.endswith("; " + note)
    # A type given is used as given: the error says what the content is and how to give that.
    with pytest.raises(q.VerificationError) as given:
        q.verify(path, "image/png")
    assert str(given.value).endswith("missing PNG signature; the content is JPEG: give mime='image/jpeg'")


def test_a_report_is_parsed_where_it_is_read_not_where_it_is_made(monkeypatch):
    # Threads that verify build reports under the interpreter lock: only a reader pays for the parse.
    from quillmar_c2pa import report as report_module, verifying
    parsed = []
    real_loads = json.loads

    def loads(text, *args, **kwargs):
        if text.startswith('{"schema_version"'):
            parsed.append(1)
        return real_loads(text, *args, **kwargs)

    counting = type("Json", (), {"loads": staticmethod(loads), "dumps": staticmethod(json.dumps)})
    monkeypatch.setattr(verifying, "json", counting)
    monkeypatch.setattr(report_module, "json", counting)
    reports = [q.verify(SIGNED, trust=ROOT_PEM), q.verify(SIGNED_BYTES, "image/jpeg", trust=ROOT_PEM)]
    assert parsed == []
    assert [r.state for r in reports] == ["Trusted", "Trusted"] and reports[0].raw is reports[0].raw
    assert len(parsed) == 2


@pytest.fixture(scope="module")
def trust_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("trust")
    with open(ROOT_PEM, "rb") as f:
        pem = f.read()
    der = x509.load_pem_x509_certificate(pem).public_bytes(serialization.Encoding.DER)
    stranger = make_pki("ES256", slot=41).trust_pem.encode()
    (d / "root.pem").write_bytes(pem)
    (d / "root.der").write_bytes(der)
    (d / "two.der").write_bytes(x509.load_pem_x509_certificate(stranger).public_bytes(
        serialization.Encoding.DER) + der)
    (d / "stranger.pem").write_bytes(stranger)
    (d / "words.txt").write_text("not a certificate\n")
    (d / "cut.der").write_bytes(der[:-10])
    (d / "bad64.pem").write_text("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n")
    (d / "tail.pem").write_bytes(pem + b"and then some words\n")
    (d / "sequence.der").write_bytes(b"\x30\x03\x02\x01\x01")  # DER, but no certificate
    return d, pem, der


# Trust anchors as a PEM or DER file, PEM or DER bytes, one or several: each counts.
@pytest.mark.parametrize("given", [
    lambda d, pem, der: str(d / "root.pem"),
    lambda d, pem, der: d / "root.der",
    lambda d, pem, der: pem,
    lambda d, pem, der: der,
    lambda d, pem, der: str(d / "two.der"),
    lambda d, pem, der: [d / "stranger.pem", bytearray(der)],
], ids=["pem-path", "der-path", "pem-bytes", "der-bytes", "der-file-of-two", "several"])
def test_trust_from_files_and_bytes(trust_files, given):
    report = q.verify(SIGNED, trust=given(*trust_files), options=ONLY_OURS)
    assert report.trusted and report.raw["trust"]["basis"] == "caller_supplied_static_material"


def test_trust_keywords_add_to_the_options_own_text(trust_files):
    d, pem, _ = trust_files
    stranger = (d / "stranger.pem").read_text()
    assert not q.verify(SIGNED, options=dict(ONLY_OURS, trust_pem=stranger)).trusted
    assert q.verify(SIGNED, trust=pem, options=dict(ONLY_OURS, trust_pem=stranger)).trusted
    # Array form too: trust_pem is its first place.
    assert q.verify(SIGNED, trust=pem, options="[null,null,null,null,null,null,null,true]").trusted


# Every file or blob is checked on its own, so one without certificates is named even beside good ones.
@pytest.mark.parametrize("keyword,given,message", [
    ("trust", lambda d: d / "words.txt", "{d}/words.txt (given as trust): no certificate in it, in PEM or DER"),
    ("trust", lambda d: d / "cut.der", "{d}/cut.der (given as trust): no certificate in it, in PEM or DER"),
    ("allowed", lambda d: d / "bad64.pem",
     "{d}/bad64.pem (given as allowed): failed to decode certificate: invalid base64 in PEM block"),
    ("trust", lambda d: d / "tail.pem",
     "{d}/tail.pem (given as trust): failed to decode certificate: unexpected text after the last PEM block"),
    ("trust", lambda d: [d / "root.pem", d / "sequence.der"],
     "{d}/sequence.der (given as trust): failed to decode certificate: wrong tag"),
    ("tsa_trust", lambda d: [d / "root.pem", b"junk"],
     "item 2 of the 2 given as tsa_trust: no certificate in it, in PEM or DER"),
    ("trust", lambda d: d / "gone.pem", "cannot read trust file {d}/gone.pem: No such file or directory"),
    ("trust", lambda d: (d / "root.pem").read_text(), "trust takes file paths or bytes: give PEM text as bytes"),
    ("trust", lambda d: "/dev/zero", "cannot read trust file /dev/zero: not a regular file"),
], ids=["words", "cut-der", "bad-base64", "text-after-pem", "der-no-certificate", "bad-beside-good", "missing",
        "pem-text-as-str", "device"])
def test_a_bad_trust_file_is_named(trust_files, keyword, given, message):
    d = trust_files[0]
    with pytest.raises(q.InvalidTrustMaterial) as info:
        q.verify(SIGNED, **{keyword: given(d)})
    assert info.value.message == message.format(d=d)


def test_the_files_beside_an_asset_are_bounded_by_their_kind(tmp_path):
    big = tmp_path / "big.c2pa"
    with open(big, "wb") as f:
        f.truncate(reading.BOUNDS["manifest_store"] + 1)  # sparse: no disk
    past = "larger than %d bytes, the most a manifest store may hold" % reading.BOUNDS["manifest_store"]
    with open("/dev/zero", "rb") as endless:
        for sidecar, message in ((big, "cannot read manifest store %s: %s" % (big, past)),
                                 ("/dev/zero", "cannot read manifest store /dev/zero: not a regular file"),
                                 (endless, "cannot read manifest store /dev/zero: %s" % past)):
            with pytest.raises(q.UnreadableAsset) as info:
                q.verify(SIGNED, sidecar=sidecar)
            assert info.value.message == message
    with pytest.raises(q.InvalidTrustMaterial, match="^invalid_trust_material: cannot read products list /dev/zero: not a regular file$"):
        q.verify(SIGNED, products="/dev/zero")


def test_help_says_what_each_member_of_a_report_is():
    undocumented = [name for name, member in vars(Report).items()
                    if not name.startswith("_") and callable(getattr(member, "fget", member))
                    and not (getattr(member, "__doc__", None) or "").strip()]
    assert undocumented == []


def test_every_keyword_is_one_setting_of_every_call():
    # verify, verify_many and verify_folder hand their keywords to one Settings, which the command builds
    # too: each keyword is a setting with the same default, in each call that can take it.
    import inspect

    from quillmar_c2pa.verifying import Settings

    settings = dict(Settings._field_defaults)
    for call, left_out in ((q.verify, {"allowed_ekus", "include_resources"}),
                           (q.verify_many, {"allowed_ekus", "include_resources"}),
                           (q.verify_folder, {"allowed_ekus", "include_resources", "sidecar", "fragments"})):
        keywords = {name: p.default for name, p in inspect.signature(call).parameters.items()
                    if p.kind is p.KEYWORD_ONLY and name != "jobs"}
        keywords.update({"mime": None})  # verify takes it by position too
        assert keywords == {k: v for k, v in settings.items() if k not in left_out}, call.__name__


def test_a_folder_is_walked_as_the_command_walks_it(tmp_path, capsys):
    with open(SIGNED, "rb") as f:
        signed = f.read()
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "signed.jpg").write_bytes(signed)
    (tmp_path / "photo").write_bytes(signed)  # no extension: its content tells its type
    (tmp_path / "notes.txt").write_text("just notes\n")  # text without credentials
    (tmp_path / "README.md").write_text("# Photos\n")
    (tmp_path / ".DS_Store").write_bytes(b"\0\1\2junk")  # of no type this verifier reads
    outcomes = q.verify_folder(str(tmp_path), jobs=2)
    given = list(outcomes)
    # Passing the text files over read only the reports' heads: each report is parsed where it is read.
    assert all(o._parsed is None for _, o in given)
    assert [(os.path.relpath(path, tmp_path), o.state) for path, o in given] == [
        (os.path.join("b", "signed.jpg"), "Valid"), ("photo", "Valid")]
    assert outcomes.skipped == (1, 2) and str(outcomes.skipped) == (
        "3 files skipped: 1 of no type this verifier reads, 2 text files that carry no content credentials")
    assert cli.main(["verify", "-q", "-r", str(tmp_path)]) == 0
    assert capsys.readouterr().err.splitlines()[-1] == str(outcomes.skipped)
    with pytest.raises(q.UnreadableAsset, match="notes.txt is not a folder"):
        q.verify_folder([tmp_path, tmp_path / "notes.txt"])


def test_a_sidecar_and_fragments_route_to_their_calls(tmp_path):
    plain = make_jpeg(3, 3, seed=5)
    p = make_pki("ES256", slot=42)
    binding = ("c2pa.hash.data", "cbor", {"exclusions": [], "name": "jumbf manifest", "alg": "sha256",
                                          "hash": hashlib.sha256(plain).digest(), "pad": b""})
    store, _, _ = signer.sign_store(p, signer.manifest_label(), [binding, signer.actions_assertion()])
    (tmp_path / "plain.c2pa").write_bytes(store)
    for sidecar in (store, tmp_path / "plain.c2pa", io.BytesIO(store)):
        assert q.verify(plain, "image/jpeg", sidecar=sidecar, trust=p.trust_pem.encode()).trusted
    # The asset alone carries no manifest.
    assert not q.verify(plain, "image/jpeg").present

    fragmented = bmff.sign_fragmented(3)
    trust = fragmented.trust_pem.encode()
    assert q.verify(fragmented.init, "video/mp4", fragments=fragmented.fragments, trust=trust).ok
    altered = [fragmented.fragments[0], bmff.flip(fragmented.fragments[1], len(fragmented.fragments[1]) - 5)]
    assert q.verify(fragmented.init, "video/mp4", fragments=altered, trust=trust).failures == (
        "assertion.bmffHash.mismatch",)
    with pytest.raises(q.UnreadableAsset) as missing:
        q.verify(fragmented.init, "video/mp4", fragments=[tmp_path / "gone.m4s"])
    assert missing.value.message.startswith("cannot read fragment %s: " % (tmp_path / "gone.m4s"))
    with pytest.raises(q.InvalidArgument):
        q.verify(plain, "image/jpeg", sidecar=store, fragments=fragmented.fragments)

    # Many at once take the same routes: each report is the one verify gives.
    at = "2026-06-01T00:00:00Z"
    for asset, mime, keywords in ((plain, "image/jpeg", {"sidecar": store, "trust": p.trust_pem.encode()}),
                                  (fragmented.init, "video/mp4", {"fragments": altered, "trust": trust})):
        keywords["validation_time"] = at
        alone = q.verify(asset, mime, **keywords).json
        outcomes = [o for _, o in q.verify_many([asset] * 6, jobs=3, mime=mime, **keywords)]
        assert [o.json for o in outcomes] == [alone] * 6


@pytest.fixture(scope="module")
def alone(tmp_path_factory):
    """A signed JPEG's manifest store, kept apart as a .c2pa file, and the root of its signer."""
    signed = signer.sign_jpeg("ES256", pki=make_pki("ES256", slot=44))
    path = tmp_path_factory.mktemp("alone") / "photo.c2pa"
    path.write_bytes(signed.store)
    return signed, str(path)


# A manifest store given alone is verified as a store: its manifests, signature and trust, with the hard
# binding reported as not checked; it vouches for no asset, so it is not believed, and the summary says why; by
# its name, its content, or its type.
@pytest.mark.parametrize("source,mime,notes", [
    ("path", None, ()),
    ("bytes", None, ("read as application/c2pa: the content is a C2PA manifest store (the source has no name)",)),
    ("bytes", "application/c2pa", ()),
], ids=["path", "bytes", "mime"])
def test_a_manifest_store_alone_is_verified_as_a_store(alone, source, mime, notes):
    signed, path = alone
    report = q.verify(path if source == "path" else signed.store, mime, trust=signed.trust_pem.encode())
    assert (report.state, report.ok, report.raw["hard_binding"], report.raw["mime_type"]) == (
        "Trusted", False, "not_checked", "application/c2pa")
    assert [(r.code, r.words) for r in report.verdict.reasons] == [("com.quillmar.hardBinding.notChecked", ALONE)]
    [entry] = [e for e in report.raw["validation_results"]["informational"]
               if e["code"] == "com.quillmar.hardBinding.notChecked"]
    assert entry["url"].endswith("/c2pa.assertions/c2pa.hash.data")
    assert report.notes == notes
    assert report.summary.startswith((path + ": " if source == "path" else "") + "A" + ALONE[1:] +
                                     " (com.quillmar.hardBinding.notChecked); state Trusted: ")
    # The strict profile judges the certified types of asset only.
    strict = q.verify(signed.store, "application/c2pa", trust=signed.trust_pem.encode(), strict=True)
    assert strict.state == "Invalid" and "com.quillmar.conformance.outOfScope" in strict.caveats
    # Beside its asset, the store binds the asset's bytes as it did.
    beside = q.verify(signed.asset, "image/jpeg", sidecar=path, trust=signed.trust_pem.encode())
    assert (beside.state, beside.ok, beside.raw["hard_binding"]) == ("Trusted", True, "match")


@pytest.mark.parametrize("name,state,failures", [
    ("adobe-20220124-CAICAI.jpg", "Valid", ()),
    ("adobe-20220124-E-clm-CAICAI.jpg", "Invalid", ("assertion.hashedURI.mismatch", "ingredient.manifest.missing")),
    ("adobe-20220124-E-sig-CA.jpg", "Invalid", ("claimSignature.mismatch",)),
    # The store of an asset whose bytes were changed is intact: no asset was given.
    ("adobe-20220124-E-dat-CA.jpg", "Valid", ()),
])
def test_a_real_store_alone_has_its_signature_and_ingredients_checked(name, state, failures):
    path = os.path.join(TESTDATA, name)
    if not os.path.isfile(path):
        pytest.skip("sample assets not found at %s" % TESTDATA)
    with open(path, "rb") as f:
        store = jpeg_store(f.read())
    report = q.verify(store, "application/c2pa")
    assert (report.state, report.failures) == (state, failures)
    assert report.ok is False
    assert report.summary.startswith("A manifest store without its asset: " if state == "Valid" else "Invalid: ")
    assert "store without its asset" in report.summary
    assert len(report.manifests) == len(q.verify(path).manifests)


def test_strict_and_a_validation_time():
    later = datetime.datetime(2030, 6, 1, tzinfo=datetime.timezone.utc)
    for when in (later, "2030-06-01T00:00:00Z"):
        report = q.verify(SIGNED, trust=ROOT_PEM, strict=True, validation_time=when)
        assert report.raw["trust"]["validation_time"].startswith("2030-06-01T00:00:00")
        assert report.raw["content_credentials"] is not None  # the strict profile's crJSON
        assert report.state == "Invalid" and report.intact and not report.ok
        assert report.failures == ("com.quillmar.conformance.revocationInformationMissing",
                                   "com.quillmar.conformance.trustedTimeStampMissing")
    with pytest.raises(q.InvalidValidationTime):
        q.verify(SIGNED, validation_time=datetime.datetime(2030, 6, 1))  # no time zone
    with pytest.raises(q.InvalidArgument) as twice:
        q.verify(SIGNED, validation_time=later, options={"validation_time": "2031-01-01T00:00:00Z"})
    assert twice.value.message == "validation_time is given both as a keyword and in the options"


def revoked_asset():
    p = make_ocsp_pki(slot=43)
    options = {"no_default_trust": True,
               "ocsp_responses": supplied(p, response(p, status="revoked", reason="key_compromise"))}
    return signer.sign_jpeg("ES256", pki=p).asset, p.trust_pem.encode(), options


def lineage_asset(**kwargs):
    asset, _ = lineage(**kwargs)
    return asset, LINEAGE_PKI.trust_pem.encode(), ONLY_OURS


# `state` is the active manifest's alone: a tampered ancestor leaves it "Trusted", and `ok`, the command's
# exit status 0, is false for it.
@pytest.mark.parametrize("made,state,ok,failing", [
    (lambda: lineage_asset(), "Trusted", True, None),
    (lambda: lineage_asset(flip_after=True), "Trusted", False, "ingredient.manifest.mismatch"),
], ids=["intact-lineage", "tampered-ancestor"])
def test_ok_can_differ_from_the_state(made, state, ok, failing):
    asset, trust, options = made()
    report = q.verify(asset, "image/jpeg", trust=trust, options=options)
    assert (report.state, report.intact, report.failures, report.ok) == (state, True, (), ok)
    assert (report.ingredient_failure.code if report.ingredient_failure else None) == failing
    if failing:
        assert report.ingredient_failure.ingredient == "generation 2"
        assert report.summary.startswith("Invalid: an ingredient's manifest fails (\"generation 2\")")


def test_a_revoked_signer_is_invalid():
    asset, trust, options = revoked_asset()
    report = q.verify(asset, "image/jpeg", trust=trust, options=options)
    assert (report.state, report.intact, report.failures, report.caveats, report.ok) == (
        "Invalid", False, ("signingCredential.ocsp.revoked",), (), False)


def test_the_ingredients_are_a_tree_of_manifests():
    asset, labels = lineage()
    report = q.verify(asset, "image/jpeg")
    seen, manifest = [], report.active_manifest
    while manifest is not None:
        seen.append(manifest.label)
        (parent,) = manifest.ingredients or (None,)
        if parent is not None:
            assert (parent.relationship, parent.manifest_label) == ("parentOf", labels[len(labels) - len(seen) - 1])
        manifest = parent.manifest if parent is not None else None
    assert seen == labels[::-1]
    assert list(report.manifests) == labels[::-1][:1] + labels[:-1]  # the active one first, then store order


def test_the_tree_stops_at_a_cycle_and_at_the_end_of_the_graph():
    def described(links):
        return {label: {"assertions": [{"label": "c2pa.ingredient.v3",
                                        "data": {"dc:title": label, "activeManifest": {"url": "self#jumbf=/c2pa/" + to}}}]}
                for label, to in links.items()}

    def depth(manifest):
        n = 0
        while manifest.ingredients and manifest.ingredients[0].manifest is not None and n < 100:
            manifest, n = manifest.ingredients[0].manifest, n + 1
        return n

    cycle = Report(json.dumps({"manifest_report": {"active_manifest": "a", "manifests": described(
        {"a": "b", "b": "a"})}}))
    assert depth(cycle.active_manifest) == 1 and cycle.active_manifest.ingredients[0].manifest.ingredients[0].title == "b"
    chain = Report(json.dumps({"manifest_report": {"active_manifest": "m0", "manifests": described(
        {"m%d" % i: "m%d" % (i + 1) for i in range(30)})}}))
    assert depth(chain.active_manifest) == 29  # m29 links m30, which the report does not describe


def test_each_manifest_is_one_object_however_many_ingredients_reach_it():
    # m_i takes m_{i+1} and m_{i+2} as ingredients: a plain walk down the ingredients meets m_24 tens of
    # thousands of times. m_24 links back to m_0, a cycle that only that one link closes.
    count = 25
    links = {"m%d" % i: ["m%d" % j for j in (i + 1, i + 2) if j < count] for i in range(count)}
    links["m24"] = ["m0"]
    store = {label: {"assertions": [{"label": "c2pa.ingredient.v3" + ("__%d" % n if n else ""),
                                     "data": {"dc:title": to, "activeManifest": {"url": "self#jumbf=/c2pa/" + to}}}
                                    for n, to in enumerate(tos)]}
             for label, tos in links.items()}
    report = Report(json.dumps({"manifest_report": {"active_manifest": "m0", "manifests": store}}))
    manifests = report.manifests
    assert list(manifests) == list(links) and report.manifests["m3"] is manifests["m3"]
    top = report.active_manifest
    assert top is manifests["m0"]
    first, second = top.ingredients
    assert first.manifest.ingredients[0].manifest is second.manifest is manifests["m2"]
    for label, manifest in manifests.items():
        reached = [i.manifest for i in manifest.ingredients]
        if label == "m24":
            assert reached == [None]
        else:
            assert all(m is manifests[to] for m, to in zip(reached, links[label]))
    seen, pending = set(), [top]
    while pending:
        manifest = pending.pop()
        if id(manifest) not in seen:
            seen.add(id(manifest))
            pending += [i.manifest for i in manifest.ingredients if i.manifest is not None]
    assert len(seen) == count


def test_the_signer_and_the_time_of_signing():
    signed = signer.sign_jpeg(cose_options=dict(protected_extra={6: 1700000000.5}))
    manifest = q.verify(signed.asset, "image/jpeg").active_manifest
    assert manifest.signer.time == datetime.datetime(2023, 11, 14, 22, 13, 20, 500000, tzinfo=datetime.timezone.utc)
    assert (manifest.signer.time_source, manifest.signer.alg) == ("claimed", "Es256")
    assert q.verify(SIGNED).active_manifest.signer.common_name == "Quillmar Sample Signer"
    # A source this version does not know is no one's word: the time alone, with no source.
    raw = {"manifest_report": {"active_manifest": "m", "manifests": {"m": {"signature_info": {
        "time": "2025-03-01T10:00:00Z", "time_source": "someone"}}}}}
    assert Report(json.dumps(raw)).active_manifest.signer.time_source is None
    assert [line for line in words.details(raw) if line.startswith("signed: ")] == ["signed: 2025-03-01T10:00:00Z"]


@pytest.mark.parametrize("text,expected", [
    ("2024-08-06T21:53:37Z", datetime.datetime(2024, 8, 6, 21, 53, 37, tzinfo=datetime.timezone.utc)),
    ("2024-08-06T21:53:37.123456789Z", datetime.datetime(2024, 8, 6, 21, 53, 37, 123456, tzinfo=datetime.timezone.utc)),
    ("2024-08-06T23:53:37+02:00", datetime.datetime(2024, 8, 6, 21, 53, 37, tzinfo=datetime.timezone.utc)),
    ("2024-02-30T00:00:00Z", None),
    ("yesterday", None),
    (None, None),
])
def test_times_of_the_report_read_as_aware_datetimes(text, expected):
    assert parse_time(text) == expected


def test_thumbnail_gives_the_bytes_of_the_thumbnail_assertion():
    thumb = b"\xff\xd8 a thumbnail \xff\xd9"
    signed = signer.sign_jpeg(assertions=[("c2pa.thumbnail.claim.jpeg", jumbf.EMBEDDED_FILE,
                                           jumbf.embedded_file_boxes("image/jpeg", thumb))])
    report = q.verify(signed.asset, "image/jpeg", options={"include_resources": True})
    assert report.thumbnail() == report.thumbnail(signed.label) == (thumb, "image/jpeg")
    with pytest.raises(q.InvalidArgument) as without:
        q.verify(signed.asset, "image/jpeg").thumbnail()
    assert "include_resources" in without.value.message
    assert q.verify(SIGNED).thumbnail() is None
    with pytest.raises(KeyError):
        report.thumbnail("urn:c2pa:nowhere")


def test_thumbnail_of_a_sample_matches_its_listed_hash():
    path = os.path.join(TESTDATA, "adobe-20220124-C.jpg")
    if not os.path.isfile(path):
        pytest.skip("sample assets not found")
    report = q.verify(path, options={"include_resources": True})
    (listed,) = [a for a in report.active_manifest.assertions if a.is_resource]
    data, kind = report.thumbnail()
    assert kind == "image/jpeg" and data[:3] == b"\xff\xd8\xff" and len(data) == listed.size
    assert hashlib.sha256(data).hexdigest() == listed.sha256


ERRORS = [
    (lambda: q.verify(SIGNED, options="{"), q.InvalidOptions,
     "invalid_options: EOF while parsing an object at line 1 column 1",
     {"key": None, "line": 1, "column": 1, "control_character": False}),
    (lambda: q.verify(SIGNED, strict=True, options={"strict_conformance": False}), q.InvalidArgument,
     "invalid_argument: strict_conformance is given both as a keyword and in the options",
     {"argument": "strict_conformance"}),
    (lambda: q.verify(SIGNED_BYTES, "image/jpg"), q.UnsupportedMime,
     "unsupported_mime: unsupported MIME type: image/jpg; image/jpg is not a registered MIME type: use image/jpeg",
     {"mime_type": "image/jpg"}),
    (lambda: q.verify(SIGNED_BYTES, "jpg"), q.UnsupportedMime,
     "unsupported_mime: unsupported MIME type: jpg; jpg is a file extension, not a MIME type: its MIME type is "
     "image/jpeg", {"mime_type": "jpg"}),
    (lambda: q.verify(b"just words"), q.UnknownMime,
     "unknown_mime: cannot tell the MIME type: the source has no name, and its content is of no type this verifier "
     "reads; give the type with mime=", {"mime_type": None}),
    (lambda: q.verify(SIGNED, options={"trust_pem": "roots.pem"}), q.InvalidTrustMaterial,
     "invalid_trust_material: invalid trust material: no certificates found in PEM input", {}),
    (lambda: q.verify(SIGNED, validation_time="yesterday"), q.InvalidValidationTime,
     "invalid_validation_time: invalid validation time: ", {}),
    (lambda: q.verify(b"\x00" * 16, "image/jpeg"), q.VerificationError,
     "verification_error: verification failed: format extraction failed: ",
     {"cause": "format_extraction", "truncated": False}),
    (lambda: q.verify(io.BytesIO(b""), "image/jpeg"), q.VerificationError,
     "verification_error: the source is empty: there is nothing to verify", {"cause": "empty_source"}),
    (lambda: q.verify("/nonexistent/x.jpg"), q.UnreadableAsset,
     "unreadable_asset: cannot read /nonexistent/x.jpg: No such file or directory",
     {"errno": 2, "filename": "/nonexistent/x.jpg", "strerror": "No such file or directory"}),
    (lambda: q.verify(SAMPLES), q.UnreadableAsset, "unreadable_asset: %s is a directory" % SAMPLES,
     {"errno": 21, "filename": SAMPLES}),
    (lambda: q.verify(SIGNED, fragments=[SIGNED]), q.UnsupportedMime,
     "unsupported_mime: fragments belong to an init segment of ISO BMFF media", {"mime_type": "image/jpeg"}),
    # A JPEG cut short says so in words, after what its reader met.
    (lambda: q.verify(SIGNED_BYTES[:1000]), q.VerificationError,
     "verification_error: verification failed: format extraction failed: unexpected end of data while parsing "
     "Jpeg; the file ends inside a JPEG segment: it was cut short", {"cause": "format_extraction", "truncated": True}),
    (lambda: q.verify(SIGNED, options={"allowed_ekus": ["1.3.6.1.5.5.7.3.4", "emailProtection"]}),
     q.InvalidTrustMaterial,
     'invalid_trust_material: invalid trust material: allowed_ekus: "emailProtection" is not a dotted OID', {}),
]


@pytest.mark.parametrize("call,kind,text,fields", ERRORS, ids=[
    "options", "argument", "mime-spelling", "mime-extension", "unknown-mime", "trust", "time", "verification",
    "empty", "unreadable", "directory", "fragments", "cut-short", "allowed-ekus"])
def test_every_error_kind_is_its_own_class_with_its_fields(call, kind, text, fields):
    with pytest.raises(kind) as info:
        call()
    e = info.value
    assert type(e) is kind and isinstance(e, q.Error) and isinstance(e, ValueError) and str(e).startswith(text)
    assert str(e) == "%s: %s" % (e.kind, e.message) and e.kind == kind.kind
    assert {name: getattr(e, name) for name in fields} == fields
    assert isinstance(e, OSError) == (kind is q.UnreadableAsset)


def test_the_module_raises_the_library_classes():
    for name in ("Error", "InvalidOptions", "InvalidArgument", "UnsupportedMime", "InvalidTrustMaterial",
                 "InvalidValidationTime", "VerificationError", "IoError", "TelemetryPreferenceError",
                 "OnlinePreferenceError", "SerializationError", "RubricError"):
        assert getattr(q, name) is getattr(errors, name) is getattr(_native, name), name
    with pytest.raises(q.UnsupportedMime) as raw:
        _native.verify_bytes(SIGNED_BYTES, "image/x-unknown", "{}")
    assert (str(raw.value), raw.value.mime_type) == ("unsupported_mime: unsupported MIME type: image/x-unknown",
                                                     "image/x-unknown")
    assert issubclass(q.UnknownMime, q.UnsupportedMime) and issubclass(q.UnreadableAsset, q.IoError)
    assert q.InternalFailure is _native.InternalFailure and q.InternalFailure.__bases__ == (BaseException,)
    # An error given another message keeps its class and fields.
    gone = q.UnreadableAsset("cannot read x: gone", errno=2, filename="x", strerror="gone")
    amended = errors.amended(gone, "cannot read x: gone; more")
    assert (type(amended), str(amended), amended.errno, amended.filename) == (
        q.UnreadableAsset, "unreadable_asset: cannot read x: gone; more", 2, "x")


# The module's answers with their texts changed: what the library and the command do must follow the
# classes and their fields alone.
def disguised(monkeypatch, error, when=lambda mime: True):
    real = _native.verify_bytes

    def verify_bytes(asset, mime, options):
        if when(mime):
            raise error
        return real(asset, mime, options)

    monkeypatch.setattr(_native, "verify_bytes", verify_bytes)


def test_the_library_decides_on_the_class_and_fields_not_the_text(monkeypatch, tmp_path):
    named_png = tmp_path / "photo.png"
    named_png.write_bytes(SIGNED_BYTES)
    # Bytes that do not open as the type the name gives are read as their content's, whatever the words.
    disguised(monkeypatch, q.VerificationError("the words changed", cause="format_extraction"),
              lambda mime: mime == "image/png")
    report = q.verify(named_png, trust=ROOT_PEM)
    assert report.state == "Trusted" and report.notes == (
        "read as image/jpeg: the content is JPEG, not PNG as its name says",)
    # The same words without the cause are an error like any other.
    disguised(monkeypatch, q.VerificationError("verification failed: format extraction failed: x"),
              lambda mime: mime == "image/png")
    with pytest.raises(q.VerificationError) as info:
        q.verify(named_png, trust=ROOT_PEM)
    assert str(info.value) == "verification_error: verification failed: format extraction failed: x"
    # A type refused gets its spelling hint by its class.
    disguised(monkeypatch, q.UnsupportedMime("other words", mime_type="image/jpg"))
    with pytest.raises(q.UnsupportedMime) as info:
        q.verify(SIGNED_BYTES, "image/jpg")
    assert str(info.value) == "unsupported_mime: other words; image/jpg is not a registered MIME type: use image/jpeg"


def test_the_command_decides_on_the_class_and_fields_not_the_text(monkeypatch, tmp_path, capsys):
    from quillmar_c2pa import cli

    disguised(monkeypatch, q.InvalidOptions("other words", control_character=True))
    assert cli.main(["verify", SIGNED, "--options", "{}"]) == 2
    assert capsys.readouterr().err.endswith(
        "error: invalid_options: other words; PEM text inside JSON needs its line ends written as \\n: give the file "
        "with --trust FILE, or the options with --options @FILE\n")
    disguised(monkeypatch, q.InvalidTrustMaterial("invalid trust material: x"))
    assert cli.main(["verify", SIGNED]) == 2
    assert capsys.readouterr().err.endswith("error: invalid trust material: x\n")
    # The preference file is named as the module names it, and judged by the cause.
    for cause, why in (("file_not_json", "is not JSON"), ("file_without_choice", "does not hold a choice (why)")):
        error = q.TelemetryPreferenceError("words", cause=cause, reason="why", filename=str(tmp_path / "p.json"))

        def broken(error=error):
            raise error

        monkeypatch.setattr(_native, "get_telemetry_preference", broken)
        assert cli.main(["telemetry", "status"]) == 2
        assert capsys.readouterr().err == "%s: error: the telemetry preference file %s %s: '%s telemetry on' or " \
            "'off' writes it anew\n" % (cli.PROG, tmp_path / "p.json", why, cli.PROG)


def test_the_python_modules_import_one_way():
    """No import circle among the package's modules, at the top or inside a function."""
    import ast

    package = os.path.dirname(os.path.abspath(q.__file__))
    graph = {}
    for name in os.listdir(package):
        if name.endswith(".py"):
            with open(os.path.join(package, name), encoding="utf-8") as f:
                tree = ast.parse(f.read())
            graph[name[:-3]] = {alias.name.split(".")[0] if node.level and not node.module else node.module
                                for node in ast.walk(tree) if isinstance(node, ast.ImportFrom) and node.level
                                for alias in node.names}
    graph = {m: {d for d in deps if d in graph and d != "__init__"} for m, deps in graph.items()}

    def reaches(start, seen):
        for d in graph[start]:
            if d not in seen:
                seen.add(d)
                reaches(d, seen)
        return seen

    assert [m for m in graph if m in reaches(m, set())] == []
    assert "report" not in reaches("words", set())


def fresh_sources(tmp_path):
    return [SIGNED, TAMPERED, str(tmp_path / "gone.jpg"), SIGNED_BYTES, io.BytesIO(b"words")]


def test_verify_many_keeps_the_order_and_gives_errors_in_place(tmp_path):
    sources = fresh_sources(tmp_path) + fresh_sources(tmp_path) + fresh_sources(tmp_path)
    at = "2026-06-01T00:00:00Z"
    results = list(q.verify_many(sources, jobs=3, trust=ROOT_PEM, validation_time=at))
    assert [s for s, _ in results] == sources
    assert [o.state if isinstance(o, Report) else o.kind for _, o in results] == [
        "Trusted", "Invalid", "unreadable_asset", "Trusted", "unknown_mime"] * 3
    # Each outcome is what verify gives that source, to the byte and the word.
    for source, outcome in results:
        if isinstance(source, io.BytesIO):
            source.seek(0)
        try:
            alone: object = q.verify(source, trust=ROOT_PEM, validation_time=at).json
        except q.Error as e:
            alone = str(e)
        assert (outcome.json if isinstance(outcome, Report) else str(outcome)) == alone
    # What is wrong with the keywords is said at the call, before any source is read.
    with pytest.raises(TypeError):
        q.verify_many(sources, bogus=1)
    with pytest.raises(q.InvalidTrustMaterial):
        q.verify_many(sources, trust=b"junk")
    with pytest.raises(q.InvalidArgument):
        q.verify_many(sources, jobs=0)
    with pytest.raises(TypeError):
        q.verify_many(SIGNED)  # one path is not many


def _counted(taken):
    """24 sources, each counted in `taken` as it is read."""
    for i in range(24):
        taken.append(i)
        yield SIGNED_BYTES


def test_verify_many_holds_a_few_results_per_thread():
    taken: list = []
    results = q.verify_many(_counted(taken), jobs=2, mime="image/jpeg")
    next(results)
    assert len(taken) <= 2 * 8 + 1  # eight a thread
    assert sum(1 for _ in results) == 23 and len(taken) == 24


def test_verify_many_reads_no_further_ahead_than_its_bound_in_bytes(monkeypatch):
    from quillmar_c2pa import verifying

    monkeypatch.setattr(verifying, "_HELD_BYTES", len(SIGNED_BYTES))
    taken: list = []
    results = q.verify_many(_counted(taken), jobs=4, mime="image/jpeg")
    next(results)
    # One source for each thread and the one past them, not the 32 the count alone allows.
    assert len(taken) == 5
    assert sum(1 for _ in results) == 23


def test_verify_many_raises_a_failing_iterator_in_its_place_and_stops_its_threads():
    import threading

    def sources():
        for _ in range(5):
            yield SIGNED_BYTES
        raise RuntimeError("the sources ran dry")

    before = threading.active_count()
    results = q.verify_many(sources(), jobs=3, mime="image/jpeg")
    got = []
    with pytest.raises(RuntimeError, match="ran dry"):
        for _, outcome in results:
            got.append(outcome)
    assert len(got) == 5 and all(isinstance(o, Report) for o in got)
    # A caller that stops early leaves no thread behind.
    early = q.verify_many([SIGNED_BYTES] * 40, jobs=4, mime="image/jpeg")
    next(early)
    early.close()
    assert threading.active_count() == before


def test_report_words_and_fields():
    report = q.verify(SIGNED, trust=ROOT_PEM)
    assert (report.caveats, report.failures, report.ingredient_failure) == ((SKIPPED,), (), None)
    # The line names the anchor file the report says the chain reached, the built-in lists in use beside it.
    yours = words.TrustContext((words.TrustSource("anchor", ROOT_PEM),))
    assert report.summary == words.summary(report.raw, SIGNED, trust=yours) and repr(report) == "<Report: %s>" % (
        report.summary)
    assert report.raw["trust"]["trusted_by"] == "your_anchors"
    assert report.summary.endswith(' \u00b7 "Quillmar Sample Signer", chains to your anchor sample-root.pem')
    tampered = q.verify(TAMPERED)
    assert (tampered.state, tampered.intact, tampered.failures) == ("Invalid", False, ("assertion.dataHash.mismatch",))
    nothing = q.verify(make_jpeg(), "image/jpeg")
    assert (nothing.present, nothing.state, nothing.active_manifest, nothing.manifests) == (False, "None", None, {})


def test_the_hints_check_under_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "typed_example.py")
    misuse = tmp_path / "misuse.py"
    misuse.write_text("import quillmar_c2pa\n"
                      "report = quillmar_c2pa.verify(b'', trust=5)\n"
                      "state: int = report.state\n")
    # mypy finds the package as the interpreter does (it refuses a site-packages folder in MYPYPATH).
    root = os.path.dirname(os.path.dirname(os.path.abspath(q.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))

    def mypy(path):
        return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                               str(path)], capture_output=True, text=True, env=env, timeout=300)

    good = mypy(example)
    assert good.returncode == 0, good.stdout
    bad = mypy(misuse)
    assert bad.returncode == 1 and "misuse.py:2: error" in bad.stdout and "misuse.py:3: error" in bad.stdout


def test_the_library_loads_on_first_use():
    # `import quillmar_c2pa._native` must stay as quick as it was: `typing` alone costs more than the module.
    root = os.path.dirname(os.path.dirname(os.path.abspath(q.__file__)))
    probe = ("import json, sys, quillmar_c2pa{}; print(json.dumps(sorted(m for m in sys.modules "
             "if m.startswith('quillmar_c2pa') or m == 'typing')))")

    def loaded(then=""):
        out = subprocess.run([sys.executable, "-c", probe.format(then)], capture_output=True, text=True,
                             env=dict(os.environ, PYTHONPATH=root), timeout=60)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)

    assert loaded() == ["quillmar_c2pa", "quillmar_c2pa._native", "quillmar_c2pa._version"]
    assert "quillmar_c2pa.report" in loaded("; quillmar_c2pa.Report")
