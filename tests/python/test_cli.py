"""The quillmar-c2pa command, run as a user runs it, on the bundled samples and on files as people hold
them: exit codes, errors, the summary line, trust from files, fragments, sidecars, misnamed files, folders,
standard input, several assets, a closed pipe or a full disk, the stored preference, the guide, and the
scripts people run (scripts/demo.sh, scripts/test.sh)."""

import base64
import datetime
import hashlib
import http.server
import importlib.metadata
import json
import os
import pty
import re
import shutil
import subprocess
import sys
import threading
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import quillmar_c2pa
import quillmar_c2pa._native as native
import bmff
import jumbf
import signer
import xmp
from claims import ingredient
from conftest import ROOT, SAMPLES, TESTDATA, read_terminal
from containers import jpeg_store, make_jpeg, make_png, png_chunk, segment
from ocsp import make_ocsp_pki, response, supplied
from pdf import sign_pdf
from pki import make_pki, pem
from quillmar_c2pa import cli, reading, views, words
from quillmar_c2pa import mime as types
from signer import sign_jpeg
from test_lineage import PKI as LINEAGE_PKI, lineage
from text import wrapper
from tsa import make_tsa, sign_jpeg_timestamped
from updates import embed, links, standard_jpeg

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))


def installed_script():
    """The console script of the installed wheel the imported package comes from: None for a build
    folder, "" for a wheel without one."""
    try:
        dist = importlib.metadata.distribution("quillmar-c2pa")
    except importlib.metadata.PackageNotFoundError:
        return None
    ours = os.path.realpath(str(dist.locate_file("quillmar_c2pa/__init__.py")))
    if ours != os.path.realpath(quillmar_c2pa.__file__):
        return None
    scripts = [f for f in dist.files or [] if f.name == "quillmar-c2pa"]
    return os.path.realpath(str(dist.locate_file(scripts[0]))) if scripts else ""


SCRIPT = installed_script()
SIGNED = os.path.join(SAMPLES, "signed.jpg")
TAMPERED = os.path.join(SAMPLES, "tampered.jpg")
ROOT_PEM = os.path.join(SAMPLES, "sample-root.pem")
SKIPPED = "signingCredential.ocsp.skipped"  # no revocation evidence offline: the samples' one caveat


def commands():
    found = [[sys.executable, "-m", "quillmar_c2pa"]]
    # The console script exists once the wheel is installed.
    if SCRIPT and os.access(SCRIPT, os.X_OK):
        found.append([SCRIPT])
    return found


@pytest.fixture
def env(tmp_path):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, QUILLMAR_C2PA_CONFIG_DIR=str(tmp_path / "config"))
    env.pop("QUILLMAR_C2PA_TELEMETRY", None)
    return env


@pytest.fixture(params=commands(), ids=lambda c: os.path.basename(c[-1]))
def run(request, env):
    def go(*args, stdin=subprocess.DEVNULL):
        return subprocess.run(request.param + list(args), capture_output=True, text=True, env=env,
                              stdin=stdin, timeout=120)
    go.command = request.param
    go.env = env
    return go


@pytest.fixture
def unsigned(tmp_path):
    path = tmp_path / "plain.jpg"
    path.write_bytes(make_jpeg())
    return str(path)


@pytest.fixture(scope="module")
def revoked(tmp_path_factory):
    """A signed JPEG whose signer OCSP says was revoked, and options that carry that answer."""
    folder = tmp_path_factory.mktemp("revoked")
    p = make_ocsp_pki(slot=11)
    asset = folder / "revoked.jpg"
    asset.write_bytes(sign_jpeg("ES256", pki=p).asset)
    options = {"no_default_trust": True, "trust_pem": p.trust_pem,
               "ocsp_responses": supplied(p, response(p, status="revoked", reason="key_compromise"))}
    for name, extra in (("default", {}), ("strict", {"strict_conformance": True})):
        (folder / (name + ".json")).write_text(json.dumps(dict(options, **extra)))
    return folder


EXPIRED = '{"validation_time": "2051-01-01T00:00:00Z"}'  # after the sample certificates' end, 2049
STRICT = '{"strict_conformance": true}'
STRICT_EXPIRED = '{"validation_time": "2051-01-01T00:00:00Z", "strict_conformance": true}'
SAMPLE_SIGNER = '"Quillmar Sample Signer"'
NOT_ON_BUILT_IN = "does not chain to the built-in C2PA trust list"  # nothing of the user's: the built-in lists alone
ON_NO_LIST = "on no trust list in use"  # the line's words for the same
YOURS = "chains to your anchor %s" % os.path.basename(ROOT_PEM)  # the file's own name: the line has no room for more
DOT = " \u00b7 "
CAPTURED = "captured with a camera"  # what the samples and sign_jpeg's assets are, on the line


def believed(state, who, *rest, what=CAPTURED, signer=SAMPLE_SIGNER):
    """The line of a believed file after its path: the state, what it is, who made it, and the rest."""
    return DOT.join([state, what, "%s, %s" % (signer, who)] + list(rest))
SKIPPED_WORDS = "revocation of the signing certificate was not checked for want of an OCSP answer (%s)" % SKIPPED
EXPIRED_WORDS = ("the signing certificate had expired at the validation time and no trusted time stamp shows it "
                 "was valid when signed (claimSignature.outsideValidity)")
NO_STAMP_WORDS = "the signature carries no trusted time stamp (com.quillmar.conformance.trustedTimeStampMissing)"
NO_REVOCATION_WORDS = ("the signature carries no revocation information "
                       "(com.quillmar.conformance.revocationInformationMissing)")
REVOKED_WORDS = "OCSP says the signing certificate was revoked (signingCredential.ocsp.revoked)"
CHANGED_WORDS = "the asset's bytes do not match what was signed (%s)"
UNTRUSTED_SIGNER = "not counted: the signer is not trusted (signingCredential.untrusted)"
# What -v ends with for the samples and sign_jpeg's assets: the signals their manifests fire.
SIGNALS_SAID = ["signal: captured with a camera (capturedMedia)",
                "signal: its record may not list every change (ambiguousActions)"]
# The same of a file that is not believed: never stated as fact.
UNVERIFIED = "Invalid: what this file's manifest says, not verified: "
SIGNALS_UNVERIFIED = [m.replace("signal: ", "signal: " + UNVERIFIED) for m in SIGNALS_SAID]


# The exit status follows validation_state; the summary line leads with the verdict, names the signer and
# who vouches for it, the caveats of a Valid or Trusted report in short words and the first failure that
# made a report Invalid; -v gives every caveat and failure in words, one a line.
@pytest.mark.parametrize("asset,args,code,state,line,more", [
    (SIGNED, [], 0, "Valid", believed("Valid", ON_NO_LIST), ["caveat: " + SKIPPED_WORDS, UNTRUSTED_SIGNER]),
    (SIGNED, ["--trust", ROOT_PEM], 0, "Trusted", believed("Trusted", YOURS), ["caveat: " + SKIPPED_WORDS]),
    (TAMPERED, [], 1, "Invalid", "Invalid: %s; signer %s" % (CHANGED_WORDS % "assertion.dataHash.mismatch",
                                                             SAMPLE_SIGNER),
     ["failed: " + CHANGED_WORDS % "assertion.dataHash.mismatch", "caveat: " + SKIPPED_WORDS, UNTRUSTED_SIGNER]),
    # The strict profile's own checks fail: integrity stays valid, the state is Invalid.
    (SIGNED, ["--options", STRICT], 1, "Invalid", "Invalid: %s, and 1 more; signer %s" % (NO_REVOCATION_WORDS,
                                                                                      SAMPLE_SIGNER),
     ["failed: " + NO_REVOCATION_WORDS, "failed: " + NO_STAMP_WORDS, "caveat: " + SKIPPED_WORDS, UNTRUSTED_SIGNER]),
    # An expired signer without a trusted time stamp: Valid with its caveat in the default profile.
    (SIGNED, ["--options", EXPIRED], 0, "Valid",
     believed("Valid", ON_NO_LIST, "certificate expired, no trusted time stamp"),
     ["caveat: " + EXPIRED_WORDS, "caveat: " + SKIPPED_WORDS, UNTRUSTED_SIGNER]),
    (SIGNED, ["--options", STRICT_EXPIRED], 1, "Invalid",
     "Invalid: %s, and 2 more; signer %s" % (EXPIRED_WORDS, SAMPLE_SIGNER),
     ["failed: " + EXPIRED_WORDS, "failed: " + NO_REVOCATION_WORDS, "failed: " + NO_STAMP_WORDS,
      "caveat: " + SKIPPED_WORDS, UNTRUSTED_SIGNER]),
    # A revoked signer is Invalid in either profile.
    ("{revoked}/revoked.jpg", ["--options", "@{revoked}/default.json"], 1, "Invalid",
     'Invalid: %s; signer "Quillmar Test Signer"' % REVOKED_WORDS,
     ["failed: " + REVOKED_WORDS, UNTRUSTED_SIGNER]),
    ("{revoked}/revoked.jpg", ["--options", "@{revoked}/strict.json"], 1, "Invalid",
     'Invalid: %s, and 1 more; signer "Quillmar Test Signer"' % REVOKED_WORDS,
     ["failed: " + REVOKED_WORDS, "failed: " + NO_STAMP_WORDS, UNTRUSTED_SIGNER]),
], ids=["valid", "trusted", "tampered", "strict", "expired", "expired-strict", "revoked", "revoked-strict"])
def test_exit_status_and_summary_follow_the_state(run, revoked, asset, args, code, state, line, more):
    asset = asset.replace("{revoked}", str(revoked))
    args = [a.replace("{revoked}", str(revoked)) for a in args]
    out = run("verify", asset, *args)
    assert out.returncode == code, out.stderr
    report = json.loads(out.stdout)
    assert report["validation_state"] == state
    assert out.stderr == ""  # not a terminal: the JSON alone
    out = run("verify", asset, *args, "--quiet")
    assert (out.returncode, out.stdout, out.stderr) == (code, "", "%s: %s\n" % (asset, line))
    # The details under -v, beside the report: the line, then each caveat and failure.
    out = run("verify", asset, *args, "-v")
    assert out.returncode == code and json.loads(out.stdout)["validation_state"] == state
    said = SIGNALS_SAID if code == 0 else SIGNALS_UNVERIFIED
    assert out.stderr.splitlines() == ["%s: %s" % (asset, line)] + ["  " + m for m in more + said]


def test_a_valid_or_trusted_line_with_the_usual_caveats_fits_a_terminal_line(run):
    # Run where a person runs it, from the checkout, on the sample with and without its root.
    for args, line in [(["samples/signed.jpg", "--trust", "samples/sample-root.pem"],
                         believed("Trusted", YOURS)),
                        (["samples/signed.jpg"], believed("Valid", ON_NO_LIST))]:
        out = subprocess.run(run.command + ["verify", "-q"] + args, cwd=ROOT, capture_output=True, text=True,
                             env=run.env, stdin=subprocess.DEVNULL, timeout=120)
        # The routine caveat of an offline run is for -v.
        assert out.returncode == 0 and out.stderr == "samples/signed.jpg: %s\n" % line, out.stderr
        assert len(line) <= words.LINE_WIDTH


# The report's integrity is "invalid" without credentials; the line does not tell a person it was tampered.
@pytest.mark.parametrize("args,state,words", [
    ([], "None", "No content credentials"),
    (["--options", STRICT], "Invalid", "No content credentials; state Invalid: no claim was found (claim.missing)"),
], ids=["default", "strict"])
def test_no_credentials_exit_3(run, unsigned, args, state, words):
    out = run("verify", unsigned, *args)
    assert out.returncode == 3, out.stderr
    report = json.loads(out.stdout)
    assert (report["present"], report["integrity"], report["validation_state"]) == (False, "invalid", state)
    assert run("verify", unsigned, *args, "-q").stderr == "%s: %s\n" % (unsigned, words)


def sample_reports():
    """Reports of every sample asset beside the checkout, in both profiles."""
    if not os.path.isdir(TESTDATA):
        pytest.skip("sample assets not found at %s" % TESTDATA)
    mime_of = dict(json.loads(native.extensions_json()))
    for name in sorted(os.listdir(TESTDATA)):
        mime = mime_of.get(os.path.splitext(name)[1].lower().lstrip("."))
        if mime is None:
            continue
        with open(os.path.join(TESTDATA, name), "rb") as f:
            data = f.read()
        for options in ("{}", STRICT):
            try:
                yield name, json.loads(native.verify_bytes(data, mime, options))
            except ValueError:
                continue


def test_summary_names_exactly_the_failures_that_count():
    # The entries' own judgements: on every sample, in both profiles, failures count exactly when the
    # state is Invalid.
    seen = set()
    for name, report in sample_reports():
        if report["present"]:
            failed = cli.counting_failures(report)
            assert bool(failed) == (report["validation_state"] == "Invalid"), (name, failed)
            seen.add(report["validation_state"])
    assert {"Invalid", "Valid"} <= seen


def test_trust_from_a_file_and_options_from_a_file(run, tmp_path):
    out = run("verify", SIGNED, "--trust", ROOT_PEM)
    assert out.returncode == 0 and json.loads(out.stdout)["validation_state"] == "Trusted"
    # PEM text with its line ends, in an options file, where the command line cannot carry it.
    with open(ROOT_PEM) as f:
        pem = f.read()
    options = tmp_path / "options.json"
    options.write_text(json.dumps({"trust_pem": pem, "validation_time": "2030-06-01T00:00:00Z"}))
    report = json.loads(run("verify", SIGNED, "--options", "@" + str(options)).stdout)
    assert report["validation_state"] == "Trusted"
    assert report["trust"]["validation_time"].startswith("2030-06-01T00:00:00")
    # --trust adds to the options it is given with, object or array form.
    only_time = tmp_path / "time.json"
    only_time.write_text('{"validation_time": "2031-01-01T00:00:00Z"}')
    report = json.loads(run("verify", SIGNED, "--options", "@" + str(only_time), "--trust", ROOT_PEM).stdout)
    assert report["validation_state"] == "Trusted" and report["trust"]["validation_time"].startswith("2031")
    assert json.loads(run("verify", SIGNED, "--options", "[]", "--trust", ROOT_PEM).stdout)[
        "validation_state"] == "Trusted"


