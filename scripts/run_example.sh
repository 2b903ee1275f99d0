#!/usr/bin/env bash
# Builds and installs the module, then runs the example pipeline. Installs
# only what building and running the module needs (not the test tools).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
PY=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore
echo "== Building and installing the module (pip install .; the first build takes a few minutes)"
"$PY" -m pip install -q --no-build-isolation .
echo "== Running examples/pipeline.py"
"$PY" examples/pipeline.py
