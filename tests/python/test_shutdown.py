"""The interpreter may exit while daemon threads are inside a verification.

A thread that takes the interpreter lock back after finalisation has begun is
ended by the interpreter; the process must still exit cleanly, and nothing a
thread still verifying reads may be freed under it while the process tears
down (OpenSSL's state, the digests and curves fetched once, the built-in
trust lists). Short calls in a tight loop make the threads cross the lock
often; a large signed asset keeps them inside a verification, hashing, while
the main thread exits. Where the interpreter initialised OpenSSL before the
module, OpenSSL's exit cleanup still runs and waits for the calls in flight,
so the exit handlers run alongside whole calls. Under ASan/UBSan
(QUILLMAR_ASAN_PY names the package folder of that build) a use-after-free
at exit is then reported in nearly every run, instead of corrupting the heap
now and then. Under ThreadSanitizer (scripts/tsan-exit.sh: QUILLMAR_TSAN_PY
names the package folder of that build, QUILLMAR_TSAN_PYTHON the interpreter
with the runtime linked in) so is a read of a static that an exit handler
destroys under a running call.
"""

import json
import os
import subprocess
import sys

import pytest

import quillmar_c2pa._native as native
from containers import make_jpeg
from signer import sign_jpeg
from test_module_surface import other_interpreters

RUNS_HERE = 24
RUNS_ELSEWHERE = 6
# Exits at a spread of delays, so that the teardown meets the threads at
# every stage of a call.
DELAYS_MS = (50, 60, 70, 80, 90, 100, 110, 120, 130, 140)
AT_ONCE = 10
ASAN_PY = os.environ.get("QUILLMAR_ASAN_PY")
TSAN_PY = os.environ.get("QUILLMAR_TSAN_PY")
TSAN_PYTHON = os.environ.get("QUILLMAR_TSAN_PYTHON")

SCRIPT = r"""
import threading, time
import quillmar_c2pa._native as n
data = b"hello world\n" * 5000
def loop():
    while True:
        n.verify_bytes(data, "text/plain", "{}")
for _ in range(6):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
"""

# argv: asset path, options path, delay in seconds, "hashlib" to let the
# interpreter initialise OpenSSL (with its exit-time cleanup) before the module.
LARGE_ASSET_SCRIPT = r"""
import json, sys, threading, time
if sys.argv[4] == "hashlib":
    import hashlib
    hashlib.sha256(b"").digest()
import quillmar_c2pa._native as n
with open(sys.argv[1], "rb") as f:
    data = f.read()
with open(sys.argv[2]) as f:
    choices = json.load(f)
def loop(options):
    while True:
        n.verify_bytes(data, "image/jpeg", options)
for i in range(4):
    threading.Thread(target=loop, args=(choices[i % len(choices)],), daemon=True).start()
time.sleep(float(sys.argv[3]))
"""

# argv: asset path, delay in seconds. A daemon thread's batches are at work as the process exits, and the
# main thread's own batch, half taken, is closed as the interpreter tears its module down.
BATCH_SCRIPT = r"""
import sys, threading, time
import quillmar_c2pa as q
with open(sys.argv[1], "rb") as f:
    data = f.read()
def loop():
    while True:
        for _ in q.verify_many([data] * 9, jobs=3, mime="image/jpeg"):
            pass
threading.Thread(target=loop, daemon=True).start()
held = q.verify_many([data] * 9, jobs=2, mime="image/jpeg")
next(held)
time.sleep(float(sys.argv[2]))
"""


def _env(tmp_path, package_root, sanitized=False):
    """sanitized: False, True (ASan/UBSan) or "thread"."""
    env = dict(os.environ, PYTHONPATH=package_root, QUILLMAR_C2PA_TELEMETRY="off",
               QUILLMAR_C2PA_CONFIG_DIR=str(tmp_path))
    if sanitized == "thread":
        # The daemon threads are meant to be running still as the process ends.
        env.update(TSAN_OPTIONS="report_thread_leaks=0:exitcode=66")
    elif sanitized:
        runtime = subprocess.run(["clang", "-print-file-name=libclang_rt.asan-x86_64.so"], capture_output=True,
                                 text=True, check=True).stdout.strip()
        # Leaving process-wide state to the end of the process is intended.
        env.update(LD_PRELOAD=runtime, ASAN_OPTIONS="detect_leaks=0:symbolize=0",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    return env


def _installed_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))


def _run(exe, tmp_path):
    return subprocess.run([exe, "-c", SCRIPT], capture_output=True, text=True, env=_env(tmp_path, _installed_root()),
                          stdin=subprocess.DEVNULL, timeout=60)


@pytest.mark.parametrize("exe,runs", [(sys.executable, RUNS_HERE)] +
                         [(exe, RUNS_ELSEWHERE) for exe in other_interpreters()])
