#!/usr/bin/env bash
# Times command-line removals on a large set against the floor of a durable write. Both runs
# are measured, each started after a `sync`, interleaved, medians taken:
#   new base  kitprune big out NAME   floor: the six output files, each copied once inside the
#                                     kernel (copy_file_range) and flushed (fsync)
#   in place  kitprune big big NAME   floor: the three files the run rewrites (.b01 .b02 .b05),
#                                     each copied once beside the old file, flushed and renamed
#                                     over it (the old file's blocks and pages are freed), then
#                                     the directory flushed: what any safe in-place writer pays
# For each it reports run/floor, the bytes the run wrote to the device (write_bytes minus
# cancelled_write_bytes of /proc/PID/io, read by the parent before it reaps the run) against
# the output files' size, and peak memory; then the system calls of a new-base run and of a
# demo-size run (strace -c -f), and the CPU time of the search for the application at the
# middle of the large set (bench/search_bench.cc, where the build has it).
#
# Usage: bench/run_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR holds kitprune and kitset (default <repo>/build; build it Release, with
#   -DKITPRUNE_BENCH=ON for the search); WORK_DIR is where the sets are made (default a fresh
#   directory under /tmp, removed at the end unless KEEP=1). RUNS (default 5): measured runs
#   of each kind.
# Goals, each printed beside its figure (exit status 1 when one is missed): run/floor <= 1.05
# (new base), <= 1.3 (in place); bytes written <= 1.00 x the output files (to two decimals:
# the commit record and the directory's blocks are a few KiB); peak memory <= 4 MiB; a
# demo-size in-place run makes at most 211 system calls; the search takes at most 10 ms CPU.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
work="${2:-$(mktemp -d /tmp/kitprune-bench-XXXXXX)}"
runs="${RUNS:-5}"
kitprune="$build/kitprune"
kitset="$build/kitset"
for tool in "$kitprune" "$kitset" strace python3 "${CXX:-c++}"; do
  command -v "$tool" >/dev/null || { echo "run_bench: $tool is needed" >&2; exit 2; }
done
mkdir -p "$work"
cleanup() { [[ "${KEEP:-0}" == 1 ]] || rm -rf "$work"; }
trap cleanup EXIT

