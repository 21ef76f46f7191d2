#!/usr/bin/env bash
# Times kitset's verbs on the large benchmark set against one kitprune run into a new base
# name on the same set, and shows the peak memory of each verb on that set and on a set a
# quarter of its size (memory must not grow with the set):
#   dump, dump --json, check        the set
#   diff, diff --json               the set against itself less one application
#   plan                            the removal of that application
#   plan, 64 MiB TMPDIR             the same with a TMPDIR far smaller than the set (a tmpfs
#                                   in a mount namespace of its own: root and unshare only)
#   build                           a description of 500,000 application lines
# Every run is measured by io_run (wall time from fork to exit, peak resident memory); the
# runs are interleaved, RUNS of each (default 5), medians taken, after one warm-up round.
#
# Usage: bench/kitset_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR holds kitprune and kitset (default <repo>/build; build it Release); WORK_DIR is
#   where the sets are made (default a fresh directory under /tmp, removed unless KEEP=1).
# Goals, each printed beside its figure (exit status 1 when one is missed): every verb <= 1.25 x
# the kitprune run; peak memory <= 8 MiB for every verb, and at most 1 MiB more on the whole
# set than on the quarter.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
work="${2:-$(mktemp -d /tmp/kitset-bench-XXXXXX)}"
runs="${RUNS:-5}"
kitprune="$build/kitprune"
kitset="$build/kitset"
for tool in "$kitprune" "$kitset" python3 "${CXX:-c++}"; do
  command -v "$tool" >/dev/null || { echo "kitset_bench: $tool is needed" >&2; exit 2; }
done
mkdir -p "$work"
cleanup() { [[ "${KEEP:-0}" == 1 ]] || rm -rf "$work"; }
trap cleanup EXIT

io_run="$work/io_run"
"${CXX:-c++}" -O2 -std=c++20 -o "$io_run" "$repo/bench/io_run.cc"
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { awk -v f="$1" '{ for (i = 1; i < NF; ++i) if ($i == f) print $(i + 1) }'; }

# A tmpfs of 64 MiB as TMPDIR needs a mount namespace of its own.
small_tmp=0
if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null &&
   unshare -m sh -c "mount -t tmpfs -o size=64m tmpfs '$work'" 2>/dev/null; then
  small_tmp=1
fi

# The sets: SIZE/big (and big's description), SIZE/out = big less one application.
make_sets() {  # DIRECTORY DIVISOR
  local d="$1" divisor="$2" name
  mkdir -p "$d"
  name=$(python3 "$repo/bench/make_big_set.py" "$kitset" "$d" big "$divisor")
  (cd "$d" && "$kitprune" big out "$name" >/dev/null)
  python3 - "$d/apps.set" $(( 500000 / divisor )) <<'EOF'
import sys
with open(sys.argv[1], "w") as out:
    for i in range(int(sys.argv[2])):
        out.write("app %d APP%06d application %d\n" % (i % 9000 + 1, i, i))
EOF
  echo "$name" >"$d/name"
}
make_sets "$work/full" 1
make_sets "$work/quarter" 4
echo "== set: .b01 $(stat -c %s "$work/full/big.b01") B, .b04 $(stat -c %s "$work/full/big.b04") B," \
  ".b06 $(stat -c %s "$work/full/big.b06") B, $(grep -c '^cmd' <("$kitset" dump "$work/full/big")) commands," \
  "$(grep -c '^menu' <("$kitset" dump "$work/full/big")) menus; removing $(cat "$work/full/name")"

verbs=(kitprune dump dump_json check diff diff_json plan)
(( small_tmp )) && verbs+=(plan_small)
verbs+=(build)
label() {
  case "$1" in
    kitprune) echo "kitprune big out NAME (the unit)";; dump) echo "dump";; dump_json) echo "dump --json";;
    check) echo "check";; diff) echo "diff (the set against itself less one application)";;
    diff_json) echo "diff --json";; plan) echo "plan";; plan_small) echo "plan with a 64 MiB TMPDIR";;
    build) echo "build (500,000 app lines)";;
  esac
}
goal() { case "$1" in kitprune) echo -;; *) echo 1.25;; esac; }

