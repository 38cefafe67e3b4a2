#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time each; any crash, leak or
# time-out fails the run. The time per target is FUZZ_SECONDS (or the first
# argument), cut so that all targets together stay within FUZZ_TOTAL_SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-20}}
total=${FUZZ_TOTAL_SECONDS:-300}
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_FUZZ=ON \
  -DQUILLMAR_BUILD_TESTS=OFF -DQUILLMAR_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
shopt -s nullglob
targets=(build/fuzz/fuzz/fuzz_*)
if [ "${#targets[@]}" -gt 0 ] && [ $((seconds * ${#targets[@]})) -gt "$total" ]; then
  seconds=$((total / ${#targets[@]}))
  [ "$seconds" -ge 1 ] || seconds=1
fi
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus=fuzz/corpus/${name#fuzz_}
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=0 \
    -artifact_prefix=build/fuzz/ "$work" 2>build/fuzz/$name.log || { tail -50 build/fuzz/$name.log; exit 1; }
done
echo "fuzz: ${#targets[@]} targets, no crash"