def der_of(pem_text):
    return x509.load_pem_x509_certificate(pem_text.encode()).public_bytes(serialization.Encoding.DER)


def test_trust_file_in_der(run, tmp_path):
    with open(ROOT_PEM) as f:
        root = der_of(f.read())
    other = der_of(make_pki("ES256", slot=12).trust_pem)
    for name, data, state in [("root.der", root, "Trusted"), ("both.der", other + root, "Trusted"),
                              ("other.cer", other, "Valid")]:
        (tmp_path / name).write_bytes(data)
        out = run("verify", SIGNED, "--trust", str(tmp_path / name))
        assert (out.returncode, json.loads(out.stdout)["validation_state"]) == (0, state), (name, out.stderr)
    # Cut short, it is neither DER nor PEM: the file and its option named.
    (tmp_path / "cut.der").write_bytes(root[:-1])
    out = run("verify", SIGNED, "--trust", str(tmp_path / "cut.der"))
    assert out.returncode == 2
    assert out.stderr.endswith("error: %s (given as --trust): no certificate in it, in PEM or DER\n" % (
        tmp_path / "cut.der"))


@pytest.mark.parametrize("args,message", [
    (["verify", "{missing}"], "cannot read {missing}: No such file"),
    (["verify", "{text}"], "verification_error: verification failed: format extraction failed"),
    (["verify", "{unknown}"], "cannot tell the MIME type"),
    (["verify", "{text}", "--options", '{"x":1}'], "invalid_options: unknown field `x`"),
    (["verify", "{text}", "--mime", "image/x-none"], "unsupported_mime: "),
    (["verify", "{dir}"], "{dir} is a folder: add -r to verify what it holds"),
    # A JPEG cut short inside its segments says so, not only what its reader met.
    (["verify", "{cut}"], "unexpected end of data while parsing Jpeg; the file ends inside a JPEG segment: it was "
                          "cut short"),
    # Standard input without --mime is read by its content; here it holds nothing.
    (["verify", "-"], "the source is empty: there is nothing to verify"),
    (["verify", "{empty}"], "error: {empty} is empty: there is nothing to verify"),
    (["verify", "{signed}", "--options", "@{missing}"], "cannot read options file {missing}"),
    (["verify", "{signed}", "--trust", "{missing}"], "cannot read trust file {missing}"),
    # A file name where PEM text belongs, and PEM text pasted raw into JSON: the module's message, then a hint.
    (["verify", "{signed}", "--options", '{"trust_pem": "{pem}"}'],
     "error: invalid trust material: no certificates found in PEM input; trust_pem takes PEM text, not a file name"),
    (["verify", "{signed}", "--trust", "{text}"], "{text} (given as --trust): no certificate in it, in PEM or DER"),
    (["verify", "{signed}", "--trust", "{empty}"], "{empty} (given as --trust): no certificate in it"),
    # Options in a file given without its @, and a file extension for a MIME type.
    (["verify", "{signed}", "--options", "{options}"],
     "invalid_options: expected value at line 1 column 1; {options} is a file: give --options @{options}"),
    (["verify", "{signed}", "--mime", "jpg"],
     "unsupported_mime: unsupported MIME type: jpg; jpg is a file extension, not a MIME type: its MIME type is "
     "image/jpeg"),
    (["verify", "{signed}", "--mime", ".PNG"], "its MIME type is image/png"),
    (["verify", "{signed}", "--options", '{"trust_pem": "-----BEGIN\nX"}'],
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0; "
     "PEM text inside JSON needs its line ends written as \\n"),
    # Common spellings that are no registered type, and options named as a file that is not there.
    (["verify", "{signed}", "--mime", "image/jpg"],
     "unsupported_mime: unsupported MIME type: image/jpg; image/jpg is not a registered MIME type: use image/jpeg"),
    (["verify", "{signed}", "--mime", "audio/M4A"], "audio/M4A is not a registered MIME type: use audio/mp4"),
    (["verify", "{signed}", "--options", "missing.json"],
     "invalid_options: expected value at line 1 column 1; no file missing.json exists, and options are read from a "
     "file only when it is given as --options @FILE"),
    (["verify", "{signed}", "--options", ""],
     "EOF while parsing a value at line 1 column 0; --options is empty: give a JSON text such as '{}', or @FILE"),
    (["verify", "{signed}", "--online", "--options", '{"online": false}'],
     "--online and the options' \"online\" cannot both be given"),
    (["verify", "{signed}", "--jobs", "0"], "--jobs takes a number of at least 1"),
    (["verify", "--recursive", "{signed}"], "--recursive {signed}: not a directory"),
    (["verify", "{signed}", "--fragment", "{signed}", "--sidecar", "{signed}"], "cannot be combined"),
    (["verify", "{signed}", "{signed}", "-o", "{dir}/out"], "--output belongs to one ASSET: give exactly one"),
    (["verify", "{signed}", "-o", "{dir}"], "--output {dir}: not a new or empty folder"),
    (["verify", "{signed}", "-o", "{options}"], "--output {options}: not a new or empty folder"),
    (["verify", "{signed}", "--tree", "--certs"], "argument --certs: not allowed with argument --tree"),
    ([], "required"),
    (["frobnicate"], "invalid choice"),
    # The asset first, as other tools take it: the command to give.
    (["{signed}"], "{signed} is not a command; to verify it: {prog} verify {signed}"),
    (["telemetry", "maybe"], "invalid choice"),
])
def test_usage_and_input_errors_exit_2(run, tmp_path, args, message):
    text = tmp_path / "notes.jpg"
    text.write_text("not an image\n")
    (tmp_path / "notes.qqq").write_text("x")
    (tmp_path / "options.json").write_text('{"validation_time": "2030-01-01T00:00:00Z"}')
    (tmp_path / "empty.jpg").write_bytes(b"")
    with open(SIGNED, "rb") as f:
        (tmp_path / "cut.jpg").write_bytes(f.read()[:1000])
    paths = {"missing": str(tmp_path / "gone.jpg"), "text": str(text), "unknown": str(tmp_path / "notes.qqq"),
             "cut": str(tmp_path / "cut.jpg"),
             "dir": str(tmp_path), "signed": SIGNED, "pem": ROOT_PEM, "options": str(tmp_path / "options.json"),
             "empty": str(tmp_path / "empty.jpg"), "prog": prog(run)}
    for key, path in paths.items():
        args = [a.replace("{%s}" % key, path) for a in args]
        message = message.replace("{%s}" % key, path)
    out = run(*args)
    assert out.returncode == 2
    assert message in out.stderr
    assert "Traceback" not in out.stderr and out.stdout == ""
    error_lines = [line for line in out.stderr.splitlines() if "error:" in line]
    assert len(error_lines) == 1


def whole_asset_store(asset):
    """A signed store kept beside `asset`, its data hash over the whole of it, and the root of its signer."""
    p = make_pki("ES256", slot=13)
    binding = ("c2pa.hash.data", "cbor", {"exclusions": [], "name": "jumbf manifest", "alg": "sha256",
                                          "hash": hashlib.sha256(asset).digest(), "pad": b""})
    store, _, _ = signer.sign_store(p, signer.manifest_label(), [binding, signer.actions_assertion()])
    return store, p.trust_pem


@pytest.fixture(scope="module")
def held(tmp_path_factory):
    """Files as people hold them: a fragmented MP4 (init segment and fragment files), an asset with its
    manifest store beside it, the signed sample under a name of another type and under none."""
    d = tmp_path_factory.mktemp("held")
    fragmented = bmff.sign_fragmented(3)
    (d / "init.mp4").write_bytes(fragmented.init)
    for i, fragment in enumerate(fragmented.fragments):
        (d / ("seg%d.m4s" % (i + 1))).write_bytes(fragment)
    (d / "altered2.m4s").write_bytes(bmff.flip(fragmented.fragments[1], len(fragmented.fragments[1]) - 5))
    (d / "fragmented-root.pem").write_text(fragmented.trust_pem)
    plain = make_jpeg(3, 3, seed=5)
    store, root = whole_asset_store(plain)
    (d / "plain.jpg").write_bytes(plain)
    (d / "plain.c2pa").write_bytes(store)
    (d / "store.jpg").write_bytes(store)
    (d / "sidecar-root.pem").write_text(root)
    with open(SIGNED, "rb") as f:
        jpeg = f.read()
    for name in ("photo.png", "photo", "photo.pdf", "photo.xyz", "photo\x1b[2J.jpg"):
        (d / name).write_bytes(jpeg)
    (d / "init.m4s").write_bytes(fragmented.init)
    (d / "cut.pdf").write_bytes(sign_pdf().asset[:-10])
    for name in ("notes", "notes.xyz"):
        (d / name).write_text("just words\n")
    return d


# One --fragment takes several paths, as a shell glob (--fragment seg*.m4s) gives them.
FRAGMENTS = ["--fragment", "{d}/seg1.m4s", "{d}/seg2.m4s", "{d}/seg3.m4s"]
FRAGMENTS_UNCHECKED = "; fragments not checked: give them with --fragment"
STORE_ALONE = ("A manifest store without its asset: its signatures are checked, but it vouches for no bytes here; "
               "give the asset with --sidecar (com.quillmar.hardBinding.notChecked)")
JPEG_AS_PNG = "read as image/jpeg: the content is JPEG, not PNG as its name says"


# Fragments, a sidecar store, and a file whose name says another type or none: the exit status, the
# summary line (-q) and the MIME type of the report.
@pytest.mark.parametrize("args,code,present,absent,mime", [
    (["{d}/init.mp4"] + FRAGMENTS + ["--trust", "{d}/fragmented-root.pem"], 0,
     ["{d}/init.mp4: Trusted \u00b7 "], ["fragments not checked", "fragments 0"], "video/mp4"),
    (["{d}/init.mp4", "--fragment", "{d}/seg1.m4s", "--fragment", "{d}/altered2.m4s", "--fragment", "{d}/seg3.m4s"],
     1, ["Invalid: " + CHANGED_WORDS % "assertion.bmffHash.mismatch"], [], "video/mp4"),
    # The init segment alone: its own hash holds, the fragments' trees are left unchecked and the line says so.
    (["{d}/init.mp4"], 0, ["Valid \u00b7 ", FRAGMENTS_UNCHECKED], [], "video/mp4"),
    # A viewer that joined late holds the last fragments only: the line says which were checked.
    (["{d}/init.mp4", "--fragment", "{d}/seg2.m4s", "{d}/seg3.m4s"], 0,
     ["Valid \u00b7 ", "; fragments 1-2 of 3 checked (numbered from 0)"], [], "video/mp4"),
    # A segment's extension: an init segment so named is ISO BMFF, a fragment alone says what it is.
    (["{d}/init.m4s"] + FRAGMENTS + ["--trust", "{d}/fragmented-root.pem"], 0, ["{d}/init.m4s: Trusted \u00b7 "], [],
     "video/mp4"),
    (["{d}/seg1.m4s"], 2, ["error: invalid_argument: {d}/seg1.m4s is a fragment of ISO BMFF media, not a whole "
                           "asset: give its init segment as the asset and this file with --fragment"], [], None),
    (["{d}/plain.jpg", "--fragment", "{d}/seg1.m4s"], 2,
     ["error: unsupported_mime: fragments belong to an init segment of ISO BMFF media (such as MP4): {d}/plain.jpg "
      "is JPEG (image/jpeg)"], [], None),
    (["{d}/plain.jpg", "--sidecar", "{d}/plain.c2pa", "--trust", "{d}/sidecar-root.pem"], 0,
     ["{d}/plain.jpg: Trusted \u00b7 "], [], "image/jpeg"),
    # A store given alone is verified as one, yet vouches for no asset: exit 1, and the line says why.
    (["{d}/plain.c2pa", "--trust", "{d}/sidecar-root.pem"], 1,
     ['{d}/plain.c2pa: ' + STORE_ALONE + '; state Trusted: "Quillmar Test Signer" chains to your anchor '
      '{d}/sidecar-root.pem'], [], "application/c2pa"),
    (["{d}/plain.c2pa"], 1, ["{d}/plain.c2pa: " + STORE_ALONE + "; state Valid: ", NOT_ON_BUILT_IN], [],
     "application/c2pa"),
    (["{d}/store.jpg"], 1, [STORE_ALONE + "; state Valid: ", "; read as application/c2pa: the content is a C2PA "
                            "manifest store, not JPEG as its name says"], [], "application/c2pa"),
    (["{d}/plain.c2pa", "--strict"], 1, ["{d}/plain.c2pa: Invalid: the signature carries no revocation information "
                                         "(com.quillmar.conformance.revocationInformationMissing), and 1 more; "
                                         'signer "Quillmar Test Signer"; store without its asset'], [],
     "application/c2pa"),
    (["{d}/plain.jpg", "{d}/init.mp4", "--sidecar", "{d}/plain.c2pa"], 2,
     ["error: --sidecar belongs to one ASSET: give exactly one"], [], None),
    (["{d}/init.mp4", "--fragment", "{d}/gone.m4s"], 2, ["error: cannot read fragment {d}/gone.m4s: No such file"],
     [], None),
    (["{d}/photo.png"], 0, ["Valid \u00b7 ", "; " + JPEG_AS_PNG], [], "image/jpeg"),
    (["{d}/photo"], 0, ["; read as image/jpeg: the content is JPEG (the name has no extension)"], [], "image/jpeg"),
    (["{d}/photo.xyz"], 0, ["; read as image/jpeg: the content is JPEG (the extension .xyz is not one this verifier "
                            "knows)"], [], "image/jpeg"),
    # A PDF reader finds no manifest in bytes that are not PDF; the content says what they are.
    (["{d}/photo.pdf"], 0, ["Valid \u00b7 ", "read as image/jpeg: the content is JPEG, not PDF as its name says"], [],
     "image/jpeg"),
    # A type given is used as given: the error names the content's.
    (["{d}/photo.png", "--mime", "image/png"], 2,
     ["not a valid Png asset: missing PNG signature; the content is JPEG: give --mime image/jpeg"], [], None),
    # A name from a folder reaches a terminal without the control characters it holds.
    (["{d}/photo\x1b[2J.jpg"], 0, ["{d}/photo\\u001b[2J.jpg: Valid \u00b7 "], ["\x1b"], "image/jpeg"),
    # A PDF cut short: its store is not where the file says, which is no network matter.
    (["{d}/cut.pdf"], 1, ["{d}/cut.pdf: Invalid: the manifest store could not be read in the file "
                          "(manifest.inaccessible)"], [], "application/pdf"),
    (["{d}/notes"], 2, ["cannot tell the MIME type of {d}/notes: it has no extension, and its content is of no type "
                        "this verifier reads; give --mime"], [], None),
    (["{d}/notes.xyz"], 2, ["cannot tell the MIME type of {d}/notes.xyz: its extension .xyz is not one this verifier "
                            "knows, and its content is of no type this verifier reads; give --mime"], [], None),
], ids=["fragments", "fragment-altered", "init-alone", "fragments-partial", "init-named-m4s", "fragment-alone",
        "fragments-of-a-jpeg", "sidecar", "store-alone-trusted", "store-alone", "store-named-jpeg", "store-strict",
        "sidecar-two-assets", "fragment-missing", "jpeg-named-png",
        "no-extension", "unknown-extension", "jpeg-named-pdf", "mime-given", "control-characters", "pdf-cut-short",
        "no-type", "unknown-no-type"])
