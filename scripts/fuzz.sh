#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time each; any crash, leak or
# time-out fails the run. The time per target is FUZZ_SECONDS (or the first
# argument), cut so that all targets together stay within FUZZ_TOTAL_SECONDS.
# JOBS targets run at a time. By default it builds the targets optimised in build/fuzz; FUZZ_BUILD names a
# build folder already configured with QUILLMAR_FUZZ (scripts/test.sh --full
# passes its sanitizer build), where only the targets are built.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-20}}
total=${FUZZ_TOTAL_SECONDS:-300}
jobs=${JOBS:-$(nproc)}
build=${FUZZ_BUILD:-build/fuzz}
names=()
for src in fuzz/fuzz_*.cpp; do names+=("$(basename "$src" .cpp)"); done
if [ -z "${FUZZ_BUILD:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_FUZZ=ON \
    -DQUILLMAR_BUILD_TESTS=OFF -DQUILLMAR_WERROR=ON >/dev/null
fi
cmake --build "$build" -j "$jobs" --target "${names[@]}"
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
if [ "${#targets[@]}" -gt 0 ] && [ $((seconds * ${#targets[@]})) -gt "$total" ]; then
  seconds=$((total / ${#targets[@]}))
  [ "$seconds" -ge 1 ] || seconds=1
fi
# One target per job at a time; each its own corpus copy and log.
run_target() {
  local t=$1 name corpus work
  name=$(basename "$t")
  corpus=fuzz/corpus/${name#fuzz_}
  work=$build/fuzz-corpus/$name
  mkdir -p "$work"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=0 \
    -artifact_prefix="$build/" "$work" 2>"$build/$name.log" || { echo "fuzz: $name failed"; tail -50 "$build/$name.log"; return 1; }
}
running=()
failed=0
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  run_target "$t" &
  running+=($!)
  if [ "${#running[@]}" -ge "$jobs" ]; then
    wait "${running[0]}" || failed=1
    running=("${running[@]:1}")
  fi
done
for p in "${running[@]}"; do wait "$p" || failed=1; done
[ "$failed" = 0 ] || exit 1
echo "fuzz: ${#targets[@]} targets, no crash"
