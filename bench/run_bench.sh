#!/usr/bin/env bash
# Times a command-line removal on a large set against dd moving the same bytes, counts the
# run's read/write calls against bytes/16384, and takes its peak resident memory; for the
# full set and for a set ten times smaller.
#
# Usage: bench/run_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR holds kitprune and kitset (default <repo>/build); WORK_DIR is where the sets
#   are made (default a fresh directory under /tmp, removed at the end unless KEEP=1).
#   REPEAT (default 3): timed runs of each kind; the best one counts.
# Limits checked: run time <= 1.25 x dd, calls <= 1.1 x bytes/16384 + 64, peak RSS <= 4 MiB.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
work="${2:-$(mktemp -d /tmp/kitprune-bench-XXXXXX)}"
repeat="${REPEAT:-3}"
kitprune="$build/kitprune"
kitset="$build/kitset"
for tool in "$kitprune" "$kitset" /usr/bin/time strace dd python3; do
  command -v "$tool" >/dev/null || { echo "run_bench: $tool is needed" >&2; exit 2; }
done
mkdir -p "$work"
cleanup() { [[ "${KEEP:-0}" == 1 ]] || rm -rf "$work"; }
trap cleanup EXIT

size_of() { stat -c %s "$1"; }
now_ns() { date +%s%N; }
verdicts=0