def test_what_people_hold(run, held, args, code, present, absent, mime):
    args = [a.replace("{d}", str(held)) for a in args]
    out = run("verify", *args, "-q")
    assert out.returncode == code, out.stderr
    for text in present:
        assert text.replace("{d}", str(held)) in out.stderr
    for text in absent:
        assert text not in out.stderr
    if code != 2:
        assert len(out.stderr.splitlines()) == 1
    if mime is not None:
        report = json.loads(run("verify", *args).stdout)
        assert report["mime_type"] == mime


def test_a_store_alone_says_what_was_not_checked(run, held):
    store = str(held / "plain.c2pa")
    out = run("verify", store, "-v")
    assert out.returncode == 1 and json.loads(out.stdout)["hard_binding"] == "not_checked"
    assert json.loads(out.stdout)["verdict"]["ok"] is False
    # What the store's own manifest says is not stated as fact of any asset here.
    assert out.stderr.splitlines()[1:] == [
        "  caveat: " + SKIPPED_WORDS, "  " + UNTRUSTED_SIGNER,
        "  note: the manifest store was given without its asset: its hard binding (c2pa.hash.data) was not checked "
        "against any asset's bytes (com.quillmar.hardBinding.notChecked)"] + ["  " + m for m in SIGNALS_UNVERIFIED]
    # Read from standard input, its content says what it is.
    with open(store, "rb") as f:
        out = run("verify", "-", "-q", stdin=f)
    assert out.returncode == 1 and out.stderr.startswith("standard input: " + STORE_ALONE + "; state Valid: ")
    assert out.stderr.endswith("; read as application/c2pa: the content is a C2PA manifest store (the source has no "
                               "name)\n")
    # Its provenance and its signer's chain, as for an asset.
    tree = run("verify", store, "--tree")
    assert tree.returncode == 1 and tree.stdout.startswith("manifest ")
    assert run("verify", store, "--certs").stdout.startswith("-----BEGIN CERTIFICATE-----")


def test_a_folder_walked_in_sorted_order_from_several_threads(run, tmp_path):
    # Files of a type this verifier reads, by their extension or their content, in sorted order, at any
    # depth; the others, and text files that carry no credentials, are skipped and counted.
    tree = tmp_path / "tree"
    (tree / "b" / "c").mkdir(parents=True)
    shutil.copy(SIGNED, tree / "b" / "c" / "z.jpg")
    shutil.copy(TAMPERED, tree / "b" / "a.JPG")
    shutil.copy(SIGNED, tree / "photo")  # no extension: its content names it
    with open(SIGNED, "rb") as f:
        store = jpeg_store(f.read())
    (tree / "b" / "store.c2pa").write_bytes(store)
    (tree / "a.txt").write_text("words without credentials\n")
    (tree / "README.md").write_text("# Photos\n")
    (tree / "data.json").write_text("{}\n")
    (tree / "signed.txt").write_text("words " + wrapper(store) + "\n")  # text that carries credentials
    (tree / "b" / "plain.jpg").write_bytes(make_jpeg())
    (tree / "key.pem").write_text("not an asset")
    (tree / "b" / "empty.png").write_bytes(b"")
    fixed = ["--options", EXPIRED]
    out = run("verify", "--recursive", str(tree), *fixed, "--jobs", "1")
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    expected = [str(tree / p) for p in ("b/a.JPG", "b/c/z.jpg", "b/empty.png", "b/plain.jpg", "b/store.c2pa",
                                        "photo", "signed.txt")]
    assert [line["asset"] for line in lines] == expected
    # A JPEG without credentials is that, not an error; the empty PNG is one.
    assert [line["report"] and line["report"]["present"] for line in lines] == [True, True, None, False, True, True,
                                                                               True]
    assert out.returncode == 2
    quiet = run("verify", "-r", str(tree), *fixed, "-q").stderr.splitlines()
    # The store alone is counted apart: it is no asset not valid, nor one to believe.
    assert quiet[-2:] == ["7 assets: 2 valid or trusted, 2 not valid, 1 without credentials, 1 error, "
                          "1 store without its asset",
                          "4 files skipped: 1 of no type this verifier reads, 3 text files that carry no content "
                          "credentials"]
    assert "%s: %s; state Valid: " % (tree / "b" / "store.c2pa", STORE_ALONE) in "\n".join(quiet)
    # The same lines, in the same order, from several threads; and with a file named as well.
    assert run("verify", "--recursive", str(tree), *fixed, "--jobs", "4").stdout == out.stdout
    many = [TAMPERED, SIGNED, str(tree / "b" / "plain.jpg")] * 4
    assert run("verify", *many, *fixed, "-j", "4").stdout == run("verify", *many, *fixed, "-j", "1").stdout
    # A text file named is verified as asked, credentials or none.
    assert run("verify", str(tree / "README.md"), "-q").stderr == "%s: No content credentials\n" % (
        tree / "README.md")
    # Nothing to verify is an error; text alone that carries none is no credentials.
    (tmp_path / "bare").mkdir()
    (tmp_path / "bare" / "key.pem").write_text("not an asset")
    out = run("verify", "--recursive", str(tmp_path / "bare"))
    assert out.returncode == 2 and out.stderr.endswith(
        "no file of a type this verifier reads under %s (1 file skipped: 1 of no type this verifier reads)\n"
        % (tmp_path / "bare"))
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "README.md").write_text("# Notes\n")
    out = run("verify", "--recursive", str(tmp_path / "notes"))
    assert (out.returncode, out.stdout) == (3, "")
    assert out.stderr == "nothing to verify under %s: 1 file skipped: 1 text file that carries no content " \
                         "credentials\n" % (tmp_path / "notes")


@pytest.fixture(scope="module")
def trust_files(tmp_path_factory):
    """A time-stamped JPEG, the roots of its signer and its time-stamp authority (PEM and DER), the signer's
    own certificate, and the root of a stranger."""
    d = tmp_path_factory.mktemp("trust")
    authority = make_tsa(slot=31)
    p = make_pki("ES256", slot=14)
    (d / "stamped.jpg").write_bytes(sign_jpeg_timestamped(authority, pki=p).asset)
    (d / "root.pem").write_text(p.trust_pem)
    (d / "tsa.pem").write_text(authority.trust_pem)
    (d / "tsa.der").write_bytes(authority.root_der)
    (d / "leaf.pem").write_text(pem(p.leaf))
    (d / "other.pem").write_text(make_pki("ES256", slot=15).trust_pem)
    (d / "words.txt").write_text("not a certificate\n")
    (d / "empty.pem").write_bytes(b"")
    (d / "cut.der").write_bytes(p.root_der[:-3])
    cut = base64.b64encode(p.root_der[:-3]).decode()
    (d / "cut.pem").write_text("-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" % cut)
    return d


# The routine caveats of an offline run (an untrusted time stamp's authority, revocation unknown) are for -v.
ROUTINE = ["time stamp", "revocation"]


# Each trust file is read and checked on its own, several of each kind, into the options key of its kind;
# the line names the file whose anchor the signer chains to, by its own name.
@pytest.mark.parametrize("args,code,present,absent", [
    (["--trust", "{d}/root.pem"], 0, ["Trusted \u00b7 ", '"Quillmar Test Signer", chains to your anchor root.pem'],
     ROUTINE),
    # Every --trust counts, not the last alone; the report says which the chain reached.
    (["--trust", "{d}/root.pem", "--trust", "{d}/other.pem"], 0,
     ["Trusted \u00b7 ", "chains to one of your anchors (root.pem, other.pem)"], ROUTINE),
    (["--trust", "{d}/root.pem", "--tsa-trust", "{d}/tsa.pem"], 0,
     ["Trusted \u00b7 ", "chains to your anchor root.pem"], ROUTINE),
    (["--trust", "{d}/other.pem", "--tsa-trust", "{d}/other.pem", "--tsa-trust", "{d}/tsa.der"], 0,
     ["Valid \u00b7 ", '"Quillmar Test Signer", on no trust list in use'], ROUTINE),
    (["--options", '{"no_default_trust": true}', "--allowed", "{d}/leaf.pem", "--tsa-trust", "{d}/tsa.pem"], 0,
     ["Trusted \u00b7 ", "is on your allowed list leaf.pem"], []),
    (["--options", '{"no_default_trust": true}', "--trust", "{d}/other.pem"], 0,
     ["Valid \u00b7 ", '"Quillmar Test Signer", on no trust list in use'], []),
    (["--options", '{"no_default_trust": true}'], 0, ["Valid \u00b7 ", "not judged: no trust list in use"], []),
    # A file that holds no certificate is a usage error naming it, wherever it stands among the others.
    (["--allowed", "{d}/words.txt"], 2, ["error: {d}/words.txt (given as --allowed): no certificate in it"], []),
    (["--trust", "{d}/empty.pem", "--trust", "{d}/root.pem"], 2,
     ["error: {d}/empty.pem (given as --trust): no certificate in it, in PEM or DER"], []),
    (["--trust", "{d}/words.txt", "--trust", "{d}/root.pem"], 2, ["{d}/words.txt (given as --trust)"], []),
    (["--trust", "{d}/cut.der", "--trust", "{d}/root.pem"], 2, ["{d}/cut.der (given as --trust)"], []),
    # A PEM block whose certificate is cut short is no certificate either.
    (["--trust", "{d}/cut.pem", "--trust", "{d}/root.pem"], 2,
     ["{d}/cut.pem (given as --trust): failed to decode certificate: certificate is not one DER SEQUENCE"], []),
    (["--trust", "{d}/root.pem", "--tsa-trust", "{d}/empty.pem", "--tsa-trust", "{d}/tsa.pem"], 2,
     ["{d}/empty.pem (given as --tsa-trust)"], []),
    (["--allowed", "{d}/leaf.pem", "--allowed", "{d}/cut.der"], 2, ["{d}/cut.der (given as --allowed)"], []),
], ids=["trust", "trust-twice", "tsa-trust", "tsa-trust-der-twice", "allowed", "yours-only", "no-list",
        "allowed-not-pem", "empty-first", "words-first", "cut-der-first", "cut-pem-first", "tsa-empty-first",
        "allowed-cut-last"])
def test_trust_from_files_of_each_kind(run, trust_files, args, code, present, absent):
    args = [a.replace("{d}", str(trust_files)) for a in args]
    out = run("verify", str(trust_files / "stamped.jpg"), *args, "-q")
    assert out.returncode == code, out.stderr
    for text in present:
        assert text.replace("{d}", str(trust_files)) in out.stderr
    for text in absent:
        assert text not in out.stderr


# What each flag's file may hold, and how its errors name the file.
BOUNDED_FLAGS = [("--trust", "trust file", "trust"), ("--tsa-trust", "trust file", "trust"),
                 ("--allowed", "trust file", "trust"), ("--allowed-ekus", "EKU file", "allowed_ekus"),
                 ("--products", "products list", "products"), ("--options", "options file", "options"),
                 ("--sidecar", "manifest store", "manifest_store")]
# The command under an address-space limit: a file read whole past it ends in a MemoryError.
LIMITED = ("import resource, sys; resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30)); "
           "from quillmar_c2pa.cli import main; sys.exit(main(sys.argv[1:]))")


