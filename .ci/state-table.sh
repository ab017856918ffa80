#!/usr/bin/env bash
# Keeps the state tables of ARCHITECTURE.md true: every variable of the
# library that lives at file scope (a data symbol of libkolvi_core.a: nm
# types B, b, D, d, C) is named in the first column of a table under
# "## State", and every name there is defined by an object of the library.
#   bash .ci/state-table.sh [build-folder] [posix|windows]
# The Windows side reads the MinGW-w64 build's library with its own nm; a
# name followed by "(Windows)" in the table is checked only there, one
# followed by "(POSIX)" only on the other side.
#
# What is left out: guard variables, vtables and typeinfo (_ZGV, _ZTV,
# _ZTI, _ZTS, _ZTT), the compiler's and the standard library's symbols, and
# constants that hold addresses (an edition's description, the keyword
# table, system_ops), which the ELF toolchain puts in .data.rel.ro, and nm
# counts as data.
#
# A thread_local variable counts as the variable it is: on ELF its symbol
# lies in .tbss or .tdata, which nm counts as data; MinGW-w64 emulates it
# with a control variable __emutls_v.<name>, which stands for it here (its
# initial value, __emutls_t.<name>, is left out).
#
# Names as the table writes them: without "kolvi::", without "(anonymous
# namespace)::" and without "[abi:cxx11]"; a static variable inside a
# function as function::name (create_own_named::count).
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C  # one order for sort and comm
build=${1:-build}
side=${2:-posix}
doc=ARCHITECTURE.md
heading='## State'

case "$side" in
posix) nm=${NM:-nm} other='(Windows)' ;;
windows) nm=${NM:-x86_64-w64-mingw32-nm} other='(POSIX)' ;;
*) echo "state table: the side is posix or windows, not $side" >&2; exit 2 ;;
esac
library="$build/libkolvi_core.a"
[ -f "$library" ] || { echo "state table: no library $library (build it first)" >&2; exit 2; }
command -v "$nm" >/dev/null || { echo "state table: no $nm" >&2; exit 2; }
demangle=c++filt
command -v "$demangle" >/dev/null || { echo "state table: no $demangle" >&2; exit 2; }

# The data symbols, one line each: the normalised name, a tab, the object.
# nm's System V format names each symbol's class and section, and each
# object of the archive in a line of its own.
symbols=$("$nm" -f sysv --defined-only "$library" | awk -F'|' '
  /^Symbols from / { object = $0; sub(/.*\[/, "", object); sub(/\]:.*/, "", object); next }
  NF < 7 { next }
  {
    class = $(NF - 4); gsub(/ /, "", class)
    section = $NF; gsub(/ /, "", section)
    name = $1; for (i = 2; i <= NF - 6; ++i) name = name "|" $i
    sub(/ +$/, "", name)
    if (name ~ /^__emutls_t\./) next
    sub(/^__emutls_v\./, "", name)
    if (class !~ /^[BbDdC]$/) next
    if (section ~ /^\.data\.rel\.ro/) next
    if (name ~ /^_Z(GV|TV|TI|TS|TT)/) next
    if (name ~ /^[._]/ && name !~ /^_Z/) next  # sections, compiler symbols
    if (name ~ /\./) next                      # CSWTCH.12, DW.ref..., .refptr...
    print name "\t" object
  }' | "$demangle" | sed -E '
  s/\[abi:[a-z0-9]+\]//g
  s/\(anonymous namespace\):://g
  :params
  s/\([^()]*\)//
  t params
  s/^kolvi:://' | awk -F'\t' '$1 !~ /^(std|__gnu_cxx|__cxxabiv1)::/' | sort -u)

# The table's names: every `name` in the first column of a table row under
# the heading, up to the next heading of that level; those marked for the
# other side are left out.
rows=$(awk -v heading="$heading" '
  /^## / { inside = ($0 == heading) }
  inside && /^\|/ { print }' "$doc")
[ -n "$rows" ] || { echo "state table: no table under \"$heading\" in $doc" >&2; exit 1; }
# shellcheck disable=SC2016 # the backticks are the table's, not the shell's
table=$(printf '%s\n' "$rows" | awk -F'|' '{ print $2 }' |
  { grep -oE '`[^`]+`( \((Windows|POSIX)\))?' || true; } | { grep -vF " $other" || true; } |
  sed -E 's/^`([^`]+)`.*/\1/' | sort -u)

defined=$(printf '%s\n' "$symbols" | cut -f1 | sort -u)
missing=$(comm -23 <(printf '%s\n' "$defined") <(printf '%s\n' "$table") | sed '/^$/d')
stale=$(comm -13 <(printf '%s\n' "$defined") <(printf '%s\n' "$table") | sed '/^$/d')

status=0
if [ -n "$missing" ]; then
  echo "state table: $doc does not name these variables of $library ($side):" >&2
  while read -r name; do
    objects=$(printf '%s\n' "$symbols" | awk -F'\t' -v n="$name" '$1 == n { print $2 }' | sort -u | tr '\n' ' ')
    echo "  $name    (in ${objects% })" >&2
  done <<<"$missing"
  status=1
fi
if [ -n "$stale" ]; then
  echo "state table: $doc names what no object of $library defines ($side):" >&2
  while read -r name; do echo "  $name" >&2; done <<<"$stale"
  status=1
fi
if [ "$status" = 0 ]; then
  echo "state table: $doc names the $(printf '%s\n' "$defined" | wc -l) variables of $library ($side), no more"
fi
exit $status
