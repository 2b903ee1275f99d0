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
source "$(dirname "$0")/bench_setup.sh"
bench_setup json-python orjson _tavlo_json_probe
export PYTHONPATH="$build/binding:$root/python"
"$py" "$root/bench/bench_json_to_python.py" "$@"
echo
"$py" "$root/bench/bench_graph_read_write.py" "$@"