def test_exit_while_daemon_threads_verify(exe, runs, tmp_path):
    for _ in range(runs):
        out = _run(exe, tmp_path)
        assert out.returncode == 0, (exe, out.returncode, out.stderr[-2000:])
        assert "terminate" not in out.stderr, (exe, out.stderr[-2000:])


# A call made while the interpreter finalises (here from a finaliser run as
# the main module is torn down) is refused before it starts; the same call
# made before runs.
LATE_CALL_SCRIPT = r"""
import os
import quillmar_c2pa._native as n
class Late:
    def __init__(self):
        self.n, self.os = n, os
    def __del__(self):
        try:
            self.n.verify_bytes(b"hello", "text/plain", "{}")
            self.os.write(1, b"ran\n")
        except ValueError as e:
            self.os.write(1, str(e).encode() + b"\n")
late = Late()
late.__del__()
"""


@pytest.mark.parametrize("exe", [sys.executable] + other_interpreters())
def test_call_during_finalisation_is_refused(exe, tmp_path):
    out = subprocess.run([exe, "-c", LATE_CALL_SCRIPT], capture_output=True, text=True,
                         env=_env(tmp_path, _installed_root()), stdin=subprocess.DEVNULL, timeout=60)
    assert out.returncode == 0, (exe, out.stderr[-2000:])
    assert out.stdout.splitlines() == ["ran", "verification_error: verification failed: the interpreter is exiting"]


@pytest.fixture(scope="module")
def large_asset(tmp_path_factory):
    """A signed JPEG of about 50 MB, and option sets for the built-in lists and
    for a caller's trust anchors."""
    folder = tmp_path_factory.mktemp("large")
    signed = sign_jpeg("ES256", jpeg=make_jpeg(2048, 1600))
    choices = ["{}", json.dumps({"trust_pem": signed.trust_pem})]
    # The calls do reach the hashing of the whole asset and the trust check.
    report = json.loads(native.verify_bytes(signed.asset, "image/jpeg", choices[1]))
    success = [e["code"] for e in report["validation_results"]["success"]]
    assert "assertion.dataHash.match" in success and report["validation_state"] == "Trusted"
    asset, options = folder / "asset.jpg", folder / "options.json"
    asset.write_bytes(signed.asset)
    options.write_text(json.dumps(choices))
    return asset, options


def _run_exits(exe, env, runs):
    """runs: (label, arguments after -c) of one interpreter each, AT_ONCE at a time."""
    failures = []
    for start in range(0, len(runs), AT_ONCE):
        batch = [(label, subprocess.Popen([exe, "-c", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                          stdin=subprocess.DEVNULL, env=env, text=True))
                 for label, args in runs[start:start + AT_ONCE]]
        for label, proc in batch:
            _, err = proc.communicate(timeout=120)
            if proc.returncode != 0 or "Sanitizer" in err or "runtime error" in err or "terminate" in err:
                failures.append((label, proc.returncode, err[-3000:]))
    assert not failures, (exe, len(failures), failures[:2])


def _exit_at_spread_of_delays(exe, package_root, sanitized, large_asset, tmp_path, rounds):
    asset, options = large_asset
    runs = [((delay, first), [LARGE_ASSET_SCRIPT, str(asset), str(options), str(delay / 1000), first])
            for _ in range(rounds) for delay in DELAYS_MS for first in ("module", "hashlib")]
    runs += [((delay, "batch"), [BATCH_SCRIPT, str(asset), str(delay / 1000)]) for delay in DELAYS_MS]
    _run_exits(exe, _env(tmp_path, package_root, sanitized), runs)


@pytest.mark.parametrize("exe,rounds", [(sys.executable, 2)] + [(exe, 1) for exe in other_interpreters()])
def test_exit_while_daemon_threads_verify_large_asset(exe, rounds, large_asset, tmp_path):
    _exit_at_spread_of_delays(exe, _installed_root(), False, large_asset, tmp_path, rounds)


@pytest.mark.skipif(not ASAN_PY, reason="needs the ASan/UBSan build of the module (QUILLMAR_ASAN_PY)")
def test_exit_while_daemon_threads_verify_large_asset_sanitized(large_asset, tmp_path):
    _exit_at_spread_of_delays(sys.executable, ASAN_PY, True, large_asset, tmp_path, 1)


# The short calls start often, so an exit meets one reading the MIME and
# scope tables; the large asset meets them inside the hashing and trust check.
@pytest.mark.skipif(not (TSAN_PY and TSAN_PYTHON),
                    reason="needs the ThreadSanitizer build of the module (QUILLMAR_TSAN_PY, QUILLMAR_TSAN_PYTHON)")
def test_exit_while_daemon_threads_verify_thread_sanitized(large_asset, tmp_path):
    _run_exits(TSAN_PYTHON, _env(tmp_path, TSAN_PY, "thread"), [(run, [SCRIPT]) for run in range(RUNS_HERE)])
    _exit_at_spread_of_delays(TSAN_PYTHON, TSAN_PY, "thread", large_asset, tmp_path, 1)
