#!/usr/bin/env bash
# Runs the tests and ends with one line per suite and an overall PASS or FAIL.
#   scripts/test.sh            one build (C++ tests and the module), then the C++
#                              and the Python tests
#   scripts/test.sh --full     also the C++ tests under AddressSanitizer and UBSan,
#                              the exit test with the module under them, a short
#                              fuzzing run on that same build, and a package built
#                              from a bare copy of the repository, and the manylinux wheel
#                              (scripts/wheel.sh) checked and run from a fresh venv (what CI runs)
#   --no-setup                 skip scripts/setup.sh (packages and .venv present)
# Build progress and each suite's output go to build/logs/test/<time>/<suite>.log, a
# folder for each run (build/logs/test/latest is the last; the newest ten are kept, and
# the demo's build/logs/demo/ is never touched); a failing suite's log is shown. While suites run, one line says how far each has come (on a
# terminal kept up to date, elsewhere every PROGRESS_SECONDS, default 30). JOBS sets
# the parallel jobs (default: the CPUs). The Python tests, which run on one core, run
# beside the other suites.
# Without ../shared beside the checkout it says first which tests skip.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
full=0
setup=1
for arg in "$@"; do
  case $arg in
    --full) full=1 ;;
    --no-setup) setup=0 ;;
    *) echo "usage: scripts/test.sh [--full] [--no-setup]" >&2; exit 2 ;;
  esac
done
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
runs=$root/build/logs/test
run=$(date -u +%Y%m%d-%H%M%S)
while [ -e "$runs/$run" ]; do run=$(date -u +%Y%m%d-%H%M%S)-$RANDOM; done
logs=$runs/$run
shown=build/logs/test/$run
mkdir -p "$logs"
ln -sfn "$run" "$runs/latest"
# The newest ten runs stay; the names sort by their time.
find "$runs" -mindepth 1 -maxdepth 1 -type d -name '20*' | sort | head -n -10 | while read -r old; do rm -rf "$old"; done
export PATH="$root/.venv/bin:$PATH"
# shellcheck source=common.sh
. scripts/common.sh
start_all=$SECONDS

# skip NAME REASON: a suite that cannot run here.
skip() {
  echo "SKIP 0 $2" >"$logs/$1.result"
  say "$1: SKIP ($2)"
}

# What a suite's log says it ran.
counts() {
  local log=$logs/$1.log
  case $1 in
    *c++*) grep -Eo '[0-9]+% tests passed.* out of [0-9]+' "$log" | tail -1 ;;
    *python* | *exit* | package-check | wheel)
      grep -E '[0-9]+ (passed|failed|errors?)' "$log" | tail -1 | sed 's/=//g; s/^ *//; s/ *$//' ;;
    fuzz*) grep -E '^fuzz: ([0-9]+ targets|failed)' "$log" | tail -1 ;;
  esac
  return 0
}

# The tests a suite skipped, with their reasons, from its log.
skipped() {
  local log=$logs/$1.log
  case $1 in
    *c++*) grep -E '\*\*\*Skipped|Not Run' "$log" | sed "s/^/  $1: skipped: /" ;;
    *python* | *exit* | package-check | wheel) grep -E '^SKIPPED' "$log" | sed "s/^/  $1: /" ;;
  esac
  return 0
}

