#!/usr/bin/env bash
# Sets up, builds, and verifies one asset, printing the report and then its
# summary line, so that the verdict is the last thing on the screen. Without
# arguments it verifies the bundled sample (samples/signed.jpg) with the
# sample's own root as trust anchor, so its validation_state is "Trusted".
#   scripts/demo.sh [ASSET [MIME]]   (ASSET relative to where it is called;
#                                     MIME defaults to the one of ASSET's extension)
# The command is then .venv/bin/quillmar-c2pa (README.md says how to put it on PATH).
# The set-up and the build write to build/logs/demo/; while they run, one line says how far
# they have come. JOBS sets the parallel jobs of the build (default: the CPUs).
set -euo pipefail
# The asset is named from where the script was called; the rest runs at the root.
if [ $# -ge 1 ] && [ "$1" != - ] && [[ $1 != /* ]]; then
  set -- "$PWD/$1" "${@:2}"
fi
cd "$(dirname "$0")/.."
# shellcheck source=common.sh
. scripts/common.sh
logs=build/logs/demo
rm -rf "$logs"
mkdir -p "$logs"
report=$(mktemp)
trap 'stop_watching >&2; rm -f "$report"' EXIT
# The steps speak on standard error: standard output is the report's. The set-up's own lines say
# what it is doing.
export STEP_SHOWN=setup
for name in setup build; do
  # The set-up may ask for a password: the progress line stays off while it runs.
  [ "$name" = build ] && start_watching "$logs" "$SECONDS" >&2
  if ! step "$name" "scripts/$name.sh" >&2; then
    stop_watching >&2
    if [ "$name" != setup ]; then
      echo "---- last 40 lines of $logs/$name.log" >&2
      tail -n 40 "$logs/$name.log" >&2
    fi
    exit 2
  fi
done
stop_watching >&2
if [ $# -eq 0 ]; then
  args=(verify samples/signed.jpg --trust samples/sample-root.pem)
else
  args=(verify "$1")
  if [ $# -ge 2 ]; then args+=(--mime "$2"); fi
fi
# Standard output a file: the report alone; the summary line comes after it, from --quiet.
status=0
.venv/bin/quillmar-c2pa "${args[@]}" >"$report" || status=$?
cat "$report"
if [ "$status" != 2 ]; then
  .venv/bin/quillmar-c2pa "${args[@]}" --quiet || true
fi
exit "$status"
