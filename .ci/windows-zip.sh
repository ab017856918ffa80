#!/usr/bin/env bash
# The Windows cross build as a packager meets it: configured without
# -DKOLVI_TESTS=OFF, it says that the tests are skipped (no GoogleTest for
# Windows here) and builds both programs; cpack makes the ZIP of the two,
# with LICENSE, README.md and the pages it links for users.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win-zip}
fail() { echo "windows-zip: $*" >&2; exit 1; }

bash .ci/packages.sh cmake mingw-w64 unzip
rm -rf "$build"
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DKOLVI_WERROR=ON | tee "$build/configure.log"
grep -q "GoogleTest not found: the tests are skipped" "$build/configure.log" || fail "no word that the tests are skipped"
cmake --build "$build" -j2
(cd "$build" && cpack -G ZIP) >/dev/null
zip="$build/kolvi-2.2.2-win64.zip"
[ -f "$zip" ] || fail "no $zip"
unzip -Z1 "$zip" | grep -v '/$' | sort >"$build/zip-contents"
printf '%s\n' kolvi-2.2.2-win64/LICENSE kolvi-2.2.2-win64/README.md \
  kolvi-2.2.2-win64/docs/guarantees.md kolvi-2.2.2-win64/docs/kolvi-0.0.1.md kolvi-2.2.2-win64/docs/windows.md \
  kolvi-2.2.2-win64/bin/kolvi-0.0.1.exe kolvi-2.2.2-win64/bin/kolvi.exe | sort |
  diff -u - "$build/zip-contents" || fail "ZIP contents differ"
for doc in LICENSE README.md docs/guarantees.md docs/kolvi-0.0.1.md docs/windows.md; do
  unzip -p "$zip" "kolvi-2.2.2-win64/$doc" | cmp -s - "$doc" || fail "$doc in the ZIP is not that of the source tree"
done
for exe in kolvi.exe kolvi-0.0.1.exe; do
  [ "$(unzip -p "$zip" "kolvi-2.2.2-win64/bin/$exe" | head -c 2)" = MZ ] || fail "$exe is no Windows program"
done
echo "windows-zip: $zip holds the two programs, LICENSE, README.md and its pages for users"