# A device, or a file past what its kind may hold, is refused unread: a usage error that names the file and
# the bound.
@pytest.mark.parametrize("flag,what,kind", BOUNDED_FLAGS, ids=[f[0] for f in BOUNDED_FLAGS])
def test_a_file_no_kind_could_hold_is_refused_unread(env, tmp_path, flag, what, kind):
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(reading.BOUNDS[kind] + 1)  # sparse: no disk
    cases = (("/dev/zero", "not a regular file"),
             (str(big), "larger than %d bytes, the most %s %s may hold" % (
                 reading.BOUNDS[kind], "an" if what[0] in "oE" else "a", what)))
    for path, why in cases:
        out = subprocess.run([sys.executable, "-c", LIMITED, "verify", SIGNED, flag,
                              "@" + path if flag == "--options" else path],
                             capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=120)
        assert (out.returncode, out.stderr.splitlines()[-1:]) == (
            2, ["quillmar-c2pa: error: cannot read %s %s: %s" % (what, path, why)]), out.stderr


def test_a_rubric_that_is_no_regular_file_is_said_to_be_none(env):
    # The module reads rubric files within their bound; the command leaves a device for it to refuse.
    out = subprocess.run([sys.executable, "-c", LIMITED, "verify", SIGNED, "--rubric", "/dev/zero"],
                         capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=120)
    assert (out.returncode, out.stderr.splitlines()[-1:]) == (
        2, ["quillmar-c2pa: error: rubric_error: invalid rubric: /dev/zero: the rubric file is not a regular file"])


# The flags for what the options already do: the same report as the options give, and each refused beside
# its own key in the options.
@pytest.mark.parametrize("flags,options", [
    (["--strict", "--options", EXPIRED], STRICT_EXPIRED),
    (["--time", "2051-01-01T00:00:00Z"], EXPIRED),
    (["--strict", "--time", "2051-01-01T00:00:00Z"], STRICT_EXPIRED),
], ids=["strict", "time", "both"])
def test_flags_give_what_their_options_give(run, flags, options):
    by_flag, by_options = run("verify", SIGNED, *flags), run("verify", SIGNED, "--options", options)
    assert by_flag.returncode == by_options.returncode and by_flag.stderr == by_options.stderr == ""
    assert json.loads(by_flag.stdout) == json.loads(by_options.stdout)


@pytest.mark.parametrize("args,message", [
    (["--strict", "--options", STRICT], "--strict and the options' \"strict_conformance\" cannot both be given"),
    (["--time", "2030-01-01T00:00:00Z", "--options", EXPIRED],
     "--time and the options' \"validation_time\" cannot both be given"),
    (["--time", "yesterday"], "error: invalid validation time: a component was not a valid number"),
    (["--time", "2030-01-01"], "; --time takes an RFC 3339 date-time with its offset, such as 2025-06-01T00:00:00Z"),
], ids=["strict-twice", "time-twice", "time-not-a-time", "time-no-offset"])
def test_a_flag_given_wrongly_is_a_usage_error(run, args, message):
    out = run("verify", SIGNED, *args)
    assert (out.returncode, out.stdout) == (2, "") and message in out.stderr, out.stderr


@pytest.fixture(scope="module")
def eku_files(tmp_path_factory):
    """A JPEG signed by a certificate whose one purpose is outside the five C2PA accepts, the sample's
    usual signer, their roots, and files of allowed EKUs."""
    d = tmp_path_factory.mktemp("ekus")
    own = make_pki("ES256", slot=17, eku=[x509.ObjectIdentifier("1.3.6.1.4.1.99999.7")])
    usual = make_pki("ES256", slot=18)
    (d / "own.jpg").write_bytes(sign_jpeg("ES256", pki=own).asset)
    (d / "usual.jpg").write_bytes(sign_jpeg("ES256", pki=usual).asset)
    (d / "roots.pem").write_text(own.trust_pem + usual.trust_pem)
    (d / "own.txt").write_text("# our newsroom's signers\n\n1.3.6.1.4.1.99999.7  # the one purpose\n")
    (d / "usual.txt").write_text("1.3.6.1.5.5.7.3.4\n1.3.6.1.5.5.7.3.36\n")
    (d / "bad.txt").write_text("1.3.6.1.5.5.7.3.4\n\nemailProtection\n")
    (d / "empty.txt").write_text("# nothing yet\n")
    return d


NOT_A_SIGNER = "the signing certificate is not valid for signing (signingCredential.invalid)"


# The allowed EKUs replace the five a claim signer's certificate must name one of: a signer whose purpose
# the file names is Trusted, one whose purpose it leaves out is refused, the usual ones included.
@pytest.mark.parametrize("asset,file,code,line", [
    ("own.jpg", None, 1, "Invalid: " + NOT_A_SIGNER),
    ("own.jpg", "own.txt", 0, "Trusted \u00b7 "),
    ("own.jpg", "usual.txt", 1, "Invalid: " + NOT_A_SIGNER),
    ("usual.jpg", None, 0, "Trusted \u00b7 "),
    ("usual.jpg", "usual.txt", 0, "Trusted \u00b7 "),
    ("usual.jpg", "own.txt", 1, "Invalid: " + NOT_A_SIGNER),
], ids=["own-fixed", "own-named", "own-left-out", "usual-fixed", "usual-named", "usual-left-out"])
def test_allowed_ekus_from_a_file(run, eku_files, asset, file, code, line):
    flags = ["--allowed-ekus", str(eku_files / file)] if file else []
    out = run("verify", str(eku_files / asset), "--trust", str(eku_files / "roots.pem"), *flags, "-q")
    assert out.returncode == code and out.stderr.startswith("%s: %s" % (eku_files / asset, line)), out.stderr


@pytest.mark.parametrize("file,options,message", [
    ("bad.txt", "{}", "--allowed-ekus {d}/bad.txt, line 3: \"emailProtection\" is not a dotted OID"),
    ("empty.txt", "{}", "--allowed-ekus {d}/empty.txt names no extended key usage"),
    ("gone.txt", "{}", "cannot read EKU file {d}/gone.txt"),
    ("own.txt", '{"allowed_ekus": []}', "--allowed-ekus and the options' \"allowed_ekus\" cannot both be given"),
], ids=["not-an-oid", "empty", "missing", "twice"])
def test_a_bad_file_of_allowed_ekus_is_named(run, eku_files, file, options, message):
    out = run("verify", str(eku_files / "usual.jpg"), "--allowed-ekus", str(eku_files / file), "--options", options)
    assert (out.returncode, out.stdout) == (2, "")
    assert message.replace("{d}", str(eku_files)) in out.stderr


def test_every_caveat_the_module_can_give_has_its_words():
    # The caveats are the status codes the module's catalogue marks so.
    caveats = {c.code for c in quillmar_c2pa.status_catalogue().values() if c.caveat}
    assert caveats and caveats == set(cli.CAVEAT_WORDS) == set(words.CAVEAT_SHORT)


def trusted(basis, status="valid_for_supplied_material"):
    """A report of a signer on a trust list, of the parts the words read."""
    return {"present": True, "validation_state": "Trusted" if status.startswith("valid") else "Valid",
            "integrity": "valid", "trust": {"status": status, "basis": basis},
            "manifest_report": {"active_manifest": "m", "manifests": {"m": {"signature_info": {
                "common_name": "Signer \x1b[2J\u202e"}}}, "provenance_verdict": {"caveats": []}},
            "verdict": {"ok": True, "reasons": []},
            "validation_results": {"success": [], "informational": [], "failure": []}}


ANCHOR = words.TrustSource("anchor", "roots.pem")
ALLOWED = words.TrustSource("allowed", "me.pem")
BOTH = "bundled_and_caller_supplied_static_material"


# Which trust material vouches for the signer, as the line says it; a name from the asset never reaches
# the terminal as the control characters it holds.
@pytest.mark.parametrize("basis,status,context,words_", [
    ("bundled_static_material", None, words.TrustContext(), "chains to the built-in C2PA trust list"),
    (BOTH, None, words.TrustContext((ANCHOR,), "built-in"), "chains to the built-in C2PA trust list"),
    (BOTH, None, words.TrustContext((ANCHOR,), "yours"), "chains to your anchor roots.pem"),
    (BOTH, None, words.TrustContext((ANCHOR,)), "chains to your anchor roots.pem or to the built-in C2PA trust list"),
    ("caller_supplied_static_material", None, words.TrustContext((ALLOWED,)), "is on your allowed list me.pem"),
    ("caller_supplied_static_material", None, words.TrustContext((ANCHOR, ALLOWED)),
     "chains to your trust material (roots.pem, me.pem)"),
    ("caller_supplied_static_material", None, words.TrustContext((words.TrustSource("anchor", None),)),
     "chains to your anchors"),
    (BOTH, "not_valid_for_supplied_material", words.TrustContext((ALLOWED,)),
     "is not on your allowed list me.pem and does not chain to the built-in C2PA trust list"),
    (BOTH, "not_valid_for_supplied_material", words.TrustContext((ANCHOR, ANCHOR)),
     "does not chain to any of your anchors (roots.pem, roots.pem) or to the built-in C2PA trust list"),
], ids=["built-in", "both-built-in", "both-yours", "both-untold", "allowed", "mixed", "unnamed", "allowed-not",
        "anchors-not"])
def test_the_line_names_the_trust_material(basis, status, context, words_):
    report = trusted(basis, status or "valid_for_supplied_material")
    assert words.trust_words(report, context) == words_
    # The line says as much of a trusted signer; of one no list trusts, that.
    line = words.summary(report, "x.jpg", trust=context)
    said = words_ if status is None else "on no trust list in use"
    state = "Trusted" if status is None else "Valid"
    assert line == '%s: %s \u00b7 "Signer \\u001b[2J\\u202e", %s' % ("x.jpg", state, said)


# The report says what a trusted signer's trust rests on: the line names it without verifying again.
@pytest.mark.parametrize("by,context,words_", [
    ("your_anchors", words.TrustContext((ANCHOR, ALLOWED)), "chains to your anchor roots.pem"),
    ("your_allowed_list", words.TrustContext((ANCHOR, ALLOWED)), "is on your allowed list me.pem"),
    ("built_in_list", words.TrustContext((ANCHOR,)), "chains to the built-in C2PA trust list"),
    ("built_in_allowed_list", words.TrustContext((ANCHOR,)), "is on the built-in allowed list"),
])
def test_the_line_names_what_the_report_says_the_trust_rests_on(by, context, words_):
    report = trusted(BOTH)
    report["trust"]["trusted_by"] = by
    assert words.summary(report, "x.jpg", trust=context).endswith(", " + words_)


@pytest.mark.parametrize("details,note", [
    ([{"uniqueId": 1, "localId": 1, "checked": [2, 3], "leaves": 4}], "fragments 2-3 of 4 checked (numbered from 0)"),
    ([{"uniqueId": 1, "localId": 1, "checked": [0, 1, 3, 5, 6, 7], "leaves": 9}],
     "fragments 0-1, 3, 5-7 of 9 checked (numbered from 0)"),
    ([{"uniqueId": 1, "localId": 1, "checked": [], "leaves": 2}, {"uniqueId": 1, "localId": 2, "checked": [0],
                                                                  "leaves": 3}],
     "fragments checked (numbered from 0): none of 2 in tree 1/1; 0 of 3 in tree 1/2"),
    ([{"uniqueId": 1, "checked": "all"}], "the fragments given do not cover every fragment tree "
                                          "(com.quillmar.bmffHash.fragmentsPartial)"),
], ids=["run", "runs", "trees", "unreadable"])
def test_the_line_says_which_fragments_were_checked(details, note):
    report = trusted("bundled_static_material")
    report["validation_results"]["informational"] = [
        {"code": "com.quillmar.bmffHash.fragmentsPartial", "url": "", "explanation": "", "details": d} for d in details]
    assert words.summary(report).endswith("; " + note)


# Each thing is said once on the line: a caveat whose words another caveat held says already is left out,
# or says only the rest; the routine ones of an offline run are for -v.
@pytest.mark.parametrize("held,tail", [
    (["com.quillmar.conformance.trustedTimeStampMissing", "timeStamp.untrusted", SKIPPED], ""),
    (["claimSignature.outsideValidity", "com.quillmar.conformance.trustedTimeStampMissing", SKIPPED],
     " \u00b7 certificate expired, no trusted time stamp"),
    (["claimSignature.outsideValidity", "timeStamp.untrusted"], " \u00b7 certificate expired, no trusted time stamp"),
    (["com.quillmar.conformance.trustedTimeStampMissing"], " \u00b7 no trusted time stamp"),
], ids=["untrusted-stamp", "expired", "expired-untrusted-stamp", "no-stamp"])
def test_the_line_says_each_caveat_once(held, tail):
    report = trusted("bundled_static_material")
    report["manifest_report"]["provenance_verdict"]["caveats"] = held
    line = words.summary(report)
    assert line == '"Signer \\u001b[2J\\u202e", chains to the built-in C2PA trust list'.join(["Trusted \u00b7 ", tail])
    assert "revocation" not in line


# A code the words do not know is said in the words the report gives it, where it gives it: the active
# manifest's lists or an ingredient's delta; never a code alone.
@pytest.mark.parametrize("where,explanation,said", [
    ("failure", "the frobnication failed", "Invalid: the frobnication failed (x.frobnicated)"),
    ("delta", "the frobnication failed", "Invalid: the frobnication failed (x.frobnicated)"),
    ("failure", "", "Invalid: the report gives no explanation (x.frobnicated)"),
    ("failure", "a \x1b[2J name", "Invalid: a \\u001b[2J name (x.frobnicated)"),
], ids=["failure", "delta", "none", "escaped"])
def test_a_code_without_words_takes_the_reports_explanation(where, explanation, said):
    report = trusted("bundled_static_material")
    report["validation_state"] = "Invalid"
    report["verdict"] = {"ok": False, "reasons": [{"code": "x.frobnicated", "url": "", "words": explanation}]}
    entry = {"code": "x.frobnicated", "url": "", "explanation": explanation, "counts": True}
    report["validation_results"]["failure"] = [dict(entry, explanation="") if where == "delta" else entry]
    report["manifest_report"]["validation_results"] = {"ingredientDeltas": [
        {"ingredientAssertionURI": "u", "validationDeltas": {"failure": [entry] if where == "delta" else []}}]}
    assert words.summary(report).startswith(said)
    assert words.details(report)[0] == "failed: " + said[len("Invalid: "):]


