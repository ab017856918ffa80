#!/usr/bin/env bash
# kolvi_number_sources() beyond the example: its defaults (the target's C
# sources in the target's order, trace.tp in the build folder), a trace
# point file in a folder of its own, options passed on, the mistakes it
# refuses at configure time, and the build loop under Ninja and Unix
# Makefiles: what runs when, files deleted by hand, a failing kolvi. Runs
# against a fresh install of the native build (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/native-build.sh "${1:-build}"
native=$(realpath "${1:-build}")
fail() { echo "cmake-function: $*" >&2; exit 1; }

bash .ci/packages.sh cmake make gcc ninja-build
work=$(mktemp -d "${TMPDIR:-/tmp}/kolvi-function-XXXXXX")
cmake --install "$native" --prefix "$work/prefix" >/dev/null

# project <folder> <lines after add_executable>: a small project whose
# target app holds b.c, a.c (main) and h.h, each with one trace point.
project() {
  mkdir -p "$1"
  cat >"$1/trace.h" <<'END'
#define TRACE1(n, c, l, f, ...) ((void)(n))
#define trace1(...) ((void)0)
END
  printf '#include "trace.h"\nvoid b(void) { TRACE1(0, knl, 1, "b", 0); }\n' >"$1/b.c"
  printf '#include "h.h"\nvoid b(void);\nint main(void) { h(); b(); TRACE1(0, knl, 1, "a", 0); return 0; }\n' >"$1/a.c"
  printf '#include "trace.h"\nstatic inline void h(void) { TRACE1(0, knl, 1, "h", 0); }\n' >"$1/h.h"
  cat >"$1/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.25)
project(app C)
find_package(kolvi CONFIG REQUIRED)
add_executable(app b.c a.c h.h)
$2
END
}
configure() { cmake -S "$1" -B "$1/build" -DCMAKE_PREFIX_PATH="$work/prefix" >"$1/configure.log" 2>&1; }

# Defaults: b.c and a.c in the target's order; h.h, a header, is left alone.
project "$work/defaults" "kolvi_number_sources(app)"
configure "$work/defaults" || { cat "$work/defaults/configure.log"; fail "configure with defaults"; }
cmake --build "$work/defaults/build" >/dev/null
printf '0 0 sys "<-- TRACE FIFO OVERFLOW"\n1 1 knl "b"\n2 1 knl "a"\n' | diff -u - "$work/defaults/build/trace.tp" ||
  fail "defaults: records"
grep -q 'TRACE1(0, knl, 1, "h", 0)' "$work/defaults/h.h" || fail "defaults: the header was numbered"

# SOURCES with the header first, TRACE_FILE in a folder of its own, OPTIONS.
project "$work/chosen" "kolvi_number_sources(app SOURCES h.h a.c b.c TRACE_FILE tp/app.tp OPTIONS -lvl 0..0 -pn)"
sed -i 's/TRACE1(0, knl, 1, "b"/TRACE1(0, knl, 0, "b"/' "$work/chosen/b.c"
configure "$work/chosen" || { cat "$work/chosen/configure.log"; fail "configure with SOURCES, TRACE_FILE, OPTIONS"; }
cmake --build "$work/chosen/build" >/dev/null
printf '0 0 sys "<-- TRACE FIFO OVERFLOW"\n1 1 knl "b"\n' | diff -u - "$work/chosen/build/tp/app.tp" ||
  fail "chosen: records"
grep -q 'trace1(0,knl,1,"h", 0)' "$work/chosen/h.h" || fail "chosen: -pn not passed on"

