#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a short while (default 30 s)
# from its seed corpus. Fails on any crash, leak, sanitizer report or hang.
# Usage: scripts/fuzz_smoke.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
out="$root/build/fuzz-smoke"
"$root/fuzz/build.sh" "$out"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for target in json_reader civil_parse node_list; do
  corpus="$work/$target"
  mkdir -p "$corpus" "$work/artifacts"
  cp "$root/fuzz/corpus/$target/"* "$corpus/"
  echo "== fuzzing $target for ${seconds}s"
  if ! "$out/${target}_fuzz" "$corpus" -dict="$root/fuzz/$target.dict" \
      -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/artifacts/" -print_final_stats=1 2>"$work/$target.log"; then
    tail -n 60 "$work/$target.log"
    for f in "$work/artifacts/"*; do
      [ -f "$f" ] && { echo "-- input $(basename "$f") (base64):"; base64 "$f" | head -c 4000; echo; }
    done
    status=1
  else
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$work/$target.log" || true
  fi
done
exit $status
