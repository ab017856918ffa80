#!/usr/bin/env bash
# Every configuration a user would try builds with warnings as errors and
# passes the plain test command (the stress tests run in the native and
# sanitize stages): the build types, g++ and clang++, Ninja and Makefiles
# (the native stage covers g++, RelWithDebInfo, Unix Makefiles). Then the
# default of KOLVI_WERROR: on in a git checkout, off in a release archive.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "configurations: $*" >&2; exit 1; }

bash .ci/packages.sh cmake g++ make ninja-build clang libgtest-dev acl

# name | C++ compiler | generator | build type
configs=(
  "gcc-debug      | g++     | Ninja          | Debug"
  "gcc-release    | g++     | Ninja          | Release"
  "gcc-minsizerel | g++     | Unix Makefiles | MinSizeRel"
  "clang-release  | clang++ | Ninja          | Release"
)
for c in "${configs[@]}"; do
  IFS='|' read -r name cxx generator type <<<"$c"
  name=$(echo $name) cxx=$(echo $cxx) type=$(echo $type)
  generator=$(echo "$generator" | sed 's/^ *//; s/ *$//')
  build=build-cfg-$name
  echo "configurations: $name ($cxx, $generator, $type)"
  rm -rf "$build"
  cmake -S . -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$type" -DKOLVI_WERROR=ON >/dev/null
  cmake --build "$build" -j2 >"$build/ci.log" 2>&1 || { cat "$build/ci.log"; fail "$name does not build"; }
  ctest --test-dir "$build" -j2 -LE stress --output-on-failure >"$build/ci.log" 2>&1 || { cat "$build/ci.log"; fail "$name fails its tests"; }
  tail -n 3 "$build/ci.log" | head -n 1
  rm -rf "$build"
done

# The default of KOLVI_WERROR, read from the cache of a configure.
werror_default() {
  cmake -S "$1" -B "$2" -DKOLVI_TESTS=OFF >/dev/null
  sed -n 's/^KOLVI_WERROR:BOOL=//p' "$2/CMakeCache.txt"
}
if [ -e .git ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/kolvi-werror-XXXXXX")
  [ "$(werror_default . "$scratch/checkout")" = ON ] || fail "warnings are not errors in a git checkout"
  git archive --format=tar HEAD | (mkdir "$scratch/archive" && tar -x -C "$scratch/archive")
  [ "$(werror_default "$scratch/archive" "$scratch/archive-build")" = OFF ] || fail "warnings are errors in a release archive"
  rm -rf "$scratch"
  echo "configurations: KOLVI_WERROR defaults to ON in a git checkout, OFF in an archive"
fi
