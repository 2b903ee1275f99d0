#!/usr/bin/env bash
# Installs the system and Python packages that building and running the
# module need, skipping whatever is already there; with `test`, also those
# that building and running the tests need (GoogleTest, clang and its
# libFuzzer runtime, nghttpx for the HTTP/2 rapid-reset test, pytest, mypy,
# and NumPy for the tests of NumPy values).
# System packages come from apt-get (through sudo when not root); what is
# missing where they cannot be installed so is named, and the script fails.
# Python packages go into the Python used: $PYTHON, else python3, unless
# that is a system's own Python that pip refuses to install into (PEP 668's
# "externally managed", as Debian's python3 is) and not a virtual
# environment; then into the project's virtual environment build/venv, made
# from it (and remade when it no longer works).
# CMake must be at least the version CMakeLists.txt declares: the Python's
# own `cmake` package or the one on PATH, else `cmake` from pip.
# Usage: scripts/deps.sh [test]
#        scripts/deps.sh python      prints the Python that building and
#                                    running use (build/venv's when so), or
#                                    fails when that venv is not made yet
#        scripts/deps.sh cmake-dir   prints the directory of the CMake to
#                                    use (first on PATH for the build), or
#                                    fails when there is none new enough
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
root="$(cd "$(dirname "$0")/.." && pwd)"
PY=${PYTHON:-python3}
VENV=$root/build/venv
# Where Debian's maintainer scripts ask whether they may start a service
# (the scripts' own tests name another).
POLICY_RC_D=${TAVLO_POLICY_RC_D:-/usr/sbin/policy-rc.d}
# Where Debian's service tools (invoke-rc.d, update-rc.d) and the programs
# dpkg runs are, which the PATH this script was started with may lack (the
# scripts' own tests name others).
SBIN_DIRS=${TAVLO_SBIN_DIRS:-/usr/local/sbin:/usr/sbin:/sbin}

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

# Whether the Python $1 is externally managed (PEP 668: the file
# EXTERNALLY-MANAGED beside its standard library) and not a virtual
# environment.
externally_managed() {
  "$1" -c 'import os, sys, sysconfig
stdlib = sysconfig.get_path("stdlib")
sys.exit(sys.prefix != sys.base_prefix or not os.path.isfile(os.path.join(stdlib, "EXTERNALLY-MANAGED")))'
}
# Whether $VENV is a working virtual environment (with pip) of the Python $1.
venv_works() {
  local want have
  want=$("$1" -c 'import sys; print(sys.prefix, sys.version_info[:2])') &&
    have=$("$VENV/bin/python" -c 'import sys; print(sys.base_prefix, sys.version_info[:2])' 2>/dev/null) &&
    [ "$want" = "$have" ] && "$VENV/bin/python" -m pip --version >/dev/null 2>&1
}
need_python() {
  command -v "$PY" >/dev/null && return
  echo "$0: missing: $PY (Python 3.11 or newer; set PYTHON to use another)" >&2
  exit 1
}
# The Python that building and running use: $PY, or $VENV's when $PY is
# externally managed.
chosen_python() {
  need_python
  if ! externally_managed "$PY"; then
    "$PY" -c 'import sys; print(sys.executable)'
  elif venv_works "$PY"; then
    echo "$VENV/bin/python"
  else
    echo "$0: $PY is externally managed and $VENV is missing or broken: run scripts/deps.sh first" >&2
    return 1
  fi
}

APT_PACKAGES=(g++ ninja-build pkg-config libyaml-dev libcurl4-openssl-dev libicu-dev)
PY_MODULES=(scikit_build_core)
PIP_PACKAGES=("scikit-build-core>=0.10")
case "${1:-}" in
  "") ;;
  test)
    APT_PACKAGES+=(libgtest-dev libssl-dev unicode-data clang-14 libclang-rt-14-dev nghttp2-proxy)
    PY_MODULES+=(pytest mypy numpy)
    PIP_PACKAGES+=(pytest "mypy==$MYPY_VERSION" numpy)
    ;;
  python) chosen_python; exit ;;
  cmake-dir)
    if py=$(chosen_python); then PY=$py; fi
    cmake_dir
    exit
    ;;
  *) echo "usage: $0 [test | python | cmake-dir]" >&2; exit 2 ;;
esac

need_python
use_venv=0
if externally_managed "$PY"; then
  use_venv=1
  APT_PACKAGES+=(python3-venv python3-dev)
fi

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
    libssl-dev) compiles '#include <openssl/ssl.h>' "$cxx" -fsyntax-only ;;
    python3-venv) "$PY" -c 'import ensurepip, venv' ;;
    python3-dev)
      compiles '#include <Python.h>' "$cxx" -fsyntax-only \
        -I"$("$PY" -c 'import sysconfig; print(sysconfig.get_path("include"))')" ;;
    unicode-data) test -f /usr/share/unicode/UnicodeData.txt ;;
    clang-14) test "$clang" != false ;;
    libclang-rt-14-dev)
      compiles 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
        "$clang" -fsanitize=fuzzer ;;
    nghttp2-proxy) command -v nghttpx ;;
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
  # nghttp2-proxy's package enables its nghttpx service (127.0.0.1:3000, in
  # front of port 80) and starts it, at once and at every boot; the tests
  # start nghttpx themselves. When this script installs the package, a
  # policy-rc.d (Debian's word to maintainer scripts on starting services),
  # unless the machine has one, keeps the service from starting during the
  # install, and the service is then stopped and disabled.
  nghttpx=0
  made_policy=0
  for p in "${missing[@]}"; do
    if [ "$p" = nghttp2-proxy ]; then nghttpx=1; fi
  done
  if ((nghttpx)) && [ ! -e "$POLICY_RC_D" ]; then
    printf '%s\n' '#!/bin/sh' \
      '# Written by scripts/deps.sh for one apt-get install: nghttpx is not started.' \
      'for word in "$@"; do case $word in nghttpx | nghttpx.service) exit 101 ;; esac; done' \
      'exit 0' | "${sudo[@]}" tee "$POLICY_RC_D" >/dev/null
    "${sudo[@]}" chmod 755 "$POLICY_RC_D"
    made_policy=1
  fi
  install_status=0
  as_root=("${sudo[@]}" env PATH="$PATH:$SBIN_DIRS")
  "${as_root[@]}" DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null ||
    install_status=$?
  if ((made_policy)); then "${sudo[@]}" rm -f "$POLICY_RC_D"; fi
  if ((install_status)); then exit "$install_status"; fi
  if ((nghttpx)); then
    "${as_root[@]}" invoke-rc.d nghttpx stop >/dev/null 2>&1 || true
    "${as_root[@]}" update-rc.d nghttpx disable >/dev/null 2>&1 ||
      echo "$0: note: could not disable the nghttpx service that nghttp2-proxy installed" >&2
  fi
fi

if ((use_venv)); then
  if ! venv_works "$PY"; then
    echo "== Creating the virtual environment build/venv ($PY is externally managed: pip installs there)"
    "$PY" -m venv --clear "$VENV" || {
      echo "$0: $PY -m venv could not create $VENV (Debian's package for it: python3-venv," \
        "or python3.N-venv for another python3.N)" >&2
      exit 1
    }
  fi
  PY=$VENV/bin/python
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
    echo "$0: pip could not install into $PY (set PYTHON to use another Python)" >&2
    exit 1
  }
fi
if ! cmake_dir >/dev/null; then
  echo "$0: no CMake $CMAKE_MIN or newer, neither on PATH nor in $PY" >&2
  exit 1
fi
