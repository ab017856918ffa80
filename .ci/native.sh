#!/usr/bin/env bash
# The test command of README.md with warnings as errors: build everything in
# the given folder (default build) and run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

bash .ci/packages.sh cmake g++ make libgtest-dev
cmake -S . -B "$build" -DKOLVI_WERROR=ON
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure -j2
