#!/usr/bin/env bash
# Builds _tavlo_rs in Release mode, installs the peers (pycurl, requests,
# orjson) into a private virtual environment and runs bench_engine.py, which
# starts its own local HTTP server on 127.0.0.1. Run by hand from anywhere:
#   bash bench/bench_engine.sh [--quick]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-engine"
venv="$root/build/bench-engine-venv"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLO_BUILD_PYTHON=ON >/dev/null
cmake --build "$build" -j4 --target _tavlo_rs >/dev/null

if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check pycurl requests orjson

PYTHONPATH="$build/binding:$root/python" "$venv/bin/python" "$root/bench/bench_engine.py" "$@"
