#!/usr/bin/env bash
# Reads a large generated JSON document with the tavlo JSON reader,
# nlohmann::json and simdjson, and prints MB/s and the ratios.
# Installs the comparison headers from Debian (needs root); for the benchmark
# only, the project itself does not use them.
# Usage: bench/bench_json_read.sh [size_in_MB] [repetitions]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
out="${BENCH_OUT:-$root/build/bench-json-read}"

if [ ! -f /usr/include/nlohmann/json.hpp ] || [ ! -f /usr/include/simdjson.h ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq nlohmann-json3-dev libsimdjson-dev >/dev/null
fi

mkdir -p "$out"
cxx="${CXX:-g++}"
"$cxx" -std=c++20 -O2 -DNDEBUG -DTAVLO_BENCH_COMPARE -I"$root/client/src" \
  "$here/bench_json_read.cpp" \
  "$root/client/src/json/reader.cpp" \
  "$root/client/src/text/debug_quote.cpp" \
  "$root/client/src/text/float_text.cpp" \
  -lsimdjson -o "$out/bench_json_read_compare"
"$out/bench_json_read_compare" "$@"
