#!/usr/bin/env bash
# A machine without GoogleTest (simulated): configuring says that the tests
# are skipped, the programs build, and README's first command runs the
# example. Then GoogleTest appears and the same folder gets the tests;
# and -DBUILD_TESTING=OFF leaves them out as -DKOLVI_TESTS=OFF does.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-nogtest}
fail() { echo "without-gtest: $*" >&2; exit 1; }

bash .ci/packages.sh cmake g++ make libgtest-dev
rm -rf "$build" "$build-off"
mkdir -p "$build" "$build-off"

cmake -S . -B "$build" -DKOLVI_WERROR=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON | tee "$build/configure.log"
grep -q "GoogleTest not found: the tests are skipped" "$build/configure.log" || fail "no word that the tests are skipped"
cmake --build "$build" -j2
[ -x "$build/kolvi" ] && [ -x "$build/kolvi-0.0.1" ] || fail "the programs were not built"
[ ! -e "$build/kolvi_e2e_tests" ] || fail "tests built without GoogleTest"
examples/run.sh "$build/kolvi" >"$build/example.log" || { cat "$build/example.log"; fail "examples/run.sh failed"; }
grep -q '^14 5 knl "boot done"$' "$build/example.log" || fail "examples/run.sh did not show the trace point file"

# The README's second command over the same folder, once GoogleTest is there.
cmake -S . -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=OFF | tee "$build/configure.log"
! grep -q "the tests are skipped" "$build/configure.log" || fail "tests still skipped with GoogleTest present"
cmake --build "$build" --target help >"$build/targets"
grep -q kolvi_e2e_tests "$build/targets" || fail "no test target with GoogleTest present"

# A packager's switch.
cmake -S . -B "$build-off" -DBUILD_TESTING=OFF | tee "$build-off/configure.log"
grep -q "BUILD_TESTING is off: the tests are skipped" "$build-off/configure.log" || fail "BUILD_TESTING=OFF not honoured"
cmake --build "$build-off" --target help >"$build-off/targets"
! grep -q kolvi_e2e_tests "$build-off/targets" || fail "test target with BUILD_TESTING=OFF"
rm -rf "$build-off"
echo "without-gtest: programs built, tests skipped and found again"
