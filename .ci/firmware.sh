#!/usr/bin/env bash
# The build integration, proven on examples/cmake-firmware against a fresh
# install of the native build: after each edit of a table, ONE build gives a
# firmware whose printed trace point numbers agree with trace.tp, also where
# the edit renumbered files it did not touch; a build with nothing changed
# compiles nothing and touches no source (and with CMake runs no kolvi).
# With CMake, the stage then checks stable numbers on a generated firmware
# of a few hundred sources (.ci/firmware-stable.sh).
#   bash .ci/firmware.sh <native build folder> <ninja|makefiles|make>
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/firmware-lib.sh

bash .ci/packages.sh cmake make gcc ninja-build
bash .ci/native-build.sh "${1:-build}"
fw_setup "$(realpath "${1:-build}")" "${2:-ninja}"

# The Makefile recipe of README.md is the one tested here.
if [ "$kind" = make ]; then
  sed -n '/^<!-- examples\/cmake-firmware\/Makefile -->$/,/^```$/p' README.md | sed '1,2d; $d' >"$work/readme-recipe"
  diff -u --label README.md --label examples/cmake-firmware/Makefile "$work/readme-recipe" examples/cmake-firmware/Makefile ||
    fail "README.md's Makefile recipe differs from examples/cmake-firmware/Makefile"
fi

# CI's check on a fresh checkout: the check target passes before anything
# is built (no trace.tp yet), and builds, numbers and writes nothing.
if [ "$kind" != make ]; then
  cmake --build "$bin" --target firmware_kolvi_check >"$work/check.log" 2>&1 ||
    { cat "$work/check.log"; fail "the check target failed on a fresh checkout"; }
  grep -q "trace.tp: would be created" "$work/check.log" || { cat "$work/check.log"; fail "the check did not tell of trace.tp"; }
  [ ! -e "$bin/trace.tp" ] && [ ! -e "$bin/firmware" ] || fail "the check target built or numbered"
  [ -z "$(find "$src" -name "*.sav")" ] || fail "the check target made a save copy"
  echo "firmware ($kind): the check target passes on a fresh checkout"
fi

# The example is kept as kolvi numbers it: the first build changes no source.
fw_build
fw_check_numbers "first build:"
for f in src/main.c src/led.c src/uart.c src/host_trace.c include/ring.h include/board.h include/trace.h; do
  cmp -s "$src/$f" "examples/cmake-firmware/$f" || fail "the first build changed $f"
done
echo "firmware ($kind): first build agrees with trace.tp"

# Nothing changed: nothing compiled, no source rewritten.
unchanged() {
  touch "$work/marker"
  fw_wait_for_clock "$work/marker"
  fw_build
  [ -z "$(fw_outputs_newer_than "$work/marker")" ] || { cat "$work/build.log"; fail "a build with nothing changed wrote $(fw_outputs_newer_than "$work/marker")"; }
  [ -z "$(find "$src/src" "$src/include" -type f -newer "$work/marker" ! -name "*.sav")" ] || fail "a build with nothing changed rewrote a source"
  ! grep -q "Building C object\|Linking C" "$work/build.log" || fail "a build with nothing changed compiled"
  # With CMake it does not even run kolvi.
  [ "$kind" = make ] || ! grep -q "Numbering the trace points" "$work/build.log" ||
    { cat "$work/build.log"; fail "a build with nothing changed ran kolvi"; }
}
unchanged
echo "firmware ($kind): a build with nothing changed compiles nothing"

# compiled_since <marker>: the sources whose objects were written since, by
# name: src/uart.o (make) or src/uart.c.o (CMake) give uart.
compiled_since() {
  fw_outputs_newer_than "$1" | grep '\.o$' | sed 's|.*/||; s|\..*||' | sort | paste -sd' '
}

