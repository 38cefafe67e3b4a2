#!/usr/bin/env bash
# Sets up, builds, and verifies one asset, printing the report and then its
# summary line, so that the verdict is the last thing on the screen. Without
# arguments it verifies the bundled sample (samples/signed.jpg) with the
# sample's own root as trust anchor, so its validation_state is "Trusted".
#   scripts/demo.sh [ASSET [MIME]]   (ASSET relative to where it is called;
#                                     MIME defaults to the one of ASSET's extension)
# The command is then .venv/bin/quillmar-c2pa (README.md says how to put it on PATH).
set -euo pipefail
# The asset is named from where the script was called; the rest runs at the root.
if [ $# -ge 1 ] && [ "$1" != - ] && [[ $1 != /* ]]; then
  set -- "$PWD/$1" "${@:2}"
fi
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
if [ $# -eq 0 ]; then
  args=(verify samples/signed.jpg --trust samples/sample-root.pem)
else
  args=(verify "$1")
  if [ $# -ge 2 ]; then args+=(--mime "$2"); fi
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# Standard output a file: the report alone; the summary line comes after it, from --quiet.
status=0
.venv/bin/quillmar-c2pa "${args[@]}" >"$report" || status=$?
cat "$report"
if [ "$status" != 2 ]; then
  .venv/bin/quillmar-c2pa "${args[@]}" --quiet || true
fi
exit "$status"
