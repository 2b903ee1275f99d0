#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer) through ctest, then the
# fuzz targets for a few seconds each, then the Python module's suite
# through pytest after `pip install .`, with the type stubs and the tavlo
# package checked against the built module (mypy's stubtest) and examples/
# type-checked by mypy.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
# $PYTHON or python3, or the virtual environment build/venv made from it
# when that is a system's own Python (see deps.sh).
PY=$(bash scripts/deps.sh python)
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
JOBS=${JOBS:-$(nproc)}
# The CMake that deps.sh settled on (the one pip install . uses too).
PATH="$(bash scripts/deps.sh cmake-dir):$PATH"

# Why the tests that ctest lists as skipped were skipped (ctest shows no
# output of theirs): the message of each GoogleTest skip in their output,
# from ctest's log of the run.
skip_reasons() {  # <build dir> <ctest's console output>
  local name
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$2" | while read -r name; do
    awk -v name="$name" '
      /^[0-9]+\/[0-9]+ Test: / { here = $3 == name }
      after_skip && !seen[$0]++ { print "-- " name " skipped: " $0 }
      { after_skip = here && / Skipped$/ }
    ' "$1/Testing/Temporary/LastTest.log"
  done
}

# A compiler warning fails the build (the fuzz build's too), so that none
# comes back unseen.
run_ctest() {  # <build dir> <extra cmake args...>
  local dir=$1; shift
  echo "-- configuring $dir"
  cmake -S . -B "$dir" -G Ninja -DTAVLO_BUILD_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
  echo "-- building $dir"
  cmake --build "$dir" -j "$JOBS"
  echo "-- testing $dir"
  local status=0
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error | tee "$dir/ctest-console.log" ||
    status=$?
  skip_reasons "$dir" "$dir/ctest-console.log"
  return $status
}

echo "== C++ tests"
run_ctest build/tests -DCMAKE_BUILD_TYPE=Release -DTAVLO_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PY"
echo "== C++ tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest build/asan -DCMAKE_BUILD_TYPE=Debug -DTAVLO_SANITIZE=ON -DTAVLO_BUILD_PYTHON=OFF

echo "== Fuzz smoke run"
bash scripts/fuzz_smoke.sh "${FUZZ_SECONDS:-15}"

echo "== Python module, from the build tree (with the test-only glue probe)"
PYTHONPATH="$PWD/build/tests/binding:$PWD/python" "$PY" -m pytest -q -rs -p no:cacheprovider binding/tests "$@"

echo "== Type stubs and the package against the built module, and examples/ type-checked"
PYTHONPATH="$PWD/build/tests/binding:$PWD/python" "$PY" -m mypy.stubtest _tavlo_rs tavlo
PYTHONPATH="$PWD/build/tests/binding:$PWD/python" "$PY" -m mypy --strict examples/

echo "== Python module, installed by pip"
# The wheel is built in the same (Release) build tree, so nothing compiles twice.
"$PY" -m pip install -q --no-build-isolation --config-settings=build-dir=build/tests .
(cd /tmp && "$PY" -m pytest -q -rs -p no:cacheprovider "$OLDPWD/binding/tests" "$@")
echo "== Installed stubs and package against the installed module, and examples/ type-checked"
(cd /tmp && "$PY" -m mypy.stubtest _tavlo_rs tavlo)
(cd /tmp && "$PY" -m mypy --strict "$OLDPWD/examples/")