# STRICT: a warning fails the build before anything is written; without
# the slip the build numbers as ever.
project "$work/strict" "kolvi_number_sources(app STRICT)"
sed -i 's/TRACE1(0, knl, 1, "b"/TRACE1(0, knl, LVL_DEBUG, "b"/' "$work/strict/b.c"
cp "$work/strict/b.c" "$work/strict/b.c.orig"
configure "$work/strict" || { cat "$work/strict/configure.log"; fail "configure with STRICT"; }
if cmake --build "$work/strict/build" >"$work/strict/build.log" 2>&1; then fail "strict: a warning passed"; fi
grep -q 'kolvi: error in .*/b.c - line - 2: level LVL_DEBUG is no decimal number' "$work/strict/build.log" ||
  { cat "$work/strict/build.log"; fail "strict: no error line"; }
cmp -s "$work/strict/b.c" "$work/strict/b.c.orig" || fail "strict: b.c written"
[ ! -e "$work/strict/build/trace.tp" ] || fail "strict: trace.tp written"
sed -i 's/LVL_DEBUG/1/' "$work/strict/b.c"
cmake --build "$work/strict/build" >/dev/null || fail "strict: a clean build failed"
grep -q 'TRACE1(1, knl, 1, "b"' "$work/strict/b.c" || fail "strict: b.c not numbered"

# A merge file from the source folder, by its full path: kolvi runs in the
# build folder.
project "$work/merged" 'kolvi_number_sources(app OPTIONS -m ${CMAKE_CURRENT_SOURCE_DIR}/release.tp)'
printf '0 0 sys "<-- TRACE FIFO OVERFLOW"\n1 1 knl "old"\n' >"$work/merged/release.tp"
configure "$work/merged" || { cat "$work/merged/configure.log"; fail "configure with -m"; }
cmake --build "$work/merged/build" >/dev/null
printf '0 0 sys "<-- TRACE FIFO OVERFLOW"\n1 1 knl "old"\n2 1 knl "b"\n3 1 knl "a"\n' |
  diff -u - "$work/merged/build/trace.tp" || fail "merged: records"

# Mistakes stop the configure with a message.
refused() {
  local what=$1 lines=$2 message=$3
  rm -rf "$work/refused"
  project "$work/refused" "$lines"
  if configure "$work/refused"; then fail "$what: configured"; fi
  # CMake breaks the lines of a message; join them again.
  grep -q -- "$message" <<<"$(tr -s ' \n' ' ' <"$work/refused/configure.log")" ||
    { cat "$work/refused/configure.log"; fail "$what: message"; }
  echo "cmake-function: refused $what"
}
refused "a file numbered twice" \
  "add_executable(other b.c)
kolvi_number_sources(app)
kolvi_number_sources(other TRACE_FILE other.tp)" "b.c is already numbered or written for app"
refused "a trace point file written twice" \
  "add_executable(other b.c)
kolvi_number_sources(app SOURCES a.c)
kolvi_number_sources(other SOURCES b.c)" "trace.tp is already numbered or written for app"
refused "-o among the options" "kolvi_number_sources(app OPTIONS -o x.tp)" "-o is set by the function"
refused "a file that does not exist" "kolvi_number_sources(app SOURCES a.c missing.c)" "missing.c does not exist"
refused "a name that is no target" "kolvi_number_sources(nothing)" "nothing is not a target"

