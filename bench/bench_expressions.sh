#!/usr/bin/env bash
# Builds _tavlo_rs, installs Polars into a private virtual environment and
# compares expression-building speed. Run by hand from anywhere:
#   bash bench/bench_expressions.sh [builds-per-run]
set -euo pipefail
source "$(dirname "$0")/bench_setup.sh"
bench_setup expressions polars
PYTHONPATH="$build/binding" "$py" "$root/bench/bench_expressions.py" "$@"
