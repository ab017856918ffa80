#!/usr/bin/env bash
# The native build that several stages work on (the programs to install,
# the end-to-end tests to run against the Windows programs): made in the
# folder given (default build), warnings as errors, unless it is there
# already, in which case it is brought up to date. Every stage that needs it
# runs this first, so that each stage can also run alone.
#   bash .ci/native-build.sh [folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

bash .ci/packages.sh cmake g++ make libgtest-dev acl
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "native build: none in $build yet; making it"
  cmake -S . -B "$build" -DKOLVI_WERROR=ON >/dev/null
fi
cmake --build "$build" -j2 >/dev/null
[ -x "$build/kolvi" ] && [ -x "$build/kolvi-0.0.1" ] || { echo "native build: no programs in $build" >&2; exit 1; }
