#!/usr/bin/env bash
# Installs the system and Python packages that building and running the
# module need, skipping whatever is already there; with `test`, also those
# that building and running the tests need (GoogleTest, clang and its
# libFuzzer runtime, pytest, mypy).
# Usage: scripts/deps.sh [test]
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore

# mypy is pinned: stubtest and the type check of examples/ change with its
# releases.
MYPY_VERSION=2.4.1

APT_PACKAGES=(g++ cmake ninja-build pkg-config libyaml-dev libcurl4-openssl-dev libicu-dev)
PY_MODULES=(scikit_build_core)
PIP_PACKAGES=("scikit-build-core>=0.10")
case "${1:-}" in
  "") ;;
  test)
    APT_PACKAGES+=(libgtest-dev unicode-data clang-14 libclang-rt-14-dev)
    PY_MODULES+=(pytest mypy)
    PIP_PACKAGES+=(pytest "mypy==$MYPY_VERSION")
    ;;
  *) echo "usage: $0 [test]" >&2; exit 2 ;;
esac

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
"$PY" - "$MYPY_VERSION" "${PY_MODULES[@]}" <<'PYEOF' || "$PY" -m pip install -q "${PIP_PACKAGES[@]}"
import importlib.metadata, importlib.util, sys
mypy_version, modules = sys.argv[1], sys.argv[2:]
ok = all(importlib.util.find_spec(m) for m in modules)
ok = ok and ("mypy" not in modules or importlib.metadata.version("mypy") == mypy_version)
sys.exit(0 if ok else 1)
PYEOF
