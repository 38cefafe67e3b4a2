#!/usr/bin/env bash
# Builds the wheel and installs it into .venv. The sources are compiled as scripts/test.sh
# compiles them (build type, warnings, no debug information, compiler cache), so that whichever
# of the two runs second takes them from the cache; the tests are the test command's alone.
# JOBS sets the parallel jobs (default: the CPUs). The build's own output, with its step count
# ("[12/248] ..."), goes to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=common.sh
. scripts/common.sh
use_ccache "$PWD"
# The compilers CMake takes by default, as the test build does: the wheel build would take the ones
# Python was built with (g++ for c++), and the cache would not know them as the same.
export CC=${CC:-cc} CXX=${CXX:-c++}
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)}
.venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation --force-reinstall --no-deps \
  -C cmake.build-type=RelWithDebInfo -C cmake.define.QUILLMAR_DEBUG_INFO=OFF -C cmake.define.QUILLMAR_WERROR=ON .
