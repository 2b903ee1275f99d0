#!/usr/bin/env bash
# Installs the system and Python packages that building and testing need,
# skipping whatever is already there.
set -euo pipefail

APT_PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libyaml-dev
              libcurl4-openssl-dev libicu-dev unicode-data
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

# mypy is pinned: stubtest and the type check of examples/ change with its
# releases.
PY=${PYTHON:-python3}
MYPY_VERSION=2.4.1
"$PY" - "$MYPY_VERSION" <<'PYEOF' || "$PY" -m pip install -q "scikit-build-core>=0.10" pytest "mypy==$MYPY_VERSION"
import importlib.metadata, importlib.util, sys
ok = all(importlib.util.find_spec(m) for m in ("scikit_build_core", "pytest", "mypy"))
sys.exit(0 if ok and importlib.metadata.version("mypy") == sys.argv[1] else 1)
PYEOF
