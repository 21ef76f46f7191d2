#!/usr/bin/env bash
# Times command-line removals on a large set against the floor of a durable write. Each run
# is measured against its floor, each started after a `sync`, interleaved, medians taken. The
# floors copy each file inside the kernel (copy_file_range) in steps handed to the disk at
# once (sync_file_range), flush it (fsync), rename it over its target (an old file's blocks
# and pages are freed), and flush the directory (bench/floor_copy.cc):
#   new base  kitprune big out NAME   floor: the six output files
#   in place  kitprune big big NAME   floor: the three files the run rewrites (.b01 .b02 .b05)
# Each in two states. Steady, as a user's runs follow one another: new base over the output
# set of the run before (its generation standing), in place on one set whose runs each remove
# another application (each commit drops the generation that the run before kept). Fresh: no
# output set before, or a fresh copy of the set. For each it reports run/floor, the bytes the
# run wrote to the device (write_bytes minus cancelled_write_bytes of /proc/PID/io, read by
# the parent before it reaps the run) against the output files' size, and peak memory; then
# the system calls of a new-base run and of a demo-size run (strace -c -f), and the CPU time
# of the search for the application at the middle of the large set (bench/search_bench.cc,
# where the build has it).
#
# Usage: bench/run_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR holds kitprune and kitset (default <repo>/build; build it Release, with
#   -DKITPRUNE_BENCH=ON for the search); WORK_DIR is where the sets are made (default a fresh
#   directory under /tmp, removed at the end unless KEEP=1). RUNS (default 5): measured runs
#   of each kind. DIVISOR (default 1): the large set's counts divided by it (8 gives about
#   a 5 MB .b01; 1 about 41 MB). MULTIPLIER (default 1): its applications and the sizes of
#   .b04 and .b06 multiplied by it, the index left as it is (8 gives a .b01 of about 330 MB
#   and a .b04 and a .b06 of 400 MB each; the sets then take about 9 GB in WORK_DIR, which
#   is checked first and removed at the end).
# Goals, each printed beside its figure, are those of the steady state, and the exit status
# is 1 only when one of them is missed: run/floor <= 1.05 (new base), <= 1.15 (in place);
# bytes written <= 1.00 x the output files (to two decimals: the commit record and the
# directory's blocks are a few KiB) and peak memory <= 4 MiB in those runs; a demo-size
# in-place run with a generation standing makes at most 150 system calls; the search takes
# at most 10 ms CPU. The fresh figures are printed beside them, not judged.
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

pristine="$work/pristine"
mkdir -p "$pristine"
divisor="${DIVISOR:-1}" multiplier="${MULTIPLIER:-1}"
# About 1.2 GB of sets at MULTIPLIER 1 (a pristine set, the copies the runs and floors work
# on, an output set and the floors' files), 8 times that at 8: refuse to fill the disk.
need_kib=$(( 1200000 * multiplier / divisor ))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
(( free_kib > need_kib + 2000000 )) ||
  { echo "run_bench: $work has $free_kib KiB free; the sets need about $need_kib KiB" >&2; exit 2; }
name=$(python3 "$repo/bench/make_big_set.py" "$kitset" "$pristine" big "$divisor" "$multiplier")
echo "== set: .b01 $(size_of "$pristine/big.b01") B, .b02 $(size_of "$pristine/big.b02") B," \
  ".b03 $(size_of "$pristine/big.b03") B, .b04 $(size_of "$pristine/big.b04") B," \
  ".b05 $(size_of "$pristine/big.b05") B, .b06 $(size_of "$pristine/big.b06") B; removing $name"

new="$work/new" place="$work/place" steady="$work/steady" floor_set="$work/floor_set"
mkdir -p "$new" "$place" "$steady" "$floor_set"
cp "$pristine"/big.* "$new/"
cp "$pristine"/big.* "$steady/"
cp "$pristine"/big.* "$floor_set/"

