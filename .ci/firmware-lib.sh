# Helpers of the firmware stages (sourced): a scratch copy of
# examples/cmake-firmware built against a fresh install of kolvi, in one of
# three ways: CMake with Ninja ("ninja"), CMake with Unix Makefiles
# ("makefiles"), or the Makefile recipe without CMake ("make").

fail() { echo "firmware ($kind): $*" >&2; exit 1; }

# fw_setup <native build folder> <ninja|makefiles|make>: sets work, src, bin.
fw_setup() {
  kind=$2
  case $kind in ninja | makefiles | make) ;; *) echo "unknown build kind $kind" >&2; exit 2 ;; esac
  work=$(mktemp -d "${TMPDIR:-/tmp}/kolvi-firmware-XXXXXX")
  cmake --install "$1" --prefix "$work/prefix" >/dev/null
  src=$work/src
  cp -R examples/cmake-firmware "$src"
  case $kind in
    ninja) bin=$work/build; cmake -S "$src" -B "$bin" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null ;;
    makefiles) bin=$work/build; cmake -S "$src" -B "$bin" -G "Unix Makefiles" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null ;;
    make) bin=$src/build-make ;;
  esac
}

# fw_build: one build, as a user starts it; its output in $work/build.log.
fw_build() {
  local status=0
  case $kind in
    make) make -C "$src" KOLVI="$work/prefix/bin/kolvi" >"$work/build.log" 2>&1 || status=$? ;;
    *) cmake --build "$bin" -j2 >"$work/build.log" 2>&1 || status=$? ;;
  esac
  [ $status = 0 ] || { cat "$work/build.log"; fail "build failed"; }
}

# fw_check_numbers: what firmware prints, one line per active trace point,
# is the records of trace.tp (the overflow record aside), fields 1 and 4.
fw_check_numbers() {
  "$bin/firmware" | sort -n >"$work/printed"
  sed -E '/^0 /d; s/^([^ ]+) [^ ]+ [^ ]+ (.*)$/\1 \2/' "$bin/trace.tp" | sort -n >"$work/recorded"
  [ -s "$work/recorded" ] || fail "trace.tp holds no record"
  diff -u --label trace.tp --label firmware "$work/recorded" "$work/printed" || fail "${1:-} numbers disagree with trace.tp"
}

# fw_wait_for_clock <file>: returns once a file written now gets a later
# modification time than <file>. File times move in clock ticks; a change
# within the tick of the last build's outputs is invisible to make and Ninja.
fw_wait_for_clock() {
  local probe=$work/clock-probe
  touch "$probe"
  while [ ! "$probe" -nt "$1" ]; do
    sleep 0.01
    touch "$probe"
  done
}

# fw_outputs_newer_than <marker>: the objects and programs written since.
fw_outputs_newer_than() {
  find "$bin" \( -name '*.o' -o -name firmware \) -newer "$1"
}
