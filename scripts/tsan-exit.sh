#!/usr/bin/env bash
# The interpreter exits while daemon threads verify, with the module under
# ThreadSanitizer: a static destroyed by an exit handler under a running call
# (or any other race at exit) is a report, and fails the run. Builds the
# module in its own folder (default build/tsan) and, beside it, an interpreter
# with the runtime linked in (the runtime cannot be preloaded into python, as
# the ASan one is), then runs the exit test with both.
#   scripts/tsan-exit.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/tsan}
py=$PWD/.venv/bin/python
TSAN=1 scripts/dev-module.sh "$dir"
dir=$(cd "$dir" && pwd)
var() { "$py" -c "import sysconfig; print(sysconfig.get_config_var('$1'))"; }
echo 'extern "C" int Py_BytesMain(int, char**); int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }' |
  clang++ -x c++ - -fsanitize=thread -O1 -L"$(var LIBDIR)" -lpython"$(var LDVERSION)" -Wl,-rpath,"$(var LIBDIR)" \
    -o "$dir/python-tsan"
QUILLMAR_TSAN_PY="$dir/py" QUILLMAR_TSAN_PYTHON="$dir/python-tsan" \
  "$py" -m pytest -q tests/python/test_shutdown.py -k thread_sanitized