@pytest.mark.parametrize("mime,family", [
    ("application/zip", "zip"), ("application/x-zip", "zip"), ("application/x-zip-compressed", "zip"),
    ("application/epub+zip", "zip"), ("video/mp4", "bmff"), ("image/jpeg", "image/jpeg"),
])
def test_zip_aliases_share_the_zip_reader(mime, family):
    assert types.family(mime) == family


def test_the_failures_in_words_are_failure_codes_of_the_module():
    failures = {c.code for c in quillmar_c2pa.status_catalogue().values() if c.kind in ("failure", "profile-decided")}
    assert set(cli.FAILURE_WORDS) <= failures, set(cli.FAILURE_WORDS) - failures


@pytest.mark.parametrize("args,usage", [
    (["verify", "{signed}", "--bogus"], "verify"),
    (["verify"], "verify"),
    (["verify", "{signed}", "--jobs", "many"], "verify"),
    (["telemetry", "on", "--bogus"], "telemetry"),
    (["--bogus"], None),
], ids=["unknown-option", "no-asset", "bad-number", "telemetry", "top-level"])
def test_a_usage_error_prints_the_usage_of_its_command(run, args, usage):
    out = run(*[a.replace("{signed}", SIGNED) for a in args])
    assert out.returncode == 2 and out.stdout == ""
    first = out.stderr.splitlines()[0]
    assert first.startswith("usage: %s %s " % (prog(run), usage) if usage else "usage: %s [-h]" % prog(run)), first


def test_types_behave_as_the_guide_says(run, tmp_path):
    # Not a PDF, given as one: no manifest found, so a report without credentials (a JPEG would be an error).
    not_pdf = tmp_path / "notes.pdf"
    not_pdf.write_text("not a document\n")
    out = run("verify", str(not_pdf))
    assert out.returncode == 3 and json.loads(out.stdout)["present"] is False
    # ".aac" gives "audio/aac": not in formats_json, yet taken (read as ISO BMFF audio/mp4).
    assert ["aac", "audio/aac"] in json.loads(native.extensions_json())
    assert "audio/aac" not in json.loads(native.formats_json())
    not_aac = tmp_path / "clip.aac"
    not_aac.write_bytes(b"hello world not a thing")
    out = run("verify", str(not_aac))
    assert out.returncode == 2 and "verification_error:" in out.stderr and "Bmff" in out.stderr
    # The internal-failure type is a module attribute, derived from BaseException alone.
    assert native.InternalFailure.__bases__ == (BaseException,)
    assert native.InternalFailure.__module__ == "quillmar_c2pa._native"


def test_asset_from_standard_input(run):
    with open(TAMPERED, "rb") as f:
        out = run("verify", "-", "--mime", "image/jpeg", stdin=f)
    assert out.returncode == 1 and json.loads(out.stdout)["hard_binding"] == "mismatch"


def test_several_assets_give_json_lines_and_the_worst_code(run, unsigned, tmp_path):
    fixed = '{"validation_time": "2030-01-01T00:00:00Z"}'
    out = run("verify", SIGNED, unsigned, "--options", fixed)
    assert out.returncode == 3
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    assert [(line["asset"], line["report"]["present"]) for line in lines] == [(SIGNED, True), (unsigned, False)]
    assert [list(line) for line in lines] == [["asset", "report"]] * 2
    # The report is the module's text as it is.
    with open(SIGNED, "rb") as f:
        assert out.stdout.splitlines()[0] == '{"asset":%s,"report":%s}' % (
            json.dumps(SIGNED), native.verify_bytes(f.read(), "image/jpeg", fixed))
    out = run("verify", TAMPERED, SIGNED, unsigned)
    assert out.returncode == 1 and len(out.stdout.splitlines()) == 3
    # An asset that cannot be verified keeps its line, with the error, and makes the exit status 2.
    gone, text = str(tmp_path / "gone.jpg"), tmp_path / "notes.jpg"
    text.write_text("not an image\n")
    out = run("verify", SIGNED, gone, "-", str(text), TAMPERED, "--mime", "image/jpeg")
    assert out.returncode == 2
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    assert [line["asset"] for line in lines] == [SIGNED, gone, "-", str(text), TAMPERED]
    assert [line["report"] and line["report"]["integrity"] for line in lines] == [
        "valid", None, None, None, "invalid"]
    assert lines[1]["error"] == "unreadable_asset: cannot read %s: No such file or directory" % gone
    assert lines[2]["error"] == "verification_error: the source is empty: there is nothing to verify"
    assert lines[3]["error"].startswith("verification_error: verification failed: format extraction failed")
    assert [list(line) for line in lines[1:4]] == [["asset", "report", "error"]] * 3
    assert "%s: cannot read %s" % (gone, gone) in out.stderr
    # A manifest store among the assets is verified as a store, without its asset; a folder among them gets
    # its error line, and the others are verified.
    store, folder = tmp_path / "photo.c2pa", tmp_path / "album"
    with open(SIGNED, "rb") as f:
        store.write_bytes(jpeg_store(f.read()))
    folder.mkdir()
    out = run("verify", SIGNED, str(store), str(folder), TAMPERED, "-v")
    assert out.returncode == 2
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    assert [(line["asset"], line.get("error")) for line in lines] == [
        (SIGNED, None), (str(store), None),
        (str(folder), "usage_error: %s is a folder: add -r to verify what it holds" % folder), (TAMPERED, None)]
    assert (lines[1]["report"]["mime_type"], lines[1]["report"]["hard_binding"]) == ("application/c2pa", "not_checked")
    assert "%s: %s; state Valid: %s" % (store, STORE_ALONE, SAMPLE_SIGNER) in out.stderr
    assert "%s: error: %s: %s is a folder" % (prog(run), folder, folder) in out.stderr
    assert out.stderr.splitlines()[-1] == ("4 assets: 1 valid or trusted, 1 not valid, 0 without credentials, 1 error, "
                                           "1 store without its asset")


@pytest.mark.parametrize("args", [["verify", SIGNED], ["verify", SIGNED, TAMPERED], ["telemetry", "status"],
                                  ["--help"], ["verify", "--help"], ["--version"], ["-V"]],
                         ids=["one", "several", "telemetry", "help", "verify-help", "version", "V"])
def test_a_full_disk_is_one_error_line_and_exit_2(run, env, args):
    with open("/dev/full", "w") as full:
        out = subprocess.run(run.command + args, stdout=full, stderr=subprocess.PIPE, text=True, env=env,
                             stdin=subprocess.DEVNULL, timeout=120)
    assert out.returncode == 2
    assert out.stderr.splitlines() == [
        "%s: error: cannot write to standard output: No space left on device" % prog(run)]


def prog(run):
    return "python -m quillmar_c2pa" if run.command[-1] == "quillmar_c2pa" else "quillmar-c2pa"


def test_a_closed_pipe_ends_quietly_with_the_verdict(run, env):
    # More reports than a pipe holds, so the writer meets the closed end.
    shell = " ".join(run.command + ["verify"] + [TAMPERED] * 40) + " | head -c 1; exit ${PIPESTATUS[0]}"
    out = subprocess.run(["bash", "-c", shell], capture_output=True, text=True, env=env,
                         stdin=subprocess.DEVNULL, timeout=120)
    assert (out.returncode, out.stdout, out.stderr) == (1, "{", "")
    # The reader gone before the first write.
    proc = subprocess.Popen(run.command + ["verify", SIGNED], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, env=env)
    proc.stdout.close()
    assert (proc.wait(timeout=120), proc.stderr.read()) == (0, b"")


def on_a_terminal(run, env, args):
    """Runs the command with standard output a terminal: its exit status, what the terminal showed, and
    standard error."""
    primary, secondary = pty.openpty()
    proc = subprocess.Popen(run.command + args, stdout=secondary, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=env)
    os.close(secondary)
    shown = read_terminal(primary)
    code = proc.wait(timeout=120)
    return code, shown, proc.stderr.read().decode()


TAMPERED_LINE = "%s: Invalid: %s; signer %s" % (TAMPERED, CHANGED_WORDS % "assertion.dataHash.mismatch", SAMPLE_SIGNER)
SIGNED_LINE = "%s: %s" % (SIGNED, believed("Valid", ON_NO_LIST))


# At a terminal a person reads the lines, and for several assets a count; --json adds the reports. Piped
# or redirected, standard output carries the JSON alone (the other tests run so).
@pytest.mark.parametrize("args,code,reports,lines", [
    ([TAMPERED], 1, None, [TAMPERED_LINE]),
    ([TAMPERED, "--json"], 1, "indented", [TAMPERED_LINE]),
    ([TAMPERED, SIGNED, "{unsigned}"], 1, None,
     [TAMPERED_LINE, SIGNED_LINE, "{unsigned}: No content credentials",
      "3 assets: 1 valid or trusted, 1 not valid, 1 without credentials, 0 errors"]),
    ([TAMPERED, SIGNED, "--json"], 1, "lines",
     [TAMPERED_LINE, SIGNED_LINE, "2 assets: 1 valid or trusted, 1 not valid, 0 without credentials, 0 errors"]),
], ids=["one", "one-json", "several", "several-json"])
def test_a_terminal_shows_the_lines_and_the_reports_on_request(run, env, unsigned, args, code, reports, lines):
    args = [a.replace("{unsigned}", unsigned) for a in args]
    status, shown, errors = on_a_terminal(run, env, ["verify"] + args)
    assert status == code
    assert errors.splitlines() == [line.replace("{unsigned}", unsigned) for line in lines]
    if reports is None:
        assert shown == ""
    elif reports == "indented":
        assert json.loads(shown)["integrity"] == "invalid" and shown.startswith("{\n")
    else:
        assert [json.loads(line)["asset"] for line in shown.splitlines()] == args[:-1]


# C1 controls (0x9b is CSI to many terminals), DEL, NEL, a line separator, a bidi override, a tag character.
HOSTILE_TITLE = "a\x9b31mb\x7fc\x85d\u2028e\u202ef\U000e0001g, \u00e9t\u00e9 \U0001f600"


@pytest.mark.parametrize("several", [False, True], ids=["one", "several"])
def test_json_at_a_terminal_escapes_what_a_terminal_acts_on(run, env, tmp_path, several):
    asset = tmp_path / "titled.jpg"
    asset.write_bytes(sign_jpeg(claim_fields={"dc:title": HOSTILE_TITLE}).asset)
    args = ["verify", str(asset)] + ([SIGNED] if several else []) + [
        "--options", '{"validation_time": "2026-01-01T00:00:00Z"}']
    status, shown, _ = on_a_terminal(run, env, args + ["--json"])
    piped = run(*args)
    assert status == piped.returncode == 0
    unsafe = [ch for ch in HOSTILE_TITLE if words.shown(ch) != ch]
    assert [ch for ch in unsafe if ch in shown] == []
    assert "\u00e9t\u00e9 \U0001f600" in shown  # letters stay as they are
    # The same data as piped, which stays as the module wrote it.
    assert all(ch in piped.stdout for ch in unsafe)
    if several:
        # (splitlines would split at NEL and the line separator too)
        assert [json.loads(line) for line in shown.rstrip("\n").split("\n")] == [
            json.loads(line) for line in piped.stdout.rstrip("\n").split("\n")]
    else:
        assert json.loads(shown) == json.loads(piped.stdout) and shown.startswith("{\n  ")


def linked_jpeg(path, url):
    """A JPEG whose XMP links to a remote manifest store at `url`."""
    packet = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
              '<rdf:Description xmlns:dcterms="http://purl.org/dc/terms/" '
              'dcterms:provenance="%s"/></rdf:RDF></x:xmpmeta>' % url)
    base = make_jpeg()
    path.write_bytes(base[:2] + segment(0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + packet.encode()) + base[2:])
    return str(path)


def linked_png(path, url):
    """A PNG whose XMP (an iTXt chunk) links to a remote manifest store at `url`."""
    packet = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
              '<rdf:Description xmlns:dcterms="http://purl.org/dc/terms/" '
              'dcterms:provenance="%s"/></rdf:RDF></x:xmpmeta>' % url)
    png = make_png()
    after_header = 8 + 25  # the signature and IHDR
    xmp = png_chunk(b"iTXt", b"XML:com.adobe.xmp\x00\x00\x00\x00\x00" + packet.encode())
    path.write_bytes(png[:after_header] + xmp + png[after_header:])
    return str(path)


def linked_page(path, url):
    """An HTML page that names its remote manifest store at `url` with a manifest link."""
    path.write_bytes(b'<!DOCTYPE html><html><head><link rel="c2pa-manifest" href="%s"></head><body>x</body></html>'
                     % url.encode())
    return str(path)


def linked_gif(path, url):
    """A GIF whose XMP links to a remote manifest store at `url`, the packet and its magic trailer split into
    sub-blocks."""
    path.write_bytes(xmp.PLACES[("gif", "sub-blocks with the magic trailer")][1](xmp.packet(url)))
    return str(path)


LINKED_SUFFIX = {linked_jpeg: ".jpg", linked_png: ".png", linked_page: ".html", linked_gif: ".gif"}


@pytest.fixture
def store_server():
    """A server on loopback: /m.c2pa answers 404, the paths put in its table their bytes."""
    routes = {}

    class Serve(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = routes.get(self.path)
            self.send_response(404 if body is None else 200)
            self.send_header("Content-Length", str(len(body or b"")))
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Serve)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.routes = routes
    server.url = "http://127.0.0.1:%d" % server.server_address[1]
    yield server
    server.shutdown()
    server.server_close()


