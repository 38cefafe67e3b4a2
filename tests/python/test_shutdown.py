"""The interpreter may exit while daemon threads are inside a verification.

A thread that takes the interpreter lock back after finalisation has begun is
ended by the interpreter; the process must still exit cleanly. Short calls in
a tight loop make the threads cross the lock often, so the window is hit in
nearly every run of the old code (it aborted in 29 of 30 runs).
"""

import os
import subprocess
import sys

import pytest

import quillmar_c2pa._native as native
from test_module_surface import other_interpreters

RUNS_HERE = 24
RUNS_ELSEWHERE = 6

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


def _run(exe, tmp_path):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root, QUILLMAR_C2PA_TELEMETRY="off",
               QUILLMAR_C2PA_CONFIG_DIR=str(tmp_path))
    return subprocess.run([exe, "-c", SCRIPT], capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL, timeout=60)


@pytest.mark.parametrize("exe,runs", [(sys.executable, RUNS_HERE)] +
                         [(exe, RUNS_ELSEWHERE) for exe in other_interpreters()])
def test_exit_while_daemon_threads_verify(exe, runs, tmp_path):
    for _ in range(runs):
        out = _run(exe, tmp_path)
        assert out.returncode == 0, (exe, out.returncode, out.stderr[-2000:])
        assert "terminate" not in out.stderr, (exe, out.stderr[-2000:])
