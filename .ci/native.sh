#!/usr/bin/env bash
# The test command of README.md with warnings as errors: build everything in
# the given folder (default build), check ARCHITECTURE.md's state tables
# against the library (.ci/state-table.sh), and run every test, those labelled
# stress (which README's command leaves out) among them. The tests touch
# nothing outside their own folders: the files outside that they name or
# link to are the same before and after (mode, owner, kind, size, time).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

bash .ci/packages.sh cmake g++ make libgtest-dev acl exfatprogs exfat-fuse
cmake -S . -B "$build" -DKOLVI_WERROR=ON
cmake --build "$build" -j2
# ARCHITECTURE.md names every variable of the library; the tests run
# whatever it says.
table=0
bash .ci/state-table.sh "$build" || table=1
# Every absolute path the tests name outside /tmp and /proc.
outside=$(grep -ohE '"/(dev|etc|usr|bin|var|lib)[^"]*"' tests/*.cpp tests/support/*.cpp files/*_test.cpp \
  platform/*_test.cpp scan/*_test.cpp convert/*_test.cpp cli/*_test.cpp 2>/dev/null | tr -d '"' | sort -u | while read -r f; do
  [ -e "$f" ] && echo "$f"
done)
before=$(for f in $outside; do stat -c '%n %A %u %g %F %s %Y' "$f"; done)
ctest --test-dir "$build" --output-on-failure -j2
after=$(for f in $outside; do stat -c '%n %A %u %g %F %s %Y' "$f"; done)
if [ "$before" != "$after" ]; then
  echo "native: the tests changed files outside their folders:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
echo "native: files outside the tests' folders left as they were: $(echo $outside)"
[ "$table" = 0 ]
