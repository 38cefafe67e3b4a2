#!/usr/bin/env bash
# Sets up, builds, and verifies one asset, printing the report. Without
# arguments it verifies the bundled sample (samples/signed.jpg) with the
# sample's own root as trust anchor, so its validation_state is "Trusted".
#   scripts/demo.sh [ASSET [MIME]]   (ASSET relative to where it is called;
#                                     MIME defaults to the one of ASSET's extension)
set -euo pipefail
# The asset is named from where the script was called; the rest runs at the root.
if [ $# -ge 1 ] && [ "$1" != - ] && [[ $1 != /* ]]; then
  set -- "$PWD/$1" "${@:2}"
fi
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
if [ $# -eq 0 ]; then
  exec .venv/bin/quillmar-c2pa verify samples/signed.jpg --trust samples/sample-root.pem
fi
args=(verify "$1")
if [ $# -ge 2 ]; then args+=(--mime "$2"); fi
exec .venv/bin/quillmar-c2pa "${args[@]}"