# edit <what> <file> <sed expression> [<file the build must renumber> [<the sources it compiles>]]
edit() {
  local what=$1 file=$2 expr=$3 renumbered=${4:-} only=${5:-}
  fw_wait_for_clock "$bin/firmware"
  cp "$src/$file" "$work/edited-before"
  [ -z "$renumbered" ] || cp "$src/$renumbered" "$work/renumbered-before"
  sed -i "$expr" "$src/$file"
  ! cmp -s "$work/edited-before" "$src/$file" || fail "the edit \"$what\" changed nothing"
  touch "$work/marker"
  fw_wait_for_clock "$work/marker"
  fw_build
  fw_check_numbers "after \"$what\":"
  if [ -n "$renumbered" ]; then
    ! cmp -s "$work/renumbered-before" "$src/$renumbered" || fail "\"$what\" did not renumber $renumbered"
  fi
  if [ -n "$only" ]; then
    compiled=$(compiled_since "$work/marker")
    [ "$compiled" = "$only" ] || fail "\"$what\" compiled $compiled, not $only"
  fi
  echo "firmware ($kind): $what: one build agrees with trace.tp"
}
edit "a trace point ahead of all others" src/main.c \
  's/^    TRACE0(1, app, 1, "firmware start");/    TRACE0(0, app, 1, "a new first trace point");\n&/' src/led.c
edit "that trace point removed again" src/main.c '/"a new first trace point"/d' src/uart.c
# A numbered header: under Ninja every source of the target depends on its
# stamp and is recompiled; make, with or without CMake, recompiles those that
# include it (and those it renumbered).
case $kind in ninja) users="host_trace led main uart" ;; *) users="led main uart" ;; esac
edit "a second trace point in a header" include/ring.h \
  's/^    TRACE11(/    TRACE1(0, ring, 1, "ring: put %u", r->head);\n&/' src/led.c "$users"
edit "an inactive trace point made active" src/main.c 's/trace2(0, app, 7,/trace2(0, app, 3,/' src/uart.c
edit "an active trace point made inactive" src/led.c 's/TRACE0(\([0-9]*\), led, 2,/TRACE0(\1, led, 9,/' src/uart.c
# A number spoilt by hand: the check target fails with status 3.
if [ "$kind" != make ]; then
  cp "$src/src/led.c" "$work/led-before"
  sed -i 's/TRACE1([0-9]*,/TRACE1(99,/' "$src/src/led.c"
  status=0
  cmake --build "$bin" --target firmware_kolvi_check >"$work/check.log" 2>&1 || status=$?
  grep -q "kolvi: run the same command without -check to make these changes" "$work/check.log" && [ $status != 0 ] ||
    { cat "$work/check.log"; fail "the check target passed a spoilt number"; }
  cp -p "$work/led-before" "$src/src/led.c"
  echo "firmware ($kind): the check target fails on a spoilt number"
fi
edit "numbers spoilt by hand, as a merge may leave them" src/led.c 's/TRACE1([0-9]*,/TRACE1(99,/'
edit "a format string changed" src/uart.c 's/uart: %u baud/uart: at %u baud/' "" uart

# A numbered header whose time moved and whose text did not: only the source
# that includes it is compiled, under Ninja too (its stamp follows the text).
fw_wait_for_clock "$bin/firmware"
touch "$work/marker"
fw_wait_for_clock "$work/marker"
touch "$src/include/ring.h"
fw_build
compiled=$(compiled_since "$work/marker")
[ "$compiled" = main ] || fail "a header touched: compiled $compiled, not main"
echo "firmware ($kind): a numbered header touched: only its user is compiled"

unchanged
echo "firmware ($kind): after the edits, a build with nothing changed compiles nothing"

# clean removes what the build made, never a source; the next build
# writes trace.tp again.
before=$(cd "$src" && cat src/*.c include/*.h | md5sum)
case $kind in
  make) make -C "$src" clean >/dev/null ;;
  *) cmake --build "$bin" --target clean >/dev/null ;;
esac
[ ! -e "$bin/trace.tp" ] || fail "clean left trace.tp"
[ "$(cd "$src" && cat src/*.c include/*.h | md5sum)" = "$before" ] || fail "clean removed or changed a source"
fw_build
fw_check_numbers "after clean:"
echo "firmware ($kind): clean keeps the sources, and the next build agrees with trace.tp"
rm -rf "$work"

[ "$kind" = make ] || bash .ci/firmware-stable.sh "${1:-build}" "$kind"