# The module of a build folder laid out as an importable package in DIR/py.
lay_out_module() {
  local dir=$1 version
  mkdir -p "$dir/py/quillmar_c2pa"
  cp python/quillmar_c2pa/*.py python/quillmar_c2pa/*.pyi python/quillmar_c2pa/py.typed "$dir/py/quillmar_c2pa/"
  cp docs/USAGE.md "$dir/py/quillmar_c2pa/USAGE.md"
  version=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml | head -1)
  printf '__version__ = "%s"\n' "$version" >"$dir/py/quillmar_c2pa/_version.py"
  cp "$(find "$dir/src/module" -maxdepth 1 -name '_native*.so' | head -1)" "$dir/src/module/libquillmar_http.so" \
    "$dir/py/quillmar_c2pa/"
}

# The flags of the demo's build (scripts/build.sh), which leaves this one only the tests to compile.
build_plain() {
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_DEBUG_INFO=OFF \
    -DQUILLMAR_BUILD_TESTS=ON -DQUILLMAR_BUILD_MODULE=ON -DQUILLMAR_WERROR=ON \
    -DPython_EXECUTABLE="$root/.venv/bin/python" &&
    cmake --build build/test -j "$jobs" && lay_out_module build/test
}

cpp_tests() { ctest --test-dir "$1" -j "$jobs" --output-on-failure; }

python_tests() {
  # The sanitized exit test runs in the full run, with the sanitized module.
  PYTHONPATH="$root/build/test/py" python -m pytest -q -rs -p no:cacheprovider tests/python -k "not sanitized"
}

# libFuzzer's runtime comes with clang; without it the sanitizer build has no fuzz targets.
have_libfuzzer() {
  local probe found
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
  clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1
  found=$?
  rm -rf "$probe"
  return $found
}

# One sanitizer build serves the C++ tests, the sanitized module and the fuzz targets:
# QUILLMAR_FUZZ instruments the libraries for libFuzzer (fuzzer-no-link) as well.
build_asan() {
  CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMAR_SANITIZE=ON \
    -DQUILLMAR_FUZZ="$1" -DQUILLMAR_BUILD_TESTS=ON -DQUILLMAR_BUILD_MODULE=ON -DQUILLMAR_WERROR=ON \
    -DPython_EXECUTABLE="$root/.venv/bin/python" &&
    cmake --build build/asan -j "$jobs" && lay_out_module build/asan
}

asan_cpp_tests() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 cpp_tests build/asan
}

sanitized_exit_test() {
  PYTHONPATH="$root/build/test/py" QUILLMAR_ASAN_PY="$root/build/asan/py" python -m pytest -q -p no:cacheprovider \
    tests/python/test_shutdown.py -k sanitized
}

# The suites after the build that use every core, one after the other.
native_suites() {
  step c++-tests cpp_tests build/test
  [ "$full" = 1 ] || return 0
  local fuzz=OFF
  have_libfuzzer && fuzz=ON
  if step asan-build build_asan "$fuzz"; then
    step asan-c++-tests asan_cpp_tests
    step asan-exit-test sanitized_exit_test
    if [ "$fuzz" = ON ]; then
      step fuzz-smoke env FUZZ_BUILD=build/asan scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
    else
      skip fuzz-smoke "clang cannot link libFuzzer here (libclang-rt-dev)"
    fi
  else
    for s in asan-c++-tests asan-exit-test fuzz-smoke; do skip "$s" "the sanitizer build failed"; done
  fi
}

# The wheel for another machine, checked by auditwheel and run from a fresh venv.
wheel_suite() {
  scripts/wheel.sh build/wheelhouse &&
    QUILLMAR_WHEEL="$(find "$root/build/wheelhouse" -name 'quillmar_c2pa-*manylinux*.whl' | head -1)" PYTHONPATH="$root/build/test/py" python -m pytest -q -rs -p no:cacheprovider \
      tests/python/test_wheel.py
}

# The suites that run on one core (and the package check's and the wheel's own builds) beside them.
python_suites() {
  step python-tests python_tests
  [ "$full" = 1 ] || return 0
  step package-check scripts/package-check.sh
  step wheel wheel_suite
}

suites=(build c++-tests python-tests)
[ "$full" = 1 ] && suites+=(asan-build asan-c++-tests asan-exit-test fuzz-smoke package-check wheel)

scripts/shared-skips.sh
if [ "$setup" = 1 ]; then
  suites=(setup "${suites[@]}")
  STEP_SHOWN=setup step setup scripts/setup.sh
fi
# What the running steps have done so far, while they run; from here on, since the set-up
# step may ask for a password.
trap stop_watching EXIT
start_watching "$logs" "$start_all"
# After the set-up step, which installs the cache on a new machine.
use_ccache "$root"
if [ ! -f "$logs/setup.result" ] || grep -q '^PASS' "$logs/setup.result"; then
  if step build build_plain; then
    native_suites &
    native=$!
    python_suites &
    wait "$native" "$!"
  fi
fi
stop_watching

echo
failed=0
for name in "${suites[@]}"; do
  if [ -f "$logs/$name.result" ]; then
    read -r verdict took reason <"$logs/$name.result"
  else
    verdict=SKIP took=0 reason="an earlier step failed"
  fi
  [ "$verdict" = FAIL ] && failed=1
  if [ "$verdict" = FAIL ]; then
    echo "---- $name: last 80 lines of $shown/$name.log"
    tail -n 80 "$logs/$name.log"
    echo "----"
  fi
done
for name in "${suites[@]}"; do
  [ -f "$logs/$name.log" ] && skipped "$name"
done
echo "== summary (logs in $shown/)"
for name in "${suites[@]}"; do
  if [ -f "$logs/$name.result" ]; then
    read -r verdict took reason <"$logs/$name.result"
  else
    verdict=SKIP took=0 reason="an earlier step failed"
  fi
  if [ "$verdict" = SKIP ]; then
    printf '%-16s %s  %s\n' "$name" SKIP "$reason"
  else
    printf '%-16s %s  %s  %s\n' "$name" "$verdict" "$(minutes "$took")" "$(counts "$name")"
  fi
done
if [ "$failed" = 0 ]; then
  echo "PASS  ($(minutes $((SECONDS - start_all))) in all)"
else
  echo "FAIL  ($(minutes $((SECONDS - start_all))) in all)"
fi
exit "$failed"
