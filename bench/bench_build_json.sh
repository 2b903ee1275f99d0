#!/usr/bin/env bash
# Builds _tavlo_rs in Release mode, installs orjson into a private virtual
# environment and times TableBuilder.build_json against json.dumps and orjson.
# Run by hand from anywhere:
#   bash bench/bench_build_json.sh [repetitions]
set -euo pipefail
source "$(dirname "$0")/bench_setup.sh"
bench_setup build-json orjson
PYTHONPATH="$build/binding:$root/python" "$py" "$root/bench/bench_build_json.py" "$@"
