#!/usr/bin/env bash
# Installs the system and Python packages that building and testing need,
# skipping whatever is already there.
set -euo pipefail

APT_PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libyaml-dev
              libcurl4-openssl-dev unicode-data
              clang-14 libclang-rt-14-dev)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
"$PY" - <<'PYEOF' || "$PY" -m pip install -q "scikit-build-core>=0.10" pytest
import importlib.util, sys
sys.exit(0 if all(importlib.util.find_spec(m) for m in ("scikit_build_core", "pytest")) else 1)
PYEOF