# The build loop, under both generators.
for gen in Ninja "Unix Makefiles"; do
  dir=$work/loop-${gen// /-}
  project "$dir" "kolvi_number_sources(app)"
  cmake -S "$dir" -B "$dir/build" -G "$gen" -DCMAKE_PREFIX_PATH="$work/prefix" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; fail "$gen: configure"; }
  build() { cmake --build "$dir/build" >"$dir/build.log" 2>&1; }
  built() { build || { cat "$dir/build.log"; fail "$gen: $1: the build failed"; }; }
  # ran_nothing <what>: the build ran neither kolvi nor the stamps nor the compiler.
  ran_nothing() {
    ! grep -q "Numbering the trace points\|Looking for the files\|Building C" "$dir/build.log" ||
      { cat "$dir/build.log"; fail "$gen: $1: the build ran a step"; }
  }
  records() { diff -u - "$dir/build/trace.tp" || fail "$gen: $1: records"; }
  built "first build"
  printf '0 0 sys "<-- TRACE FIFO OVERFLOW"\n1 1 knl "b"\n2 1 knl "a"\n' | records "first build"

  built "nothing changed"
  ran_nothing "nothing changed"
  cmake "$dir/build" >/dev/null
  built "configured again"
  ran_nothing "configured again, nothing changed"

  # Other options: their settings file changes, and kolvi runs.
  sed -i 's/kolvi_number_sources(app)/kolvi_number_sources(app OPTIONS -cat other)/' "$dir/CMakeLists.txt"
  built "other options"
  grep -q "Numbering the trace points" "$dir/build.log" || fail "$gen: other options: kolvi did not run"
  printf '0 0 sys "<-- TRACE FIFO OVERFLOW"\n' | records "other options"
  sed -i 's/ OPTIONS -cat other//' "$dir/CMakeLists.txt"
  built "the options as before"

  # Files deleted by hand are made again, and nothing is recompiled.
  rm "$dir/build/trace.tp"
  built "trace.tp deleted"
  printf '0 0 sys "<-- TRACE FIFO OVERFLOW"\n1 1 knl "b"\n2 1 knl "a"\n' | records "trace.tp deleted"
  ! grep -q "Building C" "$dir/build.log" || fail "$gen: trace.tp deleted: the build compiled"
  rm "$dir/build/app.kolvi/numbered"
  built "the step's stamp deleted"
  [ -e "$dir/build/app.kolvi/numbered" ] || fail "$gen: the step's stamp was not made again"
  if [ "$gen" = Ninja ]; then
    stamp=$(ls "$dir"/build/app.kolvi/b.c-*.stamp)
    rm "$stamp"
    built "a stamp deleted"
    [ -e "$stamp" ] || fail "$gen: the stamp of b.c was not made again"
  fi

  # kolvi fails: the build fails with kolvi's message, and without the list
  # of numbered files (b.c is named nowhere). b.c, numbered before the
  # error, is rewritten; the build after the fix compiles it again.
  sed -i 's/^void b(void) {/& TRACE1(0, knl, 1, "b0", 0);/' "$dir/b.c"
  printf 'void c(void) { TRACE1(0, knl, 1, "c, 0); }\n' >>"$dir/a.c"
  if build; then fail "$gen: a failing kolvi did not fail the build"; fi
  grep -q "^kolvi: error in $dir/a.c - line - [0-9]*: missing closing double quote on string" "$dir/build.log" ||
    { cat "$dir/build.log"; fail "$gen: kolvi's message is not in the log of the failed build"; }
  ! grep -q "b\.c" "$dir/build.log" || { cat "$dir/build.log"; fail "$gen: the failed build names b.c"; }
  [ "$(wc -c <"$dir/build.log")" -lt 2000 ] || { cat "$dir/build.log"; fail "$gen: the log of the failed build is long"; }
  grep -q 'TRACE1(1, knl, 1, "b0", 0); TRACE1(2, knl, 1, "b", 0);' "$dir/b.c" || fail "$gen: b.c was not numbered"
  sed -i '$d' "$dir/a.c"
  built "kolvi's error put right"
  printf '0 0 sys "<-- TRACE FIFO OVERFLOW"\n1 1 knl "b0"\n2 1 knl "b"\n3 1 knl "a"\n' | records "the error put right"
  [ "$dir/build/CMakeFiles/app.dir/b.c.o" -nt "$dir/b.c" ] || fail "$gen: b.c was not compiled after kolvi rewrote it"
  built "nothing changed after the error"
  ran_nothing "nothing changed after the error"
  echo "cmake-function ($gen): no-op builds run nothing; deleted files, new options and kolvi's errors are put right"
done

rm -rf "$work"
echo "cmake-function: defaults, SOURCES, TRACE_FILE and OPTIONS behave as documented"
