#!/usr/bin/env bash
# Builds _tavlo_rs in Release mode, installs orjson into a private virtual
# environment and times TableBuilder.build_json against json.dumps and orjson.
# Run by hand from anywhere:
#   bash bench/bench_build_json.sh [repetitions]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-build-json"
venv="$root/build/bench-build-json-venv"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLO_BUILD_PYTHON=ON >/dev/null
cmake --build "$build" -j4 --target _tavlo_rs >/dev/null

if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check orjson

PYTHONPATH="$build/binding:$root/python" "$venv/bin/python" "$root/bench/bench_build_json.py" "$@"
