"""The quillmar-c2pa command, run as a user runs it: exit codes, one-line errors, the stored preference."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import quillmar_c2pa._native as native
from conftest import TESTDATA

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
SCRIPT = os.path.join(os.path.dirname(sys.executable), "quillmar-c2pa")


def commands():
    found = [[sys.executable, "-m", "quillmar_c2pa"]]
    # The console script exists once the wheel is installed into this environment.
    if os.access(SCRIPT, os.X_OK):
        found.append([SCRIPT])
    return found


@pytest.fixture(params=commands(), ids=lambda c: os.path.basename(c[-1]))
def run(request, tmp_path):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, QUILLMAR_C2PA_CONFIG_DIR=str(tmp_path / "config"))
    env.pop("QUILLMAR_C2PA_TELEMETRY", None)

    def go(*args):
        return subprocess.run(request.param + list(args), capture_output=True, text=True, env=env,
                              stdin=subprocess.DEVNULL, timeout=120)
    return go


def sample(name):
    path = os.path.join(TESTDATA, name)
    if not os.path.exists(path):
        pytest.skip("sample files are not beside this checkout")
    return path


@pytest.mark.parametrize("name,code,integrity", [
    ("adobe-20220124-CA.jpg", 0, "valid"),
    ("adobe-20220124-E-dat-CA.jpg", 1, "invalid"),  # tampered image data
    ("adobe-20220124-A.jpg", 1, "invalid"),  # no credentials at all
])
def test_verify_exit_codes_follow_integrity(run, name, code, integrity):
    out = run("verify", sample(name))
    assert out.returncode == code, out.stderr
    assert json.loads(out.stdout)["integrity"] == integrity


def test_mime_type_comes_from_the_extension_unless_given(run, tmp_path):
    jpeg_named_png = tmp_path / "asset.PNG"
    with open(sample("adobe-20220124-CA.jpg"), "rb") as f:
        jpeg_named_png.write_bytes(f.read())
    out = run("verify", str(jpeg_named_png))
    assert out.returncode == 2 and "not a valid Png asset" in out.stderr
    assert run("verify", str(jpeg_named_png), "--mime", "image/jpeg").returncode == 0
    out = run("verify", sample("adobe-20220124-CA.jpg"), "--mime", "image/png")
    assert out.returncode == 2 and "Png" in out.stderr


@pytest.mark.parametrize("args,message", [
    (["verify", "{missing}"], "cannot read"),
    (["verify", "{text}"], "verification_error: verification failed: format extraction failed"),
    (["verify", "{unknown}"], "cannot tell the MIME type"),
    (["verify", "{text}", "--options", '{"x":1}'], "invalid_options: unknown field `x`"),
    (["verify", "{text}", "--mime", "image/x-none"], "unsupported_mime: "),
    ([], "required"),
    (["frobnicate"], "invalid choice"),
    (["telemetry", "maybe"], "invalid choice"),
])
def test_usage_and_input_errors_exit_2_with_one_line(run, tmp_path, args, message):
    text = tmp_path / "notes.jpg"
    text.write_text("not an image\n")
    (tmp_path / "notes.qqq").write_text("x")
    paths = {"missing": str(tmp_path / "gone.jpg"), "text": str(text), "unknown": str(tmp_path / "notes.qqq")}
    for key, path in paths.items():
        args = [a.replace("{%s}" % key, path) for a in args]
    out = run(*args)
    assert out.returncode == 2
    assert message in out.stderr
    assert "Traceback" not in out.stderr
    error_lines = [line for line in out.stderr.splitlines() if "error:" in line]
    assert len(error_lines) == 1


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