NOT_IN_HAND = "Not in hand: its content credentials are kept at %s; "
LOOPBACK = ["--options", '{"online_allow_private_networks": true}']


# A store kept at a URL and not fetched (offline, or the fetch failed) leaves no credentials in hand: exit 3,
# and the line says where they are and how to fetch them; the report stays as it is, Invalid. Fetched, the
# asset is verified against the store.
@pytest.mark.parametrize("make,url,args,code,tail", [
    (linked_jpeg, "https://example.com/m.c2pa", [], 3, "this run did not fetch them: add --online"),
    (linked_png, "https://example.com/p.c2pa", [], 3, "this run did not fetch them: add --online"),
    (linked_jpeg, "https://example.com/m.c2pa", ["--options", STRICT], 3, "this run did not fetch them: add --online"),
    (linked_jpeg, "{server}/m.c2pa", ["--online"] + LOOPBACK, 3,
     "fetching them failed: the server answered HTTP 404"),
    (linked_jpeg, "{server}/m.c2pa", ["--options", '{"online": true, "online_allow_private_networks": true}'], 3,
     "fetching them failed: the server answered HTTP 404"),
    (linked_jpeg, "{server}/m.c2pa", ["--online"], 3,
     "fetching them was blocked: http is not allowed for this request; https is required"),
    (linked_jpeg, "{server}/good.c2pa", ["--online", "--trust", "{root}"] + LOOPBACK, 0, None),
    (linked_page, "https://example.com/h.c2pa", [], 3, "this run did not fetch them: add --online"),
    (linked_page, "{server}/good.c2pa", ["--online", "--trust", "{root}"] + LOOPBACK, 0, None),
    (linked_gif, "https://example.com/g.c2pa", [], 3, "this run did not fetch them: add --online"),
    (linked_gif, "{server}/good.c2pa", ["--online", "--trust", "{root}"] + LOOPBACK, 0, None),
], ids=["offline", "png-offline", "strict-offline", "not-found", "online-option", "blocked", "fetched",
        "html-offline", "html-fetched", "gif-offline", "gif-fetched"])
def test_credentials_kept_at_a_url(run, tmp_path, store_server, make, url, args, code, tail):
    url = url.replace("{server}", store_server.url)
    asset = make(tmp_path / ("linked" + LINKED_SUFFIX[make]), url)
    with open(asset, "rb") as f:
        store, root = whole_asset_store(f.read())
    store_server.routes["/good.c2pa"] = store
    (tmp_path / "root.pem").write_text(root)
    args = [a.replace("{root}", str(tmp_path / "root.pem")) for a in args]
    out = run("verify", asset, *args, "-q")
    assert out.returncode == code, out.stderr
    if tail is None:
        assert out.stderr.startswith("%s: Trusted \u00b7 " % asset), out.stderr
    else:
        assert out.stderr == "%s: %s%s\n" % (asset, NOT_IN_HAND % url, tail)
    report = json.loads(run("verify", asset, *args).stdout)
    codes = [e["code"] for e in report["validation_results"]["failure"]]
    assert (report["validation_state"], codes) == (("Trusted", []) if tail is None else ("Invalid",
                                                                                        ["manifest.inaccessible"]))


def test_a_page_that_names_its_store_is_not_passed_over(run, tmp_path):
    # A folder walk skips text without credentials, and a page whose store is kept at a URL has some.
    page = linked_page(tmp_path / "page.html", "https://example.com/h.c2pa")
    (tmp_path / "plain.html").write_text("<p>no credentials</p>")
    out = run("verify", "-r", str(tmp_path), "-q")
    assert out.returncode == 3
    assert out.stderr.splitlines() == [
        "%s: %sthis run did not fetch them: add --online" % (page, NOT_IN_HAND % "https://example.com/h.c2pa"),
        "1 asset: 0 valid or trusted, 0 not valid, 1 without credentials, 0 errors",
        "1 file skipped: 1 text file that carries no content credentials"]


@pytest.mark.parametrize("args,met", [
    (LOOPBACK, "failed: the server answered HTTP 404"),
    ([], "was blocked: http is not allowed for this request; https is required"),
], ids=["not-found", "refused"])
def test_an_online_fetch_that_failed_shows_in_the_report(run, tmp_path, store_server, args, met):
    # The report says what the fetch met, wherever it repeats the entry, not that it never fetches.
    linked = linked_jpeg(tmp_path / "linked.jpg", store_server.url + "/m.c2pa")
    report = run("verify", linked, "--online", *args).stdout
    explanation = "the asset declares a remote manifest; fetching it online " + met
    assert json.loads(report)["validation_results"]["failure"][0]["explanation"] == explanation
    # The top-level list, the manifest report's two, and the verdict's reason.
    assert json.loads(report)["verdict"]["reasons"][0]["words"] == explanation
    assert report.count(json.dumps(explanation)) == 4 and "does not fetch" not in report
    offline = json.loads(run("verify", linked).stdout)
    assert offline["validation_results"]["failure"][0]["explanation"] == (
        "the asset declares a remote manifest; this verifier does not fetch")


@pytest.fixture(scope="module")
def lineages(tmp_path_factory):
    """Assets whose manifests have ingredients with manifests of their own: an intact lineage, one whose
    oldest manifest was tampered with after its child was signed, and one whose two ingredients share one
    manifest; and the root of their signer."""
    d = tmp_path_factory.mktemp("lineages")
    (d / "intact.jpg").write_bytes(lineage()[0])
    (d / "tampered.jpg").write_bytes(lineage(flip_after=True)[0])
    oldest = standard_jpeg(LINEAGE_PKI)
    active, signed = links(oldest.label, oldest.manifest, oldest.signature)
    both = [("c2pa.ingredient.v3", ingredient("parentOf", activeManifest=active, claimSignature=signed,
                                              **{"dc:title": "the parent"})),
            ("c2pa.ingredient.v3__1", ingredient("componentOf", activeManifest=active, claimSignature=signed,
                                                 **{"dc:title": "the parent, placed"}))]
    shared = standard_jpeg(LINEAGE_PKI, before=[oldest.manifest], extra=both)
    (d / "shared.jpg").write_bytes(embed(oldest.base, [oldest.manifest, shared.manifest]))
    (d / "root.pem").write_text(LINEAGE_PKI.trust_pem)
    return d


ABOUT = ['signer: "Quillmar Test Signer", issued by "Quillmar Test PKI"', "claim generator: quillmar tests 1.0",
         "actions: created (from a digital capture)", "signals: captured with a camera, its record may not list every "
         "change"]


def manifest_block(depth, verdict=None, verified=True):
    """The lines --tree gives one manifest of the lineages, its label left out; what a manifest of a file not
    believed says is marked as not verified."""
    pad = "    " * depth
    about = ABOUT if verified else ABOUT[:-1] + [ABOUT[-1].replace("signals: ", "signals: " + UNVERIFIED)]
    return [pad + "manifest ()" + (": " + verdict if verdict else "")] + [pad + "    " + a for a in about]


# --tree: each manifest with its signer, generator and actions, its ingredients below it with their
# verdicts, the failing one marked, a manifest that two ingredients share shown once.
@pytest.mark.parametrize("name,code,ingredients", [
    ("intact", 0, ['    ingredient "generation 2" (parentOf): Valid',
                   '            ingredient "generation 1" (parentOf): Valid']),
    ("tampered", 1, ['    [FAILING] ingredient "generation 2" (parentOf): Invalid: an ingredient\'s manifest does not '
                     'match what was recorded of it (ingredient.manifest.mismatch)',
                     '            ingredient "generation 1" (parentOf): Invalid: the claim signature does not verify '
                     '(claimSignature.mismatch)']),
], ids=["intact", "tampered-ancestor"])
def test_the_provenance_as_a_tree(run, lineages, name, code, ingredients):
    out = run("verify", str(lineages / (name + ".jpg")), "--trust", str(lineages / "root.pem"), "--tree")
    assert out.returncode == code, out.stderr
    lines = [re.sub(r"\(urn:c2pa:[0-9a-f-]+\)", "()", line) for line in out.stdout.splitlines()]
    ok = code == 0
    assert lines == (manifest_block(0, "Trusted", ok) + ingredients[:1] + manifest_block(2, None, ok) +
                     ingredients[1:] + manifest_block(4, None, ok))
    assert out.stderr == ""  # not a terminal: the view alone, as the JSON would be


def test_the_tree_and_the_details_say_when_a_manifest_was_signed_and_by_whose_word(run, trust_files):
    stamped = str(trust_files / "stamped.jpg")
    by = r'^signed: \d{4}-\d\d-\d\dT[0-9:]+Z, time-stamped by "Quillmar Test TSA"'
    for args, words in [(["--tsa-trust", str(trust_files / "tsa.pem")], by + "$"),
                        ([], by + ", not on a trust list in use$")]:
        out = run("verify", stamped, *args, "--tree", "-v")
        signed = [line.strip() for line in out.stdout.splitlines() + out.stderr.splitlines()
                  if line.strip().startswith("signed: ")]
        assert len(signed) == 2 and signed[0] == signed[1] and re.match(words, signed[0]), out
        # The line gives the date alone, whoever stamped it: the time and its source are for -v.
        line = out.stderr.splitlines()[0]
        assert line.endswith(" \u00b7 " + signed[0][len("signed: "):len("signed: ") + 10]), line


# A time given before the signing certificate began is not an expired certificate; a time stamp from after
# the time given is said as such, not as a malformed one.
def test_a_time_before_the_signing_says_what_it_is_before(run, trust_files):
    out = run("verify", SIGNED, "--time", "2000-01-01T00:00:00Z", "-v")
    [entry] = [e for e in json.loads(out.stdout)["validation_results"]["failure"]
               if e["code"] == "claimSignature.outsideValidity"]
    assert entry["details"] == {"not_yet_valid": True}
    lines = out.stderr.splitlines()
    assert lines[0].endswith(" \u00b7 certificate not yet valid, no trusted time stamp") and "expired" not in lines[0]
    assert "  caveat: the signing certificate was not yet valid at the validation time " \
           "(claimSignature.outsideValidity)" in lines
    earlier = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=6)
    earlier = earlier.strftime("%Y-%m-%dT%H:%M:%SZ")
    out = run("verify", str(trust_files / "stamped.jpg"), "--trust", str(trust_files / "root.pem"), "--time",
              earlier, "-v")
    codes = [e["code"] for e in json.loads(out.stdout)["validation_results"]["informational"]]
    assert "com.quillmar.timestamp.afterValidationTime" in codes and "timeStamp.malformed" not in codes
    assert "  note: the time stamp is from after the validation time, so it attests no time of signing here " \
           "(com.quillmar.timestamp.afterValidationTime)" in out.stderr.splitlines()


def test_a_tree_shows_a_shared_manifest_once(run, lineages):
    out = run("verify", str(lineages / "shared.jpg"), str(lineages / "intact.jpg"), "--tree")
    lines = out.stdout.splitlines()
    # Several assets: each view named by its asset.
    assert [line for line in lines if not line.startswith(" ") and "manifest" not in line] == [
        str(lineages / "shared.jpg"), str(lineages / "intact.jpg")]
    shared = lines[:lines.index(str(lineages / "intact.jpg"))]
    assert [line.strip() for line in shared if "ingredient" in line] == [
        'ingredient "the parent" (parentOf): Valid', 'ingredient "the parent, placed" (componentOf): Valid']
    assert shared[-1].startswith("        manifest (urn:c2pa:") and shared[-1].endswith("): shown above")
    assert sum(1 for line in shared if line.lstrip().startswith("manifest")) == 3


def test_the_signers_certificates_as_pem(run, tmp_path):
    p = make_pki("ES256", slot=16)
    (tmp_path / "signed.jpg").write_bytes(sign_jpeg("ES256", pki=p).asset)
    out = run("verify", str(tmp_path / "signed.jpg"), "--certs")
    assert out.returncode == 0 and out.stderr == ""
    assert [c.public_bytes(serialization.Encoding.DER) for c in x509.load_pem_x509_certificates(
        out.stdout.encode())] == p.chain_der
    # The report's bound holds the chain too: past it, the chain is left out and --certs says so.
    still = [("c2pa.thumbnail.claim.jpeg" if i == 0 else "org.example.still__%d" % i, jumbf.EMBEDDED_FILE,
              jumbf.embedded_file_boxes("image/jpeg", bytes([i]) * 786400)) for i in range(8)]
    (tmp_path / "full.jpg").write_bytes(sign_jpeg("ES256", pki=p, assertions=still).asset)
    out = run("verify", str(tmp_path / "full.jpg"), "--certs")
    assert (out.returncode, out.stdout) == (0, "")
    assert out.stderr == "%s: no certificate chain: the signer's certificate chain is too large for the report\n" % (
        tmp_path / "full.jpg")
    # Several assets: each chain headed by its asset; one without credentials has none.
    (tmp_path / "plain.jpg").write_bytes(make_jpeg())
    out = run("verify", str(tmp_path / "signed.jpg"), TAMPERED, str(tmp_path / "plain.jpg"), "--certs")
    assert out.returncode == 1
    assert out.stdout.count("-----BEGIN CERTIFICATE-----") == 4
    assert [line for line in out.stdout.splitlines() if line.startswith("#")] == [
        "# %s" % (tmp_path / "signed.jpg"), "# %s" % TAMPERED]
    assert out.stderr == "%s: no certificate chain: no content credentials\n" % (tmp_path / "plain.jpg")


