#!/usr/bin/env bash
# Builds everything with the scanner's portable block search
# (-DKOLVI_PORTABLE_SCAN=ON), the one a machine without SSE2 gets, and runs
# the plain test command against that build (the stress tests exercise the
# file work, which the block search does not change).
#   .ci/portable.sh [build folder, default build-portable]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-portable}

# setfacl and getfacl, for the tests of what a rewritten source keeps.
bash .ci/packages.sh acl

cmake -S . -B "$build" -DKOLVI_PORTABLE_SCAN=ON -DKOLVI_WERROR=ON
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure -j2 -LE stress
