"""What pytest says about tests that did not run: a file skipped whole names the tests in it."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

SKIPPED_FILE = '''
import pytest
pytest.skip("no sample assets here", allow_module_level=True)

def test_first():
    pass

@pytest.mark.parametrize("x", [1, 2])
def test_second(x):
    pass

class TestGroup:
    def test_inside(self):
        pass
'''


def test_a_file_skipped_whole_names_its_tests(tmp_path):
    # Run from another folder than the root, as scripts/package-check.sh does.
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    (tmp_path / "tests").mkdir()
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "tests" / "test_needs_samples.py").write_text(SKIPPED_FILE)
    (tmp_path / "tests" / "test_plain.py").write_text("def test_runs():\n    pass\n")
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "conftest", "-p", "no:cacheprovider",
                          str(tmp_path / "tests")], capture_output=True, text=True, env=env,
                         cwd=tmp_path / "elsewhere", timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert "SKIPPED whole file tests/test_needs_samples.py (Skipped: no sample assets here): 3 tests: " \
           "test_first, test_second, TestGroup::test_inside" in lines, out.stdout
    # pytest's own line with the reason stays.
    assert any(line.startswith("SKIPPED [1] ") and "test_needs_samples.py" in line and "no sample assets here" in line
               for line in lines), out.stdout