# One measured run: "wall S written B rss K status N" on standard output.
measure() {  # DIRECTORY COMMAND...
  local d="$1"; shift
  sync
  (cd "$d" && "$io_run" "$@" 2>&1 >/dev/null) | tail -n 1
}
ok() {  # LINE WHAT
  [[ $(field status <<<"$1") == 0 ]] || { echo "run_bench: $2 failed" >&2; exit 1; }
}

new_outputs=(b01 b02 b03 b04 b05 b06)
place_outputs=(b01 b02 b05)
pairs=()
for e in "${new_outputs[@]}"; do pairs+=("big.$e" "floor.$e"); done
files=()
for e in "${place_outputs[@]}"; do files+=("big.$e"); done
for kind in new new_floor over over_floor place place_floor series series_floor; do
  : >"$work/$kind.txt"
done
# Each kind alternates with its floor; run 0 warms the caches and is not counted.
#   fresh new base: no output set stands (nor its generation); the floor makes new files
#   steady new base: the output set of the run before stands, with its generation; the floor
#     renames over the files of its own run before
#   fresh in place: a fresh copy of the set, no generation
#   steady in place: one set, each run removing another application, so that each commit
#     drops the generation that the run before kept; the floor rewrites the same three files
for (( i = 0; i <= runs; ++i )); do
  rm -f "$new"/out.* "$new"/.out.* "$new"/floor.*
  line=$(measure "$new" "$kitprune" big out "$name"); ok "$line" "the new-base run"
  (( i > 0 )) && echo "$line" >>"$work/new.txt"
  line=$(measure "$new" "$floor" "${pairs[@]}")
  (( i > 0 )) && echo "$line" >>"$work/new_floor.txt"

  line=$(measure "$new" "$kitprune" big out "$name"); ok "$line" "the new-base run over a set"
  (( i > 0 )) && echo "$line" >>"$work/over.txt"
  line=$(measure "$new" "$floor" "${pairs[@]}")
  (( i > 0 )) && echo "$line" >>"$work/over_floor.txt"

  rm -f "$place"/* "$place"/.big.*
  cp "$pristine"/big.* "$place/"
  line=$(measure "$place" "$kitprune" big big "$name"); ok "$line" "the in-place run"
  (( i > 0 )) && echo "$line" >>"$work/place.txt"
  line=$(measure "$floor_set" "$floor" --in-place "${files[@]}")
  (( i > 0 )) && echo "$line" >>"$work/place_floor.txt"

  line=$(measure "$steady" "$kitprune" big big "$(printf 'APP%06d' "$(( i + 1 ))")")
  ok "$line" "an in-place run of the series"
  (( i > 0 )) && echo "$line" >>"$work/series.txt"
  line=$(measure "$floor_set" "$floor" --in-place "${files[@]}")
  (( i > 0 )) && echo "$line" >>"$work/series_floor.txt"
done
[[ -e "$steady/.big.kitprune-prev" ]] || { echo "run_bench: the series kept no generation" >&2; exit 1; }

# The runs must have done their work: one record less in .b01, copies in place.
want=$(( $(size_of "$pristine/big.b01") - 82 ))
for f in "$new/out.b01" "$place/big.b01"; do
  [[ $(size_of "$f") -eq $want ]] || { echo "run_bench: $f has the wrong size" >&2; exit 1; }
done
cmp -s "$pristine/big.b04" "$new/out.b04" || { echo "run_bench: out.b04 differs" >&2; exit 1; }
cmp -s "$new/out.b01" "$place/big.b01" || { echo "run_bench: the two runs differ" >&2; exit 1; }

missed=()
report() {  # WHAT RUNS FLOOR FLOOR_NAME LIMIT OUTPUT_BYTES (LIMIT "-": printed, not judged)
  local what="$1" run_file="$2" floor_file="$3" floor_name="$4" limit="$5" output="$6"
  local run_wall floor_wall ratio written rss
  run_wall=$(field wall <"$run_file" | median)
  floor_wall=$(field wall <"$floor_file" | median)
  # The ratio of each interleaved pair, then their median.
  ratio=$(paste <(field wall <"$run_file") <(field wall <"$floor_file") |
    awk '{ printf "%.4f\n", $1 / $2 }' | median)
  written=$(field written <"$run_file" | median)
  rss=$(field rss <"$run_file" | sort -n | tail -n 1)
  local share goal="goal <= $limit" judged=1 mark="!!"
  [[ "$limit" == - ]] && { goal="no goal"; judged=0; mark="(not judged)"; }
  share=$(awk -v a="$written" -v b="$output" 'BEGIN { printf "%.2f", a / b }')
  printf '%s: run %.3f s, floor %.3f s, run/floor %.2f (%s; medians of %d)\n' \
    "$what" "$run_wall" "$floor_wall" "$ratio" "$goal" "$runs"
  printf '  floor: %s\n' "$floor_name"
  printf '  written %d B for %d B of output: %s x (goal <= 1.00); floor wrote %d B\n' \
    "$written" "$output" "$share" "$(field written <"$floor_file" | median)"
  printf '  peak memory %d KiB (largest of the runs; goal <= 4096 KiB)\n' "$rss"
  if (( judged )) && awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(sprintf("%.2f", r) + 0 > l) }'; then
    echo "  !! run/floor above $limit"; missed+=("$what: run/floor $(printf %.2f "$ratio") > $limit")
  fi
  if awk -v s="$share" 'BEGIN { exit !(s + 0 > 1.00) }'; then
    echo "  $mark bytes written above 1.00 x output"
    (( judged )) && missed+=("$what: bytes written $share x")
  fi
  if (( rss > 4096 )); then
    echo "  $mark peak memory above 4 MiB"
    (( judged )) && missed+=("$what: peak memory $rss KiB")
  fi
  return 0
}
new_bytes=0; for e in "${new_outputs[@]}"; do new_bytes=$(( new_bytes + $(size_of "$new/out.$e") )); done
place_bytes=0; for e in "${place_outputs[@]}"; do place_bytes=$(( place_bytes + $(size_of "$place/big.$e") )); done
echo "floors: each file copied inside the kernel in 8 MiB steps, each step handed to the disk"
echo "  at once (sync_file_range), flushed, renamed over its target; the directory flushed"
new_floor_name="the six output files, each copied, written behind, flushed, renamed over; the directory flushed"
place_floor_name="the three files the run rewrites (.b01 .b02 .b05), each copied, written behind, flushed, renamed over; the directory flushed"
report "new base, steady (over the set of the run before)" "$work/over.txt" "$work/over_floor.txt" \
  "$new_floor_name" 1.05 "$new_bytes"
report "new base, fresh (no output set before)" "$work/new.txt" "$work/new_floor.txt" \
  "$new_floor_name" - "$new_bytes"
report "in place, steady (a generation of the run before standing)" "$work/series.txt" "$work/series_floor.txt" \
  "$place_floor_name" 1.15 "$place_bytes"
report "in place, fresh (a fresh copy of the set)" "$work/place.txt" "$work/place_floor.txt" \
  "$place_floor_name" - "$place_bytes"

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
calls "$demo" "demo-size run in place (goal <= 150)" "$kitprune" qv3 qv3 EDITOR
(( total > 150 )) && { echo "  !! more than 150 system calls in place"; missed+=("demo-size run in place: $total system calls > 150"); }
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
  echo "search for the record at the middle of its own 500,000-record set (APP250000): $cpu ms CPU (goal <= 10 ms)"
  awk -v c="$cpu" 'BEGIN { exit !(c + 0 > 10) }' &&
    { echo "  !! the search takes more than 10 ms"; missed+=("search: $cpu ms CPU > 10 ms"); }
else
  echo "search: not measured ($search_bench is built with -DKITPRUNE_BENCH=ON)"
fi
if (( ${#missed[@]} )); then
  echo "steady goals missed:"; printf '  %s\n' "${missed[@]}"
  exit 1
fi
echo "steady goals met"
