#!/usr/bin/env bash
# Stable numbers in a build: a generated firmware of a few hundred sources
# (bench/gen_firmware.py --stable: kolvi_number_sources() with -stable, the
# trace point file beside the sources, as a project commits it), built with
# Ninja or Unix Makefiles against a fresh install of the native build. A
# trace point added at the top of the first numbered source recompiles
# exactly that source, a deleted one and an edited format string one each;
# after every build, each number the firmware prints is its own record of
# trace.tp, and the records no trace point holds are exactly those of the
# trace points deleted or edited. clean leaves trace.tp, the history.
#   bash .ci/firmware-stable.sh <native build folder> <ninja|makefiles> [<sources, default 300>]
# The stages firmware-ninja and firmware-makefiles run it (.ci/firmware.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/firmware-lib.sh

bash .ci/packages.sh cmake make gcc ninja-build python3
bash .ci/native-build.sh "${1:-build}"
files=${3:-300}
fw_setup_generated "$(realpath "${1:-build}")" "${2:-ninja}" "$files" --stable
kind="$kind, -stable"
: >"$work/kept"

# check_numbers <label>: the firmware prints each active trace point once
# (every one is passed), under a number of its own and with its record in
# trace.tp; the records left over are those of $work/kept.
check_numbers() {
  "$bin/firmware" | sort >"$work/printed"
  [ -z "$(cut -d' ' -f1 "$work/printed" | uniq -d)" ] || fail "$1 two trace points print the same number"
  sed -E '/^0 /d; s/^([^ ]+) [^ ]+ [^ ]+ (.*)$/\1 \2/' "$trace" | sort >"$work/recorded"
  sort "$work/kept" | sort -m - "$work/printed" >"$work/expected"
  diff -u --label "firmware and the records kept" --label trace.tp "$work/expected" "$work/recorded" ||
    fail "$1 numbers disagree with trace.tp"
}

# compiled_since <marker>: the sources whose objects were written since.
compiled_since() {
  fw_outputs_newer_than "$1" | grep '\.o$' | sed 's|.*/||; s|\..*||' | sort | paste -sd' '
}

# The first build gives every trace point a number; trace.tp is made
# beside the sources, none in the build folder.
fw_build
[ -f "$trace" ] && [ ! -e "$bin/trace.tp" ] || fail "trace.tp is not beside the sources alone"
check_numbers "first build:"
[ "$(wc -l <"$work/printed")" = $((3 * files)) ] || fail "first build: $(wc -l <"$work/printed") trace points printed"
echo "firmware ($kind): first build of $files sources agrees with trace.tp"

unchanged() {
  touch "$work/marker"
  fw_wait_for_clock "$work/marker"
  fw_build
  [ -z "$(fw_outputs_newer_than "$work/marker")" ] || fail "$1: a build with nothing changed wrote $(fw_outputs_newer_than "$work/marker")"
  [ -z "$(find "$src" -newer "$work/marker")" ] || fail "$1: a build with nothing changed wrote a source"
  ! grep -q "Numbering the trace points" "$work/build.log" || { cat "$work/build.log"; fail "$1: a build with nothing changed ran kolvi"; }
}
unchanged "after the first build"
echo "firmware ($kind): a build with nothing changed compiles nothing"

# edit <what> <file> <sed expression> <the one source it compiles>
edit() {
  local what=$1 file=$2 expr=$3 only=$4
  fw_wait_for_clock "$bin/firmware"
  cp "$src/$file" "$work/edited-before"
  sed -i "$expr" "$src/$file"
  ! cmp -s "$work/edited-before" "$src/$file" || fail "the edit \"$what\" changed nothing"
  touch "$work/marker"
  fw_wait_for_clock "$work/marker"
  fw_build
  check_numbers "after \"$what\":"
  compiled=$(compiled_since "$work/marker")
  [ "$compiled" = "$only" ] || fail "\"$what\" compiled $compiled, not $only"
  echo "firmware ($kind): $what: compiled $only alone, and the build agrees with trace.tp"
}

# record_of <file> <format>: the record, as the firmware prints it, of the
# trace point of <file> with that format string.
record_of() {
  sed -nE "s/.*TRACE[0-9]+\(([0-9]+), [a-z]+, [0-9]+, (\"$2\").*/\1 \2/p" "$src/$1"
}

last=$((3 * files))
edit "a trace point added at the top of the first numbered source" src/f0000.c \
  '0,/^    TRACE0(/s//    TRACE0(0, app, 1, "f0000: a new first trace point");\n&/' f0000
grep -q "^    TRACE0($((last + 1)), app, 1, \"f0000: a new first trace point\");" "$src/src/f0000.c" ||
  fail "the new trace point did not get $((last + 1))"

deleted=src/f$(printf %04d $((files / 2))).c
record_of "$deleted" "f[0-9]+: state %u" >>"$work/kept"
edit "a trace point deleted" "$deleted" '/TRACE1(/d' "$(basename "$deleted" .c)"

edited=src/f$(printf %04d $((files - 1))).c
record_of "$edited" "f[0-9]+: enter" >>"$work/kept"
edit "a format string edited" "$edited" 's/: enter"/: entered"/' "$(basename "$edited" .c)"
grep -q "TRACE0($((last + 2)), .*: entered\")" "$src/$edited" || fail "the edited trace point did not get $((last + 2))"
[ "$(wc -l <"$work/kept")" = 2 ] || fail "the records kept were not found in the sources"

unchanged "after the edits"
echo "firmware ($kind): after the edits, a build with nothing changed compiles nothing"

# clean leaves the history; the build after it changes no source.
cp "$trace" "$work/history"
before=$(cd "$src" && cat src/*.c | md5sum)
cmake --build "$bin" --target clean >/dev/null
cmp -s "$trace" "$work/history" || fail "clean removed or changed trace.tp"
fw_build
check_numbers "after clean:"
[ "$(cd "$src" && cat src/*.c | md5sum)" = "$before" ] || fail "the build after clean changed a source"
cmp -s "$trace" "$work/history" || fail "the build after clean changed trace.tp"
echo "firmware ($kind): clean leaves trace.tp, and the next build changes nothing and agrees with it"
rm -rf "$work"
