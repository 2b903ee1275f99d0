#!/usr/bin/env bash
# Builds and installs the module, then runs the example pipeline. Installs
# only what building and running the module needs (not the test tools).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# $PYTHON or python3, or the virtual environment build/venv made from it
# when that is a system's own Python (see deps.sh).
PY=$(bash scripts/deps.sh python)
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
echo "== Building and installing the module (pip install .; the first build takes a few minutes)"
"$PY" -m pip install -q --no-build-isolation .
if [ "$PY" = "$PWD/build/venv/bin/python" ]; then
  echo "-- installed into the virtual environment build/venv: its build/venv/bin/python imports tavlo"
fi
echo "== Running examples/pipeline.py"
"$PY" examples/pipeline.py
