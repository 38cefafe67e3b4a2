#!/usr/bin/env bash
# Builds the package the way a user gets it: an sdist from a copy of the
# repository with nothing beside it (so the tree alone must build), a wheel
# from that sdist, installed into a fresh virtual environment, the command run
# on the bundled sample, and the command's and the import's tests run from the
# bare copy (where the tests that need ../shared say that they skip).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/repo" "$work/dist"
tar --exclude=./build --exclude=./.venv --exclude=./.git --exclude='./fuzz/corpus/*/crash-*' -cf - . |
  tar -xf - -C "$work/repo"
py=$root/.venv/bin/python
# pip unpacks the sdist below TMPDIR: with the compiler cache's base there, paths in the
# wheel's build are the same from run to run, and an unchanged tree compiles from the cache.
mkdir "$work/tmp"
export TMPDIR=$work/tmp CCACHE_BASEDIR=$work
export PATH="$root/.venv/bin:$PATH"

echo "package: sdist, and a wheel built from it"
"$py" -m build -q --sdist --no-isolation --outdir "$work/dist" "$work/repo" >/dev/null
"$py" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps -w "$work/dist" "$work"/dist/*.tar.gz

echo "package: install into a fresh virtual environment"
"${PYTHON:-python3}" -m venv "$work/fresh"
"$work/fresh/bin/pip" install -q --disable-pip-version-check --no-index "$work"/dist/*.whl
cd "$work"
export QUILLMAR_C2PA_CONFIG_DIR=$work/config
test "$("$work/fresh/bin/quillmar-c2pa" telemetry status </dev/null)" = "not set"
sample=$root/../shared/testdata/public/adobe-20220124-CA.jpg
if [ -f "$sample" ]; then
  "$work/fresh/bin/quillmar-c2pa" verify "$sample" </dev/null >/dev/null
fi
"$work/fresh/bin/python" -c 'import quillmar_c2pa._native as n, json; assert len(json.loads(n.extensions_json())) == 81'

echo "package: the bundled sample, verified as scripts/demo.sh does"
repo=$work/repo
"$work/fresh/bin/quillmar-c2pa" verify "$repo/samples/signed.jpg" --trust "$repo/samples/sample-root.pem" \
  </dev/null >"$work/report.json"
"$py" -c 'import json, sys; s = json.load(open(sys.argv[1]))["validation_state"]; assert s == "Trusted", s' \
  "$work/report.json"

echo "package: the command's, the library's and the import's tests from the bare copy, with the installed wheel"
(cd "$repo" && scripts/shared-skips.sh)
site=$("$work/fresh/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
# The library's tests check its hints with mypy, which needs the wheel's py.typed and _native.pyi.
PYTHONPATH=$site "$py" -m pytest -q -p no:cacheprovider "$repo/tests/python/test_cli.py" \
  "$repo/tests/python/test_library.py" "$repo/tests/python/test_import.py" "$repo/tests/python/test_samples.py" |
  tee "$work/pytest.out"
grep -q "SKIPPED .*sample assets not found" "$work/pytest.out"
echo "package: ok"
