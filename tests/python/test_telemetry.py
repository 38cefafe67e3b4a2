"""Failure telemetry through the module: the event a failed verification posts
(to a collector on 127.0.0.1) and the consent prompt on a terminal."""
import http.server
import json
import os
import pty
import select
import subprocess
import sys
import threading
import time

import pytest

from quillmar_c2pa import _native
from containers import flip_byte, image_data_offset, make_jpeg
import signer


class Collector:
    def __init__(self):
        self.posts = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.posts.append((self.path, self.headers.get("Content-Type"), body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()
        self.endpoint = f"http://127.0.0.1:{self.httpd.server_address[1]}/api/v1/sdk-validation-failures"

    def wait_for(self, count, seconds=5):
        deadline = time.monotonic() + seconds
        while len(self.posts) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return [json.loads(body) for _, _, body in self.posts]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def collector(monkeypatch, tmp_path):
    monkeypatch.delenv("QUILLMAR_C2PA_TELEMETRY", raising=False)
    monkeypatch.delenv("QUILLMAR_C2PA_ONLINE", raising=False)
    monkeypatch.setenv("QUILLMAR_C2PA_CONFIG_DIR", str(tmp_path))
    c = Collector()
    yield c
    c.close()


def options(endpoint, **telemetry):
    return json.dumps({"telemetry": {"enabled": True, "endpoint": endpoint, **telemetry}})


def tampered_jpeg():
    signed = signer.sign_jpeg()
    return flip_byte(signed.asset, image_data_offset(signed.asset)), signed.trust_pem


def test_only_failed_verifications_are_posted_in_order(collector):
    signed = signer.sign_jpeg()
    asset, trust_pem = tampered_jpeg()
    # Nothing is sent for an intact asset.
    intact = json.loads(_native.verify_bytes(signed.asset, "image/jpeg", json.dumps(
        {"trust_pem": signed.trust_pem, "telemetry": {"enabled": True, "endpoint": collector.endpoint}})))
    assert intact["integrity"] != "invalid"
    report = json.loads(_native.verify_bytes(asset, "image/jpeg", json.dumps(
        {"trust_pem": trust_pem, "telemetry": {"enabled": True, "endpoint": collector.endpoint,
                                               "sdk_name": "pytest-suite"}})))
    assert report["integrity"] == "invalid"
    with pytest.raises(ValueError, match="^verification_error: "):
        _native.verify_bytes(b"", "IMAGE/JPEG", options(collector.endpoint))
    events = collector.wait_for(2)
    assert len(events) == 2
    codes = sorted({e["code"] for e in report["validation_results"]["failure"]})[:8]
    assert list(events[0]) == ["schema_version", "sdk_name", "sdk_version", "profile", "mime_type", "failure_kind",
                               "status_codes"]
    assert events[0] == {"schema_version": "1.0", "sdk_name": "pytest-suite", "sdk_version": "1.1.0",
                         "profile": "c2pa-2.4", "mime_type": "image/jpeg", "failure_kind": "invalid_provenance",
                         "status_codes": codes}
    assert events[1]["failure_kind"] == "verification_error"
    assert events[1]["mime_type"] == "image/jpeg" and events[1]["status_codes"] == ["verification_error"]
    assert events[1]["sdk_name"] == "quillmar-c2pa"
    assert {(p, t) for p, t, _ in collector.posts} == {("/api/v1/sdk-validation-failures", "application/json")}


def test_telemetry_off_or_unqualified_errors_send_nothing(collector):
    asset, trust_pem = tampered_jpeg()
    off = json.dumps({"trust_pem": trust_pem, "telemetry": {"enabled": False, "endpoint": collector.endpoint}})
    _native.verify_bytes(asset, "image/jpeg", off)
    with pytest.raises(ValueError, match="^unsupported_mime: "):
        _native.verify_bytes(asset, "text/x-nothing", options(collector.endpoint))
    # A marker event: once it arrives, the queue has passed everything before it.
    with pytest.raises(ValueError, match="^verification_error: "):
        _native.verify_bytes(b"", "image/jpeg", options(collector.endpoint, sdk_name="marker"))
    events = collector.wait_for(1)
    assert [e["sdk_name"] for e in events] == ["marker"]


def run_on_terminal(tmp_path, answer, preference_text=None, plant=None):
    """Runs one verify call with standard input and standard error on a pseudo
    terminal, answers the prompt, and returns what the terminal showed.
    `plant(path)` puts something other than a file at the preference's name."""
    if preference_text is not None:
        (tmp_path / "c2pa.json").write_text(preference_text)
    if plant is not None:
        plant(tmp_path / "c2pa.json")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMAR_C2PA_")}
    env["QUILLMAR_C2PA_CONFIG_DIR"] = str(tmp_path)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    code = ("import sys, json; from quillmar_c2pa import _native; from containers import make_jpeg; "
            "r = json.loads(_native.verify_bytes(make_jpeg(), 'image/jpeg', '{}')); "
            "sys.stdout.write(r['integrity'])")
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=slave, stderr=slave, stdout=subprocess.PIPE,
                            env=env)
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + 20
    answered = False
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            if not answered and b"[y/N] " in shown:
                os.write(master, answer)
                answered = True
            if proc.poll() is not None and not ready:
                break
        out, _ = proc.communicate(timeout=20)
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
    return shown.decode(), out.decode()


@pytest.mark.parametrize("answer, enabled", [(b"  YES \n", True), (b"nope\n", False)])
def test_prompt_asks_once_and_saves_the_answer(tmp_path, answer, enabled):
    shown, out = run_on_terminal(tmp_path, answer)
    assert out == "invalid"  # the call went on after the prompt
    assert shown.startswith("Help improve Quillmar's free C2PA detection?")
    assert "Enable failure telemetry? [y/N] " in shown
    word = "enabled" if enabled else "disabled"
    assert f"Failure telemetry {word}. Change this later with `quillmar-c2pa telemetry on|off`." in shown
    assert json.loads((tmp_path / "c2pa.json").read_text()) == {"telemetry_enabled": enabled}
    # Stored now: the next call on a terminal asks nothing.
    shown, _ = run_on_terminal(tmp_path, b"y\n")
    assert shown == ""


@pytest.mark.parametrize("text, plant, warning", [
    ('{"telemetry_enabled": false, "more": 1}', None, "invalid telemetry preference file: "),
    # A FIFO is not waited on (its open would wait for a writer): the call goes on at once.
    (None, lambda p: os.mkfifo(p), "could not read or write telemetry preference: the preference file is not a "
                                   "regular file"),
    (None, lambda p: os.symlink("/dev/zero", p), "could not read or write telemetry preference: the preference "
                                                 "file is a symbolic link, which is not followed"),
], ids=["invalid", "fifo", "link"])
def test_unreadable_preference_warns_then_asks(tmp_path, text, plant, warning):
    shown, out = run_on_terminal(tmp_path, b"\n", preference_text=text, plant=plant)
    assert out == "invalid"
    first_line = shown.splitlines()[0]
    assert first_line.startswith("warning: " + warning)
    assert "Enable failure telemetry? [y/N] " in shown
    # The answer is stored in a file of its own, in place of what stood there.
    assert not (tmp_path / "c2pa.json").is_symlink()
    assert json.loads((tmp_path / "c2pa.json").read_text()) == {"telemetry_enabled": False}
