"""The check of the unity groups (cmake/unity_groups.py) on sources that meet and ones that do not."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "cmake" / "unity_groups.py"

# Each source names its helper in an anonymous namespace of the project's namespace.
HELPER_INT = "namespace quillmar { namespace { int helper(int v) { return v + 1; } } int a(int v) { return helper(v); } }\n"
HELPER_LONG = "namespace quillmar { namespace { long helper(long v) { return v; } } long b(long v) { return helper(v); } }\n"
HELPER_INT_AGAIN = "namespace quillmar { namespace { int helper(int v) { return v + 1; } } int c(int v) { return helper(v); } }\n"
# Calls a helper of the same name that another source exports: in one unit, the anonymous one
# of the first source would win the call.
CALLS_EXPORTED = "namespace quillmar { long helper(long v); long d(int v) { return helper(v); } }\n"
# Lambdas, which each compiler names by their place, are no helper names.
OTHER = ("namespace quillmar { namespace { int other(int v) { return v; } auto twice = [](int v) { return 2 * v; }; }"
         " int e(int v) { return other(twice(v)) + [](int w) { return w; }(v); } }\n")
USING = "namespace detail { int f(); }\nusing namespace detail;\nint g() { return f(); }\n"


# The check reads the objects of either compiler (the sanitizer build's is clang's).
@pytest.fixture(params=["c++", "clang++"])
def compiler(request):
    if shutil.which(request.param) is None or shutil.which("nm") is None:
        pytest.skip(f"no {request.param} or nm here")
    return request.param


def build(tmp_path, sources, groups, compiler="c++"):
    entries = []
    for name, text in sources.items():
        src = tmp_path / name
        src.write_text(text)
        obj = f"{name}.o"
        subprocess.run([compiler, "-std=c++20", "-O0", "-c", str(src), "-o", str(tmp_path / obj)], check=True)
        entries.append({"directory": str(tmp_path), "file": str(src), "output": obj, "command": "c++"})
    (tmp_path / "compile_commands.json").write_text(json.dumps(entries))
    lines = [f"qm_x {' '.join(str(tmp_path / s) for s in g)}" for g in groups]
    (tmp_path / "unity_groups.txt").write_text("\n".join(lines) + "\n")
    return subprocess.run([sys.executable, str(TOOL), "check", str(tmp_path)], capture_output=True, text=True)


@pytest.mark.parametrize(
    "sources, clash",
    [
        # An overload of another signature: compiles as one unit, calls may move.
        ({"a.cpp": HELPER_INT, "b.cpp": HELPER_LONG}, "quillmar::helper"),
        # An internal helper of the name another source of the group calls from outside.
        ({"a.cpp": HELPER_INT, "d.cpp": CALLS_EXPORTED}, "quillmar::helper"),
        # A file-scope using-directive reaches the sources after it.
        ({"a.cpp": HELPER_INT, "u.cpp": USING}, "using-directive"),
        # Helpers of different names, or the same one twice (which fails the compile itself): no clash.
        ({"a.cpp": HELPER_INT, "e.cpp": OTHER}, None),
        ({"e.cpp": OTHER, "f.cpp": OTHER.replace("other", "another").replace("int e(", "long f(")
          .replace("[](int v)", "[](long v)")}, None),
        ({"a.cpp": HELPER_INT, "c.cpp": HELPER_INT_AGAIN}, None),
    ],
)
def test_check_names_the_helpers_that_meet_in_a_group(tmp_path, compiler, sources, clash):
    result = build(tmp_path, sources, [list(sources)], compiler)
    if clash is None:
        assert result.returncode == 0, result.stdout + result.stderr
        assert "no clash" in result.stdout
    else:
        assert result.returncode == 1, result.stdout + result.stderr
        assert clash in result.stdout


def test_sources_in_different_groups_may_share_names(tmp_path):
    sources = {"a.cpp": HELPER_INT, "b.cpp": HELPER_LONG, "e.cpp": OTHER}
    result = build(tmp_path, sources, [["a.cpp", "e.cpp"]])
    assert result.returncode == 0, result.stdout


def test_a_grouped_source_without_an_object_is_an_error(tmp_path):
    result = build(tmp_path, {"a.cpp": HELPER_INT}, [["a.cpp", "missing.cpp"]])
    assert result.returncode != 0
    assert "no object of" in result.stdout + result.stderr
