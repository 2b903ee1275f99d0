#!/usr/bin/env bash
# Builds _tavlo_rs and the test-only module _tavlo_json_probe in Release
# mode, installs orjson into a private virtual environment and runs the two
# JSON benchmarks against orjson (and json):
# - bench_json_to_python.py: JSON answer text to Python objects;
# - bench_graph_read_write.py: the node list of execute_nodes read and
#   written again as the compact request body.
# Run by hand from anywhere:
#   bash bench/bench_json_python.sh [repetitions]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-json-python"
venv="$root/build/bench-json-venv"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLO_BUILD_PYTHON=ON \
  -DTAVLO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j3 --target _tavlo_json_probe _tavlo_rs >/dev/null

if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check orjson

export PYTHONPATH="$build/binding:$root/python"
"$venv/bin/python" "$root/bench/bench_json_to_python.py" "$@"
echo
"$venv/bin/python" "$root/bench/bench_graph_read_write.py" "$@"
