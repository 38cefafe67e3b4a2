"""The quillmar-c2pa command, run as a user runs it, on the bundled samples: exit codes, errors, the
summary line, trust from a file, standard input, several assets, a closed pipe or a full disk, the
stored preference, and scripts/demo.sh."""

import http.server
import importlib.metadata
import json
import os
import pty
import shutil
import subprocess
import sys
import threading

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import quillmar_c2pa
import quillmar_c2pa._native as native
from conftest import ROOT, SAMPLES, TESTDATA
from containers import make_jpeg, segment
from ocsp import make_ocsp_pki, response, supplied
from pki import make_pki
from quillmar_c2pa import cli
from signer import sign_jpeg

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
PRESENT = 'credentials present, integrity %s, state %s, signer "%s", trust %s'
SAMPLE_SIGNER = "Quillmar Sample Signer"
NOT_VALID = "not_valid_for_supplied_material"
SAMPLE_STRICT_FAILURES = ("com.quillmar.conformance.revocationInformationMissing, "
                          "com.quillmar.conformance.trustedTimeStampMissing")


# The exit status follows validation_state; the summary line names the caveats of a Valid or Trusted
# report and the failures that made a report Invalid.
@pytest.mark.parametrize("asset,args,code,line", [
    (SIGNED, [], 0, PRESENT % ("valid", "Valid", SAMPLE_SIGNER, NOT_VALID) + "; caveats: " + SKIPPED),
    (SIGNED, ["--trust", ROOT_PEM], 0,
     PRESENT % ("valid", "Trusted", SAMPLE_SIGNER, "valid_for_supplied_material") + "; caveats: " + SKIPPED),
    (TAMPERED, [], 1, PRESENT % ("invalid", "Invalid", SAMPLE_SIGNER, NOT_VALID)
     + "; failed: assertion.dataHash.mismatch"),
    # The strict profile's own checks fail: integrity stays valid, the state is Invalid.
    (SIGNED, ["--options", STRICT], 1,
     PRESENT % ("valid", "Invalid", SAMPLE_SIGNER, NOT_VALID) + "; failed: " + SAMPLE_STRICT_FAILURES),
    # An expired signer without a trusted time stamp: Valid with its caveat in the default profile.
    (SIGNED, ["--options", EXPIRED], 0, PRESENT % ("valid", "Valid", SAMPLE_SIGNER, NOT_VALID)
     + "; caveats: claimSignature.outsideValidity, " + SKIPPED),
    (SIGNED, ["--options", STRICT_EXPIRED], 1, PRESENT % ("invalid", "Invalid", SAMPLE_SIGNER, NOT_VALID)
     + "; failed: claimSignature.outsideValidity, " + SAMPLE_STRICT_FAILURES),
    # A revoked signer: the default profile keeps the state Valid, the exit status is 1 all the same.
    ("{revoked}/revoked.jpg", ["--options", "@{revoked}/default.json"], 1,
     PRESENT % ("valid", "Valid", "Quillmar Test Signer", NOT_VALID)
     + "; caveats: signingCredential.ocsp.revoked; the signing certificate is revoked, so the exit status is 1"),
    ("{revoked}/revoked.jpg", ["--options", "@{revoked}/strict.json"], 1,
     PRESENT % ("invalid", "Invalid", "Quillmar Test Signer", NOT_VALID)
     + "; failed: signingCredential.ocsp.revoked, com.quillmar.conformance.trustedTimeStampMissing"),
], ids=["valid", "trusted", "tampered", "strict", "expired", "expired-strict", "revoked", "revoked-strict"])
def test_exit_status_and_summary_follow_the_state(run, revoked, asset, args, code, line):
    asset = asset.replace("{revoked}", str(revoked))
    args = [a.replace("{revoked}", str(revoked)) for a in args]
    out = run("verify", asset, *args)
    assert out.returncode == code, out.stderr
    report = json.loads(out.stdout)
    state = line.split("state ")[1].split(",")[0]
    assert report["validation_state"] == state
    assert out.stderr == ""  # not a terminal: the JSON alone
    out = run("verify", asset, *args, "--quiet")
    assert (out.returncode, out.stdout, out.stderr) == (code, "", "%s: %s\n" % (asset, line))


