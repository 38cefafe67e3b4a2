#!/usr/bin/env bash
# Says whether ../shared (the sample assets beside the checkout) is there and,
# when it is not, which tests will skip for want of it: the C++ tests that
# read it and the Python test files that do (ctest and pytest then name each
# skipped test with its reason).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -d ../shared/testdata/public ]; then
  exit 0
fi
echo "note: ../shared/testdata is not beside this checkout ($(cd .. && pwd)/shared); these tests skip:"
cpp=$(awk '/^TEST(_F)?\(/ { t = $0; sub(/^TEST(_F)?\(/, "", t); sub(/\).*/, "", t); sub(/, */, ".", t) }
           /QM_SHARED_DIR/ && t != "" { print t; t = "" }' tests/cpp/*.cpp | sort -u | tr '\n' ' ')
py=$(grep -l 'TESTDATA\|SHARED' tests/python/test_*.py | xargs -n1 basename | tr '\n' ' ')
echo "  C++: ${cpp:-none}"
echo "  Python (all or some of their cases): ${py:-none}"
