#!/usr/bin/env bash
# Sets up, then runs every test: the C++ tests (plain and under ASan/UBSan),
# the Python tests through the installed module, and a short fuzzing smoke run.
# Without ../shared beside the checkout it says first which tests skip; ctest
# and pytest then name each skipped test with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/shared-skips.sh
scripts/setup.sh
export PATH="$root/.venv/bin:$PATH"
jobs=$(nproc)

echo "== C++ tests"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_BUILD_TESTS=ON -DQUILLMAR_WERROR=ON \
  >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test -j "$jobs" --output-on-failure

echo "== C++ tests under AddressSanitizer and UBSan"
CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMAR_SANITIZE=ON \
  -DQUILLMAR_BUILD_TESTS=ON -DQUILLMAR_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure

echo "== Python tests"
scripts/build.sh
# The sanitized exit test has its own step below.
.venv/bin/python -m pytest -q tests/python -k "not sanitized"

echo "== Exit while daemon threads verify, module under AddressSanitizer and UBSan"
# Reuses the C++ tests' ASan build: only the module is added.
SANITIZE=1 scripts/dev-module.sh build/asan
QUILLMAR_ASAN_PY="$root/build/asan/py" .venv/bin/python -m pytest -q tests/python/test_shutdown.py -k sanitized

echo "== Package from a bare copy of the repository"
scripts/package-check.sh

echo "== Fuzzing smoke"
scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
