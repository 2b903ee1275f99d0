#!/usr/bin/env bash
# Checks scripts/deps.sh, fuzz_smoke.sh, test.sh and fuzz/build.sh against
# stand-ins for the programs they call (cmake, ctest, Python, fuzz/build.sh
# and the fuzz targets), each script run from a scratch copy of the tree that
# holds only what it reads. Nothing is installed, built or fetched; it takes
# seconds.
# Usage: scripts/tests/scripts_test.sh   (exits 1 when a check fails)
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# A scratch root for one script: scripts/ with copies of the three, bin/ for
# the stand-ins, and a CMakeLists.txt that names the minimum CMake the
# version table below is written for.
new_root() {  # <name>
  local root="$tmp/$1"
  mkdir -p "$root/scripts" "$root/bin"
  cp "$src/scripts/deps.sh" "$src/scripts/fuzz_smoke.sh" "$src/scripts/test.sh" "$root/scripts/"
  echo 'cmake_minimum_required(VERSION 3.26)' >"$root/CMakeLists.txt"
  echo "$root"
}
# An executable script with the given body; it may append to $CALLS.
stub() {  # <path> <body>
  mkdir -p "$(dirname "$1")"
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$1"
  chmod +x "$1"
}

# ---- deps.sh: a CMake is new enough by version order, not text order.
root=$(new_root deps)
stub "$root/bin/python" 'exit 1'  # a Python without the cmake package
for row in "3.3.0 no" "3.25.2 no" "3.26.0 yes" "3.100.0 yes" "4.1.0 yes"; do
  read -r version want <<<"$row"
  stub "$root/bin/cmake" "echo 'cmake version $version'"
  got=yes
  out=$(PATH="$root/bin:$PATH" PYTHON="$root/bin/python" bash "$root/scripts/deps.sh" cmake-dir 2>/dev/null) ||
    got=no
  if [ "$got" != "$want" ]; then
    fail "deps.sh cmake-dir with CMake $version: new enough '$got', expected '$want'"
  elif [ "$got" = yes ] && [ "$out" != "$root/bin" ]; then
    fail "deps.sh cmake-dir with CMake $version printed '$out', expected '$root/bin'"
  fi
done

# ---- deps.sh test: installing nghttp2-proxy leaves its nghttpx service
# neither started nor enabled, and leaves the machine's own policy-rc.d and
# an nghttpx installed before alone.
root=$(new_root deps-nghttpx)
export CALLS="$root/calls" POLICY="$root/policy-rc.d" INSTALLED="$root/installed"
stub "$root/bin/id" 'echo 0'  # root: no sudo
# dpkg-query -W -f=... <package>: installed when named in $INSTALLED.
stub "$root/bin/dpkg-query" 'for last; do :; done
if grep -qx "$last" "$INSTALLED"; then echo "install ok installed"; else exit 1; fi'
# apt-get asks the policy, as a maintainer script does, whether nghttpx and
# another service may start. Its install stops, as dpkg does, when programs
# that dpkg and the maintainer scripts run (update-rc.d) are not on its PATH.
stub "$root/bin/apt-get" 'echo "apt-get $*" >>"$CALLS"
case " $* " in *" install "*)
  if ! command -v update-rc.d >/dev/null; then
    echo "dpkg: error: 1 expected program not found in PATH or not executable" >&2
    exit 100
  fi ;;
esac
case " $* " in *" install "*" nghttp2-proxy "*)
  for service in nghttpx nghttpx.service other; do
    status=0; "$POLICY" --quiet "$service" start || status=$?; echo "policy $service: $status" >>"$CALLS"
  done ;;