def test_the_report_and_its_files_written_to_a_folder(run, tmp_path):
    thumb, other = b"\xff\xd8 a thumbnail", b"\x89PNG a still"
    files = [("c2pa.thumbnail.claim.jpeg", jumbf.embedded_file_boxes("image/jpeg", thumb)),
             # A label is outside input: it never names a path of its own.
             ("..", jumbf.embedded_file_boxes("image/png", other))]
    signed = sign_jpeg(assertions=[(label, jumbf.EMBEDDED_FILE, boxes) for label, boxes in files])
    (tmp_path / "photo.jpg").write_bytes(signed.asset)
    folder = tmp_path / "out"
    out = run("verify", str(tmp_path / "photo.jpg"), "-o", str(folder))
    assert (out.returncode, out.stdout) == (0, "")
    assert out.stderr == "%s: wrote report.json, index.html (open it in a browser) and 2 files beside them\n" % folder
    written = sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())
    manifest = signed.label.replace(":", "_")
    assert written == ["index.html", "report.json", "%s/_.png" % manifest, "%s/c2pa.thumbnail.claim.jpeg" % manifest]
    assert (folder / manifest / "c2pa.thumbnail.claim.jpeg").read_bytes() == thumb
    assert (folder / manifest / "_.png").read_bytes() == other
    report = json.loads((folder / "report.json").read_text())
    assert report["validation_state"] == "Valid" and report["manifest_report"]["manifests"][signed.label][
        "signature_info"]["certificates"] == [base64.b64encode(c).decode() for c in signed.pki.chain_der]
    # A folder that holds anything is refused before a file is written.
    again = run("verify", str(tmp_path / "photo.jpg"), "-o", str(folder))
    assert again.returncode == 2 and "not a new or empty folder" in again.stderr


@pytest.mark.parametrize("view,head", [("--tree", "{shown}"), ("--certs", "# {shown}")])
def test_a_file_name_that_is_not_utf8_is_written_escaped(run, env, tmp_path, view, head):
    env["PYTHONIOENCODING"] = "utf-8:strict"
    folder = tmp_path / "walked"
    folder.mkdir()
    name = os.path.join(str(folder), os.fsdecode(b"bad\xff\x1b.jpg"))
    shutil.copy(SIGNED, name)
    shown = os.path.join(str(folder), "bad\\udcff\\u001b.jpg")
    for args in ([name, SIGNED], ["-r", str(folder)]):
        out = run("verify", *args, view, "-v")
        assert out.returncode == 0 and "Traceback" not in out.stderr, out.stderr
        assert head.format(shown=shown) in out.stdout.splitlines()
        assert out.stderr.startswith(shown + ": Valid \u00b7 ")


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
def test_an_output_that_cannot_hold_a_character_gets_it_escaped(run, env, tmp_path, encoding):
    # A locale whose encoding lacks a character of the output: the JSON stays the same JSON, with no traceback.
    env["PYTHONIOENCODING"] = encoding
    name = str(tmp_path / "caf\u00e9 \u20ac \U0001f600.jpg")
    shutil.copy(SIGNED, name)
    for args in ([name, SIGNED], [name], [name, "--tree"]):
        out = subprocess.run(run.command + ["verify"] + args, capture_output=True, env=env,
                             stdin=subprocess.DEVNULL, timeout=120)
        stderr = out.stderr.decode(encoding, "replace")
        assert out.returncode == 0 and "Traceback" not in stderr, stderr
        stdout = out.stdout.decode(encoding)
        if len(args) == 2 and "--tree" not in args:
            assert json.loads(stdout.splitlines()[0])["asset"] == name
        elif "--tree" not in args:
            assert json.loads(stdout)["validation_state"]


def _thumbnailed():
    """A signed JPEG with one thumbnail, and the name of its manifest's folder below an output folder."""
    boxes = jumbf.embedded_file_boxes("image/jpeg", b"\xff\xd8 a thumbnail")
    signed = sign_jpeg(assertions=[("c2pa.thumbnail.claim.jpeg", jumbf.EMBEDDED_FILE, boxes)])
    return signed, views.safe_name(signed.label)


def _planted(folder, outside, where):
    """A link to `outside` planted inside `folder` (or in its place) after the emptiness check."""
    signed, manifest = _thumbnailed()
    if where == "folder":
        os.symlink(outside, folder)
    else:
        folder.mkdir()
        os.symlink(outside, folder / (manifest if where == "manifest" else "report.json"))
    return signed


@pytest.mark.parametrize("where", ["manifest", "report", "folder"])
def test_the_output_writer_follows_no_link_planted_in_its_folder(tmp_path, where):
    outside = tmp_path / "outside"
    outside.mkdir()
    signed = _planted(tmp_path / "out", outside, where)
    report = quillmar_c2pa.verify(signed.asset, "image/jpeg", options={"include_resources": True})
    items = views.resources(report)
    assert [i.name for i in items] == ["c2pa.thumbnail.claim.jpeg"] and items[0].data
    with pytest.raises(OSError):
        views.write_resources(str(tmp_path / "out"), report.json, items)
    assert list(outside.iterdir()) == []


def _blocked_reading(proc, seconds=60):
    """Waits until one of the process's threads waits on a pipe (its standard input)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        for task in os.listdir("/proc/%d/task" % proc.pid):
            try:
                with open("/proc/%d/task/%s/wchan" % (proc.pid, task)) as f:
                    if "pipe" in f.read():
                        return True
            except OSError:
                pass
        time.sleep(0.02)
    return False


# The command checks the folder before it verifies, which can take long: a link planted in it meanwhile, where
# a manifest's files go, must not take them outside.
def test_a_link_planted_in_the_output_folder_while_verifying_takes_nothing_outside(run, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    signed, manifest = _thumbnailed()
    folder = tmp_path / "out"
    proc = subprocess.Popen(run.command + ["verify", "-", "--mime", "image/jpeg", "-o", str(folder)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=run.env)
    try:
        assert _blocked_reading(proc), "the command did not come to read its standard input"
        folder.mkdir()
        os.symlink(outside, folder / manifest)
        out, err = proc.communicate(signed.asset, timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 2 and out == b""
    assert err.decode() == "%s: error: cannot write to %s: File exists\n" % (prog(run), folder)
    assert list(outside.iterdir()) == []
    # A link given as the folder itself is refused before anything is verified.
    link = tmp_path / "link"
    os.symlink(outside, link)
    refused = run("verify", SIGNED, "-o", str(link))
    assert refused.returncode == 2 and list(outside.iterdir()) == []
    assert refused.stderr == "%s: error: --output %s: a symbolic link, which is not followed; give the folder " \
                             "itself\n" % (prog(run), link)


def test_labels_that_come_out_as_one_name_are_numbered_in_one_step_each():
    # 4,000 labels, distinct in the store, that are one file name once made safe: counting up from 1 again for
    # each took seconds; going on from the last number takes a blink.
    count = 4000
    files = [("a" * 120 + ".%05d" % i, jumbf.EMBEDDED_FILE, jumbf.embedded_file_boxes("image/jpeg", b"x"))
             for i in range(count)]
    report = quillmar_c2pa.verify(sign_jpeg(assertions=files).asset, "image/jpeg")
    base = "a" * 120
    assert [i.name for i in views.resources(report)] == [base + ".jpg"] + \
        ["%s-%d.jpg" % (base, n) for n in range(2, count + 1)]

    class Counted(set):  # type: ignore[type-arg]
        looks = 0

        def __contains__(self, name: object) -> bool:
            Counted.looks += 1
            return super().__contains__(name)

    names = views._Names()
    names.taken = Counted()
    for _ in range(count):
        names.distinct(base + ".jpg")
    assert Counted.looks <= 2 * count, Counted.looks
    # A name taken by a label of its own is passed over, compared without case, as before.
    taken = [(label, jumbf.EMBEDDED_FILE, jumbf.embedded_file_boxes("image/jpeg", b"x")) for label in ("x-2", "x", "X")]
    report = quillmar_c2pa.verify(sign_jpeg(assertions=taken).asset, "image/jpeg")
    assert [i.name for i in views.resources(report)] == ["x-2.jpg", "x.jpg", "X-3.jpg"]


@pytest.mark.parametrize("label,name", [
    ("c2pa.thumbnail.claim.jpeg", "c2pa.thumbnail.claim.jpeg"), ("../../etc/passwd", "_.._etc_passwd"),
    ("/abs/path", "_abs_path"), ("..", "_"), (".", "_"), ("", "_"), (".hidden", "hidden"), ("-rf", "_-rf"),
    ("a\x00b\x1b[0m", "a_b_0m"), ("\u00e9t\u00e9", "_t_"), ("x" * 300, "x" * 120),
], ids=["plain", "up", "absolute", "dotdot", "dot", "empty", "hidden", "option", "controls", "letters", "long"])
def test_a_label_becomes_one_plain_file_name(label, name):
    assert views.safe_name(label) == name


def test_version_and_help(run):
    # Which version that is, installed or from a build folder: test_import.py.
    # The program's name, however it was started.
    for flag in ("--version", "-V"):
        out = run(flag)
        assert (out.returncode, out.stdout) == (0, "quillmar-c2pa %s\n" % quillmar_c2pa.__version__)
        assert quillmar_c2pa.__version__ != "unknown"
    assert "Store the failure-telemetry choice" in run("telemetry", "--help").stdout
    for args in (["--help"], ["verify", "--help"]):
        text = run(*args).stdout
        assert "3  no content credentials found" in text
        assert '0  "Valid" or "Trusted"' in text and '1  "Invalid"' in text
        assert "signingCredential.ocsp.revoked" in text and "strict_conformance" in text
        # A person's words: no function of the module named, and every flag of the options there.
        assert "extensions_json" not in text and "()" not in text
        if args == ["verify", "--help"]:
            assert all(flag in text for flag in ("--strict", "--time T", "--allowed-ekus FILE"))
        # The guide is installed with the package, and the help names where.
        assert "The guide to the report, the options and the errors (docs/USAGE.md) is installed at\n  %s\n" % (
            cli.GUIDE) in text
        # The four exit statuses, in the order the README and the guide give them.
        assert [line[:3] for line in text.splitlines() if re.match(r"^  [0-3]  ", line)] == ["  0", "  1", "  2", "  3"]
    for name in ("README.md", os.path.join("docs", "USAGE.md")):
        path = os.path.join(ROOT, name)
        if os.path.isfile(path):
            with open(path) as f:
                rows = [line.split("|")[1].strip() for line in f if re.match(r"^\| [0-3] \|", line)]
            assert rows == ["0", "1", "2", "3"], name
    with open(cli.GUIDE) as f:
        shipped = f.read()
    assert shipped.startswith("# Using quillmar-c2pa") and "## Options" in shipped
    source = os.path.join(ROOT, "docs", "USAGE.md")
    if os.path.isfile(source):
        with open(source) as f:
            assert shipped == f.read()


def test_telemetry_choice_is_stored_and_shown_without_prompting(run, tmp_path):
    assert run("telemetry", "status").stdout.strip() == "not set"
    assert run("telemetry", "off").returncode == 0
    out = run("telemetry", "status")
    assert (out.returncode, out.stdout.strip(), out.stderr) == (0, "off", "")
    assert json.loads((tmp_path / "config" / "c2pa.json").read_text()) == {"telemetry_enabled": False}
    run("telemetry", "on")
    assert run("telemetry", "status").stdout.strip() == "on"


@pytest.mark.parametrize("content,why", [
    ("x{", "is not JSON"),
    ('{"telemetry_enabled": 3}', "does not hold a choice (invalid type, expected a boolean)"),
], ids=["not-json", "not-a-choice"])
def test_a_broken_preference_file_is_named_with_the_way_out(run, tmp_path, content, why):
    stored = tmp_path / "config" / "c2pa.json"
    stored.parent.mkdir()
    stored.write_text(content)
    out = run("telemetry", "status")
    assert out.returncode == 2 and "json.exception" not in out.stderr
    assert out.stderr == "%s: error: the telemetry preference file %s %s: 'quillmar-c2pa telemetry on' or 'off' " \
                         "writes it anew\n" % (prog(run), stored, why)
    assert run("telemetry", "off").returncode == 0 and run("telemetry", "status").stdout == "off\n"


def _fifo(path):
    os.mkfifo(path)


def _link_to_zero(path):
    os.symlink("/dev/zero", path)


def _gigabyte(path):
    with open(path, "wb") as f:
        f.write(b'{"telemetry_enabled": true}')
        f.truncate(1 << 30)  # sparse


@pytest.mark.parametrize("plant,said", [
    (_fifo, "could not read or write telemetry preference: the preference file is not a regular file"),
    (_link_to_zero, "could not read or write telemetry preference: the preference file is a symbolic link, which "
                    "is not followed"),
    (_gigabyte, "the telemetry preference file {stored} does not hold a choice (larger than 65536 bytes): "
                "'quillmar-c2pa telemetry on' or 'off' writes it anew"),
], ids=["fifo", "link-to-dev-zero", "1GiB"])
def test_a_preference_file_that_is_no_small_file_neither_stalls_nor_fails_a_verification(run, tmp_path, plant, said):
    stored = tmp_path / "config" / "c2pa.json"
    stored.parent.mkdir()
    plant(str(stored))
    out = run("telemetry", "status")
    assert (out.returncode, out.stdout) == (2, "")
    assert out.stderr == "%s: error: %s\n" % (prog(run), said.format(stored=stored))
    out = run("verify", SIGNED)
    assert (out.returncode, out.stderr) == (0, "") and json.loads(out.stdout)["validation_state"] == "Valid"
    # Storing a choice puts a file of its own in its place.
    assert run("telemetry", "off").returncode == 0 and run("telemetry", "status").stdout == "off\n"
    assert not stored.is_symlink()


@pytest.mark.parametrize("xdg", ["", "relative"])
def test_an_xdg_config_home_that_is_not_absolute_is_as_if_unset(run, env, tmp_path, xdg):
    work, home = tmp_path / "work", tmp_path / "home"
    work.mkdir()
    home.mkdir()
    env.pop("QUILLMAR_C2PA_CONFIG_DIR")
    env.update(XDG_CONFIG_HOME=xdg, HOME=str(home))
    out = subprocess.run(run.command + ["telemetry", "on"], capture_output=True, text=True, env=env, cwd=str(work),
                         stdin=subprocess.DEVNULL, timeout=120)
    assert (out.returncode, out.stderr) == (0, "")
    assert list(work.iterdir()) == []
    stored = home / ".config" / "quillmar" / "c2pa.json"
    assert json.loads(stored.read_text()) == {"telemetry_enabled": True}
    # The command names the same file as the module reads.
    stored.write_text("x{")
    out = subprocess.run(run.command + ["telemetry", "status"], capture_output=True, text=True, env=env,
                         cwd=str(work), stdin=subprocess.DEVNULL, timeout=120)
    assert out.returncode == 2 and "the telemetry preference file %s is not JSON" % stored in out.stderr


def test_console_script_is_installed_with_the_wheel():
    if SCRIPT is None:
        pytest.skip("module loaded from a build folder, not an installed wheel")
    assert SCRIPT and os.access(SCRIPT, os.X_OK)


def test_demo_script_reads_the_asset_where_it_was_called(tmp_path):
    # The script in a copy of the repository whose set-up and build steps do nothing and whose
    # command is this test's module: what is left is how it finds its arguments.
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    (repo / ".venv" / "bin").mkdir(parents=True)
    for name in ("demo.sh", "common.sh"):
        shutil.copy(os.path.join(ROOT, "scripts", name), repo / "scripts" / name)
    for name in ("setup.sh", "build.sh"):
        (repo / "scripts" / name).write_text("#!/bin/sh\n")
    command = repo / ".venv" / "bin" / "quillmar-c2pa"
    command.write_text('#!/bin/sh\nPYTHONPATH=%s exec %s -m quillmar_c2pa "$@"\n' % (PACKAGE_ROOT, sys.executable))
    for path in repo.rglob("*.sh"):
        path.chmod(0o755)
    command.chmod(0o755)
    here = tmp_path / "elsewhere"
    (here / "in").mkdir(parents=True)
    shutil.copy(TAMPERED, here / "in" / "photo.jpg")
    shutil.copy(SIGNED, here / "in" / "photo.bin")
    env = dict(os.environ, QUILLMAR_C2PA_CONFIG_DIR=str(tmp_path / "config"))
    for args, code, integrity in [(["in/photo.jpg"], 1, "invalid"), (["in/photo.bin", "image/jpeg"], 0, "valid"),
                                  ([str(here / "in" / "photo.jpg")], 1, "invalid")]:
        out = subprocess.run(["bash", str(repo / "scripts" / "demo.sh")] + args, cwd=here, capture_output=True,
                             text=True, env=env, stdin=subprocess.DEVNULL, timeout=120)
        assert out.returncode == code, out.stderr
        assert json.loads(out.stdout)["integrity"] == integrity
    # A line for each step, the report, then the summary line: the verdict is the last thing on the screen.
    out = subprocess.run(["bash", str(repo / "scripts" / "demo.sh"), "in/photo.jpg"], cwd=here, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, env=env, stdin=subprocess.DEVNULL, timeout=120)
    lines = out.stdout.splitlines()
    assert [line.split(" (")[0] for line in lines[:2]] == ["setup: PASS", "build: PASS"]
    assert lines[2] == "{" and lines[-2] == "}"
    assert lines[-1].startswith(str(here / "in" / "photo.jpg") + ": Invalid: ")


def test_setup_says_what_it_does_and_that_a_long_step_goes_on(tmp_path):
    # setup.sh in a copy of the repository where every system package is installed and the Python steps
    # are stand-ins: the first pip call takes a little over 5 seconds, the last one fails.
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "scripts", "setup.sh"), repo / "scripts" / "setup.sh")
    tools = tmp_path / "bin"
    tools.mkdir()
    stubs = {
        "dpkg-query": 'printf "install ok installed"',
        "apt-cache": "exit 1",
        "python3": 'mkdir -p .venv/bin && cp "$STUB_PIP" .venv/bin/python',
    }
    for name, body in stubs.items():
        (tools / name).write_text("#!/bin/bash\n" + body + "\n")
        (tools / name).chmod(0o755)
    pip = tmp_path / "pip-stub"
    pip.write_text('#!/bin/bash\ncase "$*" in *--upgrade*) sleep 7 ;; *mypy*) echo "no such package" >&2; exit 1 ;; esac\n')
    pip.chmod(0o755)
    env = dict(os.environ, PATH="%s:%s" % (tools, os.environ["PATH"]), PYTHON="python3", STUB_PIP=str(pip))
    out = subprocess.run(["bash", str(repo / "scripts" / "setup.sh")], cwd=tmp_path, capture_output=True, text=True,
                         env=env, stdin=subprocess.DEVNULL, timeout=120)
    assert out.returncode == 1
    lines = [re.sub(r"\(\d+s\)$", "(Ns)", line) for line in out.stdout.splitlines()]
    assert lines[:3] == ["setup: checking the system packages", "setup: creating .venv",
                         "setup: bringing pip in .venv up to date"]
    # At least one line while the long step runs, then the next step.
    assert lines[3] == "setup: ... bringing pip in .venv up to date (Ns)"
    assert set(lines[3:-1]) == {lines[3]}
    assert lines[-1] == "setup: installing the Python build and test tools into .venv"
    assert out.stderr.splitlines() == ["setup: failed: installing the Python build and test tools into .venv",
                                       "no such package"]


FAKE_TOOLS = {
    # Configure says nothing; a build prints progress and leaves a module; FAIL_AT=build fails it.
    "cmake": """if [ "$1" = --build ]; then
  for i in 1 2 3; do echo "[$i/3] Building CXX object src/x$i.cpp.o"; sleep "${STEP_SECONDS:-0}"; done
  mkdir -p "$2/src/module" && touch "$2/src/module/_native.abi3.so" "$2/src/module/libquillmar_http.so"
  [ "${FAIL_AT:-}" != build ]
