"""Importing the package: what it loads, and the version it reports."""

import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys

import quillmar_c2pa._native as native
from conftest import ROOT

PACKAGE = os.path.dirname(os.path.abspath(native.__file__))
PROBE = ("import json, sys, quillmar_c2pa; print(json.dumps({'metadata': 'importlib.metadata' in sys.modules, "
         "'version': quillmar_c2pa.__version__, 'file': quillmar_c2pa.__file__}))")


def test_module_loads():
    assert native.__name__ == "quillmar_c2pa._native"
    assert isinstance(native.__all__, list)


def fresh_import(package_root):
    env = dict(os.environ, PYTHONPATH=package_root)
    out = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def source_version():
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        return re.search(r'^version = "([^"]+)"$', f.read(), re.M).group(1)


def installed_distribution(package_file):
    """The installed distribution that the imported package comes from, or None (a build folder)."""
    try:
        dist = importlib.metadata.distribution("quillmar-c2pa")
    except importlib.metadata.PackageNotFoundError:
        return None
    ours = os.path.realpath(str(dist.locate_file("quillmar_c2pa/__init__.py")))
    return dist if ours == os.path.realpath(package_file) else None


def test_import_reads_no_metadata_and_gives_the_version():
    got = fresh_import(os.path.dirname(PACKAGE))
    assert got["metadata"] is False
    # An installed wheel: its own version. A build folder (scripts/dev-module.sh): pyproject.toml's.
    dist = installed_distribution(got["file"])
    assert got["version"] == (dist.version if dist is not None else source_version())


def test_a_package_without_its_version_file_says_unknown(tmp_path):
    copy = tmp_path / "quillmar_c2pa"
    shutil.copytree(PACKAGE, copy, ignore=shutil.ignore_patterns("_version.py", "__pycache__"))
    got = fresh_import(str(tmp_path))
    assert (got["metadata"], got["version"]) == (False, "unknown")
    assert got["file"] == str(copy / "__init__.py")
