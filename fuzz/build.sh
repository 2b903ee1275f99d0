#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan + libFuzzer).
# Usage: fuzz/build.sh [OUT_DIR]   (default: build/fuzz)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
out="${1:-$root/build/fuzz}"
mkdir -p "$out"
cxx="${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/client/src")
lib_srcs=("$root/client/src/json/reader.cpp"
          "$root/client/src/text/debug_quote.cpp"
          "$root/client/src/text/float_text.cpp")
"$cxx" "${flags[@]}" "$here/json_reader_fuzz.cpp" "${lib_srcs[@]}" -o "$out/json_reader_fuzz"
echo "built $out/json_reader_fuzz"
"$cxx" "${flags[@]}" "$here/civil_parse_fuzz.cpp" \
  "$root/client/src/dsl/civil_parse.cpp" "$root/client/src/dsl/civil_time.cpp" \
  "$root/client/src/text/debug_quote.cpp" -o "$out/civil_parse_fuzz"
echo "built $out/civil_parse_fuzz"
# The graph JSON reader (node list) with the graph writer for the round trip.
node_list_srcs=()
for f in json/reader json/writer text/debug_quote text/float_text log/log \
         dsl/civil_parse dsl/civil_time dsl/expression dsl/expression_builders dsl/expression_debug \
         dsl/expression_json dsl/expression_read dsl/read_support dsl/node dsl/node_group dsl/unique_name \
         dsl/graph dsl/table dsl/flatten \
         node_group_builders/breakdown node_group_builders/breakdown_levels \
         node_group_builders/breakdown_assembly \
         node_serialization/graph_reader node_serialization/graph_writer; do
  node_list_srcs+=("$root/client/src/$f.cpp")
done
"$cxx" "${flags[@]}" "$here/node_list_fuzz.cpp" "${node_list_srcs[@]}" -o "$out/node_list_fuzz"
echo "built $out/node_list_fuzz"