# One measured run of a verb in DIRECTORY: "wall S written B rss K status N".
measure() {  # VERB DIRECTORY
  local verb="$1" d="$2" name
  name=$(cat "$d/name")
  case "$verb" in
    kitprune) rm -f "$d"/new.*; (cd "$d" && "$io_run" "$kitprune" big new "$name" 2>&1 >/dev/null) | tail -n 1;;
    dump) (cd "$d" && "$io_run" "$kitset" dump big 2>&1 >/dev/null) | tail -n 1;;
    dump_json) (cd "$d" && "$io_run" "$kitset" dump --json big 2>&1 >/dev/null) | tail -n 1;;
    check) (cd "$d" && "$io_run" "$kitset" check big 2>&1 >/dev/null) | tail -n 1;;
    diff) (cd "$d" && "$io_run" "$kitset" diff big out 2>&1 >/dev/null) | tail -n 1;;
    diff_json) (cd "$d" && "$io_run" "$kitset" diff --json big out 2>&1 >/dev/null) | tail -n 1;;
    plan) (cd "$d" && "$io_run" "$kitset" plan big "$name" 2>&1 >/dev/null) | tail -n 1;;
    plan_small)
      mkdir -p "$d/tmp"
      (cd "$d" && unshare -m sh -c 'mount -t tmpfs -o size=64m tmpfs tmp && TMPDIR="$PWD/tmp" "$0" "$1" plan big "$2" 2>&1 >/dev/null' \
        "$io_run" "$kitset" "$name") | tail -n 1;;
    build) (cd "$d" && "$io_run" "$kitset" build apps.set built --force 2>&1 >/dev/null) | tail -n 1;;
  esac
}

# The outcomes that the verbs must give: the plan removes, diff finds differences, and
# check finds the applications that share a number with commands (500,000 applications
# have at most 10,000 numbers).
expect_status() {  # VERB STATUS
  local want=0
  case "$1" in diff|diff_json|check) want=1;; esac
  [[ "$2" == "$want" ]] || { echo "kitset_bench: $1 ended with status $2" >&2; exit 1; }
}

for size in full quarter; do
  for verb in "${verbs[@]}"; do : >"$work/$size.$verb.txt"; done
done
for (( i = 0; i <= runs; ++i )); do  # round 0 warms the caches and is not counted
  for verb in "${verbs[@]}"; do
    line=$(measure "$verb" "$work/full")
    expect_status "$verb" "$(field status <<<"$line")"
    (( i > 0 )) && echo "$line" >>"$work/full.$verb.txt"
  done
done
for verb in "${verbs[@]}"; do  # the quarter set, for memory only
  measure "$verb" "$work/quarter" >/dev/null
  line=$(measure "$verb" "$work/quarter")
  echo "$line" >>"$work/quarter.$verb.txt"
done

unit=$(field wall <"$work/full.kitprune.txt" | median)
verdicts=0
printf '\n| verb | time | time / kitprune run | goal | peak memory (goal <= 8 MiB) | peak memory, quarter set (goal: within 1 MiB) |\n'
printf '|---|---|---|---|---|---|\n'
for verb in "${verbs[@]}"; do
  wall=$(field wall <"$work/full.$verb.txt" | median)
  rss=$(field rss <"$work/full.$verb.txt" | sort -n | tail -n 1)
  quarter=$(field rss <"$work/quarter.$verb.txt" | sort -n | tail -n 1)
  ratio=$(awk -v a="$wall" -v b="$unit" 'BEGIN { printf "%.2f", a / b }')
  g=$(goal "$verb")
  printf '| %s | %.3f s | %s | %s | %d KiB | %d KiB |\n' "$(label "$verb")" "$wall" "$ratio" \
    "$([[ $g == - ]] && echo - || echo "<= $g")" "$rss" "$quarter"
  if [[ $g != - ]] && awk -v r="$ratio" -v l="$g" 'BEGIN { exit !(r > l) }'; then
    echo "  !! $verb takes $ratio x the kitprune run (goal <= $g)"; verdicts=1
  fi
  (( rss > 8192 )) && { echo "  !! $verb peaks at $rss KiB (goal <= 8 MiB)"; verdicts=1; }
  (( rss > quarter + 1024 )) && { echo "  !! $verb grows with the set: $quarter KiB -> $rss KiB"; verdicts=1; }
done
(( small_tmp )) || echo "(plan with a 64 MiB TMPDIR not measured: it needs root and unshare)"
echo "medians of $runs runs; peak memory the largest of them"
exit "$verdicts"
