#!/usr/bin/env bash
# Builds _tavlo_rs in Release mode, installs the peers (pycurl, requests,
# orjson) into a private virtual environment and runs bench_engine.py, which
# starts its own local HTTP server on 127.0.0.1. Run by hand from anywhere:
#   bash bench/bench_engine.sh [--quick] [--small]
set -euo pipefail
source "$(dirname "$0")/bench_setup.sh"
bench_setup engine "pycurl requests orjson"
PYTHONPATH="$build/binding:$root/python" "$py" "$root/bench/bench_engine.py" "$@"
