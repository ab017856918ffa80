#!/usr/bin/env bash
# The Windows build: both programs cross-built with MinGW-w64 (warnings as
# errors, statically linked), its variables checked against ARCHITECTURE.md
# (.ci/state-table.sh), then the end-to-end tests of the native build run
# against the .exe programs under Wine.
#   bash .ci/windows.sh [native-build-folder] [windows-build-folder]
# The native folder (default: build) is made or brought up to date first:
# its kolvi_e2e_tests run the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/native-build.sh "${1:-build}"
native=$(realpath "${1:-build}")
win=$(realpath -m "${2:-build-win}")

stamp() { date +%s; }
t0=$(stamp)

packages=(mingw-w64 wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
t1=$(stamp)
echo "windows: packages ready in $((t1 - t0)) s"

cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DKOLVI_TESTS=OFF -DKOLVI_WERROR=ON >/dev/null
cmake --build "$win" -j2
t2=$(stamp)
echo "windows: cross-built $win/kolvi.exe and $win/kolvi-0.0.1.exe in $((t2 - t1)) s"
# ARCHITECTURE.md names every variable of the Windows library, those marked
# (Windows) among them; the tests run whatever it says.
table=0
bash .ci/state-table.sh "$win" windows || table=1

# A prefix of our own, made once per build folder; its first start is the
# slow part. The server and Wine's own services stay up for the whole test
# run, so each program start is quick and no service started by a test
# holds that test's output pipes open; all of them are stopped at the end.
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
"$server" --kill >/dev/null 2>&1 || true  # one left by an earlier run
"$server" --persistent
trap '"$server" --kill >/dev/null 2>&1 || true' EXIT
trap 'exit 1' INT TERM HUP
"$wine" wineboot --init >/dev/null 2>&1 </dev/null
t3=$(stamp)
echo "windows: Wine prefix $WINEPREFIX started in $((t3 - t2)) s"

export KOLVI_PROGRAM="$win/kolvi.exe" KOLVI001_PROGRAM="$win/kolvi-0.0.1.exe" \
  KOLVI_TEST_RUNNER="$wine" KOLVI_TEST_WINDOWS=1
# No test is run twice. The harness starts a program again only where Wine
# did not start it at all (status 1 and not a word from the program), and
# says so on standard error; the count is printed here.
log="$win/e2e-wine.log"
status=0
"$native/kolvi_e2e_tests" --gtest_brief=1 2>"$log" || status=$?
cat "$log" >&2
t4=$(stamp)
restarts=$(grep -c '^harness: Wine did not start' "$log" || true)
echo "windows: end-to-end tests under Wine in $((t4 - t3)) s; programs Wine had to start again: $restarts"
[ "$table" = 0 ] || status=1
exit $status