fi""",
    "ctest": """echo "100% tests passed, 0 tests failed out of 7"; [ "${FAIL_AT:-}" != ctest ]""",
    "python": """echo "........"; echo "SKIPPED [1] tests/python/test_x.py:9: a reason"
echo "12 passed, 1 skipped in 1.00s"; [ "${FAIL_AT:-}" != pytest ]""",
    # No libFuzzer here: the full run's fuzzing step says it skips.
    "clang++": "exit 1",
}
# The full run's own scripts, in the copy.
FAKE_SCRIPTS = {
    "package-check.sh": 'echo "package: ok"; echo "SKIPPED [2] tests/python/test_cli.py:1: sample assets not found"\n'
                        'echo "30 passed, 2 skipped in 9.00s"',
    "fuzz.sh": "echo fuzz: 0 targets",
    "wheel.sh": 'mkdir -p "$1" && touch "$1/quillmar_c2pa-9.9.9-cp39-abi3-manylinux_2_36_x86_64.whl"',
}


def fake_test_repo(tmp_path):
    """A copy of the repository's scripts/test.sh whose build and test tools are stand-ins."""
    repo = tmp_path / "repo"
    for folder in ("scripts", "docs", "python/quillmar_c2pa", ".venv/bin", "bin"):
        (repo / folder).mkdir(parents=True)
    for name in ("test.sh", "common.sh"):
        shutil.copy(os.path.join(ROOT, "scripts", name), repo / "scripts" / name)
    (repo / "scripts" / "shared-skips.sh").write_text("#!/bin/sh\n")
    (repo / "docs" / "USAGE.md").write_text("# guide\n")
    (repo / "python" / "quillmar_c2pa" / "cli.py").write_text("")
    (repo / "pyproject.toml").write_text('version = "9.9.9"\n')
    for name, body in FAKE_TOOLS.items():
        tool = repo / (".venv/bin" if name == "python" else "bin") / name
        tool.write_text("#!/bin/bash\n" + body + "\n")
        tool.chmod(0o755)
    (repo / "scripts" / "shared-skips.sh").chmod(0o755)
    for name, body in FAKE_SCRIPTS.items():
        (repo / "scripts" / name).write_text("#!/bin/bash\n" + body + "\n")
        (repo / "scripts" / name).chmod(0o755)
    env = dict(os.environ, PATH="%s:%s" % (repo / "bin", os.environ["PATH"]), JOBS="2")
    env.pop("CMAKE_CXX_COMPILER_LAUNCHER", None)
    return repo, env


@pytest.mark.parametrize("fail_at,verdicts", [
    (None, ["build PASS", "c++-tests PASS", "python-tests PASS"]),
    ("ctest", ["build PASS", "c++-tests FAIL", "python-tests PASS"]),
    ("build", ["build FAIL", "c++-tests SKIP", "python-tests SKIP"]),
], ids=["pass", "tests-fail", "build-fails"])
def test_test_command_ends_with_a_line_per_suite_and_a_verdict(tmp_path, fail_at, verdicts):
    # scripts/test.sh in a copy of the repository whose build and test tools are stand-ins: what is left
    # is what a person sees, with the build's progress kept in its log.
    repo, env = fake_test_repo(tmp_path)
    if fail_at:
        env["FAIL_AT"] = fail_at
    out = subprocess.run(["bash", str(repo / "scripts" / "test.sh"), "--no-setup"], cwd=tmp_path, capture_output=True,
                         text=True, env=env, stdin=subprocess.DEVNULL, timeout=120)
    assert out.returncode == (1 if fail_at else 0), out.stdout + out.stderr
    lines = out.stdout.splitlines()
    run = os.readlink(repo / "build" / "logs" / "test" / "latest")
    summary = lines[lines.index("== summary (logs in build/logs/test/%s/)" % run) + 1:]
    assert [" ".join(line.split()[:2]) for line in summary[:-1]] == verdicts
    assert summary[-1].split()[0] == ("FAIL" if fail_at else "PASS")
    assert "12 passed, 1 skipped" in summary[2] or fail_at == "build"
    # The build's progress is in its log, shown only when the build fails.
    assert "Building CXX object" in (repo / "build" / "logs" / "test" / run / "build.log").read_text()
    assert ("Building CXX object" in out.stdout) == (fail_at == "build")
    if fail_at == "ctest":
        assert "last 80 lines of build/logs/test/%s/c++-tests.log" % run in out.stdout
    if not fail_at:
        assert (repo / "build" / "test" / "py" / "quillmar_c2pa" / "USAGE.md").read_text() == "# guide\n"


def test_each_test_run_keeps_its_logs_apart_and_the_demos_alone(tmp_path):
    repo, env = fake_test_repo(tmp_path)
    demo = repo / "build" / "logs" / "demo"
    demo.mkdir(parents=True)
    (demo / "build.log").write_text("the demo's build\n")
    for _ in range(2):
        out = subprocess.run(["bash", str(repo / "scripts" / "test.sh"), "--no-setup"], cwd=tmp_path,
                             capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=120)
        assert out.returncode == 0, out.stdout + out.stderr
    runs = sorted(p.name for p in (repo / "build" / "logs" / "test").iterdir() if p.name != "latest")
    assert len(runs) == 2 and os.readlink(repo / "build" / "logs" / "test" / "latest") == runs[-1]
    assert all((repo / "build" / "logs" / "test" / r / "build.log").is_file() for r in runs)
    assert (demo / "build.log").read_text() == "the demo's build\n"


def test_test_command_says_how_far_a_long_build_has_come(tmp_path):
    # Piped, a line every PROGRESS_SECONDS; on a terminal, one line kept up to date in place.
    repo, env = fake_test_repo(tmp_path)
    env.update(STEP_SECONDS="1.5", PROGRESS_SECONDS="1")
    command = ["bash", str(repo / "scripts" / "test.sh"), "--no-setup"]
    out = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL,
                         timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    running = [line for line in out.stdout.splitlines() if line.startswith("running: build")]
    assert running and all(" steps (" in line and line.endswith(" in all)") for line in running)
    assert "\r" not in out.stdout
    primary, secondary = pty.openpty()
    process = subprocess.Popen(command, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, stdout=secondary,
                               stderr=secondary)
    os.close(secondary)
    seen = b""
    while True:
        try:
            chunk = os.read(primary, 4096)
        except OSError:  # the terminal closes when the script ends
            break
        if not chunk:
            break
        seen += chunk
    os.close(primary)
    assert process.wait(timeout=120) == 0
    assert b"\r\x1b[Krunning: build 1/3 steps" in seen or b"\r\x1b[Krunning: build 2/3 steps" in seen
    assert b"running: build" not in seen.split(b"== summary")[1]


def test_the_full_run_counts_and_lists_the_skips_of_every_suite(tmp_path):
    repo, env = fake_test_repo(tmp_path)
    out = subprocess.run(["bash", str(repo / "scripts" / "test.sh"), "--no-setup", "--full"], cwd=tmp_path,
                         capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    summary = next(i for i, line in enumerate(lines) if line.startswith("== summary (logs in build/logs/test/"))
    rows = {line.split()[0]: line for line in lines[summary + 1:-1]}
    assert rows["package-check"].endswith("30 passed, 2 skipped in 9.00s")
    assert rows["asan-exit-test"].endswith("12 passed, 1 skipped in 1.00s")
    assert rows["fuzz-smoke"].split()[1] == "SKIP"
    assert rows["wheel"].endswith("12 passed, 1 skipped in 1.00s")
    # Each suite's skipped tests, named by their suite, before the summary.
    assert [line for line in lines[:summary] if "SKIPPED" in line] == [
        "  python-tests: SKIPPED [1] tests/python/test_x.py:9: a reason",
        "  asan-exit-test: SKIPPED [1] tests/python/test_x.py:9: a reason",
        "  package-check: SKIPPED [2] tests/python/test_cli.py:1: sample assets not found",
        "  wheel: SKIPPED [1] tests/python/test_x.py:9: a reason"]