esac'
# Debian's service tools are where deps.sh looks for them, not on the PATH
# it is started with (a user's may lack /usr/sbin).
stub "$root/sbin/invoke-rc.d" 'echo "invoke-rc.d $*" >>"$CALLS"'
stub "$root/sbin/update-rc.d" 'echo "update-rc.d $*" >>"$CALLS"'
# A Python with every module, not externally managed; cmake from PATH.
stub "$root/bin/python" 'case "$*" in *EXTERNALLY-MANAGED*) exit 1 ;; esac'
stub "$root/bin/cmake" "echo 'cmake version 3.26.0'"
deps_test() {  # runs deps.sh test under a short PATH; its status in $status
  : >"$CALLS"
  status=0
  PATH="$root/bin:/usr/bin:/bin" PYTHON="$root/bin/python" TAVLO_POLICY_RC_D="$POLICY" \
    TAVLO_SBIN_DIRS="$root/sbin" bash "$root/scripts/deps.sh" test >"$tmp/out" 2>&1 || status=$?
}
apt_packages="g++ ninja-build pkg-config libyaml-dev libcurl4-openssl-dev libicu-dev libgtest-dev libssl-dev
unicode-data clang-14 libclang-rt-14-dev"
echo "$apt_packages" | tr ' ' '\n' >"$INSTALLED"
deps_test
[ "$status" = 0 ] || fail "deps.sh test installing nghttp2-proxy exited with $status: $(cat "$tmp/out")"
for want in "policy nghttpx: 101" "policy nghttpx.service: 101" "policy other: 0" "invoke-rc.d nghttpx stop" \
  "update-rc.d nghttpx disable"; do
  grep -qx "$want" "$CALLS" || fail "deps.sh test installing nghttp2-proxy: no '$want' in: $(cat "$CALLS")"
done
[ ! -e "$POLICY" ] || fail "deps.sh test left its policy-rc.d behind"
# The machine's own policy is used and kept as it is.
printf '#!/bin/sh\nexit 101\n' >"$POLICY"
chmod +x "$POLICY"
deps_test
[ "$status" = 0 ] || fail "deps.sh test with a policy-rc.d exited with $status: $(cat "$tmp/out")"
[ "$(cat "$POLICY")" = $'#!/bin/sh\nexit 101' ] || fail "deps.sh test changed the machine's policy-rc.d"
grep -qx "update-rc.d nghttpx disable" "$CALLS" || fail "deps.sh test with a policy-rc.d: $(cat "$CALLS")"
# Installed before: not touched.
echo nghttp2-proxy >>"$INSTALLED"
deps_test
[ "$status" = 0 ] || fail "deps.sh test with nghttpx installed exited with $status: $(cat "$tmp/out")"
[ ! -s "$CALLS" ] || fail "deps.sh test with everything installed called: $(cat "$CALLS")"

# ---- fuzz_smoke.sh: the time limit handed to each target, and target names.
root=$(new_root fuzz)
export CALLS="$root/calls"
mkdir -p "$root/fuzz/corpus/alpha"
touch "$root/fuzz/alpha_fuzz.cpp" "$root/fuzz/beta_fuzz.cpp"
echo seed >"$root/fuzz/corpus/alpha/seed"
# Each target records its name and arguments. When $FAILING names it, it
# fails as libFuzzer does on a crash, leaving the input in the artifact
# folder. When $BIG_ALLOCATION names it, it makes one allocation of 1024
# MB, which fails past libFuzzer's limit for one allocation
# (-malloc_limit_mb, else -rss_limit_mb, else 2048).
stub "$root/target" 'name=$(basename "$0" _fuzz)
echo "$name $*" >>"$CALLS"
rss=2048 malloc= prefix=
for arg; do
  case $arg in
    -rss_limit_mb=*) rss=${arg#*=} ;;
    -malloc_limit_mb=*) malloc=${arg#*=} ;;
    -artifact_prefix=*) prefix=${arg#*=} ;;
  esac
done
case " ${BIG_ALLOCATION:-} " in *" $name "*)
  if ((1024 > ${malloc:-$rss})); then
    echo "==1== ERROR: libFuzzer: out-of-memory (malloc(1073741824))" >&2
    echo "$name" >"${prefix}oom-$name"
    exit 1
  fi ;;
