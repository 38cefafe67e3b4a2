"""The quillmar-c2pa command, run as a user runs it, on the bundled samples: exit codes, errors, the
summary line, trust from a file, standard input, several assets, a closed pipe, the stored preference."""

import importlib.metadata
import json
import os
import pty
import shutil
import subprocess
import sys

import pytest

import quillmar_c2pa
import quillmar_c2pa._native as native
from conftest import SAMPLES
from containers import make_jpeg, segment

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
SCRIPT = os.path.join(os.path.dirname(sys.executable), "quillmar-c2pa")
SIGNED = os.path.join(SAMPLES, "signed.jpg")
TAMPERED = os.path.join(SAMPLES, "tampered.jpg")
ROOT_PEM = os.path.join(SAMPLES, "sample-root.pem")


def commands():
    found = [[sys.executable, "-m", "quillmar_c2pa"]]
    # The console script exists once the wheel is installed into this environment.
    if os.access(SCRIPT, os.X_OK):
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


@pytest.mark.parametrize("asset,code,integrity,state", [
    (SIGNED, 0, "valid", "Valid"),  # intact, signer not among the anchors
    (TAMPERED, 1, "invalid", "Invalid"),  # one byte of image data changed
    (None, 3, "invalid", "None"),  # no credentials at all
])
def test_exit_codes_follow_the_verdict(run, unsigned, asset, code, integrity, state):
    out = run("verify", asset or unsigned)
    assert out.returncode == code, out.stderr
    report = json.loads(out.stdout)
    assert (report["integrity"], report["validation_state"]) == (integrity, state)
    assert out.stderr == ""  # not a terminal: the JSON alone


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
    paths = {"missing": str(tmp_path / "gone.jpg"), "text": str(text), "unknown": str(tmp_path / "notes.qqq"),
             "dir": str(tmp_path), "signed": SIGNED, "pem": ROOT_PEM}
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
    out = run("verify", SIGNED, unsigned)
    assert out.returncode == 3
    lines = out.stdout.splitlines()
    assert [json.loads(line)["present"] for line in lines] == [True, False]
    out = run("verify", TAMPERED, SIGNED, unsigned)
    assert out.returncode == 1 and len(out.stdout.splitlines()) == 3
    # An asset that cannot be verified keeps its line (null) and makes the exit status 2.
    out = run("verify", SIGNED, str(tmp_path / "gone.jpg"), TAMPERED)
    assert out.returncode == 2
    assert [line if line == "null" else json.loads(line)["integrity"] for line in out.stdout.splitlines()] == [
        "valid", "null", "invalid"]
    assert "gone.jpg" in out.stderr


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
                          'trust valid_for_supplied_material\n' % SIGNED)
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
        'trust not_valid_for_supplied_material\n' % TAMPERED)
    assert json.loads(shown.decode())["integrity"] == "invalid"


def test_summary_line_says_a_remote_manifest_was_not_fetched_offline(run, unsigned, tmp_path):
    packet = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
              '<rdf:Description xmlns:dcterms="http://purl.org/dc/terms/" '
              'dcterms:provenance="https://example.com/m.c2pa"/></rdf:RDF></x:xmpmeta>')
    base = make_jpeg()
    linked = tmp_path / "linked.jpg"
    linked.write_bytes(base[:2] + segment(0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + packet.encode()) + base[2:])
    out = run("verify", str(linked), unsigned, "-q")
    assert out.returncode == 1
    assert out.stderr.splitlines() == [
        "%s: credentials present, integrity invalid, state Invalid, signer unknown, trust not_evaluated; its "
        "manifest is remote and was not fetched: this was the offline pass (options {\"online\": true} fetch the "
        "store)" % linked,
        "%s: no content credentials found (integrity invalid, state None)" % unsigned]


def test_version_and_help(run):
    out = run("--version")
    assert out.returncode == 0 and out.stdout.split()[-1] == quillmar_c2pa.__version__
    try:
        assert quillmar_c2pa.__version__ == importlib.metadata.version("quillmar-c2pa")
    except importlib.metadata.PackageNotFoundError:
        assert quillmar_c2pa.__version__ == "unknown"
    for args in (["--help"], ["verify", "--help"]):
        text = run(*args).stdout
        assert "3  no content credentials found" in text and "docs/USAGE.md" in text


def test_telemetry_choice_is_stored_and_shown_without_prompting(run, tmp_path):
    assert run("telemetry", "status").stdout.strip() == "not set"
    assert run("telemetry", "off").returncode == 0
    out = run("telemetry", "status")
    assert (out.returncode, out.stdout.strip(), out.stderr) == (0, "off", "")
    assert json.loads((tmp_path / "config" / "c2pa.json").read_text()) == {"telemetry_enabled": False}
    run("telemetry", "on")
    assert run("telemetry", "status").stdout.strip() == "on"


def test_console_script_is_installed_with_the_wheel():
    if shutil.which("quillmar-c2pa", path=os.path.dirname(sys.executable)) is None:
        pytest.skip("module loaded from a build folder, not an installed wheel")
    assert os.access(SCRIPT, os.X_OK)
