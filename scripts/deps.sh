#!/usr/bin/env bash
# Installs the system and Python packages that building and running the
# module need, skipping whatever is already there; with `test`, also those
# that building and running the tests need (GoogleTest, clang and its
# libFuzzer runtime, pytest, mypy).
# System packages come from apt-get (through sudo when not root); what is
# missing where they cannot be installed so is named, and the script fails.
# CMake must be at least the version CMakeLists.txt declares: the Python's
# own `cmake` package or the one on PATH, else `cmake` from pip, installed
# into the Python used ($PYTHON, else python3).
# Usage: scripts/deps.sh [test]
#        scripts/deps.sh cmake-dir   prints the directory of the CMake to
#                                    use (first on PATH for the build), or
#                                    fails when there is none new enough
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
root="$(cd "$(dirname "$0")/.." && pwd)"
PY=${PYTHON:-python3}

# mypy is pinned: stubtest and the type check of examples/ change with its
# releases.
MYPY_VERSION=2.4.1
CMAKE_MIN=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$CMAKE_MIN" ] || { echo "$0: no cmake_minimum_required(VERSION ...) in CMakeLists.txt" >&2; exit 1; }

# Whether the CMake program $1 is at least CMAKE_MIN.
new_enough() {
  local version
  version=$("$1" --version 2>/dev/null | sed -n '1s/^cmake version //p') || return 1
  [ -n "$version" ] && printf '%s\n%s\n' "$CMAKE_MIN" "$version" | sort -VC
}

# The directory of the CMake to build with, chosen as scikit-build-core
# chooses it for `pip install .`: the Python's `cmake` package when new
# enough, else the one on PATH when new enough.
cmake_dir() {
  local dir
  if dir=$("$PY" -c 'import cmake; print(cmake.CMAKE_BIN_DIR)' 2>/dev/null) && new_enough "$dir/cmake"; then
    echo "$dir"
  elif dir=$(command -v cmake) && new_enough "$dir"; then
    dirname "$dir"
  else
    return 1
  fi
}

APT_PACKAGES=(g++ ninja-build pkg-config libyaml-dev libcurl4-openssl-dev libicu-dev)
PY_MODULES=(scikit_build_core)
PIP_PACKAGES=("scikit-build-core>=0.10")
case "${1:-}" in
  "") ;;
  test)
    APT_PACKAGES+=(libgtest-dev unicode-data clang-14 libclang-rt-14-dev)
    PY_MODULES+=(pytest mypy)
    PIP_PACKAGES+=(pytest "mypy==$MYPY_VERSION")
    ;;
  cmake-dir) cmake_dir; exit ;;
  *) echo "usage: $0 [test | cmake-dir]" >&2; exit 2 ;;
esac

# Whether a C++ source of the given text compiles (and links, with the
# extra flags given).
compiles() {  # <source text> <compiler> [flags...]
  local text=$1; shift
  printf '%s\n' "$text" | "$@" -x c++ - -o /dev/null >/dev/null 2>&1
}
# Whether what an apt package provides is here: dpkg's word where dpkg is,
# else a look for the command, header, pkg-config module or file itself.
present() {  # <apt package>
  if command -v dpkg-query >/dev/null; then
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
    return
  fi
  local cxx=${CXX:-c++} clang
  clang=$(command -v clang++-14 || command -v clang++) || clang=false
  case $1 in
    g++) command -v g++ ;;
    ninja-build) command -v ninja ;;
    pkg-config) command -v pkg-config ;;
    libyaml-dev) pkg-config --exists yaml-0.1 ;;
    libcurl4-openssl-dev) compiles '#include <curl/curl.h>' "$cxx" -fsyntax-only ;;
    libicu-dev) compiles '#include <unicode/uidna.h>' "$cxx" -fsyntax-only ;;
    libgtest-dev) compiles '#include <gtest/gtest.h>' "$cxx" -std=c++20 -fsyntax-only ;;
    unicode-data) test -f /usr/share/unicode/UnicodeData.txt ;;
    clang-14) test "$clang" != false ;;
    libclang-rt-14-dev)
      compiles 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
        "$clang" -fsanitize=fuzzer ;;
    *) false ;;
  esac >/dev/null 2>&1
}

missing=()
for p in "${APT_PACKAGES[@]}"; do
  present "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=()
  why=""
  if ! command -v apt-get >/dev/null; then
    why="there is no apt-get"
  elif [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then sudo=(sudo); else why="not root, and there is no sudo"; fi
  fi
  if [ -n "$why" ]; then
    echo "$0: missing, and not installed because $why: ${missing[*]}" >&2
    echo "(Debian's package names: install them, or what they provide, another way)" >&2
    exit 1
  fi
  echo "== Installing ${missing[*]} (apt-get)"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if ! command -v "$PY" >/dev/null; then
  echo "$0: missing: $PY (Python 3.11 or newer; set PYTHON to use another)" >&2
  exit 1
fi
need_pip=0
if ! cmake_dir >/dev/null; then
  PIP_PACKAGES+=("cmake>=$CMAKE_MIN")
  need_pip=1
fi
"$PY" - "$MYPY_VERSION" "${PY_MODULES[@]}" <<'PYEOF' || need_pip=1
import importlib.metadata, importlib.util, sys
mypy_version, modules = sys.argv[1], sys.argv[2:]
ok = all(importlib.util.find_spec(m) for m in modules)
ok = ok and ("mypy" not in modules or importlib.metadata.version("mypy") == mypy_version)
sys.exit(0 if ok else 1)
PYEOF
if ((need_pip)); then
  echo "== Installing ${PIP_PACKAGES[*]} (pip, into $PY)"
  "$PY" -m pip install -q "${PIP_PACKAGES[@]}" || {
    echo "$0: pip could not install into $PY (a system's own Python may refuse it: then use a" \
      "virtual environment's, PYTHON=<venv>/bin/python)" >&2
    exit 1
  }
fi
if ! cmake_dir >/dev/null; then
  echo "$0: no CMake $CMAKE_MIN or newer, neither on PATH nor in $PY" >&2
  exit 1
fi
