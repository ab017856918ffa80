#!/usr/bin/env bash
# Installs the native build (default: build) into a scratch prefix and checks
# what arrived; finds the CMake package from a small project; makes the
# Debian package with cpack, checks its fields and contents, and runs lintian
# on it, which must find no error.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/native-build.sh "${1:-build}"
build=$(realpath "${1:-build}")
fail() { echo "install: $*" >&2; exit 1; }

bash .ci/packages.sh cmake dpkg-dev lintian
work=$(mktemp -d "${TMPDIR:-/tmp}/kolvi-install-XXXXXX")
prefix=$work/prefix

# cmake --install
cmake --install "$build" --prefix "$prefix" >/dev/null
# The imported programs' file is named for the build type: kolviTargets-<type>.cmake.
(cd "$prefix" && find . -type f | sed 's/kolviTargets-[a-z]*\.cmake$/kolviTargets-TYPE.cmake/' | sort) >"$work/installed"
cat >"$work/expected" <<END
./bin/kolvi
./bin/kolvi-0.0.1
./lib/cmake/kolvi/kolviConfig.cmake
./lib/cmake/kolvi/kolviConfigVersion.cmake
./lib/cmake/kolvi/kolviNumberSources.cmake
./lib/cmake/kolvi/kolviStep.cmake
./lib/cmake/kolvi/kolviTargets-TYPE.cmake
./lib/cmake/kolvi/kolviTargets.cmake
./share/doc/kolvi/README.md.gz
./share/doc/kolvi/changelog.gz
./share/doc/kolvi/cmake/README.md.gz
./share/doc/kolvi/copyright
./share/doc/kolvi/docs/guarantees.md.gz
./share/doc/kolvi/docs/kolvi-0.0.1.md.gz
./share/man/man1/kolvi-0.0.1.1.gz
./share/man/man1/kolvi.1.gz
./share/man/man5/kolvi-tp.5.gz
END
diff -u "$work/expected" "$work/installed" || fail "installed files differ"
# Compressed as Debian wants them (gzip -9n): the whole text, no name and no
# time in the header, best compression; the same sources give the same bytes.
for pair in man/kolvi.1:share/man/man1/kolvi.1.gz man/kolvi-0.0.1.1:share/man/man1/kolvi-0.0.1.1.gz \
            man/kolvi-tp.5:share/man/man5/kolvi-tp.5.gz README.md:share/doc/kolvi/README.md.gz \
            docs/guarantees.md:share/doc/kolvi/docs/guarantees.md.gz \
            docs/kolvi-0.0.1.md:share/doc/kolvi/docs/kolvi-0.0.1.md.gz \
            cmake/README.md:share/doc/kolvi/cmake/README.md.gz \
            "$build/changelog:share/doc/kolvi/changelog.gz"; do
  source=${pair%%:*} gz=$prefix/${pair#*:}
  gzip -dc "$gz" | cmp -s - "$source" || fail "$gz is not $source"
  # ID1 ID2 CM FLG, MTIME (4 bytes), XFL: deflate, no flags, time 0, XFL 2 (best).
  [ "$(od -An -tx1 -N9 "$gz" | tr -d ' \n')" = 1f8b08000000000002 ] || fail "$gz: not gzip -9n"
done
# The copyright file: Debian's machine-readable format, the licence of LICENSE.
grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "$prefix/share/doc/kolvi/copyright" || fail "copyright: format line"
grep -qx "Copyright: 2026 the kolvi developers" "$prefix/share/doc/kolvi/copyright" || fail "copyright: holder"
grep -qx "Copyright (c) 2026 the kolvi developers" LICENSE || fail "LICENSE: holder"
sed -n '/^License: Expat$/,$p' "$prefix/share/doc/kolvi/copyright" | tail -n +2 | sed 's/^ \.$//; s/^ //' |
  diff -u <(tail -n +5 LICENSE) - || fail "copyright: the licence text is not that of LICENSE"
# The changelog is made from CHANGELOG.md: an entry for each release, the
# newest on top, none for what is not released yet.
gzip -dc "$prefix/share/doc/kolvi/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = 2.2.2 ] || fail "changelog: no entry for 2.2.2 on top"
[ "$(dpkg-parsechangelog -l "$work/changelog" --all -S Version | tr '\n' ' ')" = \
  "$(sed -n 's/^## \([0-9.]*\) - [0-9-]*$/\1/p' CHANGELOG.md | tr '\n' ' ')" ] ||
  fail "changelog: its entries are not the releases of CHANGELOG.md"
for program in kolvi kolvi-0.0.1; do
  status=0
  "$prefix/bin/$program" -h >"$work/usage" || status=$?
  [ "$status" = 1 ] && grep -q "usage\|-f src-fnames" "$work/usage" || fail "$program -h: status $status"
done

# find_package(kolvi CONFIG): the version, the imported programs, the function.
mkdir "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(consumer NONE)
find_package(kolvi 3 CONFIG QUIET)
if(kolvi_FOUND)
  message(FATAL_ERROR "kolvi 2.2.2 taken for version 3")
endif()
find_package(kolvi 2.1 CONFIG REQUIRED)
foreach(program kolvi kolvi-0.0.1)
  get_target_property(imported kolvi::${program} IMPORTED)
  get_target_property(type kolvi::${program} TYPE)
  message(STATUS "kolvi::${program}: imported ${imported}, ${type}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/${program}.path CONTENT "$<TARGET_FILE:kolvi::${program}>")
endforeach()
if(NOT COMMAND kolvi_number_sources)
  message(FATAL_ERROR "no kolvi_number_sources")
endif()
message(STATUS "kolvi ${kolvi_VERSION}")
END
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" | tee "$work/consumer.log"
grep -q -- "-- kolvi 2.2.2$" "$work/consumer.log" || fail "package version"
grep -q -- "kolvi::kolvi: imported TRUE, EXECUTABLE" "$work/consumer.log" || fail "kolvi::kolvi"
[ "$(cat "$work/consumer/build/kolvi.path")" = "$prefix/bin/kolvi" ] || fail "kolvi::kolvi is not the installed program"
[ "$(cat "$work/consumer/build/kolvi-0.0.1.path")" = "$prefix/bin/kolvi-0.0.1" ] || fail "kolvi::kolvi-0.0.1"

# cpack -G DEB
(cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/deb/kolvi_*.deb)
[ "$(basename "$deb")" = "kolvi_2.2.2_$(dpkg --print-architecture).deb" ] || fail "package name $(basename "$deb")"
dpkg-deb --info "$deb"
[ "$(dpkg-deb -f "$deb" Package)" = kolvi ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = 2.2.2 ] || fail "Version field"
[ "$(dpkg-deb -f "$deb" Maintainer)" = "kolvi developers <kolvi@example.org>" ] || fail "Maintainer field"
[ "$(dpkg-deb -f "$deb" Section)" = devel ] || fail "Section field"
[ "$(dpkg-deb -f "$deb" Priority)" = optional ] || fail "Priority field"
# The C and C++ runtime libraries, nothing else.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | sort | paste -sd' ')
[ "$depends" = "libc6 libgcc-s1 libstdc++6" ] || fail "Depends: $depends"
apt-get install --simulate "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get cannot install $deb"; }
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's/kolviTargets-[a-z]*\.cmake$/kolviTargets-TYPE.cmake/' | sort >"$work/packaged"
sed 's|^\./|./usr/|' "$work/expected" | sort >"$work/expected-deb"
diff -u "$work/expected-deb" "$work/packaged" || fail "package contents differ"
# Owned by root; programs rwxr-xr-x, other files rw-r--r--, folders rwxr-xr-x.
dpkg-deb --contents "$deb" | awk '
  $2 != "root/root" ||
  ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
  ($1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x") ||
  ($1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--") { print; bad = 1 }
  END { exit bad }' || fail "owners or permissions in the package"
# lintian: no error. Its warnings and notes are shown.
status=0
lintian --tag-display-limit 0 --display-info "$deb" >"$work/lintian.log" 2>&1 || status=$?
cat "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log" || [ "$status" != 0 ]; then
  fail "lintian: status $status, $(grep -c '^E: ' "$work/lintian.log") errors"
fi
dpkg-deb -x "$deb" "$work/root"
(cd "$work" && "$work/root/usr/bin/kolvi" -f >"$work/out") && grep -qx "kolvi: version 2.2.2" "$work/out" ||
  fail "packaged kolvi"
rm -rf "$work"
echo "install: prefix, CMake package and $(basename "$deb") hold what they should; lintian finds no error"
