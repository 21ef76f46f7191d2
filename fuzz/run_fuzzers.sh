#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time.
# Usage: fuzz/run_fuzzers.sh [SECONDS_PER_TARGET] [TARGET...]   (default 30 s, both targets)
# Environment: BUILD_DIR (default <repo>/build-fuzz), JOBS (default 2).
# New inputs go to a work copy of the corpus, crashes to $BUILD_DIR/fuzz-artifacts/TARGET/.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
shift || true
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(fields_fuzz run_fuzz)
build="${BUILD_DIR:-$repo/build-fuzz}"
jobs="${JOBS:-2}"

command -v clang++ >/dev/null || { echo "run_fuzzers: clang++ is needed" >&2; exit 2; }
CXX=clang++ cmake -S "$repo" -B "$build" -DKITPRUNE_FUZZ=ON -DKITPRUNE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}" -j"$jobs" >/dev/null

failed=0
for target in "${targets[@]}"; do
  case "$target" in
    fields_fuzz) seeds=fields dict=fields.dict max_len=2200 ;;
    run_fuzz) seeds=run dict=run.dict max_len=16384 ;;
    *) echo "run_fuzzers: unknown target $target" >&2; exit 2 ;;
  esac
  work="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$work" "$artifacts"
  cp -n "$repo/fuzz/corpus/$seeds"/* "$work"/ 2>/dev/null || true
  log="$build/fuzz-$target.log"
  echo "== $target for ${seconds}s (log $log)"
  # The run target makes and removes a directory per input; keep it in one process so that
  # a property failure stops the run with the input saved.
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -max_len="$max_len" -dict="$repo/fuzz/$dict" -artifact_prefix="$artifacts/" \
      -print_final_stats=1 "$work" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+ +DONE' "$log" | tail -2 || true
  else
    failed=1
    echo "!! $target stopped on a finding:"
    grep -E 'ERROR|property failed|SUMMARY|Test unit written' "$log" | head -10 || true
  fi
done
exit "$failed"