floor="$work/floor_copy"
io_run="$work/io_run"
"${CXX:-c++}" -O2 -std=c++20 -o "$floor" "$repo/bench/floor_copy.cc"
"${CXX:-c++}" -O2 -std=c++20 -o "$io_run" "$repo/bench/io_run.cc"
size_of() { stat -c %s "$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { awk -v f="$1" '{ for (i = 1; i < NF; ++i) if ($i == f) print $(i + 1) }'; }
verdicts=0

pristine="$work/pristine"
mkdir -p "$pristine"
name=$(python3 "$repo/bench/make_big_set.py" "$kitset" "$pristine" big 1)
echo "== set: .b01 $(size_of "$pristine/big.b01") B, .b02 $(size_of "$pristine/big.b02") B," \
  ".b03 $(size_of "$pristine/big.b03") B, .b04 $(size_of "$pristine/big.b04") B," \
  ".b05 $(size_of "$pristine/big.b05") B, .b06 $(size_of "$pristine/big.b06") B; removing $name"

new="$work/new" place="$work/place"
mkdir -p "$new" "$place"
cp "$pristine"/big.* "$new/"

# One measured run: "wall S written B rss K status N" on standard output.
measure() {  # DIRECTORY COMMAND...
  local d="$1"; shift
  sync
  (cd "$d" && "$io_run" "$@" 2>&1 >/dev/null) | tail -n 1
}

new_outputs=(b01 b02 b03 b04 b05 b06)
place_outputs=(b01 b02 b05)
: >"$work/new.txt"; : >"$work/new_floor.txt"; : >"$work/place.txt"; : >"$work/place_floor.txt"
for (( i = 0; i <= runs; ++i )); do  # run 0 warms the caches and is not counted
  rm -f "$new"/out.* "$new"/floor.*
  line=$(measure "$new" "$kitprune" big out "$name")
  [[ $(field status <<<"$line") == 0 ]] || { echo "run_bench: the new-base run failed" >&2; exit 1; }
  (( i > 0 )) && echo "$line" >>"$work/new.txt"
  pairs=()
  for e in "${new_outputs[@]}"; do pairs+=("out.$e" "floor.$e"); done
  line=$(measure "$new" "$floor" "${pairs[@]}")
  (( i > 0 )) && echo "$line" >>"$work/new_floor.txt"

  rm -f "$place"/*
  cp "$pristine"/big.* "$place/"
  line=$(measure "$place" "$kitprune" big big "$name")
  [[ $(field status <<<"$line") == 0 ]] || { echo "run_bench: the in-place run failed" >&2; exit 1; }
  (( i > 0 )) && echo "$line" >>"$work/place.txt"
  files=()
  for e in "${place_outputs[@]}"; do files+=("big.$e"); done
  line=$(measure "$place" "$floor" --in-place "${files[@]}")
  (( i > 0 )) && echo "$line" >>"$work/place_floor.txt"
done

# A series of in-place runs on one set, each removing another application: from the second
# on, each commit drops the generation that the run before it kept (see kitset undo).
series="$work/series"
mkdir -p "$series"
cp "$pristine"/big.* "$series/"
: >"$work/series.txt"
for (( i = 1; i <= runs + 1; ++i )); do
  line=$(measure "$series" "$kitprune" big big "$(printf 'APP%06d' "$i")")
  [[ $(field status <<<"$line") == 0 ]] || { echo "run_bench: an in-place run of the series failed" >&2; exit 1; }
  (( i > 1 )) && echo "$line" >>"$work/series.txt"
done
[[ -e "$series/.big.kitprune-prev" ]] || { echo "run_bench: the series kept no generation" >&2; exit 1; }

# The runs must have done their work: one record less in .b01, copies in place.
want=$(( $(size_of "$pristine/big.b01") - 82 ))
for f in "$new/out.b01" "$place/big.b01"; do
  [[ $(size_of "$f") -eq $want ]] || { echo "run_bench: $f has the wrong size" >&2; exit 1; }
done
cmp -s "$pristine/big.b04" "$new/out.b04" || { echo "run_bench: out.b04 differs" >&2; exit 1; }
cmp -s "$new/out.b01" "$place/big.b01" || { echo "run_bench: the two runs differ" >&2; exit 1; }

report() {  # WHAT RUNS FLOOR LIMIT OUTPUT_BYTES
  local what="$1" run_file="$2" floor_file="$3" limit="$4" output="$5"
  local run_wall floor_wall ratio written rss
  run_wall=$(field wall <"$run_file" | median)
  floor_wall=$(field wall <"$floor_file" | median)
  # The ratio of each interleaved pair, then their median.
  ratio=$(paste <(field wall <"$run_file") <(field wall <"$floor_file") |
    awk '{ printf "%.4f\n", $1 / $2 }' | median)
  written=$(field written <"$run_file" | median)
  rss=$(field rss <"$run_file" | sort -n | tail -n 1)
  local share
  share=$(awk -v a="$written" -v b="$output" 'BEGIN { printf "%.2f", a / b }')
  printf '%s: run %.3f s, floor %.3f s, run/floor %.2f (goal <= %s; medians of %d)\n' \
    "$what" "$run_wall" "$floor_wall" "$ratio" "$limit" "$runs"
  printf '  written %d B for %d B of output: %s x (goal <= 1.00); floor wrote %d B\n' \
    "$written" "$output" "$share" "$(field written <"$floor_file" | median)"
  printf '  peak memory %d KiB (largest of the runs; goal <= 4096 KiB)\n' "$rss"
  awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(sprintf("%.2f", r) + 0 > l) }' &&
    { echo "  !! run/floor above $limit"; verdicts=1; }
  awk -v s="$share" 'BEGIN { exit !(s + 0 > 1.00) }' &&
    { echo "  !! bytes written above 1.00 x output"; verdicts=1; }
  (( rss > 4096 )) && { echo "  !! peak memory above 4 MiB"; verdicts=1; }
  return 0
}
new_bytes=0; for e in "${new_outputs[@]}"; do new_bytes=$(( new_bytes + $(size_of "$new/out.$e") )); done
place_bytes=0; for e in "${place_outputs[@]}"; do place_bytes=$(( place_bytes + $(size_of "$place/big.$e") )); done
report "new base" "$work/new.txt" "$work/new_floor.txt" 1.05 "$new_bytes"
report "in place" "$work/place.txt" "$work/place_floor.txt" 1.3 "$place_bytes"
printf 'in-place series: %.3f s a run, each dropping the generation of the one before (median of %d)\n' \
  "$(field wall <"$work/series.txt" | median)" "$runs"

# System calls: the totals of strace -c -f, and the lines that move or flush data.
calls() {  # DIRECTORY LABEL COMMAND...
  local d="$1" label="$2"; shift 2
  (cd "$d" && strace -c -f -o "$work/strace.txt" "$@" >/dev/null)
  total=$(awk '$NF == "total" { print ($4 ~ /^[0-9]+$/ ? $4 : $3) }' "$work/strace.txt")
  echo "$label: $total system calls"
  grep -E ' (read|write|pread64|pwrite64|copy_file_range|sync_file_range|fsync|fdatasync|ftruncate|openat|rename|renameat2)$' \
    "$work/strace.txt" | awk '{ printf "    %-16s %s\n", $NF, ($4 ~ /^[0-9]+$/ ? $4 : $3) }'
}
rm -f "$new"/out.* "$new"/floor.*
calls "$new" "new-base run" "$kitprune" big out "$name"
demo="$work/demo"
mkdir -p "$demo"
"$kitset" build "$repo/demo/qv3.set" "$demo/qv3" >/dev/null
calls "$demo" "demo-size run (demo/qv3.set)" "$kitprune" qv3 out EDITOR
cp "$demo"/qv3.* "$work/" && "$kitset" build "$repo/demo/qv3.set" "$demo/qv3" --force >/dev/null
calls "$demo" "demo-size run in place (goal <= 211)" "$kitprune" qv3 qv3 EDITOR
(( total > 211 )) && { echo "  !! more than 211 system calls in place"; verdicts=1; }
: >"$work/demo.txt"
for (( i = 0; i < 20; ++i )); do
  rm -f "$demo"/out.*
  measure "$demo" "$kitprune" qv3 out EDITOR >>"$work/demo.txt"
done
printf 'demo-size run: %.4f s (median of 20)\n' "$(field wall <"$work/demo.txt" | median)"

# The search for the application at the middle of the large set, on its own.
search_bench="$build/bench/search_bench"
if [[ -x "$search_bench" ]]; then
  cpu=$("$search_bench" --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
print("%.2f" % (b["cpu_time"] * scale))')
  echo "search for the record at the middle (APP250000): $cpu ms CPU (goal <= 10 ms)"
  awk -v c="$cpu" 'BEGIN { exit !(c + 0 > 10) }' && { echo "  !! the search takes more than 10 ms"; verdicts=1; }
else
  echo "search: not measured ($search_bench is built with -DKITPRUNE_BENCH=ON)"
fi
exit "$verdicts"