def test_no_credentials_exit_3(run, unsigned):
    out = run("verify", unsigned)
    assert out.returncode == 3, out.stderr
    report = json.loads(out.stdout)
    assert (report["present"], report["integrity"], report["validation_state"]) == (False, "invalid", "None")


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
    # The command reads the caveats from the report and keeps the few failures that never count
    # itself: on every sample, in both profiles, it finds failures exactly when the state is Invalid.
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
    # Cut short, it is neither DER nor PEM: the module's message and what the file holds.
    (tmp_path / "cut.der").write_bytes(root[:-1])
    out = run("verify", SIGNED, "--trust", str(tmp_path / "cut.der"))
    assert out.returncode == 2
    assert "invalid_trust_material: " in out.stderr and "holds no PEM text and no DER certificate" in out.stderr


@pytest.mark.parametrize("args,message", [
    (["verify", "{missing}"], "cannot read {missing}: No such file"),
    (["verify", "{text}"], "verification_error: verification failed: format extraction failed"),
    (["verify", "{unknown}"], "cannot tell the MIME type"),
    (["verify", "{text}", "--options", '{"x":1}'], "invalid_options: unknown field `x`"),
    (["verify", "{text}", "--mime", "image/x-none"], "unsupported_mime: "),
    (["verify", "{dir}"], "{dir} is a directory"),
    (["verify", "-"], "standard input (-) needs --mime"),
    (["verify", "{signed}", "--options", "@{missing}"], "cannot read options file {missing}"),
    (["verify", "{signed}", "--trust", "{missing}"], "cannot read trust file {missing}"),
    # A file name where PEM text belongs, and PEM text pasted raw into JSON: the module's message, then a hint.
    (["verify", "{signed}", "--options", '{"trust_pem": "{pem}"}'],
     "invalid_trust_material: invalid trust material: no certificates found in PEM input; "
     "trust_pem takes PEM text, not a file name"),
    (["verify", "{signed}", "--trust", "{text}"], "{text} (given with --trust) holds no PEM text"),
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
    ([], "required"),
    (["frobnicate"], "invalid choice"),
    (["telemetry", "maybe"], "invalid choice"),
])
def test_usage_and_input_errors_exit_2(run, tmp_path, args, message):
    text = tmp_path / "notes.jpg"
    text.write_text("not an image\n")
    (tmp_path / "notes.qqq").write_text("x")
    (tmp_path / "options.json").write_text('{"validation_time": "2030-01-01T00:00:00Z"}')
    paths = {"missing": str(tmp_path / "gone.jpg"), "text": str(text), "unknown": str(tmp_path / "notes.qqq"),
             "dir": str(tmp_path), "signed": SIGNED, "pem": ROOT_PEM, "options": str(tmp_path / "options.json")}
    for key, path in paths.items():
        args = [a.replace("{%s}" % key, path) for a in args]
        message = message.replace("{%s}" % key, path)
    out = run(*args)
    assert out.returncode == 2
    assert message in out.stderr
    assert "Traceback" not in out.stderr and out.stdout == ""
    error_lines = [line for line in out.stderr.splitlines() if "error:" in line]
    assert len(error_lines) == 1


def test_mime_type_comes_from_the_extension_unless_given(run, tmp_path):
    jpeg_named_png = tmp_path / "asset.PNG"
    with open(SIGNED, "rb") as f:
        jpeg_named_png.write_bytes(f.read())
    out = run("verify", str(jpeg_named_png))
    assert out.returncode == 2 and "not a valid Png asset" in out.stderr
    assert run("verify", str(jpeg_named_png), "--mime", "image/jpeg").returncode == 0
    out = run("verify", SIGNED, "--mime", "image/png")
    assert out.returncode == 2 and "Png" in out.stderr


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
    # The internal-failure type is made on first use, not a module attribute.
    assert not hasattr(native, "InternalFailure")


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
    assert lines[2]["error"].startswith("verification_error: verification failed: format extraction failed")
    assert lines[3]["error"].startswith("verification_error: verification failed: format extraction failed")
    assert [list(line) for line in lines[1:4]] == [["asset", "report", "error"]] * 3
    assert "%s: cannot read %s" % (gone, gone) in out.stderr


@pytest.mark.parametrize("args", [["verify", SIGNED], ["verify", SIGNED, TAMPERED], ["telemetry", "status"]],
                         ids=["one", "several", "telemetry"])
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