# dd moves one file's bytes as the run does: whole 16 KiB blocks, read then written.
moved=0
out_sync=()
dd_move() {  # SOURCE TARGET [BLOCKS]
  local count=() conv=()
  [[ $# -ge 3 ]] && count=(count="$3")
  [[ "$2" == */dd.o* ]] && conv=("${out_sync[@]}")
  dd if="$1" of="$2" bs=16k "${count[@]}" "${conv[@]}" status=none
  local bytes
  if [[ $# -ge 3 ]]; then
    bytes=$(( $3 * 16384 )); (( bytes > $(size_of "$1") )) && bytes=$(size_of "$1")
  else
    bytes=$(size_of "$1")
  fi
  if [[ "$2" == /dev/null ]]; then moved=$(( moved + bytes )); else moved=$(( moved + 2 * bytes )); fi
}

# The run's transfers, in its order: the scratch copies, the search for the record, the
# removal of the record (scratch -> temporary -> scratch), the same for the commands, the
# output files from the scratch copies, and the copies of .b03, .b04 and .b06.
dd_run() {  # DIRECTORY TARGET_RECORD
  local d="$1" record="$2"
  moved=0
  dd_move "$d/big.b01" "$d/dd.s40"
  dd_move "$d/big.b02" "$d/dd.s41"
  dd_move "$d/dd.s40" /dev/null $(( (record * 82 + 16383) / 16384 ))
  dd_move "$d/dd.s40" "$d/dd.t50"
  dd_move "$d/dd.t50" "$d/dd.s40"
  dd_move "$d/dd.s41" "$d/dd.t51"
  dd_move "$d/dd.t51" "$d/dd.s41"
  dd_move "$d/dd.s40" "$d/dd.o01"
  dd_move "$d/dd.s41" "$d/dd.o02"
  for e in b03 b04 b06; do dd_move "$d/big.$e" "$d/dd.o$e"; done
  rm -f "$d"/dd.*
}

bench_set() {  # DIVISOR
  local divisor="$1" d="$work/set$1"
  mkdir -p "$d"
  local name
  name=$(python3 "$repo/bench/make_big_set.py" "$kitset" "$d" big "$divisor")
  local record=$(( 500000 / divisor / 2 + 1 ))
  local set_bytes=0 e
  for e in b01 b02 b03 b04 b05 b06; do set_bytes=$(( set_bytes + $(size_of "$d/big.$e") )); done
  echo "== set 1/$divisor: .b01 $(size_of "$d/big.b01") B ($(( $(size_of "$d/big.b01") / 82 )) records)," \
    ".b02 $(size_of "$d/big.b02") B, .b03 $(size_of "$d/big.b03") B, .b04 $(size_of "$d/big.b04") B," \
    ".b06 $(size_of "$d/big.b06") B; removing $name (record $record)"

  local best_run=0 best_dd=0 best_dd_sync=0 i start elapsed rss=0
  for (( i = 0; i < repeat; ++i )); do
    rm -f "$d"/out.*
    start=$(now_ns)
    (cd "$d" && /usr/bin/time -v -o "$d/time.txt" "$kitprune" big out "$name" >"$d/stdout.txt")
    elapsed=$(( $(now_ns) - start ))
    (( best_run == 0 || elapsed < best_run )) && best_run=$elapsed
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$d/time.txt")
  done
  # The run must have done its work: one record less in .b01, copies in place.
  local want=$(( $(size_of "$d/big.b01") - 82 ))
  [[ $(size_of "$d/out.b01") -eq $want ]] || { echo "run_bench: out.b01 has the wrong size" >&2; exit 1; }
  cmp -s "$d/big.b04" "$d/out.b04" || { echo "run_bench: out.b04 differs" >&2; exit 1; }
  for (( i = 0; i < repeat; ++i )); do
    start=$(now_ns)
    dd_run "$d" "$record"
    elapsed=$(( $(now_ns) - start ))
    (( best_dd == 0 || elapsed < best_dd )) && best_dd=$elapsed
  done
  # The same, with each output file flushed to disk before it is closed (conv=fsync).
  out_sync=(conv=fsync)
  for (( i = 0; i < repeat; ++i )); do
    start=$(now_ns)
    dd_run "$d" "$record"
    elapsed=$(( $(now_ns) - start ))
    (( best_dd_sync == 0 || elapsed < best_dd_sync )) && best_dd_sync=$elapsed
  done
  out_sync=()

  rm -f "$d"/out.*
  (cd "$d" && strace -c -f -o "$d/strace.txt" "$kitprune" big out "$name" >/dev/null)
  local calls
  calls=$(awk '$NF ~ /^(read|write|pread64|pwrite64|readv|writev|preadv|pwritev)$/ {
      n += ($4 ~ /^[0-9]+$/ ? $4 : $3) } END { print n + 0 }' "$d/strace.txt")
  local blocks=$(( moved / 16384 ))
  local ratio
  ratio=$(awk -v a="$best_run" -v b="$best_dd" 'BEGIN { printf "%.2f", a / b }')
  printf '  run   %8.3f s   (best of %d)\n' "$(awk -v a="$best_run" 'BEGIN {print a / 1e9}')" "$repeat"
  printf '  dd    %8.3f s   moving %d bytes in 16 KiB blocks\n' \
    "$(awk -v a="$best_dd" 'BEGIN {print a / 1e9}')" "$moved"
  printf '  dd    %8.3f s   the same with conv=fsync on the output files\n' \
    "$(awk -v a="$best_dd_sync" 'BEGIN {print a / 1e9}')"
  echo "  ratio run/dd $ratio (limit 1.25); run/dd-with-fsync" \
    "$(awk -v a="$best_run" -v b="$best_dd_sync" 'BEGIN { printf "%.2f", a / b }')"
  echo "  read/write calls $calls against bytes/16384 = $blocks (limit $(( blocks * 11 / 10 + 64 )))"
  echo "  peak resident memory ${rss} KiB (limit 4096 KiB)"
  echo "  strace -c (read/write/sync lines):"
  grep -E ' (read|write|pread64|pwrite64|fsync|fdatasync|openat|rename|renameat2)$' "$d/strace.txt" \
    | sed 's/^/    /'
  awk -v r="$ratio" 'BEGIN { exit !(r > 1.25) }' && { echo "  !! run above 1.25 x dd"; verdicts=1; }
  (( calls > blocks * 11 / 10 + 64 )) && { echo "  !! calls above 1.1 x bytes/16384 + 64"; verdicts=1; }
  (( rss > 4096 )) && { echo "  !! peak resident memory above 4 MiB"; verdicts=1; }
  rm -rf "$d"
}

bench_set 1
bench_set 10
exit "$verdicts"
