#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan + libFuzzer): every
# fuzz/*_fuzz.cpp, linked against all the core libraries, which CMake
# compiles once with the same instrumentation. A compiler warning fails the
# build.
# Usage: fuzz/build.sh [OUT_DIR]   (default: build/fuzz); the targets end up
# in OUT_DIR/fuzz/<name>_fuzz.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
out="${1:-$root/build/fuzz}"
jobs="${JOBS:-$(nproc)}"
cxx="${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}"
# The CMake that scripts/deps.sh settled on, when there is one new enough.
if cmake_bin=$(bash "$root/scripts/deps.sh" cmake-dir); then PATH="$cmake_bin:$PATH"; fi
echo "-- configuring $out"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTAVLO_BUILD_FUZZ=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
echo "-- building $out"
cmake --build "$out" -j "$jobs"
