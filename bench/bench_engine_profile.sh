#!/usr/bin/env bash
# Counts, load-independently, what one small execute_nodes call costs (100-byte
# JSON answer from a local server) next to pycurl with a reused handle doing the
# same work: instructions (callgrind) and heap allocations (memcheck's count)
# per call, each the difference between runs of two lengths divided by the
# difference in calls, so that start-up and warm-up cancel out. Run by hand:
#   bash bench/bench_engine_profile.sh [CALLS [ours|pycurl]]
# Set KEEP=1 to keep the callgrind files of ours (build/bench-engine-profile/)
# for callgrind_annotate.
set -euo pipefail
source "$(dirname "$0")/bench_setup.sh"
bench_setup engine "pycurl requests orjson"
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
calls=${1:-500}
base=100
out="$root/build/bench-engine-profile"
mkdir -p "$out"
export PYTHONPATH="$build/binding:$root/python"

instructions() {  # who n -> total instructions
  local file="$out/callgrind.$1.$2"
  valgrind --tool=callgrind --callgrind-out-file="$file" "$py" "$root/bench/bench_engine.py" --calls "$1" "$2" \
    2>/dev/null
  awk '/^(summary|totals):/ {print $2; exit}' "$file"
}

allocations() {  # who n -> total heap allocations
  valgrind --tool=memcheck --leak-check=no "$py" "$root/bench/bench_engine.py" --calls "$1" "$2" 2>&1 \
    | sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' | tr -d ,
}

for who in ${2:-ours pycurl}; do
  i1=$(instructions "$who" "$base")
  i2=$(instructions "$who" "$((base + calls))")
  a1=$(allocations "$who" "$base")
  a2=$(allocations "$who" "$((base + calls))")
  awk -v w="$who" -v i1="$i1" -v i2="$i2" -v a1="$a1" -v a2="$a2" -v n="$calls" 'BEGIN {
    printf "%-7s per call: %8.1fk instructions, %6.1f heap allocations\n", w, (i2 - i1) / n / 1000, (a2 - a1) / n }'
done
[ "${KEEP:-0}" = 1 ] || rm -f "$out"/callgrind.*