esac
case " ${FAILING:-} " in *" $name "*) echo "$name" >"${prefix}crash-$name"; exit 1 ;; esac'
stub "$root/fuzz/build.sh" 'echo build.sh >>"$CALLS"
mkdir -p "$1/fuzz"
for name in alpha beta; do cp "$(dirname "$0")/../target" "$1/fuzz/${name}_fuzz"; done'
smoke() {  # <args...>: runs fuzz_smoke.sh; its status in $status, stdout in $out, stderr in $err
  : >"$CALLS"
  status=0
  bash "$root/scripts/fuzz_smoke.sh" "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

# 0 runs the seed corpus once: -runs=0, never -max_total_time=0 (no end).
smoke 0
[ "$status" = 0 ] || fail "fuzz_smoke.sh 0 exited with $status: $err"
for name in alpha beta; do
  grep -q "^$name .* -runs=0 " "$CALLS" || fail "fuzz_smoke.sh 0: $name not run with -runs=0: $(cat "$CALLS")"
done
if grep -q -- "-max_total_time" "$CALLS"; then fail "fuzz_smoke.sh 0 gave a time limit: $(cat "$CALLS")"; fi
# Seconds and a chosen target.
smoke 7 beta
[ "$status" = 0 ] || fail "fuzz_smoke.sh 7 beta exited with $status: $err"
if ! grep -q -- "^beta .* -max_total_time=7 " "$CALLS" || grep -q "^alpha" "$CALLS"; then
  fail "fuzz_smoke.sh 7 beta ran: $(cat "$CALLS")"
fi
# An unknown target is named, with the targets there are, before any build.
smoke 0 alpha nope
[ "$status" = 2 ] || fail "fuzz_smoke.sh 0 alpha nope exited with $status, expected 2"
[[ "$err" == *"unknown fuzz target 'nope'; the targets are: alpha beta"* ]] ||
  fail "fuzz_smoke.sh 0 alpha nope said: $err"
[ ! -s "$CALLS" ] || fail "fuzz_smoke.sh 0 alpha nope built or ran: $(cat "$CALLS")"
# A first word that is not a whole number is a target name, run for the
# default time; an unknown one is named as above.
for words in "nope" "1.5 alpha"; do
  smoke $words
  [ "$status" = 2 ] || fail "fuzz_smoke.sh $words exited with $status, expected 2"
  [[ "$err" == *"unknown fuzz target '${words%% *}'; the targets are: alpha beta"* ]] ||
    fail "fuzz_smoke.sh $words said: $err"
  [ ! -s "$CALLS" ] || fail "fuzz_smoke.sh $words built or ran: $(cat "$CALLS")"
done
smoke beta
[ "$status" = 0 ] || fail "fuzz_smoke.sh beta exited with $status: $err"
if ! grep -q -- "^beta .* -max_total_time=30 " "$CALLS" || grep -q "^alpha" "$CALLS"; then
  fail "fuzz_smoke.sh beta ran: $(cat "$CALLS")"
fi
# No words: every target for the default time.
smoke
[ "$status" = 0 ] || fail "fuzz_smoke.sh with no words exited with $status: $err"
for name in alpha beta; do
  grep -q -- "^$name .* -max_total_time=30 " "$CALLS" ||
    fail "fuzz_smoke.sh with no words: $name not run for 30 s: $(cat "$CALLS")"
done
# Every target runs; the last line names each one that failed.
FAILING="alpha beta" smoke 0
[ "$status" = 1 ] || fail "fuzz_smoke.sh 0 with failing targets exited with $status, expected 1"
for name in alpha beta; do
  grep -q "^$name " "$CALLS" || fail "fuzz_smoke.sh 0 with failing targets did not run $name: $(cat "$CALLS")"
done
[ "$(tail -n 1 <<<"$out")" = "fuzz targets that failed: alpha beta" ] ||
  fail "fuzz_smoke.sh 0 with failing targets ended with: $(tail -n 3 <<<"$out")"
# Each failure shows its own input, and only its own.
[ "$(grep -- "^-- input " <<<"$out")" = $'-- input crash-alpha (base64):\n-- input crash-beta (base64):' ] ||
  fail "fuzz_smoke.sh 0 with failing targets showed the inputs: $(grep -- "^-- input " <<<"$out")"
# One allocation past the memory limit fails a target: no malloc limit
# above the RSS limit lets it pass.
BIG_ALLOCATION=beta smoke 0
[ "$status" = 1 ] && [ "$(tail -n 1 <<<"$out")" = "fuzz targets that failed: beta" ] ||
  fail "fuzz_smoke.sh 0 with a target making one allocation of 1024 MB exited with $status and ended with:" \
    "$(tail -n 3 <<<"$out")"
# A first word -h or --help prints the usage and the targets, whatever
# follows, and builds nothing.
for words in "-h" "--help" "--help nope"; do
  smoke $words
  [ "$status" = 0 ] || fail "fuzz_smoke.sh $words exited with $status: $err"
  [[ "$out" == "Usage: scripts/fuzz_smoke.sh [seconds] [target...]"$'\n'* ]] ||
    fail "fuzz_smoke.sh $words printed: $out"
  [[ "$out" == *"The targets are: alpha beta"* ]] || fail "fuzz_smoke.sh $words did not name the targets: $out"
  [ ! -s "$CALLS" ] || fail "fuzz_smoke.sh $words built or ran: $(cat "$CALLS")"
done

# ---- test.sh: a failed ctest run fails the whole run.
root=$(new_root test)
export CALLS="$root/calls" STUBS="$root/bin"
# deps.sh installs nothing and names the stand-in Python and CMake.
stub "$root/scripts/deps.sh" 'case ${1:-} in python) echo "$STUBS/python" ;; cmake-dir) echo "$STUBS" ;; esac'
stub "$root/scripts/fuzz_smoke.sh" 'echo fuzz_smoke.sh >>"$CALLS"'
stub "$root/bin/python" 'echo "python $*" >>"$CALLS"'
stub "$root/bin/cmake" 'echo "cmake $*" >>"$CALLS"
while [ $# -gt 0 ]; do if [ "$1" = -B ]; then mkdir -p "$2"; fi; shift; done'
stub "$root/bin/ctest" 'echo "ctest $*" >>"$CALLS"
echo "ctest stand-in: exit $CTEST_STATUS"
exit "$CTEST_STATUS"'
# With every step passing, test.sh runs to its end and passes: the stand-ins
# are enough, and a failure below is the failing ctest's.
: >"$CALLS"
status=0
CTEST_STATUS=0 bash "$root/scripts/test.sh" >"$tmp/out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "test.sh with passing stand-ins exited with $status: $(tail -n 5 "$tmp/out")"
if [ "$(grep -c '^ctest ' "$CALLS")" != 2 ] || ! grep -q '^python -m pytest' "$CALLS"; then
  fail "test.sh with passing stand-ins did not run both ctest runs and pytest: $(cat "$CALLS")"
fi
# Each build it configures fails on a compiler warning.
if grep '^cmake -S' "$CALLS" | grep -qv -- '-DCMAKE_COMPILE_WARNING_AS_ERROR=ON'; then
  fail "test.sh configured a build that takes compiler warnings: $(grep '^cmake -S' "$CALLS")"
fi
# fuzz/build.sh's build fails on a compiler warning too.
mkdir -p "$root/fuzz"
cp "$src/fuzz/build.sh" "$root/fuzz/"
: >"$CALLS"
status=0
CXX_FUZZ=clang++ bash "$root/fuzz/build.sh" "$tmp/fuzz-build" >"$tmp/out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "fuzz/build.sh with stand-ins exited with $status: $(tail -n 5 "$tmp/out")"
if ! grep -q '^cmake -S' "$CALLS" ||
  grep '^cmake -S' "$CALLS" | grep -qv -- '-DCMAKE_COMPILE_WARNING_AS_ERROR=ON'; then
  fail "fuzz/build.sh configured a build that takes compiler warnings: $(cat "$CALLS")"
fi
# 8: ctest's status when a test failed.
status=0
CTEST_STATUS=8 bash "$root/scripts/test.sh" >"$tmp/out" 2>&1 || status=$?
[ "$status" != 0 ] || fail "test.sh passed although ctest exited with 8"

if ((failed)); then exit 1; fi
echo "scripts_test: all checks passed"
