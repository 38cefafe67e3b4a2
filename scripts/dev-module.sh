#!/usr/bin/env bash
# Builds the extension module in its own build folder and lays out an
# importable package there, for running pytest without installing:
#   scripts/dev-module.sh build/mine && PYTHONPATH=build/mine/py .venv/bin/python -m pytest tests/python
# SANITIZE=1 builds it with clang under ASan/UBSan, by default as a Debug build
# like the C++ tests' one, so that their build folder can be reused (BUILD_TYPE
# overrides); python must then preload the runtime:
#   LD_PRELOAD=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
# TSAN=1 builds it with clang under ThreadSanitizer (libclang_rt.tsan-x86_64.so
# to preload); scripts/tsan-exit.sh runs the exit test with it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?build folder}
export PATH="$PWD/.venv/bin:$PATH"
if [[ ${SANITIZE:-0} == 1 ]]; then
  export CC=clang CXX=clang++
  extra=(-DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}" -DQUILLMAR_SANITIZE=ON)
elif [[ ${TSAN:-0} == 1 ]]; then
  export CC=clang CXX=clang++
  extra=(-DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DQUILLMAR_TSAN=ON -DQUILLMAR_BUILD_TESTS=OFF
    -DQUILLMAR_WERROR=ON)
else
  extra=(-DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DQUILLMAR_BUILD_TESTS=OFF)
fi
cmake -S . -B "$dir" -G Ninja -DQUILLMAR_BUILD_MODULE=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  "${extra[@]}" >/dev/null
cmake --build "$dir" --target _native -j "${JOBS:-$(nproc)}"
mkdir -p "$dir/py/quillmar_c2pa"
cp python/quillmar_c2pa/*.py python/quillmar_c2pa/*.pyi python/quillmar_c2pa/py.typed "$dir/py/quillmar_c2pa/"
# What the wheel ships beside the code: the guide that --help names.
cp docs/USAGE.md "$dir/py/quillmar_c2pa/USAGE.md"
# What the wheel build generates: the version of pyproject.toml.
version=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml | head -1)
printf '__version__ = "%s"\n' "${version:?no version in pyproject.toml}" >"$dir/py/quillmar_c2pa/_version.py"
so=$(find "$dir/src/module" -maxdepth 1 -name '_native*.so' | head -1)
# The HTTP client library goes beside the module, which loads it from there.
cp "$so" "$dir/src/module/libquillmar_http.so" "$dir/py/quillmar_c2pa/"