def test_summary_line_on_a_terminal_and_alone_with_quiet(run, env):
    out = run("verify", SIGNED, "--trust", ROOT_PEM, "--quiet")
    assert out.returncode == 0 and out.stdout == ""
    assert out.stderr == ('%s: credentials present, integrity valid, state Trusted, signer "Quillmar Sample Signer", '
                          'trust valid_for_supplied_material; caveats: %s\n' % (SIGNED, SKIPPED))
    # Standard output a terminal: the summary line first, on standard error, then the report.
    primary, secondary = pty.openpty()
    proc = subprocess.Popen(run.command + ["verify", TAMPERED], stdout=secondary, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, env=env)
    os.close(secondary)
    shown = b""
    try:
        while True:
            try:
                chunk = os.read(primary, 65536)
            except OSError:  # the terminal's other side is closed: the command is done
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(primary)
    assert proc.wait(timeout=120) == 1
    assert proc.stderr.read().decode() == (
        '%s: credentials present, integrity invalid, state Invalid, signer "Quillmar Sample Signer", '
        'trust not_valid_for_supplied_material; failed: assertion.dataHash.mismatch\n' % TAMPERED)
    assert json.loads(shown.decode())["integrity"] == "invalid"


def linked_jpeg(path, url):
    """A JPEG whose XMP links to a remote manifest store at `url`."""
    packet = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
              '<rdf:Description xmlns:dcterms="http://purl.org/dc/terms/" '
              'dcterms:provenance="%s"/></rdf:RDF></x:xmpmeta>' % url)
    base = make_jpeg()
    path.write_bytes(base[:2] + segment(0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + packet.encode()) + base[2:])
    return str(path)


REMOTE = "credentials present, integrity invalid, state Invalid, signer unknown, trust not_evaluated; failed: " \
         "manifest.inaccessible; "


def test_summary_line_says_a_remote_manifest_was_not_fetched_offline(run, unsigned, tmp_path):
    linked = linked_jpeg(tmp_path / "linked.jpg", "https://example.com/m.c2pa")
    out = run("verify", linked, unsigned, "-q")
    assert out.returncode == 1
    assert out.stderr.splitlines() == [
        "%s: %sits manifest is remote and was not fetched: this was the offline pass (options {\"online\": true} "
        "fetch the store)" % (linked, REMOTE),
        "%s: no content credentials found (integrity invalid, state None)" % unsigned]


@pytest.fixture
def missing_store():
    """A server on loopback that answers every request with 404."""
    class NotFound(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d/m.c2pa" % server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("options,outcome", [
    ({"online": True, "online_allow_private_networks": True}, "failed: the server answered HTTP 404"),
    ({"online": True}, "blocked: http is not allowed for this request; https is required"),
], ids=["not-found", "refused"])
def test_summary_line_says_why_an_online_fetch_failed(run, tmp_path, missing_store, options, outcome):
    linked = linked_jpeg(tmp_path / "linked.jpg", missing_store)
    out = run("verify", linked, "--options", json.dumps(options), "-q")
    assert out.returncode == 1
    assert out.stderr == "%s: %sonline fetch of remote_manifest %s %s\n" % (linked, REMOTE, missing_store, outcome)


def test_version_and_help(run):
    # Which version that is, installed or from a build folder: test_import.py.
    out = run("--version")
    assert out.returncode == 0 and out.stdout.split()[-1] == quillmar_c2pa.__version__ != "unknown"
    for args in (["--help"], ["verify", "--help"]):
        text = run(*args).stdout
        assert "3  no content credentials found" in text and "docs/USAGE.md" in text
        assert '0  "Valid" or "Trusted"' in text and '1  "Invalid"' in text
        assert "signingCredential.ocsp.revoked" in text and "strict_conformance" in text


def test_telemetry_choice_is_stored_and_shown_without_prompting(run, tmp_path):
    assert run("telemetry", "status").stdout.strip() == "not set"
    assert run("telemetry", "off").returncode == 0
    out = run("telemetry", "status")
    assert (out.returncode, out.stdout.strip(), out.stderr) == (0, "off", "")
    assert json.loads((tmp_path / "config" / "c2pa.json").read_text()) == {"telemetry_enabled": False}
    run("telemetry", "on")
    assert run("telemetry", "status").stdout.strip() == "on"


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
    shutil.copy(os.path.join(ROOT, "scripts", "demo.sh"), repo / "scripts" / "demo.sh")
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
