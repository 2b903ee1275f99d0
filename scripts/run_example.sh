#!/usr/bin/env bash
# Builds and installs the module, then runs the example pipeline. Installs
# only what building and running the module needs (not the test tools).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
PY=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore
"$PY" -m pip install -q --no-build-isolation .
"$PY" examples/pipeline.py
