#!/usr/bin/env bash
# Usage: scripts/fuzz_smoke.sh [seconds] [target...]
# Builds the libFuzzer targets and runs each one named (all when none is) for
# a short while (default 30 s) from its seed corpus (fuzz/corpus/<name>/,
# when present) and dictionary (fuzz/<name>.dict, when present). Fails on
# any crash, leak, sanitizer report, hang (an input over 2 s) or memory use
# over 512 MB.
# seconds is a whole number (a first word that is not one is a target name);
# 0 runs each target over its seed corpus once and no further (a quick check
# that no seed fails), where libFuzzer's own -max_total_time=0 would fuzz
# without end. A first word -h or --help prints this text and the targets,
# and nothing else is done.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# The targets: fuzz/<name>_fuzz.cpp.
known=()
for src in "$root"/fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  known+=("${name%_fuzz}")
done
if [ $# -gt 0 ] && { [ "$1" = -h ] || [ "$1" = --help ]; }; then
  sed -n '2,/^set /{/^set /d; s/^# \{0,1\}//; p}' "$0"  # the comment above
  echo "The targets are: ${known[*]}"
  exit 0
fi
seconds=30
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
if ((10#$seconds == 0)); then
  limit=(-runs=0)
  how="over its seed corpus"
else
  limit=(-max_total_time="$((10#$seconds))")
  how="for $((10#$seconds))s"
fi
# Names given are checked before anything is built.
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${known[@]}")
fi
for target in "${targets[@]}"; do
  found=0
  for name in "${known[@]}"; do
    if [ "$name" = "$target" ]; then found=1; fi
  done
  if ((!found)); then
    echo "$0: unknown fuzz target '$target'; the targets are: ${known[*]}" >&2
    exit 2
  fi
done

out="$root/build/fuzz-smoke"
"$root/fuzz/build.sh" "$out"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=()
for target in "${targets[@]}"; do
  corpus="$work/$target"
  mkdir -p "$corpus" "$work/artifacts"
  if [ -d "$root/fuzz/corpus/$target" ]; then cp "$root/fuzz/corpus/$target/"* "$corpus/"; fi
  dict=()
  if [ -f "$root/fuzz/$target.dict" ]; then dict=(-dict="$root/fuzz/$target.dict"); fi
  echo "== fuzzing $target $how"
  # The memory judged is both what a run uses (RSS) and one allocation's
  # size (libFuzzer's malloc limit, the RSS limit unless set).
  if ! "$out/fuzz/${target}_fuzz" "$corpus" "${dict[@]}" \
      "${limit[@]}" -max_len=8192 -timeout=2 -rss_limit_mb=512 \
      -artifact_prefix="$work/artifacts/" -print_final_stats=1 2>"$work/$target.log"; then
    tail -n 60 "$work/$target.log"
    for f in "$work/artifacts/"*; do
      [ -f "$f" ] && { echo "-- input $(basename "$f") (base64):"; base64 "$f" | head -c 4000; echo; }
    done
    rm -f "$work/artifacts/"*
    failed+=("$target")
  else
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$work/$target.log" || true
  fi
done
# Last, so that a log's end names what failed.
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
