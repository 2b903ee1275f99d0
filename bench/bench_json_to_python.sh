#!/usr/bin/env bash
# Builds the test-only module _tavlo_json_probe in Release mode, installs
# orjson into a private virtual environment and times JSON answer text to
# Python objects against json.loads and orjson.loads.
# Run by hand from anywhere:
#   bash bench/bench_json_to_python.sh [repetitions]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-json-to-python"
venv="$root/build/bench-json-venv"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLO_BUILD_PYTHON=ON \
  -DTAVLO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j3 --target _tavlo_json_probe >/dev/null

if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check orjson

PYTHONPATH="$build/binding" "$venv/bin/python" "$root/bench/bench_json_to_python.py" "$@"
