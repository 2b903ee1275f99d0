# Sourced by the scripts that run the Python benchmarks. bench_setup builds
# _tavlo_rs (and any further targets named, which need the test build) in
# Release mode in build/bench-NAME, installs the comparison peers into the
# private virtual environment build/bench-NAME-venv, and sets $root, $build
# and $py (that environment's python).
#   bench_setup NAME "PEER..." [TARGET...]
bench_setup() {
  local name=$1 peers=$2
  shift 2
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  build="$root/build/bench-$name"
  local venv="$root/build/bench-$name-venv"
  local tests=OFF
  [ $# -gt 0 ] && tests=ON
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLO_BUILD_PYTHON=ON \
    -DTAVLO_BUILD_TESTS="$tests" >/dev/null
  cmake --build "$build" -j4 --target _tavlo_rs "$@" >/dev/null
  if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
  fi
  # shellcheck disable=SC2086  # the peers are separate words
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check $peers
  py="$venv/bin/python"
}
