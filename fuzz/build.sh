#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan + libFuzzer): every
# source of the core library is compiled once, in parallel, into an archive
# that each fuzz target links against.
# Usage: fuzz/build.sh [OUT_DIR]   (default: build/fuzz)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
out="${1:-$root/build/fuzz}"
jobs="${JOBS:-$(nproc)}"
cxx="${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}"
common=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fno-sanitize-recover=undefined
        -I"$root/client/src")
objdir="$out/obj"
mkdir -p "$objdir"

# Compile the core library (always afresh: headers are not tracked here).
rm -f "$objdir"/*.o
export cxx objdir root
export common_flags="${common[*]}"
find "$root/client/src" -name '*.cpp' -print0 |
  xargs -0 -P "$jobs" -I{} bash -c '
    src="$1"; rel="${src#$root/client/src/}"; obj="$objdir/${rel//\//_}.o"
    $cxx $common_flags -fsanitize=fuzzer-no-link,address,undefined -c "$src" -o "$obj"' _ {}
lib="$out/libtavlo_client_fuzz.a"
rm -f "$lib"
ar qc "$lib" "$objdir"/*.o

targets=(json_reader civil_parse node_list)
pids=()
for target in "${targets[@]}"; do
  rm -f "$out/${target}_fuzz"
  "$cxx" "${common[@]}" -fsanitize=fuzzer,address,undefined \
    "$here/${target}_fuzz.cpp" -Wl,--whole-archive "$lib" -Wl,--no-whole-archive \
    -o "$out/${target}_fuzz" &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || { echo "failed to build ${targets[$i]}_fuzz" >&2; exit 1; }
  echo "built $out/${targets[$i]}_fuzz"
done
