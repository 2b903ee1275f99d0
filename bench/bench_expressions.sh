#!/usr/bin/env bash
# Builds _tavlo_rs, installs Polars into a private virtual environment and
# compares expression-building speed. Run by hand from anywhere:
#   bash bench/bench_expressions.sh [builds-per-run]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-expressions"
venv="$root/build/bench-venv"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLO_BUILD_PYTHON=ON >/dev/null
cmake --build "$build" -j4 --target _tavlo_rs >/dev/null

if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check polars

PYTHONPATH="$build/binding" "$venv/bin/python" "$root/bench/bench_expressions.py" "$@"
